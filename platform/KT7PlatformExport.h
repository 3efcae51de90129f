#pragma once
// Symbol visibility of the platform layer: everything is hidden unless marked.
#include "KT7Win32Names.h"

#define KT7PLATFORM_API __attribute__((visibility("default")))
// Test hooks and what only white-box tests call: exported only by a build
// with test hooks (KT7_TEST_HOOKS), hidden in a release build.
#ifdef KT7_TEST_HOOKS
#define KT7PLATFORM_TEST_API KT7PLATFORM_API
#else
#define KT7PLATFORM_TEST_API
#endif
