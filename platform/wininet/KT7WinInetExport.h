#pragma once
// Symbol visibility of the WinInet layer: everything is hidden unless marked.
// The entry points are C functions exported under prefixed names
// (KT7Win32Names.h); looked up by name in the "wininet" module they answer
// to their plain WinInet names.
#include "KT7Win32Names.h"

#define KT7WININET_API __attribute__((visibility("default")))
