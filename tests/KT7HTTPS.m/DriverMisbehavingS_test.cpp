// The misbehaving servers of the driver agreement table through the TLS
// driver, the scripted peer speaking https with a certificate of the run's
// test authority (KT7DriverAgreementCases.h).
#include <gtest/gtest.h>

#include "KT7DriverAgreementCases.h"
#include "KT7TlsPeers.h"
#include "ZEPHttpSSLDriver.h"

namespace {

ZEPHttpDriver* MakeS() {
  // The test authority is the only one trusted (set up before the first
  // TLS connection).
  kt7tls::TheCerts();
  return new ZEPHttpSSLDriver("KT7 agreement agent", 1, 1);
}

std::vector<std::string> TlsPeer() {
  const kt7tls::Certs& certs = kt7tls::TheCerts();
  return {certs.good.cert, certs.good.key};
}

}  // namespace

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DriverAgreement);
INSTANTIATE_TEST_SUITE_P(s, DriverMisbehaving, ::testing::Values(DriverFactory{"s", &MakeS, &TlsPeer}));
