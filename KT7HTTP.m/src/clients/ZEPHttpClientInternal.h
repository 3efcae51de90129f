#pragma once
// Private to the client objects: the construction of each driver kind the
// driver switch can ask for.
#include "ZEPHttpDriver.h"

// A new driver of kind `letter` ('W', 'D', 's', 'z', 'Z') holding one
// reference, or null when that kind cannot be built. `current` is the
// driver being replaced (null for a client's first driver); the TLS driver
// continues its state.
ZEPHttpDriver* ZEPHttpClientBuildDriver(char letter, ZEPHttpDriver* current, const char* userAgent,
                                        unsigned short major, unsigned short minor);

// The WebSocket kinds ('z' over the library's own sockets, 'Z' over
// WinInet's WebSocket calls). Null for a kind this build does not carry:
// the switch then keeps the current driver, so a ws:// request fails in the
// current driver's URL analysis instead of reaching a wrong transport.
// `first` and `second` are the two numbers of the driver's constructor.
ZEPHttpDriver* ZEPHttpClientBuildWebSocketDriver(char letter, const char* userAgent, unsigned short first,
                                                 unsigned short second);
