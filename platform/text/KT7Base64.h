#pragma once
// Base64 (RFC 4648, standard alphabet, with padding), as handshake keys,
// accept values and Basic credentials need it.
#include <cstddef>
#include <string>
#include <string_view>

namespace kt7text {

std::string Base64Encode(const void* data, size_t n);
inline std::string Base64Encode(std::string_view s) { return Base64Encode(s.data(), s.size()); }
// Length of the encoding of n bytes.
constexpr size_t Base64Length(size_t n) { return 4 * ((n + 2) / 3); }
// Decodes padded Base64; false (and `out` untouched) for any other
// character, a bad length or bad padding.
bool Base64Decode(std::string_view text, std::string* out);

}  // namespace kt7text
