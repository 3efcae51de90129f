#!/usr/bin/python3
"""Scripted HTTP peer for the socket framing tests.

Listens on --host:--port and answers every request of every connection with
the pieces of one scenario, so that tests can cut a response exactly where
they need it (late final CRLF, NUL in a header, early close, stalls, ...).
Each raw request received is appended to --log (for the request-text
checks). Stops on SIGTERM, or by itself after --lifetime seconds.
"""
import argparse
import hashlib
import os
import signal
import socket
import sys
import threading
import time

OK2 = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
CHUNKED_HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
WIKI = b"4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n"


def pattern(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


# A scenario maps the request index on a connection to a list of steps:
# bytes to send, a float to sleep, or None to close the connection.
def steps(name, index, request):
    if name == "chunked":
        return [CHUNKED_HEAD + WIKI] if index == 0 else [OK2]
    if name == "late_crlf":
        if index == 0:
            return [CHUNKED_HEAD + b"4\r\nWiki\r\n5\r\npedia\r\n0\r\n", 0.3, b"\r\n"]
        return [OK2]
    if name == "late_chunk_crlf":
        if index == 0:
            return [CHUNKED_HEAD + b"4\r\nWiki", 0.2, b"\r", 0.2, b"\n5\r\npedia\r\n0\r\n\r\n"]
        return [OK2]
    if name == "split":
        return [b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123", 0.2, b"456789"]
    if name == "bytewise":
        data = CHUNKED_HEAD + b"1a;name=value\r\n" + b"abcdefghijklmnopqrstuvwxyz" + b"\r\n" + WIKI
        out = []
        for i in range(len(data)):
            out += [data[i:i + 1], 0.002]
        return out if index == 0 else [OK2]
    if name == "ext":
        return [CHUNKED_HEAD + b"1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n"]
    if name == "badsize":
        return [CHUNKED_HEAD + b"zz\r\nabc\r\n0\r\n\r\n"]
    if name == "overflow":
        return [CHUNKED_HEAD + b"10000000000000000\r\nabc\r\n0\r\n\r\n"]
    if name == "nocrlf":
        return [CHUNKED_HEAD + b"4\r\nWikiXX0\r\n\r\n"]
    if name == "longline":
        return [CHUNKED_HEAD + b"4;" + b"e" * 1021 + b"\r\nWiki\r\n0\r\n\r\n"]
    if name == "nul_header":
        return [b"HTTP/1.1 200 OK\r\nX-Bin: a\x00b\r\nContent-Length: 3\r\n\r\nabc"]
    if name == "lf_only":
        return [b"HTTP/1.1 200 OK\nContent-Length: 2\n\nok"]
    if name == "large_header":
        lines = b"".join(b"X-Filler-%05d: %s\r\n" % (i, b"v" * 90) for i in range(1200))
        return [b"HTTP/1.1 200 OK\r\n" + lines + b"Content-Length: 3\r\n\r\nxyz"]
    if name == "early_close_chunked":
        return [CHUNKED_HEAD + b"a\r\n01234", 0.1, None]
    if name == "early_close_length":
        return [b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", 0.1, None]
    if name == "length_then_ok":
        # A body of known length and the next answer right behind it, in
        # one write.
        if index == 0:
            return [b"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + pattern(200000) + OK2]
        return [None]
    if name == "until_close":
        return [b"HTTP/1.0 200 OK\r\n\r\n" + pattern(200000), None]
    if name == "stall":
        return [b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234", 30.0]
    if name == "cl_chunked":
        if index == 0:
            return [b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + WIKI]
        return [OK2]
    if name == "zero_length":
        return [b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"] if index == 0 else [OK2]
    if name == "wait":
        return [0.4, OK2, 0.4, None]
    if name == "echo_digest":
        return ["digest"]
    if name == "proxy_ok":
        if index == 0:
            return [b"HTTP/1.0 200 Connection established\r\n\r\n"]
        return [OK2]
    if name == "proxy_403":
        return [b"HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden", 0.1, None]
    if name == "proxy_close":
        return [None]
    if name == "proxy_garbage":
        return [b"SSH-2.0-OpenSSH\r\n\r\n", None]
    raise SystemExit("unknown scenario " + name)


def read_request(conn, buf):
    """One request header (and a Content-Length body); None at the end."""
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            return None, buf
        buf += data
    end = buf.index(b"\r\n\r\n") + 4
    head, buf = buf[:end], buf[end:]
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(buf) < length:
        data = conn.recv(65536)
        if not data:
            break
        buf += data
    body, buf = buf[:length], buf[length:]
    return head + body, buf


def serve(conn, args, log_lock):
    with conn:
        buf = b""
        index = 0
        while True:
            request, buf = read_request(conn, buf)
            if request is None:
                return
            if args.log:
                with log_lock, open(args.log, "ab") as f:
                    f.write(request)
            for step in steps(args.scenario, index, request):
                if step is None:
                    return
                if isinstance(step, float):
                    time.sleep(step)
                elif step == "digest":
                    body = request[request.index(b"\r\n\r\n") + 4:]
                    text = b"%d %s" % (len(body), hashlib.sha256(body).hexdigest().encode())
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(text), text))
                else:
                    conn.sendall(step)
            index += 1


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--scenario", required=True)
    p.add_argument("--log", default="")
    p.add_argument("--lifetime", type=float, default=120.0)
    args = p.parse_args()
    steps(args.scenario, 0, b"")  # an unknown scenario fails at once
    hosts = [args.host]
    if args.host == "::1":
        hosts.append("127.0.0.1")  # where the test fixture looks for readiness
    listeners = []
    for host in hosts:
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        srv = socket.socket(family, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind((host, args.port))
        srv.listen(16)
        listeners.append(srv)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    killer = threading.Timer(args.lifetime, lambda: os._exit(0))
    killer.daemon = True
    killer.start()
    log_lock = threading.Lock()
    def accept_loop(srv):
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=serve, args=(conn, args, log_lock), daemon=True).start()

    for srv in listeners[1:]:
        threading.Thread(target=accept_loop, args=(srv,), daemon=True).start()
    accept_loop(listeners[0])


if __name__ == "__main__":
    main()
