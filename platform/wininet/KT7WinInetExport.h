#pragma once
// Symbol visibility of the WinInet layer: everything is hidden unless marked.
// The entry points keep their plain C names so that callers looking them up
// by name in the "wininet" module find them.
#define KT7WININET_API __attribute__((visibility("default")))
