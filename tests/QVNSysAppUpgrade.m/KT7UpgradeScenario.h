#pragma once
// The scenario the launcher-client tests share: a scripted platform (the
// enciphering services and a CAS path) and the replies of a scripted
// launcher, with the checks that no secret of the run reached a trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KT7UpgradeManagerAccess.h"
#include "KT7UpgradePeer.h"
#include "QVNSysTrace.h"

namespace kt7test {

// The secrets of a run: none may appear in any trace line.
constexpr const char* kTestTicket = "TGT-4711-secret-ticket";

// The launcher's routes: the probe, both queries and the functions, whose
// arguments it deciphers through the platform as a launcher does.
inline nlohmann::json LauncherRoutes(const std::string& daemon = "2.7.1", const std::string& msi = "2.7.1.5") {
  nlohmann::json function = {{"status", 200},
                             {"kind", "function"},
                             {"body", R"({"returnCode":0,"content":[]})"},
                             {"bodies",
                              {{"discoverAllInstall", R"({"returnCode":0,"content":[{"id":"inst-1","ruxo":"rx-9"}]})"},
                               {"selfUpdate", R"({"returnCode":0})"},
                               {"installMedia", R"({"returnCode":0,"content":[{"step":1}]})"}}}};
  return {{"GET /", Reply(200, "launcher")},
          {"POST /getVersion",
           Reply(200, nlohmann::json{{"returnCode", 0}, {"content", {{"daemon", daemon}, {"msi", msi}}}}.dump())},
          {"POST /isDaemonBusy", Reply(200, R"({"returnCode":0,"content":false})")},
          {"POST /function", function}};
}

inline nlohmann::json PlatformRoutes() {
  return {{"POST /resources/AppsMngt/security/encrypt", {{"status", 200}, {"kind", "encrypt"}}},
          {"POST /resources/AppsMngt/security/decrypt", {{"status", 200}, {"kind", "decrypt"}}},
          {"GET /cas/login", Reply(200, "<html>login</html>", {{"X-QV-IAM-VERSION", "2"}})}};
}

// Every line of every trace written while it lives, searched for secrets.
class SecretWatch {
 public:
  void Add(const std::string& secret) { secrets_.push_back(secret); }
  void ExpectClean() const {
    for (const auto& line : capture_.Lines())
      for (const auto& s : secrets_)
        EXPECT_EQ(line.message.find(s), std::string::npos)
            << "trace " << line.name << " shows a secret: " << line.message;
  }
  size_t LineCount() const { return capture_.Lines().size(); }

 private:
  QVNSysTraceCapture capture_;  // all traces
  std::vector<std::string> secrets_;
};

}  // namespace kt7test
