#pragma once
// Inside the network jobs: the connectivity rules and the latency
// measurement, each run by its job's thread.
#include "KT7WinError.h"
#include "KT7WinTypes.h"

// Traces a connectivity change and calls the registered callbacks by the
// rules of QVNSysNetworkEvents.h.
void QVNSysNetworkConnectivityChanged(DWORD flags);

// Measures ping, download and upload against the server and stores them in
// the measurement record. The result of the last measurement, or E_FAIL
// without the record (nothing is measured then).
HRESULT QVNSysNetworkMeasureAll();
