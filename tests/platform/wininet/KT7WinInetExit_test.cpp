// libcrypto stays usable until the process is gone. The layer's engine
// thread and the HTTP workers outlive main (a driver's last release may run
// its WebSocket close, which masks the frame with libcrypto's random bytes,
// on a worker while the process exits), so OpenSSL must not free its tables
// in an exit handler. A handler of this program, registered before anything
// uses OpenSSL, runs after every handler registered later, OpenSSL's
// included: libcrypto must still work there.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>

#include "KT7WinInet.h"

namespace {

bool g_ran = false;

void CheckAtExit() {
  if (!g_ran) return;  // listing the cases only
  unsigned char key[4] = {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok = OPENSSL_init_crypto(0, nullptr) == 1 && RAND_bytes(key, sizeof key) == 1 &&
                  EVP_Digest("abc", 3, digest, &len, EVP_sha1(), nullptr) == 1 && len == 20;
  if (!ok) {
    fprintf(stderr, "libcrypto was cleaned up before the process ended\n");
    fflush(stderr);
    _exit(3);
  }
}

const int g_registered = atexit(CheckAtExit);

}  // namespace

TEST(WinInetExit, LibcryptoStaysUsableUntilTheProcessEnds) {
  ASSERT_EQ(g_registered, 0);
  // The layer starts libcurl (and with it OpenSSL); the caller uses
  // libcrypto too, as a WebSocket close does.
  HINTERNET s = InternetOpenA("exit-test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  ASSERT_NE(s, nullptr);
  unsigned char key[4];
  ASSERT_EQ(RAND_bytes(key, sizeof key), 1);
  EXPECT_TRUE(InternetCloseHandle(s));
  g_ran = true;
}
