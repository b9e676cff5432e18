#!/usr/bin/python3
"""HTTPS ping recorder: a watcher in the manner of Healthchecks, recording every request.

Usage: ping_recorder.py CERT KEY RECORD_FILE READY_FILE

Listens on a loopback port chosen by the system and writes {"port": N} to READY_FILE
(atomically) once it does. Every request is appended to RECORD_FILE as one JSON line
{"method", "path", "content_type", "body"} before it is answered. GET and POST are answered
200 "OK", except for paths under /missing/, which get 404 (a check the watcher does not know),
paths under /hold/, answered only once the file RECORD_FILE.release exists (a watcher that
takes a ping and does not answer; at most a minute), paths under /moved/, which get 301 to the same path under /elsewhere/ (a watcher that moved),
and every request while the file RECORD_FILE.down exists, which gets 503 (a watcher in trouble).
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time

CERT, KEY, RECORD, READY = sys.argv[1:5]
_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _record_and_answer(self, body):
        entry = {
            "method": self.command,
            "path": self.path,
            "content_type": self.headers.get("Content-Type"),
            "body": body.decode("utf-8", errors="replace"),
        }
        with _lock, open(RECORD, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry, ensure_ascii=False) + "\n")
        status = 200
        if self.path.startswith("/hold/"):
            for _ in range(1200):
                if os.path.exists(RECORD + ".release"):
                    break
                time.sleep(0.05)
        if self.path.startswith("/missing/"):
            status = 404
        elif self.path.startswith("/moved/"):
            status = 301
        elif os.path.exists(RECORD + ".down"):
            status = 503
        answer = b"OK" if status == 200 else b"not found"
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        if status == 301:
            self.send_header("Location", "/elsewhere/" + self.path[len("/moved/"):])
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def do_GET(self):
        self._record_and_answer(b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self._record_and_answer(self.rfile.read(length))

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(READY + ".tmp", "w") as ready:
        json.dump({"port": server.server_address[1]}, ready)
    os.replace(READY + ".tmp", READY)
    server.serve_forever()


if __name__ == "__main__":
    main()
