#pragma once
// The reference-counted root of the HTTP stack's shared objects (drivers,
// requests, asynchronous states, callback objects, performance callbacks,
// communication objects).
//
// The creator holds the first reference (the count starts at 1). AddRef is
// an atomic increment; Release is an atomic decrement, and the caller whose
// decrement found the count below 2 held the last reference and deletes the
// object. Nothing else synchronises on the count, so an object may be handed
// between threads freely as long as every holder owns its reference.
#include <atomic>
#include <cstdint>

#include "KT7Export.h"

class KT7_API ZEPHttpRefCounted {
 public:
  ZEPHttpRefCounted() : m_cRef(1) {}
  // A copy is a new object with a single holder; the source's count is its
  // own business.
  ZEPHttpRefCounted(const ZEPHttpRefCounted&) : m_cRef(1) {}
  ZEPHttpRefCounted& operator=(const ZEPHttpRefCounted&) { return *this; }
  virtual ~ZEPHttpRefCounted();

  // Both return the count after the change (0 once the object is gone).
  uint32_t AddRef();
  uint32_t Release();
  uint32_t GetRefCount() const { return m_cRef.load(std::memory_order_acquire); }

 protected:
  std::atomic<uint32_t> m_cRef;
};
