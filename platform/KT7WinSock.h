#pragma once
// Winsock in the shape the library's socket code calls, over POSIX sockets.
//
// What differs from the BSD calls, and why this layer exists:
//  - A socket is an int; no socket is INVALID_SOCKET (-1). Descriptor 0 is
//    a real socket once the standard input is closed, so 0 never means
//    "none".
//  - Failures leave a Winsock error number (WSAE*, 10000 and up) in a
//    thread-local last error (WSAGetLastError), mapped from errno, so that
//    code returning "the negated system error" returns the negated Winsock
//    number on every system.
//  - Sends never raise SIGPIPE in the host process (MSG_NOSIGNAL), sockets
//    are closed on exec (SOCK_CLOEXEC), interrupted calls are resumed (a
//    Winsock call is not interrupted by signals), and a receive or send
//    time-out reports WSAETIMEDOUT as Winsock does.
//  - Socket time-outs are given in milliseconds (a 4-byte DWORD), as
//    Winsock takes them; the layer turns them into timevals.
//  - Readiness waits use poll, never an fd_set bitmap (which overflows for
//    descriptors past 1,023); the Winsock-style select below keeps a list of
//    sockets and is built on poll too.
//  - Address families in settings are Windows numbers (AF_INET 2,
//    AF_INET6 23); KT7WsaFamilyFromWindows maps them to the system's.
//
// Names that the BSD interface has too (socket, connect, send, recv, ...)
// are in the namespace kt7wsa; the Winsock-only names are global.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <string>

#include "KT7PlatformExport.h"
#include "KT7WinTypes.h"

typedef int SOCKET;
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)

// shutdown() directions.
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

#ifndef MAKEWORD
#define MAKEWORD(lo, hi) ((WORD)(((BYTE)(lo)) | ((WORD)((BYTE)(hi))) << 8))
#endif

// Windows address-family numbers, as settings hold them.
#define KT7_WIN_AF_UNSPEC 0
#define KT7_WIN_AF_INET 2
#define KT7_WIN_AF_INET6 23

// Winsock error numbers.
#define WSA_NOT_ENOUGH_MEMORY 8
#define WSA_INVALID_PARAMETER 87
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETOOMANYREFS 10059
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAELOOP 10062
#define WSAENAMETOOLONG 10063
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSAENOTEMPTY 10066
#define WSAEUSERS 10068
#define WSAEDQUOT 10069
#define WSAESTALE 10070
#define WSAEREMOTE 10071
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSASYSCALLFAILURE 10107
#define WSATYPE_NOT_FOUND 10109
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[257];
  char szSystemStatus[129];
} WSADATA, *LPWSADATA;

// The poll record has the Winsock layout already (socket, events, revents).
typedef struct pollfd WSAPOLLFD;

// ioctlsocket commands: FIONREAD and FIONBIO of <sys/ioctl.h>.

extern "C" {
// Nothing to start or stop on this system: both succeed. WSAStartup fills
// the record (the version asked for, capped at 2.2) and gives WSAEFAULT for
// a null record.
KT7PLATFORM_API int WSAStartup(WORD versionRequested, LPWSADATA data);
KT7PLATFORM_API int WSACleanup(void);

// The calling thread's Winsock error (0 at thread start).
KT7PLATFORM_API int WSAGetLastError(void);
KT7PLATFORM_API void WSASetLastError(int error);

// 0, or SOCKET_ERROR with the last error set.
KT7PLATFORM_API int closesocket(SOCKET s);
// FIONREAD (bytes that can be read without blocking) and FIONBIO (non-zero:
// non-blocking). The argument is a 32-bit unsigned value, as Winsock's.
KT7PLATFORM_API int ioctlsocket(SOCKET s, long cmd, ULONG* argp);
// poll with the time-out in milliseconds (negative: no limit); a wait
// interrupted by a signal goes on for the time that is left.
KT7PLATFORM_API int WSAPoll(WSAPOLLFD* fds, ULONG count, INT timeout);
}

// errno to Winsock number: 0 stays 0; a number the table does not know
// becomes WSASYSCALLFAILURE, so that a failure never reads as success.
KT7PLATFORM_API int KT7WsaErrorFromErrno(int err);
// Sets the thread's Winsock error from errno and returns it.
KT7PLATFORM_API int KT7WsaSetLastErrorFromErrno(int err);
// Resolver (EAI_*) result to Winsock number (WSAHOST_NOT_FOUND and so on).
KT7PLATFORM_API int KT7WsaErrorFromResolver(int eai, int savedErrno);
// A short English text for a Winsock number (never null).
KT7PLATFORM_API const char* KT7WsaErrorText(int wsaError);
// Windows address family (0, 2, 23) to the system's (AF_UNSPEC, AF_INET,
// AF_INET6). Any other number gives -1, which the resolver refuses with
// WSAEAFNOSUPPORT.
KT7PLATFORM_API int KT7WsaFamilyFromWindows(int windowsFamily);
KT7PLATFORM_API int KT7WsaFamilyToWindows(int family);
// Milliseconds to a timeval (0 stays 0: no time-out).
KT7PLATFORM_API timeval KT7WsaTimevalFromMs(DWORD ms);

namespace kt7wsa {

// A Winsock socket set: a list of sockets, not a bitmap, so that any
// descriptor number fits. At most KT7_WSA_FD_SETSIZE sockets.
#define KT7_WSA_FD_SETSIZE 64
struct fd_set {
  UINT fd_count;
  SOCKET fd_array[KT7_WSA_FD_SETSIZE];
};
KT7PLATFORM_API void FdZero(fd_set* set);
KT7PLATFORM_API void FdSet(SOCKET s, fd_set* set);  // ignored when full or present
KT7PLATFORM_API void FdClr(SOCKET s, fd_set* set);
KT7PLATFORM_API bool FdIsSet(SOCKET s, const fd_set* set);

// Each call sets the thread's Winsock error on failure and keeps the
// Winsock results: INVALID_SOCKET or SOCKET_ERROR.
KT7PLATFORM_API SOCKET socket(int family, int type, int protocol);  // always SOCK_CLOEXEC
KT7PLATFORM_API int connect(SOCKET s, const sockaddr* address, socklen_t length);
KT7PLATFORM_API int send(SOCKET s, const char* data, int length, int flags);  // always MSG_NOSIGNAL
KT7PLATFORM_API int recv(SOCKET s, char* buffer, int length, int flags);
KT7PLATFORM_API int shutdown(SOCKET s, int how);
// SO_RCVTIMEO and SO_SNDTIMEO take a 4-byte DWORD of milliseconds; every
// other option is passed on unchanged.
KT7PLATFORM_API int setsockopt(SOCKET s, int level, int name, const char* value, int length);
KT7PLATFORM_API int getsockopt(SOCKET s, int level, int name, char* value, int* length);
// Winsock's select over poll: `count` is ignored, the sets list sockets and
// are reduced to the ready ones, a null time-out waits without limit.
// Returns the number of ready sockets, 0 on time-out, SOCKET_ERROR.
KT7PLATFORM_API int select(int count, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, const timeval* timeout);
// The resolver: 0 or a Winsock number (also left as the last error).
KT7PLATFORM_API int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
KT7PLATFORM_API void freeaddrinfo(addrinfo* list);
// Text of a resolver result as getaddrinfo above returns it.
KT7PLATFORM_API const char* gai_strerror(int wsaError);

}  // namespace kt7wsa
