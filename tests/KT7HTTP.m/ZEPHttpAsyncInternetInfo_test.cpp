// The WinInet asynchronous state and its status callback: the notification
// table, the closes, the destruction rules, and whole requests against
// nginx with WinInet's real completions.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KT7Nginx.h"
#include "KT7Ref.h"
#include "KT7Wait.h"
#include "KT7WinInet.h"
#include "QVNSysTrace.h"
#include "ZEPEvent.h"
#include "ZEPHttpAsyncInternetInfo.h"
#include "ZEPHttpCaches.h"

using namespace kt7test;

namespace {

// These values name no WinInet handle; they serve for comparing. One left in _HdlRequest has to be
// cleared before the state goes, because the state closes that handle at its end.
HINTERNET Fake(uintptr_t v) { return reinterpret_cast<HINTERNET>(v); }

// The state takes a reference to this object and writes the connection mark through a pointer to
// closed, so the two have to be given up together. deleted is shared by all objects and has to be
// reset before it is compared.
struct Request : ZEPHttpRefCounted {
  std::atomic<uint8_t> closed{0};
  static std::atomic<int> deleted;
  ~Request() override { ++deleted; }
};
std::atomic<int> Request::deleted{0};

// The callback runs on the test's own thread, so its effects can be checked as soon as the call
// returns. The default handle is not null, since the callback ignores a null one.
void Notify(AsyncInternetInfo* s, DWORD status, const void* info, DWORD len, HINTERNET h = Fake(0x40)) {
  inetCallBackFn(h, reinterpret_cast<DWORD_PTR>(s), status, const_cast<void*>(info), len);
}

void Complete(AsyncInternetInfo* s, DWORD_PTR result, DWORD error) {
  INTERNET_ASYNC_RESULT r{result, error};
  Notify(s, INTERNET_STATUS_REQUEST_COMPLETE, &r, sizeof r);
}

bool Signaled(ZEPEvent* e) { return WaitForSingleEvent(e, 0) == ZEPEVENT_SIGNALED; }

TEST(AsyncInternetInfo, ConstructionClearsEverythingAndMakesTheEvents) {
  // The capture has to exist before the state, whose constructor already writes a line. Request
  // numbers appear as eight decimal digits: 42 gives [00000042].
  QVNSysTraceCapture cap("InternetInfo");
  auto* s = new AsyncInternetInfo(42);
  EXPECT_EQ(s->GetRefCount(), 1u);
  EXPECT_EQ(s->_Type, 0);
  EXPECT_EQ(s->_Hdl, nullptr);
  EXPECT_EQ(s->_HdlRequest, nullptr);
  EXPECT_EQ(s->_PendingOperation.load(), 0);
  EXPECT_EQ(s->_ReceivedBytes.load(), 0u);
  EXPECT_EQ(s->_Result.load(), 0);
  EXPECT_EQ(s->_Completed.load(), 0);
  EXPECT_EQ(s->_RequestId, 42u);
  EXPECT_NE(s->_Event, nullptr);
  EXPECT_NE(s->_CloseEvent, nullptr);
  EXPECT_NE(s->_HandleEvent, nullptr);
  EXPECT_TRUE(cap.Contains("[00000042]AsyncInternetInfo::AsyncInternetInfo"));
  s->Release();
  EXPECT_TRUE(cap.Contains("[00000042]AsyncInternetInfo::~AsyncInternetInfo"));
}

// States live side by side (a driver's next request makes its state before
// the old one is gone, and every driver has one): each writes its own lines,
// in whatever order they go, and one made after the others are gone still
// writes.
TEST(AsyncInternetInfo, StatesSideBySideEachWriteTheirLines) {
  // a goes while b still lives, and c comes after both are gone, so a trace shared between states
  // may neither vanish with the first one nor stay closed after the last.
  QVNSysTraceCapture cap("InternetInfo");
  auto* a = new AsyncInternetInfo(7);
  auto* b = new AsyncInternetInfo(8);
  EXPECT_NE(a->_Trace, nullptr);
  a->Release();
  EXPECT_TRUE(cap.Contains("[00000007]AsyncInternetInfo::~AsyncInternetInfo"));
  EXPECT_NE(b->_Trace, nullptr);
  b->Release();
  auto* c = new AsyncInternetInfo(9);
  c->Release();
  const std::vector<std::string> expected = {
      "[00000007]AsyncInternetInfo::AsyncInternetInfo", "[00000008]AsyncInternetInfo::AsyncInternetInfo",
      "[00000007]AsyncInternetInfo::~AsyncInternetInfo", "[00000008]AsyncInternetInfo::~AsyncInternetInfo",
      "[00000009]AsyncInternetInfo::AsyncInternetInfo", "[00000009]AsyncInternetInfo::~AsyncInternetInfo"};
  EXPECT_EQ(cap.Messages(), expected);
}

// A state kept for a later request: refused while anyone else holds it or
// its request handle is open; once retired it holds nothing of the request
// it served, keeps its events, and writes the lines of a state that goes
// and, reused, of one that is made.
TEST(AsyncInternetInfo, RetiredStateIsCleanAndReusedWithItsEvents) {
  QVNSysTraceCapture cap("InternetInfo");
  auto* s = new AsyncInternetInfo(11);
  // The pointers are kept so that the end of the test can show that Reuse went on with the same
  // events instead of making new ones.
  ZEPEvent* events[3] = {s->_Event, s->_CloseEvent, s->_HandleEvent};
  auto* req = new Request;
  s->SetRequest(req, &req->closed);
  s->_Type = ZEPHTTP_ASYNC_ASYNCHRONOUS;
  s->_Hdl = Fake(0x10);
  s->_PendingOperation.store(ZEPHTTP_ASYNC_OP_READ);
  s->_ReceivedBytes.store(99);
  s->_Chunked.store(1);
  s->_Result.store(E_FAIL);
  s->_Completed.store(1);
  s->SetConnectionClosed(1);

  // Both refusals guard against reuse while someone can still reach the state: an open request
  // handle may still bring notifications, and a second holder may still read its fields.
  s->_HdlRequest = Fake(0x20);
  EXPECT_FALSE(s->Retire()) << "request handle still open";
  s->_HdlRequest = nullptr;
  s->AddRef();
  EXPECT_FALSE(s->Retire()) << "another holder";
  s->Release();
  EXPECT_EQ(s->_Chunked.load(), 1) << "a refused retirement changes nothing";
  EXPECT_EQ(req->GetRefCount(), 2u);
  EXPECT_FALSE(cap.Contains("[00000011]AsyncInternetInfo::~AsyncInternetInfo"));

  ASSERT_TRUE(s->Retire());
  EXPECT_TRUE(cap.Contains("[00000011]AsyncInternetInfo::~AsyncInternetInfo"));
  EXPECT_EQ(req->GetRefCount(), 1u) << "the request object is given back";
  EXPECT_EQ(req->closed.load(), 0);
  // Retire has to forget the pointer to the mark together with its reference, since the mark lies
  // inside the request object and would dangle once that object is deleted.
  EXPECT_EQ(s->GetRequest(), nullptr);
  EXPECT_EQ(s->_Type, 0);
  EXPECT_EQ(s->_Hdl, nullptr);
  EXPECT_EQ(s->_PendingOperation.load(), 0);
  EXPECT_EQ(s->_ReceivedBytes.load(), 0u);
  EXPECT_EQ(s->_Chunked.load(), 0);
  EXPECT_EQ(s->_Result.load(), 0);
  EXPECT_EQ(s->_Completed.load(), 0);
  // The mark belongs to nobody now.
  s->SetConnectionClosed(1);
  EXPECT_EQ(req->closed.load(), 0);

  s->Reuse(12);
  EXPECT_EQ(s->_RequestId, 12u);
  EXPECT_TRUE(cap.Contains("[00000012]AsyncInternetInfo::AsyncInternetInfo"));
  EXPECT_EQ(s->_Event, events[0]);
  EXPECT_EQ(s->_CloseEvent, events[1]);
  EXPECT_EQ(s->_HandleEvent, events[2]);
  // It serves the next request as a new state would.
  s->BeginOperation(ZEPHTTP_ASYNC_OP_REQUEST, s->_Event);
  Complete(s, TRUE, 0);
  EXPECT_TRUE(Signaled(s->_Event));
  EXPECT_EQ(s->_Completed.load(), 1);
  s->Release();
  EXPECT_TRUE(cap.Contains("[00000012]AsyncInternetInfo::~AsyncInternetInfo"));
  req->Release();
}

// REQUEST_COMPLETE by pending operation: what it stores and what it signals.
TEST(AsyncInternetInfo, RequestCompleteTable) {
  // op is the number passed to BeginOperation; in Flow below 1 is the connect, 2 the open and the
  // send, 3 the end of the request, 4 a read and 6 a query for data. A failure becomes 0x80070000
  // plus the error: 12029 is 0x2EFD, which gives 0x80072EFD. _Completed is set for 2 and 6 only,
  // whether they succeed or fail.
  struct Case {
    LONG op;
    DWORD_PTR result;
    DWORD error;
    HRESULT want;
    bool event, close, completed;
  } cases[] = {
      {2, 1, 0, 0, true, false, true},
      {2, 0, 12029, (HRESULT)0x80072EFDu, true, false, true},
      {3, 1, 0, 0, true, false, false},
      {3, 0, 12002, (HRESULT)0x80072EE2u, true, false, false},
      {4, 1, 0, 0, true, false, false},
      {5, 1, 0, 0, false, true, false},
      {5, 0, 12017, (HRESULT)0x80072EF1u, false, true, false},
      {6, 1, 0, 0, true, false, true},
      // A failed query is an error code, not a bare number.
      {6, 0, 12030, (HRESULT)0x80072EFEu, true, false, true},
      {1, 1, 0, 0, false, false, false},
      {0, 0, 5, (HRESULT)0x80070005u, false, false, false},
  };
  for (const auto& c : cases) {
    auto* s = new AsyncInternetInfo(1);
    s->_Type = 2;
    // No event is passed here, so the one that gets signaled follows from the operation alone: the
    // close event for 5, the ordinary one for 2, 3, 4 and 6, and none for 0 and 1.
    s->BeginOperation(c.op, nullptr);
    Complete(s, c.result, c.error);
    EXPECT_EQ(s->_Result.load(), c.want) << "op " << c.op << " error " << c.error;
    EXPECT_EQ(Signaled(s->_Event), c.event) << c.op;
    EXPECT_EQ(Signaled(s->_CloseEvent), c.close) << c.op;
    EXPECT_EQ(s->_Completed.load() != 0, c.completed) << c.op;
    EXPECT_FALSE(Signaled(s->_HandleEvent));
    s->Release();
  }
}

TEST(AsyncInternetInfo, FailedQueryWithoutErrorFieldTakesTheLastError) {
  auto* s = new AsyncInternetInfo(1);
  s->BeginOperation(6, s->_Event);
  // Both result and error are zero here, so for a query the callback falls back on the thread's
  // last error. It has to be set right before, on the same thread: 12031 is 0x2EFF and gives
  // 0x80072EFF.
  SetLastError(12031);
  Complete(s, 0, 0);
  EXPECT_EQ(s->_Result.load(), (HRESULT)(0x80070000u | 12031u));
  EXPECT_LT(s->_Result.load(), 0);
  s->Release();
}

TEST(AsyncInternetInfo, MissingStatusInformation) {
  auto* s = new AsyncInternetInfo(1);
  s->BeginOperation(2, s->_Event);
  // Without status information there is neither result nor error to take, so a fixed error code is
  // stored. The event is signaled all the same, otherwise a waiting thread would sit until its
  // time-out.
  Notify(s, INTERNET_STATUS_REQUEST_COMPLETE, nullptr, 0);
  EXPECT_EQ(s->_Result.load(), (HRESULT)0x80074005u);
  EXPECT_TRUE(Signaled(s->_Event));
  s->BeginOperation(2, s->_Event);
  EXPECT_EQ(s->_Result.load(), 0) << "a new operation starts clean";
  Notify(s, INTERNET_STATUS_HANDLE_CREATED, nullptr, 0);
  EXPECT_EQ(s->_Result.load(), (HRESULT)0x80074005u);
  EXPECT_TRUE(Signaled(s->_HandleEvent));
  s->Release();
}

TEST(AsyncInternetInfo, HandleCreatedByPendingOperation) {
  struct Case {
    LONG op;
    bool conn, req;
  } cases[] = {{1, true, false}, {2, false, true}, {3, false, false}, {0, false, false}};
  for (const auto& c : cases) {
    auto* s = new AsyncInternetInfo(1);
    s->BeginOperation(c.op, s->_HandleEvent);
    // For this notice dwResult carries the new handle. It goes to _Hdl while operation 1 is
    // pending and to _HdlRequest while 2 is; with 3 or 0 it is stored nowhere, yet the event is
    // still signaled.
    INTERNET_ASYNC_RESULT r{(DWORD_PTR)0x7770, 0};
    Notify(s, INTERNET_STATUS_HANDLE_CREATED, &r, sizeof r);
    EXPECT_EQ(s->_Hdl, c.conn ? Fake(0x7770) : nullptr) << c.op;
    EXPECT_EQ(s->_HdlRequest, c.req ? Fake(0x7770) : nullptr) << c.op;
    EXPECT_TRUE(Signaled(s->_HandleEvent)) << c.op;
    EXPECT_EQ(s->_Result.load(), 0);
    // A zero handle carries the error.
    s->BeginOperation(c.op, s->_HandleEvent);
    INTERNET_ASYNC_RESULT z{0, 12007};
    Notify(s, INTERNET_STATUS_HANDLE_CREATED, &z, sizeof z);
    EXPECT_EQ(s->_Result.load(), (HRESULT)(0x80070000u | 12007u));
    EXPECT_TRUE(Signaled(s->_HandleEvent));
    // Release would otherwise try to close the made-up request handle.
    s->_Hdl = s->_HdlRequest = nullptr;
    s->Release();
  }
}

// Later notifications never erase the outcome a waiting thread reads.
TEST(AsyncInternetInfo, LaterNotificationsKeepAStoredError) {
  auto* s = new AsyncInternetInfo(1);
  auto* req = new Request;
  s->SetRequest(req, &req->closed);
  s->BeginOperation(3, s->_Event);
  Complete(s, 0, 12030);
  DWORD four = 100;
  Notify(s, INTERNET_STATUS_RESPONSE_RECEIVED, &four, sizeof four);
  Notify(s, INTERNET_STATUS_CLOSING_CONNECTION, nullptr, 0);
  Notify(s, INTERNET_STATUS_CONNECTION_CLOSED, nullptr, 0);
  Notify(s, INTERNET_STATUS_REQUEST_SENT, nullptr, 0);
  Notify(s, 9999, nullptr, 0);
  EXPECT_EQ(s->WaitOperation(s->_Event, 1000), (HRESULT)(0x80070000u | 12030u));
  EXPECT_FALSE(Signaled(s->_Event)) << "reset after the wait";
  s->Release();
  req->Release();
}

TEST(AsyncInternetInfo, ResponseReceivedAndConnectionMarks) {
  auto* s = new AsyncInternetInfo(1);
  auto* req = new Request;
  s->SetRequest(req, &req->closed);
  EXPECT_EQ(req->GetRefCount(), 2u);
  // Lengths are in bytes, and a notice counts only when it carries exactly a DWORD: the first adds
  // 10, those of 8, 0 and 2 bytes change nothing, and the last brings the sum to 20.
  struct {
    DWORD len;
    uint64_t want;
  } sizes[] = {{4, 10}, {8, 10}, {0, 10}, {2, 10}, {4, 20}};
  for (const auto& c : sizes) {
    uint64_t buf = 10;
    Notify(s, INTERNET_STATUS_RESPONSE_RECEIVED, c.len ? &buf : nullptr, c.len);
    EXPECT_EQ(s->_ReceivedBytes.load(), c.want) << c.len;
  }
  Notify(s, INTERNET_STATUS_CLOSING_CONNECTION, nullptr, 0);
  EXPECT_EQ(req->closed.load(), 1);
  Notify(s, INTERNET_STATUS_DETECTING_PROXY, nullptr, 0);
  EXPECT_EQ(req->closed.load(), 0);
  Notify(s, INTERNET_STATUS_CONNECTION_CLOSED, nullptr, 0);
  EXPECT_EQ(req->closed.load(), 1);
  Request::deleted = 0;
  // Releasing the state drops its reference, not the object: the count falls from 2 to 1, and the
  // test's own Release deletes it.
  s->Release();
  EXPECT_EQ(req->closed.load(), 0) << "cleared when the state lets go";
  EXPECT_EQ(req->GetRefCount(), 1u);
  EXPECT_EQ(Request::deleted.load(), 0);
  req->Release();
  EXPECT_EQ(Request::deleted.load(), 1);
}

TEST(AsyncInternetInfo, NullHandleOrContextDoesNothing) {
  QVNSysTraceCapture cap("HTTP");
  auto* s = new AsyncInternetInfo(7);
  s->BeginOperation(2, s->_Event);
  INTERNET_ASYNC_RESULT r{0, 12029};
  // A null handle ends the callback before it writes a trace line. A zero context below gets its
  // line, under number 0 because there is no state to ask, with the status in hexadecimal: 100 is
  // shown as 64.
  inetCallBackFn(nullptr, (DWORD_PTR)s, INTERNET_STATUS_REQUEST_COMPLETE, &r, sizeof r);
  EXPECT_EQ(s->_Result.load(), 0);
  EXPECT_FALSE(Signaled(s->_Event));
  EXPECT_TRUE(cap.Messages().empty());
  inetCallBackFn(Fake(0x40), 0, INTERNET_STATUS_REQUEST_COMPLETE, &r, sizeof r);
  EXPECT_TRUE(cap.Contains("[00000000]\tZEPHttpWDriver::inetCallBackFn (status=<64>)"));
  Notify(s, INTERNET_STATUS_RESOLVING_NAME, nullptr, 0);
  Notify(s, 4242, nullptr, 0);
  EXPECT_TRUE(cap.Contains("[00000007]\tZEPHttpWDriver::inetCallBackFn (INTERNET_STATUS_RESOLVING_NAME)"));
  EXPECT_TRUE(cap.Contains("[00000007]\tZEPHttpWDriver::inetCallBackFn (default)"));
  s->Release();
}

TEST(AsyncInternetInfo, WaitOperationTimesOutWithTheBareNumber) {
  auto* s = new AsyncInternetInfo(1);
  s->BeginOperation(4, s->_Event);
  auto t0 = std::chrono::steady_clock::now();
  // A time-out comes back as plain 12002, a positive number, and not as 0x80072EE2; a caller that
  // tests for values below zero would take it for success.
  EXPECT_EQ(s->WaitOperation(s->_Event, 100), 12002);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
  s->Release();
}

TEST(AsyncInternetInfoClose, ArgumentsAndKinds) {
  HINTERNET null = nullptr;
  kt7test::Ref<AsyncInternetInfo> s(new AsyncInternetInfo(1));
  EXPECT_EQ(FuncCloseHandle(nullptr, null, s), 0);
  HINTERNET h = InternetOpenA("close", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(FuncCloseHandle(nullptr, h, nullptr), E_FAIL);
  QVNSysTraceCapture cap("HTTP");
  QVNSysTrace* trace = QVNSysTraceCreate__("HTTP");
  // Of the three kinds tried, 2 alone closes the handle; 1 and 3 give E_FAIL and leave it open, so
  // the same handle serves the whole test.
  s->_Type = 1;
  EXPECT_EQ(FuncCloseHandle(trace, h, s), E_FAIL);
  EXPECT_NE(h, nullptr) << "a synchronous state does not close";
  bool sawSync = false;
  for (auto& m : cap.Messages()) sawSync |= m.rfind("[00000001]\tCloseHandleSync (", 0) == 0;
  EXPECT_TRUE(sawSync);
  s->_Type = 3;
  EXPECT_EQ(FuncCloseHandle(trace, h, s), E_FAIL);
  s->_Type = 2;
  // WinInet closes this handle at once: 0, no wait, handle cleared.
  HINTERNET keep = h;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(FuncCloseHandle(trace, h, s), 0);
  // Waiting would take the whole close wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(ZEPHTTP_CLOSE_WAIT_MS / 2));
  EXPECT_EQ(h, nullptr);
  // Setting a callback on a closed handle fails, which makes this call a probe for whether a
  // handle is still open. It needs the copy, because h has been cleared.
  EXPECT_EQ(InternetSetStatusCallbackW(keep, nullptr), INTERNET_INVALID_STATUS_CALLBACK);
  // A refused close reports WinInet's error and leaves the handle.
  HINTERNET bogus = Fake(0x1234560);
  EXPECT_EQ(FuncCloseHandle(trace, bogus, s), (HRESULT)(0x80070000u | ERROR_INVALID_HANDLE));
  EXPECT_EQ(bogus, Fake(0x1234560));
  QVNSysTraceDestroy__(trace);
}

TEST(AsyncInternetInfoClose, CloseWithoutWait) {
  HINTERNET h = InternetOpenA("close", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC);
  HINTERNET keep = h;
  EXPECT_EQ(CloseHandleAsync(nullptr, h), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(InternetSetStatusCallbackW(keep, nullptr), INTERNET_INVALID_STATUS_CALLBACK);
  HINTERNET none = nullptr;
  EXPECT_EQ(CloseHandleAsync(nullptr, none), 0);
}

TEST(AsyncInternetInfoLife, RequestHandleIsClosedAndForgotten) {
  HINTERNET s = InternetOpenA("life", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC);
  HINTERNET c = InternetConnectA(s, "127.0.0.1", 9, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  HINTERNET r = HttpOpenRequestA(c, "GET", "/", nullptr, nullptr, nullptr, 0, 0);
  ASSERT_NE(r, nullptr);
  auto* st = new AsyncInternetInfo(3);
  st->_Type = 2;
  st->_Hdl = c;
  st->_HdlRequest = r;
  // The handle is entered in the request cache so that Release has an entry to remove; the same
  // call succeeding again further down shows that the entry is gone.
  ASSERT_EQ(QVNSysSetHdlRequest(r, nullptr, 0), S_OK);
  // The state owns its request handle but merely borrows the connection: it closes r and leaves c,
  // which the test closes itself.
  st->Release();
  EXPECT_EQ(InternetSetStatusCallbackW(r, nullptr), INTERNET_INVALID_STATUS_CALLBACK) << "request closed";
  EXPECT_NE(InternetSetStatusCallbackW(c, nullptr), INTERNET_INVALID_STATUS_CALLBACK) << "connection kept";
  EXPECT_EQ(QVNSysSetHdlRequest(r, nullptr, 0), S_OK) << "it had left the request cache";
  InternetCloseHandle(c);
  InternetCloseHandle(s);
}

TEST(AsyncInternetInfoLife, AHandleNowOwnedByTheCachesIsLeftAlone) {
  QVNSysTraceCapture cap("HTTP");
  HINTERNET s = InternetOpenA("life", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC);
  HINTERNET c = InternetConnectA(s, "127.0.0.1", 9, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  ASSERT_EQ(QVNSysSetHdlSessionConnection(c, nullptr, 0), S_OK);
  auto* st = new AsyncInternetInfo(4);
  st->_Type = 2;
  st->_HdlRequest = c;  // the value was handed out again for a connection
  // Handle values can be reused after a close, so before closing _HdlRequest the state has to find
  // out whether the caches now know that value as a connection; closing it would break a
  // connection in use elsewhere.
  st->Release();
  EXPECT_NE(InternetSetStatusCallbackW(c, nullptr), INTERNET_INVALID_STATUS_CALLBACK) << "not closed";
  char want[128];
  snprintf(want, sizeof want, "[00000004]ZEPHttpWDriver::~AsyncInternetInfo (RequestHandle=<0x%p> has change of type)",
           c);
  EXPECT_TRUE(cap.Contains(want));
  InternetCloseHandle(c);
  InternetCloseHandle(s);
}

// ---- whole requests with WinInet's real completions ------------------------

// The driver's way of using the state, step by step.
struct Flow {
  // The calls go in this order: Begin, Connect, Open, Send, EndRequest, ReadAll and End. Open to
  // ReadAll can be repeated on the same connection once the previous request handle is closed.
  HINTERNET session = nullptr;
  AsyncInternetInfo* st = nullptr;
  Request* req = nullptr;
  DWORD timeout = 5000;

  void Begin(const char* agent = "async test") {
    session = InternetOpenA(agent, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC);
    ASSERT_NE(session, nullptr);
    // Connection and request handles inherit the callback from the session, so it has to be set
    // before they are made.
    ASSERT_NE(InternetSetStatusCallbackW(session, inetCallBackFn), INTERNET_INVALID_STATUS_CALLBACK);
    st = new AsyncInternetInfo(11);
    st->_Type = 2;
    req = new Request;
    st->SetRequest(req, &req->closed);
  }
  void End() {
    // The connection handle is copied first because the state may be gone after Release. Handles
    // are closed from the inside out: request, connection, then session.
    HINTERNET conn = st ? st->_Hdl : nullptr;
    if (st) st->Release();  // closes the request handle
    st = nullptr;
    if (conn) InternetCloseHandle(conn);
    if (req) req->Release();
    req = nullptr;
    if (session) InternetCloseHandle(session);
    session = nullptr;
  }
  void Connect(int port) {
    // The operation is set before the call because HANDLE_CREATED arrives while InternetConnectA
    // is still running; the check afterwards finds the event signaled without any wait.
    st->BeginOperation(1, st->_HandleEvent);
    HINTERNET c = InternetConnectA(session, "127.0.0.1", (INTERNET_PORT)port, nullptr, nullptr, INTERNET_SERVICE_HTTP,
                                   0, (DWORD_PTR)st);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(Signaled(st->_HandleEvent));
    EXPECT_EQ(st->_Hdl, c) << "filled by INTERNET_STATUS_HANDLE_CREATED";
  }
  void Open(const char* verb, const char* path) {
    ZEPMutexLocker lock(st->_Mutex);
    st->BeginOperation(2, st->_HandleEvent);
    HINTERNET r = HttpOpenRequestA(st->_Hdl, verb, path, nullptr, nullptr, nullptr,
                                   INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_AUTO_REDIRECT, (DWORD_PTR)st);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(st->_HdlRequest, r);
  }
  // Returns 0, 0x80070000 plus the WinInet error, or 12002.
  template <typename F>
  HRESULT Call(LONG op, ZEPEvent* ev, DWORD wait, F call) {
    ZEPMutexLocker lock(st->_Mutex);
    // BeginOperation has to come before the call, since a completion may arrive on another thread
    // before the call returns, and clearing the result afterwards would erase it.
    st->BeginOperation(op, ev);
    if (call()) return 0;
    DWORD e = GetLastError();
    // ERROR_IO_PENDING means that the work goes on and the callback will deliver the result; any
    // other error is final, for example 12029 as 0x80072EFD.
    if (e == ERROR_IO_PENDING) return st->WaitOperation(ev, wait);
    return (HRESULT)(0x80070000u | e);
  }
  HRESULT Send() {
    st->_Completed = 0;
    return Call(2, st->_Event, timeout, [&] {
      INTERNET_BUFFERSA b{};
      b.dwStructSize = sizeof b;
      return HttpSendRequestExA(st->_HdlRequest, &b, nullptr, 0, (DWORD_PTR)st);
    });
  }
  HRESULT EndRequest(DWORD wait = 5000) {
    return Call(3, st->_Event, wait, [&] { return HttpEndRequestW(st->_HdlRequest, nullptr, 0, 0); });
  }
  HRESULT ReadAll(std::string* body) {
    // A round asks for data and then reads up to 4096 bytes; a read of zero bytes is the end of
    // the body. The bound of 10000 rounds turns an answer that never ends into E_FAIL instead of a
    // hang.
    for (int guard = 0; guard < 10000; ++guard) {
      DWORD avail = 0;
      HRESULT hr =
          Call(6, st->_Event, timeout, [&] { return InternetQueryDataAvailable(st->_HdlRequest, &avail, 0, 0); });
      if (hr) return hr;
      char buf[4096];
      DWORD got = 0;
      hr = Call(4, st->_Event, timeout, [&] { return InternetReadFile(st->_HdlRequest, buf, sizeof buf, &got); });
      if (hr) return hr;
      if (got == 0) return 0;
      body->append(buf, got);
    }
    return E_FAIL;
  }
};

TEST(AsyncInternetInfoNginx, GetRunsOnRealCompletions) {
  Nginx ng;
  std::string big;
  for (int i = 0; big.size() < 200000; ++i) big += "row " + std::to_string(i) + "\n";
  ng.Put("small.txt", "hello from nginx\n");
  ng.Put("big.txt", big);
  ASSERT_TRUE(ng.Start("location / { }")) << ng.log();
  Flow f;
  ASSERT_NO_FATAL_FAILURE(f.Begin());
  ASSERT_NO_FATAL_FAILURE(f.Connect(ng.port()));
  for (const char* path : {"/small.txt", "/big.txt"}) {
    ASSERT_NO_FATAL_FAILURE(f.Open("GET", path));
    ASSERT_EQ(QVNSysSetHdlRequest(f.st->_HdlRequest, nullptr, 0), S_OK);
    EXPECT_EQ(f.Send(), 0);
    EXPECT_EQ(f.EndRequest(), 0);
    std::string body;
    EXPECT_EQ(f.ReadAll(&body), 0);
    EXPECT_EQ(body, std::string(path) == "/small.txt" ? "hello from nginx\n" : big);
    // Progress notices may still be on their way after the last completion.
    kt7test::WaitUntil([&] { return f.st->_ReceivedBytes.load() != 0; }, "a progress notice");
    EXPECT_GT(f.st->_ReceivedBytes.load(), 0u);
    // The next request's open closes this one the driver's way.
    QVNSysDelHdlRequest(f.st->_HdlRequest, nullptr, 0);
    EXPECT_EQ(FuncCloseHandle(nullptr, f.st->_HdlRequest, f.st), 0);
    EXPECT_EQ(f.st->_HdlRequest, nullptr);
  }
  f.End();
}

TEST(AsyncInternetInfoLife, ChunkedRequestLosesItsContentLengthOnConnect) {
  HINTERNET s = InternetOpenA("chunk", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC);
  HINTERNET c = InternetConnectA(s, "127.0.0.1", 9, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  HINTERNET r = HttpOpenRequestA(c, "POST", "/", nullptr, nullptr, nullptr, 0, 0);
  auto* st = new AsyncInternetInfo(1);
  st->_Type = 2;
  st->_HdlRequest = r;
  auto hasLength = [&] {
    char buf[64];
    DWORD n = sizeof buf;
    return HttpQueryInfoA(r, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_REQUEST_HEADERS, buf, &n, nullptr) != 0;
  };
  for (DWORD status : {INTERNET_STATUS_CONNECTED_TO_SERVER, INTERNET_STATUS_DETECTING_PROXY}) {
    // The header is put back for each status, because the previous round ended with its removal.
    ASSERT_TRUE(
        HttpAddRequestHeadersA(r, "Content-Length: 5\r\n", (DWORD)-1, HTTP_ADDREQ_FLAG_REPLACE | HTTP_ADDREQ_FLAG_ADD));
    st->_Chunked = 0;
    Notify(st, status, nullptr, 0, r);
    EXPECT_TRUE(hasLength()) << "a body with a length keeps it";
    st->_Chunked = 1;
    Notify(st, status, nullptr, 0, r);
    EXPECT_FALSE(hasLength()) << status;
  }
  st->Release();
  InternetCloseHandle(c);
  InternetCloseHandle(s);
}

TEST(AsyncInternetInfoNginx, FailedConnectionArrivesAsAnErrorCode) {
  // A port nobody listens on: the send completes with WinInet's error.
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the system pick a free port; getsockname reads the number, and closing the socket
  // leaves nobody listening there.
  ASSERT_EQ(bind(sock, (sockaddr*)&a, sizeof a), 0);
  getsockname(sock, (sockaddr*)&a, &len);
  int port = ntohs(a.sin_port);
  close(sock);
  Flow f;
  ASSERT_NO_FATAL_FAILURE(f.Begin());
  ASSERT_NO_FATAL_FAILURE(f.Connect(port));
  ASSERT_NO_FATAL_FAILURE(f.Open("GET", "/"));
  HRESULT hr = f.Send();
  // WinInet may report the failed connection at the send or only at the end of the request, so
  // both places are accepted.
  if (hr == 0) hr = f.EndRequest();
  EXPECT_LT(hr, 0);
  EXPECT_EQ((uint32_t)hr & 0xFFFF0000u, 0x80070000u);
  EXPECT_EQ((uint32_t)hr & 0xFFFFu, ERROR_INTERNET_CANNOT_CONNECT);
  f.End();
}

TEST(AsyncInternetInfoNginx, AnAnswerThatNeverComesTimesOut) {
  // Accepted by the kernel, never answered.
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(sock, (sockaddr*)&a, sizeof a), 0);
  // The kernel completes the handshake for a listening socket without accept, so the request goes
  // out and only the answer is missing.
  ASSERT_EQ(listen(sock, 4), 0);
  getsockname(sock, (sockaddr*)&a, &len);
  Flow f;
  ASSERT_NO_FATAL_FAILURE(f.Begin());
  ASSERT_NO_FATAL_FAILURE(f.Connect(ntohs(a.sin_port)));
  ASSERT_NO_FATAL_FAILURE(f.Open("GET", "/"));
  HRESULT hr = f.Send();
  if (hr == 0) hr = f.EndRequest(300);
  EXPECT_EQ(hr, 12002);
  // The socket stays open until End is through, so the request is still unanswered when its handle
  // is closed.
  f.End();
  close(sock);
}

}  // namespace
