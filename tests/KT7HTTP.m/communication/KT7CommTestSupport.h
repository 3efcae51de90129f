#pragma once
// Shared by the communication-object tests: the scripted web-service peer,
// and whole exchanges through one object.
#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "KT7PyServer.h"
#include "KT7TestSupport.h"
#include "QVNSysHTTPCommunication.h"

namespace kt7comm_test {

// The names in a folder that do not begin with a dot, as the folder lists
// them: the files the object writes there.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

inline std::string PeerScript() {
  return kt7test::ReadFile(std::string(KT7_SOURCE_DIR) +
                           "/tests/KT7HTTP.m/communication/servers/kt7_webservice_peer.py");
}

// Holds one reference and releases it.
struct CommRef {
  explicit CommRef(QVNSysHTTPCommunication* c) : p(c) {}
  ~CommRef() {
    if (p) p->Release();
  }
  CommRef(const CommRef&) = delete;
  CommRef& operator=(const CommRef&) = delete;
  QVNSysHTTPCommunication* operator->() const { return p; }
  QVNSysHTTPCommunication* get() const { return p; }
  QVNSysHTTPCommunication* p;
};

// Reads the answer to its end; the last result out (1 at a clean end).
inline std::string ReadAll(QVNSysHTTPCommunication* c, HRESULT* last) {
  std::string out;
  HRESULT hr;
  do {
    char* piece = nullptr;
    LONGLONG n = 0;
    hr = c->Read(&piece, &n);
    if (piece && n > 0) out.append(piece, static_cast<size_t>(n));
    free(piece);
  } while (hr == 0);
  if (last) *last = hr;
  return out;
}

// A response header's value, or "<none>".
inline std::string Header(QVNSysHTTPCommunication* c, const char* name) {
  char* text = nullptr;
  LONGLONG n = 0;
  HRESULT hr = c->GetResponseHeaders(&text, &n, nullptr, 65535, name);
  std::string out = hr >= 0 && text ? std::string(text, static_cast<size_t>(n)) : "<none>";
  free(text);
  return out;
}

// One whole exchange: the body is written in pieces of `piece` bytes.
inline HRESULT Exchange(QVNSysHTTPCommunication* c, const std::string& url, const char* method, const std::string& body,
                        std::string* answer, size_t piece = 1 << 20) {
  c->SetUrl(url.c_str());
  c->SetMethod(method);
  HRESULT hr = c->BeginRequest();
  if (hr != 0) return hr;
  for (size_t pos = 0; pos < body.size(); pos += piece) {
    size_t n = body.size() - pos < piece ? body.size() - pos : piece;
    hr = c->Write(body.data() + pos, static_cast<DWORD>(n));
    if (hr < 0) return hr;
  }
  hr = c->EndRequest();
  if (hr < 0) return hr;
  HRESULT last = 0;
  *answer = ReadAll(c, &last);
  return last == 1 ? 0 : last;
}

// A reproducible body of n bytes that does not compress (seeded).
inline std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace kt7comm_test
