# A scripted peer of the upgrade client: the platform's web services or the
# local launcher, as the test's route table says.
#
#   python3 kt7_upgrade_peer.py PORT CONFIG LOG
#
# CONFIG (read again at every request, so that a test can change the
# scenario between calls) is a JSON object:
#   "listen": [{"port": N, "tls": bool, "owner_uid": optional}]  extra ports
#   "cert", "key": PEM files for the TLS ports
#   "routes": {"[PORT ]METHOD /path": reply}
# A reply is {"status", "headers", "body", "kind"}; kinds:
#   "plain"     the body as it is
#   "encrypt"   the form value "value" enciphered ("ENC." + base64)
#   "decrypt"   the form value "value" deciphered
#   "drop"      no answer: the connection is closed (a port where nothing
#               answers, while the peer keeps it from other programs)
#   "function"  a launcher function: the form's "arg" is deciphered through
#               the form's "cryptws" service as a launcher does; the reply
#               is "bodies"[functionName] (else "body")
#   "jsonrpc"   a JSON-RPC endpoint: the reply is "methods"[method] of the
#               request's JSON body (else "body")
# The control port PORT serves the same routes. Every request is appended
# to LOG as one JSON line (port, method, path, headers, body, form,
# deciphered arguments).
import base64
import errno
import http.server
import json
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
import urllib.request

CTL_PORT = int(sys.argv[1])
CONFIG = sys.argv[2]
LOG = sys.argv[3]
LOCK = threading.Lock()


def config():
    with open(CONFIG, "r", encoding="utf-8") as f:
        return json.load(f)


def log(record):
    with LOCK:
        with open(LOG, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


def parse_form(body):
    # A strict form parser: every field is name=value, values percent-decoded
    # ('+' stays a plus, as the client never writes it for a blank).
    form = {}
    if not body:
        return form
    for field in body.split("&"):
        name, sep, value = field.partition("=")
        form[urllib.parse.unquote(name)] = urllib.parse.unquote(value)
    return form


def encipher(text):
    return "ENC." + base64.urlsafe_b64encode(text.encode("utf-8")).decode("ascii")


def decipher(text):
    if not text.startswith("ENC."):
        raise ValueError("not enciphered here")
    return base64.urlsafe_b64decode(text[4:].encode("ascii")).decode("utf-8")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def handle_any(self):
        port = self.server.server_address[1]
        length = int(self.headers.get("Content-Length", "0") or "0")
        raw = self.rfile.read(length) if length > 0 else b""
        body = raw.decode("utf-8", "replace")
        path = urllib.parse.urlsplit(self.path).path
        record = {"port": port, "method": self.command, "path": path,
                  "headers": {k: v for k, v in self.headers.items()}, "body": body}
        cfg = config()
        routes = cfg.get("routes", {})
        reply = routes.get("%d %s %s" % (port, self.command, path)) or routes.get("%s %s" % (self.command, path))
        status, headers, out = 404, {}, "no route"
        if reply is not None:
            status = reply.get("status", 200)
            headers = reply.get("headers", {})
            out = reply.get("body", "")
            kind = reply.get("kind", "plain")
            if kind == "drop":
                record["dropped"] = True
                log(record)
                self.close_connection = True
                return
            try:
                form = parse_form(body) if kind != "jsonrpc" else {}
                record["form"] = form
                if kind == "jsonrpc":
                    method = json.loads(body).get("method", "")
                    record["rpc"] = method
                    out = reply.get("methods", {}).get(method, out)
                elif kind == "encrypt":
                    out = encipher(form["value"])
                elif kind == "decrypt":
                    out = decipher(form["value"])
                elif kind == "function":
                    request = urllib.request.Request(
                        form["cryptws"], data=("value=" + urllib.parse.quote(form["arg"], safe="")).encode(),
                        method="POST")
                    with urllib.request.urlopen(request, timeout=10) as answer:
                        plain = answer.read().decode("utf-8")
                    record["decrypted"] = plain
                    name = json.loads(plain).get("functionName", "")
                    out = reply.get("bodies", {}).get(name, out)
            except Exception as e:  # a malformed request: answer 400
                record["error"] = repr(e)
                status, headers, out = 400, {}, "bad request"
        log(record)
        data = out.encode("utf-8")
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = handle_any
    do_POST = handle_any
    do_HEAD = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def bind(port):
    # The launcher's ports are fixed, and a fixed port can be held for a
    # moment by another program's outgoing connection (the kernel hands
    # out ephemeral ports from the same range): wait for it to be let go.
    deadline = time.monotonic() + 30
    while True:
        try:
            return Server(("127.0.0.1", port), Handler)
        except OSError as e:
            if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def serve(port, tls, cfg):
    server = bind(port)
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cfg["cert"], cfg["key"])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    cfg = config()
    for entry in cfg.get("listen", []):
        serve(entry["port"], entry.get("tls", False), cfg)
    # The control port last: once it listens, every port above does.
    Server(("127.0.0.1", CTL_PORT), Handler).serve_forever()


main()
