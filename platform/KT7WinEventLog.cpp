// Event-log channels as spool folders watched with inotify.
#include "KT7WinEventLog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <regex>
#include <thread>

#include "KT7WinBase.h"
#include "KT7WinHandleInternal.h"

namespace {

// The records a subscription reads are small: anything larger is no event.
const off_t kMaxRecord = 1 << 20;

// What the delivery thread uses; shared with it, so that a subscription
// closed from its own callback stays whole until the thread has left.
struct Delivery {
  int inotifyFd = -1;
  int stopPipe[2] = {-1, -1};
  std::string folder;
  std::string eventId, task, provider;
  PVOID context = nullptr;
  EVT_SUBSCRIBE_CALLBACK callback = nullptr;
  std::atomic<bool> stopped{false};

  ~Delivery() {
    if (inotifyFd >= 0) close(inotifyFd);
    if (stopPipe[0] >= 0) close(stopPipe[0]);
    if (stopPipe[1] >= 0) close(stopPipe[1]);
  }

  bool Matches(const std::string& name) const {
    std::string path = folder + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < kMaxRecord) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < static_cast<size_t>(kMaxRecord))
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    static const std::regex kSystem("<System>([\\s\\S]*?)</System>");
    std::smatch m;
    if (!std::regex_search(text, m, kSystem)) return false;
    std::string system = m[1];
    // The query's numbers are digits only and its provider name is compared
    // as a text: nothing of the query reaches the patterns but digits.
    std::regex id("<EventID[^>]*>\\s*" + eventId + "\\s*</EventID>");
    std::regex tk("<Task>\\s*" + task + "\\s*</Task>");
    static const std::regex kProvider("<Provider\\s[^>]*Name\\s*=\\s*['\"]([^'\"]*)['\"]");
    std::smatch p;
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
      if (fds[1].revents) return;
      ssize_t n = read(inotifyFd, buf, sizeof buf);
      if (n <= 0) continue;
      for (char* at = buf; at < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(at);
        at += sizeof(struct inotify_event) + ev->len;
        if (ev->len == 0 || ev->name[0] == '.') continue;
        // Closed meanwhile (from a callback of this batch): no more calls.
        if (stopped.load(std::memory_order_acquire)) return;
        if (Matches(ev->name)) callback(EvtSubscribeActionDeliver, context, nullptr);
      }
    }
  }
};

class Subscription final : public KT7HandleObject {
 public:
  explicit Subscription(std::shared_ptr<Delivery> delivery) : delivery_(std::move(delivery)) {}
  ~Subscription() override { Stop(); }
  BOOL OnClose() override {
    Stop();
    return TRUE;
  }

  bool Start(DWORD& error) {
    Delivery& d = *delivery_;
    d.inotifyFd = inotify_init1(IN_CLOEXEC);
    if (d.inotifyFd < 0 || pipe2(d.stopPipe, O_CLOEXEC) != 0) {
      error = KT7Win32ErrorFromErrno(errno);
      return false;
    }
    // The watch is in place before the subscription is handed out: an event
    // logged after EvtSubscribe returns is never missed, and none logged
    // before it is delivered.
    if (inotify_add_watch(d.inotifyFd, d.folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
      error = KT7Win32ErrorFromErrno(errno);
      return false;
    }
    std::shared_ptr<Delivery> shared = delivery_;
    thread_ = std::thread([shared] { shared->Run(); });
    return true;
  }

 private:
  void Stop() {
    if (!thread_.joinable()) return;
    delivery_->stopped.store(true, std::memory_order_release);
    char c = 1;
    (void)!write(delivery_->stopPipe[1], &c, 1);
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // closed from its own callback: it ends on return
    else
      thread_.join();
  }

  std::shared_ptr<Delivery> delivery_;
  std::thread thread_;
};

bool IsPlainName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
}

}  // namespace

std::string KT7EventChannelFolder(const std::string& channel) {
  std::string root;
  if (KT7GetEnvironment("QVN_QORV_EVENT_SPOOL", &root) && !root.empty()) return root + "/" + channel;
  std::string runtime = KT7GetRuntimeFolder();
  if (runtime.empty()) return std::string();
  root = runtime + "kt7-events";
  // The default folders are this user's own: made private on first use.
  mkdir(root.c_str(), 0700);
  std::string folder = root + "/" + channel;
  if (IsPlainName(channel)) mkdir(folder.c_str(), 0700);
  return folder;
}

extern "C" EVT_HANDLE EvtSubscribe(EVT_HANDLE session, HANDLE signalEvent, LPCWSTR channelPath, LPCWSTR query,
                                   EVT_HANDLE bookmark, PVOID context, EVT_SUBSCRIBE_CALLBACK callback, DWORD flags) {
  if (session != nullptr || signalEvent != nullptr || bookmark != nullptr || callback == nullptr ||
      channelPath == nullptr || query == nullptr || flags != EvtSubscribeToFutureEvents) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  static const std::regex kQuery(
      "^Event/System\\[\\(EventID=([0-9]{1,10})\\)and\\(Task=([0-9]{1,10})\\)\\]/Provider\\[@Name='([^']*)'\\]$");
  std::string text = KT7Utf16ToUtf8(query);
  std::smatch m;
  if (!std::regex_match(text, m, kQuery)) {
    SetLastError(ERROR_EVT_INVALID_QUERY);
    return nullptr;
  }
  std::string channel = KT7Utf16ToUtf8(channelPath);
  if (!IsPlainName(channel)) {
    SetLastError(ERROR_EVT_CHANNEL_NOT_FOUND);
    return nullptr;
  }
  auto delivery = std::make_shared<Delivery>();
  delivery->folder = KT7EventChannelFolder(channel);
  struct stat st;
  if (delivery->folder.empty() || stat(delivery->folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_EVT_CHANNEL_NOT_FOUND);
    return nullptr;
  }
  delivery->eventId = m[1];
  delivery->task = m[2];
  delivery->provider = m[3];
  delivery->context = context;
  delivery->callback = callback;
  auto subscription = std::make_shared<Subscription>(delivery);
  DWORD error = 0;
  if (!subscription->Start(error)) {
    SetLastError(error);
    return nullptr;
  }
  HANDLE h = KT7RegisterHandle(subscription);
  if (h) SetLastError(ERROR_SUCCESS);
  return h;
}

extern "C" BOOL EvtClose(EVT_HANDLE object) { return CloseHandle(object); }
