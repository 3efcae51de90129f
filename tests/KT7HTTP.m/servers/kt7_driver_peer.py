# Scripted HTTP/1.1 peer of the driver tests: python3 kt7_driver_peer.py PORT
import sys, time, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlparse, parse_qs

hits = {}
lock = threading.Lock()

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def count(self, key):
        with lock:
            hits[key] = hits.get(key, 0) + 1

    def send(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def read_body(self):
        te = self.headers.get("Transfer-Encoding", "")
        if "chunked" in te.lower():
            out = b""
            while True:
                line = self.rfile.readline().strip()
                n = int(line.split(b";")[0], 16)
                if n == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out, "chunked"
                out += self.rfile.read(n)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(n) if n else b"", "length:%d" % n

    def route(self):
        u = urlparse(self.path)
        q = parse_qs(u.query)
        p = u.path
        self.count(p)
        if p == "/redirect":
            n = int(q.get("n", ["0"])[0])
            if n > 0:
                return self.send(302, b"moved", [("Location", "/redirect?n=%d" % (n - 1))])
            return self.send(200, b"done")
        if p == "/loop":
            return self.send(302, b"again", [("Location", "/loop")])
        if p == "/count":
            with lock:
                return self.send(200, str(hits.get(q.get("p", [""])[0], 0)).encode())
        if p == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(50):
                piece = (b"piece%02d-" % i) * (i + 1)
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        if p == "/echo":
            body, framing = self.read_body()
            return self.send(200, body, [("X-Seen-Framing", framing), ("X-Seen-Method", self.command)])
        if p == "/headers":
            if self.command in ("POST", "PUT", "PATCH"):
                self.read_body()
            text = "".join("%s: %s\n" % (k.lower(), v) for k, v in self.headers.items())
            return self.send(200, text.encode(), [("X-Accept-Encoding", self.headers.get("Accept-Encoding", "none"))])
        if p == "/status":
            code = int(q.get("code", ["404"])[0])
            return self.send(code, b"status body %d" % code)
        if p == "/cookie":
            self.send_response(200)
            self.send_header("Set-Cookie", "kt7first=one; Path=/")
            self.send_header("Set-Cookie", "kt7second=two; Path=/")
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")
            return
        if p == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "2000")
            self.end_headers()
            self.wfile.write(b"a" * 1000)
            self.wfile.flush()
            time.sleep(float(q.get("s", ["8"])[0]))
            try:
                self.wfile.write(b"b" * 1000)
            except OSError:
                pass
            return
        return self.send(404, b"no such path")

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_PATCH = route

ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
