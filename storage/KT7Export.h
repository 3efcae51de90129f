#pragma once
// Symbol visibility of KT7HOLDBAY: the library's boundary is what carries
// KT7_API; everything else stays hidden.
#define KT7_API __attribute__((visibility("default")))
#define KT7_CAPI extern "C" __attribute__((visibility("default")))
// Test hooks and the internals that white-box tests call: exported only by a
// build with test hooks (KT7_TEST_HOOKS, on with the tests), hidden in a
// release build, where no installed header declares them.
#ifdef KT7_TEST_HOOKS
#define KT7_TEST_API KT7_API
#define KT7_TEST_CAPI KT7_CAPI
#else
#define KT7_TEST_API
#define KT7_TEST_CAPI extern "C"
#endif
