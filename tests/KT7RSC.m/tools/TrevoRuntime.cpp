// A stand-in for the replay tool's run-time module: records the paths it is
// given.
#include <mutex>
#include <string>
#include <vector>

#define TREVO_API extern "C" __attribute__((visibility("default")))

namespace {
std::mutex g_lock;
std::vector<std::string> g_paths;
}  // namespace

TREVO_API int TrevoExecutionData(const char* path) {
  std::lock_guard<std::mutex> l(g_lock);
  g_paths.emplace_back(path ? path : "");
  return 0;
}

// Number of paths received, and the last one into `out` (capacity bytes).
TREVO_API int TrevoTestReceived(char* out, int capacity) {
  std::lock_guard<std::mutex> l(g_lock);
  if (out && capacity > 0) {
    std::string last = g_paths.empty() ? "" : g_paths.back();
    last.resize(std::min<size_t>(last.size(), static_cast<size_t>(capacity - 1)));
    last.copy(out, last.size());
    out[last.size()] = 0;
  }
  return static_cast<int>(g_paths.size());
}
