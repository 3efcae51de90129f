// One program per setting of QVNCommunicationHub (see CMakeLists.txt);
// KT7_EXPECT_HUB says what the program runs with: "off", "5000" or "free".
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KT7TestSupport.h"
#include "KT7Wait.h"
#include "KT7WinBase.h"
#include "KT7WinInet.h"
#include "ZEPHttpEnvironment.h"
#include "ZEPUnicodeString.h"

// Each program names its suite after its setting.
#ifndef KT7_HUB_SUITE
#define KT7_HUB_SUITE HttpHub
#endif

namespace {

// An unset variable gives an empty string, which is neither "off" nor "5000"; PortAndState then
// fails on its ASSERT_EQ with "free", so a program started without a setting does not pass
// unnoticed.
std::string Mode() {
  const char* m = std::getenv("KT7_EXPECT_HUB");
  return m ? m : "";
}

std::string Env(const char* name) {
  std::string v;
  return KT7GetEnvironment(name, &v) ? v : std::string("<unset>");
}

// A file that does not exist yet gives an empty list, because getline fails on the unopened
// stream. WaitFor polls on this before the first start is recorded.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  std::string l;
  while (std::getline(f, l)) out.push_back(l);
  return out;
}

// The stand-in launcher, reachable as `name` in a folder put first on PATH;
// it records each start in record.txt.
class Launcher {
 public:
  // PATH and KT7_HUB_RECORD must be set before the hub is started, since the launcher is looked up
  // and told where to write through them. The class does not put them back, so the change lasts
  // beyond the object.
  explicit Launcher(const std::string& name = "QVNCommunicationHubLauncher") {
    link_ = dir_.file(name);
    EXPECT_EQ(symlink(KT7_HUB_STANDIN, link_.c_str()), 0);
    std::string path;
    KT7GetEnvironment("PATH", &path);
    KT7SetEnvironment("PATH", (dir_.path() + ":" + path).c_str());
    KT7SetEnvironment("KT7_HUB_RECORD", record().c_str());
  }
  std::string record() const { return dir_.file("record.txt"); }
  const std::string& link() const { return link_; }
  const kt7test::TempDir& dir() const { return dir_; }
  // Waits (bounded) until `n` starts are recorded, then a little longer so
  // that a start too many would show.
  std::vector<std::string> WaitFor(size_t n, int settleMs = 300, int timeoutMs = 10000) const {
    // The outcome of this wait is not used: after a time-out the caller gets whatever was recorded
    // and has to check the number of lines itself.
    kt7test::WaitUntil([&] { return Lines(record()).size() >= n; }, "the launcher's starts",
                       std::chrono::milliseconds(timeoutMs));
    // No start may follow: nothing to wait for but time.
    kt7test::LetTimePass(std::chrono::milliseconds(settleMs));
    return Lines(record());
  }

 private:
  kt7test::TempDir dir_;
  std::string link_;
};

TEST(KT7_HUB_SUITE, PortAndState) {
  int port = GetQVNCommunicationHubPort();
  if (Mode() == "off") {
    EXPECT_EQ(port, 0);
    EXPECT_FALSE(IsQVNCommunicationHubOn());
  } else if (Mode() == "5000") {
    EXPECT_EQ(port, 5000);
    EXPECT_TRUE(IsQVNCommunicationHubOn());
  } else {
    ASSERT_EQ(Mode(), "free");
    EXPECT_GE(port, 1025);
    EXPECT_LE(port, 65535);
    EXPECT_TRUE(IsQVNCommunicationHubOn());
  }
  EXPECT_EQ(GetQVNCommunicationHubPort(), port);  // chosen once
  // By now the port is fixed, so the new text must not show: a hub on 5000 stays on 5000, and one
  // that is off still answers 0.
  KT7SetEnvironment("QVNCommunicationHub", "6001");
  EXPECT_EQ(GetQVNCommunicationHubPort(), port);
}

TEST(KT7_HUB_SUITE, RoutingThroughTheEnvironment) {
  // Values inherited from the shell or left by an earlier call would hide what the next call does,
  // so the three variables are removed first.
  KT7SetEnvironment("http_proxy", nullptr);
  KT7SetEnvironment("ZEPHTTP_TYPE_PROXY", nullptr);
  KT7SetEnvironment("DisableZepHttpClientFirstRequest", nullptr);
  EXPECT_EQ(SetQVNCommunicationHubEnv(ZEPUnicodeString()), S_OK);
  if (Mode() == "off") {
    EXPECT_EQ(Env("http_proxy"), "<unset>");
    EXPECT_EQ(Env("ZEPHTTP_TYPE_PROXY"), "<unset>");
    EXPECT_EQ(Env("DisableZepHttpClientFirstRequest"), "<unset>");
    return;
  }
  const std::string p = std::to_string(GetQVNCommunicationHubPort());
  EXPECT_EQ(Env("http_proxy"), "http=http://127.0.0.1:" + p);
  EXPECT_EQ(Env("ZEPHTTP_TYPE_PROXY"), "http=http://127.0.0.1:" + p + ";https=http://127.0.0.1:" + p);
  EXPECT_EQ(Env("DisableZepHttpClientFirstRequest"), "1");
  // Set once: a later call with another port changes nothing.
  EXPECT_EQ(SetQVNCommunicationHubEnv(ZEPUnicodeString("6000")), S_OK);
  EXPECT_EQ(Env("http_proxy"), "http=http://127.0.0.1:" + p);
}

TEST(KT7_HUB_SUITE, CallersPortTextDecidesWhenFirst) {
  // As the first call that sets the proxy wins, this needs a process in which no other test has
  // set it before.
  EXPECT_EQ(SetQVNCommunicationHubEnv(ZEPUnicodeString("7001")), S_OK);
  if (Mode() == "off") {
    EXPECT_NE(Env("http_proxy"), "http=http://127.0.0.1:7001");
    return;
  }
  EXPECT_EQ(Env("http_proxy"), "http=http://127.0.0.1:7001");
  EXPECT_EQ(Env("ZEPHTTP_TYPE_PROXY"), "http=http://127.0.0.1:7001;https=http://127.0.0.1:7001");
}

TEST(KT7_HUB_SUITE, LauncherStartedOnceWithItsArguments) {
  Launcher l;
  KT7SetEnvironment("http_proxy", nullptr);
  // A null launcher stands for the default name, found through PATH. The second call also returns
  // S_OK but must leave no second line in the record.
  EXPECT_EQ(StartQVNCommunicationHub(nullptr), S_OK);
  EXPECT_EQ(StartQVNCommunicationHub(nullptr), S_OK);
  if (Mode() == "off") {
    EXPECT_TRUE(l.WaitFor(1, 0, 500).empty());  // nothing was started
    EXPECT_EQ(Env("http_proxy"), "<unset>");
    return;
  }
  const std::string p = std::to_string(GetQVNCommunicationHubPort());
  auto lines = l.WaitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "-Port=" + p + " -LoginWithUI");
  EXPECT_EQ(Env("http_proxy"), "http=http://127.0.0.1:" + p);
}

TEST(KT7_HUB_SUITE, CallersLauncherIsOneArgumentNeverAShellLine) {
  if (Mode() == "off") GTEST_SKIP() << "the hub is off";
  // A name with blanks and shell syntax: started as it is, nothing else.
  Launcher l("hub launcher; touch pwned");
  ZEPUnicodeString launcher(l.link());
  // If the name went through a shell, "touch pwned" would write into the working directory; moving
  // there first makes the access check below look in the right place.
  ASSERT_EQ(chdir(l.dir().path().c_str()), 0);
  EXPECT_EQ(StartQVNCommunicationHub(&launcher), S_OK);
  auto lines = l.WaitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "-Port=" + std::to_string(GetQVNCommunicationHubPort()) + " -LoginWithUI");
  EXPECT_NE(access(l.dir().file("pwned").c_str(), F_OK), 0);
  ASSERT_EQ(chdir("/"), 0);
}

// A one-shot HTTP proxy on the hub's port: the request WinInet sends to it.
std::string ServeOneRequest(int listener) {
  pollfd pfd{listener, POLLIN, 0};
  // Both waits are bounded to ten seconds, so the test's join returns even if no request arrives;
  // the answer is then empty.
  if (poll(&pfd, 1, 10000) != 1) return "";
  int c = accept(listener, nullptr, nullptr);
  if (c < 0) return "";
  std::string got;
  char buf[2048];
  // The header may arrive in several pieces, so the blank line that ends it is searched in all
  // bytes collected so far.
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{c, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) break;
    ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nhub";
  // sizeof counts the closing zero of the literal, which must not go out. MSG_NOSIGNAL keeps a
  // client that has already gone from ending the program with SIGPIPE.
  ssize_t w = send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
  (void)w;
  close(c);
  return got;
}

TEST(KT7_HUB_SUITE, WinInetDefaultConnectionGoesThroughTheHub) {
  if (Mode() != "free") GTEST_SKIP() << "needs a port of our own";
  const int port = GetQVNCommunicationHubPort();
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(listener);
    GTEST_SKIP() << "the chosen port was taken in the meantime";
  }
  ASSERT_EQ(listen(listener, 4), 0);
  // The proxy has to be in the environment before the session below is opened with
  // INTERNET_OPEN_TYPE_PRECONFIG, which takes the configured proxy.
  ASSERT_EQ(SetQVNCommunicationHubEnv(ZEPUnicodeString()), S_OK);

  std::string seen;
  std::thread server([&] { seen = ServeOneRequest(listener); });
  HINTERNET s = InternetOpenA("kt7-hub-test", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  ASSERT_NE(s, nullptr);
  // Names under .invalid never resolve, so this request can succeed only if the proxy receives the
  // name and answers.
  HINTERNET c = InternetConnectA(s, "kt7-hub-probe.invalid", 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  ASSERT_NE(c, nullptr);
  HINTERNET r = HttpOpenRequestA(c, "GET", "/probe", nullptr, nullptr, nullptr, INTERNET_FLAG_RELOAD, 0);
  ASSERT_NE(r, nullptr);
  BOOL sent = HttpSendRequestW(r, nullptr, 0, nullptr, 0);
  // The error is read before join and the closes, which could change it.
  DWORD err = sent ? 0 : GetLastError();
  server.join();
  InternetCloseHandle(r);
  InternetCloseHandle(c);
  InternetCloseHandle(s);
  close(listener);
  EXPECT_TRUE(sent) << err;
  EXPECT_NE(seen.find("kt7-hub-probe.invalid"), std::string::npos) << seen;
  EXPECT_NE(seen.find("/probe"), std::string::npos) << seen;
}

}  // namespace
