// A stand-in for the suite's SecurityContext module, for the tests of the
// WinInet driver: getCertContext gives the certificate and key of the PEM
// file that KT7_TEST_CLIENT_CERT names, or null when it is unset.
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "KT7WinInet.h"

extern "C" __attribute__((visibility("default"))) PCCERT_CONTEXT getCertContext() {
  static std::mutex mu;
  static std::string pem;
  static CERT_CONTEXT context;
  std::lock_guard<std::mutex> lock(mu);
  const char* file = getenv("KT7_TEST_CLIENT_CERT");
  if (!file || !*file) return nullptr;
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream text;
  text << in.rdbuf();
  pem = text.str();
  context = CERT_CONTEXT{};
  context.dwCertEncodingType = 1;
  context.pbCertEncoded = reinterpret_cast<BYTE*>(&pem[0]);
  context.cbCertEncoded = static_cast<DWORD>(pem.size());
  return &context;
}
