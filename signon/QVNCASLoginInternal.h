#pragma once
// The service-URL normalisation of the step-by-step login, shared with its
// tests.
#include <string>

#include "KT7Export.h"

// Scheme unchanged, host lowered (ASCII), the scheme's default port
// dropped, path and query unchanged, then the suffix. Empty for a null URL,
// one shorter than 8 characters or one not beginning with "http".
KT7_TEST_API std::string QVNCASNormalizeServiceUrl(const char* url, const char* suffix);
