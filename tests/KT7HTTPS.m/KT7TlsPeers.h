#pragma once
// TLS peers for the tests of the library's TLS layer: a test CA made per
// run with the certificates the tests need, nginx over TLS with an access
// log that shows the protocol, session reuse and server name, openssl
// s_server for one protocol version, and a scripted TLS server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KT7Nginx.h"
#include "KT7Process.h"
#include "KT7PyServer.h"
#include "KT7TestCA.h"
#include "KT7TestSupport.h"
#include "KT7Wait.h"
#include "KT7WinError.h"
#include "ZEPHttpSSLSock.h"

namespace kt7tls {

const HRESULT kCannotConnect = KT7_HR(0x80072EFDu);
const HRESULT kContextFailed = KT7_HR(0x80072F78u);
const HRESULT kTimeoutHr = KT7_HR(0x8007041Du);

// The certificates of one run. Made once per test program (each test case
// runs in a process of its own, so once per case).
struct Certs {
  kt7test::TestCA ca{"KT7 TLS Test CA"};
  kt7test::TestCA stranger{"KT7 Unknown CA"};
  kt7test::CertFiles good, wrongName, expired, unknownAuthority, dnsOnly;
  kt7test::TempDir emptyDir;
  bool ok = false;
  Certs() {
    if (!ca.ok() || !stranger.ok()) return;
    good = ca.Issue("good", "DNS:localhost,IP:127.0.0.1");
    wrongName = ca.Issue("wrongname", "DNS:other.example");
    expired = ca.Issue("expired", "DNS:localhost,IP:127.0.0.1", true);
    unknownAuthority = stranger.Issue("stranger", "DNS:localhost,IP:127.0.0.1");
    dnsOnly = ca.Issue("dnsonly", "DNS:localhost");
    ok = !good.cert.empty() && !wrongName.cert.empty() && !expired.cert.empty() && !unknownAuthority.cert.empty() &&
         !dnsOnly.cert.empty();
    // Only the test CA is trusted: OpenSSL's default verify paths follow
    // these two variables.
    setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1);
    setenv("SSL_CERT_DIR", emptyDir.path().c_str(), 1);
  }
};

// Never destroyed: servers and threads that use these files may outlive
// every test object. Their folders go when the process exits.
inline Certs& TheCerts() {
  static Certs* certs = [] {
    Certs* made = new Certs;
    for (const std::string* f : {&made->ca.folder(), &made->stranger.folder(), &made->emptyDir.path()})
      kt7test::RemoveAtExit(*f);
    return made;
  }();
  return *certs;
}

// nginx over TLS; every request is logged into tls.log as
// "<protocol> <reused> <server name> <request line>".
class TlsNginx {
 public:
  bool Start(const kt7test::CertFiles& cert, const std::string& protocols = "TLSv1.2 TLSv1.3",
             const std::string& extraServer = "") {
    nginx_.Put("index.html", "hello over tls\n");
    std::string http = "  log_format tls '$ssl_protocol $ssl_session_reused $ssl_server_name \"$request\"';\n";
    std::string server = "    access_log " + nginx_.dir() +
                         "/tls.log tls;\n    ssl_session_cache shared:KT7:1m;\n"
                         "    ssl_session_tickets on;\n    ssl_protocols " +
                         protocols +
                         ";\n"
                         "    keepalive_timeout 2s;\n" +
                         extraServer;
    return nginx_.Start("location / { }", http, true, cert.cert, cert.key, server);
  }
  int port() const { return nginx_.port(); }
  kt7test::Nginx& nginx() { return nginx_; }
  // The log lines, waiting (bounded) until at least `count` are there.
  std::vector<std::string> Lines(size_t count) const {
    std::vector<std::string> lines;
    kt7test::WaitUntil(
        [&] {
          lines.clear();
          std::string text = kt7test::ReadFile(nginx_.dir() + "/tls.log");
          size_t at = 0;
          while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
          }
          return lines.size() >= count;
        },
        "nginx's log lines", std::chrono::milliseconds(2000));
    return lines;
  }

 private:
  kt7test::Nginx nginx_;
};

// openssl s_server speaking one protocol version ("-tls1", "-tls1_1",
// "-tls1_2", "-tls1_3") with a small status page (-www).
class SServer {
 public:
  bool Start(const kt7test::CertFiles& cert, const std::string& version) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = kt7test::FreePort();
      std::vector<std::string> argv = {
          "/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert", cert.cert, "-key",
          cert.key,           version,    "-www"};
      // The server side must itself allow the old versions.
      if (version == "-tls1" || version == "-tls1_1") {
        argv.push_back("-cipher");
        argv.push_back("DEFAULT:@SECLEVEL=0");
      }
      if (proc_.Start(argv, port_, dir_.file("s_server.log"))) return true;
    }
    return false;
  }
  int port() const { return port_; }
  std::string log() const { return kt7test::ReadFile(dir_.file("s_server.log")); }

 private:
  kt7test::TempDir dir_;
  kt7test::ServerProcess proc_;
  int port_ = 0;
};

// A scripted TLS server (python's ssl module). Modes:
//  "eof":   answers every request with an HTTP/1.0 body of argv[5] bytes
//           without a length, then closes the TCP connection without
//           close_notify;
//  "close": closes the TCP connection right after the handshake.
inline const char* kScriptedTlsServer = R"PY(
import os, socket, ssl, sys
port, cert, key, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
size = int(sys.argv[5]) if len(sys.argv) > 5 else 0
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(('127.0.0.1', port))
ls.listen(16)
def raw_close(s):
    # FIN on the TCP connection, no close_notify.
    try:
        socket.socket(fileno=os.dup(s.fileno())).shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    s.close()
while True:
    c, _ = ls.accept()
    c.settimeout(10)
    try:
        s = ctx.wrap_socket(c, server_side=True)
    except Exception:
        c.close()
        continue
    try:
        if mode == 'close':
            raw_close(s)
            continue
        data = b''
        while b'\r\n\r\n' not in data:
            more = s.recv(4096)
            if not more:
                break
            data += more
        body = bytes((i * 7) % 251 for i in range(size))
        s.sendall(b'HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n' + body)
        raw_close(s)
    except Exception as e:
        print('error', e, flush=True)
        try:
            s.close()
        except Exception:
            pass
)PY";

inline std::string Request(const std::string& host, const std::string& path = "/index.html") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: keep-alive\r\n\r\n";
}

// One GET on a connected socket: the response header and the body (read by
// Content-Length, or up to the end when there is none). Returns the body
// read's result (0 or positive on success).
inline int Get(ZEPHttpSSLSock& sock, const std::string& host, std::string* header, std::string* body,
               const std::string& path = "/index.html") {
  std::string req = Request(host, path);
  sock.ResetForRequest();
  int rc = sock.Send(req.data(), static_cast<int64_t>(req.size()));
  if (rc != static_cast<int>(req.size())) return rc < 0 ? rc : -100;
  char* h = nullptr;
  int64_t hlen = 0;
  rc = sock.GetResponseHeader(&h, &hlen);
  if (rc <= 0) return rc ? rc : -101;
  header->assign(h, static_cast<size_t>(hlen));
  std::free(h);
  std::string lower = *header;
  for (auto& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  size_t cl = lower.find("\ncontent-length:");
  int64_t length = cl == std::string::npos ? 0 : std::atoll(lower.c_str() + cl + 16);
  if (cl != std::string::npos) sock.SetBodyType(length);
  size_t capacity = static_cast<size_t>(std::max<int64_t>(length + 1, 65536));
  char* block = static_cast<char*>(std::malloc(capacity));
  int64_t got = length;
  rc = sock.GetBody(0, &got, &block);
  if (block) body->assign(block, static_cast<size_t>(std::max<int64_t>(got, 0)));
  std::free(block);
  return rc;
}

}  // namespace kt7tls
