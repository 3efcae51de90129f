/*
 * Copies a traffic buffer into a string while replacing secret values by their length. One forward
 * scan tests each position for a secret header at a line start, then for a parameter, then for an
 * element; on a hit the name is copied, the value is skipped and a mask takes its place. Other
 * bytes are copied one by one, and nothing is kept between calls.
 */
#include <strings.h>

#include <cctype>
#include <cstring>

#include "QVNSysDumpMaskInternal.h"

namespace kt7comm {

namespace {

const char* const kHeaderNames[] = {"Cookie", "Set-Cookie", "SecurityToken", "Authorization", "Proxy-Authorization"};
const char* const kParameterNames[] = {"ticket=", "SecurityToken=", "CASTGC="};
// XML elements whose text is a secret (the login-ticket page answers with
// one): the text up to the next '<' is masked.
const char* const kElementNames[] = {"<ticket>", "<SecurityToken>"};

void AppendMask(std::string& out, size_t length) {
  out += "*****(len=";
  out += std::to_string(length);
  out += ")";
}

bool AtLineStart(const char* data, size_t pos) { return pos == 0 || data[pos - 1] == '\n'; }

// Length of a header name at pos followed by ':' when it is one of the
// secret lines, else 0.
size_t SecretHeaderAt(const char* data, size_t length, size_t pos) {
  for (const char* name : kHeaderNames) {
    size_t n = strlen(name);
    // The strict comparison leaves room for the colon read at data[pos + n]. The result counts
    // that colon, so "Cookie:" gives 7.
    if (pos + n < length && strncasecmp(data + pos, name, n) == 0 && data[pos + n] == ':') return n + 1;
  }
  return 0;
}

size_t SecretParameterAt(const char* data, size_t length, size_t pos) {
  for (const char* name : kParameterNames) {
    size_t n = strlen(name);
    // A letter or digit before the name rules it out: "myticket=" is passed over, while "?ticket="
    // gives 7.
    if (pos + n <= length && strncasecmp(data + pos, name, n) == 0 &&
        (pos == 0 || !isalnum(static_cast<unsigned char>(data[pos - 1]))))
      return n;
  }
  return 0;
}

size_t SecretElementAt(const char* data, size_t length, size_t pos) {
  for (const char* name : kElementNames) {
    size_t n = strlen(name);
    if (pos + n <= length && strncasecmp(data + pos, name, n) == 0) return n;
  }
  return 0;
}

}  // namespace

std::string MaskSecrets(const char* data, size_t length) {
  std::string out;
  if (!data) return out;
  out.reserve(length);
  size_t pos = 0;
  while (pos < length) {
    size_t name = AtLineStart(data, pos) ? SecretHeaderAt(data, length, pos) : 0;
    if (name) {
      out.append(data + pos, name);
      pos += name;
      while (pos < length && (data[pos] == ' ' || data[pos] == '\t')) out += data[pos++];
      size_t end = pos;
      while (end < length && data[end] != '\r' && data[end] != '\n') ++end;
      AppendMask(out, end - pos);
      // The line break is left for the next round, which copies it: "Cookie: a=b" becomes "Cookie:
      // *****(len=3)".
      pos = end;
      continue;
    }
    size_t parameter = SecretParameterAt(data, length, pos);
    if (parameter) {
      out.append(data + pos, parameter);
      pos += parameter;
      // The value ends at the first delimiter, which stays in the output: "ticket=ab&x=1" becomes
      // "ticket=*****(len=2)&x=1".
      size_t end = pos;
      while (end < length && !strchr("&;\"' \t\r\n", data[end]) && data[end] != 0) ++end;
      AppendMask(out, end - pos);
      pos = end;
      continue;
    }
    size_t element = SecretElementAt(data, length, pos);
    if (element) {
      out.append(data + pos, element);
      pos += element;
      size_t end = pos;
      while (end < length && data[end] != '<') ++end;
      AppendMask(out, end - pos);
      pos = end;
      continue;
    }
    out += data[pos++];
  }
  return out;
}

}  // namespace kt7comm
