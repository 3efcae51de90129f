// A stand-in for the communication hub's launcher: appends one line with
// its arguments (after the program name, separated by blanks) to the file
// that KT7_HUB_RECORD names, then ends. Tests count its starts and check
// what it was given.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("KT7_HUB_RECORD");
  if (!record || !*record) return 2;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  line += '\n';
  int fd = open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 3;
  ssize_t n = write(fd, line.data(), line.size());
  close(fd);
  return n == static_cast<ssize_t>(line.size()) ? 0 : 4;
}
