#pragma once
// Small byte functions of the storage layer's record formats.
#include <cstddef>
#include <cstdint>

#include "KT7Export.h"
#include "KT7WinTypes.h"

// The first place in buffer[0, length) holding the needle's text and its
// terminating zero byte (the text alone does not match), or null.
KT7_API char* Memstr(const char* buffer, size_t length, const char* needle);
// Write exactly one unit (2 or 4 bytes) with its byte order reversed; the
// length argument does not change what is written. Return null.
KT7_API void* Memcpy(void* destination, const uint16_t* unit, int length);
KT7_API void* Memcpy(void* destination, const uint32_t* unit, int length);
// Copies `lengthBytes` bytes, then reverses the byte order of every whole
// 16-bit unit of the copy (an odd last byte stays as copied). Returns null.
KT7_API void* WMemcpy(void* destination, const WCHAR* source, int lengthBytes);
// Reverses the byte order of `count` units in place (nothing below 1).
KT7_API void* TransWchar(WCHAR* units, int count);
