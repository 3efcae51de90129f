# A CAS server and a CAS-protected service for the sign-on tests, on
# loopback: python3 kt7_cas_server.py PORT [--tls CERT KEY]
#
# Paths:
#   /cas/<variants>/login           login page (GET), credentials (POST)
#   /cas/<variants>/api/authenticated/user/me   who is signed on
#   /cas/<variants>/logout          ends the ticket-granting ticket
#   /svc/<cas variants>/<svc variants>/...      a protected service
#   /transient/<what>               a transient-ticket page
#   /QVHub/GetCookie, /QVHub/BurnCookie         a scripted hub
# Variants are words joined by "+", "std" being none. Every request is
# appended to requests.jsonl beside the script.
import base64, json, os, ssl, sys, threading, itertools
from http.server import ThreadingHTTPServer
from kt7_peer_handler import PeerHandler
from urllib.parse import urlsplit, parse_qs, quote

PORT = int(sys.argv[1])
TLS = None
if len(sys.argv) >= 5 and sys.argv[2] == "--tls":
    TLS = (sys.argv[3], sys.argv[4])
SCHEME = "https" if TLS else "http"
ORIGIN = "%s://127.0.0.1:%d" % (SCHEME, PORT)

USERS = {"alice": "pa&ss=w0rd%+Z9q", "bob": "B0bPlainSecret"}
STOP = b"You have successfully logged into the Central Authentication Service"

lock = threading.Lock()
counter = itertools.count(1)
login_tickets = set()
tgts = {}          # TGT -> user
service_tickets = {}  # ST -> service URL
log_lock = threading.Lock()


def token(prefix):
    n = next(counter)
    return "%s-%d-%s" % (prefix, n, base64.b32encode(os.urandom(10)).decode().rstrip("=").lower())


def record(entry):
    with log_lock:
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")


def dumps(v):
    return json.dumps(v, separators=(",", ":"))


def enc(v):
    return quote(v, safe="")


class Handler(PeerHandler):

    def cookies(self):
        out = {}
        for h in self.headers.get_all("Cookie") or []:
            for part in h.split(";"):
                if "=" in part:
                    k, v = part.strip().split("=", 1)
                    out.setdefault(k, v)
        return out

    def handle_any(self):
        body = self.read_body()[0] if self.command in ("POST", "PUT") else b""
        raw = self.path
        record({"method": self.command, "path": raw, "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1")})
        u = urlsplit(raw)
        parts = u.path.split("/")
        q = parse_qs(u.query, keep_blank_values=True)
        try:
            if u.path.startswith("/cas/") and len(parts) >= 4:
                return self.cas(parts[2].split("+"), "/".join(parts[3:]), q, u, body)
            if u.path.startswith("/svc/") and len(parts) >= 4:
                return self.service(parts[2], parts[3].split("+"), u, q)
            if u.path.startswith("/transient/"):
                return self.transient(parts[2] if len(parts) > 2 else "", q)
            if u.path.startswith("/QVHub/"):
                return self.hub(u.path, raw)
        except (BrokenPipeError, ConnectionResetError):
            return
        return self.send(404, "no such page")

    do_GET = handle_any
    do_POST = handle_any
    do_HEAD = handle_any

    # ---- the CAS server ----
    def iam(self, v):
        if "nover" in v:
            return []
        if "emptyver" in v:
            return [("X-QV-IAM-VERSION", "")]
        return [("X-QV-IAM-VERSION", "1" if "v1" in v else "2")]

    def signed_on(self):
        t = self.cookies().get("CASTGC")
        with lock:
            return tgts.get(t)

    def ticket_location(self, v, service):
        st = token("ST")
        with lock:
            service_tickets[st] = service
        target = service
        if "noboundary" in v:
            target = service + "evil"
        if "lookalike" in v:
            target = service.replace("127.0.0.1", "127.0.0.1.evil.example", 1)
        return target + ("&" if "?" in target else "?") + "ticket=" + st

    def cas(self, v, page, q, u, body):
        service = q.get("service", [None])[0]
        if page == "login" and self.command == "GET":
            return self.login_page(v, q, service)
        if page == "login" and self.command == "POST":
            return self.credentials(v, q, u, service, body)
        if page == "api/authenticated/user/me":
            if "always" in v or self.signed_on():
                user = self.signed_on() or "alice"
                return self.send(200, dumps({"id": 7, "username": user, "email": user + "@example.com"}),
                                 [("Content-Type", "application/json")])
            return self.send(401, dumps({"error": "not signed on"}), self.iam(v))
        if page == "logout":
            t = self.cookies().get("CASTGC")
            with lock:
                tgts.pop(t, None)
            return self.send(200, "logged out", [("Set-Cookie", "CASTGC=; Path=/cas/; Max-Age=0")])
        if page == "my-profile":
            return self.send(200, "<html>profile of %s</html>" % (self.signed_on() or "nobody"), self.iam(v))
        return self.send(404, "no such CAS page")

    def login_page(self, v, q, service):
        if q.get("type", [""])[0] == "1":
            if "lt503" in v:
                return self.send(503, "busy")
            if "lt404" in v:
                return self.send(404, "gone")
            if "lt500" in v:
                return self.send(500, "broken")
            if service and (self.signed_on() or "already" in v or "alreadyevil" in v):
                if "alreadyevil" in v:
                    return self.send(302, "", [("Location", "http://elsewhere.example/?ticket=ST-1-x")])
                return self.send(302, "", [("Location", self.ticket_location(v, service))])
            lt = token("LT")
            with lock:
                login_tickets.add(lt)
            if "noquotes" in v:
                return self.send(200, lt, [("Content-Type", "text/plain")] + self.iam(v))
            if "nobody" in v:
                return self.send(200, "", self.iam(v))
            return self.send(200, dumps(lt), [("Content-Type", "application/json")] + self.iam(v))
        if service:
            if "st404" in v:
                return self.send(404, "gone")
            if "st503" in v:
                return self.send(503, "busy")
            if "st500" in v:
                return self.send(500, "broken")
            if "stnoloc" in v:
                return self.send(200, "no redirect")
            if "stevil" in v:
                return self.send(302, "", [("Location", self.ticket_location(["lookalike"], service))])
        if service and self.signed_on():
            return self.send(302, "", [("Location", self.ticket_location(v, service))])
        if not service and self.signed_on() and "profile" in v:
            return self.send(302, "", [("Location", ORIGIN + "/cas/" + "+".join(v) + "/my-profile")])
        lt = token("LT")
        with lock:
            login_tickets.add(lt)
        style = q.get("ltstyle", ["form"])[0]
        if style == "json":
            page = '{"execution":"e1s1","lt":"%s","service":null}' % lt
        elif style == "escjson":
            page = '{"state":"{\\"lt\\":\\"%s\\",\\"x\\":1}"}' % lt
        elif style == "none":
            page = "<html><body>Sign on please</body></html>"
        else:
            page = ('<html><body><form method="post"><input type="text" name="username"/>'
                    '<input type="hidden" name="lt" value="%s"/>'
                    '<input type="hidden" name="_eventId" value="submit"/></form></body></html>' % lt)
        return self.send(200, page, [("Content-Type", "text/html")] + self.iam(v))

    def credentials(self, v, q, u, service, body):
        problems = []
        if self.headers.get("Content-Type", "") != "application/x-www-form-urlencoded":
            problems.append("content-type")
        if (self.headers.get("Cache-control") or "").lower() != "no-cache":
            problems.append("cache-control")
        if q.get("type", [""])[0] == "1":
            if self.headers.get("Referer") != ORIGIN + u.path + "?" + u.query:
                problems.append("referer")
        fields = parse_qs(body.decode("latin-1"), keep_blank_values=True)
        user = fields.get("username", [""])[0]
        password = fields.get("password", [""])[0]
        lt = fields.get("lt", [""])[0]
        expected = "username=%s&password=%s&lt=%s&_eventId=submit" % (enc(user), enc(password), enc(lt))
        if body.decode("latin-1") != expected:
            problems.append("body")
        with lock:
            lt_ok = lt in login_tickets
            login_tickets.discard(lt)
        if not lt_ok:
            problems.append("lt")
        record({"form-check": problems})
        if "auth408" in v:
            return self.send(408, "slow")
        if "auth500" in v:
            return self.send(500, "broken")
        if problems:
            return self.send(400, "bad form: " + ",".join(problems))
        if USERS.get(user) != password:
            if "noreason" in v:
                err = {"message": "no"}
            else:
                err = {"errorMsgs": [{"code": "AUTHENTICATION_FAILED", "detail": "bad credentials"}]}
            return self.send(200, dumps(err), [("Content-Type", "application/json")] + self.iam(v))
        tgt = token("TGT")
        with lock:
            tgts[tgt] = user
        base = "/cas/" + "+".join(v) + "/"
        hdrs = [("Set-Cookie", "JSESSIONID=%s; Path=%s; HttpOnly" % (token("JS"), base)),
                ("Set-Cookie", "CASTGC=%s; Path=%s" % (tgt, base))]
        if "twotgc" in v:
            second = token("TGT")
            with lock:
                tgts[second] = user
            hdrs.append(("Set-Cookie", "CASTGC=%s; Path=%s" % (second, base)))
        if "nolocation302" in v:
            return self.send(302, "", hdrs)
        if service:
            return self.send(302, "", hdrs + [("Location", self.ticket_location(v, service))])
        if "profile" in v:
            return self.send(302, "", hdrs + [("Location", ORIGIN + base + "my-profile")])
        return self.send(200, b"<html>" + STOP + b"</html>", hdrs)

    # ---- the protected service ----
    def service(self, casv, v, u, q):
        ticket = q.get("ticket", [None])[0]
        here = ORIGIN + u.path
        if ticket is None:
            if "svcnoloc" in v:
                return self.send(200, "a public page")
            if "svc404" in v:
                return self.send(404, "gone")
            cas = ORIGIN + "/cas/" + casv + "/login"
            if "svclookalike" in v:
                cas = "%s://127.0.0.1.evil.example:%d/cas/%s/login" % (SCHEME, PORT, casv)
            if "svcpath" in v:
                cas = ORIGIN + "/casevil/" + casv + "/login"
            return self.send(302, "", [("Location", cas + "?service=" + enc(here))])
        with lock:
            svc = service_tickets.pop(ticket, None)
        if "svc3_503" in v:
            return self.send(503, "busy")
        if "svc3_500" in v:
            return self.send(500, "broken")
        if svc is None or svc != here:
            return self.send(403, "bad ticket")
        if "svcnostop" in v:
            return self.send(200, "Hello")
        if "svcempty" in v:
            return self.send(200, "")
        return self.send(200, b"<html>Welcome. " + STOP + b".</html>")

    def transient(self, what, q):
        if what == "ok":
            return self.send(200, "fine")
        if what == "redirect":
            return self.send(302, "", [("Location", "/transient/ok")])
        if what == "accepted":
            return self.send(202, "later")
        return self.send(401, "no")

    # ---- the scripted hub ----
    def hub(self, path, raw):
        if path == "/QVHub/GetCookie":
            if "nothing" in raw:
                return self.send(200, "%d\n" % -2147024637)
            if "empty" in raw:
                return self.send(200, "0\n")
            if "nobody" in raw:
                return self.send(200, "")
            return self.send(200, "0\nCookie: hubcookie=1")
        if path == "/QVHub/BurnCookie":
            return self.send(200, "0")
        return self.send(404, "")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


httpd = Server(("127.0.0.1", PORT), Handler)
if TLS:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(TLS[0], TLS[1])
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True, do_handshake_on_connect=False)
httpd.serve_forever()
