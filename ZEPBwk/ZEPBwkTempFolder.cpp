#include <cstdlib>
#include <string>

#include "ZEPBwkInternal.h"

namespace zepbwk {

std::string UserTempFolder() {
  const char* t = std::getenv("TMPDIR");
  std::string s = (t && *t) ? t : "/tmp";
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace zepbwk
