#!/usr/bin/python3
"""Static file server for the update client's tests, bound to 127.0.0.1 on a free port.

Serves DIR like `python3 -m http.server`, optionally over TLS. Prints "PORT <n>" once it
listens. Chosen file names can be made to misbehave: --endless NAME answers with endless
data, --stall NAME sends one byte and then nothing, --trickle NAME sends the file 16 bytes
every quarter of a second (64 bytes/s, complete in the end). --log FILE records each request
path.
"""
import argparse
import functools
import http.server
import os
import ssl
import sys
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    options = None

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        if self.options.log:
            with open(self.options.log, "a") as log:
                log.write(self.path + "\n")
        name = os.path.basename(self.path)
        if name in self.options.endless:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            chunk = b"{" * 65536
            try:
                while True:
                    self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                return
        if name in self.options.stall:
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            try:
                self.wfile.write(b"{")
                self.wfile.flush()
                time.sleep(120)
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        if name in self.options.trickle:
            path = self.translate_path(self.path)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    data = f.read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    for start in range(0, len(data), 16):
                        self.wfile.write(data[start:start + 16])
                        self.wfile.flush()
                        time.sleep(0.25)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    pass
                return
        super().do_GET()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--endless", action="append", default=[])
    parser.add_argument("--stall", action="append", default=[])
    parser.add_argument("--trickle", action="append", default=[])
    parser.add_argument("--log")
    options = parser.parse_args()
    Handler.options = options
    handler = functools.partial(Handler, directory=options.dir)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    if options.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.tls[0], options.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
