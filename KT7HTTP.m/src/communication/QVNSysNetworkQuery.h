#pragma once
// Whether the machine is on a network, or on the Internet.
//
// On Linux no connectivity service answers these questions, so the library
// judges from the interfaces and routes themselves, without sending any
// traffic: "connected" means an interface that is up and running, is not a
// loopback, and carries an IPv4 address or an IPv6 address that is not
// link-local; "Internet" adds a default route (IPv4 or IPv6). Both are cheap
// enough to ask before every request.
#include "KT7Export.h"
#include "KT7WinTypes.h"

// Out is false unless the query succeeds and finds a connection.
KT7_API HRESULT QVNSysIsNetworkConnected(bool& connected);
KT7_API HRESULT QVNSysIsInternetConnected(bool& connected);

// Mode 1: connected; mode 2: Internet; any other mode gives E_FAIL.
KT7_API HRESULT QVNSysNetworkQuery(bool& connected, int mode);
