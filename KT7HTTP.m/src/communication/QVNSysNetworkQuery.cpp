/*
 * Reads the connectivity state afresh on each call and reduces its address and default-route flags
 * to one yes or no.
 */
#include "QVNSysNetworkQuery.h"

#include "KT7NetWatch.h"
#include "KT7WinError.h"

HRESULT QVNSysNetworkQuery(bool& connected, int mode) {
  connected = false;
  if (mode != 1 && mode != 2) return E_FAIL;
  KT7ConnectivityState state;
  HRESULT hr = KT7ReadConnectivity(&state);
  if (FAILED(hr)) return hr;
  bool up = state.ipv4Address || state.ipv6Address;
  // Mode 2 also wants a default route, of either family: an IPv4 address with only an IPv6 route
  // gives true.
  connected = mode == 1 ? up : up && (state.ipv4DefaultRoute || state.ipv6DefaultRoute);
  return S_OK;
}

HRESULT QVNSysIsNetworkConnected(bool& connected) { return QVNSysNetworkQuery(connected, 1); }

HRESULT QVNSysIsInternetConnected(bool& connected) { return QVNSysNetworkQuery(connected, 2); }
