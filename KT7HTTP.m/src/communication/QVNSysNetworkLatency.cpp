#include <cstdint>
#include <new>

#include "QVNSysHTTPCommunication.h"
#include "QVNSysHTTPCommunicationInfo.h"
#include "QVNSysNetworkEventsInternal.h"

HRESULT QVNSysNetworkMeasureAll() {
  // A client of its own for the job; without a URL the network test goes to
  // the backup server of the communication services.
  QVNSysHTTPCommunication* com = new (std::nothrow) QVNSysHTTPCommunication(1);
  QVNSysHTTPCommunicationInfo* info = QVNSysHTTPCommunicationInfo::GetQVNSysHTTPCommunicationInfo();
  HRESULT hr = E_FAIL;
  if (com && info) {
    info->AddRef();
    uint64_t loss = 0, latency = 0;
    hr = com->Ping(5, &loss, &latency);
    info->SetM1Latency(latency, loss, hr);
    uint64_t rate = 0;
    hr = com->Download(0, &rate);
    info->SetM1Download(rate, hr);
    rate = 0;
    hr = com->Upload(0, &rate);
    info->SetM1Upload(rate, hr);
    info->Release();
  }
  if (com) com->Release();
  return hr;
}
