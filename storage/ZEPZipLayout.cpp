// Checking the entries of an archive against each other before reading it.
#include "ZEPZipLayoutInternal.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "KT7WinError.h"
#include "ZEPSysZlibResultInternal.h"
#include "ZEPZipLockBytesIOInternal.h"

namespace {

// Refuses an archive whose entries claim the same bytes, or bytes that reach into the central
// directory. ZEPZipFindDirectory locates the directory from the end of the data; ZEPZipCheckLayout
// walks its headers, turns each entry into a span of bytes, then sorts the spans and compares
// neighbours. Entry offsets count from the start of the zip data, so the bytes found before it are
// added to each. A directory that is not found or breaks off is no error here: S_OK only means
// that no conflict was seen.
constexpr ULONG kEndSignature = 0x06054b50u;
constexpr ULONG kLocatorSignature = 0x07064b50u;
constexpr ULONG kZip64EndSignature = 0x06064b50u;
constexpr ULONG kCentralSignature = 0x02014b50u;
constexpr ULONG kLocalSignature = 0x04034b50u;
// Must stay at least 0xFFFF, the longest extra field, or `view` would turn such a field away.
constexpr ULONG kReadPiece = 1u << 20;
constexpr ULONG kLocalPiece = 1u << 16;

}  // namespace

// ReadAt may deliver less than asked, so it is repeated until `count` is reached. Data that end
// early give S_OK with `*whole` false: callers must test both.
HRESULT ZEPZipReadWhole(ZEPILockBytes* lb, ULONGLONG at, BYTE* out, ULONG count, bool* whole) {
  ULONG done = 0;
  *whole = false;
  while (done < count) {
    ULARGE_INTEGER off;
    off.QuadPart = at + done;
    ULONG got = 0;
    HRESULT hr = lb->ReadAt(off, out + done, count - done, &got);
    if (FAILED(hr)) return hr;
    if (got == 0) return S_OK;
    done += got;
  }
  *whole = true;
  return S_OK;
}

namespace {

// Half-open: an entry ending at 100 and one starting at 100 do not overlap.
struct Span {
  ULONGLONG start, end;
};

}  // namespace

// False with S_OK in `*failure` means no usable directory; false with an error means the search
// itself failed. `dir` may be partly filled then.
bool ZEPZipFindDirectory(ZEPILockBytes* lb, ULONGLONG size, ZEPZipDirectory* dir, HRESULT* failure) {
  *failure = S_OK;
  if (size < 22) return false;
  // The end record is 22 bytes plus a comment of at most 65535, so it starts within the last 65557
  // bytes: for a size of 100000 the search covers 34443 onwards.
  const ULONGLONG reach = 0xFFFFull + 22;
  const ULONGLONG start = size > reach ? size - reach : 0;
  const ULONG length = static_cast<ULONG>(size - start);
  std::unique_ptr<BYTE[]> tail(new (std::nothrow) BYTE[length]);
  if (!tail) {
    *failure = ZEPSYS_E_OUTOFMEMORY;
    return false;
  }
  bool whole = false;
  *failure = ZEPZipReadWhole(lb, start, tail.get(), length, &whole);
  if (FAILED(*failure) || !whole) return false;
  // One past the last possible place, since the loop decrements before its body. It goes
  // backwards, so the signature nearest the end wins.
  ULONG at = length - 22 + 1;
  bool found = false;
  while (at-- > 0) {
    if (ZEPZipLe32(tail.get() + at) == kEndSignature) {
      found = true;
      break;
    }
  }
  if (!found) return false;
  const BYTE* end = tail.get() + at;
  const ULONGLONG endAt = start + at;
  dir->endAt = endAt;
  dir->zip64 = false;
  dir->entries = ZEPZipLe16(end + 10);
  dir->size = ZEPZipLe32(end + 12);
  dir->offset = ZEPZipLe32(end + 16);
  ULONGLONG centralAt = endAt;
  // A zip64 locator sits directly before the end record. The 32-bit values are replaced only when
  // both the locator and the record it points at carry their signatures.
  if (endAt >= 20) {
    BYTE locator[20];
    if (SUCCEEDED(ZEPZipReadWhole(lb, endAt - 20, locator, sizeof locator, &whole)) && whole &&
        ZEPZipLe32(locator) == kLocatorSignature) {
      const ULONGLONG recordAt = ZEPZipLe64(locator + 8);
      BYTE record[56];
      if (recordAt + sizeof record <= size && SUCCEEDED(ZEPZipReadWhole(lb, recordAt, record, sizeof record, &whole)) &&
          whole && ZEPZipLe32(record) == kZip64EndSignature) {
        dir->entries = ZEPZipLe64(record + 32);
        dir->size = ZEPZipLe64(record + 40);
        dir->offset = ZEPZipLe64(record + 48);
        dir->zip64 = true;
        // With zip64 the directory ends at this record, not at the end record.
        centralAt = recordAt;
      }
    }
  }
  // Subtracting after the first test avoids a 64-bit sum that could wrap. Directory end 1500,
  // offset 900 and size 100 give 500 bytes before the zip data.
  if (dir->offset > centralAt || dir->size > centralAt - dir->offset) return false;
  dir->before = static_cast<LONGLONG>(centralAt - (dir->offset + dir->size));
  return true;
}

namespace {

// The zip64 extra block's fields of a central header: each present only
// when its 32-bit field holds the mark.
void Zip64Fields(const BYTE* extra, size_t length, bool wantUncompressed, bool wantCompressed, bool wantOffset,
                 ULONGLONG* compressed, ULONGLONG* offset) {
  for (size_t at = 0; at + 4 <= length;) {
    const unsigned id = ZEPZipLe16(extra + at);
    const size_t size = ZEPZipLe16(extra + at + 2);
    if (at + 4 + size > length) return;
    if (id == 0x0001u) {
      size_t field = at + 4;
      const size_t stop = at + 4 + size;
      // Skipped unread, only to find the next field: with all three marks the offset is at byte 16
      // of the block, with its own mark alone at byte 0.
      if (wantUncompressed) field += 8;
      if (wantCompressed) {
        if (field + 8 > stop) return;
        *compressed = ZEPZipLe64(extra + field);
        field += 8;
      }
      if (wantOffset && field + 8 <= stop) *offset = ZEPZipLe64(extra + field);
      return;
    }
    at += 4 + size;
  }
}

}  // namespace

HRESULT ZEPZipCheckLayout(ZEPILockBytes* lockBytes) {
  if (lockBytes == nullptr) return ZEPSYS_E_INVALIDPARAM;
  STATSTG st;
  std::memset(&st, 0, sizeof st);
  HRESULT hr = lockBytes->Stat(&st, STATFLAG_NONAME);
  if (FAILED(hr)) return hr;
  const ULONGLONG size = st.cbSize.QuadPart;
  ZEPZipDirectory dir;
  if (!ZEPZipFindDirectory(lockBytes, size, &dir, &hr)) return FAILED(hr) ? hr : S_OK;
  const ULONGLONG base = static_cast<ULONGLONG>(dir.before);
  const ULONGLONG centralStart = base + dir.offset;

  std::vector<Span> spans;
  std::unique_ptr<BYTE[]> piece(new (std::nothrow) BYTE[kReadPiece]);
  if (!piece) return ZEPSYS_E_OUTOFMEMORY;
  // The directory is walked in pieces; a header is never split (a piece
  // that ends inside one is read again from its start).
  ULONGLONG at = centralStart;
  const ULONGLONG centralEnd = centralStart + dir.size;
  ULONGLONG pieceAt = 0;
  ULONG pieceLength = 0;
  // Gives S_FALSE when the range leaves the directory or the data end early. The pointer lasts
  // only until the next call, which may refill the piece.
  auto view = [&](ULONGLONG from, ULONG count, const BYTE** out) -> HRESULT {
    *out = nullptr;
    if (count > kReadPiece || from + count > centralEnd) return S_FALSE;
    if (from < pieceAt || from + count > pieceAt + pieceLength) {
      const ULONGLONG left = centralEnd - from;
      const ULONG want = static_cast<ULONG>(left < kReadPiece ? left : kReadPiece);
      bool whole = false;
      HRESULT r = ZEPZipReadWhole(lockBytes, from, piece.get(), want, &whole);
      if (FAILED(r)) return r;
      if (!whole) return S_FALSE;
      pieceAt = from;
      pieceLength = want;
    }
    *out = piece.get() + (from - pieceAt);
    return S_OK;
  };
  // The local headers are read through a smaller piece of their own:
  // entries mostly follow one another, so one read serves the headers of
  // many small entries, and costs little before a large one.
  std::unique_ptr<BYTE[]> localPiece(new (std::nothrow) BYTE[kLocalPiece]);
  if (!localPiece) return ZEPSYS_E_OUTOFMEMORY;
  ULONGLONG localAt = 0;
  ULONG localLength = 0;
  // Needs `from + count` to stay within `centralStart`, or `left` would wrap or fall short; the
  // loop below checks this before calling.
  auto readLocal = [&](ULONGLONG from, BYTE* out, ULONG count, bool* whole) -> HRESULT {
    if (from < localAt || from + count > localAt + localLength) {
      const ULONGLONG left = centralStart - from;
      const ULONG want = static_cast<ULONG>(left < kLocalPiece ? left : kLocalPiece);
      ULONG got = 0;
      ULARGE_INTEGER off;
      off.QuadPart = from;
      // Emptied first, so that a failed read leaves no range claimed for a buffer it may have
      // changed.
      localLength = 0;
      HRESULT r = lockBytes->ReadAt(off, localPiece.get(), want, &got);
      if (FAILED(r)) return r;
      localAt = from;
      localLength = got < want ? got : want;
      // A short read: the header is read on its own.
      if (from + count > localAt + localLength) return ZEPZipReadWhole(lockBytes, from, out, count, whole);
    }
    std::memcpy(out, localPiece.get() + (from - localAt), count);
    *whole = true;
    return S_OK;
  };
  // The declared count may be far too large; the walk still ends, as each turn advances at least
  // 46 bytes and `view` stops at the directory's end.
  for (ULONGLONG n = 0; n < dir.entries; ++n) {
    const BYTE* h = nullptr;
    hr = view(at, 46, &h);
    if (FAILED(hr)) return hr;
    if (hr != S_OK || ZEPZipLe32(h) != kCentralSignature) break;  // the reader reports a broken directory
    const unsigned nameLength = ZEPZipLe16(h + 28), extraLength = ZEPZipLe16(h + 30),
                   commentLength = ZEPZipLe16(h + 32);
    ULONGLONG compressed = ZEPZipLe32(h + 20);
    ULONGLONG offset = ZEPZipLe32(h + 42);
    const bool wantUncompressed = ZEPZipLe32(h + 24) == 0xFFFFFFFFu;
    const bool wantCompressed = compressed == 0xFFFFFFFFu;
    const bool wantOffset = offset == 0xFFFFFFFFu;
    if ((wantUncompressed || wantCompressed || wantOffset) && extraLength > 0) {
      const BYTE* extra = nullptr;
      // This may replace the piece `h` points into, so the header's fields were copied out before.
      hr = view(at + 46 + nameLength, extraLength, &extra);
      if (FAILED(hr)) return hr;
      if (hr == S_OK)
        Zip64Fields(extra, extraLength, wantUncompressed, wantCompressed, wantOffset, &compressed, &offset);
    }
    // Advanced before the local header is looked at, because the `continue` below skips the rest
    // of the turn.
    at += 46ull + nameLength + extraLength + commentLength;

    // The entry's own bytes: its local header, name, extra field and data.
    const ULONGLONG start = base + offset;
    // The first test keeps the subtraction from wrapping; the second leaves room for the fixed 30
    // bytes of a local header.
    if (offset >= dir.offset || centralStart - start < 30) return ZEPSYS_E_INVALIDDATA;
    BYTE local[30];
    bool whole = false;
    hr = readLocal(start, local, sizeof local, &whole);
    if (FAILED(hr)) return hr;
    // An entry without its local header is refused by the reader when it is
    // opened; the header it points at must still be its own.
    if (!whole || ZEPZipLe32(local) != kLocalSignature) {
      spans.push_back(Span{start, start + sizeof local});
      continue;
    }
    // The name and extra lengths come from the local header, since they can differ from the
    // central ones; the compressed size comes from the directory.
    const ULONGLONG headerLength = 30ull + ZEPZipLe16(local + 26) + ZEPZipLe16(local + 28);
    // With 1000 bytes up to the directory and a 40-byte header, at most 960 bytes of data pass.
    // Subtracting keeps a huge zip64 size from wrapping the sum.
    if (headerLength > centralStart - start || compressed > centralStart - start - headerLength)
      return ZEPSYS_E_INVALIDDATA;
    spans.push_back(Span{start, start + headerLength + compressed});
  }
  // The directory need not follow file order. Once sorted by start, any overlap shows between
  // neighbours: 0-100 and 90-200 are refused, as are two entries sharing one local header, while
  // gaps pass.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  for (size_t i = 1; i < spans.size(); ++i)
    if (spans[i].start < spans[i - 1].end) return ZEPSYS_E_INVALIDDATA;
  return S_OK;
}
