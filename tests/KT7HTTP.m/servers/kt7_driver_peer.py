# Scripted HTTP/1.1 peer of the driver tests: python3 kt7_driver_peer.py PORT
# [CERT KEY] (with a certificate and key it speaks https)
import sys, time, threading
from http.server import ThreadingHTTPServer
from kt7_peer_handler import PeerHandler
from urllib.parse import urlparse, parse_qs

hits = {}
lock = threading.Lock()

class Handler(PeerHandler):
    def setup(self):
        if hasattr(self.request, "do_handshake"):
            self.request.settimeout(10)
            self.request.do_handshake()
            self.request.settimeout(None)
        super().setup()

    def count(self, key):
        with lock:
            hits[key] = hits.get(key, 0) + 1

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
        if p == "/echo-chunks":
            # The body back, with the sizes of the chunks it came in.
            body, framing = self.read_body()
            sizes = ",".join(str(n) for n in self.chunks)
            return self.send(200, body, [("X-Seen-Framing", framing), ("X-Seen-Chunks", sizes)])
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
        if p.startswith("/bad/"):
            return self.misbehave(p, q)
        return self.send(404, b"no such path")

    # Servers that break the rules, written as raw bytes on the connection;
    # the connection ends with the answer.
    def misbehave(self, p, q):
        self.close_connection = True
        w = self.wfile
        arg = lambda k, d: q.get(k, [d])[0]
        try:
            if p == "/bad/endless":
                # A chunked body that never ends, in 1 MiB chunks.
                w.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                piece = b"%x\r\n%s\r\n" % (1 << 20, b"e" * (1 << 20))
                while True:
                    w.write(piece)
            if p == "/bad/bigheader":
                # A header block of many short lines, or one long line, of
                # `mb` MiB.
                total = int(arg("mb", "100")) << 20
                w.write(b"HTTP/1.1 200 OK\r\n")
                if arg("kind", "block") == "line":
                    w.write(b"X-Long: ")
                    piece = b"a" * 65536
                    for _ in range(total // len(piece)):
                        w.write(piece)
                    w.write(b"\r\n")
                else:
                    line = b"X-Fill: " + b"f" * 90 + b"\r\n"
                    block = line * 640
                    for _ in range(total // len(block)):
                        w.write(block)
                w.write(b"Content-Length: 2\r\n\r\nok")
                w.flush()
                time.sleep(5)
                return
            if p == "/bad/trickle":
                # The header one byte every `ms` milliseconds: `n` filler
                # bytes (0: without end), then the rest of the answer.
                ms, n = float(arg("ms", "200")) / 1000.0, int(arg("n", "0"))
                w.write(b"HTTP/1.1 200 OK\r\nX-Slow: ")
                w.flush()
                sent = 0
                while n == 0 or sent < n:
                    time.sleep(ms)
                    w.write(b"s")
                    w.flush()
                    sent += 1
                w.write(b"\r\nContent-Length: 2\r\n\r\nok")
                w.flush()
                return
            if p == "/bad/silent":
                # Reads the request and answers nothing for `s` seconds.
                time.sleep(float(arg("s", "10")))
                return
            if p == "/bad/trailing":
                # A body of Content-Length 5, then the start of an answer
                # nobody asked for: in the same write, or `ms` later.
                ms = float(arg("ms", "0")) / 1000.0
                answer = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
                extra = b"HTTP/1.1 200 OK\r\nContent-Le"
                if ms <= 0:
                    w.write(answer + extra)
                else:
                    w.write(answer)
                    w.flush()
                    time.sleep(ms)
                    w.write(extra)
                w.flush()
                print("trailing sent " + arg("tag", ""), flush=True)
                time.sleep(float(arg("hold", "5")))
                return
            if p == "/bad/interim":
                # Interim answers before the final one.
                w.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                w.flush()
                time.sleep(0.05)
                w.write(b"HTTP/1.1 102 Processing\r\nX-Step: 1\r\n\r\n"
                        b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal")
                w.flush()
                return
            if p == "/bad/status":
                # The status line as given, then a small body.
                line = arg("line", "HTTP/1.1 200 OK").encode("latin-1")
                w.write(line + b"\r\nContent-Length: 2\r\n\r\nok")
                w.flush()
                return
        except OSError:
            return
        return self.send(404, b"no such path")

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_PATCH = route

ThreadingHTTPServer.daemon_threads = True
server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
if len(sys.argv) > 3:
    # https with the given certificate and key; each connection's handshake
    # runs on its own thread (Handler.setup), so that one slow client does
    # not hold the others up.
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
server.serve_forever()
