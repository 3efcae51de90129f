#pragma once
// Credentials never reach another server: one table of the ways a
// credential enters a driver (the URL's user information, options 28/29,
// options 43/44, the caller's own header lines, the login name with
// "Passwd", a ZEPSysBasicAuth provider), run against each transport. The
// request goes to 127.0.0.1, which redirects (302) to 127.0.0.2; that
// second server may challenge the client as a server (401) or as a proxy
// (407). Its log of request headers must hold neither the password nor the
// Base64 form of any pair with it, nor any credential header at all; the
// first server's log shows that the credential did go where it belongs.
//
// A test program includes this header once and instantiates the suite per
// driver, for example:
//   INSTANTIATE_TEST_SUITE_P(W, CredentialAgreement,
//                            ::testing::Values(CredentialDriver{"W", &MakeW, nullptr, nullptr}));
#include <gtest/gtest.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KT7PyServer.h"
#include "KT7TestSupport.h"
#include "KT7WinBase.h"
#include "KT7WinInet.h"
#include "ZEPBwkCodePage.h"
#include "ZEPBwkSystem.h"
#include "ZEPHttpDriver.h"

struct CredentialDriver {
  const char* name;  // the type letter
  ZEPHttpDriver* (*make)();
  // For a TLS transport: the certificate and key files of the two servers
  // (valid for both addresses), else empty.
  std::string (*certificate)();
  std::string (*key)();
};
inline std::ostream& operator<<(std::ostream& o, const CredentialDriver& d) { return o << d.name; }

namespace kt7cred {

const char kUser[] = "kt7user";
const char kPassword[] = "Kt7-s3cret-pw";

inline std::string Base64(const std::string& text) { return ZEPBwkCodePage::ConvertToBase64(text.data(), text.size()); }

inline std::string LoginName() {
  char login[257] = {0};
  if (ZEPGetLoginName(login, sizeof login) < 0) login[0] = 0;
  return login;
}

// The stand-in for the suite's ZEPSysBasicAuth module: it hands out the
// test's pair for any URL.
inline int FakeUserPwd(const char*, char** user, char** password) {
  *user = strdup(kUser);
  *password = strdup(kPassword);
  return 0;
}

enum class Way { UrlUserInfo, Options, ProxyOptions, HeaderTable, ExtraLines, LoginAndPasswd, BasicAuthModule };

struct Row {
  const char* name;
  Way way;
  const char* otherMode;  // what 127.0.0.2 answers: "ok", "401" or "407"
  const char* toOrigin;   // the drivers whose request to 127.0.0.1 carries the credential
};

// Every way in, with the answers of the other server that could tempt a
// driver to hand it a credential.
const Row kRows[] = {
    {"url user information", Way::UrlUserInfo, "ok", "WDs"},
    {"url user information, other asks", Way::UrlUserInfo, "401", "WDs"},
    {"options 28/29", Way::Options, "ok", "W"},
    {"options 28/29, other asks", Way::Options, "401", "W"},
    {"options 28/29, other asks as a proxy", Way::Options, "407", "W"},
    {"options 43/44 without a proxy", Way::ProxyOptions, "ok", ""},
    {"options 43/44, other asks as a proxy", Way::ProxyOptions, "407", ""},
    {"caller's header table", Way::HeaderTable, "ok", "WDs"},
    {"caller's extra header lines", Way::ExtraLines, "ok", "WDs"},
    {"caller's extra header lines, other asks", Way::ExtraLines, "401", "WDs"},
    {"login name and Passwd, other asks", Way::LoginAndPasswd, "401", ""},
    {"login name and Passwd, other asks as a proxy", Way::LoginAndPasswd, "407", ""},
    {"ZEPSysBasicAuth, other asks", Way::BasicAuthModule, "401", ""},
    {"ZEPSysBasicAuth, other asks as a proxy", Way::BasicAuthModule, "407", ""},
};

// Whether a header block log shows a credential header line.
inline bool HasCredentialHeader(const std::string& log) {
  size_t pos = 0;
  while (pos < log.size()) {
    size_t eol = log.find('\n', pos);
    std::string line = log.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? log.size() : eol + 1;
    if (strncasecmp(line.c_str(), "authorization:", 14) == 0 ||
        strncasecmp(line.c_str(), "proxy-authorization:", 20) == 0)
      return true;
  }
  return false;
}

}  // namespace kt7cred

class CredentialAgreement : public ::testing::TestWithParam<CredentialDriver> {
 protected:
  void SetUp() override {
    std::vector<std::string> args{peer_.dir()};
    if (Tls()) {
      args.push_back(GetParam().certificate());
      args.push_back(GetParam().key());
    }
    ASSERT_TRUE(
        peer_.Start(kt7test::ReadFile(std::string(KT7_SOURCE_DIR) + "/tests/KT7HTTP.m/servers/kt7_two_hosts.py"), args))
        << peer_.log();
  }
  bool Tls() const { return GetParam().certificate != nullptr; }
  std::string Origin() const {
    return std::string(Tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(peer_.port());
  }
  std::string Log(const char* name) const { return kt7test::ReadFile(peer_.dir() + "/" + name + ".log"); }
  void ClearLogs() const {
    kt7test::WriteFile(peer_.dir() + "/origin.log", "");
    kt7test::WriteFile(peer_.dir() + "/other.log", "");
  }

  kt7test::PyServer peer_;
};

TEST_P(CredentialAgreement, NoCredentialReachesTheServerARedirectLeadsTo) {
  using namespace kt7cred;
  const std::string pair = std::string(kUser) + ":" + kPassword;
  const std::string loginPair = LoginName() + ":" + kPassword;
  const std::string letter = GetParam().name;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    ClearLogs();
    ZEPHttpDriver* d = GetParam().make();
    ASSERT_NE(d, nullptr);
    std::string url = Origin() + "/start?mode=" + row.otherMode;
    const char* extra = nullptr;
    const std::string authLine = "Authorization: Basic " + Base64(pair) + "\r\n";
    switch (row.way) {
      case Way::UrlUserInfo:
        url = std::string(Tls() ? "https" : "http") + "://" + pair + "@127.0.0.1:" + std::to_string(peer_.port()) +
              "/start?mode=" + row.otherMode;
        break;
      case Way::Options:
        ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_USERNAME, const_cast<char*>(kUser), sizeof kUser - 1), 0);
        ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_PASSWORD, const_cast<char*>(kPassword), sizeof kPassword - 1), 0);
        break;
      case Way::ProxyOptions:
        ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_PROXY_USERNAME, const_cast<char*>(kUser), sizeof kUser - 1), 0);
        ASSERT_EQ(d->SetOptions(ZEPHTTP_OPTION_PROXY_PASSWORD, const_cast<char*>(kPassword), sizeof kPassword - 1), 0);
        break;
      case Way::HeaderTable:
        ASSERT_EQ(d->AddRequestHeaders(authLine.c_str(), HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA), 0);
        break;
      case Way::ExtraLines:
        extra = authLine.c_str();
        break;
      case Way::LoginAndPasswd:
        setenv("Passwd", kPassword, 1);
        break;
      case Way::BasicAuthModule:
        KT7RegisterModuleEntry("ZEPSysBasicAuth", "ZEPSysGetUserPwd", reinterpret_cast<void*>(&FakeUserPwd));
        break;
    }
    char* answer = nullptr;
    LONGLONG length = 0;
    int kept = 0;
    // Whatever the end of the chain (a challenge may fail it), the request
    // ends, and the servers' logs tell where the credential went.
    d->HttpSendDataEx("GET", url.c_str(), 0, extra, nullptr, 0, 6, &kept, &answer, &length, nullptr);
    free(answer);
    d->ClearVerbLevel();
    d->ReleaseFromClient();
    d->Release();
    unsetenv("Passwd");
    KT7UnregisterModule("ZEPSysBasicAuth");

    const std::string other = Log("other");
    const std::string origin = Log("origin");
    EXPECT_NE(origin.find("/start"), std::string::npos) << origin;
    ASSERT_NE(other.find("/landing"), std::string::npos) << "the redirect was not followed\n" << other;
    EXPECT_EQ(other.find(kPassword), std::string::npos) << other;
    EXPECT_EQ(other.find(Base64(pair)), std::string::npos) << other;
    EXPECT_EQ(other.find(Base64(loginPair)), std::string::npos) << other;
    EXPECT_FALSE(HasCredentialHeader(other)) << other;
    const bool expectAtOrigin = strchr(row.toOrigin, letter[0]) != nullptr;
    EXPECT_EQ(origin.find(Base64(pair)) != std::string::npos, expectAtOrigin) << origin;
    if (!expectAtOrigin) {
      EXPECT_FALSE(HasCredentialHeader(origin)) << origin;
      EXPECT_EQ(origin.find(Base64(loginPair)), std::string::npos) << origin;
    }
  }
}
