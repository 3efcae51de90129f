// Stand-in for the suite's progress display, looked up by the name
// "QVNSysProgressHandler": every call is appended as a line to the file named
// by KT7_PROGRESS_LOG. With KT7_PROGRESS_FAIL set, creation fails.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int g_display;  // the object handed out

void Log(const std::string& line) {
  const char* path = std::getenv("KT7_PROGRESS_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

std::string Narrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out.push_back(*text < 128 ? static_cast<char>(*text) : '?');
  return out;
}

int Create(const char* kind, void** object, const char16_t* title, int steps) {
  Log(std::string(kind) + " " + Narrow(title) + " " + std::to_string(steps));
  if (std::getenv("KT7_PROGRESS_FAIL")) return 1;
  if (!object) return 1;
  *object = &g_display;
  return 0;
}

}  // namespace

#define KT7_EXPORT extern "C" __attribute__((visibility("default")))

KT7_EXPORT int QVNSysProgressHandlerCreateUIW(void** object, const char16_t* title, int steps) {
  return Create("createUI", object, title, steps);
}

KT7_EXPORT int QVNSysProgressHandlerCreateSHW(void** object, const char16_t* title, int steps) {
  return Create("createSH", object, title, steps);
}

KT7_EXPORT int QVNSysProgressHandlerUpdate(void* object, int step) {
  Log(std::string("update ") + (object == &g_display ? "display " : "other ") + std::to_string(step));
  return 0;
}

KT7_EXPORT int QVNSysProgressHandlerDelete(void** object) {
  Log(std::string("delete ") + (!object ? "no-slot" : *object == &g_display ? "display" : *object ? "other" : "empty"));
  if (object) *object = nullptr;
  return 0;
}
