// Cookie files of a sign-on, for a test tool that replays sessions.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KT7WinError.h"
#include "QVNSysCASInternal.h"
#include "QVNSysCASTools.h"
#include "ZEPSysCookie.h"

namespace {

std::atomic<int32_t> g_counter{1};

// Writes text as the whole content of a new file that only its owner can
// read. An older file of that name (a URL file written again under the same
// counter) is removed first, never followed: a link planted in the folder
// cannot redirect the write.
bool WriteNewFile(const std::string& path, const std::string& text) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(path.c_str(), flags, 0600);
  if (fd < 0 && errno == EEXIST && unlink(path.c_str()) == 0) fd = open(path.c_str(), flags, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

}  // namespace

HRESULT SavCookies(const char* tag, const char* url) {
  const char* dir = QVNCASJSessionDir();
  if (!dir) return S_OK;
  if (!url) return E_INVALIDARG;
  std::string base = dir;
  if (base.empty() || (base.back() != '/' && base.back() != '\\')) base += '/';
  // The whole process id: two processes never share a name.
  char numbers[48];
  int counter = g_counter.load();
  snprintf(numbers, sizeof numbers, "%05d_%04d_", static_cast<int>(getpid()), counter);
  base += numbers;
  base += tag ? tag : "";

  if (!WriteNewFile(base + "_URL.txt", url)) return E_FAIL;
  char* cookies = nullptr;
  HRESULT hr = ZEPSysGetCookie(url, nullptr, &cookies, ZEPSYS_COOKIE_ONE_PER_LINE);
  if (hr < 0 || !cookies) {
    free(cookies);
    return hr < 0 ? hr : S_OK;
  }
  std::string text = QVNCASMaskCookies(cookies, "CASTGC");
  free(cookies);
  if (!WriteNewFile(base + "_COOKIES.txt", text)) return E_FAIL;
  g_counter.fetch_add(1);
  return S_OK;
}

HRESULT SavCookiesUnicode(ZEPUnicodeString tag, const char* url) {
  std::string t = tag.GetUTF8();
  return SavCookies(t.c_str(), url);
}
