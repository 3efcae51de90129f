#pragma once
// Masking of the secrets a traffic dump would otherwise keep in the clear:
// the values of Cookie, Set-Cookie, SecurityToken, Authorization and
// Proxy-Authorization header lines and of "ticket=", "SecurityToken=" and
// "CASTGC=" parameters and the text of "<ticket>" and "<SecurityToken>"
// elements become "*****(len=N)".
#include <cstddef>
#include <string>

namespace kt7comm {

std::string MaskSecrets(const char* data, size_t length);

}  // namespace kt7comm
