// libcurl's outcomes as the layer's error codes.
#include <openssl/x509_vfy.h>

#include <cerrno>

#include "KT7WinInetInternal.h"

namespace kt7inet {

// Turns the result of a libcurl transfer into the WinInet error code a caller sees, with 0 for
// success. The CURLcode picks the group; where one code covers several causes, the handle's
// OpenSSL verify result, its last errno or clientCertAsked decides. Both details are read from the
// easy handle, so call this before the handle is reused for another transfer.
DWORD MapCurlError(CURL* easy, CURLcode code, bool clientCertAsked) {
  long os = 0, verify = 0;
  // Without a handle both details stay 0: a failed peer verification then maps to the CN_INVALID
  // error, since X509_V_OK is 0, and a receive error to CONNECTION_ABORTED.
  if (easy) {
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os);
    curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
  }
  switch (code) {
    case CURLE_OK:
      return 0;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_INTERNET_TIMEOUT;
    case CURLE_SEND_FAIL_REWIND:
      return ERROR_INTERNET_FORCE_RETRY;
    case CURLE_URL_MALFORMAT:
      return ERROR_INTERNET_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_HTTP2:
      return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_ABORTED_BY_CALLBACK:
      // The pre-request hook stops a connection whose server asked for a
      // client certificate that the caller did not give.
      return clientCertAsked ? ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED : ERROR_INTERNET_OPERATION_CANCELLED;
    case CURLE_OUT_OF_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    case CURLE_PEER_FAILED_VERIFICATION:
      switch (verify) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_CRL_NOT_YET_VALID:
          return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
        case X509_V_OK:
        case X509_V_ERR_UNSPECIFIED:  // libcurl's own host name check
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
          return ERROR_INTERNET_SEC_CERT_CN_INVALID;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
          return ERROR_INTERNET_INVALID_CA;
        case X509_V_ERR_CERT_REVOKED:
          return ERROR_INTERNET_SEC_CERT_REVOKED;
        case X509_V_ERR_UNABLE_TO_GET_CRL:
          return ERROR_INTERNET_SEC_CERT_REV_FAILED;
        // Verify results not listed above still fail, as a generic bad certificate.
        default:
          return ERROR_INTERNET_SEC_INVALID_CERT;
      }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return clientCertAsked ? ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED : ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_GOT_NOTHING:
      // Tested before errno: a server that wanted a certificate may simply drop the connection, so
      // ECONNRESET with clientCertAsked set still reports the missing certificate, not a reset.
      if (clientCertAsked) return ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED;
      // An orderly close without a single response byte counts as a bad reply, unlike the send and
      // receive errors below, which become CONNECTION_ABORTED.
      return os == ECONNRESET ? ERROR_INTERNET_CONNECTION_RESET : ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      if (clientCertAsked) return ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED;
      return os == ECONNRESET ? ERROR_INTERNET_CONNECTION_RESET : ERROR_INTERNET_CONNECTION_ABORTED;
    default:
      return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

}  // namespace kt7inet
