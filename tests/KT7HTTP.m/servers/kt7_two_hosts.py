# Two servers on one port of two loopback addresses, for the credential
# tests: python3 kt7_two_hosts.py PORT LOGDIR [CERT KEY]
#
# 127.0.0.1 is the server a request is made to ("origin"); its /start
# answers 302 with a Location on 127.0.0.2 ("other"), whose /landing answers
# as its query says: mode=ok 200, mode=401 a Basic challenge, mode=407 a
# proxy's Basic challenge. Each server appends every request header block it
# receives, as it came, to LOGDIR/<name>.log. With CERT and KEY both speak
# TLS. 127.0.0.1 listens last, so that a client that reaches it finds the
# other one listening too.
import os, socket, ssl, sys, threading
from urllib.parse import urlparse, parse_qs

port = int(sys.argv[1])
logdir = sys.argv[2]
tls = None
if len(sys.argv) > 4:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[3], sys.argv[4])
scheme = "https" if tls else "http"
lock = threading.Lock()


def log(name, block):
    with lock:
        with open(os.path.join(logdir, name + ".log"), "ab") as f:
            f.write(block + b"\n----\n")


def answer(conn, status, reason, body, headers=()):
    text = "HTTP/1.1 %d %s\r\n" % (status, reason)
    for k, v in headers:
        text += "%s: %s\r\n" % (k, v)
    text += "Content-Length: %d\r\n\r\n" % len(body)
    conn.sendall(text.encode() + body)


def serve(conn, name):
    try:
        if tls:
            conn = tls.wrap_socket(conn, server_side=True)
        data = b""
        while True:
            while b"\r\n\r\n" not in data:
                more = conn.recv(65536)
                if not more:
                    return
                data += more
            block, data = data.split(b"\r\n\r\n", 1)
            log(name, block)
            lines = block.split(b"\r\n")
            target = lines[0].split(b" ")[1].decode("latin-1")
            length = 0
            for l in lines[1:]:
                k, _, v = l.partition(b":")
                if k.strip().lower() == b"content-length":
                    length = int(v.strip())
            while len(data) < length:
                more = conn.recv(65536)
                if not more:
                    return
                data += more
            data = data[length:]
            u = urlparse(target)
            q = parse_qs(u.query)
            mode = q.get("mode", ["ok"])[0]
            if name == "origin" and u.path.endswith("/start"):
                where = "%s://127.0.0.2:%d/landing?mode=%s" % (scheme, port, mode)
                answer(conn, 302, "Found", b"moved", [("Location", where)])
            elif name == "other" and mode == "401":
                answer(conn, 401, "Unauthorized", b"who?", [("WWW-Authenticate", 'Basic realm="other"')])
            elif name == "other" and mode == "407":
                answer(conn, 407, "Proxy Authentication Required", b"who?",
                       [("Proxy-Authenticate", 'Basic realm="other"')])
            else:
                answer(conn, 200, "OK", ("%s %s" % (name, u.path)).encode())
    except (OSError, ssl.SSLError, IndexError, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def listen(address, name):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    s.listen(64)

    def loop():
        while True:
            c, _ = s.accept()
            threading.Thread(target=serve, args=(c, name), daemon=True).start()

    return threading.Thread(target=loop, daemon=True)


threads = [listen("127.0.0.2", "other"), listen("127.0.0.1", "origin")]
for t in threads:
    t.start()
for t in threads:
    t.join()
