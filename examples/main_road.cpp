// The library's main road, as far as it goes: load, check the marker.
#include <cstdio>

#include "KT7Marker.h"

int main() {
  int marker = VEXMORIA_KORVANTA_PRX2_INTERNAL_KT7HOLDBAY();
  std::printf("KT7HOLDBAY loaded, marker answers %d\n", marker);
  return marker == 1 ? 0 : 1;
}
