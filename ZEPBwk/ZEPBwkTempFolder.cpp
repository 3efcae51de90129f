/*
 * Returns the platform's temporary folder without trailing slashes, but keeps a lone "/".
 */
#include <string>

#include "KT7WinBase.h"
#include "ZEPBwkInternal.h"

namespace zepbwk {

std::string UserTempFolder() {
  std::string s = KT7GetTempFolder();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace zepbwk
