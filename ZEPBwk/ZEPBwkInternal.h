#pragma once
// Helpers shared inside ZEPBwk (not part of its interface).
#include <string>

namespace zepbwk {

// The user's private temporary folder, without a trailing '/'; empty when
// there is none.
std::string UserTempFolder();

}  // namespace zepbwk
