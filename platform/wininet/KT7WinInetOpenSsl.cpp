// libcrypto lives as long as the process.
//
// OpenSSL frees its global tables (algorithm names, random generators) in
// an exit handler by default. Threads of this library outlive main: the
// engine thread is never stopped at exit, and the HTTP workers may hold the
// last reference of a driver, whose release closes its WebSocket and masks
// the close frame with libcrypto's random bytes. Such a thread may be inside
// libcrypto while the exit handler frees what it reads. OpenSSL is told
// never to clean up at exit; the system takes its memory back with the
// process. The first initialisation of OpenSSL in a process decides this,
// so it is done when the layer is loaded: for a program linked with the
// layer, before any code of the program itself runs.
#include <openssl/crypto.h>

namespace {

__attribute__((constructor)) void KeepLibcryptoThroughExit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace
