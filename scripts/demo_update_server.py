#!/usr/bin/python3
"""The demo's update server: the development update repository over HTTPS on a free
loopback port, at the addresses the service asks (/quillhold/linux/metadata/ and
/quillhold/linux/targets/). Only those two directories are served, never keys/.

Usage: demo_update_server.py CERT KEY REPOSITORY READY_FILE LOG_FILE
When it listens, the server writes its port to READY_FILE; each request is one line in
LOG_FILE.
"""
import http.server
import os
import ssl
import sys
import urllib.parse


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
