#pragma once
// The caller's callback object of a communication object (kind 1): it is
// told of the request's progress, may feed the body piece by piece and
// receives the answer piece by piece, on the callback worker's thread.
//
// Its six operations follow those of ZEPHttpAsyncObject one to one; the
// library calls them through an adapter that also checks the answer and, on
// a failure, fills _ErrorCatalog and _ErrorKey before the last call.
#include "KT7Export.h"
#include "KT7WinTypes.h"
#include "ZEPHttpAsyncObject.h"
#include "ZEPUnicodeString.h"

class KT7_API QVNSysAsyncObject : public ZEPHttpRefCounted {
 public:
  QVNSysAsyncObject() = default;
  ~QVNSysAsyncObject() override;

  virtual bool IsChunkedSend() = 0;
  // True: the request is sent by the callback worker and the answer
  // arrives through ReceiveCallBack.
  virtual bool IsAsynchronous() = 0;
  virtual bool StatusCallBack(int kind, void* info) = 0;
  virtual HRESULT ProgressCallBack(int kind, void* info) = 0;
  virtual HRESULT SendCallBack(int id, ZEPHttpUploadRecord* record) = 0;
  // A copy of the driver's record; the data belong to the callee. Its
  // result field carries the answer check's failure, if any.
  virtual HRESULT ReceiveCallBack(int id, ZEPHttpDownloadChunkRecord* record) = 0;

  ZEPUnicodeString _ErrorCatalog;
  ZEPUnicodeString _ErrorKey;
};
