#pragma once
// Events of the threading library.
//
// Events are manual-reset: once set, an event stays set, and releases every
// waiter, until it is reset. The callers of the library reset their events
// themselves after a wait ("wait on the event and reset it") or before an
// operation whose completion they wait for.
#include "KT7WinTypes.h"
#include "ZEPSysMultiThreadingExport.h"

// Opaque event object; made by CreateZEPEvent, freed by DeleteZEPEvent.
struct ZEPEvent;

// Results of WaitForSingleEvent.
#define ZEPEVENT_SIGNALED 0
#define ZEPEVENT_TIMEOUT 1001
#define ZEPEVENT_FAILED (-1)

// Makes an event, set when `initialState` is not 0. Null when it cannot be
// made.
ZEPMT_API ZEPEvent* CreateZEPEvent(int initialState);
// Frees the event. Nobody may wait on it any more. Null is allowed.
ZEPMT_API void DeleteZEPEvent(ZEPEvent* event);
// Sets / resets the event. 0, or -1 for a null event.
ZEPMT_API int SetZEPEvent(ZEPEvent* event);
ZEPMT_API int ResetZEPEvent(ZEPEvent* event);
// Waits until the event is set or `milliseconds` have passed (-1: without
// limit). Gives 0 when the event is set (it stays set), 1001 on time-out,
// and -1 for a null event or another negative time. The event is not
// changed by the wait.
ZEPMT_API int WaitForSingleEvent(ZEPEvent* event, int milliseconds);
