// A 64 MiB exchange of the binary request protocol (64 MiB up in packets,
// 64 MiB of answer packets down) through the communication object, beside a
// raw chunked POST of the same bytes through libcurl (a 64 KiB upload and a
// 64 KiB receive buffer, as the layer under the communication object gives
// libcurl; once more with libcurl's default 16 KiB receive buffer) and the
// same POST through the bare ZEPHttpClient, all to the same server, which
// reads each request whole and then answers with the same prepared body of
// answer packets. Compression off, then on, where the exchange is set
// beside ZEPSysCompress and ZEPSysUncompress of the same bytes in the same
// pieces (the zlib work the exchange does). peak_rss_MiB tells that memory
// follows the packet sizes, not the payload; faults counts the minor page
// faults per exchange, send_ms and read_ms split each exchange into its
// upload and its answer, and send_cpu_ms is the upload's CPU time; sleeps
// and preempted count the context switches of the process per exchange
// (every thread): how often a side waits and is woken, and how often it is
// put off its core by another runnable thread (a loaded machine). runq_ms
// is the time the side's threads were runnable but waited for a processor,
// server_cpu_ms and server_runq_ms the same server process's CPU time and
// wait for a processor, and cpus the side's process CPU time over its wall
// time, all per exchange: a repetition whose wall time swings while its
// CPU time does not, and whose runq_ms or server_runq_ms rose, was held up
// by the other work of the machine, not by its own.
//
// The raw POST runs with its answer only counted (the floor of libcurl),
// and with its answer copied into the caller's 1 MiB buffer (CurlRaw..Kept),
// as the exchange's Read copies the answer into its caller's buffer: the
// same work on both sides; the exchange is set beside the latter.
//
// Every side makes one exchange untimed before it measures (its kept
// connection made, its buffers touched), then kExchanges per repetition.
// The server runs in a child process, so that the process CPU time is the
// client's alone. Runs interleaved in random order, 7 repetitions unless
// told otherwise, and reports the spread (min, median, max) of the
// repetitions beside the mean.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <ctime>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KT7BenchHttp.h"
#include "QVNBwkDico.h"
#include "QVNSysHTTPCommunication.h"
#include "ZEPHttpClient.h"
#include "ZEPHttpDriver.h"
#include "ZEPSysCompress.h"

namespace {

const size_t kTotal = 64u << 20;
const size_t kPiece = 1u << 20;  // one answer packet's data, one write
const int kExchanges = 8;        // per repetition

// Compressible but not trivial: words of a small vocabulary.
const std::string& Payload() {
  static const std::string p = [] {
    const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "packet ", "sidl ", "holdbay ", "zeta "};
    std::string s;
    s.reserve(kTotal);
    uint32_t x = 1;
    while (s.size() < kTotal) {
      x = x * 1103515245u + 12345u;
      s += words[(x >> 16) & 7];
    }
    s.resize(kTotal);
    return s;
  }();
  return p;
}

void PutBE(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
}
void PutLE(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

std::string AnswerBody(bool compressed) {
  std::string out;
  const std::string& p = Payload();
  std::vector<char> z(ZEPSysCompressBound(kPiece));
  for (size_t pos = 0; pos < kTotal; pos += kPiece) {
    const char* data = p.data() + pos;
    size_t n = kPiece;
    if (compressed) {
      ULONGLONG zn = z.size();
      ZEPSysCompress(data, static_cast<DWORD>(kPiece), z.data(), &zn);
      data = z.data();
      n = zn;
    }
    PutBE(out, 16);
    PutBE(out, static_cast<uint32_t>(n));
    PutLE(out, 1);
    PutLE(out, 0);
    PutLE(out, compressed ? 1 : 0);
    PutLE(out, static_cast<uint32_t>(kPiece));
    out.append(data, n);
  }
  return out;
}

// The peer of both sides: an HTTP/1.1 server on loopback that reads a
// request's whole body (chunked or not), throws it away as it comes, and
// only then answers from memory, with "X-SIDL: 1", on a kept connection. A
// binary request server answers once it has the request; nginx, which
// answers a POST to a static file while it still discards the body, let the
// raw POST read its whole answer during its upload, which no caller that
// reads after it has sent can do.
class SinkServer {
 public:
  SinkServer(std::string plain, std::string zlib) : plain_(std::move(plain)), zlib_(std::move(zlib)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    // A process of its own, so that the process CPU time measured is the
    // client's alone; it ends with the benchmark.
    child_ = fork();
    if (child_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      AcceptLoop();
      _exit(0);
    }
    close(listen_);
    if (child_ > 0) port_ = ntohs(a.sin_port);
    // The answers are the child's: this side does not hold them.
    std::string().swap(plain_);
    std::string().swap(zlib_);
  }
  ~SinkServer() {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  pid_t child() const { return child_; }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::thread([this, fd] {
        Serve(fd);
        close(fd);
      }).detach();
    }
  }
  // Buffered reading of one connection.
  struct Conn {
    int fd;
    std::vector<char> buf = std::vector<char>(1 << 20);
    size_t pos = 0, end = 0;
    bool Fill() {
      if (pos == end) pos = end = 0;
      ssize_t n = recv(fd, buf.data() + end, buf.size() - end, 0);
      if (n <= 0) return false;
      end += static_cast<size_t>(n);
      return true;
    }
    // One line without its CRLF.
    bool Line(std::string* out) {
      out->clear();
      for (;;) {
        char* b = buf.data() + pos;
        char* nl = static_cast<char*>(memchr(b, '\n', end - pos));
        if (nl) {
          out->append(b, nl - b);
          pos += static_cast<size_t>(nl - b) + 1;
          if (!out->empty() && out->back() == '\r') out->pop_back();
          return true;
        }
        out->append(b, end - pos);
        pos = end;
        if (out->size() > 65536 || !Fill()) return false;
      }
    }
    bool Skip(size_t n) {
      while (n) {
        if (pos == end && !Fill()) return false;
        size_t k = std::min(n, end - pos);
        pos += k;
        n -= k;
      }
      return true;
    }
  };
  void Serve(int fd) {
    Conn c{fd};
    std::string line;
    for (;;) {
      if (!c.Line(&line)) break;
      if (line.empty()) continue;
      const bool zlib = line.find(" /z") != std::string::npos;
      bool chunked = false, expect = false;
      unsigned long long length = 0;
      while (c.Line(&line) && !line.empty()) {
        std::string l = line;
        for (char& ch : l) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        if (l.rfind("transfer-encoding:", 0) == 0 && l.find("chunked") != std::string::npos) chunked = true;
        if (l.rfind("content-length:", 0) == 0) length = strtoull(l.c_str() + 15, nullptr, 10);
        if (l.rfind("expect:", 0) == 0 && l.find("100-continue") != std::string::npos) expect = true;
      }
      if (!line.empty()) break;
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (expect && !SendAll(fd, kContinue, sizeof kContinue - 1)) break;
      bool ok = true;
      if (chunked) {
        for (;;) {
          if (!(ok = c.Line(&line))) break;
          unsigned long long n = strtoull(line.c_str(), nullptr, 16);
          if (n == 0) {
            while ((ok = c.Line(&line)) && !line.empty()) {
            }
            break;
          }
          if (!(ok = c.Skip(n) && c.Line(&line))) break;
        }
      } else {
        ok = c.Skip(length);
      }
      if (!ok) break;
      const std::string& body = zlib ? zlib_ : plain_;
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nX-SIDL: 1\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n";
      if (!SendAll(fd, head.data(), head.size()) || !SendAll(fd, body.data(), body.size())) break;
    }
  }
  static bool SendAll(int fd, const char* p, size_t n) {
    while (n) {
      ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  std::string plain_, zlib_;
  int listen_ = -1;
  int port_ = 0;
  pid_t child_ = -1;
};

struct Server {
  SinkServer sink;
  bool ok;
  Server() : sink(AnswerBody(false), AnswerBody(true)), ok(sink.port() != 0) {
    for (const char* v : {"http_proxy", "https_proxy", "ZEPHttpProxy", "ZEPHttpsProxy"}) unsetenv(v);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(sink.port()) + path; }
};

// Minor page faults of the process so far: a request that takes fresh
// blocks faults their pages in anew each time.
long MinorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}
// Context switches of the process so far, every thread's: waits, and
// preemptions.
struct Switches {
  long sleeps, preempted;
};
Switches ContextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {u.ru_nvcsw, u.ru_nivcsw};
}
void SwitchCounters(benchmark::State& state, const Switches& from) {
  const Switches now = ContextSwitches();
  state.counters["sleeps"] =
      benchmark::Counter(static_cast<double>(now.sleeps - from.sleeps), benchmark::Counter::kAvgIterations);
  state.counters["preempted"] =
      benchmark::Counter(static_cast<double>(now.preempted - from.preempted), benchmark::Counter::kAvgIterations);
}

// What the scheduler tells of a process's threads, summed, in ms: the time
// they ran and the time they were runnable but waited for a processor
// (/proc/PID/task/TID/schedstat). Threads that ended meanwhile are not
// counted: the pooled workers, the caller and the server's connection
// thread of a kept connection live through a repetition.
struct Sched {
  double runMs = 0, waitMs = 0;
};
Sched SchedOf(pid_t pid) {
  Sched out;
  const std::string dir = "/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    FILE* f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
    if (!f) continue;
    unsigned long long run = 0, wait = 0;
    if (fscanf(f, "%llu %llu", &run, &wait) == 2) {
      out.runMs += static_cast<double>(run) * 1e-6;
      out.waitMs += static_cast<double>(wait) * 1e-6;
    }
    fclose(f);
  }
  closedir(d);
  return out;
}
// The server's and the side's own scheduler figures, and the side's wall
// and process CPU time, at the start of its measured exchanges.
struct Load {
  Sched self, server;
  double cpuMs;
  std::chrono::steady_clock::time_point wall;
};
double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}
pid_t ServerPid();
Load LoadNow() { return {SchedOf(0), SchedOf(ServerPid()), ProcessCpuMs(), std::chrono::steady_clock::now()}; }
void LoadCounters(benchmark::State& state, const Load& from) {
  const Load now = LoadNow();
  auto avg = [](double v) { return benchmark::Counter(v, benchmark::Counter::kAvgIterations); };
  state.counters["runq_ms"] = avg(now.self.waitMs - from.self.waitMs);
  state.counters["server_cpu_ms"] = avg(now.server.runMs - from.server.runMs);
  state.counters["server_runq_ms"] = avg(now.server.waitMs - from.server.waitMs);
  const double wall = std::chrono::duration<double, std::milli>(now.wall - from.wall).count();
  state.counters["cpus"] = wall > 0 ? (now.cpuMs - from.cpuMs) / wall : 0;
}

// Milliseconds since `from`, added to `sum`; returns now.
std::chrono::steady_clock::time_point Lap(std::chrono::steady_clock::time_point from, double* sum) {
  auto now = std::chrono::steady_clock::now();
  *sum += std::chrono::duration<double, std::milli>(now - from).count();
  return now;
}

// CPU time of the calling thread so far, in ms: the upload of every side
// runs on the calling thread (the layer under the communication object lets
// its caller drive the transfer, as curl_easy_perform does).
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}
// The calling thread's CPU time in the uploads measured so far.
double g_sendCpu = 0;

// The wall time of the upload (through the end of the body) and of the
// answer's read, per exchange, and the CPU time of the upload: where a gap
// to the raw POST lies.
void PhaseCounters(benchmark::State& state, double send, double read) {
  state.counters["send_ms"] = benchmark::Counter(send, benchmark::Counter::kAvgIterations);
  state.counters["read_ms"] = benchmark::Counter(read, benchmark::Counter::kAvgIterations);
  state.counters["send_cpu_ms"] = benchmark::Counter(g_sendCpu, benchmark::Counter::kAvgIterations);
}

Server& TheServer() {
  static Server s;
  return s;
}
pid_t ServerPid() { return TheServer().sink.child(); }

// One exchange through the communication object: the upload's and the
// answer's wall times are added to `send` and `read`. False when it failed.
bool OneSidlExchange(QVNSysHTTPCommunication* comm, bool compress, std::vector<char>& buffer, double* send,
                     double* read) {
  const std::string& p = Payload();
  QVNBwkDico d;
  d.Insert("SidlProcessorClass", const_cast<char*>("ZIRBenchProcessor"));
  if (!compress) {
    d.Insert("CompressionTrigger", const_cast<char*>("2000000000"));
    d.Insert("AuthorizedCompressionTrigger", const_cast<char*>("1"));
  }
  const double cpu = ThreadCpuMs();
  auto t = std::chrono::steady_clock::now();
  bool ok = comm->BeginRequest() == 0 && comm->SetConnectionParameters(&d) == 0;
  for (size_t pos = 0; ok && pos < kTotal; pos += kPiece) ok = comm->Write(p.data() + pos, kPiece) == 0;
  ok = ok && comm->EndRequest() == 0;
  t = Lap(t, send);
  g_sendCpu += ThreadCpuMs() - cpu;
  size_t got = 0;
  while (ok) {
    DWORD n = kPiece;
    HRESULT hr = comm->Read(buffer.data(), &n);
    got += n;
    if (hr != 0 || n == 0) break;
  }
  Lap(t, read);
  return ok && got == kTotal;
}

void SidlExchange(benchmark::State& state, bool compress) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("the server did not start");
  auto* comm = new QVNSysHTTPCommunication(0);
  comm->SetUrl(s.url(compress ? "/z/" : "/p/").c_str());
  comm->SetMethod("POST");
  std::vector<char> buffer(kPiece);
  long long total = 0;
  double send = 0, read = 0;
  if (!OneSidlExchange(comm, compress, buffer, &send, &read)) {
    comm->Release();
    return state.SkipWithError("exchange failed");
  }
  send = read = g_sendCpu = 0;
  const long faults = MinorFaults();
  const Switches csw = ContextSwitches();
  const Load load = LoadNow();
  for (auto _ : state) {
    if (!OneSidlExchange(comm, compress, buffer, &send, &read)) {
      comm->Release();
      return state.SkipWithError("exchange failed");
    }
    total += 2 * kTotal;
  }
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(MinorFaults() - faults), benchmark::Counter::kAvgIterations);
  SwitchCounters(state, csw);
  LoadCounters(state, load);
  PhaseCounters(state, send, read);
  comm->Release();
  state.SetBytesProcessed(total);
  state.counters["peak_rss_MiB"] = kt7bench::PeakRssMiB();
}
void BM_Sidl64MiB_Plain(benchmark::State& state) { SidlExchange(state, false); }
void BM_Sidl64MiB_Compressed(benchmark::State& state) { SidlExchange(state, true); }

struct Upload {
  const std::string* data;
  size_t pos;
  std::chrono::steady_clock::time_point end;  // when libcurl took the last byte
  double endCpu;                              // the thread's CPU time then
};
size_t ReadBody(char* out, size_t size, size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  size_t n = std::min(size * count, std::min(kPiece, u->data->size() - u->pos));
  memcpy(out, u->data->data() + u->pos, n);
  u->pos += n;
  if (!n && !u->endCpu) {
    u->end = std::chrono::steady_clock::now();
    u->endCpu = ThreadCpuMs();
  }
  return n;
}
// The answer as the raw POST's caller gets it: counted only, or also
// copied into the caller's 1 MiB buffer, as the communication object's Read
// hands its caller the answer (the buffer is reused once full, as the
// exchange reuses its read buffer).
struct Answer {
  size_t got = 0;
  std::vector<char>* kept = nullptr;
  size_t pos = 0;
};
size_t CountBody(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Answer*>(user);
  const size_t n = size * count;
  a->got += n;
  for (size_t done = 0; a->kept && done < n;) {
    if (a->pos == a->kept->size()) a->pos = 0;
    const size_t k = std::min(n - done, a->kept->size() - a->pos);
    memcpy(a->kept->data() + a->pos, data + done, k);
    a->pos += k;
    done += k;
  }
  return n;
}

// One raw chunked POST with libcurl's default upload buffer (64 KiB) and a
// receive buffer of 64 KiB: the sizes the layer under the communication
// object gives libcurl, so that both sides make the same sends and
// receives (with libcurl's default 16 KiB receive buffer the raw side made
// four receives for each of the layer's; `recvBuffer` 0 keeps that default,
// the reference of earlier figures). With `kept`,
// the answer is copied there as it comes. Returns the answer's bytes, 0
// when it failed.
size_t OneRawPost(CURL* curl, const std::string& url, curl_slist* headers, std::vector<char>* kept, long recvBuffer,
                  double* send, double* read) {
  Upload up{&Payload(), 0, {}, 0};
  Answer answer;
  answer.kept = kept;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(curl, CURLOPT_READDATA, &up);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CountBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 65536L);
  if (recvBuffer) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, recvBuffer);
  const double cpu = ThreadCpuMs();
  auto t = std::chrono::steady_clock::now();
  if (curl_easy_perform(curl) != CURLE_OK) return 0;
  g_sendCpu += up.endCpu - cpu;
  auto done = std::chrono::steady_clock::now();
  *send += std::chrono::duration<double, std::milli>(up.end - t).count();
  *read += std::chrono::duration<double, std::milli>(done - up.end).count();
  return answer.got;
}

void RawPost(benchmark::State& state, const char* path, bool keep, long recvBuffer = 65536) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("the server did not start");
  CURL* curl = curl_easy_init();
  std::string url = s.url(path);
  curl_slist* headers = curl_slist_append(nullptr, "Transfer-Encoding: chunked");
  std::vector<char> buffer(keep ? kPiece : 0);
  std::vector<char>* kept = keep ? &buffer : nullptr;
  long long total = 0;
  double send = 0, read = 0;
  bool ok = OneRawPost(curl, url, headers, kept, recvBuffer, &send, &read) != 0;
  send = read = g_sendCpu = 0;
  const long faults = MinorFaults();
  const Switches csw = ContextSwitches();
  const Load load = LoadNow();
  for (auto _ : state) {
    size_t got = ok ? OneRawPost(curl, url, headers, kept, recvBuffer, &send, &read) : 0;
    if (!got) {
      ok = false;
      break;
    }
    total += static_cast<long long>(kTotal + got);
  }
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(MinorFaults() - faults), benchmark::Counter::kAvgIterations);
  SwitchCounters(state, csw);
  LoadCounters(state, load);
  PhaseCounters(state, send, read);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (!ok) return state.SkipWithError("curl failed");
  state.SetBytesProcessed(total);
}
void BM_CurlRaw64MiB_Plain(benchmark::State& state) { RawPost(state, "/plain", false); }
// The same POST whose caller keeps the answer in its buffer, as the
// exchange's caller does through Read: the same work on both sides.
void BM_CurlRaw64MiB_PlainKept(benchmark::State& state) { RawPost(state, "/plain", true); }
// The same with libcurl's default receive buffer (16 KiB), as the raw side
// of earlier figures ran.
void BM_CurlRaw64MiB_PlainKeptDefaultRecv(benchmark::State& state) { RawPost(state, "/plain", true, 0); }
void BM_CurlRaw64MiB_CompressedAnswer(benchmark::State& state) { RawPost(state, "/zlib", false); }

// The same raw chunked POST through the bare ZEPHttpClient: the floor that
// the HTTP stack under the communication object sets.
// One exchange through the bare client: false when it failed.
bool OneBareExchange(ZEPHttpClient& client, const std::string& url, double* send, double* read, size_t* got) {
  const std::string& p = Payload();
  const double cpu = ThreadCpuMs();
  auto t = std::chrono::steady_clock::now();
  DWORD mode = 0x10000;
  if (client.OpenRequest("POST", url.c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, nullptr) < 0 ||
      client.SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, 4) < 0 || client.SendRequest(nullptr, 0) < 0)
    return false;
  for (size_t pos = 0; pos < kTotal; pos += 0x500000)
    if (client.SendRawData(p.data() + pos, std::min<size_t>(0x500000, kTotal - pos)) < 0) return false;
  if (client.SendRawData(nullptr, 0) < 0) return false;
  t = Lap(t, send);
  g_sendCpu += ThreadCpuMs() - cpu;
  *got = 0;
  int end = 0;
  while (!end) {
    LONGLONG n = 0;
    char* piece = nullptr;
    if (client.DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &n, &piece, &end) < 0) return false;
    *got += n;
    free(piece);
  }
  Lap(t, read);
  return true;
}

void BM_BareClientRaw64MiB_Plain(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.ok) return state.SkipWithError("the server did not start");
  ZEPHttpClient client(nullptr, 1, 1);
  std::string url = s.url("/plain");
  long long total = 0;
  double send = 0, read = 0;
  size_t got = 0;
  if (!OneBareExchange(client, url, &send, &read, &got)) return state.SkipWithError("exchange failed");
  send = read = g_sendCpu = 0;
  const long faults = MinorFaults();
  const Switches csw = ContextSwitches();
  const Load load = LoadNow();
  for (auto _ : state) {
    if (!OneBareExchange(client, url, &send, &read, &got)) return state.SkipWithError("exchange failed");
    total += static_cast<long long>(kTotal + got);
  }
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(MinorFaults() - faults), benchmark::Counter::kAvgIterations);
  SwitchCounters(state, csw);
  LoadCounters(state, load);
  PhaseCounters(state, send, read);
  state.SetBytesProcessed(total);
}

// The zlib work of the compressed exchange: 64 MiB compressed in packets of
// 5 MiB (the default packet size) and 64 answer packets of 1 MiB inflated.
void BM_ZEPSysCompress64MiB(benchmark::State& state) {
  const std::string& p = Payload();
  std::string answers = AnswerBody(true);
  const size_t packet = 0x500000 - 64;
  std::vector<char> z(ZEPSysCompressBound(packet));
  std::vector<char> out(kPiece);
  long long total = 0;
  for (auto _ : state) {
    for (size_t pos = 0; pos < kTotal; pos += packet) {
      ULONGLONG zn = z.size();
      size_t n = std::min(packet, kTotal - pos);
      if (ZEPSysCompress(p.data() + pos, static_cast<DWORD>(n), z.data(), &zn) != 0)
        return state.SkipWithError("compress failed");
    }
    for (size_t pos = 0; pos < answers.size();) {
      const unsigned char* h = reinterpret_cast<const unsigned char*>(answers.data() + pos);
      uint32_t d = (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
      ULONGLONG on = out.size();
      if (ZEPSysUncompress(answers.data() + pos + 24, d, out.data(), &on) != 0)
        return state.SkipWithError("uncompress failed");
      pos += 24 + d;
    }
    total += 2 * kTotal;
  }
  state.SetBytesProcessed(total);
}

// Wall and CPU time per exchange, with the spread of the repetitions.
void Spread(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(kExchanges);
  b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

}  // namespace

BENCHMARK(BM_Sidl64MiB_Plain)->Apply(Spread);
BENCHMARK(BM_CurlRaw64MiB_Plain)->Apply(Spread);
BENCHMARK(BM_CurlRaw64MiB_PlainKept)->Apply(Spread);
BENCHMARK(BM_CurlRaw64MiB_PlainKeptDefaultRecv)->Apply(Spread);
BENCHMARK(BM_BareClientRaw64MiB_Plain)->Apply(Spread);
BENCHMARK(BM_Sidl64MiB_Compressed)->Apply(Spread);
BENCHMARK(BM_CurlRaw64MiB_CompressedAnswer)->Apply(Spread);
BENCHMARK(BM_ZEPSysCompress64MiB)->Apply(Spread);

int main(int argc, char** argv) {
  // The server's process is forked before anything of the library runs:
  // it inherits no socket or thread of a client.
  TheServer();
  return kt7bench::InterleavedMain(argc, argv, 7);
}
