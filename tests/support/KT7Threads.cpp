#include "KT7Threads.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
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
  static const bool warm = [] {
    std::thread([] {}).join();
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
