#!/usr/bin/env python3
"""HTTPS test server for the API PDF command.

Listens on 127.0.0.3 (the API host of the tests) and 127.0.0.4 (another
host) on one free port each, prints "PORTS <api> <other>" and serves until
killed. Every request is appended to the log file as one JSON line with the
host it arrived on, the path and the Authorization header. Ends when
standard input closes.
"""
import json
import os
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

CERT, KEY, LOG = sys.argv[1], sys.argv[2], sys.argv[3]
PDF = b"%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n"
TOKEN = "secret-token"
ZEROS = bytes(1 << 20)
log_lock = threading.Lock()
ports = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response_only(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        host = self.server.server_address[0]
        path = urlsplit(self.path).path
        auth = self.headers.get("Authorization")
        with log_lock, open(LOG, "a") as f:
            f.write(json.dumps({"host": host, "path": path, "authorization": auth,
                                "accept": self.headers.get("Accept")}) + "\n")
        pdf = [("Content-Type", "application/pdf")]
        if path == "/pdf":
            self.reply(200, PDF, pdf)
        elif path == "/named":
            self.reply(200, PDF, pdf + [("Content-Disposition",
                                         "attachment; filename=\"plain.pdf\"; filename*=UTF-8''Bericht%20M%C3%A4rz.pdf")])
        elif path == "/named-latin1":
            # A byte above 0x7E (latin-1 on the wire) makes the whole value untrusted.
            self.reply(200, PDF, pdf + [("Content-Disposition", "attachment; filename*=UTF-8''ok.pdf; note=caf\u00e9")])
        elif path == "/auth":
            if auth == "Bearer " + TOKEN:
                self.reply(200, PDF, pdf)
            else:
                self.reply(401, b"no", [("Content-Type", "text/plain")])
        elif path == "/redirect-other":
            self.reply(302, b"", [("Location", "https://127.0.0.4:%d/pdf" % ports["other"])])
        elif path == "/redirect-same":
            self.reply(302, b"", [("Location", "/auth")])
        elif path == "/missing":
            self.reply(404, b"not here", [("Content-Type", "text/plain")])
        elif path == "/odd-status":
            self.reply(499, b"", [])
        elif path == "/no-content":
            self.send_response_only(204)
            self.end_headers()
        elif path == "/html":
            self.reply(200, b"<html><body>Login</body></html>", [("Content-Type", "application/octet-stream")])
        elif path == "/octet-pdf":
            self.reply(200, PDF, [("Content-Type", "application/octet-stream")])
        elif path == "/upper-type":
            self.reply(200, b"not really a pdf", [("Content-Type", "application/PDF")])
        elif path == "/four-bytes":
            self.reply(200, b"%PDF", [])
        elif path == "/empty":
            self.reply(200, b"", pdf)
        elif path.startswith("/size/"):
            # Written in blocks: building 100 MiB in Python first takes
            # longer than sending it.
            n = int(path.split("/")[2])
            self.send_response_only(200)
            self.send_header("Content-Type", "application/pdf")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.write(PDF[:n])
            left = n - min(n, len(PDF))
            while left > 0:
                self.wfile.write(ZEROS[:min(left, len(ZEROS))])
                left -= min(left, len(ZEROS))
        else:
            self.reply(404, b"", [])


def serve(host, name, context):
    server = ThreadingHTTPServer((host, 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    ports[name] = server.server_address[1]
    return server


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    api = serve("127.0.0.3", "api", context)
    other = serve("127.0.0.4", "other", context)
    for s in (api, other):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("PORTS %d %d" % (ports["api"], ports["other"]), flush=True)
    # Serve until the test closes standard input (or dies).
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
