#!/usr/bin/python3
"""A small HTTP(S) server for the net module's tests and benchmark.

Prints one JSON line on stdout once listening:
  {"port": P, "control": C, "cert": "/path/cert.pem"}
P speaks HTTPS (or plain HTTP with --plain) with a fresh self-signed
certificate; C is a plain-HTTP control port answering GET /stats and
POST /reset with the counters of P (POST /open opens the gate, see /gate):
  connections     TCP connections accepted
  handshakes      TLS handshakes completed
  tls_failures    TLS handshakes that failed
  requests        HTTP requests parsed (any bytes of a request count)
  max_concurrent  most connections open at once
  active          connections open now
  gated           requests that have reached /gate

Paths on P:
  /hello                 "hello\n"
  /bytes?n=N             N bytes of the pattern i % 251, with Content-Length
  /chunked?n=N           the same, chunked
  /slow-headers?ms=M     waits M ms before answering "late\n"
  /stall?n=N&first=F     Content-Length N, sends F bytes, then waits 60 s
  /hold?ms=M             waits M ms, then answers "held\n"
  /gate                  waits until the gate is opened (at most 60 s), then
                         answers "opened\n"; once open it stays open
  /echo                  answers the request's method, headers and body as JSON
  /file                  the file given by --file (benchmark), with Content-Length
"""

import argparse
import http.server
import json
import os
import shutil
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

lock = threading.Lock()
stats = {}
gate = threading.Event()


def reset():
    with lock:
        stats.update(connections=0, handshakes=0, tls_failures=0, requests=0, max_concurrent=0, gated=0,
                     active=stats.get("active", 0))


reset()


def bump(key, d=1):
    with lock:
        stats[key] += d
        if key == "active":
            stats["max_concurrent"] = max(stats["max_concurrent"], stats["active"])


PATTERN = bytes(i % 251 for i in range(251 * 1024))


def pattern(offset, n):
    """n bytes of the pattern starting at offset."""
    out = bytearray()
    start = offset % 251
    while n > 0:
        chunk = PATTERN[start:start + min(n, len(PATTERN) - start)]
        out += chunk
        n -= len(chunk)
        start = 0
    return bytes(out)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "net-test"

    def log_message(self, *args):
        pass

    def setup(self):
        bump("connections")
        bump("active")
        ctx = self.server.tls
        if ctx is not None:
            try:
                self.request.settimeout(20)
                self.request = ctx.wrap_socket(self.request, server_side=True)
                self.request.settimeout(None)
                bump("handshakes")
            except (ssl.SSLError, OSError):
                bump("tls_failures")
                bump("active", -1)
                self.failed = True
                # No HTTP parsing on this connection.
                self.rfile = open(os.devnull, "rb")
                self.wfile = open(os.devnull, "wb")
                return
        self.failed = False
        super().setup()

    def handle(self):
        if self.failed:
            return
        super().handle()

    def finish(self):
        if self.failed:
            return
        try:
            super().finish()
        finally:
            bump("active", -1)

    def parse_request(self):
        bump("requests")
        return super().parse_request()

    def answer(self, body, status=200, ctype="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Test-Header", "Yes")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_POST(self):
        self.do_GET()

    def do_DELETE(self):
        self.do_GET()

    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        q = {k: v[0] for k, v in urllib.parse.parse_qs(u.query).items()}
        path = u.path
        body = b""
        if "Content-Length" in self.headers:
            body = self.rfile.read(int(self.headers["Content-Length"]))
        if path == "/hello":
            self.answer(b"hello\n", ctype="text/plain")
        elif path == "/bytes":
            n = int(q.get("n", "0"))
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            off = 0
            while off < n:
                k = min(n - off, 256 * 1024)
                self.wfile.write(pattern(off, k))
                off += k
        elif path == "/chunked":
            n = int(q.get("n", "0"))
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            off = 0
            while off < n:
                k = min(n - off, 10000)
                self.wfile.write(b"%x\r\n" % k + pattern(off, k) + b"\r\n")
                off += k
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/slow-headers":
            time.sleep(int(q.get("ms", "1000")) / 1000)
            self.answer(b"late\n")
        elif path == "/hold":
            time.sleep(int(q.get("ms", "200")) / 1000)
            self.answer(b"held\n")
        elif path == "/gate":
            bump("gated")
            self.answer(b"opened\n" if gate.wait(60) else b"never opened\n")
        elif path == "/stall":
            n = int(q.get("n", "1000000"))
            first = int(q.get("first", "65536"))
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.write(pattern(0, first))
            self.wfile.flush()
            time.sleep(60)
            self.close_connection = True
        elif path == "/echo":
            out = {"method": self.command, "path": self.path,
                   "headers": [[k, v] for k, v in self.headers.items()],
                   "body": body.decode("latin-1")}
            self.answer(json.dumps(out).encode(), ctype="application/json")
        elif path == "/file":
            fn = self.server.file
            size = os.path.getsize(fn)
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            with open(fn, "rb") as f:
                # sendfile is not possible through TLS; copy in large blocks.
                while True:
                    b = f.read(1 << 20)
                    if not b:
                        break
                    self.wfile.write(b)
        else:
            self.answer(b"not found\n", status=404, ctype="text/plain")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, obj):
        body = json.dumps(obj).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with lock:
            self.reply(dict(stats))

    def do_POST(self):
        if self.path == "/open":
            gate.set()
        else:
            reset()
        with lock:
            self.reply(dict(stats))


def make_cert(folder):
    key = os.path.join(folder, "key.pem")
    cert = os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-subj", "/CN=net-test", "-days", "2", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--plain", action="store_true")
    ap.add_argument("--file")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()

    folder = tempfile.mkdtemp(prefix="net-test-")
    srv = Server(("127.0.0.1", 0), Handler)
    srv.file = args.file
    srv.tls = None
    cert = ""
    if not args.plain:
        if args.cert:
            cert, key = args.cert, args.key
        else:
            cert, key = make_cert(folder)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        srv.tls = ctx
    control = Server(("127.0.0.1", 0), ControlHandler)
    threading.Thread(target=control.serve_forever, daemon=True).start()
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(json.dumps({"port": srv.server_address[1], "control": control.server_address[1], "cert": cert}),
          flush=True)
    try:
        # Exit when the parent closes our stdin.
        sys.stdin.read()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
