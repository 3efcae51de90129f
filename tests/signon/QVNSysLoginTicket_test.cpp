// The REST client, login tickets and the security context against the
// scripted suite server of servers/kt7_ticket_server.py (and the CAS server
// for the sign-on in front of a ticket). Each case runs as its own process,
// so the process arguments "Ctx" and "Url" start absent in every case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "KT7CASTestSupport.h"
#include "KT7Process.h"
#include "KT7PyServer.h"
#include "KT7TestSupport.h"
#include "KT7WinBase.h"
#include "QVNSysLoginTicket.h"
#include "QVNSysRestClient.h"
#include "QVNSysTrace.h"
#include "ZEPBwkSystem.h"

namespace {

// Starts the scripted server and reads back what it recorded from files in the server's own
// folder, one line for each request and one for each ticket. The files are read again on every
// call, so a returned vector is a snapshot, and a request sent afterwards is missing from it.
class TicketServer {
 public:
  bool Start(const std::string& expectedBody = std::string()) {
    std::string script = kt7test::ReadFile(std::string(KT7_SOURCE_DIR) + "/tests/signon/servers/kt7_ticket_server.py");
    std::vector<std::string> args;
    // An empty body is left out of the argument list, so the script gets no argument at all rather
    // than an empty one.
    if (!expectedBody.empty()) args.push_back(expectedBody);
    return py_.Start(script, args);
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(py_.port()); }
  std::vector<std::string> Requests() const { return Lines("requests.jsonl"); }
  std::vector<std::string> Tickets() const { return Lines("tickets.txt"); }
  std::string log() const { return py_.log(); }

 private:
  std::vector<std::string> Lines(const char* name) const {
    std::vector<std::string> out;
    // A file that cannot be opened yields no lines, just as an empty one does, so a case must
    // check the count before it indexes the result.
    std::ifstream f(py_.dir() + "/" + name);
    std::string l;
    while (std::getline(f, l)) out.push_back(l);
    return out;
  }
  kt7test::PyServer py_;
};

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Requests of the server whose JSON line holds `part`.
std::vector<std::string> With(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (Has(l, part)) out.push_back(l);
  return out;
}

// No ticket the server handed out shows in a trace line of this process or
// in the trace files of the run.
class TraceGrep {
 public:
  // Searches the lines held by capture_, joined into one string, and then the files below
  // ZEPTraceDir when that variable is set. An empty ticket list passes without any search.
  void Check(const std::vector<std::string>& tickets) {
    std::string all;
    for (const auto& l : capture_.Lines()) all += l.name + ": " + l.message + "\n";
    const char* dir = std::getenv("ZEPTraceDir");
    for (const auto& t : tickets) {
      EXPECT_FALSE(Has(all, t)) << "a ticket shows in a trace line";
      if (dir) {
        // With -F the ticket is taken literally and not as a pattern, and "--" keeps a ticket that
        // starts with a dash from being read as an option. grep -q exits with 0 when it finds the
        // text, which is the failing case here.
        std::string cmd = "grep -rqF -- '" + t + "' '" + dir + "'";
        EXPECT_NE(std::system(cmd.c_str()), 0) << "a ticket shows in a trace file";
      }
    }
  }

 private:
  QVNSysTraceCapture capture_;
};

class LoginTicket : public ::testing::Test {
 protected:
  // A successful ticket call records both arguments in the process, and recorded arguments win
  // over those passed in. Left in place, they would decide the context of the next case run in the
  // same process.
  void SetUp() override {
    KT7RemoveProcessArgument("Ctx");
    KT7RemoveProcessArgument("Url");
  }
  TraceGrep traces_;
};

TEST_F(LoginTicket, TicketAuthOpensSessionSelectsContextAndExtractsTicket) {
  TicketServer s;
  ASSERT_TRUE(s.Start("Role=Admin&Organization=Acme&Project=P1")) << s.log();
  // The three strings start with text, so the checks below prove that the call overwrites the
  // ticket and clears the other two, not that they were empty all along.
  ZEPUnicodeString ticket("stale"), err("x"), second("y");
  HRESULT hr = QVNSysGetLoginTicketAuth(ZEPUnicodeString(s.Origin().c_str()), ZEPUnicodeString("ignored"),
                                        ZEPUnicodeString("Admin.Acme.P1"), ZEPUnicodeString("T1"), ticket, err, second);
  // Full success is 1 here, not S_OK, so a comparison with S_OK would take a good ticket for a
  // failure. Failures are negative.
  EXPECT_EQ(hr, 1);
  std::vector<std::string> tickets = s.Tickets();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(ticket.GetUTF8(), tickets[0]);
  EXPECT_TRUE(err.IsEmpty());
  EXPECT_TRUE(second.IsEmpty());

  std::vector<std::string> req = s.Requests();
  // The order is fixed: the session page, the POST that selects the context, then the ticket page.
  // The checks below index into the list by that order.
  ASSERT_EQ(req.size(), 3u) << s.log();
  EXPECT_TRUE(Has(req[0], "\"path\": \"/\", \"query\": \"tenant=T1\""));
  EXPECT_TRUE(Has(req[1],
                  "\"method\": \"POST\", \"path\": \"/common/wvkSecurityContextSelectionProcess.jsp\", "
                  "\"query\": \"tenant=T1&preferred=true\", "
                  "\"body\": \"Role=Admin&Organization=Acme&Project=P1\""))
      << req[1];
  EXPECT_TRUE(Has(req[2], "\"path\": \"/ticket/get\", \"query\": \"tenant=T1&runasctx=Admin.Acme.P1\""));
  // The session the first page opened goes with the other two.
  size_t at = req[0].find("\"cookie\": \"\"");
  // No session exists before the first page, so its cookie must be empty. The other two requests
  // must carry the JSESSIONID cookie, or the server could not tie the selected context to the
  // ticket request.
  EXPECT_NE(at, std::string::npos) << req[0];
  for (int i : {1, 2}) EXPECT_TRUE(Has(req[i], "\"cookie\": \"JSESSIONID=SES-1-")) << req[i];
  // The arguments were recorded for later context selections.
  ZEPUnicodeString v;
  ASSERT_EQ(QVNBwkGetArg("Ctx", v), S_OK);
  EXPECT_EQ(v.GetUTF8(), "Admin.Acme.P1");
  ASSERT_EQ(QVNBwkGetArg("Url", v), S_OK);
  EXPECT_EQ(v.GetUTF8(), s.Origin());
  traces_.Check(tickets);
}

// With the traffic dumped into files, the ticket page's answer is there
// with its ticket masked.
TEST_F(LoginTicket, TicketIsMaskedInTrafficDumps) {
  kt7test::TempDir dumps;
  setenv("ZEPComSidlTraceFilePath", dumps.path().c_str(), 1);
  TicketServer s;
  ASSERT_TRUE(s.Start()) << s.log();
  ZEPUnicodeString ticket, err, second;
  EXPECT_EQ(QVNSysGetLoginTicketAuth(ZEPUnicodeString(s.Origin().c_str()), ZEPUnicodeString(),
                                     ZEPUnicodeString("A.B.C"), ZEPUnicodeString("T"), ticket, err, second),
            1);
  std::vector<std::string> tickets = s.Tickets();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(ticket.GetUTF8(), tickets[0]);
  std::string out;
  // grep -l prints the names of files holding the ticket, so empty output means that no dump
  // contains it in clear.
  kt7test::Shell("grep -rlF -- '" + tickets[0] + "' '" + dumps.path() + "'", &out);
  EXPECT_EQ(out, "") << "the ticket shows in a dump";
  traces_.Check(tickets);
  unsetenv("ZEPComSidlTraceFilePath");
}

// Arguments already present in the process win: the call passes "Other.Ctx", but the POST must be
// built from "R.O.P" and so carry Role=R, Organization=O and Project=P. The Url argument ends in a
// slash here, unlike the origin given to the call.
TEST_F(LoginTicket, GivenArgumentsAreKept) {
  TicketServer s;
  ASSERT_TRUE(s.Start()) << s.log();
  KT7SetProcessArgument("Ctx", "R.O.P");
  KT7SetProcessArgument("Url", s.Origin() + "/");
  ZEPUnicodeString ticket, err, second;
  EXPECT_EQ(QVNSysGetLoginTicketAuth(ZEPUnicodeString(s.Origin().c_str()), ZEPUnicodeString(),
                                     ZEPUnicodeString("Other.Ctx"), ZEPUnicodeString("T"), ticket, err, second),
            1);
  auto posts = With(s.Requests(), "wvkSecurityContextSelectionProcess");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(Has(posts[0], "\"body\": \"Role=R&Organization=O&Project=P\""));
  traces_.Check(s.Tickets());
}

// Tenant and answer shapes: the tenant sent, the ticket found.
struct TicketCase {
  const char* tenant;
  // The value expected in the query, after the default and the percent-encoding have been applied.
  const char* tenantSent;
  // False where the server records a ticket but the client must still return an empty one.
  bool ticketExpected;
};

class TicketShapes : public LoginTicket, public ::testing::WithParamInterface<TicketCase> {};

// The call returns 1 in every one of these cases, even when no ticket was found in the answer. A
// caller therefore has to look at the ticket itself and not just at the result.
TEST_P(TicketShapes, TenantAndTicket) {
  const TicketCase& c = GetParam();
  TicketServer s;
  ASSERT_TRUE(s.Start()) << s.log();
  ZEPUnicodeString ticket, err, second;
  EXPECT_EQ(QVNSysGetLoginTicketAuth(ZEPUnicodeString(s.Origin().c_str()), ZEPUnicodeString(),
                                     ZEPUnicodeString("A.B.C"), ZEPUnicodeString(c.tenant), ticket, err, second),
            1);
  std::vector<std::string> req = s.Requests();
  ASSERT_EQ(req.size(), 3u) << s.log();
  std::string q = std::string("tenant=") + c.tenantSent;
  EXPECT_TRUE(Has(req[0], "\"query\": \"" + q + "\"")) << req[0];
  EXPECT_TRUE(Has(req[1], "\"query\": \"" + q + "&preferred=true\"")) << req[1];
  EXPECT_TRUE(Has(req[2], "\"query\": \"" + q + "&runasctx=A.B.C\"")) << req[2];
  std::vector<std::string> tickets = s.Tickets();
  ASSERT_EQ(tickets.size(), 1u);
  if (c.ticketExpected) {
    EXPECT_EQ(ticket.GetUTF8(), tickets[0]);
  } else {
    EXPECT_TRUE(ticket.IsEmpty()) << ticket.GetUTF8();
  }
  traces_.Check(tickets);
}

// An empty tenant is replaced by "OnPremise", so the second query becomes
// tenant=OnPremise&preferred=true. In the last case "&" turns into %26 and "=" into %3D, which
// keeps the whole text inside the one tenant parameter. The empty first macro argument leaves the
// suite without a name prefix.
INSTANTIATE_TEST_SUITE_P(, TicketShapes,
                         ::testing::Values(TicketCase{"", "OnPremise", true}, TicketCase{"acme", "acme", true},
                                           TicketCase{"noclose", "noclose", false}, TicketCase{"none", "none", false},
                                           TicketCase{"big", "big", true},
                                           // A tenant cannot add query parameters.
                                           TicketCase{"a&b=c", "a%26b%3Dc", true}));

TEST_F(LoginTicket, UnreachableServerFailsWithEmptyTicket) {
  int port = kt7test::FreePort();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  ZEPUnicodeString ticket("old"), err, second;
  HRESULT hr = QVNSysGetLoginTicketAuth(ZEPUnicodeString(url.c_str()), ZEPUnicodeString(), ZEPUnicodeString("A"),
                                        ZEPUnicodeString(), ticket, err, second);
  EXPECT_LT(hr, 0);
  EXPECT_TRUE(ticket.IsEmpty());
  // The session page failed: nothing was recorded.
  EXPECT_NE(QVNBwkGetArg("Ctx"), S_OK);
}

// One recorded request for the ticket page shows that the earlier steps went through, that the
// failure comes from this page and that it is not tried again. The ticket starts as "old", so the
// failure must also clear it.
TEST_F(LoginTicket, RefusedTicketPageIsAFailure) {
  TicketServer s;
  ASSERT_TRUE(s.Start()) << s.log();
  ZEPUnicodeString ticket("old"), err, second;
  HRESULT hr = QVNSysGetLoginTicketAuth(ZEPUnicodeString(s.Origin().c_str()), ZEPUnicodeString(), ZEPUnicodeString("A"),
                                        ZEPUnicodeString("forbidden"), ticket, err, second);
  EXPECT_LT(hr, 0);
  EXPECT_TRUE(ticket.IsEmpty());
  EXPECT_EQ(With(s.Requests(), "/ticket/get").size(), 1u);
}

// The sign-on runs before anything is sent to the suite server, so a wrong password must leave
// that server's request list empty. Here the reason comes back as text in err, along with E_FAIL.
TEST_F(LoginTicket, FailedSignOnGivesErrorText) {
  kt7cas::CasServer cas;
  ASSERT_TRUE(cas.Start()) << cas.log();
  TicketServer s;
  ASSERT_TRUE(s.Start()) << s.log();
  ZEPUnicodeString ticket, err, second;
  HRESULT hr =
      QVNSysGetLoginTicket(ZEPUnicodeString(cas.Url("/cas/std/login").c_str()), ZEPUnicodeString(s.Origin().c_str()),
                           ZEPUnicodeString("alice"), ZEPUnicodeString("wrong password"), ZEPUnicodeString("A.B.C"),
                           ZEPUnicodeString("T"), ticket, err, second);
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_EQ(err.GetUTF8(), "Error: CAS Authentication failed");
  EXPECT_TRUE(ticket.IsEmpty());
  EXPECT_TRUE(s.Requests().empty());
}

TEST_F(LoginTicket, SignOnThenTicket) {
  kt7cas::CasServer cas;
  ASSERT_TRUE(cas.Start()) << cas.log();
  TicketServer s;
  ASSERT_TRUE(s.Start("Role=A&Organization=B&Project=C")) << s.log();
  kt7cas::SecretWatch watch;
  ZEPUnicodeString ticket, err, second;
  // After a good sign-on the outcome has the same form as that of the ticket call alone: a result
  // of 1, the ticket filled in and an empty error text.
  HRESULT hr =
      QVNSysGetLoginTicket(ZEPUnicodeString(cas.Url("/cas/std/login").c_str()), ZEPUnicodeString(s.Origin().c_str()),
                           ZEPUnicodeString("alice"), ZEPUnicodeString(kt7cas::kAlicePassword),
                           ZEPUnicodeString("A.B.C"), ZEPUnicodeString("T"), ticket, err, second);
  EXPECT_EQ(hr, 1) << cas.log();
  std::vector<std::string> tickets = s.Tickets();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(ticket.GetUTF8(), tickets[0]);
  EXPECT_TRUE(err.IsEmpty());
  watch.Check("sign-on and ticket");
  traces_.Check(tickets);
}

// The context form: the "Ctx" argument as it is split and encoded.
struct ContextCase {
  const char* ctx;
  const char* body;
};

class ContextForms : public LoginTicket, public ::testing::WithParamInterface<ContextCase> {};

// Selecting the context alone sends a single POST and opens no session page first. A null tenant
// leaves the query empty, and success is S_OK here, not the 1 of the ticket calls.
TEST_P(ContextForms, BodyIsExact) {
  TicketServer s;
  ASSERT_TRUE(s.Start(GetParam().body)) << s.log();
  KT7SetProcessArgument("Ctx", GetParam().ctx);
  KT7SetProcessArgument("Url", s.Origin());
  EXPECT_EQ(QVNSysSetSecurityContext(nullptr, 0), S_OK);
  std::vector<std::string> req = s.Requests();
  ASSERT_EQ(req.size(), 1u) << s.log();
  EXPECT_TRUE(Has(req[0],
                  "\"path\": \"/common/wvkSecurityContextSelectionProcess.jsp\", \"query\": \"\", "
                  "\"body\": \"" +
                      std::string(GetParam().body) + "\""))
      << req[0];
}

// The text is split at the first two dots only, so "A.B.C.D" gives the project "C.D". A part that
// is absent drops its parameter, but Role is sent even when empty. Encoding comes after the split:
// "R&x=1.O" gives the role "R&x=1", sent as R%26x%3D1.
INSTANTIATE_TEST_SUITE_P(, ContextForms,
                         ::testing::Values(ContextCase{"Admin", "Role=Admin"},
                                           ContextCase{"Admin.Acme", "Role=Admin&Organization=Acme"},
                                           ContextCase{"Admin.Acme.P1", "Role=Admin&Organization=Acme&Project=P1"},
                                           ContextCase{"A.B.C.D", "Role=A&Organization=B&Project=C.D"},
                                           ContextCase{"", "Role="},
                                           ContextCase{"R&x=1.O", "Role=R%26x%3D1&Organization=O"}));

// Tries neither argument, then only Url, then only Ctx. Each must fail before any request is sent,
// which the empty request list confirms. An argument that is absent differs from one that is
// present but empty, since an empty Ctx is accepted in ContextForms.
TEST_F(LoginTicket, ContextNeedsBothArguments) {
  TicketServer s;
  ASSERT_TRUE(s.Start()) << s.log();
  EXPECT_EQ(QVNSysSetSecurityContext("T", 0), E_FAIL);
  KT7SetProcessArgument("Url", s.Origin());
  EXPECT_EQ(QVNSysSetSecurityContext("T", 0), E_FAIL);
  KT7RemoveProcessArgument("Url");
  KT7SetProcessArgument("Ctx", "A");
  EXPECT_EQ(QVNSysSetSecurityContext("T", 0), E_FAIL);
  EXPECT_TRUE(s.Requests().empty());
  // Unreachable: E_FAIL.
  KT7SetProcessArgument("Url", "http://127.0.0.1:" + std::to_string(kt7test::FreePort()));
  EXPECT_EQ(QVNSysSetSecurityContext("T", 0), E_FAIL);
}

// --- the REST client ---

class RestClient : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so the cases can count on a started
  // server.
  void SetUp() override { ASSERT_TRUE(s_.Start()) << s_.log(); }
  ZEPUnicodeString Url(const char* path) { return ZEPUnicodeString((s_.Origin() + path).c_str()); }
  // Reads piece by piece while the result is 0, which means that more may follow; 1 marks the end
  // and a negative value a failure. A piece is appended before the result is looked at, so data
  // that arrives with the final result is kept. The caller owns each piece and must free it, and
  // free accepts null.
  static std::string ReadAll(QVNSysRestClient& c, HRESULT* last = nullptr) {
    std::string out;
    HRESULT hr;
    do {
      char* piece = nullptr;
      LONGLONG n = 0;
      hr = c.ReadResponseBody(&piece, n);
      if (piece) out.append(piece, static_cast<size_t>(n));
      free(piece);
    } while (hr == 0);
    if (last) *last = hr;
    return out;
  }
  TicketServer s_;
};

// Walks one client through its states: 0 idle, 1 begun, 2 ended, and back to 0 with Reset. A call
// that does not fit the state gives E_ABORT, and the state checks in between show that such a call
// does not move the client on.
TEST_F(RestClient, StateSequenceWithBody) {
  QVNSysRestClient c;
  EXPECT_EQ(c.GetState(), 0);
  DWORD n = 3;
  ZEPUnicodeString cat, key;
  bool flag = true;
  char* h = nullptr;
  LONGLONG hn = 0;
  char* b = nullptr;
  LONGLONG bn = 0;
  // Idle: nothing but a begin.
  EXPECT_EQ(c.WriteRequestBody("abc", n), E_ABORT);
  EXPECT_EQ(c.EndRequest(), E_ABORT);
  EXPECT_EQ(c.GetError(cat, key, &flag), E_ABORT);
  EXPECT_EQ(c.GetResponseHeaders(&h, &hn, 0, ZEPUnicodeString()), E_ABORT);
  EXPECT_EQ(c.ReadResponseBody(&b, bn), E_ABORT);
  EXPECT_EQ(c.GetState(), 0);

  // Each header string carries its own line end, and the count is passed separately because the
  // array has no terminator.
  ZEPUnicodeString headers[] = {ZEPUnicodeString("X-One: 1\r\n"), ZEPUnicodeString("Content-Type: text/x-kt7\r\n")};
  ASSERT_GE(c.BeginSyncRequestWithBody(Url("/echo"), QVNSysRestClient::PUT, headers, 2), 0);
  EXPECT_EQ(c.GetState(), 1);
  // Begun: writing and the error pair, not the answer.
  EXPECT_EQ(c.GetResponseHeaders(&h, &hn, 0, ZEPUnicodeString()), E_ABORT);
  EXPECT_EQ(c.ReadResponseBody(&b, bn), E_ABORT);
  EXPECT_GE(c.GetError(cat, key, &flag), 0);
  EXPECT_EQ(c.BeginSyncRequestWithBody(Url("/echo"), QVNSysRestClient::PUT), E_ABORT);
  // n is set to the length of the piece before each write. The pieces of 5 and 6 bytes must reach
  // the server as one body of 11, "hello world".
  n = 5;
  EXPECT_GE(c.WriteRequestBody("hello", n), 0);
  n = 6;
  EXPECT_GE(c.WriteRequestBody(" world", n), 0);
  EXPECT_GE(c.EndRequest(), 0);
  EXPECT_EQ(c.GetState(), 2);
  // Ended: no more writing, the answer readable.
  n = 1;
  EXPECT_EQ(c.WriteRequestBody("x", n), E_ABORT);
  EXPECT_EQ(c.EndRequest(), E_ABORT);
  HRESULT last = 0;
  std::string body = ReadAll(c, &last);
  EXPECT_EQ(last, 1);
  EXPECT_TRUE(Has(body, "\"method\": \"PUT\"")) << body;
  EXPECT_TRUE(Has(body, "\"body\": \"hello world\"")) << body;
  EXPECT_TRUE(Has(body, "\"X-One\": \"1\"")) << body;
  EXPECT_TRUE(Has(body, "\"Content-Type\": \"text/x-kt7\"")) << body;
  // One header by name, then all of them (an empty name is none).
  ASSERT_GE(c.GetResponseHeaders(&h, &hn, 65535, ZEPUnicodeString("X-Echo")), 0);
  ASSERT_NE(h, nullptr);
  // Compares the first three characters only, so anything after the value in the buffer does not
  // matter. The length comes from hn, without relying on a terminating null.
  EXPECT_EQ(std::string(h, static_cast<size_t>(hn)).substr(0, 3), "yes");
  free(h);
  // Cleared so that the null check after the next call proves that call supplied a new buffer, and
  // so that the freed pointer is not used again.
  h = nullptr;
  ASSERT_GE(c.GetResponseHeaders(&h, &hn, 22, ZEPUnicodeString()), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(Has(std::string(h, static_cast<size_t>(hn)), "HTTP/1.1 200")) << std::string(h, static_cast<size_t>(hn));
  free(h);
  EXPECT_GE(c.GetError(cat, key, &flag), 0);

  EXPECT_EQ(c.Reset(), S_OK);
  EXPECT_EQ(c.GetState(), 0);
  EXPECT_EQ(c.ReadResponseBody(&b, bn), E_ABORT);
}

// An ended request blocks the next one until Reset, whichever verb it used. The answer is read
// before the Reset, because afterwards the client is idle and reading gives E_ABORT.
TEST_F(RestClient, WithoutBodyTwiceNeedsReset) {
  QVNSysRestClient c;
  EXPECT_GE(c.SyncRequestWithoutBody(Url("/echo"), QVNSysRestClient::DELETE), 0);
  EXPECT_EQ(c.GetState(), 2);
  EXPECT_EQ(c.SyncRequestWithoutBody(Url("/echo"), QVNSysRestClient::GET), E_ABORT);
  EXPECT_TRUE(Has(ReadAll(c), "\"method\": \"DELETE\""));
  ASSERT_EQ(c.Reset(), S_OK);
  EXPECT_GE(c.SyncRequestWithoutBody(Url("/echo"), QVNSysRestClient::GET), 0);
  EXPECT_TRUE(Has(ReadAll(c), "\"method\": \"GET\""));
}

// Every method number and the verb the server sees; any other number is GET.
TEST_F(RestClient, MethodVerbs) {
  const std::vector<std::pair<int, const char*>> cases = {{0, "GET"},   {1, "POST"}, {2, "PUT"}, {3, "DELETE"},
                                                          {4, "PATCH"}, {7, "GET"},  {-1, "GET"}};
  for (const auto& m : cases) {
    QVNSysRestClient c;
    ASSERT_GE(c.BeginSyncRequestWithBody(Url("/echo"), static_cast<QVNSysRestClient::Method_t>(m.first)), 0);
    // Only POST, PUT and PATCH write a body. The other numbers go from begin straight to end,
    // which must work without any write.
    if (m.first == 1 || m.first == 2 || m.first == 4) {
      DWORD n = 2;
      EXPECT_GE(c.WriteRequestBody("{}", n), 0);
    }
    EXPECT_GE(c.EndRequest(), 0);
    std::string body = ReadAll(c);
    EXPECT_TRUE(Has(body, std::string("\"method\": \"") + m.second + "\"")) << m.first << ": " << body;
  }
}

// A refused begin must leave the state at 0, so the same client can still send a good request
// without a Reset. A null header array is refused only when the count says that there are headers
// in it.
TEST_F(RestClient, BadBeginsLeaveTheClientIdle) {
  QVNSysRestClient c;
  EXPECT_EQ(c.BeginSyncRequestWithBody(ZEPUnicodeString(), QVNSysRestClient::GET), E_INVALIDARG);
  EXPECT_EQ(c.SyncRequestWithoutBody(Url("/echo"), QVNSysRestClient::GET, nullptr, 2), E_INVALIDARG);
  EXPECT_EQ(c.GetState(), 0);
  // A count of 0 with no array is fine.
  EXPECT_GE(c.SyncRequestWithoutBody(Url("/echo"), QVNSysRestClient::GET, nullptr, 0), 0);
  EXPECT_EQ(c.GetState(), 2);
}

TEST_F(RestClient, FailuresAtEachState) {
  // An unreachable server: the failure shows at the latest on ending or on
  // the first read, and the error pair is there to ask for.
  std::string dead = "http://127.0.0.1:" + std::to_string(kt7test::FreePort()) + "/x";
  QVNSysRestClient c;
  HRESULT begin = c.BeginSyncRequestWithBody(ZEPUnicodeString(dead.c_str()), QVNSysRestClient::POST);
  // When a dead server is noticed is left open, so both branches are valid. If begin already
  // fails, the client stays idle. If it succeeds, EndRequest must move the state to 2 even when it
  // fails itself, and the error must show there or in the read.
  if (begin >= 0) {
    DWORD n = 4;
    c.WriteRequestBody("data", n);
    HRESULT end = c.EndRequest();
    EXPECT_EQ(c.GetState(), 2);
    HRESULT last = 0;
    ReadAll(c, &last);
    EXPECT_TRUE(end < 0 || last < 0) << end << " " << last;
    ZEPUnicodeString cat, key;
    bool flag = false;
    c.GetError(cat, key, &flag);
  } else {
    EXPECT_EQ(c.GetState(), 0);
  }
  // A server error status is a failure, not a success; the client has
  // still ended its request.
  QVNSysRestClient d;
  EXPECT_LT(d.SyncRequestWithoutBody(Url("/status/500"), QVNSysRestClient::GET), 0);
  EXPECT_EQ(d.GetState(), 2);
  HRESULT last = 0;
  ReadAll(d, &last);
  EXPECT_NE(last, 0);
  ZEPUnicodeString cat, key;
  bool flag = true;
  EXPECT_GE(d.GetError(cat, key, &flag), 0);
}

// Copies are handles on one shared request: b writes the body, c ends it, and both still work
// after a is deleted. Reset affects only the handle it is called on, so c returns to 0 while b
// stays at 2.
TEST_F(RestClient, CopiesShareOneObject) {
  QVNSysRestClient* a = new QVNSysRestClient;
  ASSERT_GE(a->BeginSyncRequestWithBody(Url("/echo"), QVNSysRestClient::POST), 0);
  QVNSysRestClient b;
  b = *a;
  QVNSysRestClient c(*a);
  EXPECT_EQ(b.GetState(), 1);
  DWORD n = 3;
  EXPECT_GE(b.WriteRequestBody("abc", n), 0);
  delete a;  // the copies keep the object
  EXPECT_GE(c.EndRequest(), 0);
  EXPECT_TRUE(Has(ReadAll(c), "\"body\": \"abc\""));
  // Assigning a handle to itself, or to another handle on the same object, must not release the
  // object that is still in use.
  b = b;
  b = c;
  EXPECT_EQ(b.GetState(), 2);
  ASSERT_EQ(c.Reset(), S_OK);  // c moves on; b keeps the old object
  EXPECT_EQ(b.GetState(), 2);
  EXPECT_EQ(c.GetState(), 0);
}

}  // namespace
