// The asynchronous and synchronous client objects and their driver choice.
#include "ZEPHttpClient.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "KT7LocksInternal.h"
#include "ZEPHttpAsyncObject.h"
#include "ZEPHttpClientInternal.h"
#include "ZEPHttpDriver.h"
#include "ZEPHttpDriverBase.h"
#include "ZEPHttpEnvironment.h"
#include "ZEPHttpRequestId.h"
#include "ZEPThrLibraryManager.h"

namespace {

// Guards the registration of the external factory and every driver switch
// of every client (the wait for a busy driver included).
kt7::Mutex g_ClientMutex;
// Registered by the group module; null until then.
ZEPHttpDriverFactory g_ExternFactory KT7_GUARDED_BY(g_ClientMutex) = nullptr;

// HTTPDriver is read once per process, by the constructors and by the
// switch each into their own value.
bool DriverSettingForInit() {
  // Only the presence of the variable counts, so HTTPDriver=0 also selects the socket drivers.
  // This value and the one below are fixed separately, each at its first use, so the variable
  // should be set before the first client is built and then left alone.
  static const bool set = getenv("HTTPDriver") != nullptr;
  return set;
}
bool DriverSettingForSwitch() {
  static const bool set = getenv("HTTPDriver") != nullptr;
  return set;
}

// The comparison is case-sensitive and needs a non-null URL; DRIVERSWITCH tests for null before it
// calls this.
bool Begins(const char* url, const char* prefix) { return strncmp(url, prefix, strlen(prefix)) == 0; }

// Flags whose low four bits are exactly 1 ask for a kept connection:
// WinInet's flag replaces that bit.
int KeepConnectionFlags(int flags) {
  // For example 0x11 becomes 0x10 plus the WinInet flag, while 0x13 stays as it is because its low
  // four bits are 3.
  if ((flags & 0xF) == 1) return (flags - 1) | static_cast<int>(ZEPHTTP_FLAG_KEEP_CONNECTION);
  return flags;
}

// The record of the 32-bit stat form; a size beyond 31 bits cannot be
// carried by callers built for it.
bool ZEPStat64ToStat32(const struct stat64& in, struct stat* out) {
  // The largest size accepted is 2147483647. One byte more returns false and leaves the caller's
  // record untouched.
  if (in.st_size < 0 || in.st_size > 0x7FFFFFFF) return false;
  // Fields that are not copied below, such as the block size and block count, stay zero.
  memset(out, 0, sizeof(*out));
  out->st_dev = in.st_dev;
  out->st_ino = in.st_ino;
  out->st_mode = in.st_mode;
  out->st_nlink = in.st_nlink;
  out->st_uid = in.st_uid;
  out->st_gid = in.st_gid;
  out->st_rdev = in.st_rdev;
  out->st_size = in.st_size;
  out->st_atime = in.st_atime;
  out->st_mtime = in.st_mtime;
  out->st_ctime = in.st_ctime;
  return true;
}

void RefreshHubRouting() { SetQVNCommunicationHubEnv(ZEPUnicodeString("")); }

}  // namespace

// ---------------------------------------------------------------------------
// Construction, copies, destruction

ZEPHttpAsyncClient::ZEPHttpAsyncClient() : ZEPHttpAsyncClient(static_cast<const char*>(nullptr), 1, 1, false) {}

// Takes over the caller's reference: no AddRef here, but the destructor releases it. With
// _NoSwitch set, DRIVERSWITCH never replaces a driver supplied this way.
ZEPHttpAsyncClient::ZEPHttpAsyncClient(ZEPHttpDriver* driver, bool)
    : _Driver(driver), _AsyncObject(nullptr), _KeepErrorBody(0), _NoSwitch(1) {
  RefreshHubRouting();
}

// Tries the external factory first and falls back to a built-in driver when none is registered or
// it returns null. _NoSwitch is set from the hub state before the body refreshes the routing.
ZEPHttpAsyncClient::ZEPHttpAsyncClient(const char* clientName, const char* userAgent, unsigned short major,
                                       unsigned short minor, bool unused)
    : _Driver(nullptr), _AsyncObject(nullptr), _KeepErrorBody(0), _NoSwitch(IsQVNCommunicationHubOn() ? 1 : 0) {
  RefreshHubRouting();
  {
    // Registration and use of the factory form one step under the lock, so another client cannot
    // change the pointer between the test and the call. The lock ends before Init, which does not
    // use the factory.
    kt7::MutexLock lock(g_ClientMutex);
    GetLoadExternHttpDriver(clientName);
    if (g_ExternFactory) ExecuteBuildHttpDriver(userAgent, major, minor);
  }
  if (!_Driver) Init(userAgent, major, minor, unused);
}

// Goes straight to a built-in driver, even when another client has already registered an external
// factory.
ZEPHttpAsyncClient::ZEPHttpAsyncClient(const char* userAgent, unsigned short major, unsigned short minor, bool unused)
    : _Driver(nullptr), _AsyncObject(nullptr), _KeepErrorBody(0), _NoSwitch(IsQVNCommunicationHubOn() ? 1 : 0) {
  RefreshHubRouting();
  Init(userAgent, major, minor, unused);
}

// Copies share the driver and the callback object; each copy holds its own
// references, so that either may be destroyed first.
void ZEPHttpAsyncClient::CopyFrom(const ZEPHttpAsyncClient& other) {
  // Overwrites the members without releasing what they held. It therefore suits a new object, or
  // an assignment that has saved the old pointers first.
  _Driver = other._Driver;
  _AsyncObject = other._AsyncObject;
  _KeepErrorBody = other._KeepErrorBody;
  _NoSwitch = other._NoSwitch;
  if (_Driver) _Driver->AddRef();
  if (_AsyncObject) _AsyncObject->AddRef();
}

ZEPHttpAsyncClient::ZEPHttpAsyncClient(const ZEPHttpAsyncClient& other) { CopyFrom(other); }

ZEPHttpAsyncClient& ZEPHttpAsyncClient::operator=(const ZEPHttpAsyncClient& other) {
  if (this == &other) return *this;
  ZEPHttpDriver* oldDriver = _Driver;
  ZEPHttpAsyncObject* oldObject = _AsyncObject;
  // The new references are taken before the old ones are dropped, so a driver or callback object
  // common to both sides cannot reach a count of zero in between.
  CopyFrom(other);
  // When both sides already share the driver it stays in use by this client, so its workers must
  // not be sent back; only the surplus reference goes.
  if (oldDriver && oldDriver != _Driver) oldDriver->ReleaseFromClient();
  if (oldDriver) oldDriver->Release();
  if (oldObject) oldObject->Release();
  return *this;
}

ZEPHttpAsyncClient::~ZEPHttpAsyncClient() {
  if (_Driver) {
    // Workers that were taken but never started go back to their pools.
    _Driver->ReleaseFromClient();
    _Driver->Release();
    _Driver = nullptr;
  }
  // The callback object goes after the driver, which was given its bare pointer through
  // SetOptions.
  if (_AsyncObject) {
    _AsyncObject->Release();
    _AsyncObject = nullptr;
  }
}

// Picks the starting driver before any URL is known: 'D' when HTTPDriver is set, else 'W'.
// DRIVERSWITCH may replace it at the first verb.
void ZEPHttpAsyncClient::Init(const char* userAgent, unsigned short major, unsigned short minor, bool) {
  _Driver = ZEPHttpClientBuildDriver(DriverSettingForInit() ? 'D' : 'W', nullptr, userAgent, major, minor);
}

void ZEPHttpAsyncClient::ExecuteBuildHttpDriver(const char* userAgent, unsigned short major, unsigned short minor) {
  // Called under the client lock, which the public declaration cannot name.
  g_ClientMutex.AssertHeld();
  if (!g_ExternFactory) return;
  ZEPHttpDriver* driver = g_ExternFactory(userAgent, major, minor);
  if (!driver) return;
  // A driver held before gives its reference back rather than leaking.
  if (_Driver) {
    _Driver->ReleaseFromClient();
    _Driver->Release();
  }
  // The reference returned by the factory becomes the client's own. When the factory returns null,
  // the method has already left and the former driver stays.
  _Driver = driver;
}

// Looks up the group module's entry point, which may fill in the factory shared by all clients.
// When the entry is not found the result is 0 and a factory registered earlier stays in place.
int ZEPHttpAsyncClient::GetLoadExternHttpDriver(const char* clientName) {
  auto entry = reinterpret_cast<ZEPHttpLoadHttpDriverEntry>(
      ZEPThrLibraryManager::GetFunctionAddress("KT7GROUP", "QVNLoadHttpDriver"));
  if (!entry) return 0;
  // Called under the client lock, which the public declaration cannot name.
  g_ClientMutex.AssertHeld();
  return entry(clientName, &g_ExternFactory);
}

// ---------------------------------------------------------------------------
// Driver choice

int ZEPHttpAsyncClient::DRIVERSWITCH(const char* url) {
  kt7::MutexLock lock(g_ClientMutex);
  const bool socketMode = DriverSettingForSwitch();
  if (!_Driver) return 0;
  int current = _Driver->GetType();
  // Zero means to keep the driver; it stays so when switching is barred or the URL is null.
  char wanted = 0;
  if (!_NoSwitch && url) {
    if (!socketMode) {
      wanted = Begins(url, "ws://") ? 'Z' : 'W';
    } else if (Begins(url, "ws://")) {
      wanted = 'z';
    } else if (Begins(url, "https://")) {
      wanted = 's';
    } else if (Begins(url, "http://")) {
      wanted = 'D';
    }
  }
  ZEPHttpDriver* fresh = nullptr;
  if (wanted && wanted != current) {
    // The driver is about to be let go: its workers are stopped first, so
    // that the wait below cannot hang on a delivery nobody will read.
    _Driver->ReleaseFromClient();
    _Driver->WaitForRelease();
    // A driver not derived from ZEPHttpDriverBase cannot tell its HTTP version, so its replacement
    // gets 1.1.
    unsigned short major = 1, minor = 1;
    if (auto* base = dynamic_cast<ZEPHttpDriverBase*>(_Driver)) {
      major = base->GetHttpMajor();
      minor = base->GetHttpMinor();
    }
    // The old driver is handed to the builder and also supplies the user agent, so it may be
    // released only after this call. If no new driver comes back, the old one stays in use.
    fresh = ZEPHttpClientBuildDriver(wanted, _Driver, _Driver->GetUserAgent(), major, minor);
  } else {
    // The same driver serves the next request, so the one under way has to end first.
    _Driver->WaitForRelease();
  }
  if (fresh) {
    _Driver->Release();
    _Driver = fresh;
  } else {
    uint32_t none = 0;
    // Gives the shared driver ID a value only while it is still 0. If several threads get here,
    // the first one sets it and the others leave it alone.
    ZEPHttpDriver::_DriverID.compare_exchange_strong(none, ZEPHttpNewRequestId());
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Options and callback object

int ZEPHttpAsyncClient::SetAsycObject(ZEPHttpAsyncObject* object) { return SetAsyncObject(object); }

int ZEPHttpAsyncClient::SetAsyncObject(ZEPHttpAsyncObject* object) {
  if (!_Driver) return E_FAIL;
  // Waits for the running request, so that the callback object is not exchanged in the middle of
  // its deliveries.
  _Driver->WaitForRelease();
  // The new object is referenced before the old one is released; setting the same object again
  // therefore cannot destroy it. Null removes the callback.
  if (object) object->AddRef();
  if (_AsyncObject) _AsyncObject->Release();
  _AsyncObject = object;
  return _Driver->SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, object, 8);
}

int ZEPHttpAsyncClient::SetOptions(int option, void* buffer, LONGLONG length) {
  if (!_Driver) return -1;
  _Driver->WaitForRelease();
  // This option is noted in the client and, once its four bytes are checked, also passed on to the
  // driver like any other.
  if (static_cast<uint32_t>(option) == ZEPHTTP_KEEP_ERROR_BODY) {
    if (length != 4 || !buffer) return E_INVALIDARG;
    memcpy(&_KeepErrorBody, buffer, 4);
  }
  return _Driver->SetOptions(option, buffer, length);
}

// Unlike SetOptions this does not wait for the driver, so it can be called while a request is
// running.
int ZEPHttpAsyncClient::GetOptions(int option, void* buffer, LONGLONG* length) {
  if (!_Driver) return -1;
  return _Driver->GetOptions(option, buffer, length);
}

// ---------------------------------------------------------------------------
// Verbs

int ZEPHttpAsyncClient::PrepareVerb(const char* url) {
  DRIVERSWITCH(url);
  // The switch may have brought in a driver that does not know the callback yet. Going through
  // SetOptions instead of SetAsyncObject leaves the reference count alone.
  if (_AsyncObject) SetOptions(ZEPHTTP_OPTION_SET_CALLBACK, _AsyncObject, 8);
  return 0;
}

namespace {
// The answer body of these verbs is left to DownloadEx.
void BodyToCaller(ZEPHttpAsyncClient* client) {
  int mode = 0;
  client->SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4);
}
}  // namespace

// Opens nothing: it only checks that there is a driver and a host name. The port is not looked at.
int ZEPHttpAsyncClient::Connect(const char* host, unsigned short, int) {
  if (!_Driver || !host) return -1;
  return 0;
}

// Prepares the driver for a URL without sending a request; the callback is handed over later by
// the verb itself.
int ZEPHttpAsyncClient::Connection(const char* url) {
  if (!_Driver) return -1;
  DRIVERSWITCH(url);
  return 0;
}

int ZEPHttpAsyncClient::Get(const char* url, int flags, int* connectionKept) {
  return Get(url, flags, nullptr, nullptr, connectionKept);
}

// Pattern of the verbs below: test the driver, prepare it for the URL, run the request, then clear
// the verb level whatever the result, and return the driver's own code. A result of -1 can mean
// that no driver could be built.
int ZEPHttpAsyncClient::Get(const char* url, int flags, char** answer, int* answerLength, int* connectionKept) {
  if (!_Driver) return -1;
  PrepareVerb(url);
  int r = _Driver->Get(url, KeepConnectionFlags(flags), answer, answerLength, connectionKept);
  _Driver->ClearVerbLevel();
  return r;
}

int ZEPHttpAsyncClient::GetSegment(const char* url, int flags, int mode, long offset, LONGLONG length,
                                   int* connectionKept) {
  return GetSegment(url, flags, mode, offset, length, nullptr, nullptr, connectionKept);
}

int ZEPHttpAsyncClient::GetSegment(const char* url, int flags, int mode, long offset, LONGLONG length, char** answer,
                                   int* answerLength, int* connectionKept) {
  if (!_Driver) return -1;
  PrepareVerb(url);
  int r =
      _Driver->GetSegment(url, KeepConnectionFlags(flags), mode, offset, length, answer, answerLength, connectionKept);
  _Driver->ClearVerbLevel();
  return r;
}

int ZEPHttpAsyncClient::Post(const char* url, int flags, int format, ZEPSysHttpStreamer* streamer,
                             int* connectionKept) {
  return Post(url, flags, format, streamer, connectionKept, nullptr, nullptr);
}

int ZEPHttpAsyncClient::Post(const char* url, int flags, int format, ZEPSysHttpStreamer* streamer, int* connectionKept,
                             char** answer, int* answerLength) {
  if (!_Driver) return -1;
  PrepareVerb(url);
  int r = _Driver->Post(url, KeepConnectionFlags(flags), format, streamer, connectionKept, answer, answerLength);
  _Driver->ClearVerbLevel();
  return r;
}

int ZEPHttpAsyncClient::Post(const char* url, int flags, int format, int* connectionKept) {
  return Post(url, flags, nullptr, 0, format, connectionKept, nullptr, nullptr);
}

int ZEPHttpAsyncClient::Post(const char* url, int flags, const char* body, LONGLONG length, int format,
                             int* connectionKept) {
  return Post(url, flags, body, length, format, connectionKept, nullptr, nullptr);
}

int ZEPHttpAsyncClient::Post(const char* url, int flags, const char* body, LONGLONG length, int format,
                             int* connectionKept, char** answer, int* answerLength) {
  if (!_Driver) return -1;
  PrepareVerb(url);
  int r = _Driver->Post(url, KeepConnectionFlags(flags), body, length, format, connectionKept, answer, answerLength);
  _Driver->ClearVerbLevel();
  return r;
}

int ZEPHttpAsyncClient::Put(const char* url, int flags, int format, int* connectionKept) {
  return Put(url, flags, nullptr, 0, format, connectionKept, nullptr, nullptr);
}

int ZEPHttpAsyncClient::Put(const char* url, int flags, const char* body, LONGLONG length, int format,
                            int* connectionKept, char** answer, int* answerLength) {
  if (!_Driver) return -1;
  PrepareVerb(url);
  BodyToCaller(this);
  int r = _Driver->Put(url, KeepConnectionFlags(flags), body, length, format, connectionKept, answer, answerLength);
  _Driver->ClearVerbLevel();
  return r;
}

int ZEPHttpAsyncClient::Patch(const char* url, int flags, int format, int* connectionKept) {
  return Patch(url, flags, nullptr, 0, format, connectionKept, nullptr, nullptr);
}

int ZEPHttpAsyncClient::Patch(const char* url, int flags, const char* body, LONGLONG length, int format,
                              int* connectionKept, char** answer, int* answerLength) {
  if (!_Driver) return -1;
  PrepareVerb(url);
  BodyToCaller(this);
  int r = _Driver->Patch(url, KeepConnectionFlags(flags), body, length, format, connectionKept, answer, answerLength);
  _Driver->ClearVerbLevel();
  return r;
}

// The pointer value 1 is a marker that is told apart from null and passed down to the driver. It
// is not an address and must not be read or written.
int ZEPHttpAsyncClient::Head(const char* url) { return Head(url, reinterpret_cast<struct stat*>(1)); }

int ZEPHttpAsyncClient::Head(const char* url, struct stat* record) {
  if (!_Driver) return -1;
  PrepareVerb(url);
  // The marker has to be translated before the local record is used, otherwise the conversion
  // below would write to address 1.
  if (record == reinterpret_cast<struct stat*>(1)) return Head64(url, reinterpret_cast<struct stat64*>(1));
  struct stat64 wide;
  memset(&wide, 0, sizeof(wide));
  int r = Head64(url, &wide);
  // A successful request still returns -10 when the size does not fit: 3 GiB is 3221225472, above
  // 2147483647. With a null record the result is simply dropped.
  if (r == 0 && record && !ZEPStat64ToStat32(wide, record)) return -10;
  return r;
}

int ZEPHttpAsyncClient::Head64(const char* url) { return Head64(url, reinterpret_cast<struct stat64*>(1)); }

int ZEPHttpAsyncClient::Head64(const char* url, struct stat64* record) {
  if (!_Driver) return -1;
  PrepareVerb(url);
  BodyToCaller(this);
  // Always asks for a kept connection, as the caller has no flags parameter to choose with.
  int r = _Driver->Head(url, static_cast<int>(ZEPHTTP_FLAG_KEEP_CONNECTION), record);
  _Driver->ClearVerbLevel();
  return r;
}

int ZEPHttpAsyncClient::Options(const char* url, int flags) {
  if (!_Driver) return -1;
  PrepareVerb(url);
  int r = _Driver->Options(url, KeepConnectionFlags(flags));
  _Driver->ClearVerbLevel();
  return r;
}

int ZEPHttpAsyncClient::Delete(const char* url, int flags, int* connectionKept) {
  return Delete(url, flags, nullptr, nullptr, connectionKept);
}

int ZEPHttpAsyncClient::Delete(const char* url, int flags, char** answer, int* answerLength, int* connectionKept) {
  if (!_Driver) return -1;
  PrepareVerb(url);
  BodyToCaller(this);
  // The flags go down as given, here as well as in Link and OpenRequest. The shorthand 1 is not
  // translated, so callers pass the WinInet flag itself.
  int r = _Driver->Delete(url, flags, answer, answerLength, connectionKept);
  _Driver->ClearVerbLevel();
  return r;
}

int ZEPHttpAsyncClient::Link(const char* url, int flags, int* connectionKept) {
  return Link(url, flags, nullptr, nullptr, connectionKept);
}

int ZEPHttpAsyncClient::Link(const char* url, int flags, char** answer, int* answerLength, int* connectionKept) {
  if (!_Driver) return -1;
  PrepareVerb(url);
  BodyToCaller(this);
  int r = _Driver->Link(url, flags, answer, answerLength, connectionKept);
  _Driver->ClearVerbLevel();
  return r;
}

// ---------------------------------------------------------------------------
// Step-by-step request

int ZEPHttpAsyncClient::OpenRequest(const char* verb, const char* url, int flags, const char** acceptTypes) {
  if (!_Driver) return -1;
  PrepareVerb(url);
  return _Driver->OpenRequest(verb, url, flags, acceptTypes);
}

int ZEPHttpAsyncClient::AddRequestHeaders(const char* lines, unsigned int modifier) {
  if (!_Driver) return -1;
  return _Driver->AddRequestHeaders(lines, modifier);
}

int ZEPHttpAsyncClient::SendRequest(const char* body, LONGLONG length) {
  if (!_Driver) return -1;
  // The last argument is 1 only when there is both a pointer and a non-zero length; a request
  // without a body passes 0.
  return _Driver->SendRequest(body, length, (body && length) ? 1 : 0);
}

int ZEPHttpAsyncClient::SendRawData(const char* data, LONGLONG length) {
  if (!_Driver) return -1;
  return _Driver->SendRawData(data, length);
}

int ZEPHttpAsyncClient::CloseRequest() {
  if (!_Driver) return -1;
  return _Driver->CloseRequest();
}

int ZEPHttpAsyncClient::GetResponseHeaders(char** text, LONGLONG* length, LONGLONG* index, unsigned int query,
                                           const char* name) {
  if (!_Driver) return -1;
  return _Driver->GetResponseHeaders(text, length, index, query, name);
}

// Reads the answer piece by piece; a non-zero end marks the last one. The protocol plug-in frees
// each piece with free.
int ZEPHttpAsyncClient::DownloadEx(int flags, LONGLONG* size, char** body, int* end) {
  if (!_Driver) return -1;
  return _Driver->DownloadEx(flags, size, body, end);
}

// The asynchronous client cannot fetch a whole body in one call; ZEPHttpClient has its own version
// that asks the driver.
int ZEPHttpAsyncClient::Download(LONGLONG*, char**) { return E_FAIL; }

int ZEPHttpAsyncClient::Cancel() {
  if (!_Driver) return -1;
  return _Driver->Cancel();
}

// ---------------------------------------------------------------------------
// ZEPHttpClient

ZEPHttpClient::ZEPHttpClient() : ZEPHttpAsyncClient(static_cast<const char*>(nullptr), 1, 1, false) {}
ZEPHttpClient::ZEPHttpClient(ZEPHttpDriver* driver, bool unused) : ZEPHttpAsyncClient(driver, unused) {}
// The only ZEPHttpClient constructor that takes a client name, and so the only one that tries the
// external factory.
ZEPHttpClient::ZEPHttpClient(const char* clientName, const char* userAgent, unsigned short major, unsigned short minor)
    : ZEPHttpAsyncClient(clientName, userAgent, major, minor, false) {}
ZEPHttpClient::ZEPHttpClient(const char* userAgent, unsigned short major, unsigned short minor)
    : ZEPHttpAsyncClient(userAgent, major, minor, false) {}
ZEPHttpClient::~ZEPHttpClient() = default;

int ZEPHttpClient::Download(LONGLONG* size, char** body) {
  if (!_Driver) return -1;
  return _Driver->Download(size, body);
}

int ZEPHttpClient::BeginSendRequest(int chunked, LONGLONG length) {
  if (!_Driver) return -1;
  // The length is converted to unsigned, so it must not be negative. Chunked senders pass 0, as
  // the total is not known yet.
  return _Driver->BeginSendRequest(1, static_cast<ULONGLONG>(length), chunked);
}

int ZEPHttpClient::SendRequest(ZEPSysHttpStreamer* streamer) {
  if (!_Driver) return -1;
  return _Driver->SendRequest(streamer);
}

const char* ZEPHttpClient::GetLastRedirectUrl() { return _Driver ? _Driver->GetLastRedirectUrl() : nullptr; }

// Gives the driver letter as a number, for example 87 for 'W', or -1 without a driver. The value
// can change with the next verb.
int ZEPHttpClient::GetType() { return _Driver ? _Driver->GetType() : -1; }

int ZEPHttpClient::Cancel() { return ZEPHttpAsyncClient::Cancel(); }
