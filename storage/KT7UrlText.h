#pragma once
// Small text helpers for paths that may be URLs. Internal to the library.
#include <string>

#include "ZEPUnicodeString.h"

// 64 for a path that begins with "https://", 32 for one that begins with
// "http://" (letter case ignored), else 1. Only the beginning counts: a
// local path or a URL that holds another URL further on keeps its type.
int KT7UrlPathType(const ZEPUnicodeString& path);
int KT7UrlPathType(const char* path);

// The text for trace lines: the user information of a URL
// ("scheme://user:password@host...") is replaced by "***", so neither the
// name nor the password reaches a trace. Other texts are returned as they
// are.
std::string KT7MaskUrlForTrace(const std::string& text);
