#pragma once
// Process-wide caches of WinInet handles, shared by every WinInet driver.
//
//  - connection cache: one connection per host (case ignored), port and
//    session;
//  - request-handle cache: the request handles the drivers have open;
//  - session-and-connection handle cache: every session and connection
//    handle the drivers created, so that a request handle whose value has
//    meanwhile been handed out again for a session or a connection is
//    recognised and left alone;
//  - session cache: two tables of one session per user agent (case
//    ignored); the WinInet driver uses the first.
//
// Each table has its own mutex and no function holds two of them. The
// look-ups hand a handle out after the mutex is released: a clean-up
// running meanwhile may close it, and the WinInet call on it then fails
// with WinInet's own error. Insertions refuse an equal entry with E_FAIL,
// so two drivers that both missed a connection keep the second one
// uncached. Removals forget entries without closing handles (their owners
// close them); only the clean-ups close what they forget.
//
// A trace argument is a handle of the "HTTP" trace or null (no lines); the
// request id is printed at the head of each line.
#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinInet.h"
#include "KT7WinTypes.h"

class ZEPMutex;

// ---- connection cache ------------------------------------------------------
// The cached connection for host, port and session, or null.
KT7_API HINTERNET QVNSysGetConnection(const char* host, int port, HINTERNET session, unsigned int requestId);
// 0; E_INVALIDARG for a null host, session or connection or a port above
// 65535; E_OUTOFMEMORY; E_FAIL when an equal entry is already cached.
KT7_API HRESULT QVNSysSetConnection(const char* host, unsigned int port, HINTERNET session, HINTERNET connection,
                                    unsigned int requestId);
// Forgets every entry for host, port and session (the handle argument is
// only traced): 0, E_INVALIDARG (null host or session, port above 65535)
// or E_OUTOFMEMORY.
KT7_API HRESULT QVNSysDelConnection(const char* host, unsigned int port, HINTERNET session, HINTERNET connection,
                                    unsigned int requestId);
// Closes (without waiting and without the status callback) and forgets
// every cached connection; the closed handles also leave the
// session-and-connection handle cache. Returns 0.
KT7_API HRESULT QVNSysCleanAllconnection();

// ---- request-handle cache --------------------------------------------------
// 0; E_INVALIDARG for a null handle; E_OUTOFMEMORY; E_FAIL when present.
KT7_API HRESULT QVNSysSetHdlRequest(HINTERNET handle, void* trace, unsigned int requestId);
// Forgets every equal entry (none for a null handle): 0, or E_OUTOFMEMORY.
KT7_API HRESULT QVNSysDelHdlRequest(HINTERNET handle, void* trace, unsigned int requestId);

// ---- session-and-connection handle cache -----------------------------------
KT7_API HRESULT QVNSysSetHdlSessionConnection(HINTERNET handle, void* trace, unsigned int requestId);
KT7_API HRESULT QVNSysDelHdlSessionConnection(HINTERNET handle, void* trace, unsigned int requestId);
// True when the handle is cached; false (with an E_INVALIDARG line) for a
// null handle or a missing table.
KT7_API bool IsHdlInSessionConnection(HINTERNET handle, void* trace, unsigned int requestId);
// Forgets every entry without closing anything; returns 0.
KT7_API HRESULT QVNSysCleanAllHdlSessionConnection();

// ---- session cache ---------------------------------------------------------
// which = 1: the first table; 0: the second (any other non-zero value is
// taken as 1).
KT7_API HINTERNET QVNSysGetSession(const char* key, unsigned int requestId, char which);
// 0; E_INVALIDARG for a null key or session; E_OUTOFMEMORY; E_FAIL when an
// equal entry is already there.
KT7_API HRESULT QVNSysSetSession(const char* key, HINTERNET session, unsigned int requestId, char which);
// Removes the status callback of, closes and forgets every session of both
// tables; the closed handles also leave the session-and-connection handle
// cache. Returns 0.
KT7_API HRESULT QVNSysCleanAllSession();

// ---- process-wide locks of the HTTP stack ----------------------------------
// Serialises, across all WinInet drivers, the computer-name look-up, the
// creation of a request's asynchronous state and the forcing of WinInet's
// connected state.
KT7_API ZEPMutex& ZEPHttpComputerNameMutex();
// Guards the creation of each driver's trace handle and release event.
KT7_API ZEPMutex& ZEPHttpDriverMutex();
