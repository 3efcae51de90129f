// Stored entry names: building them from paths, decoding them back, and the
// check that keeps extracted names inside their destination.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KT7Utf.h"
#include "ZEPBwkCodePage.h"
#include "ZEPSysCompress.h"
#include "ZEPSysZlibResultInternal.h"
#include "ZEPZipEntryInternal.h"

// Turns stored entry names into Unicode text and paths into stored names, and refuses names that
// would leave an extraction folder. Decoding tries its sources in a fixed order: the UTF-8 flag, a
// Unicode Path block whose CRC matches the raw bytes, UTF-8 bytes from a Unix host, code page 437,
// and last the narrow text as it stands. Building strips a matching base or the root of the path.
// The name check is a separate step that neither decoding nor building runs.
const BYTE kZEPZipMarkerExtra[6] = {0x50, 0xCA, 0x02, 0x00, 0x10, 0x00};

namespace {

inline bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

inline unsigned Le16(const BYTE* p) { return static_cast<unsigned>(p[0]) | (static_cast<unsigned>(p[1]) << 8); }
// Each byte is widened before its shift: as an int, a top byte of 0x80 or more would reach the
// sign bit.
inline ULONG Le32(const BYTE* p) {
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
         (static_cast<ULONG>(p[3]) << 24);
}

// The Info-ZIP Unicode Path block of `extra` that belongs to `rawName`.
bool UnicodePathName(const BYTE* extra, size_t extraLength, const char* rawName, int nameLength,
                     ZEPUnicodeString& out) {
  size_t at = 0;
  // A block is a 2-byte id, a 2-byte size and the data, so fewer than 4 bytes left cannot start
  // another one.
  while (at + 4 <= extraLength) {
    const unsigned id = Le16(extra + at);
    const size_t size = Le16(extra + at + 2);
    if (at + 4 + size > extraLength) break;  // a block that runs past the field
    const BYTE* data = extra + at + 4;
    // Version byte and CRC-32 come first: a block of fewer than 5 bytes
    // carries no name.
    if (id == 0x7075u && size >= 5 && data[0] == 1) {
      // The CRC ties the block to these raw bytes: after a rename that left the block behind it no
      // longer matches, and the old name is not used.
      const DWORD crc = ZEPSysCRC32(rawName, static_cast<DWORD>(nameLength));
      if (Le32(data + 1) == crc) {
        out = ZEPUnicodeString(reinterpret_cast<const char*>(data + 5), static_cast<int>(size - 5));
        return true;
      }
    }
    // The step is at least 4 even for an empty block, so the walk always ends.
    at += 4 + size;
  }
  return false;
}

}  // namespace

// Looks at the first block only: a marker that follows another block is not found.
bool ZEPZipHasMarker(const BYTE* extra, size_t extraLength) {
  if (extra == nullptr || extraLength < 4) return false;
  if (Le16(extra) != ZEPZIP_MARKER_ID) return false;
  const size_t size = Le16(extra + 2);
  // The size leaves out the 4-byte block header, and the value read below needs 2 bytes of data.
  if (size < 2 || 4 + size > extraLength) return false;
  return Le16(extra + 4) >= ZEPZIP_MARKER_VALUE;
}

bool ZEPZipIsUtf8(const char* text, size_t length) { return kt7text::IsWellFormedUtf8(text, length); }

// Without a known host the Unix step is skipped, so unflagged high bytes go to code page 437.
HRESULT DecodeEntryName(ZEPUnicodeString& out, void* archive, unsigned long flag, const char* rawName, int nameLength,
                        int extraLength, const BYTE* extra) {
  return DecodeEntryName(out, archive, flag, rawName, nameLength, extraLength, extra, kZEPZipUnknownMadeBy);
}

HRESULT DecodeEntryName(ZEPUnicodeString& out, void* archive, unsigned long flag, const char* rawName, int nameLength,
                        int extraLength, const BYTE* extra, unsigned long versionMadeBy) {
  if (nameLength < 0) nameLength = 0;
  if (rawName == nullptr && nameLength > 0) return ZEPSYS_E_INVALIDPARAM;
  if (rawName == nullptr) rawName = "";
  if ((flag & ZEPZIP_FLAG_UTF8) != 0) {
    out = ZEPUnicodeString(rawName, nameLength);
    return S_OK;
  }
  if (extra != nullptr && extraLength > 0) {
    if (UnicodePathName(extra, static_cast<size_t>(extraLength), rawName, nameLength, out)) return S_OK;
  } else if (extra == nullptr && extraLength > 0 && archive != nullptr &&
             static_cast<unsigned>(extraLength) <= ZEPZIP_MAX_FIELD) {
    // The caller gave a length but no bytes, so the extra field is read from the archive's current
    // entry.
    std::vector<BYTE> field(static_cast<size_t>(extraLength));
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(archive, &info, nullptr, 0, field.data(), field.size(), nullptr, 0) == UNZ_OK) {
      // The header reports the field's full length, which can exceed the buffer; only the bytes
      // that were copied may be parsed.
      const size_t got = info.size_file_extra < field.size() ? info.size_file_extra : field.size();
      // The second pass has the bytes and a null archive, so it cannot fetch again and the
      // recursion stops at one level.
      return DecodeEntryName(out, nullptr, flag, rawName, nameLength, static_cast<int>(got), field.data(),
                             versionMadeBy);
    }
  }
  bool high = false;
  // Pure ASCII reads the same in UTF-8 and in code page 437, so only a high byte makes the choice
  // matter.
  for (int i = 0; i < nameLength && !high; ++i) high = static_cast<unsigned char>(rawName[i]) >= 0x80;
  // Unix hosts store names as the bytes of the file system, UTF-8 here.
  constexpr unsigned long kHostUnix = 3;
  // The high byte of the version is the host: 0x031E gives 3, Unix.
  if (high && versionMadeBy != kZEPZipUnknownMadeBy && ((versionMadeBy >> 8) & 0xFFu) == kHostUnix &&
      ZEPZipIsUtf8(rawName, static_cast<size_t>(nameLength))) {
    out = ZEPUnicodeString(rawName, nameLength);
    return S_OK;
  }
  if (high) {
    static const QVNSysCodePage cp437("437");
    if (cp437.IsAvailable() && SUCCEEDED(cp437.ConvertToUCS(rawName, nameLength, out))) return S_OK;
  }
  out = ZEPUnicodeString(rawName, nameLength);
  return S_OK;
}

HRESULT ZEPZipCheckEntryName(const ZEPUnicodeString& name) {
  const std::u16string& t = name.str();
  if (t.empty()) return ZEPSYS_E_INVALIDNAME;
  if (t.find(u'\0') != std::u16string::npos) return ZEPSYS_E_INVALIDNAME;
  if (IsSep(t[0])) return ZEPSYS_E_INVALIDNAME;                    // rooted, UNC
  // Any second character that is a colon is refused, so "a:b" fails as well as "C:x".
  if (t.size() >= 2 && t[1] == u':') return ZEPSYS_E_INVALIDNAME;  // drive letter
  size_t start = 0;
  while (start <= t.size()) {
    size_t end = start;
    while (end < t.size() && !IsSep(t[end])) ++end;
    // Only a whole component counts: "a/../b" is refused, "a..b" passes.
    if (end - start == 2 && t[start] == u'.' && t[start + 1] == u'.') return ZEPSYS_E_INVALIDNAME;
    start = end + 1;
  }
  return S_OK;
}

// On success the path is overwritten with the stored name and the caller owns the malloc block in
// `out`. On failure the path keeps its text and `out`, when given, is null.
HRESULT BuildName(ZEPUnicodeString* path, const ZEPUnicodeString* base, char** out, int isDirectory, DWORD options) {
  if (out != nullptr) *out = nullptr;
  if (path == nullptr || out == nullptr) return ZEPSYS_E_INVALIDPARAM;
  const std::u16string& text = path->str();
  std::u16string name;
  bool matched = false;
  if (base != nullptr && !base->IsEmpty() && path->SearchSubString(*base, 0, ZEP_SEARCH_FORWARD) == 0) {
    const std::u16string& b = base->str();
    // The base must end at a separator of the path: "C:\data" is no base of
    // "C:\database\x".
    if (IsSep(b.back())) {
      name = text.substr(b.size());
      matched = true;
    } else if (text.size() == b.size()) {
      // The path is the base itself, which leaves an empty name.
      matched = true;
    } else if (IsSep(text[b.size()])) {
      name = text.substr(b.size() + 1);
      matched = true;
    }
  }
  if (!matched) {
    name = text;
    if (base == nullptr) {
      // The UNC form is tested first because it also starts with the shorter prefix.
      // "\\?\UNC\srv\share\f" becomes "\\srv\share\f" here and "f" below.
      if (name.compare(0, 8, u"\\\\?\\UNC\\") == 0)
        name = u"\\\\" + name.substr(8);
      else if (name.compare(0, 4, u"\\\\?\\") == 0)
        name = name.substr(4);
    }
    if (name.size() >= 4 && name[0] == u'\\' && name[1] == u'\\') {
      // "\\server\share\" goes.
      const size_t server = name.find(u'\\', 2);
      if (server == std::u16string::npos) return ZEPSYS_E_NOSHARE;
      const size_t share = name.find(u'\\', server + 1);
      if (share == std::u16string::npos) return ZEPSYS_E_NOSHARE;
      name = name.substr(share + 1);
    } else if (name.size() >= 3 && name[1] == u':' && IsSep(name[2])) {
      name = name.substr(3);
    }
  }
  // A stored name never starts at the root (the system's '/' included).
  size_t lead = 0;
  while (lead < name.size() && IsSep(name[lead])) ++lead;
  name.erase(0, lead);

  std::string bytes;
  if ((options & ZEPZIP_OPTION_UTF8_MASK) == ZEPZIP_OPTION_UTF8) {
    for (char16_t& c : name)
      if (c == u'\\') c = u'/';
    // The trailing slash is what marks a folder in a zip; an empty name stays empty, as a slash
    // alone would be rooted.
    if (isDirectory != 0 && !name.empty() && name.back() != u'/') name += u'/';
  }
  // Narrow texts are UTF-8 on this platform: both forms convert alike.
  ZEPUnicodeString result{std::u16string(name)};
  bytes = result.GetUTF8();
  // The limit counts UTF-8 bytes, so a non-ASCII name reaches it with fewer characters.
  if (bytes.size() > ZEPZIP_MAX_FIELD) return ZEPSYS_E_INVALIDPARAM;
  char* block = static_cast<char*>(std::malloc(bytes.size() + 1));
  if (block == nullptr) return ZEPSYS_E_OUTOFMEMORY;
  std::memcpy(block, bytes.c_str(), bytes.size() + 1);
  *path = result;
  *out = block;
  return S_OK;
}
