/*
 * Writes buffers to dump files whose names carry a sequence number and the local time. InitPath
 * sets one folder for the whole process under a mutex; each Write then composes a path from that
 * folder, opens the file, appends and closes it again. Sequence numbers belong to the object or
 * come from a shared atomic counter, depending on the flags.
 */
#include "QVNSysFileLogging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "QVNSysPath.h"
#include "ZEPBwkTime.h"

namespace {

std::mutex& FolderMutex() {
  static std::mutex m;
  return m;
}
// Guarded by FolderMutex; read by writes under it too, as a copy.
ZEPUnicodeString& LogFolder() {
  static ZEPUnicodeString folder;
  return folder;
}
// Holds the last number handed out; NextSequenceNumber advances it atomically, so no mutex is
// needed.
std::atomic<uint32_t> g_sharedSequence{0};

bool EndsWithSeparator(const ZEPUnicodeString& text) {
  int n = text.GetLength();
  if (n == 0) return false;
  WCHAR last = text[n - 1];
  return last == u'/' || last == u'\\';
}

// Opens a dump file for appending: a new file is created owner-only and
// exclusively; an existing one is reopened without following a link, and
// only when it is a regular file.
int OpenForAppend(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0 || errno != EEXIST) return fd;
  fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  // The check is made on the open descriptor, so it concerns the very file that will be written.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

QVNSysFileLogging::QVNSysFileLogging() : QVNSysFileLogging(0) {}

// With the shared flag the object starts at the counter's present value without taking a number;
// the first NextSequenceNumber takes one.
QVNSysFileLogging::QVNSysFileLogging(uint32_t flags)
    : _Sequence((flags & QVNSYSFILELOGGING_SHARED_SEQUENCE) ? g_sharedSequence.load() : 0), _Flags(flags) {}

QVNSysFileLogging::~QVNSysFileLogging() { _Sequence = 0; }

ZEPUnicodeString QVNSysFileLogging::GetLogFolder() {
  std::lock_guard<std::mutex> lock(FolderMutex());
  return LogFolder();
}

HRESULT QVNSysFileLogging::InitPath(const ZEPBwkUnicodeString& folder) {
  ZEPUnicodeString text;
  QVN::Copy(text, folder);
  return InitPath(text);
}

HRESULT QVNSysFileLogging::InitPath(const ZEPUnicodeString& folder) {
  // Held until the folder is made and recorded, so two objects cannot both create one. ComposeDate
  // takes no lock and may be called here; GetLogFolder would lock the same mutex again.
  std::lock_guard<std::mutex> lock(FolderMutex());
  if (!LogFolder().IsEmpty()) return 0;
  if (folder.IsEmpty()) return E_FAIL;
  _Sequence = 1;
  ZEPUnicodeString path = folder;
  if (!EndsWithSeparator(path)) path.Append(u'/');
  ZEPUnicodeString date;
  ComposeDate(date, false);
  path.Append(date);
  path.AppendFormat("__%d/", static_cast<int>(getpid()));
  HRESULT hr = QVNSysPath(path).MakeDir();
  // The folder is recorded only once it exists, so that a failed set-up
  // leaves later calls free to try again.
  if (hr != 0) return hr;
  _Folder = path;
  LogFolder() = path;
  return 0;
}

void QVNSysFileLogging::ComposeDate(ZEPUnicodeString& out, bool withSequence) const {
  ZEPBwkTime time;
  time.SetCurrentTime();
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  time.GetLocalFields(year, month, day, hour, minute, second);
  char text[40];
  if (withSequence)
    snprintf(text, sizeof text, "%10u__%4d_%2d_%2d__%2d_%2d_%2d__", _Sequence, year, month, day, hour, minute, second);
  else
    snprintf(text, sizeof text, "%4d_%2d_%2d__%2d_%2d_%2d", year, month, day, hour, minute, second);
  // The fields are padded with blanks, which become zeros: month 3 prints as " 3" and ends as
  // "03". The longer form takes 34 characters, within the 40 of the buffer.
  for (char* c = text; *c; ++c)
    if (*c == ' ') *c = '0';
  out = text;
}

void QVNSysFileLogging::ComposePathAndFileName(ZEPUnicodeString& out, const ZEPUnicodeString& name) const {
  ZEPUnicodeString date;
  ComposeDate(date, true);
  out = GetLogFolder();
  out.Append(date);
  out.Append(name);
}

HRESULT QVNSysFileLogging::Write(const ZEPUnicodeString& name, const void* buffer, size_t length) {
  if (name.IsEmpty()) return E_FAIL;
  if (!buffer && length) return E_FAIL;
  ZEPUnicodeString path;
  ComposePathAndFileName(path, name);
  int fd = OpenForAppend(path.GetUTF8());
  if (fd < 0) return E_FAIL;
  const char* p = static_cast<const char*>(buffer);
  size_t left = length;
  HRESULT hr = 0;
  // A write may take only part of the data, so the loop goes on from where it stopped; an
  // interrupted call is repeated unchanged.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      hr = E_FAIL;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // A failing close counts as a failed write, but does not replace an earlier error.
  if (close(fd) != 0 && hr == 0) hr = E_FAIL;
  return hr;
}

HRESULT QVNSysFileLogging::Write(const ZEPBwkUnicodeString& name, const void* buffer, size_t length) {
  ZEPUnicodeString text;
  QVN::Copy(text, name);
  return Write(text, buffer, length);
}

HRESULT QVNSysFileLogging::Write(const char* name, const void* buffer, size_t length) {
  if (!name) return E_FAIL;
  return Write(ZEPUnicodeString(name), buffer, length);
}

HRESULT QVNSysFileLogging::Write(const ZEPUnicodeString& name, uint32_t sequence, const void* buffer, size_t length) {
  // The number stays in force for later writes that give none.
  _Sequence = sequence;
  return Write(name, buffer, length);
}

HRESULT QVNSysFileLogging::Write(const char* name, uint32_t sequence, const void* buffer, size_t length) {
  _Sequence = sequence;
  return Write(name, buffer, length);
}

void QVNSysFileLogging::NextSequenceNumber() {
  // fetch_add returns the value before the addition: a counter at 4 gives this object 5 and stays
  // at 5.
  if (_Flags & QVNSYSFILELOGGING_SHARED_SEQUENCE)
    _Sequence = g_sharedSequence.fetch_add(1) + 1;
  else
    ++_Sequence;
}

void QVNSysFileLogging::ResetSequenceNumber() { _Sequence = 1; }
