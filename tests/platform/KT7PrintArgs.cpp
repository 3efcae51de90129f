// Writes each of its arguments after the first on a line of its own into the
// file named by the first, so that a test can see exactly what arrived.
// Exits with 7 when it got arguments to write, else 0.
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 0;
  FILE* f = std::fopen(argv[1], "w");
  if (!f) return 3;
  for (int i = 2; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  std::fclose(f);
  return argc > 2 ? 7 : 0;
}
