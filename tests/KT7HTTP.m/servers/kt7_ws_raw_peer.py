#!/usr/bin/python3
"""Scripted WebSocket peer, byte for byte, for the socket WebSocket driver.

Usage: kt7_ws_raw_peer.py PORT SCENARIO LOGDIR

Every connection that sends a request gets the scenario's handshake answer,
then the scenario's frames (bytes, or a float to sleep). Everything the
client sends after the handshake is appended to LOGDIR/frames.bin (flushed
at once) and the last request is written to LOGDIR/request.txt (with a
count of requests in LOGDIR/requests.txt). The connection stays open until
the client closes it, or the peer's lifetime ends. A close frame of the
client's is answered with a close frame carrying its code, unless the
scenario sent one first.
"""
import base64
import hashlib
import os
import select
import socket
import struct
import sys
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
LIFETIME = 60


def frame(first, payload, length=None, mask=None):
    n = len(payload) if length is None else length
    if n < 126:
        second = bytes([n | (0x80 if mask else 0)])
    elif n <= 0xFFFF:
        second = bytes([126 | (0x80 if mask else 0)]) + struct.pack(">H", n)
    else:
        second = bytes([127 | (0x80 if mask else 0)]) + struct.pack(">Q", n)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        return bytes([first]) + second + mask + payload
    return bytes([first]) + second + payload


def pattern(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


def answer(scenario, key):
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    if scenario == "404":
        return b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
    if scenario == "200":
        return b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
    head = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    if scenario == "badaccept":
        return head + b"Sec-WebSocket-Accept: " + base64.b64encode(hashlib.sha1(b"x" + GUID).digest()) + b"\r\n\r\n"
    if scenario == "noaccept":
        return head + b"\r\n"
    if scenario == "noupgrade":
        return (b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
                b"\r\n\r\n")
    if scenario == "noconnection":
        return (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " + accept +
                b"\r\n\r\n")
    if scenario == "upgradecase":
        # Names and values in any case, the token among others.
        return (b"HTTP/1.1 101 Switching Protocols\r\nUPGRADE: WebSocket\r\nconnection: keep-alive, UPGRADE\r\n"
                b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    return head + b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n"


def steps(scenario):
    if scenario == "early":
        # Sent in the same write as the handshake answer.
        return [frame(0x81, b"early bird")]
    if scenario == "fragments":
        # "abcde" in three fragments, the middle one empty, with a ping
        # between them; then a two-byte message.
        return [frame(0x01, b"ab"), frame(0x89, b"pp"), frame(0x00, b""), frame(0x80, b"cde"), frame(0x82, b"xy")]
    if scenario == "len127":
        return [frame(0x82, pattern(70000)), frame(0x81, b"after")]
    if scenario == "ping":
        return [frame(0x89, b"hello"), frame(0x8A, b"unasked"), frame(0x81, b"x")]
    if scenario == "close":
        return [frame(0x88, b"\x03\xe8")]
    if scenario == "masked":
        return [frame(0x81, b"masked", mask=b"\x01\x02\x03\x04")]
    if scenario == "rsv":
        return [frame(0xC1, b"deflated")]
    if scenario == "contnomsg":
        return [frame(0x80, b"orphan")]
    if scenario == "huge":
        return [bytes([0x82, 127]) + struct.pack(">Q", 1 << 40) + b"abc"]
    if scenario == "eofmid":
        return [frame(0x81, b"whole"), bytes([0x81, 10]) + b"half", 0.2, None]
    if scenario == "gone":
        return [0.05, None]
    if scenario == "stall":
        return [bytes([0x81, 100]) + b"0123456789", 30.0]
    if scenario == "emptythen":
        # An empty text message, an empty binary one, then "tail".
        return [0.1, frame(0x81, b""), frame(0x82, b""), frame(0x81, b"tail")]
    if scenario == "emptyfrags":
        # An empty message in two empty fragments, then "x".
        return [0.1, frame(0x01, b""), frame(0x80, b""), frame(0x81, b"x")]
    if scenario == "cutbynew":
        # "ab" of a fragmented message, then a new message before its end.
        return [0.1, frame(0x81, b"first"), frame(0x01, b"ab"), frame(0x81, b"cd")]
    if scenario == "close1":
        return [0.1, frame(0x81, b"before"), frame(0x88, b"\x03")]
    if scenario == "closebadreason":
        return [0.1, frame(0x88, b"\x03\xe8\xff\xfe")]
    if scenario == "closereason":
        return [0.1, frame(0x88, b"\x03\xe9going \xc3\xa9")]
    if scenario == "badutf8":
        return [0.1, frame(0x81, b"good"), frame(0x81, b"bad \xc3\x28 text")]
    if scenario == "splitutf8":
        # One code point split between two fragments, then a truncated one.
        return [0.1, frame(0x01, b"caf\xc3"), frame(0x80, b"\xa9"), frame(0x81, b"cut \xe2\x82")]
    if scenario == "dropped":
        return [0.1, frame(0x81, b"whole"), 0.2, None]
    if scenario.startswith("flood:"):
        # flood:TOTAL:PIECE:fragments|messages
        _, total, piece, kind = scenario.split(":")
        return [("flood", int(total), int(piece), kind == "fragments")]
    if scenario == "trickle":
        return []
    if scenario == "messages":
        # Two messages for the reader, the second in fragments, then the
        # close.
        return [0.2, frame(0x81, b"one"), frame(0x01, b"two-"), frame(0x89, b"p"), frame(0x80, b"three"),
                frame(0x88, b"\x03\xe8")]
    return []


def flood(conn, logdir, total, piece, fragments):
    """Sends `total` bytes in frames of `piece` bytes: one fragmented binary
    message, or binary messages of one frame each. Writes LOGDIR/blocked
    once the client has stopped reading (a send could not go on for half a
    second) and LOGDIR/sent with the bytes sent when it ends."""
    payload = pattern(piece)
    sent = 0
    blocked = False
    try:
        while sent < total:
            n = min(piece, total - sent)
            body = payload if n == piece else payload[:n]
            last = sent + n >= total
            if fragments:
                first = (0x02 if sent == 0 else 0x00) | (0x80 if last else 0)
            else:
                first = 0x82
            data = memoryview(frame(first, body))
            while len(data):
                _, w, _ = select.select([], [conn], [], 0.5)
                if not w:
                    if not blocked:
                        blocked = True
                        with open(os.path.join(logdir, "blocked"), "w") as f:
                            f.write(str(sent))
                    continue
                try:
                    k = conn.send(data, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    k = 0
                data = data[k:]
            sent += n
    except OSError:
        pass
    finally:
        with open(os.path.join(logdir, "sent"), "w") as f:
            f.write(str(sent))


def serve(conn, scenario, logdir, counter):
    conn.settimeout(LIFETIME)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                conn.close()
                return
            data += chunk
    except OSError:
        conn.close()
        return
    request, rest = data.split(b"\r\n\r\n", 1)
    with counter["lock"]:
        counter["n"] += 1
        n = counter["n"]
    with open(os.path.join(logdir, "request.txt"), "wb") as f:
        f.write(request + b"\r\n\r\n")
    with open(os.path.join(logdir, "requests.txt"), "w") as f:
        f.write(str(n))
    with open(os.path.join(logdir, "keys.txt"), "ab") as f:
        for line in request.split(b"\r\n"):
            if line.lower().startswith(b"sec-websocket-key:"):
                f.write(line.split(b":", 1)[1].strip() + b"\n")
    key = b""
    for line in request.split(b"\r\n"):
        if line.lower().startswith(b"sec-websocket-key:"):
            key = line.split(b":", 1)[1].strip()
    plan = steps(scenario)
    first = answer(scenario, key)
    state = {"lock": threading.Lock(), "closed": False}
    if plan and isinstance(plan[0], bytes):
        if plan[0][:1] == b"\x88":
            state["closed"] = True
        first += plan.pop(0)
    if scenario == "trickle":
        # The answer one byte at a time, each well within any receive
        # time-out, the whole far beyond a handshake's bound.
        try:
            for i in range(len(first)):
                conn.sendall(first[i:i + 1])
                time.sleep(0.25)
        except OSError:
            pass
        conn.close()
        return
    conn.sendall(first)

    out = open(os.path.join(logdir, "frames.bin"), "ab")
    if rest:
        out.write(rest)
        out.flush()

    def answer_close(buf):
        # Walks the client's (masked) frames; True once a close frame was
        # seen and answered.
        at = 0
        while len(buf) - at >= 2:
            first, second = buf[at], buf[at + 1]
            n, p = second & 0x7F, at + 2
            if n == 126:
                if len(buf) < p + 2:
                    return False
                n, p = struct.unpack(">H", buf[p:p + 2])[0], p + 2
            elif n == 127:
                if len(buf) < p + 8:
                    return False
                n, p = struct.unpack(">Q", buf[p:p + 8])[0], p + 8
            key = buf[p:p + 4] if second & 0x80 else b"\0\0\0\0"
            p += 4 if second & 0x80 else 0
            if len(buf) < p + n:
                return False
            if first & 0x0F == 0x8:
                code = bytes(b ^ key[i % 4] for i, b in enumerate(buf[p:p + min(n, 2)]))
                with state["lock"]:
                    if not state["closed"]:
                        state["closed"] = True
                        try:
                            conn.sendall(frame(0x88, code if len(code) == 2 else b""))
                        except OSError:
                            pass
                return True
            at = p + n
        return False

    def record():
        seen = bytearray(rest)
        answered = False
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                out.write(chunk)
                out.flush()
                if not answered:
                    seen += chunk
                    answered = answer_close(bytes(seen))
        except OSError:
            pass

    reader = threading.Thread(target=record, daemon=True)
    reader.start()
    try:
        for step in plan:
            if isinstance(step, tuple) and step[0] == "flood":
                flood(conn, logdir, *step[1:])
                continue
            if step is None:
                conn.shutdown(socket.SHUT_RDWR)
                break
            if isinstance(step, float):
                time.sleep(step)
            else:
                with state["lock"]:
                    if state["closed"]:
                        break
                    if step[:1] == b"\x88":
                        state["closed"] = True
                    conn.sendall(step)
    except OSError:
        pass
    reader.join(LIFETIME)
    conn.close()


def main():
    port, scenario, logdir = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    listener.settimeout(1.0)
    counter = {"n": 0, "lock": threading.Lock()}
    end = time.time() + LIFETIME
    while time.time() < end:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn, scenario, logdir, counter), daemon=True).start()


if __name__ == "__main__":
    main()
