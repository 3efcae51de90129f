// The chunk deframer of request bodies that their caller framed.
#include <algorithm>
#include <cstdlib>

#include "KT7WinInetInternal.h"

namespace kt7inet {

// Caller-framed chunked bodies: the layer takes the framing off and libcurl
// frames the payload again, so that the bytes are never framed twice.
bool Deframe(Request* r, const char* p, size_t n, std::string& out) {
  auto& d = r->deframer;
  using P = Request::Deframer::Phase;
  size_t i = 0;
  while (i < n) {
    switch (d.state) {
      case P::SizeLine:
      case P::DataEnd:
      case P::Trailers: {
        char c = p[i++];
        if (c != '\n') {
          if (d.line.size() > 4096) return false;
          d.line += c;
          break;
        }
        std::string line = d.line;
        d.line.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (d.state == P::DataEnd) {
          if (!line.empty()) return false;
          d.state = P::SizeLine;
        } else if (d.state == P::Trailers) {
          if (line.empty()) d.state = P::Done;
        } else {
          size_t semi = line.find(';');
          std::string hex = Trim(line.substr(0, semi));
          if (hex.empty() || hex.size() > 15 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
          d.left = strtoull(hex.c_str(), nullptr, 16);
          d.state = d.left ? P::Data : P::Trailers;
        }
        break;
      }
      case P::Data: {
        size_t k = (size_t)std::min<uint64_t>(d.left, n - i);
        out.append(p + i, k);
        i += k;
        d.left -= k;
        if (!d.left) d.state = P::DataEnd;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace kt7inet
