#include "ZEPHttpRefCounted.h"

ZEPHttpRefCounted::~ZEPHttpRefCounted() = default;

uint32_t ZEPHttpRefCounted::AddRef() { return m_cRef.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t ZEPHttpRefCounted::Release() {
  // acq_rel: the deleting holder must see every write the other holders made
  // before they let go.
  uint32_t before = m_cRef.fetch_sub(1, std::memory_order_acq_rel);
  if (before < 2) {
    delete this;
    return 0;
  }
  return before - 1;
}
