# Scripted customisation-package server of the tests:
#   python3 kt7_custo_server.py PORT MODE [ZIP [FILENAME]]
# Every request line goes to requests.log beside the script. MODE:
#   package  200 with the ZIP file's bytes and "Content-Disposition:
#            attachment; filename=FILENAME" (FILENAME as given, verbatim)
#   noname   200 with the ZIP's bytes and a Content-Disposition without
#            a file name
#   cut      200 announcing the ZIP's length, sending half, then closing
#   204, 304, 500  that status without a body
#   login    200 with the sign-on service's page (X-QV-IAM-VERSION header)
import os, sys
from http.server import ThreadingHTTPServer
from kt7_peer_handler import PeerHandler

PORT = int(sys.argv[1])
MODE = sys.argv[2]
ZIP = sys.argv[3] if len(sys.argv) > 3 else ""
NAME = sys.argv[4] if len(sys.argv) > 4 else ""
LOG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "requests.log")


class Handler(PeerHandler):
    def do_GET(self):
        with open(LOG, "a") as f:
            f.write(self.path + "\n")
        body = open(ZIP, "rb").read() if ZIP else b""
        if MODE in ("204", "304", "500"):
            self.send_response(int(MODE))
            if MODE == "500":
                self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if MODE == "login":
            page = b"<html>sign on</html>"
            self.send_response(200)
            self.send_header("X-QV-IAM-VERSION", "2")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/zip")
        if MODE == "noname":
            self.send_header("Content-Disposition", "attachment")
        else:
            self.send_header("Content-Disposition", "attachment; filename=" + NAME)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if MODE == "cut":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)


ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
