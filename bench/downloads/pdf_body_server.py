#!/usr/bin/env python3
"""HTTPS server for the API PDF benchmark: answers every GET with one large
PDF-typed body (Content-Length set) from memory.

    pdf_body_server.py <cert> <key> <bytes>

Listens on 127.0.0.3 on a free port, prints "PORT <n>" and serves until its
standard input closes.
"""
import os
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CERT, KEY, SIZE = sys.argv[1], sys.argv[2], int(sys.argv[3])
BODY = b"%PDF-1.7\n" + os.urandom(SIZE - 9)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response_only(200)
        self.send_header("Content-Type", "application/pdf")
        self.send_header("Content-Length", str(len(BODY)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(BODY)
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.3", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
print("PORT", server.server_address[1], flush=True)
sys.stdin.read()
server.shutdown()
