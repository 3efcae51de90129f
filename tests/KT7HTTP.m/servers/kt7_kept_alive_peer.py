# Scripted HTTP/1.1 peer that closes kept-alive connections under a waiting
# request: python3 kt7_kept_alive_peer.py PORT MODE [CERT KEY] (with a
# certificate and key it speaks https). Every request is read whole and
# logged ("req conn=N index=I VERB PATH len=L"), every connection that
# sends one too ("conn N"); a request the mode drops is followed by the close of its
# connection without a byte of answer. The others are answered keep-alive:
# POST with its own body, the other verbs with "answer of PATH".
#   once:   the second request on the first connection is dropped (once)
#   always: only the first request of the first connection is answered
#   first:  the very first request is dropped, the rest answered
import socket, ssl, sys, threading

port = int(sys.argv[1])
mode = sys.argv[2]
ctx = None
if len(sys.argv) > 4:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])

lock = threading.Lock()
state = {"conns": 0, "dropped": 0}


def log(text):
    with lock:
        print(text, flush=True)


def read_request(f):
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        line = f.readline()
        if not line:
            return None
        head += line
    lines = head.decode("latin-1").split("\r\n")
    verb, path, _ = lines[0].split(" ", 2)
    length = 0
    for l in lines[1:]:
        if l.lower().startswith("content-length:"):
            length = int(l.split(":", 1)[1])
    body = f.read(length) if length else b""
    return verb, path, body


def drop(conn_no, index):
    with lock:
        if mode == "once":
            if conn_no == 1 and index == 2 and not state["dropped"]:
                state["dropped"] = 1
                return True
            return False
        if mode == "always":
            return not (conn_no == 1 and index == 1)
        if not state["dropped"]:
            state["dropped"] = 1
            return True
        return False


def serve(conn):
    # A connection is counted at its first request: the harness's probe
    # of the port sends none.
    n = 0
    f = None
    try:
        if ctx:
            conn.settimeout(10)
            conn = ctx.wrap_socket(conn, server_side=True)
            conn.settimeout(None)
        f = conn.makefile("rb")
        index = 0
        while True:
            req = read_request(f)
            if req is None:
                break
            if not n:
                with lock:
                    state["conns"] += 1
                    n = state["conns"]
                log("conn %d" % n)
            index += 1
            verb, path, body = req
            log("req conn=%d index=%d %s %s len=%d" % (n, index, verb, path, len(body)))
            if drop(n, index):
                log("dropped conn=%d index=%d" % (n, index))
                break
            answer = body if verb == "POST" else b"answer of " + path.encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % len(answer)
                         + answer)
    except Exception as e:
        log("error conn=%d %r" % (n, e))
    finally:
        if f:
            f.close()
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)
while True:
    c, _ = listener.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
