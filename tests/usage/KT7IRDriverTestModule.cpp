// Stand-in for the suite's upload library, looked up by the name
// "QVNSysIRDriver": every path handed to it is appended as a line to the
// file named by KT7_IRDRIVER_LOG, and with KT7_IRDRIVER_COLLECT the file's
// content is appended to that file, so that a test sees each hand-over and
// every record in it even after old files were pruned.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Append(const char* target, const std::string& data) {
  int fd = ::open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string ReadAll(const char* path) {
  std::string out;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int QVNSysIRDriverSendMessageProcedureUsageSilent(const char* path) {
  if (!path) return -1;
  if (const char* log = std::getenv("KT7_IRDRIVER_LOG")) Append(log, std::string(path) + "\n");
  if (const char* collect = std::getenv("KT7_IRDRIVER_COLLECT")) Append(collect, ReadAll(path));
  return 0;
}
