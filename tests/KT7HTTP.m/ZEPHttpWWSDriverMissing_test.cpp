// The WebSocket driver over WinInet when "wininet" lacks some of its six
// WebSocket calls: every operation answers 0x8007045A. The calls are looked
// up once per process, so each case runs in a process of its own (CTest
// runs every case alone); the module table of the process is prepared
// before the first driver.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "KT7WinBase.h"
#include "KT7WinInet.h"
#include "ZEPHttpClient.h"
#include "ZEPHttpWWSDriver.h"

namespace {

struct Entry {
  const char* name;
  void* address;
};

const Entry kEntries[] = {
    {"HttpWebSocketCompleteUpgrade", reinterpret_cast<void*>(&HttpWebSocketCompleteUpgrade)},
    {"HttpWebSocketSend", reinterpret_cast<void*>(&HttpWebSocketSend)},
    {"HttpWebSocketReceive", reinterpret_cast<void*>(&HttpWebSocketReceive)},
    {"HttpWebSocketClose", reinterpret_cast<void*>(&HttpWebSocketClose)},
    {"HttpWebSocketShutdown", reinterpret_cast<void*>(&HttpWebSocketShutdown)},
    {"HttpWebSocketQueryCloseStatus", reinterpret_cast<void*>(&HttpWebSocketQueryCloseStatus)},
};

// The parameter names the call left out; "" leaves out all six (the module
// is there, with other entries only).
class WWSDriverMissing : public ::testing::TestWithParam<std::string> {};

TEST_P(WWSDriverMissing, EveryOperationAnswersTheMissingEntryCode) {
  KT7RegisterModuleEntry("wininet", "InternetOpenA", reinterpret_cast<void*>(&InternetOpenA));
  if (!GetParam().empty())
    for (const Entry& e : kEntries)
      if (GetParam() != e.name) KT7RegisterModuleEntry("wininet", e.name, e.address);

  const int kCode = static_cast<int>(0x8007045Au);
  auto* d = new ZEPHttpWWSDriver("missing/1", 1, 1);
  EXPECT_EQ(d->GetType(), 'Z');
  const char* url = "ws://127.0.0.1:9/echo";
  char path[] = "/echo";
  DWORD written = 7, read = 7;
  LONGLONG size = 0, index = 0;
  char* text = nullptr;
  char buffer[16];
  char* body = buffer;
  ULONGLONG got = 0;
  int end = 0, status = 0;
  char* host = nullptr;
  char* p = nullptr;
  char* extra = nullptr;
  unsigned short port = 0;
  EXPECT_EQ(d->OpenRequest("GET", url, 0, nullptr), kCode);
  EXPECT_EQ(d->Connection(url), kCode);
  EXPECT_EQ(d->AnalysePath(url, &host, &port, &p, &extra), kCode);
  EXPECT_EQ(d->AddRequestHeaders("WS_BINARY", 0), kCode);
  EXPECT_EQ(d->BeginSendRequest(1, 4, 0), kCode);
  EXPECT_EQ(d->SendRequest("data", 4, 1), kCode);
  EXPECT_EQ(d->SendRawData("data", 4), kCode);
  EXPECT_EQ(d->SendRawData(nullptr, 0), kCode);
  EXPECT_EQ(d->CloseRequest(), kCode);
  EXPECT_EQ(d->FinalizeRequest(), kCode);
  EXPECT_EQ(d->GetResponseHeaders(&text, &size, &index, 22, nullptr), kCode);
  EXPECT_EQ(d->AnalyseResponse(url, "GET", nullptr, 0, nullptr, &status, &size, &end, &end, &text, &end, &end, 0),
            kCode);
  EXPECT_EQ(d->QVHttpInternetWriteFile("data", 4, written), kCode);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(d->QVHttpOpenRequest("GET", path, nullptr, 0), kCode);
  EXPECT_EQ(d->InitData(), kCode);
  EXPECT_EQ(d->ReleaseData(), kCode);
  EXPECT_EQ(d->QVHttpSendRequestEx(nullptr), kCode);
  EXPECT_EQ(d->QVHttpEndRequest(), kCode);
  EXPECT_EQ(d->QVInternetReadFileNetwork(&got, &body, sizeof buffer, read), kCode);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(d->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &body, &end), kCode);
  EXPECT_EQ(d->ReleaseFromClient(), kCode);
  EXPECT_EQ(host, nullptr);
  d->Release();

  // A client still picks the driver for ws:// and keeps it.
  if (!getenv("HTTPDriver")) {
    ZEPHttpClient client("missing/1", 1, 1);
    ASSERT_EQ(client.Connection(url), 0);
    EXPECT_EQ(client.GetType(), 'Z');
    EXPECT_EQ(client.OpenRequest("GET", url, 0, nullptr), kCode);
  }
}

INSTANTIATE_TEST_SUITE_P(EachCall, WWSDriverMissing,
                         ::testing::Values("", "HttpWebSocketCompleteUpgrade", "HttpWebSocketSend",
                                           "HttpWebSocketReceive", "HttpWebSocketClose", "HttpWebSocketShutdown",
                                           "HttpWebSocketQueryCloseStatus"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param.empty() ? std::string("All") : info.param;
                         });

}  // namespace
