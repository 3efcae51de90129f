#pragma once
// The two process-wide worker pools. Each is built on first use, pre-filled
// with GetZEPHttpPoolSize workers and never freed (pooled workers may still
// wait on their events while the process ends).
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
