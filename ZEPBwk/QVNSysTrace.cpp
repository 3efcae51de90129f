#include "QVNSysTrace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include "KT7NeverDestroyed.h"
#include "KT7WinBase.h"
#include "KT7WinError.h"
#include "ZEPBwkInternal.h"
#include "ZEPBwkSystem.h"

struct QVNSysTraceChannel {
  std::string name;
  std::mutex lock;  // guards the file
  int fd = -1;
  bool fileTried = false;
  // Stream traces of the trace manager written for this name (they are
  // never taken away, so the count only grows).
  std::atomic<int> streams{0};
};

namespace {

struct Settings {
  std::string dir;
  bool toStderr = false;
};

const Settings& GetSettings() {
  static const Settings s = [] {
    Settings r;
    // Through the platform's lock: other threads may write the environment.
    KT7GetEnvironment("ZEPTraceDir", &r.dir);
    std::string e;
    if (KT7GetEnvironment("ZEPTraceStderr", &e)) r.toStderr = e == "1";
    return r;
  }();
  return s;
}

}  // namespace

// The settings count as one until read.
std::atomic<int> QVNSysTraceAudience{1};

namespace {

// Sinks registered in the process. Most processes trace nowhere: a line
// nobody listens to is neither formatted nor does it take any lock.
std::atomic<int> g_sinkCount{0};

// 1 when the settings send lines to files or stderr, 0 when not, -1 until
// read.
std::atomic<int> g_settingsOut{-1};

bool SettingsWrite() {
  int v = g_settingsOut.load(std::memory_order_relaxed);
  if (v < 0) {
    const Settings& s = GetSettings();
    v = (!s.dir.empty() || s.toStderr) ? 1 : 0;
    int unread = -1;
    // The one thread that records the settings takes them out of the
    // audience when they send lines nowhere.
    if (g_settingsOut.compare_exchange_strong(unread, v, std::memory_order_relaxed) && v == 0)
      QVNSysTraceAudience.fetch_sub(1, std::memory_order_release);
  }
  return v != 0;
}

bool Listened(const QVNSysTraceChannel* c) {
  return g_sinkCount.load(std::memory_order_acquire) > 0 || c->streams.load(std::memory_order_acquire) > 0 ||
         SettingsWrite();
}

struct StreamTrace {
  std::string path;
  unsigned long long maxSize = 0;
  int fd = -1;
};

struct Registry {
  std::mutex lock;
  std::map<std::string, std::unique_ptr<QVNSysTraceChannel>> channels;
  std::recursive_mutex sinkLock;
  std::vector<std::pair<int, std::pair<QVNSysTraceSink, void*>>> sinks;
  int nextSink = 1;
  std::mutex streamLock;
  std::multimap<std::string, StreamTrace> streams;
};

// Never destroyed: traces are written until the very end of the process.
Registry& Reg() {
  static kt7text::NeverDestroyed<Registry> r;
  return *r;
}

QVNSysTraceChannel* ChannelInRegistry(const char* name) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.channels.find(name);
  if (it != r.channels.end()) return it->second.get();
  auto c = std::make_unique<QVNSysTraceChannel>();
  c->name = name;
  QVNSysTraceChannel* p = c.get();
  r.channels.emplace(name, std::move(c));
  return p;
}

// Code that opens a trace per call (the cookie store, several times a
// request) would otherwise meet every other thread on the registry's lock.
// A channel, once made, keeps its name and lives as long as the process, so
// each thread remembers the last few it was given and finds them again by
// name without the lock; only a name new to the thread goes to the
// registry.
QVNSysTraceChannel* ChannelFor(const char* name) {
  static const int kRemembered = 4;
  static thread_local QVNSysTraceChannel* recent[kRemembered] = {};
  static thread_local int next = 0;
  for (QVNSysTraceChannel* c : recent)
    if (c && c->name == name) return c;
  QVNSysTraceChannel* c = ChannelInRegistry(name);
  recent[next] = c;
  next = (next + 1) % kRemembered;
  return c;
}

// Trace names become file names: keep them to a safe set of characters.
std::string FileSafe(const std::string& name) {
  std::string s;
  for (char c : name)
    s.push_back((std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') ? c : '_');
  if (s.empty() || s[0] == '.') s.insert(s.begin(), '_');
  return s;
}

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

std::string FormatLine(const QVNSysTraceChannel& c, int level, const char* file, int line, const char* message) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tmv;
  time_t t = tv.tv_sec;
  localtime_r(&t, &tmv);
  char head[96];
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%d:%ld] %c ", tmv.tm_year + 1900,
                tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<int>(tv.tv_usec / 1000),
                static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)),
                level == QVN_TRACE_ERROR ? 'E' : (level == QVN_TRACE_WARNING ? 'W' : 'I'));
  std::string s = head;
  s += c.name;
  s += ": ";
  s += message ? message : "";
  if (file) {
    s += " (";
    s += file;
    s += ":";
    s += std::to_string(line);
    s += ")";
  }
  s += "\n";
  return s;
}

void WriteStreams(const std::string& name, const char* message) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.streamLock);
  auto range = r.streams.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    StreamTrace& st = it->second;
    if (st.fd < 0) continue;
    std::string line = message ? message : "";
    line += "\n";
    if (st.maxSize) {
      struct stat sb;
      if (fstat(st.fd, &sb) == 0 && static_cast<unsigned long long>(sb.st_size) + line.size() > st.maxSize) {
        if (ftruncate(st.fd, 0) != 0) continue;
      }
    }
    WriteAll(st.fd, line);
  }
}

void Emit(QVNSysTraceChannel* c, int level, const char* file, int line, const char* message) {
  if (!c || !Listened(c)) return;
  const Settings& s = GetSettings();
  if (!s.dir.empty() || s.toStderr) {
    std::string text = FormatLine(*c, level, file, line, message);
    std::lock_guard<std::mutex> g(c->lock);
    if (!s.dir.empty()) {
      if (!c->fileTried) {
        c->fileTried = true;
        std::string path = s.dir + "/" + FileSafe(c->name) + ".log";
        c->fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      }
      if (c->fd >= 0) WriteAll(c->fd, text);
    }
    if (s.toStderr) WriteAll(2, text);
  }
  if (c->streams.load(std::memory_order_acquire) > 0) WriteStreams(c->name, message);
  if (g_sinkCount.load(std::memory_order_acquire) == 0) return;
  Registry& r = Reg();
  std::lock_guard<std::recursive_mutex> g(r.sinkLock);
  if (!r.sinks.empty()) {
    QVNSysTraceRecord rec{c->name.c_str(), level, message ? message : "", file, file ? line : 0};
    for (auto& e : r.sinks) e.second.first(rec, e.second.second);
  }
}

void EmitV(QVNSysTraceChannel* c, int level, const char* file, int line, const char* format, va_list args) {
  if (!c || !format || !Listened(c)) return;
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    Emit(c, level, file, line, small);
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_copy(copy, args);
  std::vsnprintf(big.data(), big.size(), format, copy);
  va_end(copy);
  big.resize(static_cast<size_t>(n));
  Emit(c, level, file, line, big.c_str());
}

}  // namespace

void QVNSysTrace::Info(const char* format, ...) {
  va_list a;
  va_start(a, format);
  EmitV(m_channel, QVN_TRACE_INFO, nullptr, 0, format, a);
  va_end(a);
}
void QVNSysTrace::Warning(const char* format, ...) {
  va_list a;
  va_start(a, format);
  EmitV(m_channel, QVN_TRACE_WARNING, nullptr, 0, format, a);
  va_end(a);
}
void QVNSysTrace::Error(const char* file, int line, const char* format, ...) {
  va_list a;
  va_start(a, format);
  EmitV(m_channel, QVN_TRACE_ERROR, file ? file : "", line, format, a);
  va_end(a);
}
void QVNSysTrace::InfoV(const char* format, va_list args) {
  EmitV(m_channel, QVN_TRACE_INFO, nullptr, 0, format, args);
}
void QVNSysTrace::WarningV(const char* format, va_list args) {
  EmitV(m_channel, QVN_TRACE_WARNING, nullptr, 0, format, args);
}
void QVNSysTrace::ErrorV(const char* file, int line, const char* format, va_list args) {
  EmitV(m_channel, QVN_TRACE_ERROR, file ? file : "", line, format, args);
}
void QVNSysTrace::Write(int level, const char* file, int line, const char* message) {
  if (level != QVN_TRACE_ERROR)
    file = nullptr;
  else if (!file)
    file = "";
  Emit(m_channel, level, file, line, message);
}
bool QVNSysTrace::IsChannelListened() const { return Listened(m_channel); }
const char* QVNSysTrace::GetName() const { return m_channel ? m_channel->name.c_str() : ""; }

QVNSysTrace* QVNSysTraceCreate__(const char* name) {
  if (!name || !*name) return nullptr;
  return new (std::nothrow) QVNSysTrace(ChannelFor(name));
}

HRESULT QVNSysTraceCreate__(QVNSysTrace** slot, const char* name) {
  if (!slot) return E_INVALIDARG;
  *slot = QVNSysTraceCreate__(name);
  return *slot ? S_OK : E_INVALIDARG;
}

void QVNSysTraceDestroy__(QVNSysTrace*& trace) {
  delete trace;
  trace = nullptr;
}

int QVNSysTraceAddSink(QVNSysTraceSink sink, void* context) {
  if (!sink) return 0;
  Registry& r = Reg();
  std::lock_guard<std::recursive_mutex> g(r.sinkLock);
  int id = r.nextSink++;
  r.sinks.push_back({id, {sink, context}});
  g_sinkCount.store(static_cast<int>(r.sinks.size()), std::memory_order_release);
  QVNSysTraceAudience.fetch_add(1, std::memory_order_release);
  return id;
}

void QVNSysTraceRemoveSink(int id) {
  Registry& r = Reg();
  std::lock_guard<std::recursive_mutex> g(r.sinkLock);
  size_t gone = std::erase_if(r.sinks, [id](const auto& e) { return e.first == id; });
  g_sinkCount.store(static_cast<int>(r.sinks.size()), std::memory_order_release);
  if (gone) QVNSysTraceAudience.fetch_sub(static_cast<int>(gone), std::memory_order_release);
}

HRESULT QVNSysTraceCreateManager() {
  (void)Reg();
  return S_OK;
}

HRESULT QVNSysTraceManagerAddStreamTrace(const char* fileName, const char* traceName, unsigned long long maxSize,
                                         unsigned long long reserved) {
  (void)reserved;
  if (!fileName || !*fileName || !traceName || !*traceName) return E_INVALIDARG;
  std::string path = fileName;
  if (path[0] != '/') {
    const Settings& s = GetSettings();
    std::string dir = !s.dir.empty() ? s.dir : zepbwk::UserTempFolder();
    if (dir.empty()) return E_FAIL;
    path = dir + "/" + path;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return QVNConvertError(KT7Win32ErrorFromErrno(errno), QVN_ERROR_KIND_WIN32);
  StreamTrace st;
  st.path = path;
  st.maxSize = maxSize;
  st.fd = fd;
  // The channel learns first that it is listened to, so that no line
  // written once this call returns is skipped.
  ChannelFor(traceName)->streams.fetch_add(1, std::memory_order_release);
  QVNSysTraceAudience.fetch_add(1, std::memory_order_release);
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.streamLock);
  r.streams.emplace(traceName, st);
  return S_OK;
}
