// URL cache streams. There is no URL cache here: every look-up answers "not
// found" unless a test filed an entry first.
#include <cstring>
#include <map>
#include <set>

#include "KT7WinInetInternal.h"

using namespace kt7inet;

namespace {
// Serves entries held in memory by name as read-only streams. A look-up copies an entry's bytes
// into a heap Stream whose address is the handle; reads take an offset into that copy, and
// unlocking frees it. One mutex guards both the entries and the set of open streams.
Mutex g_mu;
std::map<std::u16string, std::string> g_entries KT7_GUARDED_BY(g_mu);
struct Stream {
  std::string data;
};
std::set<Stream*> g_streams KT7_GUARDED_BY(g_mu);
}  // namespace

extern "C" {

#ifdef KT7_TEST_HOOKS
KT7WININET_API BOOL KT7WinInetTestSetUrlCacheEntry(LPCWSTR name, const void* data, DWORD size) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  MutexLock g(g_mu);
  if (!data)
    g_entries.erase(name);
  else
    g_entries[name] = std::string((const char*)data, size);
  return TRUE;
}
#endif

KT7WININET_API HANDLE RetrieveUrlCacheEntryStreamW(LPCWSTR name, LPINTERNET_CACHE_ENTRY_INFOW info, LPDWORD size, BOOL,
                                                   DWORD) {
  if (!name || !size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  MutexLock g(g_mu);
  auto it = g_entries.find(name);
  if (it == g_entries.end()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // Counts the terminator: a 3-character name takes 8 bytes behind the struct.
  size_t nameBytes = (it->first.size() + 1) * sizeof(WCHAR);
  DWORD need = (DWORD)(sizeof(INTERNET_CACHE_ENTRY_INFOW) + nameBytes);
  // A null or short buffer opens no stream; the caller learns the size and can call again.
  if (!info || *size < need) {
    *size = need;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nullptr;
  }
  memset(info, 0, sizeof *info);
  info->dwStructSize = sizeof *info;
  info->lpszSourceUrlName = (LPWSTR)((char*)info + sizeof *info);
  memcpy(info->lpszSourceUrlName, it->first.c_str(), nameBytes);
  info->dwSizeLow = (DWORD)it->second.size();
  *size = need;
  // The stream has its own copy, so replacing or removing the entry leaves open streams unchanged.
  auto* s = new Stream{it->second};
  g_streams.insert(s);
  return s;
}

KT7WININET_API BOOL ReadUrlCacheEntryStream(HANDLE h, DWORD location, LPVOID buf, LPDWORD len, DWORD) {
  MutexLock g(g_mu);
  auto* s = (Stream*)h;
  // The handle is looked up by address before anything dereferences it.
  if (!g_streams.count(s) || !len || (!buf && *len)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // With 10 bytes held, location 8 and room for 5 yield 2; at or past the end, 0 and still TRUE.
  size_t n = location >= s->data.size() ? 0 : std::min<size_t>(*len, s->data.size() - location);
  if (n) memcpy(buf, s->data.data() + location, n);
  *len = (DWORD)n;
  return TRUE;
}

KT7WININET_API BOOL UnlockUrlCacheEntryStream(HANDLE h, DWORD) {
  MutexLock g(g_mu);
  auto* s = (Stream*)h;
  // Leaving the set first makes a repeated unlock fail instead of freeing twice.
  if (!g_streams.erase(s)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete s;
  return TRUE;
}

}  // extern "C"
