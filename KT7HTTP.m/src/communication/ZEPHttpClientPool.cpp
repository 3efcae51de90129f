/*
 * Lends file clients through a blocking queue that is built once and shared by the process.
 * GetPool publishes a pool only if its queue exists, so Take, Give and IdleCount use the queue
 * without a null test. A borrower must Give back what it took, or later callers of Take may wait
 * forever.
 */
#include "ZEPHttpClientPool.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "QVNBwkDataQueue.h"
#include "ZEPHttpClient.h"

ZEPHttpFileClientFactory::~ZEPHttpFileClientFactory() = default;
ZEPHttpFileClient* ZEPHttpFileClientFactory::Create() { return new (std::nothrow) ZEPHttpFileClient(); }
void ZEPHttpFileClientFactory::Destroy(ZEPHttpFileClient* client) { delete client; }

int ZEPHttpClientPool::ConfiguredSize() {
  static const int size = [] {
    const char* text = getenv("QVNSysHTTPCommunicationPoolSize");
    int n = text ? atoi(text) : 0;
    // Out-of-range settings are not clamped: "8" gives 8, but "12", "0" and "abc" all give 4.
    return n >= 1 && n <= 8 ? n : 4;
  }();
  return size;
}

ZEPHttpClientPool* ZEPHttpClientPool::GetPool() {
  static std::mutex poolMutex;
  static std::atomic<ZEPHttpClientPool*> pool{nullptr};
  // Every kind-2 request asks twice (take and give back): once the pool is
  // built it is read without the mutex, which only guards the building (a
  // failed building is tried again by the next caller).
  ZEPHttpClientPool* built = pool.load(std::memory_order_acquire);
  if (built) return built;
  std::lock_guard<std::mutex> lock(poolMutex);
  // Another thread may have finished building while this one waited for the mutex; the mutex
  // already orders this read, so relaxed is enough.
  built = pool.load(std::memory_order_relaxed);
  if (!built) {
    auto* made = new (std::nothrow) ZEPHttpClientPool(ConfiguredSize());
    if (made && made->_Queue) {
      built = made;
      pool.store(built, std::memory_order_release);
    } else {
      delete made;
    }
  }
  return built;
}

ZEPHttpClientPool::ZEPHttpClientPool(int size) : _Queue(QVNBwkDataQueue::CreateEmptyQueue(1, 0)) {
  if (!_Queue) return;
  for (int i = 0; i < size; ++i) {
    ZEPHttpFileClient* client = _Factory.Create();
    // A client that cannot be made or queued is dropped, so the pool may start with fewer than
    // size.
    if (client && _Queue->PushFirst(client, -1) != 0) _Factory.Destroy(client);
  }
}

ZEPHttpClientPool::~ZEPHttpClientPool() {
  if (!_Queue) return;
  void* item = nullptr;
  while (_Queue->GetCurrentLength() > 0 && _Queue->PopLast(&item, 0) == 0)
    _Factory.Destroy(static_cast<ZEPHttpFileClient*>(item));
  _Queue->Release();
}

ZEPHttpFileClient* ZEPHttpClientPool::Take() {
  void* item = nullptr;
  if (_Queue->PopLast(&item, -1) != 0) return nullptr;
  return item ? static_cast<ZEPHttpFileClient*>(item) : _Factory.Create();
}

void ZEPHttpClientPool::Give(ZEPHttpFileClient* client) {
  if (!client) return;
  // The queue did not take the client, so it is destroyed here rather than leaked.
  if (_Queue->PushFirst(client, -1) != 0) _Factory.Destroy(client);
}

int ZEPHttpClientPool::IdleCount() { return _Queue->GetCurrentLength(); }
