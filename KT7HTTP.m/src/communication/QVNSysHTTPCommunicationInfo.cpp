/*
 * Holds the latest latency, download and upload figures in one shared object. The setters write
 * the values first and the result last; the getters copy the values and then return the result,
 * without waiting for a writer. Values are copied out whatever the result, so a caller has to look
 * at the result before using them.
 */
#include "QVNSysHTTPCommunicationInfo.h"

#include <new>

QVNSysHTTPCommunicationInfo::QVNSysHTTPCommunicationInfo()
    : _LatencyResult(E_FAIL),
      _Latency(0),
      _Loss(0),
      _DownloadResult(E_FAIL),
      _Download(0),
      _UploadResult(E_FAIL),
      _Upload(0) {}

QVNSysHTTPCommunicationInfo* QVNSysHTTPCommunicationInfo::GetQVNSysHTTPCommunicationInfo() {
  // The static is initialised once, even when threads race for the first call. A failed allocation
  // is kept too: later calls return the same null.
  static QVNSysHTTPCommunicationInfo* const info = new (std::nothrow) QVNSysHTTPCommunicationInfo();
  return info;
}

// Results are relaxed stores (the values carry their own atomicity); the
// value a reader sees may belong to the measurement before or after the
// result it sees.
HRESULT QVNSysHTTPCommunicationInfo::GetM1Latency(uint64_t* latency, uint64_t* loss) const {
  if (latency) *latency = _Latency.load();
  if (loss) *loss = _Loss.load();
  return _LatencyResult.load(std::memory_order_relaxed);
}

HRESULT QVNSysHTTPCommunicationInfo::GetM1Download(uint64_t* value) const {
  if (value) *value = _Download.load();
  return _DownloadResult.load(std::memory_order_relaxed);
}

HRESULT QVNSysHTTPCommunicationInfo::GetM1Upload(uint64_t* value) const {
  if (value) *value = _Upload.load();
  return _UploadResult.load(std::memory_order_relaxed);
}

// The return value is 0 even for a failed measurement: the failure is kept in the stored result.
HRESULT QVNSysHTTPCommunicationInfo::SetM1Latency(uint64_t latency, uint64_t loss, HRESULT result) {
  _Latency.exchange(latency);
  _Loss.exchange(loss);
  _LatencyResult.store(result, std::memory_order_relaxed);
  return 0;
}

HRESULT QVNSysHTTPCommunicationInfo::SetM1Download(uint64_t value, HRESULT result) {
  _Download.exchange(value);
  _DownloadResult.store(result, std::memory_order_relaxed);
  return 0;
}

HRESULT QVNSysHTTPCommunicationInfo::SetM1Upload(uint64_t value, HRESULT result) {
  _Upload.exchange(value);
  _UploadResult.store(result, std::memory_order_relaxed);
  return 0;
}
