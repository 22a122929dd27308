#!/usr/bin/env python3
"""A small HTTPS file server for update tests, with the faults a real host can show.

    https_files.py DIR CERT KEY

Listens on 127.0.0.1 (a free port) and prints "READY <port>" once it accepts connections.
GET /NAME serves DIR/NAME with its length. Prefixes change how:
  /truncated/NAME  announces the whole length, sends half, closes the connection
  /stall/NAME      announces the whole length, sends 2 KB, then sends nothing more
  /nolength/NAME   announces no length, ends the body by closing the connection
  /slow/NAME       sends the file in 64 KB pieces, 20 ms apart
  /hang/NAME       answers nothing for 60 s
Any other prefix is not found (404).
Every request is appended to DIR/requests.log, one path a line.
"""
import http.server
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        root = self.server.root
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        mode, _, name = self.path.lstrip("/").rpartition("/")
        path = os.path.join(root, os.path.basename(name))
        if mode not in ("", "truncated", "stall", "nolength", "slow", "hang"):
            self.send_error(404)
            return
        if mode == "hang":
            time.sleep(60)
            return
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode == "nolength":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if mode == "truncated":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
        elif mode == "stall":
            self.wfile.write(body[:2048])
            self.wfile.flush()
            time.sleep(120)
        elif mode == "slow":
            for i in range(0, len(body), 65536):
                self.wfile.write(body[i : i + 65536])
                self.wfile.flush()
                time.sleep(0.02)
        else:
            self.wfile.write(body)


def main():
    root, cert, key = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = root
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    # The handshake happens in each connection's own thread, so one hanging client holds up
    # no other.
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print("READY", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
