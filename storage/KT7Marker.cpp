#include "KT7Export.h"

// Module marker: callers test for the library's presence by this entry.
KT7_CAPI int VEXMORIA_KORVANTA_PRX2_INTERNAL_KT7HOLDBAY() { return 1; }
