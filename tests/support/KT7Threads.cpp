#include "KT7Threads.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace kt7test {
namespace {

std::vector<pid_t> Tasks() {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  closedir(dir);
  return out;
}

std::string TaskName(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string n;
  std::getline(f, n);
  return n;
}

// The state letter of /proc/self/task/<tid>/stat: the field after the
// name, which is in parentheses and may itself hold spaces or ')'.
char TaskState(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  size_t close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return 0;
  return s[close + 2];
}

}  // namespace

pid_t ThisThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool ThreadBlocked(pid_t tid) {
  char st = TaskState(tid);
  return st == 'S' || st == 'D';
}

int ThreadCount() {
  // ThreadSanitizer starts a thread of its own with the first thread the
  // process makes: one made and joined before the first count keeps it out
  // of every difference.
  // A joined thread's entry in /proc may outlive the join by a moment (the
  // kernel wakes the joiner before it takes the entry away): the count
  // waits (bounded) until that thread is no longer listed, or the first
  // count of a test would hold it and a later one would not.
  static const bool warm = [] {
    std::atomic<pid_t> tid{0};
    std::thread([&tid] { tid = ThisThreadId(); }).join();
    const std::string entry = "/proc/self/task/" + std::to_string(tid.load());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (access(entry.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }();
  (void)warm;
  return static_cast<int>(Tasks().size());
}

int CountThreads(const std::string& name) {
  int n = 0;
  for (pid_t t : Tasks())
    if (TaskName(t) == name) ++n;
  return n;
}

bool NamedThreadsBlocked(const std::string& name) {
  int seen = 0;
  for (pid_t t : Tasks()) {
    if (TaskName(t) != name) continue;
    ++seen;
    if (!ThreadBlocked(t)) return false;
  }
  return seen > 0;
}

void ThreadIds::Record() {
  pid_t me = ThisThreadId();
  std::lock_guard<std::mutex> lock(m_);
  ids_.push_back(me);
}

bool ThreadIds::AllBlocked(size_t count) const {
  std::lock_guard<std::mutex> lock(m_);
  if (ids_.size() < count) return false;
  for (pid_t t : ids_)
    if (!ThreadBlocked(t)) return false;
  return true;
}

}  // namespace kt7test
