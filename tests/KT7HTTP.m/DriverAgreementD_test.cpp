// The behaviours shared by the transports, through the socket driver: the
// same table the WinInet driver runs, so that the two are seen to agree.
#include <gtest/gtest.h>

#include "KT7CredentialAgreementCases.h"
#include "KT7DriverAgreementCases.h"
#include "ZEPHttpQVDriver.h"

namespace {

ZEPHttpDriver* MakeD() { return new ZEPHttpQVDriver("KT7 agreement agent", 1, 1); }

}  // namespace

INSTANTIATE_TEST_SUITE_P(D, DriverAgreement, ::testing::Values(DriverFactory{"D", &MakeD}));
INSTANTIATE_TEST_SUITE_P(D, CredentialAgreement, ::testing::Values(CredentialDriver{"D", &MakeD, nullptr, nullptr}));
INSTANTIATE_TEST_SUITE_P(D, DriverMisbehaving, ::testing::Values(DriverFactory{"D", &MakeD}));
