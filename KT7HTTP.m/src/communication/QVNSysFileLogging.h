#pragma once
// QVNSysFileLogging: appends buffers to dated, sequence-numbered files of one
// folder per process (the communication object's traffic dump).
//
// The first successful InitPath of the process, from any object, makes the
// folder "<given folder>/<date and time>__<pid>/"; later calls change
// nothing. Files are named "<sequence, 10 digits>__YYYY_MM_DD__hh_mm_ss__"
// followed by the caller's name, created owner-only (they hold traffic) and
// never through a link planted in their place. Without InitPath the files go
// to the current directory.
//
// With flag 1 the sequence numbers come from a process-wide counter shared by
// every such object, so that the files of concurrent objects never share a
// number.
#include <cstdint>

#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPUnicodeString.h"

#define QVNSYSFILELOGGING_SHARED_SEQUENCE 0x1u

class KT7_API QVNSysFileLogging {
 public:
  QVNSysFileLogging();
  explicit QVNSysFileLogging(uint32_t flags);
  QVNSysFileLogging(const QVNSysFileLogging& other) = default;
  QVNSysFileLogging& operator=(const QVNSysFileLogging& other) = default;
  ~QVNSysFileLogging();

  // 0 when the process folder exists (made now or before); E_FAIL for an
  // empty folder; the folder creation's error otherwise (later calls may
  // then try again).
  HRESULT InitPath(const ZEPUnicodeString& folder);
  HRESULT InitPath(const ZEPBwkUnicodeString& folder);

  // Appends `length` bytes to the file `name` of the current sequence
  // number. 0 when every byte was written; E_FAIL for an empty or null name,
  // a file that cannot be opened or a short or failed write.
  HRESULT Write(const ZEPUnicodeString& name, const void* buffer, size_t length);
  HRESULT Write(const ZEPBwkUnicodeString& name, const void* buffer, size_t length);
  HRESULT Write(const char* name, const void* buffer, size_t length);
  // The same after setting the sequence number.
  HRESULT Write(const ZEPUnicodeString& name, uint32_t sequence, const void* buffer, size_t length);
  HRESULT Write(const char* name, uint32_t sequence, const void* buffer, size_t length);

  void NextSequenceNumber();
  void ResetSequenceNumber();

  uint32_t GetSequenceNumber() const { return _Sequence; }
  const ZEPUnicodeString& GetFolder() const { return _Folder; }
  // The process-wide folder (empty until the first successful InitPath).
  static ZEPUnicodeString GetLogFolder();

 protected:
  void ComposeDate(ZEPUnicodeString& out, bool withSequence) const;
  void ComposePathAndFileName(ZEPUnicodeString& out, const ZEPUnicodeString& name) const;

 private:
  uint32_t _Sequence;
  uint32_t _Flags;
  ZEPUnicodeString _Folder;
};
