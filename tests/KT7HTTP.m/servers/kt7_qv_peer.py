#!/usr/bin/python3
"""Scripted HTTP peer for the socket driver tests.

Usage: kt7_qv_peer.py PORT LOGFILE

Answers each request by its path (the path of an absolute-form request line
too, so that the peer can stand in for a proxy). Every answer but the
crafted ones carries "X-Conn" (the connection's number, from 1) and
"X-Req" (the request's number on that connection, from 1). Each request
received is appended to LOGFILE as "conn req <request line>". Stops on
SIGTERM, or by itself after five minutes.
"""
import os
import signal
import socket
import sys
import threading
import time

LOCK = threading.Lock()
COUNT = [0]


def log(path, conn, req, line):
    with LOCK:
        with open(path, "a") as f:
            f.write("%d %d %s\n" % (conn, req, line))


def read_request(sock, buf):
    """One request: (head bytes, raw body bytes, remaining buffer) or None."""
    while b"\r\n\r\n" not in buf:
        data = sock.recv(65536)
        if not data:
            return None
        buf += data
    end = buf.index(b"\r\n\r\n") + 4
    head, buf = buf[:end], buf[end:]
    lower = head.lower()
    body = b""
    if b"\r\ntransfer-encoding: chunked" in lower:
        # Keep the chunk framing as it came: the tests look at it.
        while True:
            while b"\r\n" not in buf:
                data = sock.recv(65536)
                if not data:
                    return None
                buf += data
            i = buf.index(b"\r\n")
            size = int(buf[:i].split(b";")[0], 16)
            need = i + 2 + size + 2
            while len(buf) < need:
                data = sock.recv(65536)
                if not data:
                    return None
                buf += data
            body += buf[:need]
            buf = buf[need:]
            if size == 0:
                break
    elif b"\r\ncontent-length:" in lower:
        at = lower.index(b"\r\ncontent-length:") + 17
        n = int(lower[at:lower.index(b"\r\n", at)].strip())
        while len(buf) < n:
            data = sock.recv(65536)
            if not data:
                return None
            buf += data
        body, buf = buf[:n], buf[n:]
    return head, body, buf


def target_path(head):
    line = head.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ")
    target = parts[1] if len(parts) > 1 else "/"
    if "://" in target:
        rest = target.split("://", 1)[1]
        slash = rest.find("/")
        target = rest[slash:] if slash >= 0 else "/"
    return line, target


def pattern(size):
    return bytes((i * 7 + (i >> 8)) & 0xFF for i in range(size))


def answer(status, headers, body, conn, req, reason="X"):
    head = "HTTP/1.1 %d %s\r\nX-Conn: %d\r\nX-Req: %d\r\n" % (status, reason, conn, req)
    for h in headers:
        head += h + "\r\n"
    if body is not None:
        head += "Content-Length: %d\r\n" % len(body)
    return head.encode("latin-1") + b"\r\n" + (body or b"")


def serve(sock, conn, logfile):
    buf = b""
    req = 0
    try:
        while True:
            got = read_request(sock, buf)
            if got is None:
                return
            head, body, buf = got
            req += 1
            line, path = target_path(head)
            log(logfile, conn, req, line)
            if path.startswith("/echo"):
                sock.sendall(answer(200, ["Content-Type: text/plain"], head + body, conn, req))
            elif path.startswith("/204"):
                sock.sendall(answer(204, [], None, conn, req))
            elif path.startswith("/304"):
                sock.sendall(answer(304, ["ETag: \"x\""], None, conn, req))
            elif path.startswith("/101"):
                sock.sendall(answer(101, ["Upgrade: websocket", "Connection: Upgrade"], None, conn, req) +
                             b"FRAMEDATA")
                time.sleep(2)
                return
            elif path.startswith("/latecrlf"):
                sock.sendall(answer(200, ["Transfer-Encoding: chunked"], None, conn, req) +
                             b"4\r\nWiki\r\n5\r\npedia\r\n0\r\n")
                time.sleep(0.3)
                sock.sendall(b"\r\n")
            elif path.startswith("/clchunked"):
                sock.sendall(answer(200, ["Content-Length: 3", "Transfer-Encoding: chunked"], None, conn, req) +
                             b"5\r\nhello\r\n0\r\n\r\n")
            elif path.startswith("/earlyclose"):
                sock.sendall(answer(200, ["Content-Length: 100"], None, conn, req) + b"0123456789")
                return
            elif path.startswith("/cut40000"):
                # 40,000 bytes of an answer of 100,000, then the close.
                sock.sendall(answer(200, ["Content-Length: 100000"], None, conn, req) + pattern(40000))
                return
            elif path.startswith("/trickle"):
                # 200,000 bytes in pieces of 10,000 with pauses between, on
                # a kept connection.
                data = pattern(200000)
                sock.sendall(answer(200, ["Content-Length: %d" % len(data)], None, conn, req))
                for at in range(0, len(data), 10000):
                    sock.sendall(data[at:at + 10000])
                    time.sleep(0.005)
            elif path.startswith("/untilclose"):
                sock.sendall(b"HTTP/1.0 200 OK\r\nX-Conn: %d\r\n\r\nall of it" % conn)
                return
            elif path.startswith("/nul"):
                sock.sendall(b"HTTP/1.1 200 OK\r\nX-Bin: a\x00b\r\nX-Conn: %d\r\nX-Req: %d\r\n"
                             b"Content-Length: 2\r\n\r\nok" % (conn, req))
            elif path.startswith("/stall"):
                sock.sendall(answer(200, [], None, conn, req)[:-2] + b"Content-Length: 10\r\n\r\nabc")
                time.sleep(5)
                return
            elif path.startswith("/closeafter"):
                sock.sendall(answer(200, [], b"ok", conn, req))
                time.sleep(0.2)
                return
            elif path.startswith("/bare401"):
                sock.sendall(answer(401, ["WWW-Authenticate: Basic"], b"", conn, req))
            elif path.startswith("/proxyauth"):
                if b"\r\nproxy-authorization:" in head.lower():
                    sock.sendall(answer(200, ["Content-Type: text/plain"], head + body, conn, req))
                else:
                    sock.sendall(answer(407, ["PROXY-AUTHENTICATE: BASIC realm=\"peer\""], b"no", conn, req))
            else:
                sock.sendall(answer(404, [], b"none", conn, req))
    except OSError:
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass


def main():
    port = int(sys.argv[1])
    logfile = sys.argv[2]
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
    threading.Timer(300, lambda: os._exit(0)).start()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(64)
    while True:
        s, _ = srv.accept()
        with LOCK:
            COUNT[0] += 1
            conn = COUNT[0]
        threading.Thread(target=serve, args=(s, conn, logfile), daemon=True).start()


if __name__ == "__main__":
    main()
