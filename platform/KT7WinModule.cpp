// Modules looked up by name.
//
// A module name is what the suite's callers pass on Windows ("KT7GROUP",
// "ZEPSysBasicAuth.dll", "wininet"). The look-up order is: the in-process
// registration table (tests plug stand-ins in there), then lib<NAME>.so in
// the folder of this library, then lib<NAME>.so through the loader's path.
// Every handle handed out is a record of this file, kept until the process
// ends, so that a stale handle is refused instead of reaching the loader.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "KT7NeverDestroyed.h"
#include "KT7PlatformInternal.h"
#include "KT7WinBase.h"

namespace {

struct Module {
  std::string name;                      // registered: folded name
  bool registered = false;               // a table entry, no file behind it
  std::map<std::string, void*> entries;  // registered entries
  void* dl = nullptr;                    // loader handle
  unsigned loads = 0;                    // LoadLibrary count not yet freed
};

struct Modules {
  std::mutex mutex;
  std::list<Module> records;  // stable addresses
  std::set<const Module*> valid;
  std::map<std::string, Module*> registeredByName;
  std::map<void*, Module*> byLoaderHandle;
};

Modules& TheModules() {
  static kt7text::NeverDestroyed<Modules> m;  // never destroyed: handles stay valid during exit
  return *m;
}

// The name without a ".dll" ending, with the suite's aliases resolved.
std::string NormalName(const std::string& raw) {
  std::string name = raw;
  if (kt7internal::EndsWithNoCase(name, ".dll")) name.resize(name.size() - 4);
  // WinInet is the library's own layer over the system's HTTP stack.
  if (kt7internal::EqualsNoCase(name, "wininet")) name = "KT7WinInet";
  return name;
}

std::string OwnFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LoadLibraryA), &info) && info.dli_fname) {
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) return path.substr(0, slash + 1);
  }
  return std::string();
}

Module* RecordForLoaderHandle(Modules& m, void* dl) {
  auto it = m.byLoaderHandle.find(dl);
  if (it != m.byLoaderHandle.end()) return it->second;
  m.records.emplace_back();
  Module* rec = &m.records.back();
  rec->dl = dl;
  m.byLoaderHandle[dl] = rec;
  m.valid.insert(rec);
  return rec;
}

Module* Registered(Modules& m, const std::string& name) {
  auto it = m.registeredByName.find(kt7internal::FoldAscii(name));
  return it != m.registeredByName.end() && it->second->registered ? it->second : nullptr;
}

// Candidate files of a module, in look-up order.
std::vector<std::string> Candidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  std::string file = "lib" + name + ".so";
  std::vector<std::string> out;
  std::string own = OwnFolder();
  if (!own.empty()) out.push_back(own + file);
  out.push_back(file);  // the loader's own search path
  return out;
}

std::string ExecutablePath() {
  std::vector<char> buf(4096);
  for (int attempt = 0; attempt < 6; ++attempt) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    if ((size_t)n < buf.size()) return std::string(buf.data(), (size_t)n);
    buf.resize(buf.size() * 2);
  }
  return std::string();
}

bool IsExecutableName(const std::string& raw) {
  std::string name = raw;
  if (kt7internal::EndsWithNoCase(name, ".exe")) name.resize(name.size() - 4);
  std::string exe = ExecutablePath();
  size_t slash = exe.rfind('/');
  std::string base = slash == std::string::npos ? exe : exe.substr(slash + 1);
  return !base.empty() && kt7internal::EqualsNoCase(base, name);
}

}  // namespace

std::string KT7GetExecutablePath() { return ExecutablePath(); }

void KT7RegisterModuleEntry(const char* module, const char* entry, void* address) {
  if (!module || !*module || !entry) return;
  Modules& m = TheModules();
  std::lock_guard<std::mutex> lock(m.mutex);
  std::string key = kt7internal::FoldAscii(NormalName(module));
  Module*& rec = m.registeredByName[key];
  if (!rec) {
    m.records.emplace_back();
    rec = &m.records.back();
    rec->name = key;
    m.valid.insert(rec);
  }
  rec->registered = true;
  rec->entries[entry] = address;
}

void KT7UnregisterModule(const char* module) {
  if (!module) return;
  Modules& m = TheModules();
  std::lock_guard<std::mutex> lock(m.mutex);
  auto it = m.registeredByName.find(kt7internal::FoldAscii(NormalName(module)));
  if (it == m.registeredByName.end()) return;
  // The record stays (handles given out may still be used); it only loses
  // its entries, so that a later look-up through it finds nothing.
  it->second->registered = false;
  it->second->entries.clear();
}

extern "C" HMODULE LoadLibraryA(const char* rawName) {
  if (!rawName || !*rawName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string name = NormalName(rawName);
  Modules& m = TheModules();
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    if (Module* rec = Registered(m, name)) return rec;
  }
  for (const auto& path : Candidates(name)) {
    if (path.find('/') != std::string::npos && access(path.c_str(), F_OK) != 0) continue;
    void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) continue;
    std::lock_guard<std::mutex> lock(m.mutex);
    Module* rec = RecordForLoaderHandle(m, dl);
    if (rec->loads > 0) dlclose(dl);  // the record already holds one loader reference
    ++rec->loads;
    return rec;
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

extern "C" HMODULE LoadLibraryW(const WCHAR* name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadLibraryA(KT7Utf16ToUtf8(name).c_str());
}

extern "C" HMODULE GetModuleHandleA(const char* rawName) {
  Modules& m = TheModules();
  if (!rawName) {
    // The running executable.
    void* dl = dlopen(nullptr, RTLD_NOW);
    if (!dl) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(m.mutex);
    Module* rec = RecordForLoaderHandle(m, dl);
    if (rec->loads > 0)
      dlclose(dl);  // one loader reference per record
    else
      rec->loads = 1;
    return rec;
  }
  std::string name = NormalName(rawName);
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    if (Module* rec = Registered(m, name)) return rec;
  }
  for (const auto& path : Candidates(name)) {
    void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!dl) continue;
    std::lock_guard<std::mutex> lock(m.mutex);
    Module* rec = RecordForLoaderHandle(m, dl);
    // RTLD_NOLOAD still counts a reference; keep exactly one per record.
    if (rec->loads > 0)
      dlclose(dl);
    else
      rec->loads = 1;
    return rec;
  }
  if (IsExecutableName(rawName)) return GetModuleHandleA(nullptr);
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

extern "C" FARPROC GetProcAddress(HMODULE module, const char* entry) {
  if (!entry) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Modules& m = TheModules();
  void* dl = nullptr;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    auto* rec = static_cast<const Module*>(module);
    if (!module || !m.valid.count(rec)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    if (!rec->dl) {
      auto it = rec->entries.find(entry);
      if (it == rec->entries.end()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
      }
      return reinterpret_cast<FARPROC>(it->second);
    }
    dl = rec->dl;
  }
  dlerror();
  void* address = dlsym(dl, entry);
  // The platform and WinInet layers export their Win32 functions under
  // prefixed names (KT7Win32Names.h); a caller asking for the Win32 name
  // gets the prefixed entry of that module.
  if (!address) address = dlsym(dl, (std::string(KT7_WIN32_SYMBOL_PREFIX) + entry).c_str());
  if (!address) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(address);
}

extern "C" BOOL FreeLibrary(HMODULE module) {
  Modules& m = TheModules();
  std::lock_guard<std::mutex> lock(m.mutex);
  auto* rec = static_cast<Module*>(module);
  if (!module || !m.valid.count(rec)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Libraries stay mapped once loaded: entries looked up once into statics
  // by the callers must never dangle. The count is kept for balance only.
  if (rec->loads > 1) --rec->loads;
  return TRUE;
}

namespace {

std::string ModulePath(HMODULE module, bool* ok) {
  *ok = true;
  if (!module) return ExecutablePath();
  Modules& m = TheModules();
  std::lock_guard<std::mutex> lock(m.mutex);
  auto* rec = static_cast<const Module*>(module);
  if (!m.valid.count(rec) || !rec->dl) {
    *ok = false;
    return std::string();
  }
  struct link_map* map = nullptr;
  if (dlinfo(rec->dl, RTLD_DI_LINKMAP, &map) != 0 || !map) {
    *ok = false;
    return std::string();
  }
  if (!map->l_name || !*map->l_name) return ExecutablePath();  // the main program
  return map->l_name;
}

template <typename Ch>
DWORD CopyTruncated(const std::basic_string<Ch>& s, Ch* buf, DWORD size) {
  if (!buf || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (s.size() + 1 > size) {
    std::memcpy(buf, s.data(), (size - 1) * sizeof(Ch));
    buf[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buf, s.data(), s.size() * sizeof(Ch));
  buf[s.size()] = 0;
  return (DWORD)s.size();
}

}  // namespace

extern "C" DWORD GetModuleFileNameA(HMODULE module, char* buf, DWORD size) {
  bool ok;
  std::string path = ModulePath(module, &ok);
  if (!ok || path.empty()) {
    SetLastError(ok ? ERROR_GEN_FAILURE : ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return CopyTruncated(path, buf, size);
}

extern "C" DWORD GetModuleFileNameW(HMODULE module, WCHAR* buf, DWORD size) {
  bool ok;
  std::string path = ModulePath(module, &ok);
  if (!ok || path.empty()) {
    SetLastError(ok ? ERROR_GEN_FAILURE : ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return CopyTruncated(KT7Utf8ToUtf16(path.c_str(), path.size()), buf, size);
}
