// Process arguments and starting processes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "KT7PlatformInternal.h"
#include "KT7WinBase.h"

extern char** environ;

namespace {

// The arguments are read on every request (the offline switch, the
// sign-on's settings) by many threads at once, and changed a handful of
// times in a process's life. Each change publishes a fresh copy that
// readers use without the lock; the copies a change replaces are kept, not
// freed, since a reader may still be looking at one (they are few, and
// small).
struct Arguments {
  std::mutex mutex;
  std::vector<std::string> argv;  // under the mutex; what the next copy holds
  std::atomic<const std::vector<std::string>*> published{nullptr};
  std::vector<std::unique_ptr<const std::vector<std::string>>> copies;  // under the mutex

  // Under the mutex, after each change.
  void Publish() {
    copies.push_back(std::make_unique<const std::vector<std::string>>(argv));
    published.store(copies.back().get(), std::memory_order_release);
  }
};

std::vector<std::string> ReadCommandLine() {
  std::string data;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buf, (size_t)n);
    }
    close(fd);
  }
  return KT7SplitCommandLineBuffer(data.data(), data.size());
}

// Read once, on first use; never destroyed, so that callers running during
// exit still find it.
Arguments& TheArguments() {
  static Arguments* args = [] {
    auto* a = new Arguments;
    a->argv = ReadCommandLine();
    a->Publish();
    return a;
  }();
  return *args;
}

// The name and value of a named argument, or false for any other argument.
bool SplitNamed(const std::string& arg, std::string* name, std::string* value) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t eq = arg.find('=');
  if (eq == 1) return false;  // "-=x" names nothing
  *name = arg.substr(1, eq == std::string::npos ? std::string::npos : eq - 1);
  *value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
  return true;
}

}  // namespace

std::vector<std::string> KT7SplitCommandLineBuffer(const char* data, size_t size) {
  std::vector<std::string> out;
  if (!data) return out;
  size_t start = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      out.emplace_back(data + start, i - start);
      start = i + 1;
    }
  }
  if (start < size) out.emplace_back(data + start, size - start);  // no final NUL
  return out;
}

bool KT7FindNamedArgument(const std::vector<std::string>& argv, const std::string& name, std::string* value) {
  if (name.empty()) return false;
  // Asked on every request (the offline switch): the names are compared
  // where they stand, so that an argument that does not match costs no copy.
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') continue;
    const size_t eq = arg.find('=');
    if (eq == 1) continue;  // "-=x" names nothing
    const size_t nameLength = eq == std::string::npos ? arg.size() - 1 : eq - 1;
    if (nameLength != name.size() || !kt7text::EqualsNoCaseAscii(std::string_view(arg).substr(1, nameLength), name))
      continue;
    if (value) *value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
    return true;
  }
  return false;
}

bool KT7GetProcessArgument(const std::string& name, std::string* value) {
  return KT7FindNamedArgument(*TheArguments().published.load(std::memory_order_acquire), name, value);
}

void KT7SetProcessArgument(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos) return;
  Arguments& a = TheArguments();
  std::lock_guard<std::mutex> lock(a.mutex);
  std::string n, v;
  for (size_t i = 1; i < a.argv.size(); ++i) {
    if (SplitNamed(a.argv[i], &n, &v) && kt7internal::EqualsNoCase(n, name)) {
      a.argv[i] = "-" + n + "=" + value;  // the name keeps its case as given first
      a.Publish();
      return;
    }
  }
  if (a.argv.empty()) a.argv.emplace_back();  // keep argv[0] the program's slot
  a.argv.push_back("-" + name + "=" + value);
  a.Publish();
}

void KT7RemoveProcessArgument(const std::string& name) {
  Arguments& a = TheArguments();
  std::lock_guard<std::mutex> lock(a.mutex);
  std::string n, v;
  bool removed = false;
  for (size_t i = a.argv.size(); i-- > 1;) {
    if (SplitNamed(a.argv[i], &n, &v) && kt7internal::EqualsNoCase(n, name)) {
      a.argv.erase(a.argv.begin() + i);
      removed = true;
    }
  }
  if (removed) a.Publish();
}

std::vector<std::string> KT7GetProcessArguments() {
  Arguments& a = TheArguments();
  std::lock_guard<std::mutex> lock(a.mutex);
  return a.argv;
}

DWORD KT7StartProcess(const std::vector<std::string>& argv, bool wait, int* pid, int* exitCode) {
  if (argv.empty() || argv[0].empty()) return ERROR_INVALID_PARAMETER;
  std::vector<char*> args;
  for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);

  // The child starts with a clean signal state: no blocked signals and
  // SIGPIPE back to its default, whatever this process did with them.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t child = -1;
  int rc;
  {
    // The environment block is read while the child is made.
    std::lock_guard<std::mutex> lock(kt7internal::EnvironmentMutex());
    rc = posix_spawnp(&child, args[0], nullptr, &attr, args.data(), environ);
  }
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return KT7Win32ErrorFromErrno(rc);
  if (pid) *pid = (int)child;
  if (!wait) return ERROR_SUCCESS;

  int status = 0;
  pid_t w;
  do {
    w = waitpid(child, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return KT7Win32ErrorFromErrno(errno);
  if (exitCode) {
    if (WIFEXITED(status))
      *exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      *exitCode = 128 + WTERMSIG(status);
    else
      *exitCode = -1;
  }
  return ERROR_SUCCESS;
}
