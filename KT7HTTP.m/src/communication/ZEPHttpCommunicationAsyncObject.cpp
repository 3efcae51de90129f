/*
 * Stands between an HTTP client and the caller's async object for one request, passing each
 * callback on. The first receive call checks the answer's headers; later pieces go on as they come
 * or, in SIDL mode, are gathered and cut into whole packets. A call with null data and zero length
 * ends the answer and gives up the communication object, after which receive calls fail.
 */
#include <cstdlib>
#include <cstring>

#include "QVNSysAsyncObject.h"
#include "QVNSysHTTPCommunication.h"
#include "QVNSysTrace.h"
#include "ZEPHttpCommunicationAsyncObjectInternal.h"
#include "ZEPHttpTools.h"
#include "ZEPThreadHttpDownload.h"

#define COMM_ID() (QVNSysHTTPCommunication::_DriverID.load(std::memory_order_relaxed))

ZEPHttpCommunicationAsyncObject::ZEPHttpCommunicationAsyncObject(QVNSysAsyncObject* caller,
                                                                 QVNSysHTTPCommunication* communication)
    : _Caller(caller), _Communication(communication), _FirstCallBack(true), _Trace(nullptr) {
  if (_Caller) _Caller->AddRef();
  if (_Communication) _Communication->AddRef();
  GetHttpTrace(&_Trace);
}

ZEPHttpCommunicationAsyncObject::~ZEPHttpCommunicationAsyncObject() {
  QVNSysTraceDestroy__(_Trace);
  if (_Caller) _Caller->Release();
  // Null when the end call in ReceiveCallBack has already released it, so the reference is dropped
  // just once.
  if (_Communication) _Communication->Release();
}

bool ZEPHttpCommunicationAsyncObject::IsChunkedSend() { return _Caller ? _Caller->IsChunkedSend() : false; }
bool ZEPHttpCommunicationAsyncObject::IsAsynchronous() { return _Caller ? _Caller->IsAsynchronous() : false; }
bool ZEPHttpCommunicationAsyncObject::StatusCallBack(int kind, void* info) {
  return _Caller ? _Caller->StatusCallBack(kind, info) : false;
}
HRESULT ZEPHttpCommunicationAsyncObject::ProgressCallBack(int kind, void* info) {
  if (_Caller) _Caller->ProgressCallBack(kind, info);
  // The caller's own result is dropped; the client gets E_NOTIMPL either way.
  return E_NOTIMPL;
}

HRESULT ZEPHttpCommunicationAsyncObject::SendCallBack(int, ZEPHttpUploadRecord* record) {
  if (!record || !_Caller || record->status < 0) return E_FAIL;
  ZEPHttpUploadRecord piece;
  // The caller fills a zeroed record of its own, and only the piece's length and pointer are
  // copied back, so it neither sees nor changes the client's other fields.
  memset(&piece, 0, sizeof piece);
  HRESULT hr = _Caller->SendCallBack(0, &piece);
  record->pieceLength = piece.pieceLength;
  record->pieceData = piece.pieceData;
  return hr;
}

HRESULT ZEPHttpCommunicationAsyncObject::ReceiveCallBack(int id, ZEPHttpDownloadChunkRecord* record) {
  if (!record || !_Caller || !_Communication) return E_FAIL;
  if (record->data && _Trace)
    _Trace->Info("[%08u]\tZEPHttpCommunicationAsyncObject::ReceiveCallBack (SIDL CB RCV Buffer=<0x%p>)", COMM_ID(),
                 static_cast<void*>(record->data));
  const bool end = !record->data && record->pieceLength == 0;
  // The member is set to null on the end call, so the rest of the method works through this local
  // pointer until its Release.
  QVNSysHTTPCommunication* communication = _Communication;
  ZEPHttpDownloadChunkRecord copy = *record;
  HRESULT hr;
  // The pair is read under the lock of its writers: the caller's thread
  // may empty it (GetError) or set it while this worker passes it on.
  auto passError = [&] {
    ZEPUnicodeString catalog, key;
    communication->CopyError(catalog, key);
    _Caller->_ErrorCatalog = catalog;
    _Caller->_ErrorKey = key;
  };
  // The first call may also be the end call, so an answer without a body has its headers checked
  // too.
  if (_FirstCallBack) {
    if (communication->_Dump) communication->DumpAnswerHeaders();
    HRESULT check = communication->_SkipHeaderChecks ? 0 : communication->CheckResponseHeader();
    if (check < 0) {
      _FirstCallBack = false;
      communication->_Failed = 1;
      // Kept so that the plain path below puts the same failure into the record of later calls.
      communication->_LastResult = check;
      copy.result = check;
      passError();
      hr = _Caller->ReceiveCallBack(id, &copy);
      if (end) {
        _Communication = nullptr;
        communication->Release();
      }
      return hr;
    }
  }
  _FirstCallBack = false;
  if (communication->_SidlMode && copy.data) {
    // The pieces join the object's receive buffer; each whole answer packet
    // goes to the caller as one piece of its own.
    hr = communication->AppendToReceiveBuffer(copy.data, copy.pieceLength);
    // The buffer now holds the bytes, so the piece is freed here and the client's pointer cleared
    // to keep it from being used again.
    free(record->data);
    record->data = nullptr;
    // One piece may complete several packets or none: one that ends a packet and holds another
    // whole one gives two calls to the caller, while half a packet gives none and returns 0.
    while (hr == 0) {
      HRESULT whole = communication->IsPacketInBuffer();
      if (whole != 1) {
        if (whole < 0) hr = whole;
        break;
      }
      hr = communication->StoreNextPacketFromBuffer();
      // An error ends the loop through its condition; a packet that leaves nothing to serve is
      // passed over and the next one is tried.
      if (hr != 0 || communication->_ServedPos >= communication->_ServedSize) continue;
      uint64_t n = communication->_ServedSize - communication->_ServedPos;
      ZEPHttpDownloadChunkRecord packet = copy;
      packet.data = static_cast<char*>(malloc(n));
      if (!packet.data) {
        hr = E_OUTOFMEMORY;
        break;
      }
      memcpy(packet.data, communication->_Served + communication->_ServedPos, n);
      packet.pieceLength = static_cast<uint32_t>(n);
      // Marks the packet as consumed before the caller runs, since its bytes go out in the copy.
      communication->_ServedPos = communication->_ServedSize;
      hr = _Caller->ReceiveCallBack(id, &packet);
    }
    // No further call carries this failure to the caller; it shows in the error pair, _Failed and
    // the returned value.
    if (hr < 0) {
      communication->_Failed = 1;
      passError();
    }
    return hr;
  }
  if (communication->_LastResult != 0) {
    copy.result = communication->_LastResult;
    passError();
  }
  if (copy.data && copy.pieceLength) communication->Dump("HTTPAnswer", copy.data, copy.pieceLength);
  hr = _Caller->ReceiveCallBack(id, &copy);
  if (end) {
    _Communication = nullptr;
    communication->Release();
  }
  return hr;
}
