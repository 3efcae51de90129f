// Resends on kept-alive connections the peer closed, through the TLS
// driver, the peer speaking https with a certificate of the run's test
// authority (KT7KeptAliveResendCases.h).
#include "KT7KeptAliveResendCases.h"
#include "KT7TlsPeers.h"
#include "ZEPHttpSSLDriver.h"

namespace {

ZEPHttpDriver* MakeS() {
  // The test authority is the only one trusted (set up before the first
  // TLS connection).
  kt7tls::TheCerts();
  return new ZEPHttpSSLDriver("KT7 resend agent", 1, 1);
}

std::vector<std::string> TlsPeer() {
  const kt7tls::Certs& certs = kt7tls::TheCerts();
  return {certs.good.cert, certs.good.key};
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(s, KeptAliveResend, ::testing::Values(ResendFactory{"s", &MakeS, &TlsPeer}));
