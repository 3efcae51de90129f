// Client objects around a caller's driver (the scripted transport), the
// external driver factory of the group module, copies and references, and
// the file client over local files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "KT7Ref.h"
#include "KT7ScriptedDriver.h"
#include "KT7TestSupport.h"
#include "KT7Wait.h"
#include "KT7WinBase.h"
#include "ZEPHttpClient.h"
#include "ZEPHttpEnvironment.h"

namespace {

// A scripted transport that records the flags each verb got.
class FlagDriver : public ScriptedDriver {
 public:
  explicit FlagDriver(char type = 'D') : ScriptedDriver(type) {}
  int Get(const char* url, int flags, char** a, int* l, int* k) override {
    seen.push_back(flags);
    return ScriptedDriver::Get(url, flags, a, l, k);
  }
  int Delete(const char* url, int flags, char** a, int* l, int* k) override {
    seen.push_back(flags);
    return ScriptedDriver::Delete(url, flags, a, l, k);
  }
  int Head(const char* url, int flags, struct stat64* st) override {
    seen.push_back(flags);
    return ScriptedDriver::Head(url, flags, st);
  }
  std::vector<int> seen;
};

// Holds a reference of its own, so that tests can look at the driver after
// the client let go.
struct Held {
  ScriptedDriver* d;
  // The client takes over the reference that came with new, so this extra one keeps the driver
  // alive. Declared before the client, a Held object is destroyed after it and gives up the last
  // reference.
  explicit Held(ScriptedDriver* driver) : d(driver) { d->AddRef(); }
  ~Held() { d->Release(); }
};

}  // namespace

TEST(HttpClient, AroundCallersDriverForwardsGetAndNeverSwitches) {
  auto* d = new ScriptedDriver('D');
  Held held(d);
  d->Script(200, "Content-Type: text/plain\r\n", "hello");
  d->Script(200, "", "again");
  d->Script(200, "", "third");
  ZEPHttpClient client(d, false);
  char* answer = nullptr;
  int len = 0;
  ASSERT_EQ(client.Get("http://h.example/a", 0, &answer, &len, nullptr), 0);
  EXPECT_EQ(std::string(answer, len), "hello");
  free(answer);
  EXPECT_EQ(client.GetType(), 'D');
  for (const char* url : {"https://h.example/b", "ws://h.example/c"}) {
    // Reset before each call, so that free gets null and not a pointer already freed should Get
    // leave answer alone.
    answer = nullptr;
    client.Get(url, 0, &answer, &len, nullptr);
    free(answer);
    EXPECT_EQ(client.GetType(), 'D') << url;
  }
}

TEST(HttpClient, KeepConnectionFlagReplacesBitZero) {
  // Get swaps bit 0 for INTERNET_FLAG_KEEP_CONNECTION, 0x00400000, and keeps the other bits: 0x11
  // loses its 1 and becomes 0x00400010. With bits 0 and 1 both set, as in 3, nothing changes.
  struct Case {
    int given;
    int get;  // what Get passes
    int del;  // what Delete passes (unchanged)
  } cases[] = {{1, 0x00400000, 1}, {3, 3, 3}, {0x11, 0x00400010, 0x11}, {0, 0, 0}, {0x201, 0x00400200, 0x201}};
  for (const Case& c : cases) {
    auto* d = new FlagDriver();
    Held held(d);
    d->Script(200, "", "x");
    d->Script(200, "", "y");
    ZEPHttpClient client(d, false);
    char* a = nullptr;
    int l = 0;
    client.Get("http://h.example/", c.given, &a, &l, nullptr);
    free(a);
    a = nullptr;
    client.Delete("http://h.example/", c.given, &a, &l, nullptr);
    free(a);
    ASSERT_EQ(d->seen.size(), 2u);
    EXPECT_EQ(d->seen[0], c.get) << c.given;
    EXPECT_EQ(d->seen[1], c.del) << c.given;
  }
}

TEST(HttpClient, HeadAlwaysKeepsTheConnectionAndConvertsTheRecord) {
  auto* d = new FlagDriver();
  Held held(d);
  d->Script(200, "Content-Length: 1234\r\n", "");
  d->Script(200, "Content-Length: 5000000000\r\n", "");
  ZEPHttpClient client(d, false);
  struct stat st;
  ASSERT_EQ(client.Head("http://h.example/f", &st), 0);
  EXPECT_EQ(st.st_size, 1234);
  // 5000000000 is more than 32 bits can hold (4294967295 at most), and the client answers -10 for
  // it although the request itself got a 200.
  EXPECT_EQ(client.Head("http://h.example/big", &st), -10);
  for (int f : d->seen) EXPECT_EQ(f, 0x00400000);
}

TEST(HttpClient, PutLeavesTheAnswerBodyToDownloadEx) {
  auto* d = new ScriptedDriver();
  Held held(d);
  d->Script(201, "", "created it");
  d->Script(200, "", "deleted it");
  ZEPHttpClient client(d, false);
  char* answer = nullptr;
  int len = -1;
  int kept = 0;
  ASSERT_EQ(client.Put("http://h.example/p", 0, "data", 4, 2, &kept, &answer, &len), 0);
  // With &kept passed, the body is not handed out here; it waits until DownloadEx fetches it, and
  // the caller then frees it.
  EXPECT_EQ(answer, nullptr);
  LONGLONG size = 0;
  char* body = nullptr;
  int end = 0;
  ASSERT_EQ(client.DownloadEx(0, &size, &body, &end), 0);
  EXPECT_EQ(std::string(body, static_cast<size_t>(size)), "created it");
  free(body);
  EXPECT_NE(d->Requests().at(0).find("PUT /p"), std::string::npos);
  EXPECT_NE(d->Requests().at(0).find("Content-Type: text/plain"), std::string::npos);

  answer = nullptr;
  ASSERT_EQ(client.Delete("http://h.example/p", 0, &answer, &len, &kept), 0);
  EXPECT_EQ(answer, nullptr);
  body = nullptr;
  size = 0;
  ASSERT_EQ(client.DownloadEx(0, &size, &body, &end), 0);
  EXPECT_EQ(std::string(body, static_cast<size_t>(size)), "deleted it");
  free(body);
}

TEST(HttpClient, CopiesHoldTheirOwnReferences) {
  auto* d = new ScriptedDriver();
  Held held(d);
  kt7test::Ref<ScriptedCallback> cb(new ScriptedCallback());
  cb->asynchronous = false;
  {
    ZEPHttpClient client(d, false);
    ASSERT_EQ(client.SetAsyncObject(cb), 0);
    uint32_t driverRefs = d->GetRefCount();
    uint32_t cbRefs = cb->GetRefCount();
    {
      ZEPHttpClient copy(client);
      EXPECT_EQ(d->GetRefCount(), driverRefs + 1);
      EXPECT_EQ(cb->GetRefCount(), cbRefs + 1);
      ZEPHttpClient other(static_cast<ZEPHttpDriver*>(new ScriptedDriver('W')), false);
      // other gives up its own 'W' driver for the shared one. The count goes up once more because
      // client, copy and other now hold a reference each.
      other = copy;
      EXPECT_EQ(other.GetType(), 'D');
      EXPECT_EQ(d->GetRefCount(), driverRefs + 2);
      // Self-assignment must take and release evenly; a reference lost here would free the driver
      // too early, one too many would keep it for good.
      other = other;
      EXPECT_EQ(d->GetRefCount(), driverRefs + 2);
    }
    EXPECT_EQ(d->GetRefCount(), driverRefs);
    EXPECT_EQ(cb->GetRefCount(), cbRefs);
    // The original still works after its copies are gone.
    ASSERT_EQ(client.SetAsyncObject(nullptr), 0);
    d->Script(200, "", "fine");
    char* a = nullptr;
    int l = 0;
    EXPECT_EQ(client.Get("http://h.example/", 0, &a, &l, nullptr), 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(a, l), "fine");
    free(a);
  }
  // The download worker that carried the Get lets go of the driver just
  // after handing over the body; give it a moment.
  kt7test::WaitUntil([&] { return d->GetRefCount() == 1u; }, "the worker let go of the driver");
  EXPECT_EQ(d->GetRefCount(), 1u);
  // Only the test's own reference is left on the callback object.
  EXPECT_EQ(cb->GetRefCount(), 1u);
}

TEST(HttpClient, SetAsyncObjectSwapsReferences) {
  auto* d = new ScriptedDriver();
  Held held(d);
  auto* a = new ScriptedCallback();
  auto* b = new ScriptedCallback();
  ZEPHttpAsyncClient client(d, false);
  ASSERT_EQ(client.SetAsycObject(a), 0);
  EXPECT_EQ(d->GetCallbackObject(), a);
  uint32_t aRefs = a->GetRefCount();
  ASSERT_EQ(client.SetAsyncObject(b), 0);
  EXPECT_EQ(d->GetCallbackObject(), b);
  // While a was set, the client and the driver held one reference each, besides the one from new
  // that the test gives back at the end. The swap has to drop both.
  EXPECT_EQ(a->GetRefCount(), aRefs - 2);  // neither client nor driver holds it
  ASSERT_EQ(client.SetAsyncObject(nullptr), 0);
  EXPECT_EQ(d->GetCallbackObject(), nullptr);
  EXPECT_EQ(b->GetRefCount(), 1u);
  a->Release();
  b->Release();
  LONGLONG size = 0;
  char* body = nullptr;
  EXPECT_EQ(client.Download(&size, &body), E_FAIL);
}

TEST(HttpClient, KeepErrorBodyOptionNeedsFourBytes) {
  auto* d = new ScriptedDriver();
  Held held(d);
  ZEPHttpClient client(d, false);
  uint32_t one = 1;
  EXPECT_EQ(client.SetOptions(static_cast<int>(ZEPHTTP_KEEP_ERROR_BODY), &one, 8), E_INVALIDARG);
  // The refused call must not have reached the driver: the size is checked before the value is
  // passed on.
  EXPECT_EQ(d->KeepErrorBody(), 0u);
  EXPECT_EQ(client.SetOptions(static_cast<int>(ZEPHTTP_KEEP_ERROR_BODY), &one, 4), 0);
  EXPECT_EQ(d->KeepErrorBody(), 1u);
}

TEST(HttpClient, ClientWithoutDriverAnswersMinusOne) {
  ZEPHttpClient client(static_cast<ZEPHttpDriver*>(nullptr), false);
  char* a = nullptr;
  int l = 0;
  LONGLONG size = 0;
  // Without a driver the calls fail with -1 instead of touching a null pointer. Two differ:
  // SetAsyncObject answers E_FAIL, and GetLastRedirectUrl, which returns a pointer, answers null.
  EXPECT_EQ(client.GetType(), -1);
  EXPECT_EQ(client.Get("http://h.example/", 0, &a, &l, nullptr), -1);
  EXPECT_EQ(client.Put("http://h.example/", 0, 2, nullptr), -1);
  EXPECT_EQ(client.Head("http://h.example/"), -1);
  EXPECT_EQ(client.Connection("http://h.example/"), -1);
  EXPECT_EQ(client.Connect("h.example", 80, 0), -1);
  EXPECT_EQ(client.OpenRequest("GET", "http://h.example/", 0, nullptr), -1);
  EXPECT_EQ(client.DownloadEx(0, &size, &a, nullptr), -1);
  EXPECT_EQ(client.SetOptions(2, &l, 4), -1);
  EXPECT_EQ(client.SetAsyncObject(nullptr), E_FAIL);
  EXPECT_EQ(client.Cancel(), -1);
  EXPECT_EQ(client.BeginSendRequest(0, 10), -1);
  EXPECT_EQ(client.GetLastRedirectUrl(), nullptr);
}

TEST(HttpClient, ConnectNeedsAHostOnly) {
  auto* d = new ScriptedDriver();
  ZEPHttpClient client(d, false);
  EXPECT_EQ(client.Connect(nullptr, 80, 0), -1);
  EXPECT_EQ(client.Connect("h.example", 80, 0), 0);
  // Connect checks the host and succeeds, but the transport has made no connection yet. The test
  // holds no reference of its own, so d may be used only while client lives.
  EXPECT_EQ(d->Connects(), 0);
  EXPECT_EQ(client.Connection("http://h.example/"), 0);
}

TEST(HttpClient, StepByStepRequestThroughTheClient) {
  auto* d = new ScriptedDriver();
  Held held(d);
  d->Script(200, "X-Answer: yes\r\n", "stepwise");
  ZEPHttpClient client(d, false);
  // The steps build on each other: open, add headers, send, close the request, and only then ask
  // for the answer's headers and body.
  ASSERT_EQ(client.OpenRequest("POST", "http://h.example/s", 0, nullptr), 0);
  ASSERT_EQ(client.AddRequestHeaders("X-Asked: 1\r\n", HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA), 0);
  ASSERT_EQ(client.SendRequest("abc", 3), 0);
  ASSERT_EQ(client.CloseRequest(), 0);
  char* text = nullptr;
  LONGLONG len = 0;
  // The script named no length, so the 8 is that of "stepwise", which the transport supplied
  // itself. The header comes back as text that the caller frees.
  ASSERT_EQ(client.GetResponseHeaders(&text, &len, nullptr, HTTP_QUERY_CONTENT_LENGTH, nullptr), 0);
  EXPECT_EQ(std::string(text, static_cast<size_t>(len)), "8");
  free(text);
  LONGLONG size = 0;
  char* body = nullptr;
  ASSERT_EQ(client.Download(&size, &body), 0);
  EXPECT_EQ(std::string(body, static_cast<size_t>(size)), "stepwise");
  free(body);
  std::string req = d->Requests().at(0);
  EXPECT_NE(req.find("X-Asked: 1"), std::string::npos);
  EXPECT_NE(req.find("abc"), std::string::npos);
}

// ---------------------------------------------------------------------------
// External factory of the group module

namespace {
std::string g_seenName;
bool g_factoryReturnsNull = false;

ZEPHttpDriver* Factory(const char* ua, unsigned short major, unsigned short minor) {
  if (g_factoryReturnsNull) return nullptr;
  return new ScriptedDriver('Q', ua, major, static_cast<short>(minor));
}
// A client finds this function as entry QVNLoadHttpDriver of module KT7GROUP, calls it with its
// own name and gets the factory back through slot. The factory then receives the user agent and
// the version and builds a driver of type 'Q', which marks where it came from.
int LoadHttpDriver(const char* name, ZEPHttpDriverFactory* slot) {
  g_seenName = name ? name : "(null)";
  *slot = &Factory;
  return 0;
}
}  // namespace

TEST(HttpClient, ExternalFactoryBuildsTheDriver) {
  KT7RegisterModuleEntry("KT7GROUP", "QVNLoadHttpDriver", reinterpret_cast<void*>(&LoadHttpDriver));
  ZEPHttpClient client("MyClient", "Agent/2", 1, 0);
  // The name is there before any method is called, so the constructor itself asks the module; the
  // entry has to be registered before the client is built.
  EXPECT_EQ(g_seenName, "MyClient");
  ASSERT_EQ(client.GetType(), 'Q');
  // The scripted driver is what the factory gave: the caller's arguments
  // reached it.
  ZEPHttpClient copy(client);
  EXPECT_EQ(copy.GetType(), 'Q');
  // The registration holds for the whole process; left in place, it would give later clients a 'Q'
  // driver as well.
  KT7UnregisterModule("KT7GROUP");
}

TEST(HttpClient, WithoutGroupModuleNoFactoryIsAsked) {
  // The module exists here but lacks the entry QVNLoadHttpDriver, so the client must fall back to
  // a driver of its own.
  KT7RegisterModuleEntry("KT7GROUP", "SomethingElse", reinterpret_cast<void*>(&LoadHttpDriver));
  ZEPHttpClient client("MyClient", "Agent/2", 1, 1);
  EXPECT_EQ(g_seenName, "");
  EXPECT_NE(client.GetType(), 'Q');
  KT7UnregisterModule("KT7GROUP");
}

// ---------------------------------------------------------------------------
// File client

namespace {
int OpenDescriptors() {
  // The count includes the "." and ".." entries and the descriptor that opendir itself uses. These
  // are the same in each call, so compare two results and do not read one as a number of open
  // files.
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The letters repeat every 26 bytes, as 7 and 26 share no factor. A read of 65535 bytes is no
  // multiple of 26, so the next piece starts with 'b' and not 'a', and a lost or swapped piece
  // shows.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}
}  // namespace

TEST(HttpFileClient, ReadsWholeFileGrowingTheBody) {
  kt7test::TempDir dir;
  std::string path = dir.path() + "/f.bin";
  std::string content = Pattern(100000);
  kt7test::WriteFile(path, content);
  ZEPHttpFileClient client;
  EXPECT_EQ(client.GetType(), -666);
  // This form of Get takes a local path and opens the file; DownloadEx then reads it. One read
  // yields at most 65535 bytes, so 100000 bytes take more than one and the body has to grow.
  ASSERT_EQ(client.Get(path.c_str(), 0, nullptr), 0);
  LONGLONG size = 0;
  char* body = nullptr;
  ASSERT_EQ(client.DownloadEx(0, &size, &body, nullptr), 0);
  ASSERT_EQ(size, 100000);
  EXPECT_EQ(std::string(body, 100000), content);
  EXPECT_EQ(body[100000], '\0');
  free(body);
}

TEST(HttpFileClient, PiecesOfOneReadEach) {
  kt7test::TempDir dir;
  std::string path = dir.path() + "/f.bin";
  std::string content = Pattern(100000);
  kt7test::WriteFile(path, content);
  ZEPHttpFileClient client;
  ASSERT_EQ(client.Get(path.c_str(), 0, nullptr), 0);
  std::string all;
  std::vector<LONGLONG> sizes;
  for (int i = 0; i < 3; ++i) {
    LONGLONG size = 0;
    char* body = nullptr;
    int end = 7;
    ASSERT_EQ(client.DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &body, &end), 0);
    EXPECT_EQ(end, 7);  // untouched
    sizes.push_back(size);
    if (body) all.append(body, static_cast<size_t>(size));
    if (size == 0) {
      EXPECT_EQ(body, nullptr);
    }
    free(body);
  }
  // The first read is full, the second brings the remaining 100000 - 65535 = 34465 bytes, and size
  // 0 with a null body marks the end. The end argument does not signal it: it keeps its 7.
  EXPECT_EQ(sizes, (std::vector<LONGLONG>{65535, 34465, 0}));
  EXPECT_EQ(all, content);
}

TEST(HttpFileClient, ExpectedLengthTable) {
  kt7test::TempDir dir;
  std::string path = dir.path() + "/f.txt";
  kt7test::WriteFile(path, Pattern(1000));
  struct Case {
    // The size passed to DownloadEx is also an input: a value other than 0 is the length the file
    // must have. Shorter or longer, a mismatch gives -4, size 0 and no body, never a part of the
    // file.
    LONGLONG expected;
    int result;
    LONGLONG size;
  } cases[] = {{1000, 0, 1000}, {999, -4, 0}, {1001, -4, 0}, {10, -4, 0}};
  for (const Case& c : cases) {
    ZEPHttpFileClient client;
    ASSERT_EQ(client.Get(path.c_str(), 0, nullptr), 0);
    LONGLONG size = c.expected;
    char* body = nullptr;
    EXPECT_EQ(client.DownloadEx(0, &size, &body, nullptr), c.result) << c.expected;
    EXPECT_EQ(size, c.size);
    if (c.result != 0) {
      EXPECT_EQ(body, nullptr);
    }
    free(body);
  }
}

TEST(HttpFileClient, EmptyFileMissingFileAndBadArguments) {
  kt7test::TempDir dir;
  std::string empty = dir.path() + "/empty";
  kt7test::WriteFile(empty, "");
  ZEPHttpFileClient client;
  LONGLONG size = 0;
  // A pointer that is not null shows that the empty file really sets body to null. It must not be
  // freed before that.
  char* body = reinterpret_cast<char*>(1);
  EXPECT_EQ(client.DownloadEx(0, nullptr, &body, nullptr), E_INVALIDARG);
  EXPECT_EQ(client.DownloadEx(0, &size, nullptr, nullptr), E_INVALIDARG);
  ASSERT_EQ(client.Get(empty.c_str(), 0, nullptr), 0);
  ASSERT_EQ(client.DownloadEx(0, &size, &body, nullptr), 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(body, nullptr);
  std::string missing = dir.path() + "/missing";
  EXPECT_LT(client.Get(missing.c_str(), 0, nullptr), 0);
  // Reading with nothing open is a failure, not an empty success.
  EXPECT_LT(client.DownloadEx(0, &size, &body, nullptr), 0);
}

TEST(HttpFileClient, SecondGetClosesTheFirstFile) {
  kt7test::TempDir dir;
  std::string a = dir.path() + "/a", b = dir.path() + "/b";
  kt7test::WriteFile(a, "first");
  kt7test::WriteFile(b, "second");
  ZEPHttpFileClient client;
  int before = OpenDescriptors();
  // The last round has i = 19, an odd number, so b is the file left open and "second" is what the
  // download must give.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(client.Get((i % 2 ? b : a).c_str(), 0, nullptr), 0);
  EXPECT_EQ(OpenDescriptors(), before + 1);
  LONGLONG size = 0;
  char* body = nullptr;
  ASSERT_EQ(client.DownloadEx(0, &size, &body, nullptr), 0);
  EXPECT_EQ(std::string(body, static_cast<size_t>(size)), "second");
  free(body);
  EXPECT_EQ(OpenDescriptors(), before);  // exhausted: closed
}

TEST(HttpFileClient, CopyGetsNoStream) {
  kt7test::TempDir dir;
  std::string path = dir.path() + "/c";
  kt7test::WriteFile(path, "content");
  // The driver's process-wide resources (made once) are not the file's.
  { ZEPHttpFileClient warm; }
  int before = OpenDescriptors();
  {
    ZEPHttpFileClient client;
    ASSERT_EQ(client.Get(path.c_str(), 0, nullptr), 0);
    {
      ZEPHttpFileClient copy(client);
      LONGLONG size = 0;
      char* body = nullptr;
      // A copy does not share the open file, so it has nothing to read. The client's own read
      // further down must still deliver the whole content, untouched by the copies and their
      // destructors.
      EXPECT_LT(copy.DownloadEx(0, &size, &body, nullptr), 0);
      ZEPHttpFileClient assigned;
      assigned = client;
      EXPECT_LT(assigned.DownloadEx(0, &size, &body, nullptr), 0);
    }
    LONGLONG size = 0;
    char* body = nullptr;
    ASSERT_EQ(client.DownloadEx(0, &size, &body, nullptr), 0);
    EXPECT_EQ(std::string(body, static_cast<size_t>(size)), "content");
    free(body);
    ASSERT_EQ(client.Get(path.c_str(), 0, nullptr), 0);  // left open for the destructor
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(HttpFileClient, NetworkVerbsDoNothing) {
  ZEPHttpFileClient client;
  char* a = reinterpret_cast<char*>(1);
  int l = 5;
  struct stat st;
  // This longer form of Get does nothing, while the form with three arguments opens a local file.
  // The pointer 1 must come back as it was.
  EXPECT_EQ(client.Get("http://h.example/", 1, &a, &l, nullptr), 0);
  EXPECT_EQ(a, reinterpret_cast<char*>(1));
  EXPECT_EQ(client.Put("http://h.example/", 0, "x", 1, 2, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(client.Post("http://h.example/", 0, 2, nullptr), 0);
  EXPECT_EQ(client.Head("http://h.example/", &st), 0);
  EXPECT_EQ(client.Head("http://h.example/"), 0);
  EXPECT_EQ(client.Delete("http://h.example/", 0, nullptr), 0);
  EXPECT_EQ(client.Link("http://h.example/", 0, nullptr), 0);
  EXPECT_EQ(client.GetSegment("http://h.example/", 0, 0, 0, 10, nullptr), 0);
  EXPECT_EQ(client.OpenRequest("GET", "http://h.example/", 0, nullptr), 0);
  EXPECT_EQ(client.SetOptions(2, &l, 4), 0);
  EXPECT_EQ(client.Connect("h", 1, 0), 0);
  LONGLONG size = 0;
  // Download answers 0 with nothing open, where DownloadEx reports a failure.
  EXPECT_EQ(client.Download(&size, &a), 0);
}

TEST(HttpFileClient, DestroyedWithoutOpeningClosesNothing) {
  { ZEPHttpFileClient warm; }
  int before = OpenDescriptors();
  { ZEPHttpFileClient client("n", "ua", 1, 1); }
  { ZEPHttpFileClient client("ua", 1, 0); }
  // The destructor may close only a file that Get opened. Closing a descriptor that was never set
  // could hit one in use elsewhere and lower this count.
  EXPECT_EQ(OpenDescriptors(), before);
}

// Run by the hub program only (the hub setting is read once per process).
TEST(HttpClientHub, ClientBuiltWhileTheHubIsOnNeverSwitches) {
  if (!IsQVNCommunicationHubOn()) GTEST_SKIP() << "needs the communication hub on";
  KT7RegisterModuleEntry("KT7GROUP", "QVNLoadHttpDriver", reinterpret_cast<void*>(&LoadHttpDriver));
  ZEPHttpClient client("HubClient", nullptr, 1, 1);
  ASSERT_EQ(client.GetType(), 'Q');
  for (const char* url : {"http://h.example/", "https://h.example/", "ws://h.example/", "ftp://h.example/"}) {
    // With the hub off, a client that chose its own driver may change it at such a scheme. Here
    // each call succeeds and the factory's driver stays.
    ASSERT_EQ(client.Connection(url), 0);
    EXPECT_EQ(client.GetType(), 'Q') << url;
  }
  KT7UnregisterModule("KT7GROUP");
}
