#!/usr/bin/python3
"""The demo's update server and ping watcher, over HTTPS on a free loopback port.

Updates: the development update repository at the addresses the service asks
(/quillhold/linux/metadata/ and /quillhold/linux/targets/). Only those two directories are
served, never keys/.

Pings: /ping/ is a watcher that speaks the ping protocol of Healthchecks (GET /ping/CHECK/start
when a run starts, GET /ping/CHECK after a backup, POST /ping/CHECK/fail with a text body after
a failure). Each ping is announced on standard output, a failure with the first line of its
body.

Usage: demo_update_server.py CERT KEY REPOSITORY READY_FILE LOG_FILE
When it listens, the server writes its port to READY_FILE; each request is one line in
LOG_FILE.
"""
import http.server
import os
import re
import ssl
import sys
import urllib.parse

PING_PREFIX = "/ping/"
# A check name as the service makes it from the host and the repository's name.
CHECK = re.compile(r"[a-z0-9-]{1,200}")
# The service sends at most 10 KB; a little more is read, nothing beyond.
BODY_LIMIT = 16 * 1024
WHAT = {"start": "Lauf beginnt", "": "Backup gelungen", "fail": "Backup fehlgeschlagen"}


def printable(text, limit=200):
    """`text` on one line, control characters shown escaped, cut to `limit` characters."""
    shown = "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)
    return shown if len(shown) <= limit else shown[:limit] + "…"


def ping_of(path):
    """(check, kind) of a ping path, kind "start", "" or "fail"; None for any other path."""
    if not path.startswith(PING_PREFIX):
        return None
    check, _, kind = path[len(PING_PREFIX):].partition("/")
    if not CHECK.fullmatch(check) or kind not in WHAT:
        return None
    return check, kind


class Handler(http.server.SimpleHTTPRequestHandler):
    repository = None
    log = None

    def translate_path(self, path):
        path = urllib.parse.unquote(urllib.parse.urlsplit(path).path)
        for folder in ("metadata", "targets"):
            prefix = "/quillhold/linux/%s/" % folder
            if path.startswith(prefix):
                name = path[len(prefix):]
                # One file name, nothing below or above it.
                if name and "/" not in name and name not in (".", ".."):
                    return os.path.join(self.repository, folder, name)
        return os.path.join(self.repository, "nothing-here")

    def list_directory(self, path):
        self.send_error(404)
        return None

    def do_GET(self):
        if self.path.startswith(PING_PREFIX):
            self.answer_ping("GET")
        else:
            super().do_GET()

    def do_POST(self):
        self.answer_ping("POST")

    def answer_ping(self, method):
        ping = ping_of(urllib.parse.urlsplit(self.path).path)
        # A failure is POSTed; the other two are GETs.
        if ping is None or (ping[1] == "fail") != (method == "POST"):
            self.send_error(404)
            return
        check, kind = ping
        body = b""
        if method == "POST":
            try:
                length = int(self.headers.get("Content-Length", "0"))
            except ValueError:
                length = -1
            if not 0 <= length <= BODY_LIMIT:
                self.send_error(413)
                return
            body = self.rfile.read(length)
        answer = b"OK"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
        name = check + ("/" + kind if kind else "")
        line = 'Demo-Wächter: Ping "%s" empfangen (%s)' % (name, WHAT[kind])
        if kind == "fail":
            first = body.decode("utf-8", "replace").split("\n", 1)[0]
            line += ": " + printable(first)
        print(line, flush=True)

    def log_message(self, format, *args):
        self.log.write("%s %s\n" % (self.log_date_time_string(), format % args))
        self.log.flush()


def main(cert, key, repository, ready, log_file):
    Handler.repository = os.path.abspath(repository)
    Handler.log = open(log_file, "a", encoding="utf-8")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(ready + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(ready + ".tmp", ready)
    server.serve_forever()


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    try:
        main(*sys.argv[1:])
    except KeyboardInterrupt:
        pass
