# The common ground of the scripted HTTP/1.1 peers: kt7test::PyServer puts
# this module beside every script it starts, so a peer imports it by name.
# A quiet handler that answers with a Content-Length and reads a request
# body in either framing.
from http.server import BaseHTTPRequestHandler


class PeerHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def send(self, code, body=b"", headers=()):
        """An answer of that status with its length (text goes as UTF-8);
        the body is left out for HEAD."""
        if isinstance(body, str):
            body = body.encode()
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def read_body(self):
        """The request body and its framing, "chunked" or "length:N" (N from
        Content-Length, 0 without one). The sizes of the chunks stay in
        self.chunks (empty for a counted body)."""
        self.chunks = []
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            out = bytearray()
            while True:
                n = int(self.rfile.readline().strip().split(b";")[0], 16)
                if n == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out), "chunked"
                self.chunks.append(n)
                out += self.rfile.read(n)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length", "0") or 0)
        return (self.rfile.read(n) if n else b""), "length:%d" % n
