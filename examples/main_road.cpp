// The library's main road, as far as it goes: load the library, write a
// trace line, keep bytes behind the lock-bytes interface, compress them
// into the self-describing compressed buffer, and store them in a file
// through a transaction (paths resolved by the group module beside the
// library), and fetch a page over HTTP through the synchronous client from
// a small server the example runs itself on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KT7Marker.h"
#include "KT7WinBase.h"
#include "KT7WinInet.h"
#include "QVNSysTrace.h"
#include "ZEPFileLockBytes2.h"
#include "ZEPHttpClient.h"
#include "ZEPMemLockBytes.h"
#include "ZEPSysCompress.h"

namespace {

// Show every trace line of the example on the console.
// Show the example's own trace lines on the console (the library's traces
// go to their files when ZEPTraceDir is set).
void PrintTraceLine(const QVNSysTraceRecord& r, void*) {
  if (std::strcmp(r.name, "EXAMPLE") == 0) std::printf("  trace %s: %s\n", r.name, r.message);
}

// A one-answer HTTP server on 127.0.0.1: it serves `body` to the first
// request that arrives within ten seconds, then closes.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string body) : body_(std::move(body)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    worker_ = std::thread([this] { Serve(); });
  }
  ~OneAnswerServer() {
    // Wakes a server still waiting for its request.
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (worker_.joinable()) worker_.join();
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1 || (p.revents & POLLIN) == 0) return;
    int c = accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 10000) != 1) break;
      ssize_t got = recv(c, buf, sizeof(buf), 0);
      if (got <= 0) break;
      request.append(buf, static_cast<size_t>(got));
    }
    std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body_.size()) +
        "\r\nConnection: close\r\n\r\n" + body_;
    size_t sent = 0;
    while (sent < answer.size()) {
      ssize_t n = send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    close(c);
  }

  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::thread worker_;
};

// GET through the synchronous client; prints the status and the body
// length. True when the page came back whole.
bool FetchOverHttp() {
  std::string page;
  for (int i = 0; i < 100; ++i) page += "a page served on loopback. ";
  OneAnswerServer server(page);
  if (server.port() == 0) {
    std::printf("http: no loopback port\n");
    return false;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/page.txt";
  ZEPHttpClient client(static_cast<const char*>(nullptr), 1, 1);
  char* answer = nullptr;
  int length = 0;
  int r = client.Get(url.c_str(), 1, &answer, &length, nullptr);
  char* status = nullptr;
  LONGLONG statusLength = 0;
  client.GetResponseHeaders(&status, &statusLength, nullptr, HTTP_QUERY_STATUS_CODE, nullptr);
  std::printf("http GET %s through driver '%c': result %d, status %s, body %d bytes\n", url.c_str(),
              client.GetType() > 0 ? client.GetType() : '?', r, status ? status : "(none)", length);
  bool whole = r == 0 && answer && std::string(answer, static_cast<size_t>(length)) == page;
  free(status);
  free(answer);
  return whole;
}

}  // namespace

int main() {
  int marker = VEXMORIA_KORVANTA_PRX2_INTERNAL_KT7HOLDBAY();
  std::printf("KT7HOLDBAY loaded, marker answers %d\n", marker);
  if (marker != 1) return 1;

  int sink = QVNSysTraceAddSink(&PrintTraceLine, nullptr);
  QVNSysTrace* trace = QVNSysTraceCreate__("EXAMPLE");
  trace->Info("main road started (marker %d)", marker);

  // Bytes behind the lock-bytes interface, in memory.
  ZEPILockBytes* lb = nullptr;
  HRESULT hr = QVNCreateMemILockBytes(&lb, nullptr, 0, 1);
  if (FAILED(hr)) return 1;
  std::string text;
  for (int i = 0; i < 200; ++i) text += "lock bytes keep any byte store behind one interface. ";
  ULONG written = 0;
  ULARGE_INTEGER at{};
  hr = lb->WriteAt(at, text.data(), (ULONG)text.size(), &written);
  STATSTG st{};
  lb->Stat(&st, STATFLAG_NONAME);
  std::printf("memory lock bytes: wrote %u bytes, size %llu (hr 0x%08x)\n", written,
              (unsigned long long)st.cbSize.QuadPart, (unsigned)hr);

  // Read it back and compress it.
  std::vector<char> back(text.size());
  ULONG read = 0;
  lb->ReadAt(at, back.data(), (ULONG)back.size(), &read);
  lb->Release();
  ULONGLONG room = ZEPSysCompressBound((DWORD)read);
  std::vector<BYTE> packed(room);
  hr = ZEPSysCompressEx(back.data(), read, 6, packed.data(), &room);
  std::printf("compressed buffer: %u bytes -> %llu bytes, header '%c' (hr 0x%08x)\n", read, (unsigned long long)room,
              packed[0], (unsigned)hr);
  BYTE* unpacked = nullptr;
  ULONGLONG unpackedLength = 0;
  HRESULT hr2 = ZEPSysUncompressEx(packed.data(), room, &unpacked, &unpackedLength);
  bool same =
      SUCCEEDED(hr2) && unpackedLength == text.size() && std::string((char*)unpacked, (size_t)unpackedLength) == text;
  delete[] unpacked;
  std::printf("uncompressed again: %llu bytes, %s\n", (unsigned long long)unpackedLength,
              same ? "identical" : "DIFFERENT");

  // The packed bytes go to a file in a transaction: written to a working
  // file while the previous content stays readable, then committed.
  std::string folder = KT7GetTempFolder();
  std::string file = folder + "kt7_example_" + std::to_string(GetCurrentProcessId()) + ".bin";
  std::u16string wfile = KT7Utf8ToUtf16(file.c_str());
  bool stored = false;
  for (int round = 0; round < 2 && !folder.empty(); ++round) {
    HRESULT openHr = E_FAIL;
    auto* flb = new ZEPFileLockBytes2(wfile.c_str(), &openHr, 0);
    openHr = flb->Open(STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, nullptr);
    ULONG put = 0;
    HRESULT writeHr = SUCCEEDED(openHr) ? flb->WriteAt(at, packed.data(), (ULONG)room, &put) : openHr;
    HRESULT closeHr = SUCCEEDED(openHr) ? flb->Close(0) : openHr;
    std::printf("transacted file, round %d: open 0x%08x, wrote %u bytes, commit 0x%08x\n", round + 1, (unsigned)openHr,
                put, (unsigned)closeHr);
    flb->Release();
    stored = SUCCEEDED(writeHr) && SUCCEEDED(closeHr) && put == room;
    if (!stored) break;
  }
  DeleteFileW(wfile.c_str());

  bool fetched = FetchOverHttp();

  trace->Info("main road done");
  QVNSysTraceDestroy__(trace);
  QVNSysTraceRemoveSink(sink);
  return SUCCEEDED(hr) && same && stored && fetched ? 0 : 1;
}
