// minizip's file functions over lock bytes, and the openers built on them.
#include <cstring>
#include <new>

#include "ZEPSysZlibResultInternal.h"
#include "ZEPZipLockBytesIOInternal.h"

namespace {

// What the openers learn from the streams of one open: the first failure
// the lock bytes reported, kept after minizip closed the stream.
struct OpenReport {
  HRESULT firstFailure = S_OK;
  bool opened = false;
  ULONGLONG lead = 0;  // zero bytes shown in front of the streams opened
};

// Set on the calling thread for the length of one open by the openers
// below (minizip calls the file functions on the caller's thread only). The
// table itself carries no opaque data: a handle keeps its copy of the table
// for its whole life, longer than any report.
thread_local OpenReport* t_report = nullptr;

void Note(HRESULT hr) {
  if (t_report == nullptr || SUCCEEDED(hr)) return;
  if (SUCCEEDED(t_report->firstFailure)) t_report->firstFailure = hr;
}

// Installs a report for one open and removes it again.
class ReportScope {
 public:
  explicit ReportScope(OpenReport* report) : m_previous(t_report) { t_report = report; }
  ~ReportScope() { t_report = m_previous; }
  ReportScope(const ReportScope&) = delete;
  ReportScope& operator=(const ReportScope&) = delete;

 private:
  OpenReport* m_previous;
};

// One ReadAt/WriteAt carries at most this many bytes.
constexpr uLong kPiece = 0x40000000ul;
// Reads below this size go through the stream's read-ahead window.
constexpr ULONG kWindow = 65536;
// Writes below this size are gathered; the run of gathered bytes holds at
// most this many. minizip hands its entry data over in 64 KiB blocks, so
// a run takes a small entry whole, header and fix-up included, and a large
// entry's data in few writes.
constexpr ULONG kGather = 1u << 20;

// A failure as the stream's last result, noted for the open.
void Fail(LockBytesZipStream* stream, HRESULT hr) {
  stream->m_lastResult = hr;
  Note(hr);
}

// The stream behind a handle when it has lock bytes to work on; null
// otherwise (a stream without them says so in its last result).
LockBytesZipStream* Usable(voidpf handle) {
  LockBytesZipStream* stream = static_cast<LockBytesZipStream*>(handle);
  if (stream == nullptr) return nullptr;
  if (stream->m_lockBytes == nullptr) {
    Fail(stream, STG_E_INVALIDHANDLE);
    return nullptr;
  }
  return stream;
}

// Moves size bytes between buf and the lock bytes at the stream's
// position, at most kPiece in one call of move (ReadAt or WriteAt), and
// moves the position on: the bytes moved. It stops at a short move (the
// end of the bytes) or a failure, which becomes the last result.
template <typename Byte, typename Move>
uLong MoveInPieces(LockBytesZipStream* stream, Byte* buf, uLong size, Move move) {
  uLong total = 0;
  while (total < size) {
    ULONG want = static_cast<ULONG>(size - total < kPiece ? size - total : kPiece);
    ULONG done = 0;
    ULARGE_INTEGER at;
    at.QuadPart = stream->m_position - stream->m_lead;
    HRESULT hr = move(at, buf + total, want, &done);
    stream->m_lastResult = hr;
    if (FAILED(hr)) {
      Note(hr);
      return total + done;
    }
    stream->m_position += done;
    total += done;
    if (done < want) break;
  }
  return total;
}

// Writes the gathered run out at its place. What the lock bytes took
// leaves the run; what they refused stays at its head for the next try.
HRESULT WriteGathered(LockBytesZipStream* stream) {
  while (stream->m_gatherLength > 0) {
    ULONG put = 0;
    ULARGE_INTEGER at;
    at.QuadPart = stream->m_gatherStart;
    HRESULT hr = stream->m_lockBytes->WriteAt(at, stream->m_gather.get(), stream->m_gatherLength, &put);
    if (put > stream->m_gatherLength) put = stream->m_gatherLength;
    if (put > 0) {
      std::memmove(stream->m_gather.get(), stream->m_gather.get() + put, stream->m_gatherLength - put);
      stream->m_gatherStart += put;
      stream->m_gatherLength -= put;
    }
    if (FAILED(hr)) return hr;
    // Lock bytes that take nothing and report no failure would loop.
    if (put == 0) return STG_E_WRITEFAULT;
  }
  return S_OK;
}

// WriteGathered with the failure kept as the stream's last result.
HRESULT Drain(LockBytesZipStream* stream) {
  if (stream->m_gatherLength == 0) return S_OK;
  HRESULT hr = WriteGathered(stream);
  if (FAILED(hr)) Fail(stream, hr);
  return hr;
}

// Takes a small write at lock-bytes offset `at` into the run when it
// continues or lies inside it, or starts a new run when none is held.
// False when the run cannot take it (it must be written out first) or no
// room can be had.
bool Gather(LockBytesZipStream* stream, ULONGLONG at, const BYTE* data, ULONG size) {
  if (size >= kGather) return false;
  if (stream->m_gatherLength == 0) {
    if (!stream->m_gather) {
      stream->m_gather.reset(new (std::nothrow) BYTE[kGather]);
      if (!stream->m_gather) return false;
    }
    stream->m_gatherStart = at;
  } else if (at < stream->m_gatherStart || at - stream->m_gatherStart > stream->m_gatherLength ||
             kGather - (at - stream->m_gatherStart) < size) {
    return false;
  }
  const ULONG offset = static_cast<ULONG>(at - stream->m_gatherStart);
  std::memcpy(stream->m_gather.get() + offset, data, size);
  if (offset + size > stream->m_gatherLength) stream->m_gatherLength = offset + size;
  return true;
}

voidpf ZCALLBACK LbOpen(voidpf /*opaque*/, const void* filename, int /*mode*/) {
  LockBytesZipStream* stream =
      new (std::nothrow) LockBytesZipStream(static_cast<ZEPILockBytes*>(const_cast<void*>(filename)));
  if (stream != nullptr && t_report != nullptr) {
    t_report->opened = true;
    stream->m_lead = t_report->lead;
  }
  return stream;
}

// Serves a small read from a window of the stream, filling the window used
// longest ago with one read of the lock bytes at the position when no
// window holds all the bytes asked for.
HRESULT ReadThroughWindow(LockBytesZipStream* stream, BYTE* out, uLong size, uLong* served) {
  *served = 0;
  const ULONGLONG pos = stream->m_position - stream->m_lead;
  LockBytesZipStream::Window* window = nullptr;
  for (int i = 0; i < 2 && window == nullptr; ++i) {
    LockBytesZipStream::Window& w = stream->m_cache[i];
    if (w.bytes && pos >= w.start && pos + size <= w.start + w.length) {
      window = &w;
      stream->m_cacheNext = 1 - i;
    }
  }
  if (window == nullptr) {
    window = &stream->m_cache[stream->m_cacheNext];
    stream->m_cacheNext = 1 - stream->m_cacheNext;
    if (!window->bytes) {
      window->bytes.reset(new (std::nothrow) BYTE[kWindow]);
      if (!window->bytes) return STG_E_INSUFFICIENTMEMORY;
    }
    ULONG got = 0;
    ULARGE_INTEGER at;
    at.QuadPart = pos;
    HRESULT hr = stream->m_lockBytes->ReadAt(at, window->bytes.get(), kWindow, &got);
    window->start = pos;
    window->length = SUCCEEDED(hr) ? got : 0;
    if (FAILED(hr)) {
      const uLong n = got < size ? got : size;
      std::memcpy(out, window->bytes.get(), n);
      *served = n;
      return hr;
    }
  }
  const ULONGLONG offset = pos - window->start;
  const ULONGLONG available = window->length > offset ? window->length - offset : 0;
  const uLong n = static_cast<uLong>(available < size ? available : size);
  std::memcpy(out, window->bytes.get() + offset, n);
  stream->m_position += n;
  *served = n;
  return S_OK;
}

uLong ZCALLBACK LbRead(voidpf /*opaque*/, voidpf handle, void* buf, uLong size) {
  LockBytesZipStream* stream = Usable(handle);
  if (stream == nullptr) return 0;
  // Gathered bytes are the newest content: they reach the lock bytes
  // before anything is read back.
  if (FAILED(Drain(stream))) return 0;
  uLong total = 0;
  BYTE* out = static_cast<BYTE*>(buf);
  while (total < size && stream->m_position < stream->m_lead) {
    out[total++] = 0;
    ++stream->m_position;
  }
  if (total < size && size - total < kWindow) {
    uLong served = 0;
    HRESULT hr = ReadThroughWindow(stream, out + total, size - total, &served);
    stream->m_lastResult = hr;
    if (FAILED(hr)) Note(hr);
    return total + served;
  }
  auto read = [stream](ULARGE_INTEGER at, BYTE* into, ULONG want, ULONG* got) {
    return stream->m_lockBytes->ReadAt(at, into, want, got);
  };
  return total + MoveInPieces(stream, out + total, size - total, read);
}

uLong ZCALLBACK LbWrite(voidpf /*opaque*/, voidpf handle, const void* buf, uLong size) {
  LockBytesZipStream* stream = Usable(handle);
  if (stream == nullptr) return 0;
  for (LockBytesZipStream::Window& w : stream->m_cache) w.length = 0;
  if (stream->m_position < stream->m_lead) {
    Fail(stream, STG_E_WRITEFAULT);
    return 0;
  }
  const BYTE* in = static_cast<const BYTE*>(buf);
  const ULONGLONG offset = stream->m_position - stream->m_lead;
  bool gathered = size < kGather && Gather(stream, offset, in, static_cast<ULONG>(size));
  if (!gathered) {
    if (FAILED(Drain(stream))) return 0;
    // An empty run starts at a small write (unless no room could be had:
    // the write then goes straight to the lock bytes, as a large one does).
    gathered = size < kGather && Gather(stream, offset, in, static_cast<ULONG>(size));
  }
  if (gathered) {
    stream->m_position += size;
    if (offset + size > stream->m_writtenEnd) stream->m_writtenEnd = offset + size;
    stream->m_lastResult = S_OK;
    return size;
  }
  auto write = [stream](ULARGE_INTEGER at, const BYTE* from, ULONG want, ULONG* put) {
    return stream->m_lockBytes->WriteAt(at, from, want, put);
  };
  uLong total = MoveInPieces(stream, in, size, write);
  if (stream->m_position - stream->m_lead > stream->m_writtenEnd)
    stream->m_writtenEnd = stream->m_position - stream->m_lead;
  return total;
}

ZPOS64_T ZCALLBACK LbTell(voidpf /*opaque*/, voidpf handle) {
  LockBytesZipStream* stream = Usable(handle);
  if (stream == nullptr) return 0;
  stream->m_lastResult = S_OK;
  return stream->m_position;
}

// A seek that brings the stream back to the end of the bytes it wrote,
// from a rewrite behind it, ends an update: what was gathered goes out. A
// failed write fails the seek (minizip then fails the entry's close).
long Moved(LockBytesZipStream* stream, ULONGLONG from) {
  const ULONGLONG end = stream->m_writtenEnd + stream->m_lead;
  if (stream->m_gatherLength > 0 && stream->m_position == end && from < end && from >= stream->m_lead &&
      stream->m_lockBytes != nullptr && FAILED(Drain(stream)))
    return -1;
  return 0;
}

long ZCALLBACK LbSeek(voidpf /*opaque*/, voidpf handle, ZPOS64_T offset, int origin) {
  LockBytesZipStream* stream = static_cast<LockBytesZipStream*>(handle);
  if (stream == nullptr) return -1;
  const ULONGLONG from = stream->m_position;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      stream->m_position = offset;
      return Moved(stream, from);
    case ZLIB_FILEFUNC_SEEK_CUR:
      stream->m_position += offset;
      return Moved(stream, from);
    case ZLIB_FILEFUNC_SEEK_END: {
      if (stream->m_lockBytes == nullptr) {
        Fail(stream, STG_E_INVALIDHANDLE);
        return -1;
      }
      // The size counts the gathered bytes once they are written.
      if (FAILED(Drain(stream))) return -1;
      STATSTG st;
      std::memset(&st, 0, sizeof st);
      HRESULT hr = stream->m_lockBytes->Stat(&st, STATFLAG_NONAME);
      stream->m_lastResult = hr;
      if (FAILED(hr)) {
        Note(hr);
        return -1;
      }
      // Offsets before the end arrive as unsigned values: the sum wraps.
      stream->m_position = st.cbSize.QuadPart + stream->m_lead + offset;
      return 0;
    }
    default:
      return -1;
  }
}

int ZCALLBACK LbClose(voidpf /*opaque*/, voidpf handle) {
  LockBytesZipStream* stream = static_cast<LockBytesZipStream*>(handle);
  if (stream == nullptr) return 0;
  // The last gathered bytes go out now; minizip reports a failed close.
  const bool failed = stream->m_lockBytes != nullptr && FAILED(Drain(stream));
  Note(stream->m_lastResult);
  delete stream;
  return failed ? -1 : 0;
}

int ZCALLBACK LbError(voidpf /*opaque*/, voidpf handle) {
  LockBytesZipStream* stream = static_cast<LockBytesZipStream*>(handle);
  return stream == nullptr ? 0 : static_cast<int>(stream->m_lastResult);
}

HRESULT ReadExactly(ZEPILockBytes* lb, ULONGLONG at, void* out, ULONG count, ULONG* got) {
  ULARGE_INTEGER off;
  off.QuadPart = at;
  *got = 0;
  return lb->ReadAt(off, out, count, got);
}

// Whether the bytes begin with an end record that ends them (after its
// comment): an archive without entries.
bool StartsWithEndRecord(ZEPILockBytes* lb) {
  STATSTG st;
  std::memset(&st, 0, sizeof st);
  if (FAILED(lb->Stat(&st, STATFLAG_NONAME)) || st.cbSize.QuadPart < 22) return false;
  BYTE end[22];
  ULONG n = 0;
  if (FAILED(ReadExactly(lb, 0, end, sizeof end, &n)) || n != sizeof end) return false;
  return ZEPZipLe32(end) == 0x06054b50u && 22ull + (end[20] | (end[21] << 8)) == st.cbSize.QuadPart;
}

constexpr ULONGLONG kLead = 4;

}  // namespace

void fill_lockbytes_filefunc64(zlib_filefunc64_def* table) {
  if (table == nullptr) return;
  table->zopen64_file = LbOpen;
  table->zread_file = LbRead;
  table->zwrite_file = LbWrite;
  table->ztell64_file = LbTell;
  table->zseek64_file = LbSeek;
  table->zclose_file = LbClose;
  table->zerror_file = LbError;
  table->opaque = nullptr;
}

HRESULT ZEPZipResult(int result) {
  switch (result) {
    case ZEPZIP_R_OK:
      return S_OK;
    case ZEPZIP_R_ERRNO:
    case ZEPZIP_R_SYSERRNO:
      return ZEPSysSystemError(E_FAIL);
    case ZEPZIP_R_PARAMERROR:
      return ZEPSYS_E_INVALIDPARAM;
    case ZEPZIP_R_BADZIPFILE:
      return ZEPSYS_E_INVALIDDATA;
    case ZEPZIP_R_INTERNALERROR:
      return ZEPSYS_E_OUTOFMEMORY;
    case ZEPZIP_R_CRCERROR:
      return ZEPSYS_E_BUFFERTOOSMALL;
    case -106:
      return ZEPSYS_E_BADFORMAT;
    default:
      return S_OK;
  }
}

HRESULT ZEPZipOpenFailure(int error, HRESULT streamResult) {
  if (FAILED(streamResult)) return streamResult;
  HRESULT hr = error == ZEPZIP_R_ERRNO || error == ZEPZIP_R_SYSERRNO ? E_FAIL : ZEPZipResult(error);
  return FAILED(hr) ? hr : ZEPSYS_E_INVALIDDATA;
}

HRESULT ZEPZipHasZip64Locator(ZEPILockBytes* lockBytes, bool* isZip64) {
  if (isZip64 != nullptr) *isZip64 = false;
  if (lockBytes == nullptr || isZip64 == nullptr) return ZEPSYS_E_INVALIDPARAM;
  STATSTG st;
  std::memset(&st, 0, sizeof st);
  HRESULT hr = lockBytes->Stat(&st, STATFLAG_NONAME);
  if (FAILED(hr)) return hr;
  const ULONGLONG size = st.cbSize.QuadPart;
  if (size < 20) return S_OK;
  // The locator (20 bytes) sits before the end record, which may carry a
  // comment of up to 64 KiB: look for its signature within that reach,
  // from the end backwards, as the archive readers do.
  const ULONGLONG reach = 0xFFFFull + 22 + 20;
  const ULONGLONG start = size > reach ? size - reach : 0;
  const ULONG length = static_cast<ULONG>(size - start);
  BYTE* tail = new (std::nothrow) BYTE[length];
  if (tail == nullptr) return ZEPSYS_E_OUTOFMEMORY;
  ULONG got = 0;
  hr = ReadExactly(lockBytes, start, tail, length, &got);
  if (FAILED(hr)) {
    delete[] tail;
    return hr;
  }
  for (ULONG i = got >= 20 ? got - 20 + 1 : 0; i-- > 0;) {
    if (ZEPZipLe32(tail + i) != 0x07064b50u) continue;
    const ULONGLONG recordAt = ZEPZipLe64(tail + i + 8);
    BYTE sig[4];
    ULONG n = 0;
    if (recordAt + 4 <= size && SUCCEEDED(ReadExactly(lockBytes, recordAt, sig, 4, &n)) && n == 4 &&
        ZEPZipLe32(sig) == 0x06064b50u) {
      *isZip64 = true;
      break;
    }
  }
  delete[] tail;
  return S_OK;
}

unzFile ZEPUnzOpenOnLockBytes(ZEPILockBytes* lockBytes, int* error, HRESULT* streamResult) {
  if (error != nullptr) *error = ZEPZIP_R_OK;
  if (streamResult != nullptr) *streamResult = S_OK;
  if (lockBytes == nullptr) {
    if (error != nullptr) *error = ZEPZIP_R_BADZIPFILE;
    return nullptr;
  }
  OpenReport report;
  zlib_filefunc64_def table;
  fill_lockbytes_filefunc64(&table);
  unzFile handle;
  {
    ReportScope scope(&report);
    handle = unzOpen2_64(lockBytes, &table);
  }
  if (handle == nullptr && SUCCEEDED(report.firstFailure) && StartsWithEndRecord(lockBytes)) {
    report = OpenReport();
    report.lead = kLead;
    ReportScope scope(&report);
    handle = unzOpen2_64(lockBytes, &table);
  }
  if (handle != nullptr) return handle;
  if (error != nullptr) {
    // minizip gives no reason: a stream that could not be made, a stream
    // the lock bytes failed, or bytes that are no archive.
    *error = !report.opened ? ZEPZIP_R_BADZIPFILE : FAILED(report.firstFailure) ? ZEPZIP_R_ERRNO : ZEPZIP_R_BADZIPFILE;
  }
  if (streamResult != nullptr) *streamResult = report.firstFailure;
  return nullptr;
}

zipFile ZEPZipOpenOnLockBytes(ZEPILockBytes* lockBytes, int append, int zip64, int* error, HRESULT* streamResult) {
  if (error != nullptr) *error = ZEPZIP_R_OK;
  if (streamResult != nullptr) *streamResult = S_OK;
  if (lockBytes == nullptr) {
    if (error != nullptr) *error = ZEPZIP_R_INTERNALERROR;
    return nullptr;
  }
  if (append == APPEND_STATUS_ADDINZIP && zip64 == 0) {
    bool isZip64 = false;
    HRESULT hr = ZEPZipHasZip64Locator(lockBytes, &isZip64);
    if (FAILED(hr)) {
      if (error != nullptr) *error = ZEPZIP_R_ERRNO;
      if (streamResult != nullptr) *streamResult = hr;
      return nullptr;
    }
    if (isZip64) {
      if (error != nullptr) *error = ZEPZIP_R_BADZIPFILE;
      return nullptr;
    }
  }
  OpenReport report;
  zlib_filefunc64_def table;
  fill_lockbytes_filefunc64(&table);
  zipFile handle;
  {
    ReportScope scope(&report);
    handle = zipOpen2_64(lockBytes, append, nullptr, &table);
  }
  if (handle == nullptr && append == APPEND_STATUS_ADDINZIP && SUCCEEDED(report.firstFailure) &&
      StartsWithEndRecord(lockBytes)) {
    report = OpenReport();
    report.lead = kLead;
    ReportScope scope(&report);
    handle = zipOpen2_64(lockBytes, append, nullptr, &table);
  }
  if (handle != nullptr) return handle;
  if (error != nullptr) {
    *error = !report.opened                ? ZEPZIP_R_INTERNALERROR
             : FAILED(report.firstFailure) ? ZEPZIP_R_ERRNO
                                           : ZEPZIP_R_BADZIPFILE;
  }
  if (streamResult != nullptr) *streamResult = report.firstFailure;
  return nullptr;
}

int ZEPZipCloseOnLockBytes(void* handle, HRESULT* streamResult) {
  if (streamResult != nullptr) *streamResult = S_OK;
  OpenReport report;
  int rc;
  {
    ReportScope scope(&report);
    rc = zipClose(static_cast<zipFile>(handle), nullptr);
  }
  if (rc != ZIP_OK && streamResult != nullptr) *streamResult = report.firstFailure;
  return rc;
}
