// TLS, proxies and cookies of the WinInet layer against nginx and tinyproxy.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "KT7Nginx.h"
#include "KT7PyServer.h"
#include "KT7TestCA.h"
#include "KT7TinyProxy.h"
#include "KT7WinInetHttpFixture.h"
#include "KT7WinInetScripts.h"

using namespace kt7test;

namespace {

// These tests run the layer against servers started on loopback and compare its results with
// WinInet's error numbers. Fetch carries the certificate cases: it starts a server with a given
// certificate, opens session, connection and request in that order, sets options before the
// exchange and hands back the response. The proxy and cookie groups build the same handle chain
// themselves, while the last tests call the cookie jar, URL cache, URL parser and global options
// without a server. Tests share process state through environment variables, options set on a null
// handle and the trace lines collected here, so set-up must come before the request that reads it.
std::vector<std::string> g_traces;
std::mutex g_traceMu;
void TraceHook(const char* line) {
  std::lock_guard<std::mutex> g(g_traceMu);
  // The line is copied into a string, so the caller's buffer need not outlive the hook.
  g_traces.push_back(line);
}

// Each test gets its own authority, and SetUp points SSL_CERT_FILE at it before a connection is
// opened. A certificate from ca therefore passes the issuer check, while one from a second TestCA
// does not.
class WinInetTls : public InetFixture {
 protected:
  void SetUp() override {
    InetFixture::SetUp();
    ASSERT_TRUE(ca.ok()) << ca.log();
    setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1);
  }
  TestCA ca;

  // An https GET of /index.html on a server with the given certificate.
  Response Fetch(const CertFiles& cert, const char* host = "localhost", DWORD security = 0,
                 const std::string& extra = "", const CertFiles* client = nullptr) {
    // The server lives only as long as this call, so the whole response has to be read before
    // returning.
    Nginx ng;
    ng.Put("index.html", "secure hello");
    // ASSERT_TRUE would not compile in a function that returns a value. A failed start is recorded
    // here and the exchange still runs.
    EXPECT_TRUE(ng.Start("location / { }", "", true, cert.cert, cert.key, extra)) << ng.log();
    HINTERNET s = Open();
    HINTERNET c = Connect(s, ng.port(), host);
    HINTERNET r = Req(c, "GET", "/index.html", INTERNET_FLAG_SECURE);
    // With 0 the option is not set at all, so the request runs with the layer's default checks.
    if (security) {
      EXPECT_TRUE(InternetSetOptionA(r, INTERNET_OPTION_SECURITY_FLAGS, &security, sizeof security));
    }
    // Declared outside the block so that the bytes cc points to stay in place until the exchange
    // is over, though cc itself ends with the block.
    std::string pem;
    if (client) {
      pem = ReadFile(client->both);
      // The context carries the file's text with its length, and the certificate store and info
      // fields stay null.
      CERT_CONTEXT cc{1, (BYTE*)pem.data(), (DWORD)pem.size(), nullptr, nullptr};
      EXPECT_TRUE(InternetSetOptionA(r, INTERNET_OPTION_CLIENT_CERT_CONTEXT, &cc, sizeof cc));
    }
    Response out = Exchange(r);
    Close(r);
    return out;
  }
};

TEST_F(WinInetTls, GoodCertificateFromTheTestAuthority) {
  Response a = Fetch(ca.Issue("good", "DNS:localhost,IP:127.0.0.1"));
  EXPECT_EQ(a.error, 0u);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, "secure hello");
}

// The requests of one connection handle share their libcurl handles: one
// opening a new connection checks it against the certificate places that
// the environment names at that time, not those of an earlier request.
TEST_F(WinInetTls, EachNewConnectionTrustsTheEnvironmentsAuthorities) {
  // One server and one connection handle serve all three requests, so between them only the
  // environment changes.
  CertFiles good = ca.Issue("good", "DNS:localhost,IP:127.0.0.1");
  Nginx ng;
  ng.Put("index.html", "secure hello");
  // Every answer closes its connection: each request opens and checks one.
  ASSERT_TRUE(ng.Start("keepalive_timeout 0;\n  location / { }", "", true, good.cert, good.key)) << ng.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, ng.port(), "localhost");
  // Each call makes a new request under the same c, which is what lets the requests share state.
  auto get = [&] {
    HINTERNET r = Req(c, "GET", "/index.html", INTERNET_FLAG_SECURE);
    Response out = Exchange(r);
    Close(r);
    return out;
  };
  Response first = get();
  EXPECT_EQ(first.error, 0u);
  EXPECT_EQ(first.body, "secure hello");
  // This authority did not issue the server's certificate. The certificate accepted a moment ago
  // must now fail, which it would not if the first request's trust were kept.
  TestCA other("Other CA");
  ASSERT_TRUE(other.ok());
  setenv("SSL_CERT_FILE", other.caFile().c_str(), 1);
  EXPECT_EQ(get().error, ERROR_INTERNET_INVALID_CA);
  // Switching back shows that the refusal is not remembered either.
  setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1);
  Response again = get();
  EXPECT_EQ(again.error, 0u);
  EXPECT_EQ(again.body, "secure hello");
}

// Each certificate has one fault and is otherwise right: a trusted issuer with a wrong name, a
// trusted issuer and right name but out of date, then a right name from an unknown issuer. So each
// error number can be tied to one cause.
TEST_F(WinInetTls, CertificateErrorsAsWinInetNumbers) {
  EXPECT_EQ(Fetch(ca.Issue("wrongname", "DNS:wrong.example")).error, ERROR_INTERNET_SEC_CERT_CN_INVALID);
  EXPECT_EQ(Fetch(ca.Issue("expired", "DNS:localhost", true)).error, ERROR_INTERNET_SEC_CERT_DATE_INVALID);
  TestCA other("Unknown CA");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(Fetch(other.Issue("stranger", "DNS:localhost")).error, ERROR_INTERNET_INVALID_CA);
}

TEST_F(WinInetTls, IgnoreFlagsAreExplicitAndTraced) {
  // Set before the first fetch, because the check at the end looks at the very first line
  // collected.
  KT7WinInetSetTraceHook(TraceHook);
  TestCA other("Unknown CA");
  CertFiles stranger = other.Issue("stranger", "DNS:localhost");
  Response a = Fetch(stranger, "localhost", SECURITY_FLAG_IGNORE_UNKNOWN_CA);
  EXPECT_EQ(a.error, 0u);
  EXPECT_EQ(a.body, "secure hello");
  // Only the flag given is relaxed: a wrong name still fails.
  EXPECT_EQ(
      Fetch(other.Issue("strangerwrong", "DNS:wrong.example"), "localhost", SECURITY_FLAG_IGNORE_UNKNOWN_CA).error,
      ERROR_INTERNET_SEC_CERT_CN_INVALID);
  // This certificate comes from the trusted authority, so its date is the only fault and the date
  // flag alone is enough for success.
  EXPECT_EQ(
      Fetch(ca.Issue("expired2", "DNS:localhost", true), "localhost", SECURITY_FLAG_IGNORE_CERT_DATE_INVALID).error,
      0u);
  // Unhooked before the lines are read, so that later tests add nothing to them.
  KT7WinInetSetTraceHook(nullptr);
  std::lock_guard<std::mutex> g(g_traceMu);
  // Must be fatal, since indexing an empty vector below would be undefined.
  ASSERT_FALSE(g_traces.empty());
  EXPECT_NE(g_traces[0].find("certificate checks relaxed"), std::string::npos);
}

// Both fetches use the same server certificate and settings and differ only in the client
// argument, so the first error comes from the missing client certificate.
TEST_F(WinInetTls, ClientCertificateNeededAndGiven) {
  CertFiles server = ca.Issue("server", "DNS:localhost");
  std::string extra = "ssl_verify_client on; ssl_client_certificate " + ca.caFile() + ";";
  EXPECT_EQ(Fetch(server, "localhost", 0, extra).error, ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED);
  // No host names are needed here: nginx checks that the certificate chains to the authority named
  // in extra, not what it is called.
  CertFiles client = ca.Issue("client", "", false, true);
  Response a = Fetch(server, "localhost", 0, extra, &client);
  EXPECT_EQ(a.error, 0u);
  EXPECT_EQ(a.status, 200u);
}

// Needs no authority by default; the tunnel test makes its own and sets the environment for it.
class WinInetProxy : public InetFixture {};

TEST_F(WinInetProxy, PlainRequestsGoInAbsoluteFormThroughTheProxy) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"echo"})) << py.log();
  TinyProxy tp;
  ASSERT_TRUE(tp.Start()) << tp.log();
  std::string list = "http=127.0.0.1:" + std::to_string(tp.port());
  HINTERNET s = Open(INTERNET_OPEN_TYPE_PROXY, list.c_str());
  HINTERNET c = Connect(s, py.port());
  Response a = Get(c, "/via/proxy?x=1");
  ASSERT_EQ(a.error, 0u) << tp.log();
  EXPECT_EQ(a.status, 200u);
  // tinyproxy forwards in origin form; its log names the absolute target.
  EXPECT_NE(tp.log().find("http://127.0.0.1:" + std::to_string(py.port()) + "/via/proxy?x=1"), std::string::npos)
      << tp.log();
}

TEST_F(WinInetProxy, TunnelWithBasicProxyAuthAnd407) {
  TestCA ca;
  ASSERT_TRUE(ca.ok());
  setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1);
  CertFiles good = ca.Issue("good", "DNS:localhost");
  Nginx ng;
  ng.Put("index.html", "tunnelled");
  ASSERT_TRUE(ng.Start("location / { }", "", true, good.cert, good.key)) << ng.log();
  TinyProxy tp;
  ASSERT_TRUE(tp.Start("proxyuser", "proxypass")) << tp.log();
  // The part before the equals sign is the scheme of the target, the part after it says how to
  // talk to the proxy: https requests go through a proxy spoken to in plain HTTP.
  std::string list = "https=http://127.0.0.1:" + std::to_string(tp.port());
  HINTERNET s = Open(INTERNET_OPEN_TYPE_PROXY, list.c_str());
  HINTERNET c = Connect(s, ng.port(), "localhost");
  Response a = Exchange(Req(c, "GET", "/index.html", INTERNET_FLAG_SECURE));
  EXPECT_EQ(a.error, 0u);
  // The proxy refuses the tunnel before the target server is reached. Its 407 arrives as an
  // ordinary status with error 0, so the caller can supply credentials and try again.
  EXPECT_EQ(a.status, 407u) << a.headers;
  // Length 9 counts the letters without the terminating null, for the name as for the password.
  // They are set on the session after c was made, so the next request under c must still pick them
  // up.
  ASSERT_TRUE(InternetSetOptionA(s, INTERNET_OPTION_PROXY_USERNAME, (void*)"proxyuser", 9));
  ASSERT_TRUE(InternetSetOptionA(s, INTERNET_OPTION_PROXY_PASSWORD, (void*)"proxypass", 9));
  Response b = Exchange(Req(c, "GET", "/index.html", INTERNET_FLAG_SECURE));
  EXPECT_EQ(b.error, 0u) << tp.log();
  EXPECT_EQ(b.status, 200u);
  EXPECT_EQ(b.body, "tunnelled");
}

TEST_F(WinInetProxy, EnvironmentProxyIsNeverUsedAndBypassListHolds) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"echo"})) << py.log();
  // A proxy variable in a form that is no URL (as the hub routing writes it)
  // and one pointing at a closed port: neither may be taken.
  setenv("http_proxy", "http=http://127.0.0.1:1", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  // libcurl takes a proxy from these variables by itself unless told otherwise, so direct access
  // has to be stated to it. Going through port 1 would fail the request.
  HINTERNET s = Open(INTERNET_OPEN_TYPE_PRECONFIG);
  HINTERNET c = Connect(s, py.port());
  EXPECT_EQ(Get(c, "/direct").status, 200u);
  HINTERNET s2 = Open(INTERNET_OPEN_TYPE_PROXY, "127.0.0.1:1", "127.0.0.*");
  HINTERNET c2 = Connect(s2, py.port());
  EXPECT_EQ(Get(c2, "/bypassed").status, 200u);
  // The counterpart without a bypass list: the failure shows that the proxy really is used, and so
  // that the list made the difference above.
  HINTERNET s3 = Open(INTERNET_OPEN_TYPE_PROXY, "127.0.0.1:1");
  HINTERNET c3 = Connect(s3, py.port());
  EXPECT_EQ(Get(c3, "/through-dead-proxy").error, ERROR_INTERNET_CANNOT_CONNECT);
}

TEST_F(WinInetProxy, PerConnectionOptionSetsThePreconfiguredProxy) {
  PyServer py;
  ASSERT_TRUE(py.Start(kHttpScript, {"echo"})) << py.log();
  TinyProxy tp;
  ASSERT_TRUE(tp.Start()) << tp.log();
  std::string list =
      "http=http://127.0.0.1:" + std::to_string(tp.port()) + ";https=http://127.0.0.1:" + std::to_string(tp.port());
  INTERNET_PER_CONN_OPTIONA o[3];
  o[0].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  o[0].Value.pszValue = list.data();
  o[1].dwOption = INTERNET_PER_CONN_FLAGS;
  o[1].Value.dwValue = PROXY_TYPE_PROXY;
  o[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  o[2].Value.pszValue = (LPSTR) "local";
  // The count must equal the length of o. The structure only points to o, which in turn points
  // into list, so both have to live through the call.
  INTERNET_PER_CONN_OPTION_LISTA l{sizeof l, nullptr, 3, 0, o};
  // A null handle makes this a process-wide setting, which a session opened afterwards as
  // preconfigured takes up.
  ASSERT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &l, sizeof l));
  EXPECT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0));
  EXPECT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_PROXY_SETTINGS_CHANGED, nullptr, 0));
  EXPECT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0));
  HINTERNET s = Open(INTERNET_OPEN_TYPE_PRECONFIG);
  HINTERNET c = Connect(s, py.port());
  Response a = Get(c, "/hub");
  EXPECT_EQ(a.status, 200u);
  // Status 200 would also come from a direct request; only the proxy's log proves the route.
  EXPECT_NE(tp.log().find("/hub"), std::string::npos) << tp.log();
}

class WinInetCookies : public InetFixture {};

TEST_F(WinInetCookies, ResponseCookiesAreKeptAndSentBack) {
  Nginx ng;
  // The echo locations return the Cookie header as received, so a body shows exactly what was
  // sent. The sid cookie, with path /, matches both; pref, with path /app, matches only the
  // second.
  ASSERT_TRUE(
      ng.Start("location /set { add_header Set-Cookie \"sid=abc; Path=/; HttpOnly\"; "
               "add_header Set-Cookie \"pref=1; Path=/app\"; return 302 /other; }\n"
               "location /echo { return 200 \"$http_cookie\"; }\n"
               "location /app/echo { return 200 \"$http_cookie\"; }"))
      << ng.log();
  HINTERNET s = Open();
  HINTERNET c = Connect(s, ng.port());
  Response a = Get(c, "/set");
  EXPECT_EQ(a.status, 302u) << "redirects are not followed";
  EXPECT_EQ(Get(c, "/echo").body, "sid=abc");
  // The cookie with the longer path comes first, although it was set second.
  EXPECT_EQ(Get(c, "/app/echo").body, "pref=1; sid=abc");
  // Nothing is requested from this address; it only selects cookies from the jar.
  std::string url = "http://127.0.0.1:" + std::to_string(ng.port()) + "/app/x";
  char buf[256];
  DWORD len = sizeof buf;
  ASSERT_TRUE(InternetGetCookieExA(url.c_str(), nullptr, buf, &len, 0, nullptr));
  EXPECT_STREQ(buf, "pref=1") << "HttpOnly cookies only with the flag";
  // The call overwrites len with the length of its result, so the buffer size has to be restored
  // before the next one.
  len = sizeof buf;
  ASSERT_TRUE(InternetGetCookieExA(url.c_str(), nullptr, buf, &len, INTERNET_COOKIE_HTTPONLY, nullptr));
  EXPECT_STREQ(buf, "pref=1; sid=abc");
  // No request flag: cookies stay home.
  HINTERNET r = Req(c, "GET", "/echo", INTERNET_FLAG_NO_COOKIES);
  // nginx puts nothing in place of a missing header, so an empty body means no Cookie header was
  // sent although the jar still holds sid.
  EXPECT_EQ(Exchange(r).body, "");
}

// No host here is contacted: the URLs only decide which cookies may be stored and returned. The
// jar is shared by the process, and each step builds on the cookies left by those before it.
TEST(WinInetCookieJar, DomainPathSecureAndExpiry) {
  // The name comes as its own argument, so the data starts with the value; the calls below pass
  // null and put name=value in the data. Without a domain the cookie belongs to this host alone.
  EXPECT_TRUE(InternetSetCookieA("http://a.example.com/app/page", "c1", "v1; path=/app"));
  EXPECT_TRUE(InternetSetCookieA("https://x.example.com/", nullptr, "c2=v2; domain=.example.com"));
  EXPECT_TRUE(InternetSetCookieA("https://x.example.com/", nullptr, "c3=v3; secure"));
  EXPECT_FALSE(InternetSetCookieA("http://x.example.org/", nullptr, "c4=v4; domain=example.com"));
  // The host does lie under org, but a cookie for a bare top-level domain would reach unrelated
  // sites.
  EXPECT_FALSE(InternetSetCookieA("http://x.example.org/", nullptr, "c5=v5; domain=org"));
  EXPECT_FALSE(InternetSetCookieA("http://x.example.org/", nullptr, "h=1; HttpOnly"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_OPERATION);
  // The Ex call returns a cookie state rather than a BOOL, hence the other comparison.
  EXPECT_EQ(InternetSetCookieExA("http://x.example.org/", nullptr, "h=1; HttpOnly", INTERNET_COOKIE_HTTPONLY, 0),
            (DWORD)COOKIE_STATE_ACCEPT);
  EXPECT_FALSE(InternetSetCookieA("file:///nohost", nullptr, "n=1"));
  // A failed lookup becomes text with its error number, so both outcomes compare as strings. On
  // success len must exclude the terminating null, or the returned string would be one character
  // too long.
  auto get = [](const char* url, DWORD flags = 0, const char* name = nullptr) {
    char buf[512];
    DWORD len = sizeof buf;
    if (!InternetGetCookieExA(url, name, buf, &len, flags, nullptr))
      return std::string("<none:") + std::to_string(GetLastError()) + ">";
    return std::string(buf, len);
  };
  EXPECT_EQ(get("http://a.example.com/app/x"), "c1=v1; c2=v2");
  // A path matches at a slash, not by prefix alone: /apple begins with /app but is not below it.
  EXPECT_EQ(get("http://a.example.com/apple"), "c2=v2");
  EXPECT_EQ(get("http://example.com/"), "c2=v2");
  EXPECT_EQ(get("https://x.example.com/"), "c2=v2; c3=v3");
  EXPECT_EQ(get("http://x.example.com/"), "c2=v2");
  EXPECT_EQ(get("http://other.test/"), "<none:259>");
  // The only cookie kept for this host is HttpOnly, and hiding it gives the same answer as having
  // none. The refused c4 and c5 do not appear either.
  EXPECT_EQ(get("http://x.example.org/"), "<none:259>");
  EXPECT_EQ(get("http://x.example.org/", INTERNET_COOKIE_HTTPONLY), "h=1");
  EXPECT_EQ(get("http://a.example.com/app/x", 0, "c2"), "c2=v2");
  // Size queries and a buffer too small.
  DWORD len = 0;
  EXPECT_TRUE(InternetGetCookieExA("http://a.example.com/app/x", nullptr, nullptr, &len, 0, nullptr));
  // "c1=v1; c2=v2" has 12 characters and the size asked for includes the terminating null, which
  // gives 13.
  EXPECT_EQ(len, 13u);
  char small[4];
  len = sizeof small;
  EXPECT_FALSE(InternetGetCookieExA("http://a.example.com/app/x", nullptr, small, &len, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Expiry in the past removes; the end of the browser session drops session cookies.
  EXPECT_TRUE(
      InternetSetCookieA("http://a.example.com/app/page", "c1", "x; path=/app; expires=Thu, 01 Jan 1970 00:00:01 GMT"));
  // The same name, host and path select the stored c1, so the new, already expired one removes it;
  // its value x does not matter.
  EXPECT_EQ(get("http://a.example.com/app/x"), "c2=v2");
  EXPECT_TRUE(InternetSetCookieA("http://p.example.net/", nullptr, "keep=1; Max-Age=3600"));
  // c2 has no lifetime and goes with the session, while keep has a Max-Age and stays.
  EXPECT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0));
  EXPECT_EQ(get("http://a.example.com/app/x"), "<none:259>");
  EXPECT_EQ(get("http://p.example.net/"), "keep=1");
}

TEST(WinInetUrlCache, NotFoundUnlessFilledByTheTestHook) {
  INTERNET_CACHE_ENTRY_INFOW info[4];
  DWORD size = 0;
  EXPECT_EQ(RetrieveUrlCacheEntryStreamW(u"cookie:user@host/", nullptr, &size, FALSE, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  const char data[] = "name\nvalue\nhost/\n0\n1\n2\n3\n4\n*\n";
  ASSERT_TRUE(KT7WinInetTestSetUrlCacheEntry(u"cookie:user@host/", data, sizeof data - 1));
  // With no buffer the call fails but writes the needed size, which the next call passes back.
  EXPECT_EQ(RetrieveUrlCacheEntryStreamW(u"cookie:user@host/", nullptr, &size, FALSE, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The array is room for one entry, info[0], and the variable data behind it.
  ASSERT_LE(size, sizeof info);
  HANDLE h = RetrieveUrlCacheEntryStreamW(u"cookie:user@host/", info, &size, FALSE, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(info[0].dwSizeLow, sizeof data - 1);
  std::string text(info[0].dwSizeLow, '\0');
  DWORD n = info[0].dwSizeLow;
  ASSERT_TRUE(ReadUrlCacheEntryStream(h, 0, text.data(), &n, 0));
  EXPECT_EQ(text, data);
  EXPECT_TRUE(UnlockUrlCacheEntryStream(h, 0));
  // The first unlock ended the handle, so a second one must be refused.
  EXPECT_FALSE(UnlockUrlCacheEntryStream(h, 0));
}

// Covers both ways to receive a component: copied into the caller's buffer, or, with a null
// pointer and a nonzero length, as a pointer into the URL itself.
TEST(WinInetUrl, CrackUrlComponents) {
  char host[64], user[32], pass[32], path[128], extra[128];
  URL_COMPONENTSA uc{};
  uc.dwStructSize = sizeof uc;
  uc.lpszHostName = host;
  uc.dwHostNameLength = sizeof host;
  uc.lpszUserName = user;
  uc.dwUserNameLength = sizeof user;
  uc.lpszPassword = pass;
  uc.dwPasswordLength = sizeof pass;
  uc.lpszUrlPath = path;
  uc.dwUrlPathLength = sizeof path;
  uc.lpszExtraInfo = extra;
  uc.dwExtraInfoLength = sizeof extra;
  ASSERT_TRUE(InternetCrackUrlA("https://bob:pw@Example.org:8443/a/b.txt?x=1#f", 0, 0, &uc));
  EXPECT_EQ(uc.nScheme, INTERNET_SCHEME_HTTPS);
  EXPECT_EQ(uc.nPort, 8443);
  EXPECT_STREQ(host, "Example.org");
  EXPECT_STREQ(user, "bob");
  EXPECT_STREQ(pass, "pw");
  EXPECT_STREQ(path, "/a/b.txt");
  EXPECT_STREQ(extra, "?x=1#f");
  URL_COMPONENTSA p{};
  p.dwStructSize = sizeof p;
  p.dwHostNameLength = 1;  // pointers into the text
  p.dwUrlPathLength = 1;
  ASSERT_TRUE(InternetCrackUrlA("http://h/", 0, 0, &p));
  // The pointer leads into the URL, where no null follows the host, so the returned length has to
  // bound it.
  EXPECT_EQ(std::string(p.lpszHostName, p.dwHostNameLength), "h");
  EXPECT_EQ(p.nPort, 80);
  EXPECT_FALSE(InternetCrackUrlA("no scheme", 0, 0, &p));
  char tiny[2];
  URL_COMPONENTSA t{};
  t.dwStructSize = sizeof t;
  t.lpszHostName = tiny;
  t.dwHostNameLength = sizeof tiny;
  EXPECT_FALSE(InternetCrackUrlA("http://longhost/", 0, 0, &t));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // On failure the length becomes the size needed: 8 letters of longhost plus the terminating
  // null.
  EXPECT_EQ(t.dwHostNameLength, 9u);
}

TEST(WinInetMisc, DialogsAreCancelledAndStateCallsAnswer) {
  EXPECT_EQ(InternetErrorDlg(nullptr, nullptr, ERROR_INTERNET_INVALID_CA, 7, nullptr), ERROR_CANCELLED);
  EXPECT_EQ(InternetAttemptConnect(0), ERROR_SUCCESS);
  DWORD flags = 0;
  EXPECT_TRUE(InternetGetConnectedState(&flags, 0));
  DWORD n = 8;
  EXPECT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &n, sizeof n));
  EXPECT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER, &n, sizeof n));
  EXPECT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_MAX_CONNS_PER_PROXY, &n, sizeof n));
  // Two bytes are too short for a DWORD, so the length must be checked before the value is read.
  EXPECT_FALSE(InternetSetOptionA(nullptr, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &n, 2));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_BAD_OPTION_LENGTH);
  EXPECT_FALSE(InternetSetOptionA(nullptr, 9999, &n, sizeof n));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_OPTION);
  INTERNET_CONNECTED_INFO ci{INTERNET_STATE_CONNECTED, 0};
  EXPECT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_CONNECTED_STATE, &ci, sizeof ci));
  // This value was not handed out by the layer, so it has to be refused without being
  // dereferenced.
  EXPECT_FALSE(InternetCloseHandle((HINTERNET)(uintptr_t)0x12345));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
