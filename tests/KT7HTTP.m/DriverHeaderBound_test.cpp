// The overall bound on an answer header through the socket driver, with
// HTTPHeaderTimeout set low for this program (KT7DriverAgreementCases.h).
#include <gtest/gtest.h>

#include "KT7DriverAgreementCases.h"
#include "ZEPHttpQVDriver.h"

namespace {

ZEPHttpDriver* MakeD() { return new ZEPHttpQVDriver("KT7 agreement agent", 1, 1); }

}  // namespace

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DriverAgreement);
INSTANTIATE_TEST_SUITE_P(D, DriverHeaderBound, ::testing::Values(DriverFactory{"D", &MakeD}));
