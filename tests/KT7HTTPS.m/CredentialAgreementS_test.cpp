// The credential table of the transports (KT7CredentialAgreementCases.h)
// through the TLS driver: both servers speak TLS with a certificate of the
// test authority made for this run, valid for both loopback addresses.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "KT7CredentialAgreementCases.h"
#include "KT7TestCA.h"
#include "ZEPHttpSSLDriver.h"

namespace {

struct TwoHostCerts {
  kt7test::TestCA ca{"KT7 Credential Test CA"};
  kt7test::CertFiles both;
  kt7test::TempDir emptyDir;
  TwoHostCerts() {
    if (!ca.ok()) return;
    both = ca.Issue("twohosts", "IP:127.0.0.1,IP:127.0.0.2");
    // Only the test authority is trusted (OpenSSL's default verify paths
    // follow these two variables), before the first TLS set-up.
    setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1);
    setenv("SSL_CERT_DIR", emptyDir.path().c_str(), 1);
  }
};

TwoHostCerts& Certs() {
  static TwoHostCerts* certs = [] {
    TwoHostCerts* made = new TwoHostCerts;
    kt7test::RemoveAtExit(made->ca.folder());
    kt7test::RemoveAtExit(made->emptyDir.path());
    return made;
  }();
  return *certs;
}

std::string Certificate() { return Certs().both.cert; }
std::string Key() { return Certs().both.key; }
ZEPHttpDriver* MakeS() {
  Certs();
  return new ZEPHttpSSLDriver("KT7 agreement agent", 1, 1, nullptr);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(s, CredentialAgreement, ::testing::Values(CredentialDriver{"s", &MakeS, &Certificate, &Key}));
