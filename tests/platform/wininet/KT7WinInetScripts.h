#pragma once
// Python peers of the WinInet layer tests.

namespace kt7test {

// An HTTP/1.1 server over raw sockets: `python3 script PORT MODE`.
// echo: answers every request (keep-alive) with a body made of the request
//   head, a blank line and the request body (chunked bodies de-chunked).
// stall: reads the request and never answers. close-early: closes after the
// request head. malformed: answers with a line that is no status line.
// close-mid-body: announces 100000 bytes, sends 1000 and closes.
// drop-second: answers the first request, closes on the second without answer.
// slow-headers: answers after 1.5 s.
// trailing-same, trailing-later: the first request of the server gets a
//   body of Content-Length 5, then the start of an answer nobody asked for,
//   in the same write or 200 ms later ("trailing sent" in the log); the
//   connection stays open, and a request read on it logs "spoiled reused".
//   Every other request is echoed. Each connection logs "connection used"
//   with its first request.
// odd-headers: answers with header values that are not well-formed UTF-8
//   (an overlong '/', a sequence cut short by a letter, an encoded
//   surrogate) beside a well-formed one.
// odd-fields: answers "ok" with Connection fields whose names are spelt
//   oddly (case, blanks before the colon) beside fields whose names only
//   begin like it: for /close the first Connection field holds "close"
//   among other tokens, for any other path the first holds "Keep-Alive"
//   and a later one "close".
// paced: a request for /paced/MS/FRAMING (FRAMING "length" or "chunked")
//   gets its answer header in one write and, MS milliseconds later, its
//   body "paced body" (chunked: one chunk and the last chunk) in another;
//   keep-alive.
// trailers: answers every request with the chunked body "hello" followed
//   by the trailer field "X-Trailer: t1"; keep-alive.
inline const char* kHttpScript = R"PY(
import socket, sys, threading, time
port = int(sys.argv[1])
mode = sys.argv[2] if len(sys.argv) > 2 else "echo"

def recv_more(c, buf):
    d = c.recv(65536)
    if not d:
        raise EOFError()
    return buf + d

def read_head(c, buf):
    while b"\r\n\r\n" not in buf:
        buf = recv_more(c, buf)
    i = buf.index(b"\r\n\r\n")
    return buf[:i].decode("latin-1"), buf[i + 4:]

def read_body(c, head, buf):
    hd = {}
    for l in head.split("\r\n")[1:]:
        k, _, v = l.partition(":")
        hd[k.strip().lower()] = v.strip()
    if "chunked" in hd.get("transfer-encoding", "").lower():
        body = b""
        while True:
            while b"\r\n" not in buf:
                buf = recv_more(c, buf)
            i = buf.index(b"\r\n")
            size = int(buf[:i].split(b";")[0], 16)
            buf = buf[i + 2:]
            if size == 0:
                while True:
                    while b"\r\n" not in buf:
                        buf = recv_more(c, buf)
                    i = buf.index(b"\r\n")
                    line = buf[:i]
                    buf = buf[i + 2:]
                    if line == b"":
                        return body, buf
            while len(buf) < size + 2:
                buf = recv_more(c, buf)
            body += buf[:size]
            buf = buf[size + 2:]
    n = int(hd.get("content-length", "0"))
    while len(buf) < n:
        buf = recv_more(c, buf)
    return buf[:n], buf[n:]

count = [0]
spoiled = [None]
def handle(c):
    buf = b""
    used = False
    try:
        while True:
            head, buf = read_head(c, buf)
            count[0] += 1
            if mode.startswith("trailing") and not used:
                used = True
                print("connection used", flush=True)
            if mode == "stall":
                time.sleep(60)
                return
            if mode == "close-early":
                return
            if mode == "malformed":
                c.sendall(b"garbage without status\r\n\r\n")
                return
            body, buf = read_body(c, head, buf)
            if spoiled[0] is c:
                print("spoiled reused", flush=True)
            if mode.startswith("trailing") and count[0] == 1:
                answer = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
                extra = b"HTTP/1.1 200 OK\r\nContent-Le"
                spoiled[0] = c
                if mode == "trailing-same":
                    c.sendall(answer + extra)
                else:
                    c.sendall(answer)
                    time.sleep(0.2)
                    c.sendall(extra)
                print("trailing sent", flush=True)
                continue
            if mode == "close-mid-body":
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 1000)
                time.sleep(0.2)
                return
            if mode == "drop-second" and count[0] >= 2:
                return
            if mode == "slow-headers":
                time.sleep(1.5)
            if mode == "odd-headers":
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"
                          b"X-Overlong: a\xc0\xafb\r\n"
                          b"X-Cut: x\xe2A\r\n"
                          b"X-Surrogate: \xed\xa0\x80z\r\n"
                          b"X-Good: \xc3\xa9\xe2\x82\xac\r\n\r\n")
                continue
            if mode == "odd-fields":
                if head.split(" ")[1] == "/close":
                    fields = (b"Connectionx: keep-alive\r\nCONNECTION:\tfoo, Close \r\n"
                              b"Connection: keep-alive\r\n")
                else:
                    fields = (b"Connection-Extra: close\r\nconnection \t: Keep-Alive\r\n"
                              b"Connection: close\r\n")
                c.sendall(b"HTTP/1.1 200 OK\r\n" + fields + b"Content-Length: 2\r\n\r\nok")
                continue
            if mode == "trailers":
                c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Trailer\r\n\r\n"
                          b"5\r\nhello\r\n0\r\nX-Trailer: t1\r\n\r\n")
                continue
            if mode == "paced":
                parts = head.split(" ")[1].split("/")
                ms, framing = int(parts[2]), parts[3]
                c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                payload = b"paced body"
                if framing == "chunked":
                    c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                    rest = b"%x\r\n" % len(payload) + payload + b"\r\n0\r\n\r\n"
                else:
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(payload))
                    rest = payload
                time.sleep(ms / 1000.0)
                c.sendall(rest)
                continue
            out = head.encode("latin-1") + b"\r\n\r\n" + body
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                      b"Set-Cookie: echo=1; Path=/\r\n\r\n" % len(out) + out)
    except Exception:
        pass
    finally:
        try:
            c.close()
        except Exception:
            pass

s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(32)
while True:
    c, _ = s.accept()
    threading.Thread(target=handle, args=(c,), daemon=True).start()
)PY";

}  // namespace kt7test

namespace kt7test {

// How often a line holding `what` stands in a peer's log.
inline int LogCount(const std::string& log, const std::string& what) {
  int n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace kt7test
