#include <cstdio>

#include "KT7Marker.h"
#include "ZEPUnicodeString.h"

int main() {
  ZEPUnicodeString s("installed");
  std::printf("%s marker %d\n", s.GetLength() > 0 ? "ok" : "empty", VEXMORIA_KORVANTA_PRX2_INTERNAL_KT7HOLDBAY());
  return 0;
}
