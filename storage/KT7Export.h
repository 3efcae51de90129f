#pragma once
// Symbol visibility of KT7HOLDBAY: the library's boundary is what carries
// KT7_API; everything else stays hidden.
#define KT7_API __attribute__((visibility("default")))
#define KT7_CAPI extern "C" __attribute__((visibility("default")))
