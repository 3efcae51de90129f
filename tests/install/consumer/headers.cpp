// Headers that reach zlib's and OpenSSL's own headers: the package's
// dependencies give their include folders.
#include "ZEPHttpSSLLockCallbacks.h"
#include "ZEPZlib.h"

int ConsumerZlibHeaderSeen() { return Z_OK; }
