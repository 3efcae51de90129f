// Writing entries into an archive, the small helpers of the zip layer and
// the browsing-table record.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "ZEPSysZlibResultInternal.h"
#include "ZEPZipCryptInternal.h"
#include "ZEPZipEntryInternal.h"
#include "ZEPZipFileIOInternal.h"
#include "ZEPZipWriteTrackInternal.h"

namespace {

constexpr DWORD kBlock = 65536;
constexpr int kVersionMadeBy = 45;
constexpr int kMemLevel = 8;
// minizip's write takes an unsigned length: longer buffers go in pieces.
constexpr ULONGLONG kWritePiece = 0x40000000ull;

bool Utf8Mode(DWORD options) { return (options & ZEPZIP_OPTION_UTF8_MASK) == ZEPZIP_OPTION_UTF8; }
int Zip64Flag(DWORD options) { return static_cast<int>(options & ZEPZIP_OPTION_ZIP64_MASK); }

// DOS dates run from 1980 to 2107: other years are pinned to the nearest
// end of that range (minizip would wrap them into a wrong date).
void FillZipDate(const struct tm& t, tm_zip& out) {
  out.tm_sec = static_cast<uInt>(t.tm_sec);
  out.tm_min = static_cast<uInt>(t.tm_min);
  out.tm_hour = static_cast<uInt>(t.tm_hour);
  out.tm_mday = static_cast<uInt>(t.tm_mday);
  out.tm_mon = static_cast<uInt>(t.tm_mon);
  out.tm_year = static_cast<uInt>(t.tm_year);
  if (t.tm_year < 80) {
    out = tm_zip{0, 0, 0, 1, 0, 80};
  } else if (t.tm_year > 207) {
    out = tm_zip{58, 59, 23, 31, 11, 207};
  }
}

// Deflate (raw, windowBits -15) or store, then encrypt (unless the output
// is held for later encryption): the data stage of the entries whose data
// the zip layer makes itself. One encoder serves the entries of a whole
// add one after the other: its compressor is reset between them instead of
// being made again (zlib's state is some 270 KiB that the heap would hand
// back and ask for again at every entry).
class EntryEncoder {
 public:
  EntryEncoder() = default;
  ~EntryEncoder() {
    if (m_deflating) deflateEnd(&m_stream);
  }
  EntryEncoder(const EntryEncoder&) = delete;
  EntryEncoder& operator=(const EntryEncoder&) = delete;

  // Starts an entry at `level` (0 stores).
  HRESULT Begin(int level, bool encrypt) {
    m_encrypt = encrypt;
    m_compress = level > 0;
    if (!m_compress) return S_OK;
    if (m_deflating && m_level == level) return ZEPSysZlibResult(deflateReset(&m_stream));
    if (m_deflating) {
      deflateEnd(&m_stream);
      m_deflating = false;
    }
    std::memset(&m_stream, 0, sizeof m_stream);
    int rc = deflateInit2(&m_stream, level, Z_DEFLATED, -MAX_WBITS, kMemLevel, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return ZEPSysZlibResult(rc);
    m_deflating = true;
    m_level = level;
    return S_OK;
  }
  ZEPZipCrypt& Crypt() { return m_crypt; }

  // Feeds plaintext (or, with `finish`, ends the stream); the output goes
  // to sink(bytes, count) which answers an HRESULT.
  template <class Sink>
  HRESULT Feed(const BYTE* data, size_t length, bool finish, Sink&& sink) {
    if (!m_compress) {
      // Stored plaintext goes out as it is.
      if (!m_encrypt) return length > 0 ? sink(data, length) : S_OK;
      while (length > 0) {
        size_t n = length < sizeof m_out ? length : sizeof m_out;
        std::memcpy(m_out, data, n);
        m_crypt.Encrypt(m_out, n);
        HRESULT hr = sink(m_out, n);
        if (FAILED(hr)) return hr;
        data += n;
        length -= n;
      }
      return S_OK;
    }
    // zlib counts in 32 bits: feed in pieces.
    do {
      uInt piece = static_cast<uInt>(length < kBlock ? length : kBlock);
      m_stream.next_in = const_cast<Bytef*>(data);
      m_stream.avail_in = piece;
      data += piece;
      length -= piece;
      const int flush = finish && length == 0 ? Z_FINISH : Z_NO_FLUSH;
      int rc;
      do {
        m_stream.next_out = m_out;
        m_stream.avail_out = sizeof m_out;
        rc = deflate(&m_stream, flush);
        if (rc == Z_STREAM_ERROR) return ZEPSYS_E_INVALIDPARAM;
        size_t have = sizeof m_out - m_stream.avail_out;
        if (have > 0) {
          if (m_encrypt) m_crypt.Encrypt(m_out, have);
          HRESULT hr = sink(m_out, have);
          if (FAILED(hr)) return hr;
        }
      } while (m_stream.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    } while (length > 0);
    return S_OK;
  }

 private:
  ZEPZipCrypt m_crypt;
  bool m_encrypt = false;
  bool m_compress = false;
  z_stream m_stream;
  bool m_deflating = false;
  int m_level = -1;
  BYTE m_out[kBlock];
};

// What the adds of one call reuse from one entry to the next: the block
// that file content is read into, and the encoder (made at the first entry
// that needs it).
class AddContext {
 public:
  // The block, made at the first call; null when memory is refused.
  BYTE* Block() {
    if (!m_block) m_block.reset(new (std::nothrow) BYTE[kBlock]);
    return m_block.get();
  }
  // Starts an entry on the encoder.
  HRESULT Begin(int level, bool encrypt, EntryEncoder** out) {
    *out = nullptr;
    if (!m_encoder) {
      m_encoder.reset(new (std::nothrow) EntryEncoder);
      if (!m_encoder) return ZEPSYS_E_OUTOFMEMORY;
    }
    HRESULT hr = m_encoder->Begin(level, encrypt);
    if (SUCCEEDED(hr)) *out = m_encoder.get();
    return hr;
  }

 private:
  std::unique_ptr<BYTE[]> m_block;
  std::unique_ptr<EntryEncoder> m_encoder;
};

// An encrypted entry opened by OpenFileInZipW: its CRC must lead the
// encrypted data, so the compressed content is held here until the entry
// is closed.
struct PendingEntry {
  EntryEncoder encoder;
  uLong crc = crc32(0L, Z_NULL, 0);
  ULONGLONG size = 0;
  std::vector<std::unique_ptr<BYTE[]>> chunks;
  size_t lastFill = 0;  // bytes used in the last chunk
  static constexpr size_t kChunk = 1u << 20;

  HRESULT Append(const BYTE* data, size_t length) {
    while (length > 0) {
      if (chunks.empty() || lastFill == kChunk) {
        BYTE* c = new (std::nothrow) BYTE[kChunk];
        if (c == nullptr) return ZEPSYS_E_OUTOFMEMORY;
        chunks.emplace_back(c);
        lastFill = 0;
      }
      size_t n = kChunk - lastFill < length ? kChunk - lastFill : length;
      std::memcpy(chunks.back().get() + lastFill, data, n);
      lastFill += n;
      data += n;
      length -= n;
    }
    return S_OK;
  }
};

std::mutex g_pendingLock;
std::unordered_map<void*, std::unique_ptr<PendingEntry>>& Pending() {
  static auto* map = new std::unordered_map<void*, std::unique_ptr<PendingEntry>>();
  return *map;
}

PendingEntry* FindPending(void* archive) {
  std::lock_guard<std::mutex> guard(g_pendingLock);
  auto it = Pending().find(archive);
  return it == Pending().end() ? nullptr : it->second.get();
}

std::unique_ptr<PendingEntry> TakePending(void* archive) {
  std::lock_guard<std::mutex> guard(g_pendingLock);
  auto it = Pending().find(archive);
  if (it == Pending().end()) return nullptr;
  std::unique_ptr<PendingEntry> entry = std::move(it->second);
  Pending().erase(it);
  return entry;
}

HRESULT WriteRaw(zipFile zf, const BYTE* data, size_t length) {
  while (length > 0) {
    unsigned n = static_cast<unsigned>(length < kWritePiece ? length : kWritePiece);
    int rc = zipWriteInFileInZip(zf, data, n);
    if (rc != ZIP_OK) {
      HRESULT hr = ZEPZipResult(rc);
      return FAILED(hr) ? hr : ZEPSYS_E_WRITEFAULT;
    }
    data += n;
    length -= n;
  }
  return S_OK;
}

bool HasNonAscii(const char* name) {
  for (const char* p = name; *p != 0; ++p)
    if (static_cast<unsigned char>(*p) >= 0x80) return true;
  return false;
}

// Opens a new entry (step shared by AddFileInZip and OpenFileInZipW). A
// raw entry's data are made here (compressed, and encrypted when it says
// so) and it is closed with its CRC and size; otherwise minizip compresses
// what it is given.
HRESULT OpenEntry(zipFile zf, const char* name, const zip_fileinfo& info, int level, unsigned long flagBase, bool raw,
                  bool encrypted, DWORD options) {
  if (std::strlen(name) > ZEPZIP_MAX_FIELD) return ZEPSYS_E_INVALIDPARAM;
  unsigned long flag = flagBase;
  // Narrow names are UTF-8 on this platform: one with non-ASCII characters
  // says so, or readers would take it for code page 437.
  if (Utf8Mode(options) || HasNonAscii(name)) flag |= ZEPZIP_FLAG_UTF8;
  if (encrypted) flag |= ZEPZIP_FLAG_ENCRYPTED;
  const int method = level > 0 ? Z_DEFLATED : 0;
  // Without zip64 records the end record counts at most 65,535 entries: one
  // more would leave an archive that no reader can list.
  if (!ZEPZipEntryFits(zf, Zip64Flag(options) != 0)) return ZEPSYS_E_TOOMANYENTRIES;
  int rc =
      zipOpenNewFileInZip4_64(zf, name, &info, kZEPZipMarkerExtra, sizeof kZEPZipMarkerExtra, kZEPZipMarkerExtra,
                              sizeof kZEPZipMarkerExtra, nullptr, method, level, raw || encrypted ? 1 : 0, -MAX_WBITS,
                              kMemLevel, Z_DEFAULT_STRATEGY, nullptr, 0, kVersionMadeBy, flag, Zip64Flag(options));
  if (rc != ZIP_OK) {
    HRESULT hr = ZEPZipResult(rc);
    return FAILED(hr) ? hr : E_FAIL;
  }
  ZEPZipEntryAdded(zf);
  return S_OK;
}

HRESULT CloseEntry(zipFile zf) {
  int rc = zipCloseFileInZip(zf);
  if (rc == ZIP_OK) return S_OK;
  HRESULT hr = ZEPZipResult(rc);
  return FAILED(hr) ? hr : E_FAIL;
}

HRESULT CloseEntryRaw(zipFile zf, ULONGLONG size, uLong crc) {
  int rc = zipCloseFileInZipRaw64(zf, size, crc);
  if (rc == ZIP_OK) return S_OK;
  HRESULT hr = ZEPZipResult(rc);
  return FAILED(hr) ? hr : E_FAIL;
}

// The zip layer reads a file's content in blocks of its own: the stream's
// buffer would only copy them (and cost an allocation and a stat per file).
HRESULT OpenSource(ZEPZipFile& file, const QVNSysPath& path) { return file.Open(path, "rb", false); }

// The CRC-32 and size of a file's content (first pass of an encrypted add).
HRESULT FileCrc(const QVNSysPath& path, ULONGLONG expected, BYTE* block, uLong* crc, ULONGLONG* size) {
  ZEPZipFile file;
  HRESULT hr = OpenSource(file, path);
  if (FAILED(hr)) return hr;
  *crc = crc32(0L, Z_NULL, 0);
  *size = 0;
  while (*size < expected) {
    DWORD want = expected - *size < kBlock ? static_cast<DWORD>(expected - *size) : kBlock;
    DWORD got = 0;
    hr = file.Read(block, want, &got);
    if (FAILED(hr)) return hr;
    if (got == 0) return E_UNEXPECTED;  // the file shrank under us
    *crc = crc32(*crc, block, got);
    *size += got;
  }
  return file.Close();
}

// Copies a file's content through the encoder into the open raw entry and
// gives its CRC-32. An encrypted content must match the CRC its header was
// made with (`expectedCrc`).
HRESULT CopyFileIntoEntry(zipFile zf, const QVNSysPath& path, ULONGLONG expected, BYTE* block, EntryEncoder& encoder,
                          bool encrypted, uLong expectedCrc, uLong* crcOut) {
  ZEPZipFile file;
  HRESULT hr = OpenSource(file, path);
  if (FAILED(hr)) return hr;
  ULONGLONG done = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  auto sink = [zf](const BYTE* data, size_t n) { return WriteRaw(zf, data, n); };
  while (done < expected) {
    DWORD want = expected - done < kBlock ? static_cast<DWORD>(expected - done) : kBlock;
    DWORD got = 0;
    hr = file.Read(block, want, &got);
    if (FAILED(hr)) return hr;
    // A file that ends early lost data since its size was taken.
    if (got == 0) return E_UNEXPECTED;
    done += got;
    crc = crc32(crc, block, got);
    hr = encoder.Feed(block, got, done == expected, sink);
    if (FAILED(hr)) return hr;
  }
  if (expected == 0) {
    hr = encoder.Feed(block, 0, true, sink);
    if (FAILED(hr)) return hr;
  }
  // Content that changed between the two passes would not match its
  // header: the entry cannot be finished.
  if (encrypted && crc != expectedCrc) return ZEPSYS_E_INVALIDDATA;
  *crcOut = crc;
  return file.Close();
}

// Adds one path whose stat is known.
HRESULT AddOneStated(zipFile zf, int level, const QVNSysPath* base, unsigned long flagBase, const QVNSysPath& path,
                     const struct _stat64& st, const char* password, DWORD options, AddContext& context) {
  const bool isDirectory = (st.st_mode & 0xF000u) == 0x4000u;
  if (isDirectory && !Utf8Mode(options)) return S_OK;

  zip_fileinfo info;
  std::memset(&info, 0, sizeof info);
  time_t mtime = static_cast<time_t>(st.st_mtime);
  struct tm local;
  if (localtime_r(&mtime, &local) == nullptr) return E_FAIL;
  FillZipDate(local, info.tmz_date);
  info.dosDate = 0;
  info.internal_fa = 0;
  info.external_fa = (static_cast<uLong>(st.st_mode) << 16) | ((st.st_mode & 0x80u) == 0 ? 1u : 0u);

  ZEPUnicodeString name = path.ToString();
  ZEPUnicodeString baseText;
  if (base != nullptr) baseText = base->ToString();
  char* stored = nullptr;
  HRESULT hr = BuildName(&name, base != nullptr ? &baseText : nullptr, &stored, isDirectory ? 1 : 0, options);
  if (FAILED(hr)) return hr;
  std::unique_ptr<char, decltype(&std::free)> storedGuard(stored, &std::free);
  // The base directory itself has no name of its own to store.
  if (stored[0] == '\0') return S_OK;

  if (isDirectory) {
    hr = OpenEntry(zf, stored, info, level, flagBase, false, false, options);
    if (FAILED(hr)) return hr;
    return CloseEntry(zf);
  }
  BYTE* block = context.Block();
  if (block == nullptr) return ZEPSYS_E_OUTOFMEMORY;
  const bool encrypted = password != nullptr;
  uLong crc = 0;
  ULONGLONG size = static_cast<ULONGLONG>(st.st_size);
  const ULONGLONG expected = size;
  if (encrypted) {
    hr = FileCrc(path, expected, block, &crc, &size);
    if (FAILED(hr)) return hr;
  }
  // The file's data are compressed here, with the encoder the whole add
  // shares, and the entry is closed with their CRC and size.
  EntryEncoder* encoder = nullptr;
  hr = context.Begin(level, encrypted, &encoder);
  if (FAILED(hr)) return hr;
  hr = OpenEntry(zf, stored, info, level, flagBase, true, encrypted, options);
  if (FAILED(hr)) return hr;
  if (encrypted) {
    encoder->Crypt().Init(password);
    BYTE header[ZEPZIP_CRYPT_HEADER_SIZE];
    hr = encoder->Crypt().MakeHeader(ZEPZipCheckByte(static_cast<uint32_t>(crc), 0, 0), header);
    if (FAILED(hr)) return hr;
    hr = WriteRaw(zf, header, sizeof header);
    if (FAILED(hr)) return hr;
  }
  const uLong expectedCrc = crc;
  hr = CopyFileIntoEntry(zf, path, expected, block, *encoder, encrypted, expectedCrc, &crc);
  if (FAILED(hr)) return hr;
  return CloseEntryRaw(zf, size, crc);
}

HRESULT AddOnePath(zipFile zf, int level, const QVNSysPath* base, unsigned long flagBase, const QVNSysPath& path,
                   const char* password, DWORD options, AddContext& context) {
  struct _stat64 st;
  HRESULT hr = path.Stat(st);
  if (FAILED(hr)) return hr;
  return AddOneStated(zf, level, base, flagBase, path, st, password, options, context);
}

// The loop of AddFileInZip, with its checks.
HRESULT AddPaths(void* archive, int level, const QVNSysPath* base, unsigned long flagBase, const QVNSysPath* paths,
                 int count, const char* password, DWORD options, AddContext& context) {
  if (level > 9 || archive == nullptr) return ZEPSYS_E_INVALIDPARAM;
  if (paths == nullptr && count != 0) return ZEPSYS_E_INVALIDPARAM;
  for (int i = 0; i < count; ++i) {
    if (paths[i].IsEmpty()) continue;
    HRESULT hr = AddOnePath(static_cast<zipFile>(archive), level, base, flagBase, paths[i], password, options, context);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// The walk of AddDirInZip: each entry of the directory is looked at once
// (its stat tells a folder from a file and gives the file's entry fields).
HRESULT AddDirWalk(void* archive, int level, const QVNSysPath* base, unsigned long flagBase,
                   const QVNSysPath& directory, const char* password, DWORD options, AddContext& context) {
  if (!directory.IsDirectory()) return E_FAIL;
  HRESULT hr = S_OK;
  if (Utf8Mode(options)) {
    hr = AddPaths(archive, level, base, flagBase, &directory, 1, password, options, context);
    if (FAILED(hr)) return hr;
  }
  for (QVNSysPathIterator it = directory.Begin(); it != directory.End(); ++it) {
    struct _stat64 st;
    hr = it->Stat(st);
    if (FAILED(hr)) return hr;
    if ((st.st_mode & 0xF000u) == 0x4000u)
      hr = AddDirWalk(archive, level, base, flagBase, *it, password, options, context);
    else if (level > 9 || archive == nullptr)  // as AddPaths checks
      hr = ZEPSYS_E_INVALIDPARAM;
    else
      hr = AddOneStated(static_cast<zipFile>(archive), level, base, flagBase, *it, st, password, options, context);
    if (FAILED(hr)) return hr;
  }
  return hr;
}

}  // namespace

void ZEPZipDiscardPendingEntry(void* archive) { TakePending(archive).reset(); }

HRESULT AddBufferInZip(void* archive, int level, unsigned long /*unused*/, const void* buffer, ULONGLONG length,
                       const char* /*unusedText*/) {
  if (level > 9 || archive == nullptr || buffer == nullptr) return ZEPSYS_E_INVALIDPARAM;
  const BYTE* data = static_cast<const BYTE*>(buffer);
  if (PendingEntry* pending = FindPending(archive)) {
    pending->size += length;
    for (ULONGLONG left = length; left > 0;) {
      uInt n = static_cast<uInt>(left < kWritePiece ? left : kWritePiece);
      pending->crc = crc32(pending->crc, data + (length - left), n);
      left -= n;
    }
    return pending->encoder.Feed(data, static_cast<size_t>(length), false,
                                 [pending](const BYTE* out, size_t n) { return pending->Append(out, n); });
  }
  return WriteRaw(static_cast<zipFile>(archive), data, static_cast<size_t>(length));
}

HRESULT AddFileInZip(void* archive, int level, const QVNSysPath* base, unsigned long flagBase, const QVNSysPath* paths,
                     int count, const char* password, DWORD options) {
  if (level > 9 || archive == nullptr) return ZEPSYS_E_INVALIDPARAM;
  if (paths == nullptr && count != 0) return ZEPSYS_E_INVALIDPARAM;
  if (count <= 0) return S_OK;
  AddContext context;
  return AddPaths(archive, level, base, flagBase, paths, count, password, options, context);
}

HRESULT AddDirInZip(void* archive, int level, const QVNSysPath* base, unsigned long flagBase,
                    const QVNSysPath& directory, const char* password, DWORD options) {
  // One context for the whole tree.
  AddContext context;
  return AddDirWalk(archive, level, base, flagBase, directory, password, options, context);
}

HRESULT OpenFileInZipW(void* archive, int level, const ZEPUnicodeString* name, unsigned long flagBase,
                       const char* password, DWORD options) {
  if (level > 9 || archive == nullptr || name == nullptr) return ZEPSYS_E_INVALIDPARAM;
  zip_fileinfo info;
  std::memset(&info, 0, sizeof info);
  time_t now = std::time(nullptr);
  struct tm local;
  if (now == static_cast<time_t>(-1) || localtime_r(&now, &local) == nullptr) return E_FAIL;
  FillZipDate(local, info.tmz_date);
  info.external_fa = 0x81800000ul;
  ZEPUnicodeString text = *name;
  char* stored = nullptr;
  HRESULT hr = BuildName(&text, nullptr, &stored, 0, options);
  if (FAILED(hr)) return hr;
  std::unique_ptr<char, decltype(&std::free)> storedGuard(stored, &std::free);
  zipFile zf = static_cast<zipFile>(archive);
  ZEPZipDiscardPendingEntry(archive);
  if (password == nullptr) return OpenEntry(zf, stored, info, level, flagBase, false, false, options);

  std::unique_ptr<PendingEntry> pending(new (std::nothrow) PendingEntry);
  if (!pending) return ZEPSYS_E_OUTOFMEMORY;
  hr = pending->encoder.Begin(level, false);
  if (FAILED(hr)) return hr;
  // The keys start from the password now; the password itself is not kept.
  pending->encoder.Crypt().Init(password);
  hr = OpenEntry(zf, stored, info, level, flagBase, true, true, options);
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> guard(g_pendingLock);
  Pending()[archive] = std::move(pending);
  return S_OK;
}

HRESULT CloseFileInZip(void* archive, const char* /*unusedText*/) {
  if (archive == nullptr) return ZEPSYS_E_INVALIDPARAM;
  zipFile zf = static_cast<zipFile>(archive);
  std::unique_ptr<PendingEntry> pending = TakePending(archive);
  if (!pending) return ZEPZipResult(zipCloseFileInZip(zf));
  HRESULT hr = pending->encoder.Feed(nullptr, 0, true,
                                     [&pending](const BYTE* out, size_t n) { return pending->Append(out, n); });
  if (FAILED(hr)) return hr;
  // Now that the CRC is known: the header, then the held content, both
  // encrypted in that order with the keys the password started.
  ZEPZipCrypt& crypt = pending->encoder.Crypt();
  BYTE header[ZEPZIP_CRYPT_HEADER_SIZE];
  hr = crypt.MakeHeader(ZEPZipCheckByte(static_cast<uint32_t>(pending->crc), 0, 0), header);
  if (FAILED(hr)) return hr;
  hr = WriteRaw(zf, header, sizeof header);
  for (size_t i = 0; i < pending->chunks.size() && SUCCEEDED(hr); ++i) {
    size_t n = i + 1 == pending->chunks.size() ? pending->lastFill : PendingEntry::kChunk;
    crypt.Encrypt(pending->chunks[i].get(), n);
    hr = WriteRaw(zf, pending->chunks[i].get(), n);
  }
  if (FAILED(hr)) return hr;
  return CloseEntryRaw(zf, pending->size, pending->crc);
}

HRESULT CloseUnzFile(void* archive) { return ZEPZipResult(unzClose(static_cast<unzFile>(archive))); }

HRESULT OpenForUnzip(void** archive, ZEPILockBytes* lockBytes) {
  if (archive == nullptr) return ZEPSYS_E_INVALIDPARAM;
  int error = 0;
  HRESULT streamResult = S_OK;
  *archive = ZEPUnzOpenOnLockBytes(lockBytes, &error, &streamResult);
  if (*archive != nullptr) return S_OK;
  return ZEPZipOpenFailure(error, streamResult);
}

HRESULT BuildModes(int mode, ZEPSTGM* modeWord, int* create) {
  ZEPSTGM word;
  switch (mode) {
    case ZEPZIP_MODE_CREATE:
      word = ZEPSTGM_NONAMEFILTER | ZEPSTGM_BUFFERED | STGM_CREATE | STGM_READWRITE;
      if (create != nullptr) *create = 1;
      break;
    case ZEPZIP_MODE_READ:
      word = ZEPSTGM_NONAMEFILTER | ZEPSTGM_BUFFERED | STGM_READ;
      break;
    case ZEPZIP_MODE_READSHARED:
      word = ZEPSTGM_NONAMEFILTER | ZEPSTGM_POSITIONAL | STGM_SHARE_DENY_NONE | STGM_READ;
      break;
    default:
      word = ZEPSTGM_NONAMEFILTER | ZEPSTGM_BUFFERED | STGM_READWRITE;
      break;
  }
  if (modeWord != nullptr) *modeWord = word;
  return S_OK;
}

HRESULT DosTimeToTime_t(const tm_unz_s& date, int64_t* out) {
  if (out == nullptr) return ZEPSYS_E_INVALIDPARAM;
  struct tm t;
  std::memset(&t, 0, sizeof t);
  t.tm_sec = static_cast<int>(date.tm_sec);
  t.tm_min = static_cast<int>(date.tm_min);
  t.tm_hour = static_cast<int>(date.tm_hour);
  t.tm_mday = static_cast<int>(date.tm_mday);
  t.tm_mon = static_cast<int>(date.tm_mon);
  // Years of 1901 on are full years; smaller ones count from 1900 already.
  t.tm_year = date.tm_year >= 1901 ? static_cast<int>(date.tm_year) - 1900 : static_cast<int>(date.tm_year);
  t.tm_isdst = -1;
  *out = static_cast<int64_t>(std::mktime(&t));
  return S_OK;
}

int unzGoToFirstFile_w(void* archive) {
  int rc = unzGoToFirstFile(static_cast<unzFile>(archive));
  // minizip reads a header even when the directory is empty: an archive
  // without entries is at the end of its list at once.
  unz_global_info64 global;
  if (rc != UNZ_OK && archive != nullptr && unzGetGlobalInfo64(static_cast<unzFile>(archive), &global) == UNZ_OK &&
      global.number_entry == 0)
    return UNZ_END_OF_LIST_OF_FILE;
  return rc;
}
int unzGoToNextFile_w(void* archive) { return unzGoToNextFile(static_cast<unzFile>(archive)); }
int unzGetCurrentFileInfo_w(void* archive, unz_file_info64_s* info, char* name, unsigned long nameSize, void* extra,
                            unsigned long extraSize, char* comment, unsigned long commentSize) {
  return unzGetCurrentFileInfo64(static_cast<unzFile>(archive), info, name, nameSize, extra, extraSize, comment,
                                 commentSize);
}
int unzGetFilePos_w(void* archive, unz64_file_pos_s* position) {
  if (archive == nullptr || position == nullptr) return UNZ_PARAMERROR;
  return unzGetFilePos64(static_cast<unzFile>(archive), position);
}

// ---- ZipInfo ----

ZipInfo::ZipInfo(const char* rawName, int length) : m_info(nullptr), m_position(nullptr), m_name(nullptr) {
  if (length < 0) length = 0;
  m_info = new (std::nothrow) unz_file_info64;
  if (m_info != nullptr) {
    std::memset(m_info, 0, sizeof *m_info);
    m_info->size_filename = static_cast<uLong>(length);
  }
  m_name = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (m_name != nullptr) {
    if (rawName != nullptr && length > 0)
      std::memcpy(m_name, rawName, static_cast<size_t>(length));
    else if (length > 0)
      std::memset(m_name, 0, static_cast<size_t>(length));
    m_name[length] = '\0';
  }
}

ZipInfo::ZipInfo() : m_info(nullptr), m_position(nullptr), m_name(nullptr) {
  m_info = new (std::nothrow) unz_file_info64;
  if (m_info != nullptr) std::memset(m_info, 0, sizeof *m_info);
  m_position = new (std::nothrow) unz64_file_pos;
  if (m_position != nullptr) std::memset(m_position, 0, sizeof *m_position);
}

ZipInfo::~ZipInfo() {
  delete m_info;
  delete m_position;
  std::free(m_name);
}

unsigned int ZipInfo::Hash(const void* entry) {
  const ZipInfo* e = static_cast<const ZipInfo*>(entry);
  if (e == nullptr) return 0xFFFFFFFFu;
  const size_t length = e->m_name == nullptr || e->m_info == nullptr ? 0 : e->m_info->size_filename;
  // One-at-a-time over the bytes taken as signed values, with arithmetic
  // shifts: the form the stored tables were built with.
  int32_t h = 0;
  for (size_t i = 0; i < length; ++i) {
    const int32_t b = static_cast<signed char>(e->m_name[i]);
    h = static_cast<int32_t>(static_cast<uint32_t>(h) + static_cast<uint32_t>(b));
    h = static_cast<int32_t>(static_cast<uint32_t>(h) * 1025u);
    h ^= h >> 6;
  }
  h = static_cast<int32_t>(static_cast<uint32_t>(h) * 9u);
  h ^= h >> 11;
  h = static_cast<int32_t>(static_cast<uint32_t>(h) * 32769u);
  return static_cast<unsigned int>(h);
}

int ZipInfo::Compare(const void* a, const void* b) {
  const ZipInfo* x = static_cast<const ZipInfo*>(a);
  const ZipInfo* y = static_cast<const ZipInfo*>(b);
  if (x == nullptr || y == nullptr) return static_cast<int>(0xFFFFFFFFu);
  if (x->m_name == nullptr || y->m_name == nullptr) return x->m_name == y->m_name ? 1 : 0;
  return std::strcmp(x->m_name, y->m_name) == 0 ? 1 : 0;
}
