// Building usage records as JSON text.
#include "KT7UsageRecordInternal.h"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZEPBwkSystem.h"

namespace KT7Usage {

namespace {

// Turns keys and values into JSON text for usage records. Pure ASCII input skips the library's
// converter; other text passes through ZEPUnicodeString, which replaces broken sequences, before
// it is escaped. JsonRecord appends pairs to one growing string, and MakeLine copies a finished
// string into a malloc block for the writer. The thread_local buffers belong to the calling
// thread, so no locks are taken.
bool Ascii(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

void AppendEscaped(std::string& out, const char* s, size_t n) {
  out.push_back('"');
  // For ab"c the quote at i = 2 flushes the two bytes before it, then its escape; the last byte is
  // flushed after the loop. Bytes from 0x80 up pass unchanged, so the input must already be valid
  // UTF-8.
  size_t run = 0;  // bytes taken as they are, appended in one go
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    char buf[8];
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      default:
        if (c < 0x20) {
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          esc = buf;
        }
    }
    if (!esc) {
      ++run;
      continue;
    }
    out.append(s + i - run, run);
    run = 0;
    out += esc;
  }
  out.append(s + n - run, run);
  out.push_back('"');
}

}  // namespace

void CleanUtf8(const char* utf8, std::string& out) {
  size_t n = std::strlen(utf8);
  if (Ascii(utf8, n)) {
    out.assign(utf8, n);
    return;
  }
  // The library's own decoder decides what is broken.
  out = ZEPUnicodeString(utf8).GetUTF8();
}

void ToUtf8(const ZEPUnicodeString& text, std::string& out) {
  const std::u16string& s = text.str();
  out.clear();
  for (char16_t u : s) {
    // The first non-ASCII unit drops the prefix copied so far and converts the whole text again,
    // so surrogate pairs are never split.
    if (u >= 0x80) {
      out = text.GetUTF8();
      return;
    }
    out.push_back(static_cast<char>(u));
  }
}

void AppendQuoted(std::string& out, const char* utf8, size_t length) {
  if (Ascii(utf8, length)) {
    AppendEscaped(out, utf8, length);
    return;
  }
  std::string clean = ZEPUnicodeString(utf8, static_cast<int>(length)).GetUTF8();
  AppendEscaped(out, clean.data(), clean.size());
}

void AppendQuoted(std::string& out, const ZEPUnicodeString& text) {
  // Keeps its capacity between calls, so repeated values on a thread seldom allocate.
  thread_local std::string utf8;
  ToUtf8(text, utf8);
  AppendEscaped(out, utf8.data(), utf8.size());
}

bool JsonRecord::Has(const std::string& key) const {
  thread_local std::string needle;
  needle.clear();
  // The key is escaped just as AddText and AddNumber write it; a raw key holding a quote would
  // never match.
  AppendEscaped(needle, key.data(), key.size());
  needle.push_back(':');
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    if (at > 0 && (text[at - 1] == ',' || text[at - 1] == '{')) return true;
  return false;
}

Line* MakeLine(const std::string& text) {
  // The data is not terminated; readers must go by length.
  Line* line = static_cast<Line*>(std::malloc(sizeof(Line) + text.size()));
  if (!line) return nullptr;
  line->length = text.size();
  std::memcpy(line->data, text.data(), text.size());
  return line;
}

void JsonRecord::Begin() {
  // A size of 1 is the lone opening brace, so the first pair gets no comma.
  if (text.size() > 1) text.push_back(',');
}

void JsonRecord::AddText(const std::string& key, const std::string& utf8Value) {
  // Key and value are escaped but not checked for broken UTF-8, so callers clean them first.
  Begin();
  AppendEscaped(text, key.data(), key.size());
  text.push_back(':');
  AppendEscaped(text, utf8Value.data(), utf8Value.size());
}

void JsonRecord::AddNumber(const std::string& key, long long value) {
  Begin();
  AppendEscaped(text, key.data(), key.size());
  text.push_back(':');
  // The longest value, -9223372036854775808, takes 20 characters plus the terminator.
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%lld", value);
  text.append(buf, static_cast<size_t>(n));
}

void NewEventId(char out[37]) {
  // Random bytes are taken from the kernel a page at a time: one system
  // call per 256 events instead of one (or more) per event.
  thread_local unsigned char pool[4096];
  // Starting at the end marks the pool as empty, so a thread's first call fills it.
  thread_local size_t used = sizeof pool;
  unsigned char u[16];
  if (used + 16 > sizeof pool) {
    if (getrandom(pool, sizeof pool, 0) == static_cast<ssize_t>(sizeof pool))
      used = 0;
    else
      used = sizeof pool;
  }
  // Still false after a failed or short getrandom; this id then comes from getuuid_impl, and the
  // next call tries the kernel again.
  if (used + 16 <= sizeof pool) {
    std::memcpy(u, pool + used, 16);
    std::memset(pool + used, 0, 16);  // a byte handed out is not kept
    used += 16;
  } else {
    getuuid_impl(u);
  }
  // Sets the version and variant bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
  u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);
  static const char hex[] = "0123456789abcdef";
  int k = 0;
  for (int i = 0; i < 16; ++i) {
    // Dashes give the 8-4-4-4-12 grouping: 32 digits, 4 dashes and the terminator fill the 37
    // chars.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[k++] = '-';
    out[k++] = hex[u[i] >> 4];
    out[k++] = hex[u[i] & 15];
  }
  out[k] = '\0';
}

}  // namespace KT7Usage
