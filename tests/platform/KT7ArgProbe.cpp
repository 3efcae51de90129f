// Prints how this process sees its named arguments, one line per name given
// in the environment variable KT7_PROBE_NAMES (comma-separated):
// "<name>=<value>" when present, "<name>!" when absent.
#include <cstdio>
#include <string>

#include "KT7WinBase.h"

int main() {
  std::string names;
  if (!KT7GetEnvironment("KT7_PROBE_NAMES", &names)) return 2;
  size_t start = 0;
  while (start <= names.size()) {
    size_t comma = names.find(',', start);
    std::string name = names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::string value;
    if (KT7GetProcessArgument(name, &value))
      std::printf("%s=%s\n", name.c_str(), value.c_str());
    else
      std::printf("%s!\n", name.c_str());
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return 0;
}
