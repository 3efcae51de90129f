#pragma once
// The attributes of clang's lock checker (-Wthread-safety): a lock type
// says it is a capability, a field names the lock that guards it, a
// function the locks it needs, takes or gives up. Under other compilers
// they expand to nothing. Public, because the lock types of the threading
// library carry them in their own public headers.

#if defined(__clang__)
#define KT7_TSA(x) __attribute__((x))
#else
#define KT7_TSA(x)
#endif

#define KT7_CAPABILITY(x) KT7_TSA(capability(x))
#define KT7_SCOPED_CAPABILITY KT7_TSA(scoped_lockable)
#define KT7_GUARDED_BY(x) KT7_TSA(guarded_by(x))
#define KT7_PT_GUARDED_BY(x) KT7_TSA(pt_guarded_by(x))
#define KT7_REQUIRES(...) KT7_TSA(requires_capability(__VA_ARGS__))
#define KT7_REQUIRES_SHARED(...) KT7_TSA(requires_shared_capability(__VA_ARGS__))
#define KT7_ACQUIRE(...) KT7_TSA(acquire_capability(__VA_ARGS__))
#define KT7_ACQUIRE_SHARED(...) KT7_TSA(acquire_shared_capability(__VA_ARGS__))
#define KT7_RELEASE(...) KT7_TSA(release_capability(__VA_ARGS__))
#define KT7_RELEASE_SHARED(...) KT7_TSA(release_shared_capability(__VA_ARGS__))
#define KT7_RELEASE_GENERIC(...) KT7_TSA(release_generic_capability(__VA_ARGS__))
#define KT7_TRY_ACQUIRE(...) KT7_TSA(try_acquire_capability(__VA_ARGS__))
#define KT7_EXCLUDES(...) KT7_TSA(locks_excluded(__VA_ARGS__))
#define KT7_ASSERT_CAPABILITY(x) KT7_TSA(assert_capability(x))
#define KT7_ACQUIRED_AFTER(...) KT7_TSA(acquired_after(__VA_ARGS__))
#define KT7_RETURN_CAPABILITY(x) KT7_TSA(lock_returned(x))
#define KT7_NO_THREAD_SAFETY_ANALYSIS KT7_TSA(no_thread_safety_analysis)
