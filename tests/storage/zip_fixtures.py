"""Zip fixtures and checks for the zip entry tests, made and read with the
standard zipfile module (an independent zip implementation).

  zip_fixtures.py make KIND OUT      writes the fixture KIND to OUT
  zip_fixtures.py list ARCHIVE       one JSON record per entry on stdout
  zip_fixtures.py read ARCHIVE NAME [PASSWORD]
                                     the entry's content on stdout (exit 3
                                     when the password is refused)
"""
import binascii
import json
import struct
import sys
import zipfile
import zlib

MARKER = struct.pack("<HHH", 0xCA50, 2, 16)


def patch_name(data, placeholder, raw):
    """Replaces an entry name in the local and central headers (same length)."""
    assert len(placeholder) == len(raw)
    count = data.count(placeholder)
    assert count >= 2, count
    return data.replace(placeholder, raw)


def write(path, entries, compression=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", compression) as z:
        for e in entries:
            info = zipfile.ZipInfo(e["name"], date_time=e.get("date", (2020, 5, 17, 10, 20, 30)))
            info.compress_type = compression
            if "attr" in e:
                info.external_attr = e["attr"]
            if "extra" in e:
                info.extra = e["extra"]
            if "system" in e:
                info.create_system = e["system"]
            z.writestr(info, e.get("data", b"content of " + e["name"].encode("utf-8", "replace")))


def make(kind, out):
    if kind == "evil":
        # One entry per name that must not be extracted; the name is the
        # entry's only content line.
        names = [
            "../evil.txt", "a/../../evil.txt", "/abs.txt", "\\evil.txt", "C:\\evil.txt", "C:evil.txt",
            "\\\\srv\\share\\evil.txt", "a\\..\\..\\evil.txt", "..", "a/..", "..\\evil.txt", "//srv/share/evil.txt",
        ]
        write(out, [{"name": n} for n in names])
    elif kind == "nul":
        write(out, [{"name": "aXb.txt"}])
        data = open(out, "rb").read()
        open(out, "wb").write(patch_name(data, b"aXb.txt", b"a\x00b.txt"))
    elif kind == "modes":
        write(out, [
            {"name": "setuid.sh", "attr": (0o104755 << 16), "extra": MARKER, "data": b"#!/bin/sh\n"},
            {"name": "plain.txt", "attr": (0o100640 << 16), "extra": MARKER, "data": b"plain\n"},
            {"name": "nomarker.txt", "attr": (0o104777 << 16), "data": b"no marker\n"},
        ])
    elif kind == "cp437":
        # 0x82 is e-acute and 0x81 u-umlaut in code page 437; no UTF-8 flag.
        write(out, [{"name": "cafX.txt", "data": b"cp437\n"}])
        data = open(out, "rb").read()
        open(out, "wb").write(patch_name(data, b"cafX.txt", b"caf\x82.txt"))
    elif kind == "utf8":
        write(out, [{"name": "d\u00e9j\u00e0/\u65e5\u672c.txt", "data": b"utf8\n"}])
    elif kind in ("upath", "upath-short4", "upath-short0", "upath-badcrc"):
        raw = b"caf\x82.txt"
        uname = "caf\u00e9-unicode.txt".encode("utf-8")
        crc = binascii.crc32(raw) & 0xFFFFFFFF
        if kind == "upath":
            block = struct.pack("<HHBI", 0x7075, 5 + len(uname), 1, crc) + uname
        elif kind == "upath-badcrc":
            block = struct.pack("<HHBI", 0x7075, 5 + len(uname), 1, crc ^ 1) + uname
        elif kind == "upath-short4":
            block = struct.pack("<HHBBBB", 0x7075, 4, 1, 0, 0, 0)
        else:
            block = struct.pack("<HH", 0x7075, 0)
        write(out, [{"name": "cafX.txt", "extra": block, "data": b"upath\n"}])
        data = open(out, "rb").read()
        open(out, "wb").write(patch_name(data, b"cafX.txt", raw))
    elif kind == "upath2":
        # A plain first entry, then one whose name only its own Unicode Path
        # block gives: a lister must read each entry's own extra field.
        raw = b"caf\x82.txt"
        uname = "caf\u00e9-unicode.txt".encode("utf-8")
        crc = binascii.crc32(raw) & 0xFFFFFFFF
        block = struct.pack("<HHBI", 0x7075, 5 + len(uname), 1, crc) + uname
        write(out, [{"name": "plain.txt", "data": b"plain\n"},
                    {"name": "cafX.txt", "extra": block, "data": b"upath\n"}])
        data = open(out, "rb").read()
        open(out, "wb").write(patch_name(data, b"cafX.txt", raw))
    elif kind == "claim":
        # 1,000 bytes deflated whose headers claim 3 GiB: the content ends
        # long before its stated size.
        payload = bytes(range(250)) * 4
        write(out, [{"name": "claim.bin", "data": payload}])
        data = open(out, "rb").read()
        real = struct.pack("<I", len(payload))
        assert data.count(real) == 2, data.count(real)
        open(out, "wb").write(data.replace(real, struct.pack("<I", 0xC0000000)))
    elif kind == "dates":
        # Around the 2020 daylight-saving changes of central Europe, in
        # the order an archive might hold them.
        dates = [(2020, 3, 29, 1, 59, 58), (2020, 3, 29, 3, 0, 0), (2020, 3, 29, 3, 30, 2),
                 (2020, 10, 25, 2, 30, 0), (2020, 10, 25, 3, 10, 4), (2020, 10, 25, 1, 59, 0),
                 (1980, 1, 1, 0, 0, 0), (2107, 12, 31, 23, 59, 58), (2020, 10, 25, 2, 0, 0)]
        write(out, [{"name": "d%d.txt" % i, "date": d} for i, d in enumerate(dates)])
    elif kind == "crc":
        write(out, [{"name": "bad.txt", "data": b"x" * 1000}])
        data = bytearray(open(out, "rb").read())
        good = struct.pack("<I", zlib.crc32(b"x" * 1000) & 0xFFFFFFFF)
        bad = struct.pack("<I", (zlib.crc32(b"x" * 1000) ^ 0x5A5A5A5A) & 0xFFFFFFFF)
        open(out, "wb").write(bytes(data).replace(good, bad))
    elif kind == "bomb":
        # 64 MiB of zeros (64 KiB compressed) claiming 0xFFFFFFF0 bytes.
        write(out, [{"name": "bomb.bin", "data": bytes(64 << 20)}])
        data = bytearray(open(out, "rb").read())
        real = struct.pack("<I", 64 << 20)
        open(out, "wb").write(bytes(data).replace(real, struct.pack("<I", 0xFFFFFFF0)))
    elif kind == "zip64end":
        write(out, [{"name": "one.txt", "data": b"one\n"}, {"name": "two.txt", "data": b"two\n"}])
        data = open(out, "rb").read()
        eocd = data.rfind(b"PK\x05\x06")
        (_, _, _, count, total, cd_size, cd_offset, _) = struct.unpack("<IHHHHIIH", data[eocd:eocd + 22])
        body = data[:eocd]
        z64_at = len(body)
        z64 = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, total, cd_size, cd_offset)
        locator = struct.pack("<IIQI", 0x07064B50, 0, z64_at, 1)
        end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
        open(out, "wb").write(body + z64 + locator + end)
    elif kind == "truncated":
        write(out, [{"name": "one.txt"}, {"name": "two.txt"}])
        data = open(out, "rb").read()
        cd = data.find(b"PK\x01\x02")
        open(out, "wb").write(data[:cd + 20])
    elif kind == "dirs":
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("top/", b"")
            z.writestr("top/sub/", b"")
            z.writestr("top/sub/f.txt", b"in sub\n")
    elif kind == "duplicate":
        with zipfile.ZipFile(out, "w") as z:
            z.writestr("same.txt", b"first\n")
            import warnings
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                z.writestr("same.txt", b"second\n")
    elif kind in ("liar", "liar-stored"):
        # An entry whose headers declare 1,000 bytes: 16 MiB of zeros
        # deflated, or 5,000 stored bytes.
        stored = kind == "liar-stored"
        payload = b"s" * 5000 if stored else bytes(16 << 20)
        write(out, [{"name": "liar.bin", "data": payload}],
              zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED)
        data = bytearray(open(out, "rb").read())
        local = data.find(b"PK\x03\x04")
        central = data.find(b"PK\x01\x02")
        struct.pack_into("<I", data, local + 22, 1000)
        struct.pack_into("<I", data, central + 24, 1000)
        open(out, "wb").write(bytes(data))
    elif kind in ("overlap", "overlap-inside", "outside"):
        if kind == "overlap":
            # One local entry (1 MiB of zeros) that 50 central entries name.
            write(out, [{"name": "f000", "data": bytes(1 << 20)}])
            data = open(out, "rb").read()
            cd = data.find(b"PK\x01\x02")
            end = data.rfind(b"PK\x05\x06")
            record = data[cd:end]
            assert record.count(b"f000") == 1
            records = b"".join(record.replace(b"f000", b"f%03d" % i) for i in range(50))
            tail = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 50, 50, len(records), cd, 0)
            open(out, "wb").write(data[:cd] + records + tail)
        else:
            # Two entries: the second one's offset moved into the first one's
            # data, or past the start of the central directory.
            write(out, [{"name": "one.bin", "data": bytes(range(256)) * 64},
                        {"name": "two.bin", "data": b"two\n"}])
            data = bytearray(open(out, "rb").read())
            cd = data.find(b"PK\x01\x02")
            second = data.find(b"PK\x01\x02", cd + 4)
            moved = 40 if kind == "overlap-inside" else cd + 8
            struct.pack_into("<I", data, second + 42, moved)
            open(out, "wb").write(bytes(data))
    elif kind == "through-link":
        write(out, [{"name": "plain.txt", "data": b"plain\n"},
                    {"name": "link/evil.txt", "data": b"evil\n"},
                    {"name": "filelink", "data": b"evil\n"}])
    elif kind in ("dos-utf8", "unix-utf8"):
        # UTF-8 bytes without the UTF-8 flag, made on a DOS or a Unix host.
        system = 0 if kind == "dos-utf8" else 3
        write(out, [{"name": "cafXY.txt", "system": system, "data": b"host\n"}])
        data = open(out, "rb").read()
        open(out, "wb").write(patch_name(data, b"cafXY.txt", "caf\u00e9.txt".encode("utf-8")))
    else:
        raise SystemExit("unknown kind " + kind)


def listing(path):
    with zipfile.ZipFile(path) as z:
        for i in z.infolist():
            print(json.dumps({
                "name": i.filename, "flag": i.flag_bits, "attr": i.external_attr, "extra": i.extra.hex(),
                "date": list(i.date_time), "crc": i.CRC, "size": i.file_size, "csize": i.compress_size,
                "method": i.compress_type, "create_version": i.create_version,
            }))


def read(path, name, password=None):
    with zipfile.ZipFile(path) as z:
        try:
            data = z.read(name, pwd=password.encode() if password is not None else None)
        except (RuntimeError, zipfile.BadZipFile, zlib.error):
            # a wrong password fails the one-byte check, or (one time in
            # 256) passes it and fails the CRC or the inflate
            sys.exit(3)
        sys.stdout.buffer.write(data)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "list":
        listing(sys.argv[2])
    elif sys.argv[1] == "read":
        read(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
