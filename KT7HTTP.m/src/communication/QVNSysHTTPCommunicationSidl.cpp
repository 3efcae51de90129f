// The binary-packet mode of the communication object and the network test
// that runs on it. Until the packet layer is in place these refuse cleanly:
// the object stays in plain mode and nothing is sent.
#include "QVNSysHTTPCommunication.h"
#include "QVNSysTrace.h"

#define COMM_ID() (QVNSysHTTPCommunication::_DriverID.load(std::memory_order_relaxed))

HRESULT QVNSysHTTPCommunication::SetConnectionParameters(QVNBwkDico* dictionary) {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::SetConnectionParameters <0x%p, 0x%p>", COMM_ID(),
            static_cast<void*>(this), static_cast<void*>(dictionary));
  if (!dictionary) return E_FAIL;
  return E_NOTIMPL;
}

HRESULT QVNSysHTTPCommunication::SetSIDLMode(bool mode) {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::SetSIDLMode <%d>", COMM_ID(), mode ? 1 : 0);
  return E_NOTIMPL;
}

bool QVNSysHTTPCommunication::IsSIDLMode() {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::IsSIDLMode <%s>", COMM_ID(), _SidlMode ? "True" : "False");
  return _SidlMode != 0;
}

HRESULT QVNSysHTTPCommunication::WriteInt(int32_t) { return _Failed ? E_FAIL : E_NOTIMPL; }
HRESULT QVNSysHTTPCommunication::WriteInt64(int64_t) { return _Failed ? E_FAIL : E_NOTIMPL; }
HRESULT QVNSysHTTPCommunication::WriteDouble(double) { return _Failed ? E_FAIL : E_NOTIMPL; }
HRESULT QVNSysHTTPCommunication::WriteString(const ZEPUnicodeString&) { return _Failed ? E_FAIL : E_NOTIMPL; }
HRESULT QVNSysHTTPCommunication::ReadInt(int32_t*) { return E_FAIL; }
HRESULT QVNSysHTTPCommunication::ReadInt64(int64_t*) { return E_FAIL; }
HRESULT QVNSysHTTPCommunication::ReadDouble(double*) { return E_FAIL; }
HRESULT QVNSysHTTPCommunication::ReadString(ZEPUnicodeString&) { return E_FAIL; }

HRESULT QVNSysHTTPCommunication::Ping(int, uint64_t* loss, uint64_t* latency) {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::Ping", COMM_ID());
  if (loss) *loss = 0;
  if (latency) *latency = ~0ull;
  return E_NOTIMPL;
}

HRESULT QVNSysHTTPCommunication::Download(uint64_t, uint64_t* rate) {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::Download", COMM_ID());
  if (rate) *rate = 0;
  return E_NOTIMPL;
}

HRESULT QVNSysHTTPCommunication::Upload(uint64_t, uint64_t* rate) {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::Upload", COMM_ID());
  if (rate) *rate = 0;
  return E_NOTIMPL;
}

HRESULT QVNSysHTTPCommunication::NetworkTest(int) {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::NetworkTest", COMM_ID());
  return E_FAIL;
}
