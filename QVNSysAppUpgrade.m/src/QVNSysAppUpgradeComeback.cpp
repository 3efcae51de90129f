// Event channels as spool folders watched with inotify, and the start of
// the launcher's installer by argument vector.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "KT7WinBase.h"
#include "QVNSysAppUpgradeComebackInternal.h"

// Turns files that arrive in a channel's folder into callbacks, and runs a program to its end for
// its exit code. Subscribing checks the query and the channel name, puts an inotify watch on the
// folder and starts one thread, which tests every named, non-hidden arrival against the query's
// event, task and provider. The subscription object owns the thread, the watch and a stop pipe,
// and deleting it ends all three. The thread reads fields that are set before it starts and not
// changed afterwards, so there is no lock.
extern char** environ;

class QVNSysAppUpgradeEventSubscription {
 public:
  int inotifyFd = -1;
  int stopPipe[2] = {-1, -1};
  std::string folder;
  std::string eventId, task, provider;
  std::function<DWORD(int)> callback;
  std::thread thread;

  // The byte in the stop pipe wakes poll, and the join must come before the closes, or the thread
  // would still use the descriptors. Because of the join, a subscription must not be released from
  // inside its own callback. A subscription that failed half-way has no thread and closes just
  // what it had opened.
  ~QVNSysAppUpgradeEventSubscription() {
    if (thread.joinable()) {
      char c = 1;
      (void)!write(stopPipe[1], &c, 1);
      thread.join();
    }
    if (inotifyFd >= 0) close(inotifyFd);
    if (stopPipe[0] >= 0) close(stopPipe[0]);
    if (stopPipe[1] >= 0) close(stopPipe[1]);
  }

  bool Matches(const std::string& name) const {
    std::string path = folder + "/" + name;
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps a FIFO
    // from blocking the thread in open before fstat can reject it. A file of 1 MiB or more leaves
    // the text empty and so matches nothing.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    std::smatch m;
    static const std::regex kSystem("<System>([\\s\\S]*?)</System>");
    if (!std::regex_search(text, m, kSystem)) return false;
    std::string system = m[1];
    // The two numbers go into the patterns unescaped, which works because the query pattern lets
    // only digits through. The provider may hold any character but a quote, so it is compared as
    // plain text.
    std::regex id("<EventID[^>]*>\\s*" + eventId + "\\s*</EventID>");
    std::regex tk("<Task>\\s*" + task + "\\s*</Task>");
    std::smatch p;
    static const std::regex kProvider("<Provider\\s[^>]*Name\\s*=\\s*['\"]([^'\"]*)['\"]");
    return std::regex_search(system, id) && std::regex_search(system, tk) && std::regex_search(system, p, kProvider) &&
           p[1] == provider;
  }

  void Run() {
    alignas(struct inotify_event) char buf[8192];
    for (;;) {
      struct pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is looked at before the events, so arrivals still queued at that moment are dropped.
      if (fds[1].revents) return;
      ssize_t n = read(inotifyFd, buf, sizeof buf);
      if (n <= 0) continue;
      for (char* at = buf; at < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(at);
        // Records vary in length: the name's padded size, ev->len, follows the fixed part.
        at += sizeof(struct inotify_event) + ev->len;
        // A writer can fill a dot-named file and rename it when complete; the rename is then the
        // event.
        if (ev->len == 0 || ev->name[0] == '.') continue;
        if (Matches(ev->name)) callback(QVNSYS_EVT_ACTION_DELIVER);
      }
    }
  }
};

std::string QVNSysAppUpgradeChannelFolder(const std::string& channel) {
  std::string root;
  if (!KT7GetEnvironment("QVN_QORV_EVENT_SPOOL", &root) || root.empty()) {
    std::string runtime;
    if (!KT7GetEnvironment("XDG_RUNTIME_DIR", &runtime) || runtime.empty())
      runtime = "/tmp/kt7-runtime-" + std::to_string(getuid());
    mkdir(runtime.c_str(), 0700);
    root = runtime + "/kt7-events";
    // The default folders are this user's own: made private on first use.
    mkdir(root.c_str(), 0700);
    mkdir((root + "/" + channel).c_str(), 0700);
  }
  return root + "/" + channel;
}

QVNSysAppUpgradeEventSubscriptionPtr QVNSysAppUpgradeSubscribe(const std::string& channel, const std::string& query,
                                                               std::function<DWORD(int action)> callback,
                                                               DWORD& error) {
  static const std::regex kQuery(
      "^Event/System\\[\\(EventID=([0-9]+)\\)and\\(Task=([0-9]+)\\)\\]/Provider\\[@Name='([^']*)'\\]$");
  std::smatch m;
  if (!std::regex_match(query, m, kQuery)) {
    error = QVNSYS_EVT_INVALID_QUERY;
    return nullptr;
  }
  // Without a slash or a leading dot the name stays a direct child of the spool folder.
  if (channel.empty() || channel.find('/') != std::string::npos || channel[0] == '.') {
    error = QVNSYS_EVT_CHANNEL_NOT_FOUND;
    return nullptr;
  }
  QVNSysAppUpgradeEventSubscriptionPtr sub(new QVNSysAppUpgradeEventSubscription);
  sub->folder = QVNSysAppUpgradeChannelFolder(channel);
  struct stat st;
  if (stat(sub->folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = QVNSYS_EVT_CHANNEL_NOT_FOUND;
    return nullptr;
  }
  sub->eventId = m[1];
  sub->task = m[2];
  sub->provider = m[3];
  sub->callback = std::move(callback);
  sub->inotifyFd = inotify_init1(IN_CLOEXEC);
  if (sub->inotifyFd < 0 || pipe2(sub->stopPipe, O_CLOEXEC) != 0) {
    error = static_cast<DWORD>(errno);
    return nullptr;
  }
  // The watch exists before the thread starts, so files arriving in between wait in the inotify
  // queue.
  if (inotify_add_watch(sub->inotifyFd, sub->folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    error = static_cast<DWORD>(errno);
    return nullptr;
  }
  QVNSysAppUpgradeEventSubscription* raw = sub.get();
  sub->thread = std::thread([raw] { raw->Run(); });
  error = 0;
  return sub;
}

void QVNSysAppUpgradeEventSubscriptionClose::operator()(QVNSysAppUpgradeEventSubscription* s) const { delete s; }

void QVNSysAppUpgradeUnsubscribe(QVNSysAppUpgradeEventSubscriptionPtr& subscription) { subscription.reset(); }

int QVNSysAppUpgradeRunAndWait(const std::vector<std::string>& argv, int& exitCode) {
  if (argv.empty() || argv[0].empty()) return EINVAL;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  // posix_spawnp returns its error number instead of setting errno.
  if (rc != 0) return rc;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  // A program killed by a signal gets the shell's convention: signal 9 gives 128 + 9 = 137.
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return 0;
}
