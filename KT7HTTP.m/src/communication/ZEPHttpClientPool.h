#pragma once
// The process-wide pool of file clients that communication objects of kind 2
// borrow: built on first use, filled with QVNSysHTTPCommunicationPoolSize
// clients (read once; 1 to 8, else 4), never freed by the library.
//
// Take hands out the oldest idle client and waits without limit while none
// is idle; Give puts a client back. A client is used by one borrower at a
// time.
#include "KT7Export.h"
#include "KT7WinTypes.h"

class ZEPHttpFileClient;
class QVNBwkDataQueue;

class KT7_API ZEPHttpFileClientFactory {
 public:
  virtual ~ZEPHttpFileClientFactory();
  virtual ZEPHttpFileClient* Create();
  virtual void Destroy(ZEPHttpFileClient* client);
};

class KT7_API ZEPHttpClientPool {
 public:
  // The pool, or null when it could not be built.
  static ZEPHttpClientPool* GetPool();
  // The size the pool was built with (the setting, or 4).
  static int ConfiguredSize();

  // An idle client (the factory makes one when the queue gives none), or
  // null when the pool cannot give one.
  ZEPHttpFileClient* Take();
  // Back into the pool; null is ignored.
  void Give(ZEPHttpFileClient* client);
  // Clients now idle.
  int IdleCount();

  ~ZEPHttpClientPool();

 private:
  explicit ZEPHttpClientPool(int size);
  ZEPHttpClientPool(const ZEPHttpClientPool&) = delete;
  ZEPHttpClientPool& operator=(const ZEPHttpClientPool&) = delete;

  QVNBwkDataQueue* _Queue;
  ZEPHttpFileClientFactory _Factory;
};
