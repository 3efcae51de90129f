# The suite's server as the login-ticket, security-context and REST tests
# see it, on loopback: python3 kt7_ticket_server.py PORT [EXPECTED_BODY]
#
#   GET  /?tenant=T                 opens a session: sets the cookie
#                                   "JSESSIONID"
#   POST /common/wvkSecurityContextSelectionProcess.jsp?tenant=T&preferred=true
#                                   the context form; 200 when its body is
#                                   EXPECTED_BODY exactly, 400 otherwise
#   GET  /ticket/get?tenant=T&runasctx=C   a new ticket in an XML answer (403
#                                   without the cookie of an open session or for
#                                   the tenant "forbidden"); the
#                                   tenant picks the answer's shape:
#                                   "noclose" no "</ticket>", "none" no
#                                   ticket element, "big" 5000 bytes before it
#   ANY  /echo                      method, body and headers back as JSON
#   ANY  /status/N                  status N
# Every request is appended to requests.jsonl beside the script, every
# ticket handed out to tickets.txt.
import base64, json, os, sys, threading, itertools
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qs

PORT = int(sys.argv[1])
EXPECTED = sys.argv[2] if len(sys.argv) > 2 else None
HERE = os.path.dirname(os.path.abspath(__file__))
lock = threading.Lock()
counter = itertools.count(1)
sessions = set()


def token(prefix):
    return "%s-%d-%s" % (prefix, next(counter), base64.b32encode(os.urandom(10)).decode().rstrip("=").lower())


def append(name, text):
    with lock:
        with open(os.path.join(HERE, name), "a") as f:
            f.write(text + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def answer(self, status, body, ctype="text/plain", headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def has_session(self):
        for part in self.headers.get("Cookie", "").split(";"):
            k, _, v = part.strip().partition("=")
            if k == "JSESSIONID":
                with lock:
                    if v in sessions:
                        return True
        return False

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        url = urlsplit(self.path)
        query = parse_qs(url.query, keep_blank_values=True)
        entry = {"method": self.command, "path": url.path, "query": url.query,
                 "body": body.decode("latin-1"), "cookie": self.headers.get("Cookie", ""),
                 "headers": {k: v for k, v in self.headers.items()}}
        append("requests.jsonl", json.dumps(entry))
        tenant = (query.get("tenant") or [""])[0]
        if url.path == "/" and self.command == "GET":
            sid = token("SES")
            with lock:
                sessions.add(sid)
            self.answer(200, "<html>session</html>", "text/html",
                        [("Set-Cookie", "JSESSIONID=%s; Path=/; HttpOnly" % sid)])
        elif url.path == "/common/wvkSecurityContextSelectionProcess.jsp":
            ok = self.command == "POST" and (EXPECTED is None or body.decode("latin-1") == EXPECTED)
            self.answer(200 if ok else 400, "<html>context %s</html>" % ("set" if ok else "refused"), "text/html")
        elif url.path == "/ticket/get" and (tenant == "forbidden" or not self.has_session()):
            self.answer(403, "no session")
        elif url.path == "/ticket/get":
            t = token("KTK")
            append("tickets.txt", t)
            if tenant == "noclose":
                xml = "<answer><user>u</user><ticket>%s</answer>" % t
            elif tenant == "none":
                xml = "<answer><user>u</user></answer>"
            elif tenant == "big":
                xml = "<answer><pad>%s</pad><ticket>%s</ticket></answer>" % ("x" * 5000, t)
            else:
                xml = "<answer><user>u</user><ticket>%s</ticket><expires>60</expires><ticket>other</ticket></answer>" % t
            self.answer(200, xml, "text/xml")
        elif url.path == "/echo":
            out = {"method": self.command, "body": body.decode("latin-1"),
                   "headers": {k: v for k, v in self.headers.items()}}
            self.answer(200, json.dumps(out), "application/json", [("X-Echo", "yes")])
        elif url.path.startswith("/status/"):
            self.answer(int(url.path[8:]), "status page")
        else:
            self.answer(404, "no such page")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
