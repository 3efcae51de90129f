#pragma once
// The callback object a caller attaches to a client: it hands a request body
// over piece by piece and receives the answer record by record. The client
// passes it on to its driver; every holder keeps one reference.
//
// Its operations are called from the client's thread and from a callback
// worker, so an implementation must accept calls from either thread.
#include <cstdint>

#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPHttpRefCounted.h"

// One piece of an upload. The driver zeroes the record once before the first
// SendCallBack of an upload and passes the same record to every later one.
struct ZEPHttpUploadRecord {
  int32_t status;         // 0; the driver neither sets nor reads it
  uint64_t totalSent;     // bytes sent so far (the driver adds each piece)
  uint64_t reserved;      // used by neither side
  uint64_t pieceLength;   // length of the next piece, set by the callback
  const void* pieceData;  // the piece, owned by the callback object
};

// The record of one piece of an answer body, defined with the download
// workers that push it.
struct ZEPHttpDownloadChunkRecord;

class KT7_API ZEPHttpAsyncObject : public ZEPHttpRefCounted {
 public:
  ZEPHttpAsyncObject() = default;
  ~ZEPHttpAsyncObject() override;

  // True: the body comes in several pieces and goes out with chunked
  // framing. False: one SendCallBack gives the whole body.
  virtual bool IsChunkedSend() = 0;
  // True: a callback worker sends the request and delivers the answer, and
  // the verb returns at once.
  virtual bool IsAsynchronous() = 0;
  // Not called by the HTTP stack; adapters pass them on to the objects they
  // wrap. The defaults answer "not wanted" and E_NOTIMPL.
  virtual bool StatusCallBack(int kind, void* info);
  virtual HRESULT ProgressCallBack(int kind, void* info);
  // Fills pieceLength and pieceData with the next piece. A piece without
  // data or with length 0 ends the upload; a negative result stops it and is
  // what the send returns. `id` is always 0.
  virtual HRESULT SendCallBack(int id, ZEPHttpUploadRecord* record) = 0;
  // One record of the answer; its data then belongs to the callback object.
  // A negative result ends the delivery of that answer. `id` is always 0.
  virtual HRESULT ReceiveCallBack(int id, ZEPHttpDownloadChunkRecord* record) = 0;
};
