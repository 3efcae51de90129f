#pragma once
#include "KT7Export.h"

// Module marker of the library; answers 1.
KT7_CAPI int VEXMORIA_KORVANTA_PRX2_INTERNAL_KT7HOLDBAY();
