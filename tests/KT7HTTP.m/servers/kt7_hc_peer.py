# Scripted HTTP/1.1 peer of the protocol plug-in tests:
# python3 kt7_hc_peer.py PORT
#   /echo     answers the method, the Content-Type, the framing and the body
#   /chunked  a chunked answer of 40 pieces
#   /short    announces 10 bytes, sends 5 and closes
#   /big      300 bytes of text
import json, sys
from http.server import ThreadingHTTPServer
from kt7_peer_handler import PeerHandler


class Handler(PeerHandler):
    def route(self):
        path = self.path.split("?")[0]
        if path == "/echo":
            data, framing = self.read_body()
            answer = json.dumps({"method": self.command, "type": self.headers.get("Content-Type"),
                                 "framing": framing, "body": data.decode("latin-1"),
                                 "connection": self.headers.get("Connection")}).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(answer)))
            self.send_header("Set-Cookie", "hcsession=SECRETCOOKIE; Path=/")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(answer)
            return
        if path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(40):
                piece = (b"piece%02d-" % i) * (i + 1)
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        if path == "/short":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"12345")
            self.wfile.flush()
            self.close_connection = True
            return
        if path == "/big":
            data = bytes((32 + i % 90) for i in range(300))
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = route


ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
