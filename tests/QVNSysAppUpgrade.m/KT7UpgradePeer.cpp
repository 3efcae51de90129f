#include "KT7UpgradePeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

namespace kt7test {

const int kLauncherHttpPorts[3] = {20250, 33150, 40550};
const int kLauncherHttpsPorts[3] = {20300, 33200, 40600};

namespace {
std::string PeerScript() {
  return ReadFile(std::string(KT7_SOURCE_DIR) + "/tests/QVNSysAppUpgrade.m/kt7_upgrade_peer.py");
}
}  // namespace

bool UpgradePeer::Start(const nlohmann::json& config) {
  config_ = config;
  if (!config_.contains("routes")) config_["routes"] = nlohmann::json::object();
  SetConfig(config_);
  WriteFile(files_.file("requests.jsonl"), "");
  return server_.Start(PeerScript(), {files_.file("config.json"), files_.file("requests.jsonl")});
}

void UpgradePeer::SetConfig(const nlohmann::json& config) {
  config_ = config;
  // Written aside and renamed, so that a request never reads half a file.
  WriteFile(files_.file("config.json.new"), config_.dump());
  std::rename(files_.file("config.json.new").c_str(), files_.file("config.json").c_str());
}

void UpgradePeer::SetRoute(const std::string& key, const nlohmann::json& reply) {
  config_["routes"][key] = reply;
  SetConfig(config_);
}

std::vector<nlohmann::json> UpgradePeer::Requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(ReadFile(files_.file("requests.jsonl")));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // The peer may be writing the last line while it is read: a line that
    // does not parse yet is not counted.
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded()) out.push_back(std::move(record));
  }
  return out;
}

void UpgradePeer::ClearRequests() { WriteFile(files_.file("requests.jsonl"), ""); }

nlohmann::json Reply(int status, const std::string& body, const nlohmann::json& headers) {
  return nlohmann::json{{"status", status}, {"body", body}, {"headers", headers}};
}

bool LoopbackPortFree(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(s);
  return ok;
}

bool StrangerListener::WaitForLine(const std::string& text) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool StrangerListener::Start(int port, const std::string& body, bool ipv6) {
  // The script runs from the command line: user 65534 cannot read the
  // test's private folders. Its socket is made after the switch of user,
  // so that the kernel records that user as the listener's owner.
  static const char* kScript = R"PY(
import os, sys, socket, threading
port = int(sys.argv[1]); body = sys.argv[2].encode(); v6 = sys.argv[3] == "6"
os.setgroups([]); os.setgid(65534); os.setuid(65534)
s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("::1" if v6 else "127.0.0.1", port)); s.listen(16)
print("LISTENING", flush=True)
def serve(c):
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = c.recv(4096)
            if not chunk: return
            data += chunk
        print("REQUEST " + data.split(b"\r\n")[0].decode(), flush=True)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
    finally:
        c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";
  if (!ipv6)
    return proc_.Start({"/usr/bin/python3", "-u", "-c", kScript, std::to_string(port), body, "4"}, port,
                       dir_.file("stranger.log"));
  // The readiness probe of ServerProcess speaks IPv4: wait for the log line
  // the script writes once it listens instead.
  return proc_.Start({"/usr/bin/python3", "-u", "-c", kScript, std::to_string(port), body, "6"}, 0,
                     dir_.file("stranger.log")) &&
         WaitForLine("LISTENING");
}

}  // namespace kt7test
