#pragma once
// Named traces.
//
// A trace is created by name (QVNSysTraceCreate__); every handle of one name
// writes to the same channel. Lines are written at three levels: Info and
// Warning take a printf format and its arguments, Error also carries the
// source file and line of the caller. Writing is thread-safe; a line is
// never interleaved with another.
//
// Where lines go:
//  - ZEPTraceDir (environment, read once per process): when set and not
//    empty, every trace appends to the file "<ZEPTraceDir>/<name>.log"
//    (created with mode 0600), one line per call:
//      2024-05-01 13:45:10.123 [pid:tid] W HTTP: text
//    with I, W or E for the level; an error line ends with
//    " (file:line)". Without the setting no trace file is written.
//  - ZEPTraceStderr (environment, read once): when set to 1 the same lines
//    also go to the standard error stream. Nothing goes to the standard
//    output, ever.
//  - Sinks (QVNSysTraceAddSink) receive every line, whatever the settings,
//    as a record with the trace name, level, message text (exactly as the
//    format produced it, without time stamp or level), source file and line.
//    QVNSysTraceCapture below is the ready-made sink for tests.
//  - Stream traces of the trace manager (QVNSysTraceManagerAddStreamTrace)
//    copy the message text of one trace name, one line each and nothing
//    else, into a file of their own.
#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPBwkExport.h"

enum QVNSysTraceLevel {
  QVN_TRACE_INFO = 1,
  QVN_TRACE_WARNING = 2,
  QVN_TRACE_ERROR = 3,
};

struct QVNSysTraceChannel;

// How many things in the process may take lines: sinks, stream traces of
// any name, and the settings while they are unread or send lines to files
// or stderr. Most processes trace nowhere: at zero a trace is known unread
// where it is asked, without a call into this library.
extern ZEPBWK_API std::atomic<int> QVNSysTraceAudience;

class ZEPBWK_API QVNSysTrace {
 public:
  explicit QVNSysTrace(QVNSysTraceChannel* channel) : m_channel(channel) {}
  QVNSysTrace(const QVNSysTrace&) = delete;
  QVNSysTrace& operator=(const QVNSysTrace&) = delete;

  void Info(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Error(const char* file, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));
  void InfoV(const char* format, va_list args);
  void WarningV(const char* format, va_list args);
  void ErrorV(const char* file, int line, const char* format, va_list args);
  // A line already formatted (no printf processing of `message`).
  void Write(int level, const char* file, int line, const char* message);

  const char* GetName() const;
  // Whether a line written now would go anywhere (a trace file, stderr, a
  // sink or a stream trace of this name): lets a caller skip work whose
  // only outcome is a trace line.
  bool IsListened() const {
    return m_channel && QVNSysTraceAudience.load(std::memory_order_acquire) != 0 && IsChannelListened();
  }

 private:
  bool IsChannelListened() const;
  QVNSysTraceChannel* m_channel;
};

// Creates a handle of the trace `name` (the channel is made once per name
// and lives until the process ends). Null for a null or empty name.
ZEPBWK_API QVNSysTrace* QVNSysTraceCreate__(const char* name);
// Same into a slot: S_OK, or E_INVALIDARG for a null slot or a bad name.
ZEPBWK_API HRESULT QVNSysTraceCreate__(QVNSysTrace** slot, const char* name);
// Destroys a handle and clears the caller's pointer. Null is accepted.
ZEPBWK_API void QVNSysTraceDestroy__(QVNSysTrace*& trace);

// --- sinks ---
struct QVNSysTraceRecord {
  const char* name;     // trace name
  int level;            // QVNSysTraceLevel
  const char* message;  // the formatted text
  const char* file;     // source file of an error line, else null
  int line;             // its line, else 0
};
typedef void (*QVNSysTraceSink)(const QVNSysTraceRecord& record, void* context);
// Sinks run on the writing thread, one line at a time; a sink must not
// remove itself from inside the call. Returns an id above 0.
ZEPBWK_API int QVNSysTraceAddSink(QVNSysTraceSink sink, void* context);
ZEPBWK_API void QVNSysTraceRemoveSink(int id);

// --- trace manager and stream traces ---
// Prepares the manager (once per process): S_OK.
ZEPBWK_API HRESULT QVNSysTraceCreateManager();
// Copies every message of `traceName` into the file `fileName` as one line
// each. A relative file name lies in ZEPTraceDir when that is set, else in
// the user's temporary folder. `maxSize` bytes (0: no limit): when a line
// would pass it the file is emptied first; `reserved` is kept for the
// callers that pass it and not used. S_OK, E_INVALIDARG, or the converted
// error of a file that cannot be opened.
ZEPBWK_API HRESULT QVNSysTraceManagerAddStreamTrace(const char* fileName, const char* traceName,
                                                    unsigned long long maxSize, unsigned long long reserved);

// Collects the lines of one trace (or of all traces for a null name) while
// it lives. For tests: captures are exact message texts.
class QVNSysTraceCapture {
 public:
  struct Line {
    std::string name;
    int level;
    std::string message;
    std::string file;
    int line;
  };
  explicit QVNSysTraceCapture(const char* name = nullptr) : m_name(name ? name : ""), m_all(!name) {
    m_id = QVNSysTraceAddSink(&QVNSysTraceCapture::Sink, this);
  }
  ~QVNSysTraceCapture() { QVNSysTraceRemoveSink(m_id); }
  QVNSysTraceCapture(const QVNSysTraceCapture&) = delete;
  QVNSysTraceCapture& operator=(const QVNSysTraceCapture&) = delete;

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_lines;
  }
  // Message texts only, optionally of one level.
  std::vector<std::string> Messages(int level = 0) const {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<std::string> out;
    for (const auto& l : m_lines)
      if (level == 0 || l.level == level) out.push_back(l.message);
    return out;
  }
  bool Contains(const std::string& message) const {
    std::lock_guard<std::mutex> g(m_lock);
    for (const auto& l : m_lines)
      if (l.message == message) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_lines.clear();
  }

 private:
  static void Sink(const QVNSysTraceRecord& r, void* ctx) {
    auto* self = static_cast<QVNSysTraceCapture*>(ctx);
    if (!self->m_all && self->m_name != r.name) return;
    std::lock_guard<std::mutex> g(self->m_lock);
    self->m_lines.push_back(Line{r.name, r.level, r.message ? r.message : "", r.file ? r.file : "", r.line});
  }
  std::string m_name;
  bool m_all;
  int m_id = 0;
  mutable std::mutex m_lock;
  std::vector<Line> m_lines;
};
