#pragma once
// The WinInet URL record, shared field for field between this library's
// URL tools and WinInet code. When the platform's WinInet layer is on the
// include path its own declaration is used; otherwise the same record is
// declared here, so that the URL tools stand on their own.
#include "KT7WinTypes.h"

#if __has_include("KT7WinInet.h")
#include "KT7WinInet.h"
#else
typedef WORD INTERNET_PORT;
typedef int INTERNET_SCHEME;
#define INTERNET_SCHEME_UNKNOWN (-1)
#define INTERNET_SCHEME_HTTP 3
#define INTERNET_SCHEME_HTTPS 4

typedef struct {
  DWORD dwStructSize;
  LPSTR lpszScheme;
  DWORD dwSchemeLength;
  INTERNET_SCHEME nScheme;
  LPSTR lpszHostName;
  DWORD dwHostNameLength;
  INTERNET_PORT nPort;
  LPSTR lpszUserName;
  DWORD dwUserNameLength;
  LPSTR lpszPassword;
  DWORD dwPasswordLength;
  LPSTR lpszUrlPath;
  DWORD dwUrlPathLength;
  LPSTR lpszExtraInfo;
  DWORD dwExtraInfoLength;
} URL_COMPONENTSA, *LPURL_COMPONENTSA;
#endif
