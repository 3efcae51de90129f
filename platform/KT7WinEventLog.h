#pragma once
// Event-log subscriptions in the Win32 shape (EvtSubscribe, EvtClose).
//
// There is no system event log: a channel is a folder. QVN_QORV_EVENT_SPOOL
// names the folder that holds the channels; without it they live in
// "kt7-events" of the user's runtime folder (KT7GetRuntimeFolder), made
// with mode 0700, with each channel's folder made on first use. A program
// logs an event by moving (or writing and closing) one file into the
// channel's folder: an XML record whose System element holds the EventID,
// the Task and the Provider's Name, as
//   <Event><System><Provider Name='P'/><EventID>257</EventID>
//   <Task>2</Task></System></Event>
// Files whose name begins with '.' are not events (write there, then move).
//
// A subscription delivers the events of its channel that arrive after it
// was made and that match its query, one callback each, on a thread of the
// subscription's own. Only the query form
//   Event/System[(EventID=N)and(Task=N)]/Provider[@Name='P']
// is understood.
#include <string>

#include "KT7PlatformExport.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"

typedef HANDLE EVT_HANDLE;

typedef enum _EVT_SUBSCRIBE_NOTIFY_ACTION {
  EvtSubscribeActionError = 0,
  EvtSubscribeActionDeliver = 1,
} EVT_SUBSCRIBE_NOTIFY_ACTION;

// The record's handle given to the callback is null: records are not
// rendered.
typedef DWORD (*EVT_SUBSCRIBE_CALLBACK)(EVT_SUBSCRIBE_NOTIFY_ACTION action, PVOID context, EVT_HANDLE event);

#define EvtSubscribeToFutureEvents 1u

#define ERROR_EVT_INVALID_QUERY 15001u
#define ERROR_EVT_CHANNEL_NOT_FOUND 15007u

extern "C" {
// Subscribes to future events of `channelPath` matching `query`, delivered
// to `callback` with `context`. The session, the signal event and the
// bookmark must be null and the flags EvtSubscribeToFutureEvents (else
// ERROR_INVALID_PARAMETER). Null on failure with the last error
// ERROR_EVT_INVALID_QUERY (a query of another form),
// ERROR_EVT_CHANNEL_NOT_FOUND (no folder for the channel, or a channel name
// that is no plain folder name) or the system's error.
KT7PLATFORM_API EVT_HANDLE EvtSubscribe(EVT_HANDLE session, HANDLE signalEvent, LPCWSTR channelPath, LPCWSTR query,
                                        EVT_HANDLE bookmark, PVOID context, EVT_SUBSCRIBE_CALLBACK callback,
                                        DWORD flags);
// Ends a subscription: once it returns no callback runs any more (unless it
// is called from the callback itself, which then ends its own delivery).
KT7PLATFORM_API BOOL EvtClose(EVT_HANDLE object);
}

// The folder of a channel, for the programs that log events (empty when the
// runtime folder cannot be had).
KT7PLATFORM_API std::string KT7EventChannelFolder(const std::string& channel);
