# A server whose answer headers come slowly, for the receive time-out and
# the header bound: python3 kt7_slow_header.py PORT
#   /trickle?step=MS&bytes=N  a whole answer ("ok"), whose one header line
#                             X-Trickle of N bytes comes a byte every MS ms
#   /endless?step=MS          a header line that never ends, a byte every MS ms
#   /endless-lines?step=MS    whole header lines without end, one every MS ms
#   /interim?before=MS&wait=MS  after `before` ms "100 Continue", after
#                             `wait` ms more the answer ("ok")
#   /silent                   nothing at all, until the client goes
# Each request is announced on standard output ("<path>") once it is read.
import socket, sys, threading, time
from urllib.parse import urlparse, parse_qs


def serve(conn):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            more = conn.recv(65536)
            if not more:
                return
            data += more
        target = data.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
        u = urlparse(target)
        q = parse_qs(u.query)
        step = float(q.get("step", ["200"])[0]) / 1000.0
        print(u.path, flush=True)
        if u.path == "/trickle":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n")
            line = b"X-Trickle: " + b"a" * int(q.get("bytes", ["20"])[0]) + b"\r\n"
            for i in range(len(line)):
                conn.sendall(line[i:i + 1])
                time.sleep(step)
            conn.sendall(b"\r\nok")
            conn.recv(1)
        elif u.path == "/interim":
            time.sleep(float(q.get("before", ["0"])[0]) / 1000.0)
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            time.sleep(float(q.get("wait", ["1000"])[0]) / 1000.0)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            conn.recv(1)
        elif u.path == "/endless":
            conn.sendall(b"HTTP/1.1 200 OK\r\nX-Endless: ")
            while True:
                conn.sendall(b"a")
                time.sleep(step)
        elif u.path == "/endless-lines":
            conn.sendall(b"HTTP/1.1 200 OK\r\n")
            n = 0
            while True:
                conn.sendall(b"X-Line-%d: more\r\n" % n)
                n += 1
                time.sleep(step)
        else:
            conn.recv(1)
    except OSError:
        pass
    finally:
        conn.close()


s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
