#pragma once
// The callback worker ("HttpCallback"): sends a request handed to it by a
// driver whose callback object is asynchronous, pops the records of the
// answer and hands each one to the callback object. Pooled, never stopped.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "KT7WinTypes.h"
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
  int SetQueue(QVNBwkDataQueue* queue);
  int Start(bool start);
  // Ends the delivery; a pop waiting for the next record is woken.
  int Stop();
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
  QVNBwkDataQueue* _Queue;
  std::mutex _QueueLock;  // Stop closes the queue from the driver's thread
  ZEPEvent* _Event;
  ZEPHttpDriverBase* _Driver;
  int _Mode;
};
