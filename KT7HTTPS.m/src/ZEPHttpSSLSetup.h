#pragma once
// The TLS client context of the library's own TLS connections.
//
// Settings (environment, each read once per process):
//  - SSL_Enable_TLSv1: TLS 1.0 and 1.1 are offered too; SSL_Enable_TLSv1_1:
//    TLS 1.1 is offered too. Both also lower OpenSSL's security level to
//    what those versions need (anonymous and unencrypted suites stay
//    excluded). Set means present, whatever the value.
//  - SSL_Enable_SSLv3: SSLv3 is no longer switched off. The OpenSSL of
//    this system is built without SSLv3, so the setting has no effect.
//  - SSL_CIPHER_FOR_OPENSSL: the cipher list (TLS 1.2 and below), else
//    "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH". A list OpenSSL refuses makes
//    every context fail.
//  - SSL_CERT_CHECK_DEPTH: the verify depth (a decimal number, 0 and up),
//    else 2.
//  - SSL_NO_CACHE: present: the context keeps no session cache of its own.
//  - SSL_CACHE_TIMEOUT: session time-out in seconds (above 0), else 1800.
// TLS 1.2 and 1.3 are always on. The server is verified against the trust
// of OpenSSL's default verify paths (SSL_CERT_FILE and SSL_CERT_DIR when
// set), and the connection checks the certificate's name against the host.
#include <cstdint>

#include "KT7Export.h"
#include "KT7WinTypes.h"

typedef struct ssl_ctx_st SSL_CTX;
class QVNSysTrace;

// Makes and configures a client context into *context (the caller frees it
// with SSL_CTX_free). 0, or 0x80072F78 when no context can be made or the
// cipher list is refused (*context is then null).
KT7_API HRESULT ZEPHttpSSLSetupClient(SSL_CTX** context, QVNSysTrace* trace, uint32_t requestId);
