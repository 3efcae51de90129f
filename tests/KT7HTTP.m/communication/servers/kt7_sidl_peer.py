# Scripted peer of the binary request protocol ("SidlChunked"):
#   python3 kt7_sidl_peer.py PORT
# The request body is parsed by the packets' own big-endian sizes, whatever
# its HTTP chunks. Query parameters choose the answer:
#   Mode=echo (default)  the payloads back; PacketSize=n cuts the answer
#                        into packets of n bytes, Compress=1 compresses them,
#                        Transform=upper turns ASCII letters to upper case
#   Mode=error           an error packet (Status, Catalog, Key, Params=a,b)
#   Mode=raw&Hex=...     exactly those bytes as the body
#   Truncate=n           (echo) only the first n bytes of the answer packets
#   Then=error           (echo) an error packet (Catalog, Key, Params) after
#                        the answer packets; Tail=hex those bytes after them
#   Dribble=n            (Chunk=0) the first DribbleTo bytes of the body
#                        (default 300000) in writes of n bytes, the rest at once
#   Chunk=n              the answer in HTTP chunks of n bytes (0: one body
#                        with its length); NoXSidl=1 leaves out "X-SIDL";
#                        HttpStatus=n answers with that status
# GET /last gives the last request: its body, with X-Last-Url,
# X-Last-Chunks (the sizes of its HTTP chunks) and X-Last-Headers.
# The services processor (ProcName=ZIRSidlComServicesProcessor) answers the
# network test: command 2 ping, 0 download, 1 upload.
import struct, sys, threading, time, zlib, binascii
from http.server import ThreadingHTTPServer
from kt7_peer_handler import PeerHandler
from urllib.parse import urlparse, parse_qs

lock = threading.Lock()
last = {"body": b"", "url": "", "chunks": "", "headers": ""}

def parse_packets(body):
    """Request packets -> list of (fields, payload); raises on a bad one."""
    out, pos = [], 0
    while pos < len(body):
        hsize, sent = struct.unpack(">II", body[pos:pos + 8])
        head = body[pos + 8:pos + 8 + hsize]
        one, number, compressed, real, four, const, l = struct.unpack("<7I", head[:28])
        name = head[28:28 + l].decode()
        flags, trigger = struct.unpack("<II", head[28 + l:36 + l])
        payload = body[pos + 8 + hsize:pos + 8 + hsize + sent]
        if len(payload) != sent:
            raise ValueError("cut packet")
        if compressed:
            payload = zlib.decompress(payload)
        if len(payload) != real:
            raise ValueError("real size")
        out.append(({"number": number, "compressed": compressed, "real": real, "sent": sent,
                     "name": name, "flags": flags, "trigger": trigger, "one": one, "four": four,
                     "const": const}, payload))
        pos += 8 + hsize + sent
    return out

def answer_packet(data, compress=False, kind=1, status=0):
    real = len(data)
    flags = 0
    if compress:
        data = zlib.compress(data)
        flags = 1
    return struct.pack(">II", 16, len(data)) + struct.pack("<iiII", kind, status, flags, real) + data

def error_packet(catalog, key, params, status=-5):
    groups = [params[:255], params[255:510], [], []]
    texts = catalog.encode() + b"\0" + key.encode() + b"\0"
    for g in groups:
        for p in g:
            b = p.encode()
            texts += struct.pack(">I", len(b)) + b
    s = 20
    e = s + len(texts)
    stream = struct.pack(">IHH", e, s, 0) + bytes([len(catalog), len(key), 0, 0]) + \
        bytes(len(g) for g in groups) + b"\0\0\0\0" + texts
    h = 20 + e
    return struct.pack(">II", h, 0) + struct.pack("<iiIII", 1, status, 0, 0, e) + stream

def services(payload):
    cmd = struct.unpack("<i", payload[:4])[0]
    start = time.monotonic()
    if cmd == 2:
        return struct.pack("<i", 0) + struct.pack("<d", 0.0)
    if cmd == 0:
        size, piece = struct.unpack("<ii", payload[4:12])
        return struct.pack("<i", 0) + bytes(size) + struct.pack("<d", 0.0)
    if cmd == 1:
        return struct.pack("<i", 0) + struct.pack("<d", 0.0)
    return struct.pack("<i", -1) + struct.pack("<d", 0.0)

class Handler(PeerHandler):
    def read_body_chunks(self):
        """The request body and how it came: the sizes of its chunks, or
        ["length:N"] for a counted body."""
        body, framing = self.read_body()
        return body, self.chunks if framing == "chunked" else [framing]

    def reply(self, body, chunk, xsidl=True, status=200):
        status = int(self.status_override or status)
        self.send_response(status)
        if xsidl:
            self.send_header("X-SIDL", "1")
        if status in (301, 302, 307, 308):
            self.send_header("Location", "/svc/moved")
        if status in (204, 304):
            self.end_headers()  # an answer that has no body
            return
        if chunk > 0:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(body), chunk):
                piece = body[i:i + chunk]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            n, upto = self.dribble
            if n > 0:
                upto = min(upto, len(body))
                for i in range(0, upto, n):
                    self.wfile.write(body[i:min(i + n, upto)])
                body = body[upto:]
            self.wfile.write(body)

    status_override = ""
    dribble = (0, 0)

    def do_GET(self):
        if urlparse(self.path).path == "/last":
            with lock:
                body = last["body"]
                self.send_response(200)
                self.send_header("X-Last-Url", last["url"])
                self.send_header("X-Last-Chunks", last["chunks"])
                self.send_header("X-Last-Headers", last["headers"])
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.reply(b"", 0, False, 404)

    def do_POST(self):
        u = urlparse(self.path)
        q = parse_qs(u.query)
        arg = lambda k, d="": q.get(k, [d])[0]
        body, chunks = self.read_body_chunks()
        with lock:
            last["body"] = body
            last["url"] = self.path
            last["chunks"] = ",".join(str(c) for c in chunks)
            last["headers"] = "|".join("%s=%s" % (k.lower(), v) for k, v in self.headers.items())
        self.status_override = arg("HttpStatus")
        self.dribble = (int(arg("Dribble", "0")), int(arg("DribbleTo", "300000")))
        chunk = int(arg("Chunk", "0"))
        xsidl = arg("NoXSidl") != "1"
        mode = arg("Mode", "echo")
        if mode == "raw":
            return self.reply(binascii.unhexlify(arg("Hex")), chunk, xsidl)
        try:
            packets = parse_packets(body)
        except Exception as e:
            return self.reply(error_packet("KT7Peer", "BadRequest_" + type(e).__name__, [str(e)]), chunk, xsidl)
        payload = b"".join(p for _, p in packets)
        if mode == "error":
            params = [p for p in arg("Params").split(",") if p]
            return self.reply(error_packet(arg("Catalog"), arg("Key"), params, int(arg("Status", "-5"))),
                              chunk, xsidl)
        if arg("ProcName") == "ZIRSidlComServicesProcessor":
            return self.reply(answer_packet(services(payload)), chunk, xsidl)
        if arg("Transform") == "upper":
            payload = payload.upper()
        size = int(arg("PacketSize", "1048576"))
        compress = arg("Compress") == "1"
        out = bytearray()
        for i in range(0, len(payload), size):
            out += answer_packet(payload[i:i + size], compress)
        if arg("Truncate"):
            out = out[:int(arg("Truncate"))]
        if arg("Then") == "error":
            params = [p for p in arg("Params").split(",") if p]
            out += error_packet(arg("Catalog"), arg("Key"), params, int(arg("Status", "-5")))
        out += binascii.unhexlify(arg("Tail"))
        self.reply(bytes(out), chunk, xsidl)

ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
