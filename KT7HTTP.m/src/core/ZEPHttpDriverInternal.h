#pragma once
// Private helpers of the driver core: the request-header table, URL
// surgery (dot segments, reference resolution, origins, masking for trace
// lines) and searches in raw response header blocks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KT7Ascii.h"
#include "KT7HeaderLines.h"
#include "KT7WinTypes.h"

// Header name -> value, names compared exactly. Kept in insertion order so
// that the socket drivers write the lines in the order they were added.
struct ZEPHttpHeaderTable {
  std::vector<std::pair<std::string, std::string>> entries;
  // (Names are looked up as views: a name given as text, such as
  // "Transfer-Encoding", is then not copied into a string of its own.)
  std::string* Find(std::string_view name) {
    for (auto& e : entries)
      if (e.first == name) return &e.second;
    return nullptr;
  }
  // The same search with the name compared without regard to case.
  std::string* FindNoCase(std::string_view name) {
    for (auto& e : entries)
      if (kt7text::EqualsNoCaseAscii(e.first, name)) return &e.second;
    return nullptr;
  }
  void Erase(const std::string& name) {
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (it->first == name) {
        entries.erase(it);
        return;
      }
  }
  // Every entry of that name in any case (the secret is wiped first).
  void EraseNoCase(const char* name);
};

namespace zephttp {

// Positions in an absolute URL "scheme://authority/path?query#fragment".
struct UrlParts {
  bool ok = false;
  size_t authority = 0;                // first character after "://"
  size_t userEnd = std::string::npos;  // index of '@' in the authority, npos without user information
  size_t host = 0;                     // first character of the host
  size_t hostEnd = 0;                  // one past the host (at ':' of the port or at the path)
  size_t path = 0;                     // first character of the path ('/', '?', '#' or the end)
  size_t pathEnd = 0;                  // one past the path (at '?', '#' or the end)
};
UrlParts SplitUrl(std::string_view url);

// RFC 3986 section 5.2.4 on a path: "." and ".." segments go, never above
// the root.
std::string RemoveDotSegments(const std::string& path);
// Dot segments removed from the path of an absolute URL only.
std::string ResolveUrlDots(const std::string& url);
// Whether ResolveUrlDots would change the URL: most URLs have no dot
// segment, and are then taken as they are, without a copy.
bool HasUrlDots(std::string_view url);
// RFC 3986 section 5.2.2: the target of `ref` seen from the absolute URL
// `base`. Empty when `base` is not absolute.
std::string ResolveReference(const std::string& base, const std::string& ref);
// Scheme, host and port equal (compared without case; default ports
// counted).
bool SameOrigin(const std::string& a, const std::string& b);
// The URL with the password of its user information and the values of
// "ticket=" parameters replaced by "***", for trace lines.
std::string MaskUrl(const char* url);
// A raw header block with the values of Set-Cookie, Cookie, Authorization
// and Proxy-Authorization lines replaced by their length, for trace lines.
std::string MaskHeaderBlock(const char* block, size_t length);
// The status of an answer header "HTTP/<digit>.<digit> NNN[ reason]": the
// three digits after one space, followed by a space or the line end; 0 for
// anything else (a sign, fewer or more digits), which is a malformed answer.
int StatusCodeOf(const char* block, size_t length);

// Header line search in a raw block: names at the start of a line
// (after "\r\n" or "\n"), compared without case, blanks before the colon
// allowed as in every header scan of the project; the `nth` hit (0 first).
// The value runs from after ": " (blanks skipped) to the line end; lineEnd
// tells whether a line end was found.
bool FindHeader(const char* block, size_t length, const char* name, int nth, size_t* valueStart, size_t* valueLength,
                bool* lineEnd, size_t* lineEndLength = nullptr);
// The header lines of one raw block, found in a single pass, for the
// several searches made in the same answer: each search then compares the
// names of the lines only, instead of walking the whole block for line
// breaks again. Find answers exactly what FindHeader answers for the same
// block and length (the block must not change meanwhile); a name with a
// colon, or a block of more lines than kMaxLines, is searched through
// FindHeader itself.
class HeaderLines {
 public:
  HeaderLines(const char* block, size_t length);
  // Whether these are the lines of that block and length.
  bool Of(const char* block, size_t length) const { return block == _Block && length == _Length; }
  bool Find(const char* name, int nth, size_t* valueStart, size_t* valueLength, bool* lineEnd,
            size_t* lineEndLength = nullptr) const;
  // Whether folding every line of the block after the first one to lower
  // case, from its start to its first colon or its end (LF or the block's
  // end), would change nothing: no such stretch holds a capital letter, a
  // lone CR or a NUL. Answers of servers that send their names in lower
  // case, and blocks already folded, need no second fold.
  bool NamesFolded() const { return _Folded; }
  // Whether a line of that name is in the block (Find with nth 0).
  bool Has(const char* name) const { return Find(name, 0, nullptr, nullptr, nullptr); }

  // The numbers of the known names (see KnownName).
  enum : uint8_t { kLocation = 1, kConnection, kSetCookie, kContentType, kContentLength, kTransferEncoding };
  // Find for a known name given by its number: the analysis asks for the
  // same few names several times an answer, and its own searches need not
  // tell the name again each time. Answers what Find answers for the name.
  bool FindKnown(uint8_t known, int nth, size_t* valueStart, size_t* valueLength, bool* lineEnd,
                 size_t* lineEndLength = nullptr) const;
  bool HasKnown(uint8_t known) const { return FindKnown(known, 0, nullptr, nullptr, nullptr); }
  // The text of a known name, in lower case.
  static const char* KnownText(uint8_t known);

  static constexpr size_t kMaxLines = 48;

  // The names the answer analysis asks for, each known by a number (0 for
  // every other name): a line's name is told once, when the lines are
  // found, and a search for one of them then compares numbers.
  static uint8_t KnownName(const char* name, size_t length);
  // The same, and whether the name is in lower case as it is (*lower is
  // false for every other name).
  static uint8_t KnownName(const char* name, size_t length, bool* lower);

 private:
  struct Line {
    uint32_t start;       // the name's first byte
    uint32_t nameLength;  // up to the colon, blanks before it left out
    uint32_t colon;
    uint8_t known;  // KnownName of the name
    uint8_t next;   // 1 + the index of the next line of the same known name, 0 for none
  };
  static constexpr size_t kKnownNames = 7;  // KnownName's numbers, 0 included
  bool HandOutLine(const Line& l, size_t* valueStart, size_t* valueLength, bool* lineEnd,
                   size_t* lineEndLength) const;
  const char* _Block;
  size_t _Length;
  size_t _Count = 0;
  bool _Whole = true;  // every line of the block is in _Lines
  bool _Folded = false;  // see NamesFolded
  // 1 + the index of the first line of each known name, 0 for none: a
  // search for one goes along its lines only.
  uint8_t _First[kKnownNames] = {};
  Line _Lines[kMaxLines];
};

// Folds A-Z to a-z in place in [s, s + n), eight bytes a step: every
// answer's header names are folded, some of them twice. A range that does
// not end on a step ends with the step over its last eight (or four)
// bytes: folding a byte twice leaves it as folding it once, and most names
// are not a multiple of eight long.
namespace detail {
// Per byte, without carries between bytes: the high bit set exactly for
// the bytes 'A'..'Z' (bytes of 0x80 and above never are).
template <typename Word>
inline Word UpperAsciiMask(Word x) {
  constexpr Word kOnes = static_cast<Word>(0x0101010101010101ull);
  constexpr Word kHigh = static_cast<Word>(0x8080808080808080ull);
  const Word low = x & ~kHigh;
  const Word atLeastA = low + kOnes * (0x80 - 'A');
  const Word aboveZ = low + kOnes * (0x7F - 'Z');
  return (atLeastA ^ aboveZ) & ~x & kHigh;
}
template <typename Word>
inline Word LowerAsciiWord(Word x) {
  return x | (UpperAsciiMask(x) >> 2);
}
template <typename Word>
inline bool HasUpperAsciiWordAt(const char* s) {
  Word x;
  std::memcpy(&x, s, sizeof x);
  return UpperAsciiMask(x) != 0;
}
template <typename Word>
inline void LowerAsciiWordAt(char* s) {
  Word x;
  std::memcpy(&x, s, sizeof x);
  x = LowerAsciiWord(x);
  std::memcpy(s, &x, sizeof x);
}
}  // namespace detail

// Whether [s, s + n) holds a letter A-Z (what LowerAsciiRange would fold).
inline bool HasUpperAscii(const char* s, size_t n) {
  if (n >= 8) {
    const char* const last = s + n - 8;
    for (; s < last; s += 8)
      if (detail::HasUpperAsciiWordAt<uint64_t>(s)) return true;
    return detail::HasUpperAsciiWordAt<uint64_t>(last);
  }
  if (n >= 4) return detail::HasUpperAsciiWordAt<uint32_t>(s) || detail::HasUpperAsciiWordAt<uint32_t>(s + n - 4);
  for (; n; --n, ++s)
    if (*s >= 'A' && *s <= 'Z') return true;
  return false;
}

inline void LowerAsciiRange(char* s, size_t n) {
  if (n >= 8) {
    char* const last = s + n - 8;
    for (; s < last; s += 8) detail::LowerAsciiWordAt<uint64_t>(s);
    detail::LowerAsciiWordAt<uint64_t>(last);
    return;
  }
  if (n >= 4) {
    detail::LowerAsciiWordAt<uint32_t>(s);
    detail::LowerAsciiWordAt<uint32_t>(s + n - 4);
    return;
  }
  for (; n; --n, ++s) *s = kt7text::LowerAscii(*s);
}

// An unsigned decimal (blanks around allowed) that fits 64 bits.
bool ParseU64(std::string_view text, uint64_t* out);
// Zeroes and frees a secret text.
void WipeFree(char*& text);
// The request headers that belong to the origin they were made for
// (credentials, cookies, tokens): never sent on to another after a
// redirect.
extern const char* const kOriginBoundHeaders[4];
// Header lines ("Name: value", CRLF or LF ended) without the lines whose
// name is one of `names` (compared without case); the other lines are kept
// as they were, each ended by CRLF.
std::string WithoutHeaderLines(const char* lines, const char* const* names, size_t count);
// strdup that copies at most `max` bytes.
char* DupN(const char* text, size_t max);

}  // namespace zephttp

class ZEPHttpDriver;
class QVNBwkDataQueue;
namespace zephttp {
// The queue of a download worker in its pass that pushes its records
// without waking a sleeping consumer for each one (records handed over in
// batches); null on every other thread. The transports it reads through
// call WakeBeforeNetworkWait before they wait for bytes, so that no record
// stays unseen while the worker itself sleeps.
extern thread_local QVNBwkDataQueue* t_batchingQueue;
// True when records of this thread wait unseen by a sleeping consumer:
// a transport then looks whether bytes are there before it waits.
bool NetworkWaitHoldsRecords();
// Wakes the consumer of those records; nothing when there are none.
void WakeBeforeNetworkWait();
// The driver whose request the calling thread's callback worker is sending,
// so that the driver does not hand a resend of that request to another
// callback worker or wait for the very worker that calls it.
extern thread_local ZEPHttpDriver* t_callbackWorkerDriver;
// 64-bit length -> the low half of the verbs' int, saturated.
inline int SaturatedLength(LONGLONG length) {
  if (length <= 0) return 0;
  return static_cast<int>(static_cast<uint32_t>(length > 0xFFFFFFFFLL ? 0xFFFFFFFFLL : length));
}
// A wait for a WinInet completion: the driver's own time-out plus a margin,
// so that WinInet's time-out (the same value) answers first; no limit stays
// no limit.
const DWORD kWinInetWaitMargin = 5000;
inline DWORD BoundedWinInetWait(DWORD timeout) {
  return timeout > 0xFFFFFFFFu - kWinInetWaitMargin ? 0xFFFFFFFFu : timeout + kWinInetWaitMargin;
}
}  // namespace zephttp

// GetBody flag of the verbs' whole-answer read (never given by callers):
// the body is bounded by what the verbs' int length can return.
#define ZEPHTTP_BODY_WHOLE_ANSWER 0x40000000

// Driver option of this library's own objects (4 bytes): 1 asks that the
// answers of the driver's next requests be read on the caller's thread,
// straight from the transport into the caller's buffers (DownloadEx with
// ZEPHTTP_BODY_INTO_CALLER), instead of by a download worker that copies
// every byte into its records first. Only the WinInet driver takes it, and
// only for a request without callback object; GetOptions answers 1 when the
// current answer is read that way.
#define ZEPHTTP_OPTION_CALLER_READS 10200
// DownloadEx flag, with ZEPHTTP_BODY_ONE_PIECE, for an answer read as
// ZEPHTTP_OPTION_CALLER_READS asks: *body is the caller's buffer and *size
// its room on the way in; the bytes go there (at most the room, never past
// the body's end), *size tells how many, and the buffer stays the caller's.
#define ZEPHTTP_BODY_INTO_CALLER 0x20000000

#define ZEPHTTP_ID() (ZEPHttpDriver::_DriverID.load(std::memory_order_relaxed))
