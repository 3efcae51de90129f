// Install-root lists of contexts and the merging of a search path against
// them: directories that name the install roots one after another collapse
// into one relative directory, which the open then finds under every root.
#include <string>
#include <vector>

#include "QVNSysRsc.h"
#include "QVNSysRscInternal.h"

namespace {
// The install roots hang on the context's first entry, so the functions below look at slot 0
// alone. A null context gives null.
QVNSysRscInstallPathEntry* First(void** context) {
  return context ? static_cast<QVNSysRscInstallPathEntry*>(context[0]) : nullptr;
}

// The caller owns the new list. Unlike AddEnvVariable, this also passes an empty last piece on:
// "a;" hands over "a" and an empty text.
QVNSysRscListSearchPath* BuildInstallPathList(const char* roots) {
  if (!roots) return nullptr;
  auto* list = new QVNSysRscListSearchPath();
  std::string all(roots);
  size_t start = 0;
  for (;;) {
    size_t end = all.find(';', start);
    list->AddText(all.substr(start, end == std::string::npos ? std::string::npos : end - start).c_str());
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return list;
}

// Copies the texts out, so that they survive the removeall that empties the list during a merge.
std::vector<std::string> Texts(QVNSysRscListSearchPath* list) {
  std::vector<std::string> out;
  for (void* p = list->GetFirst(); p; p = list->GetNext()) out.emplace_back(static_cast<const char*>(p));
  return out;
}

std::string WithSuffix(const std::string& dir, const char* suffix) {
  if (dir.empty() || !suffix || !*suffix) return dir;
  return dir + "\\" + suffix;
}
}  // namespace

QVNSysRscListSearchPath* QVNSysSOProcessRegZEPInstallPathEx(void** context, const char* roots, int reset) {
  QVNSysRscInstallPathEntry* first = First(context);
  if (!first) return nullptr;
  if (reset) {
    delete first->rootList;
    first->rootList = nullptr;
  }
  // The roots text is read only when no list exists yet; without reset, a later call with other
  // roots returns the list already built. The entry owns the list, and a reset makes pointers
  // returned earlier invalid.
  if (!first->rootList) first->rootList = BuildInstallPathList(roots);
  return first->rootList;
}

QVNSysRscListSearchPath* QVNSysSOProcessRegZEPInstallPath(const char* roots, int reset) {
  return QVNSysSOProcessRegZEPInstallPathEx(QVNSysRscGlobalContext(), roots, reset);
}

QVNSysRscListSearchPath* QVNSysSOProcessCleanZEPInstallPathEx(void** context) {
  if (QVNSysRscInstallPathEntry* first = First(context)) {
    delete first->rootList;
    // Cleared, so that a later clean or finalisation does not free it again.
    first->rootList = nullptr;
  }
  // The answer is null whether or not there was a list to delete.
  return nullptr;
}

QVNSysRscListSearchPath* QVNSysSOProcessCleanZEPInstallPath() {
  return QVNSysSOProcessCleanZEPInstallPathEx(QVNSysRscGlobalContext());
}

HRESULT QVNSysSOProcessMergeSearchPath(QVNSysRscListSearchPath* roots, QVNSysRscSearchPath* searchPath,
                                       const char* suffix, int* count) {
  // With no roots or no search path there is nothing to merge: S_OK, with the directories and
  // count untouched and no suffix added.
  if (!roots || roots->Count() == 0 || !searchPath || !searchPath->GetSearchPathImpl()) return S_OK;
  QVNSysRscSearchPathImpl* impl = searchPath->GetSearchPathImpl();
  QVNSysRscListSearchPath* dirs = nullptr;
  if (FAILED(impl->Get(dirs))) return E_FAIL;
  std::vector<std::string> r = Texts(roots), d = Texts(dirs);
  size_t n = r.size();
  long block = -1;
  // Looks for the first run of n neighbouring directories that begin with the n roots in the same
  // order. A search path shorter than the root list cannot hold one.
  for (size_t i = 0; n <= d.size() && i + n <= d.size() && block < 0; ++i) {
    bool all = true;
    for (size_t k = 0; k < n && all; ++k) all = d[i + k].compare(0, r[k].size(), r[k]) == 0;
    if (all) block = static_cast<long>(i);
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < d.size(); ++i) {
    if (block >= 0 && i == static_cast<size_t>(block)) {
      // Take roots C:\A and C:\B, suffix "en" and directories C:\X, C:\A\res, C:\B\res. The block
      // starts at 1, rest is "res", and the result is C:\X\en and res\en. The extra 1 in the cut
      // drops the separator behind the root.
      const std::string& last = d[i + n - 1];
      std::string rest = last.size() > r[n - 1].size() ? last.substr(r[n - 1].size() + 1) : std::string();
      if (rest.empty())
        out.push_back(suffix ? suffix : "");
      else
        out.push_back(WithSuffix(rest, suffix));
      // Skips the rest of the block; the loop's own increment covers the last step.
      i += n - 1;
      continue;
    }
    out.push_back(WithSuffix(d[i], suffix));
  }
  dirs->removeall();
  for (const std::string& s : out) dirs->AddText(s.c_str());
  // This is the shortened number of entries, while GetCount on the search path still answers with
  // the number before merging.
  if (count) *count = static_cast<int>(out.size());
  // Must match the rewritten list, as MapPosition relies on both numbers; the example above
  // records start 1 and count 2.
  if (block >= 0) impl->SetMergedInfo(static_cast<int>(block), static_cast<unsigned int>(n));
  return S_OK;
}

HRESULT QVNSysSOProcessEx(void** context, QVNSysRscSearchPath* searchPath, const char* suffix, int* count) {
  if (!context) {
    // Built (and registered) for the next call; this one has nothing to
    // merge against yet.
    void** built = nullptr;
    QVNSysRscBuildDefaultContext(&built);
    return E_FAIL;
  }
  QVNSysRscInstallPathEntry* first = First(context);
  // The roots must have been registered for this context first, through
  // QVNSysSOProcessRegZEPInstallPathEx.
  if (!first || !first->rootList) return E_FAIL;
  return QVNSysSOProcessMergeSearchPath(first->rootList, searchPath, suffix, count);
}

HRESULT QVNSysSOProcess(QVNSysRscSearchPath* searchPath, const char* suffix, int* count) {
  // Read once, so that the pointer tested is the pointer used. QVNSysSOProcessEx therefore never
  // gets a null context from here.
  void** global = QVNSysRscGlobalContext();
  if (!global) {
    QVNSysRscIsInitialized(nullptr);
    return E_FAIL;
  }
  return QVNSysSOProcessEx(global, searchPath, suffix, count);
}
