#pragma once
// The WinInet URL record, shared field for field between this library's
// URL tools and WinInet code: the platform's WinInet layer declares it.
#include "KT7WinInet.h"
