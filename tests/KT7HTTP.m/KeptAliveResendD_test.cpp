// Resends on kept-alive connections the peer closed, through the socket
// driver (KT7KeptAliveResendCases.h).
#include "KT7KeptAliveResendCases.h"
#include "ZEPHttpQVDriver.h"

namespace {
ZEPHttpDriver* MakeD() { return new ZEPHttpQVDriver("KT7 resend agent", 1, 1); }
}  // namespace

INSTANTIATE_TEST_SUITE_P(D, KeptAliveResend, ::testing::Values(ResendFactory{"D", &MakeD}));
