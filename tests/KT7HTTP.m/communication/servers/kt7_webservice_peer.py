# Scripted web-service peer of the communication-object tests:
#   python3 kt7_webservice_peer.py PORT
# Routes (query parameters in brackets):
#   /echo            the request body back; X-Seen-Method, X-Seen-Framing,
#                    X-Seen-Length, X-Seen-Content-Type, X-Seen-Language
#   /headers         the request headers as "name: value" lines
#   /status[code, xsidl, iam]  that status, "X-SIDL: 1" and the identity
#                    service's "X-QV-IAM-VERSION" on demand
#   /login           a login page of the identity service (200, marked)
#   /slow[ms]        answers after a pause
#   /cut             announces 1000 bytes, sends 10, closes
#   /redirect[to, code]  a redirect to `to`
#   /cookie          sets a session cookie
#   /big[n]          n bytes of a fixed pattern
#   /last            the headers of the last request, as /headers
import sys, time, threading
from http.server import ThreadingHTTPServer
from kt7_peer_handler import PeerHandler
from urllib.parse import urlparse, parse_qs

lock = threading.Lock()
last_headers = [""]

def pattern(n):
    block = bytes((i * 7 + 3) & 0xFF for i in range(4096))
    out = bytearray()
    while len(out) < n:
        out += block
    return bytes(out[:n])

class Handler(PeerHandler):

    def header_text(self):
        return "".join("%s: %s\n" % (k.lower(), v) for k, v in self.headers.items())

    def route(self):
        u = urlparse(self.path)
        q = parse_qs(u.query)
        arg = lambda k, d="": q.get(k, [d])[0]
        p = u.path
        body, framing = self.read_body()
        framing = framing.split(":")[0]  # "chunked" or "length": the count goes in X-Seen-Length
        if p != "/last":
            with lock:
                last_headers[0] = self.header_text()
        if p == "/echo":
            return self.send(200, body if self.command not in ("GET", "DELETE", "OPTIONS", "LINK") else
                             ("%s %s" % (self.command, self.path)).encode(),
                             [("X-Seen-Method", self.command), ("X-Seen-Framing", framing),
                              ("X-Seen-Length", str(len(body))),
                              ("X-Seen-Content-Type", self.headers.get("Content-Type", "none")),
                              ("X-Seen-Language", self.headers.get("Accept-Language", "none"))])
        if p == "/headers":
            return self.send(200, self.header_text().encode())
        if p == "/last":
            with lock:
                return self.send(200, last_headers[0].encode())
        if p == "/status":
            code = int(arg("code", "404"))
            extra = []
            if arg("xsidl") == "1":
                extra.append(("X-SIDL", "1"))
            if arg("iam") == "1":
                extra.append(("X-QV-IAM-VERSION", "2"))
            if code in (301, 302, 307, 308):
                extra.append(("Location", arg("to", "/echo")))
            return self.send(code, b"status body %d" % code, extra)
        if p == "/login":
            return self.send(200, b"<html>please log in</html>", [("X-QV-IAM-VERSION", "2")])
        if p == "/slow":
            time.sleep(int(arg("ms", "500")) / 1000.0)
            return self.send(200, b"slow answer")
        if p == "/cut":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
            return
        if p == "/redirect":
            return self.send(int(arg("code", "307")), b"moved", [("Location", arg("to"))])
        if p == "/cookie":
            return self.send(200, b"cookie set",
                             [("Set-Cookie", "KT7SESSION=kt7-secret-cookie-value; Path=/")])
        if p == "/big":
            return self.send(200, pattern(int(arg("n", "0"))))
        return self.send(404, b"no route")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_HEAD = do_LINK = route

ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
