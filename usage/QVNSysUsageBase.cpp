// The usage log engine and the events it records.
#include "QVNSysUsageBase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>

#include "KT7WinBase.h"
#include "QVNSysPath.h"
#include "QVNSysTimer.h"
#include "QVNSysUsageInternal.h"
#include "ZEPBwkSystem.h"
#include "ZEPThrLibraryManager.h"

namespace {

// Records queued beyond this make EndEvent wait for the writer: a disk that
// is slower than the callers must not make the queue grow without end.
constexpr int kMaxQueued = 16384;

// Entry of the upload module as RotateFunc calls it; the int result is ignored.
typedef int (*QVNSysIRDriverUploadFunc)(const char* path);
// Shared by every engine in the process: once one RotateFunc call has found the entry, later calls
// skip the lookup.
std::atomic<QVNSysIRDriverUploadFunc> g_uploadEntry{nullptr};

// Built on first use and kept at one address, so an event can point to the list without owning it.
const std::vector<ZEPUnicodeString>& ReservedKeys() {
  static const std::vector<ZEPUnicodeString> keys = {"na__product_brand_name",
                                                     "na__product_build_version",
                                                     "na__product_release_version",
                                                     "na__customer_id",
                                                     "rca__zepcommand_mode",
                                                     "rca__zepcommand_nls",
                                                     "rca__zepcommand_origin_header",
                                                     "rca__workbench_name",
                                                     "rca__workbench_nls",
                                                     "rca__workshop_name",
                                                     "rca__workshop_nls",
                                                     "them",
                                                     "user"};
  return keys;
}

// The kind tells what a queued void pointer is: a ZEPUnicodeString made with new, or a Line block
// released with free. WriteRecord and DeleteRecord must agree on it.
enum RecordKind { kTextRecord = 0, kJsonRecord = 1 };

// The monotonic clock does not move when the system time is set, so two readings give a usable
// duration. 2 s and 5 ns give 2000000005.
long long MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

// Writes one record. A JSON record arrives as its finished line; a text
// record is turned into JSON here.
void WriteRecord(QVNSysUsageBaseState* state, int kind, void* data) {
  if (kind == kJsonRecord) {
    KT7Usage::Line* line = static_cast<KT7Usage::Line*>(data);
    // One write per line: a line is in the file whole or not at all.
    if (state->rotate) state->rotate->Write(line->data, line->length);
    std::free(line);
  } else {
    ZEPUnicodeString* text = static_cast<ZEPUnicodeString*>(data);
    QVNSysJSONObject record;
    QVNSysUsageParseOneCSVLine(*text, record);
    std::string line;
    if (SUCCEEDED(record.SaveAsJSON(line, true, ZEPUnicodeString())) && state->rotate) {
      line.push_back('\n');
      state->rotate->Write(line.data(), line.size());
    }
    delete text;
  }
}

// The writer job, on the consumer thread: writes every waiting record in
// the order the records were ended, until none is left.
void QVNSysUsageWriteRecord(int, void*, void* extra) {
  QVNSysUsageBaseState* state = static_cast<QVNSysUsageBaseState*>(extra);
  std::vector<std::pair<int, void*>> batch;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(state->pendingLock);
      batch.clear();
      // Only the swap needs the lock, so callers in EndEvent do not wait for the disk. The emptied
      // batch becomes the new pending list and keeps its memory.
      batch.swap(state->pending);
      // The empty test and the reset of scheduled share one hold of pendingLock. A record added
      // between them would otherwise see scheduled still true, post no job and stay unwritten
      // until a later event.
      if (batch.empty()) {
        state->scheduled = false;
        return;
      }
    }
    for (const auto& r : batch) WriteRecord(state, r.first, r.second);
    // Subtracted after the writes, so queued includes the batch in hand: with 100 queued and a
    // batch of 60, callers see 100 until all 60 are done.
    state->queued.fetch_sub(static_cast<int>(batch.size()));
    // The count drops before waiters is read, while EndEvent raises waiters before it tests the
    // count, so one side notices the other. waitLock keeps the notice from falling between a
    // waiter's test and its sleep.
    if (state->waiters.load() > 0) {
      std::lock_guard<std::mutex> g(state->waitLock);
      state->drained.notify_all();
    }
  }
}

void DeleteRecord(int kind, void* data) {
  if (kind == kJsonRecord)
    std::free(data);
  else
    delete static_cast<ZEPUnicodeString*>(data);
}

// EndEvent detaches the text it queues before calling this, so only what is still attached to the
// event is deleted.
void FreeEvent(QVNSysUsageEventStruct* event) {
  delete event->line.exchange(nullptr);
  delete event->record.exchange(nullptr);
  delete event;
}

}  // namespace

namespace KT7Usage {

void EndCutLine(const std::string& path) {
  // Each line goes to the file in one write, but a process killed in the
  // middle of it (or ended by any fatal signal) can still leave the line
  // cut short: the system stops a write between two pages of the file
  // when such a signal comes. The next recorder of the file would append
  // its first line to that piece and lose it as well; it starts on a line
  // of its own instead, so that only the cut line is lost.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  char last = '\n';
  // last starts as a newline, so an empty file or a failed read changes nothing. A file ending in
  // a digit gets one newline, one ending in a newline gets none.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    ssize_t n;
    do n = ::write(fd, "\n", 1);
    while (n < 0 && errno == EINTR);
  }
  ::close(fd);
}

// True only for a real folder that the effective user owns with mode 0700; a wrong mode is
// repaired, so 0755 becomes 0700. The parent must exist, as one level is created.
bool MakePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // Opened without following a link, so that the checks and the mode
  // repair apply to the folder itself.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  if (ok && (st.st_mode & 07777) != 0700) ok = ::fchmod(fd, 0700) == 0;
  ::close(fd);
  return ok;
}

}  // namespace KT7Usage

// Leaves the engine without thread or file. The other constructors delegate here, so if one of
// them throws later, the destructor still runs and frees m_state.
QVNSysUsageBase::QVNSysUsageBase() : m_flags(0), m_owner(nullptr), m_state(new QVNSysUsageBaseState) {}

QVNSysUsageBase::QVNSysUsageBase(const QVNSysUsageConfigure& configuration) : QVNSysUsageBase() {
  Configure(configuration);
}

QVNSysUsageBase::QVNSysUsageBase(QVNSysUsageConfigure&& configuration) : QVNSysUsageBase() {
  m_configuration = std::move(configuration);
  SetUp();
}

QVNSysUsageBase::QVNSysUsageBase(const char* fileBaseName, const char* service, unsigned long long fileSize,
                                 unsigned long long fileCount, QVNSysUsageRotateFunc rotate, void* rotateParam)
    : QVNSysUsageBase() {
  QVNSysUsageConfigure c;
  c.FileBaseName() = fileBaseName;
  c.Service() = service;
  c.SchemaName() = "RichClientApps";
  c.Version() = "1.3";
  c.SetFileSize(fileSize);
  c.SetFileCount(fileCount);
  c.SetRotateFunc(rotate, rotateParam);
  Configure(c);
}

// The consumer's jobs write through rotate and use m_state, so the thread stops first, the file is
// closed next and m_state goes last.
QVNSysUsageBase::~QVNSysUsageBase() {
  // Stop runs every record queued before it, so nothing recorded is lost.
  if (m_state->consumer) {
    m_state->consumer->Stop();
    delete m_state->consumer;
    m_state->consumer = nullptr;
  }
  if (m_state->rotate) {
    m_state->rotate->Close();
    delete m_state->rotate;
    m_state->rotate = nullptr;
  }
  m_owner = nullptr;
  delete m_state;
}

// Settings are ignored once the consumer runs, because SetUp has already built the fixed texts and
// the file path from them.
void QVNSysUsageBase::Configure(const QVNSysUsageConfigure& configuration) {
  if (m_state->consumer) return;
  if (&configuration != &m_configuration) m_configuration = configuration;
  SetUp();
}

// Starts the writer, prepares the fixed JSON text, then picks folder and file. An early return
// after the start leaves rotate null, and BeginEvent then records nothing. A failed start clears
// consumer, so Configure can be tried again.
void QVNSysUsageBase::SetUp() {
  QVNSysUsageBaseState& s = *m_state;
  if (s.consumer) return;
  s.consumer = new (std::nothrow) QVNSysUsageConsumer;
  if (!s.consumer) return;
  if (FAILED(s.consumer->Start(-1, nullptr, nullptr))) {
    delete s.consumer;
    s.consumer = nullptr;
    return;
  }
  KT7Usage::ReadEnvironmentSwitch();
  {
    // The fixed pairs of every JSON-form record, in their order.
    KT7Usage::JsonRecord head, tail;
    head.text = "{";
    tail.text = "{x";  // anything: the pairs after the time stamp always take a comma
    std::string v;
    auto fixed = [&](KT7Usage::JsonRecord& r, const char* key, const ZEPUnicodeString& value) {
      KT7Usage::ToUtf8(value, v);
      if (!v.empty()) r.AddText(key, v);
    };
    fixed(head, "r_schemaName", m_configuration.SchemaName());
    fixed(head, "r_service", m_configuration.Service());
    fixed(head, "r_schemaVersion", m_configuration.Version());
    fixed(tail, "user__hash_custom", m_configuration.User());
    fixed(tail, "na__host_name", m_configuration.Hostname());
    fixed(tail, "na__process__id", m_configuration.Upid());
    s.beginPrefix = head.text;
    // Drops the two placeholder characters. What remains starts with a comma, or is empty when all
    // three settings are empty.
    s.beginSuffix = tail.text.substr(2);
  }

  std::string folder;
  // A non-empty ZEPTemp wins over the system's temporary folder. Whichever is used must already
  // exist; only the QVNSysUsage folder inside it is created.
  if (m_configuration.FileLocation().IsEmpty()) {
    std::string temp;
    if (KT7GetEnvironment("ZEPTemp", &temp) && !temp.empty())
      folder = temp;
    else
      folder = QVNSysPathTemporary().GetSystemPath();
    struct stat st;
    if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    folder += "/QVNSysUsage";
    if (!KT7Usage::MakePrivateFolder(folder)) return;
  } else {
    // A given folder must exist; it is not created and its mode is left alone. A trailing slash is
    // dropped, so "/data/logs/" becomes "/data/logs".
    folder = m_configuration.FileLocation().GetUTF8();
    for (char& c : folder)
      if (c == '\\') c = '/';
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  }

  // The default name is stored in the settings, so GetConfiguration reports it. Hash "ab12",
  // tenant "t1" and user "u1" give "ab12_t1_u1.json".
  if (m_configuration.FileBaseName().IsEmpty()) {
    ZEPUnicodeString name = KT7Usage::ComputerNameHash();
    name += "_";
    name += QVNSysGetTenant();
    name += "_";
    name += QVNSysGetUserName();
    name += ".json";
    m_configuration.FileBaseName() = name;
  }
  std::string path = folder + "/" + m_configuration.FileBaseName().GetUTF8();
  // Only built here; the first BeginEvent with recording on opens the file.
  s.rotate = new (std::nothrow)
      QVNSysUsageTraceRotate(path.c_str(), &QVNSysUsageBase::RotateFunc, this, m_configuration.GetFileSize(),
                             m_configuration.GetFileCount(), m_configuration.IsForcedAtExit());
}

ZEPUnicodeString QVNSysUsageBase::GetFilePath() const {
  return m_state->rotate ? ZEPUnicodeString(m_state->rotate->GetPath()) : ZEPUnicodeString();
}

bool QVNSysUsageBase::IsOpened() const { return m_state->opened.load(); }

// The acquire load pairs with the release store in BeginEvent, so a thread that sees true also
// sees the work done by Open.
bool QVNSysUsageBase::FileOpen() const { return m_state->rotate && m_state->opened.load(std::memory_order_acquire); }

// A configured callback takes the full file and the upload is then skipped. While recording is off
// the file goes to neither.
void QVNSysUsageBase::RotateFunc(const char* path, void* parameter) {
  QVNSysUsageBase* engine = static_cast<QVNSysUsageBase*>(parameter);
  if (!engine || !path || !*path || !KT7Usage::RecordingOn()) return;
  if (QVNSysUsageRotateFunc f = engine->m_configuration.GetRotateFunc()) {
    f(path, engine->m_configuration.GetRotateFuncParam());
    return;
  }
  QVNSysIRDriverUploadFunc upload = g_uploadEntry.load();
  if (!upload) {
    upload = reinterpret_cast<QVNSysIRDriverUploadFunc>(
        ZEPThrLibraryManager::GetFunctionAddress("QVNSysIRDriver", "QVNSysIRDriverSendMessageProcedureUsageSilent"));
    if (!upload) return;  // tried again with the next full file
    g_uploadEntry.store(upload);
  }
  upload(path);
}

// An engine with an owner collects JSON pairs; one without collects key=value text that the writer
// converts later. The handle is set last, so a failure on the way leaves it null.
void QVNSysUsageBase::BeginEvent(void** handle, const char* workbench, const char* appName, const char* brand,
                                 const char* them, const char* tenant) {
  QVNSysUsageBaseState& s = *m_state;
  if (!s.rotate || !KT7Usage::RecordingOn()) return;
  // Concurrent first callers wait until one has repaired the file's end and opened it. When Open
  // returns a failure it is not retried, and later events are refused.
  std::call_once(s.openOnce, [&] {
    KT7Usage::EndCutLine(s.rotate->GetPath());
    s.opened.store(s.rotate->Open() == S_OK, std::memory_order_release);
  });
  if (!workbench || !appName || !brand || !them || !tenant) return;
  if (!FileOpen() || !handle || *handle) return;

  LONGLONG seconds = 0, micros = 0;
  if (QVNSysTimerGetTimeOfDay(&seconds, &micros) != 0) return;
  // In milliseconds: 1700000000 seconds and 123456 microseconds give 1700000000123.
  const long long stamp = (seconds * 1000000 + micros) / 1000;

  QVNSysUsageEventStruct* event = new (std::nothrow) QVNSysUsageEventStruct;
  if (!event) return;
  try {
    if (m_owner) {
      KT7Usage::JsonRecord* record = new KT7Usage::JsonRecord;
      // Attached before it is filled, so FreeEvent can release it when a later step runs out of
      // memory.
      event->record.store(record);
      record->text.reserve(768);
      record->text = "{";
      // Flag 1 adds the standard pairs, the timing and the reserved key list. Without it the
      // record starts as a bare brace and the caller supplies the pairs.
      if (m_flags & 1) {
        event->timed = true;
        record->text = s.beginPrefix;
        record->AddNumber("r_timestamp", stamp);
        record->AddNumber("event__start", stamp);
        char id[37];
        KT7Usage::NewEventId(id);
        record->AddText("event__id", id);
        // Hides the parameter of the same name: the JSON form takes the tenant from the
        // environment and writes none of the five texts.
        thread_local std::string tenant;
        if (!KT7GetEnvironment("RZ_ONLINE_INSTANCE", &tenant)) tenant = "on_premise";
        if (!tenant.empty()) {
          std::string clean;
          KT7Usage::CleanUtf8(tenant.c_str(), clean);
          record->AddText("na__cloud__tenant_id", clean);
        }
        record->text += s.beginSuffix;
        event->reserved = &ReservedKeys();
      }
    } else {
      event->timed = true;
      ZEPUnicodeString* line = new ZEPUnicodeString;
      event->line.store(line);
      // Builds text such as "r_service=K:them=T". Empty values are skipped whole, so no separator
      // is left without a pair.
      auto pair = [&](const char* key, const ZEPUnicodeString& value) {
        if (value.IsEmpty()) return;
        if (!line->IsEmpty()) line->Append(":");
        line->Append(key);
        line->Append("=");
        line->Append(value);
      };
      ZEPUnicodeString stampText;
      stampText.BuildFromNum("%llu", static_cast<unsigned long long>(stamp));
      pair("r_schemaName", m_configuration.SchemaName());
      pair("r_service", m_configuration.Service());
      pair("r_schemaVersion", m_configuration.Version());
      pair("r_timestamp", stampText);
      pair("them", ZEPUnicodeString(them));
      pair("Workbench", ZEPUnicodeString(workbench));
      pair("Appname", ZEPUnicodeString(appName));
      pair("Brand", ZEPUnicodeString(brand));
      pair("user", m_configuration.User());
      pair("host", m_configuration.Hostname());
      pair("upid", m_configuration.Upid());
      pair("tenant", ZEPUnicodeString(tenant));
    }
  } catch (const std::bad_alloc&) {
    FreeEvent(event);
    return;
  }
  // Read last, so the time spent building the record is not part of the duration.
  event->startNs = MonotonicNs();
  *handle = event;
}

// The record is finished on the caller's thread. Once the handle is cleared the event is used up,
// even if its record is then dropped for lack of memory.
void QVNSysUsageBase::EndEvent(void** handle) {
  QVNSysUsageBaseState& s = *m_state;
  if (!FileOpen() || !KT7Usage::RecordingOn() || !handle || !s.consumer) return;
  QVNSysUsageEventStruct* event = static_cast<QVNSysUsageEventStruct*>(*handle);
  if (!event || event->state != 1) return;
  *handle = nullptr;
  event->state = 0;
  // Cut to whole milliseconds: 12345678 ns give 12.
  const long long duration = event->timed ? (MonotonicNs() - event->startNs) / 1000000 : 0;
  int kind;
  void* data;
  try {
    // The exchange takes the text away from the event, so FreeEvent below cannot delete what is
    // about to be queued.
    if (KT7Usage::JsonRecord* record = event->record.exchange(nullptr)) {
      std::unique_ptr<KT7Usage::JsonRecord> owned(record);
      record->AddNumber("event__duration", duration);
      record->text += "}\n";
      // Only the finished line travels to the writer, as one block.
      data = KT7Usage::MakeLine(record->text);
      if (!data) {
        FreeEvent(event);
        return;
      }
      kind = kJsonRecord;
    } else if (ZEPUnicodeString* line = event->line.exchange(nullptr)) {
      line->AppendFormat(":elps=%lld", duration);
      kind = kTextRecord;
      data = line;
    } else {
      FreeEvent(event);
      return;
    }
  } catch (const std::bad_alloc&) {
    FreeEvent(event);
    return;
  }
  FreeEvent(event);

  // The limit is approximate: several callers can see 16383 together and all go on.
  if (s.queued.load() >= kMaxQueued) {
    std::unique_lock<std::mutex> g(s.waitLock);
    s.waiters.fetch_add(1);
    s.drained.wait(g, [&] { return s.queued.load() < kMaxQueued; });
    s.waiters.fetch_sub(1);
  }
  // Counted before the writer can see the record; otherwise its subtraction could take the count
  // below zero.
  s.queued.fetch_add(1);
  bool post;
  try {
    std::lock_guard<std::mutex> g(s.pendingLock);
    s.pending.emplace_back(kind, data);
    // The first record after an idle spell posts a job. Later ones, added while scheduled is true,
    // are picked up by that job's loop.
    post = !s.scheduled;
    s.scheduled = true;
  } catch (const std::bad_alloc&) {
    s.queued.fetch_sub(1);
    DeleteRecord(kind, data);
    return;
  }
  if (post && FAILED(QVNSysProducer(s.consumer, 0, &QVNSysUsageWriteRecord, nullptr, &s))) {
    // The writer is gone (the engine is being destroyed): nothing can be
    // written any more.
    std::vector<std::pair<int, void*>> left;
    {
      std::lock_guard<std::mutex> g(s.pendingLock);
      // Takes the records of other threads too, since those threads saw scheduled as true and
      // posted no job.
      left.swap(s.pending);
      s.scheduled = false;
    }
    for (const auto& r : left) DeleteRecord(r.first, r.second);
    s.queued.fetch_sub(static_cast<int>(left.size()));
  }
}

// The text form appends the pair without looking for an earlier one with the same key; the JSON
// form refuses a key it already has.
int QVNSysUsageBase::PushFieldInternal(QVNSysUsageEventStruct* event, const ZEPUnicodeString& key,
                                       const ZEPUnicodeString& value, bool noSeparator) {
  if (!event || key.IsEmpty() || value.IsEmpty() || event->state != 1 || !FileOpen()) return -1;
  try {
    if (ZEPUnicodeString* line = event->line.load()) {
      if (!noSeparator) line->Append(":");
      line->Append(key);
      line->Append("=");
      line->Append(value);
      return 0;
    }
    KT7Usage::JsonRecord* record = event->record.load();
    if (!record) return -1;
    thread_local std::string k, v;
    KT7Usage::ToUtf8(key, k);
    if (record->Has(k)) return -1;
    KT7Usage::ToUtf8(value, v);
    record->AddText(k, v);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

// Numbers go only into JSON records: an event in text form has no record, so the push gives -1.
// Zero and negative values are accepted.
int QVNSysUsageBase::PushFieldInternal(QVNSysUsageEventStruct* event, const ZEPUnicodeString& key, long long value) {
  if (!event || key.IsEmpty() || event->state != 1 || !FileOpen()) return -1;
  KT7Usage::JsonRecord* record = event->record.load();
  if (!record) return -1;
  try {
    thread_local std::string k;
    KT7Usage::ToUtf8(key, k);
    record->AddNumber(k, value);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

int QVNSysUsageBase::AddField(void* handle, const char* key, const char* value) {
  if (!key || !value || !FileOpen() || !handle) return -1;
  return PushFieldInternal(static_cast<QVNSysUsageEventStruct*>(handle), ZEPUnicodeString(key), ZEPUnicodeString(value),
                           false);
}

int QVNSysUsageBase::PushField(void* handle, const ZEPUnicodeString& key, const ZEPUnicodeString& value) {
  if (!FileOpen() || !handle) return -1;
  return PushFieldInternal(static_cast<QVNSysUsageEventStruct*>(handle), key, value, false);
}

int QVNSysUsageBase::PushField(void* handle, const ZEPUnicodeString& key, long long value) {
  if (!FileOpen() || !handle) return -1;
  return PushFieldInternal(static_cast<QVNSysUsageEventStruct*>(handle), key, value);
}

// False for a null handle or an event that carries no list; BeginEvent attaches one just for JSON
// records with flag 1.
bool QVNSysUsageBase::IsReserved(void* handle, const ZEPUnicodeString& key) {
  QVNSysUsageEventStruct* event = static_cast<QVNSysUsageEventStruct*>(handle);
  if (!event || !event->reserved) return false;
  for (const ZEPUnicodeString& k : *event->reserved)
    if (k == key) return true;
  return false;
}
