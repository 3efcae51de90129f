#pragma once
// The adapter between a client's callback interface and the caller's
// QVNSysAsyncObject of a communication object: made for one request, it
// forwards the progress calls, feeds the body from the caller's pieces, and
// checks the answer on its first piece before handing pieces on.
#include "ZEPHttpAsyncObject.h"

class QVNSysAsyncObject;
class QVNSysHTTPCommunication;
class QVNSysTrace;

class ZEPHttpCommunicationAsyncObject : public ZEPHttpAsyncObject {
 public:
  // Takes a reference to both objects.
  ZEPHttpCommunicationAsyncObject(QVNSysAsyncObject* caller, QVNSysHTTPCommunication* communication);
  ~ZEPHttpCommunicationAsyncObject() override;

  bool IsChunkedSend() override;
  bool IsAsynchronous() override;
  bool StatusCallBack(int kind, void* info) override;
  HRESULT ProgressCallBack(int kind, void* info) override;
  HRESULT SendCallBack(int id, ZEPHttpUploadRecord* record) override;
  HRESULT ReceiveCallBack(int id, ZEPHttpDownloadChunkRecord* record) override;

 private:
  QVNSysAsyncObject* _Caller;
  QVNSysHTTPCommunication* _Communication;
  bool _FirstCallBack;
  QVNSysTrace* _Trace;
};
