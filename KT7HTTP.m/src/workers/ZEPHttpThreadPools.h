#pragma once
// The two process-wide worker pools. Each is built on first use, pre-filled
// with GetZEPHttpPoolSize workers and never freed (pooled workers may still
// wait on their events while the process ends).
#include <atomic>

#include "KT7WinTypes.h"

class QVNBwkDataQueue;
class ZEPThreadHttpDownload;
class ZEPThreadHttpCallback;

class ZEPHttpDownloadThreadPool {
 public:
  explicit ZEPHttpDownloadThreadPool(int size);
  // Waits without limit for an idle worker; builds one should the pop
  // yield nothing.
  ZEPThreadHttpDownload* Take();
  int GiveBack(ZEPThreadHttpDownload* worker);
  int Size() const { return _Size; }

 private:
  QVNBwkDataQueue* _Idle;
  int _Size;
  // The worker given back last, while nobody waits for one: the next
  // request takes it again instead of the one idle longest. Requests that
  // follow each other then keep one worker, whose thread, stack and
  // allocator caches are still warm and which the scheduler still has
  // near the caller; taking them in turn woke a cold thread for each. Once
  // takers wait, every worker goes through the queue, oldest taker first
  // once it has slept the queue's hand-over grace.
  std::atomic<ZEPThreadHttpDownload*> _Last{nullptr};
  std::atomic<int> _Waiting{0};
};

class ZEPHttpCallbackThreadPool {
 public:
  explicit ZEPHttpCallbackThreadPool(int size);
  ZEPThreadHttpCallback* Take();
  int GiveBack(ZEPThreadHttpCallback* worker);
  int Size() const { return _Size; }

 private:
  QVNBwkDataQueue* _Idle;
  int _Size;
};

// The stateless process object through which drivers take and give back
// workers. Get() is null only when the pools cannot be built.
class ZEPHttpThreadPools {
 public:
  static ZEPHttpThreadPools* Get();
  ZEPHttpDownloadThreadPool* Download();
  ZEPHttpCallbackThreadPool* Callback();
};
