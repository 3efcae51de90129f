#pragma once
// Helpers of the socket driver tests: a driver handle that lets go the way a
// client does, verbs with their answer as text, header look-ups and the
// scripted peer of servers/kt7_qv_peer.py.
#include <cstdlib>
#include <cstring>
#include <string>

#include "KT7DriverStream.h"
#include "KT7PyServer.h"
#include "KT7TestSupport.h"
#include "ZEPHttpQVDriver.h"

namespace qvtest {

// A driver the test owns; on the way out it does what a client does.
class Driver {
 public:
  explicit Driver(ZEPHttpQVDriver* d = new ZEPHttpQVDriver(nullptr, 1, 1)) : d_(d) {}
  ~Driver() {
    d_->ReleaseFromClient();
    d_->Release();
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ZEPHttpQVDriver* operator->() const { return d_; }
  ZEPHttpQVDriver* get() const { return d_; }

 private:
  ZEPHttpQVDriver* d_;
};

struct Answer {
  int rc = 0;
  std::string body;
  bool hasBody = false;
  int kept = -1;
};

inline Answer Get(ZEPHttpQVDriver* d, const std::string& url, int flags = 0) {
  Answer a;
  char* out = nullptr;
  int len = 0;
  a.rc = d->Get(url.c_str(), flags, &out, &len, &a.kept);
  if (out) {
    a.hasBody = true;
    a.body.assign(out, static_cast<size_t>(len));
    free(out);
  }
  d->ClearVerbLevel();
  return a;
}

inline Answer Send(ZEPHttpQVDriver* d, const char* verb, const std::string& url, const std::string& body,
                   int format = ZEPHTTP_FORMAT_OCTET_STREAM, int flags = 0) {
  Answer a;
  char* out = nullptr;
  int len = 0;
  if (strcmp(verb, "POST") == 0)
    a.rc = d->Post(url.c_str(), flags, body.data(), static_cast<LONGLONG>(body.size()), format, &a.kept, &out, &len);
  else
    a.rc = d->Put(url.c_str(), flags, body.data(), static_cast<LONGLONG>(body.size()), format, &a.kept, &out, &len);
  if (out) {
    a.hasBody = true;
    a.body.assign(out, static_cast<size_t>(len));
    free(out);
  }
  d->ClearVerbLevel();
  return a;
}

// A header of the last answer ("" when absent).
inline std::string Header(ZEPHttpQVDriver* d, const char* name) {
  char* text = nullptr;
  LONGLONG len = 0;
  LONGLONG index = 0;
  if (d->GetResponseHeaders(&text, &len, &index, 65535, name) != 0 || !text) return "";
  std::string v(text, static_cast<size_t>(len));
  free(text);
  return v;
}

inline int HeaderInt(ZEPHttpQVDriver* d, const char* name) { return atoi(Header(d, name).c_str()); }

// The whole body through DownloadEx, one piece per call (bounded).
inline int Stream(ZEPHttpQVDriver* d, std::string* body, size_t* maxPiece = nullptr) {
  return kt7stream::Stream(d, body, nullptr, maxPiece);
}

// The scripted peer; its log holds "conn req request-line" per request.
class Peer {
 public:
  bool Start() {
    std::string script = kt7test::ReadFile(std::string(KT7_SOURCE_DIR) + "/tests/KT7HTTP.m/servers/kt7_qv_peer.py");
    for (int attempt = 0; attempt < 3; ++attempt)
      if (server_.Start(script, {server_.dir() + "/requests.log"})) return true;
    return false;
  }
  int port() const { return server_.port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  std::string requests() const { return kt7test::ReadFile(server_.dir() + "/requests.log"); }
  int count(const std::string& text) const {
    std::string r = requests();
    int n = 0;
    for (size_t at = r.find(text); at != std::string::npos; at = r.find(text, at + 1)) ++n;
    return n;
  }

 private:
  kt7test::PyServer server_;
};

// Removes every proxy setting of the environment before the first driver
// reads them (they are read once per process).
inline void ClearProxyEnvironment() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ZEPHttpProxy", "ZEPHttpProxyPort",
                           "ZEPHttpsProxy", "ZEPHttpsProxyPort"})
    unsetenv(name);
}

}  // namespace qvtest
