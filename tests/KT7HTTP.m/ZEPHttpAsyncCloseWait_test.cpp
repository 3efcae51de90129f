// Closes that WinInet completes later, and the exit flag. The program puts
// its own InternetCloseHandle in front of WinInet's: for the handles below
// it answers ERROR_IO_PENDING and delivers the completion itself, the way
// WinInet does for a close it cannot finish at once.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "KT7Threads.h"
#include "KT7Wait.h"
#include "KT7WinInet.h"
#include "ZEPEvent.h"
#include "ZEPHttpAsyncInternetInfo.h"
#include "ZEPHttpEnvironment.h"

namespace {

HINTERNET const kPendingOk = reinterpret_cast<HINTERNET>(0x7F000010);
HINTERNET const kPendingError = reinterpret_cast<HINTERNET>(0x7F000020);
HINTERNET const kPendingForever = reinterpret_cast<HINTERNET>(0x7F000030);

std::atomic<AsyncInternetInfo*> g_state{nullptr};
std::thread g_completer;

void CompleteLater(HINTERNET h, DWORD error) {
  if (g_completer.joinable()) g_completer.join();
  // The completion comes once the closing thread waits for it.
  const pid_t closer = kt7test::ThisThreadId();
  g_completer = std::thread([h, error, closer] {
    kt7test::WaitUntil([&] { return kt7test::ThreadBlocked(closer); }, "the close waits for its completion");
    INTERNET_ASYNC_RESULT r{error ? 0u : 1u, error};
    inetCallBackFn(h, reinterpret_cast<DWORD_PTR>(g_state.load()), INTERNET_STATUS_REQUEST_COMPLETE, &r, sizeof r);
  });
}

}  // namespace

extern "C" __attribute__((visibility("default"))) BOOL InternetCloseHandle(HINTERNET h) {
  if (h == kPendingOk || h == kPendingError || h == kPendingForever) {
    if (h == kPendingOk) CompleteLater(h, 0);
    if (h == kPendingError) CompleteLater(h, ERROR_INTERNET_OPERATION_CANCELLED);
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  using Fn = BOOL (*)(HINTERNET);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, KT7_WIN32_SYMBOL_PREFIX "InternetCloseHandle"));
  return real ? real(h) : FALSE;
}

namespace {

struct CloseWait : ::testing::Test {
  AsyncInternetInfo* st = nullptr;
  void SetUp() override {
    st = new AsyncInternetInfo(5);
    st->_Type = 2;
    g_state = st;
  }
  void TearDown() override {
    if (g_completer.joinable()) g_completer.join();
    st->Release();
  }
};

TEST_F(CloseWait, CompletedLaterGivesTheCompletionResult) {
  HINTERNET h = kPendingOk;
  st->_Result = (HRESULT)0x80070005u;  // left from an earlier operation
  EXPECT_EQ(FuncCloseHandle(nullptr, h, st), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(WaitForSingleEvent(st->_CloseEvent, 0) == ZEPEVENT_SIGNALED) << "reset after the wait";
  HINTERNET e = kPendingError;
  EXPECT_EQ(FuncCloseHandle(nullptr, e, st), (HRESULT)(0x80070000u | ERROR_INTERNET_OPERATION_CANCELLED));
  EXPECT_EQ(e, nullptr);
}

TEST_F(CloseWait, ACloseThatNeverCompletesIsBounded) {
  HINTERNET h = kPendingForever;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(FuncCloseHandle(nullptr, h, st), (HRESULT)ERROR_INTERNET_TIMEOUT);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(ZEPHTTP_CLOSE_WAIT_MS - 100));
  EXPECT_LT(took, std::chrono::milliseconds(ZEPHTTP_CLOSE_WAIT_MS + 5000));
  EXPECT_EQ(h, nullptr);
  // The state's mutex is free again.
  EXPECT_EQ(st->_Mutex.TryLock(), 0u);
  st->_Mutex.Unlock();
}

TEST_F(CloseWait, AfterHttpOnExitNothingIsDeliveredAndNothingWaits) {
  HTTPOnExit(0);
  st->BeginOperation(2, st->_Event);
  INTERNET_ASYNC_RESULT r{0, 12029};
  inetCallBackFn(kPendingOk, reinterpret_cast<DWORD_PTR>(st), INTERNET_STATUS_REQUEST_COMPLETE, &r, sizeof r);
  EXPECT_EQ(st->_Result.load(), 0);
  EXPECT_NE(WaitForSingleEvent(st->_Event, 0), ZEPEVENT_SIGNALED);
  EXPECT_EQ(st->_Completed.load(), 0);
  HINTERNET h = kPendingForever;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(FuncCloseHandle(nullptr, h, st), 0);
  // A close that waited would take the whole close wait: half of it is
  // room enough for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(ZEPHTTP_CLOSE_WAIT_MS / 2));
  EXPECT_EQ(h, nullptr);
}

}  // namespace
