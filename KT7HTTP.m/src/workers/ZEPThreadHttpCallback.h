#pragma once
// The callback worker ("HttpCallback"): sends a request handed to it by a
// driver whose callback object is asynchronous, pops the records of the
// answer and hands each one to the callback object. Pooled, never stopped.
#include <atomic>
#include <cstdint>
#include <memory>

#include "KT7LocksInternal.h"
#include "KT7WinTypes.h"
#include "ZEPHttpRecordBoundInternal.h"
#include "ZEPThreads.h"

class QVNBwkDataQueue;
class QVNSysTrace;
class ZEPHttpDriverBase;
struct ZEPEvent;

class ZEPThreadHttpCallback : public ZEPThreads {
 public:
  ZEPThreadHttpCallback();
  ~ZEPThreadHttpCallback() override;

  void Bind(ZEPHttpDriverBase* driver);
  // The queue the records come from (one reference); null gives E_FAIL.
  // With the bound of the download worker that fills it, the records taken
  // out are counted there, so that the download worker reads on.
  int SetQueue(QVNBwkDataQueue* queue, std::shared_ptr<ZEPHttpRecordBound> bound = nullptr) KT7_EXCLUDES(_QueueLock);
  int Start(bool start);
  // Ends the delivery; a pop waiting for the next record is woken, and so
  // is a download worker waiting for room.
  int Stop() KT7_EXCLUDES(_QueueLock);
  int Terminate();

  std::atomic<uint8_t> _Running;
  std::atomic<uint8_t> _Start;
  std::atomic<uint8_t> _Stop;
  std::atomic<uint8_t> _Delivered;
  std::atomic<uint8_t> _Pending{0};

 protected:
  DWORD ThreadBody() override;

 private:
  QVNSysTrace* _Trace;
  // The pass takes both once the request is sent; Stop closes them from
  // the driver's thread.
  kt7::Mutex _QueueLock;
  QVNBwkDataQueue* _Queue KT7_GUARDED_BY(_QueueLock);
  std::shared_ptr<ZEPHttpRecordBound> _Bound KT7_GUARDED_BY(_QueueLock);
  ZEPEvent* _Event;
  ZEPHttpDriverBase* _Driver;
  int _Mode;
};
