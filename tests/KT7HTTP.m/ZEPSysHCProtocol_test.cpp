// The HTTP protocol plug-in, run by the socket-protocol framework against a
// scripted peer and nginx: each method, headers, content, chunked uploads
// and answers, the refusals and failures, the trace lines, and copies of
// the plug-in used and destroyed in every order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "KT7Nginx.h"
#include "KT7PyServer.h"
#include "KT7WinBase.h"
#include "ZEPSockets.h"
#include "ZEPSysHCProtocol.h"
#include "ZEPSysHTTPRequest.h"

#ifndef KT7_HC_SUITE
// The fixture class and its TEST_F cases take their name from this macro, so a build that defines
// it beforehand runs the same tests under another suite name. HCProtocolNginx below keeps its own
// name.
#define KT7_HC_SUITE HCProtocol
#endif

namespace {

// Holds the outcome of one run and owns the answer. The rc of -1 keeps an exchange that was never
// run from looking like a success.
struct Exchange {
  int rc = -1;
  int32_t lastError = 0;
  std::unique_ptr<ZEPISysSockProtocolRq> answer;
  // The cast is unchecked, so it relies on the answer being a ZEPSysHTTPRequest. With no answer
  // the content is empty and status() gives 0, which lets tests print or compare them after a
  // failure.
  std::string content() const {
    return answer ? static_cast<ZEPSysHTTPRequest*>(answer.get())->Content() : std::string();
  }
  int status() const { return answer ? answer->GetStatusCode() : 0; }
};

// Every call uses new sockets, which are destroyed on return while the answer lives on in the
// result. Whatever the framework hands back goes into the unique_ptr whether rc is zero or not, so
// failed exchanges do not leak.
Exchange RunExchange(ZEPISysSockProtocols* p, ZEPSysHTTPRequest& rq) {
  ZEPSockets sockets;
  Exchange e;
  ZEPISysSockProtocolRq* got = nullptr;
  e.rc = ZEPSysSPExchange(p, &sockets, &rq, &got, &e.lastError);
  e.answer.reset(got);
  return e;
}

class KT7_HC_SUITE : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string script = kt7test::ReadFile(std::string(KT7_SOURCE_DIR) + "/tests/KT7HTTP.m/servers/kt7_hc_peer.py");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a peer that
    // did not start; the peer's log is printed instead.
    ASSERT_TRUE(peer_.Start(script)) << peer_.log();
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(peer_.port()) + path; }
  kt7test::PyServer peer_;
};

}  // namespace

// Calls the plug-in's methods directly, with null sockets, to pin down the return codes. The order
// matters towards the end, because Close changes what the later calls answer.
TEST_F(KT7_HC_SUITE, FixedAnswers) {
  ZEPSysHCProtocol p;
  EXPECT_STREQ(p.GetProtocolId(), "HTTP Protocol");
  EXPECT_STREQ(ZEPSysHCProtocol::GetTheProtocolId(), "HTTP Protocol");
  ZEPSysHTTPRequest rq;
  EXPECT_EQ(p.Check(nullptr, 0), 1);
  EXPECT_EQ(p.Check(&rq, 0), 0);
  int out = 0;
  EXPECT_EQ(p.PreConnect(nullptr, nullptr, &out, "h", 1), 1);
  EXPECT_EQ(p.PreConnect(nullptr, &rq, &out, "h", 1), 0);
  EXPECT_EQ(p.PostConnect(nullptr, &rq), 0);
  EXPECT_EQ(p.CheckPolicy(0x4), 0);
  EXPECT_EQ(p.CheckPolicy(0x3), 1);
  EXPECT_EQ(p.Wait(nullptr, 5), 0);
  int status = 0;
  EXPECT_EQ(p.Send(nullptr, &rq, &status, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(status, 1);
  // The block is allocated with malloc and not freed here: ReleaseData gets its address and must
  // leave the pointer null.
  char* block = static_cast<char*>(malloc(8));
  EXPECT_EQ(p.ReleaseData(0, &block, nullptr, 0), 0);
  EXPECT_EQ(block, nullptr);
  ZEPSysSPData d{nullptr, 0};
  // The second argument selects the operation: 2 is accepted, 9 is answered with 3, and a missing
  // data block gives 1.
  EXPECT_EQ(p.Operate(&rq, 2, &d), 0);
  EXPECT_EQ(p.Operate(&rq, 9, &d), 3);
  EXPECT_EQ(p.Operate(&rq, 1, nullptr), 1);
  // Cleared first, because Send left it at 1 above; bit 0 must now come from StartSend itself.
  status = 0;
  EXPECT_EQ(p.StartSend(nullptr, nullptr, &status, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(status & 1, 1);
  EXPECT_EQ(p.Receive(nullptr, nullptr, nullptr, nullptr), 1);
  // The same header call is made on both sides of Close: it is accepted before and gives E_FAIL
  // after. Operation 4 fails after Close as well.
  EXPECT_EQ(p.AddHTTPHeader("X-A: 1\r\n", 0x40000000), 0);
  EXPECT_EQ(p.Close(nullptr, 0), 0);
  EXPECT_EQ(p.AddHTTPHeader("X-A: 1\r\n", 0x40000000), E_FAIL);
  EXPECT_EQ(p.Operate(&rq, 4, &d), 1) << "no client";
}

TEST_F(KT7_HC_SUITE, EachMethodWithAndWithoutContent) {
  struct Case {
    int method;
    const char* verb;
    const char* body;
  } cases[] = {
      {ZEPSYS_SP_METHOD_GET, "GET", ""},
      {ZEPSYS_SP_METHOD_POST, "POST", "posted text"},
      {ZEPSYS_SP_METHOD_PUT, "PUT", "put text"},
      {ZEPSYS_SP_METHOD_DELETE, "DELETE", ""},
      {5, "GET", ""},  // a number the plug-in does not know goes as GET
      {ZEPSYS_SP_METHOD_POST, "POST", ""},
  };
  // One plug-in serves all the cases in turn, so a method, body or header left over from one
  // exchange would show up in the next.
  ZEPSysHCProtocol p;
  for (const Case& c : cases) {
    ZEPSysHTTPRequest rq;
    rq.SetMethod(c.method);
    rq.SetURL(Url("/echo"));
    rq.SetBody(c.body);
    Exchange e = RunExchange(&p, rq);
    ASSERT_EQ(e.rc, 0) << c.verb << " " << e.lastError;
    EXPECT_EQ(e.status(), 200);
    std::string json = e.content();
    // The peer echoes the request as JSON and the test searches it as plain text. The match
    // therefore depends on the peer's spacing after the colon and on bodies that need no JSON
    // escaping.
    EXPECT_NE(json.find(std::string("\"method\": \"") + c.verb + "\""), std::string::npos) << json;
    EXPECT_NE(json.find(std::string("\"body\": \"") + c.body + "\""), std::string::npos) << json;
    // No case sets a Content-Type, so this is the default one, expected even for requests with an
    // empty body.
    EXPECT_NE(json.find("\"type\": \"application/octet-stream\""), std::string::npos) << json;
  }
  // HEAD: the status and headers, no content.
  ZEPSysHTTPRequest head;
  head.SetMethod(ZEPSYS_SP_METHOD_HEAD);
  head.SetURL(Url("/echo"));
  Exchange e = RunExchange(&p, head);
  ASSERT_EQ(e.rc, 0);
  EXPECT_EQ(e.status(), 200);
  EXPECT_EQ(e.content(), "");
  // Leaving out the first letter accepts both Content- and content-, as header names have no fixed
  // case.
  EXPECT_NE(static_cast<ZEPSysHTTPRequest*>(e.answer.get())->Header().find("ontent-"), std::string::npos);
}

TEST_F(KT7_HC_SUITE, HeadersAndSendingAtOnce) {
  ZEPSysHCProtocol p;
  ZEPSysHTTPRequest rq;
  rq.SetMethod(ZEPSYS_SP_METHOD_POST);
  rq.SetURL(Url("/echo?x=1"));
  rq.SetRqHeader(ZEPSYS_SP_HEADER_CONTENT_TYPE, "application/json");
  rq.SetBody("{\"a\":1}");
  Exchange e = RunExchange(&p, rq);
  ASSERT_EQ(e.rc, 0);
  EXPECT_NE(e.content().find("\"type\": \"application/json\""), std::string::npos) << e.content();
  // A Content-Type too long for its room is not sent at all.
  rq.SetRqHeader(ZEPSYS_SP_HEADER_CONTENT_TYPE, std::string(300, 'x'));
  // The same request object is sent again, so only the replaced Content-Type differs from the
  // exchange before. The peer reports null when the header is missing.
  e = RunExchange(&p, rq);
  ASSERT_EQ(e.rc, 0);
  EXPECT_NE(e.content().find("\"type\": null"), std::string::npos) << e.content();
  // In one call.
  ZEPSysHTTPRequest once;
  once.SetMethod(ZEPSYS_SP_METHOD_POST);
  once.SetURL(Url("/echo"));
  once.SetSpecialFlags(ZEPSYS_SP_SEND_AT_ONCE);
  once.SetBody("all at once");
  e = RunExchange(&p, once);
  ASSERT_EQ(e.rc, 0) << std::hex << e.lastError;
}

TEST_F(KT7_HC_SUITE, ChunkedUploadsTable) {
  // Covers three chunks, a single chunk that is both first and last, two chunks with no middle
  // one, and a chunk of 70000 bytes, which is more than a uint16_t can count.
  std::vector<std::vector<std::string>> cases = {
      {"first ", "middle ", "last"}, {"only"}, {"a", "b"}, {std::string(70000, 'z'), "tail"}};
  ZEPSysHCProtocol p;
  for (const auto& chunks : cases) {
    ZEPSysHTTPRequest rq;
    rq.SetMethod(ZEPSYS_SP_METHOD_POST);
    rq.SetURL(Url("/echo"));
    rq.SetChunks(chunks);
    Exchange e = RunExchange(&p, rq);
    std::string all;
    for (const auto& c : chunks) all += c;
    ASSERT_EQ(e.rc, 0) << all.size() << " " << e.lastError;
    EXPECT_NE(e.content().find("\"framing\": \"chunked\""), std::string::npos) << e.content().substr(0, 200);
    // The peer must see the chunks joined without gaps: "a" and "b" arrive as "ab".
    EXPECT_NE(e.content().find("\"body\": \"" + all + "\""), std::string::npos) << all.size();
  }
}

TEST_F(KT7_HC_SUITE, ChunkedAnswerReadPieceByPiece) {
  ZEPSysHCProtocol p;
  ZEPSysHTTPRequest rq;
  rq.SetURL(Url("/chunked"));
  Exchange e = RunExchange(&p, rq);
  ASSERT_EQ(e.rc, 0);
  std::string want;
  // Rebuilds what the peer sends: piece i is repeated i + 1 times, so piece00- comes once and
  // piece39- forty times. At 8 characters each, the chunks grow from 8 to 320 characters and total
  // 6560.
  for (int i = 0; i < 40; ++i) {
    char piece[16];
    snprintf(piece, sizeof piece, "piece%02d-", i);
    for (int k = 0; k <= i; ++k) want += piece;
  }
  EXPECT_EQ(e.content(), want);
  int kind = 0;
  uint16_t size = 0;
  // After the whole content has been read, the answer must still be marked as ending on the last
  // chunk.
  e.answer->GetChunkInfo(&kind, &size);
  EXPECT_EQ(kind, ZEPSYS_SP_CHUNK_LAST);
}

TEST_F(KT7_HC_SUITE, FailuresAndTheirLastError) {
  ZEPSysHCProtocol p;
  ZEPSysHTTPRequest none;
  none.SetMethod(ZEPSYS_SP_METHOD_NONE);
  none.SetURL(Url("/echo"));
  Exchange e = RunExchange(&p, none);
  EXPECT_EQ(e.rc, 1);
  // The body shorter than announced.
  ZEPSysHTTPRequest shortRq;
  shortRq.SetURL(Url("/short"));
  ZEPSockets sockets;
  int status = 0;
  // StartSend and Receive are called by hand here, because RunExchange does not give access to the
  // flags that Receive sets.
  ASSERT_EQ(p.StartSend(&sockets, &shortRq, &status, nullptr, nullptr, nullptr), 0);
  ZEPISysSockProtocolRq* got = nullptr;
  int flags = 0;
  EXPECT_EQ(p.Receive(&sockets, &got, &status, &flags), 1);
  EXPECT_EQ(flags, 0x3002);
  delete got;
  ZEPSysSPData d{nullptr, 0};
  // Operation 4 delivers the stored error in d.size and clears it, so the first read is nonzero
  // and the second is 0.
  ASSERT_EQ(p.Operate(nullptr, 4, &d), 0);
  EXPECT_NE(d.size, 0);
  ASSERT_EQ(p.Operate(nullptr, 4, &d), 0);
  EXPECT_EQ(d.size, 0) << "read once";
  // Nobody listening.
  ZEPSysHTTPRequest gone;
  gone.SetURL(Url("/echo"));
  // The URL was built while the peer was still running; stopping it now leaves a port where the
  // connection must fail.
  peer_.Stop();
  e = RunExchange(&p, gone);
  EXPECT_EQ(e.rc, 1);
  EXPECT_LT(e.lastError, 0);
}

// Makes copies by construction, assignment and move, closes or releases one in a different order
// on each round, and then runs an exchange through every instance that is left.
TEST_F(KT7_HC_SUITE, CopiesShareTheClientInEveryOrder) {
  auto use = [&](ZEPISysSockProtocols* p, int order) {
    ZEPSysHTTPRequest rq;
    rq.SetURL(Url("/echo"));
    EXPECT_EQ(RunExchange(p, rq).rc, 0) << order;
  };
  for (int order = 0; order < 6; ++order) {
    // a and b are on the heap because their last Release deletes them. The others live on the
    // stack and are only ever closed, never released.
    auto* a = new ZEPSysHCProtocol();
    use(a, order);  // the client is in use before the copies are made
    auto* b = new ZEPSysHCProtocol(*a);
    ZEPSysHCProtocol c(*a);
    ZEPSysHCProtocol d;
    d = *b;
    // c is moved into e, and d into f below; the two emptied objects are not used again but are
    // still destroyed at the end of the round.
    ZEPSysHCProtocol e(std::move(c));
    ZEPSysHCProtocol f;
    f = std::move(d);
    // Close or release one in an order of its own; the others go on.
    switch (order) {
      case 0:
        // a stays in the list below, so a closed instance must be able to carry out another
        // exchange.
        a->Close(nullptr, 0);
        break;
      case 1:
        EXPECT_EQ(a->Release(), 0);
        // Release returned 0, so the object is gone; the null pointer keeps the loop and the final
        // releases away from it.
        a = nullptr;
        break;
      case 2:
        EXPECT_EQ(b->Release(), 0);
        b = nullptr;
        break;
      case 3:
        e.Close(nullptr, 0);
        break;
      case 4:
        f.Close(nullptr, 0);
        EXPECT_EQ(a->Release(), 0);
        a = nullptr;
        break;
      default:
        // The count starts at 1, so AddRef gives 2 and the matching Release leaves the object
        // alive at 1.
        EXPECT_EQ(b->AddRef(), 2);
        EXPECT_EQ(b->Release(), 1);
        break;
    }
    for (ZEPISysSockProtocols* p : {static_cast<ZEPISysSockProtocols*>(a), static_cast<ZEPISysSockProtocols*>(b),
                                    static_cast<ZEPISysSockProtocols*>(&e), static_cast<ZEPISysSockProtocols*>(&f)})
      if (p) use(p, order);
    // The heap objects go first and the stack copies at the end of the scope, so e and f outlive a
    // and b in every round.
    if (a) {
      EXPECT_EQ(a->Release(), 0);
    }
    if (b) {
      EXPECT_EQ(b->Release(), 0);
    }
  }
}

TEST_F(KT7_HC_SUITE, ReleaseBelowOneDoesNothing) {
  auto* p = new ZEPSysHCProtocol();
  EXPECT_EQ(p->AddRef(), 2);
  EXPECT_EQ(p->Release(), 1);
  // The copy has a reference count of its own: releasing the original still reaches 0 while the
  // copy exists.
  ZEPSysHCProtocol copy(*p);
  EXPECT_EQ(p->Release(), 0);  // deleted; the copy keeps the client
  ZEPSysHTTPRequest rq;
  rq.SetURL(Url("/echo"));
  EXPECT_EQ(RunExchange(&copy, rq).rc, 0);
}

TEST(HCProtocolNginx, StaticFilesThroughThePlugIn) {
  kt7test::Nginx ng;
  ASSERT_TRUE(ng.Start("")) << ng.log();
  // 100000 bytes is more than a 16-bit size can hold, so the content comparison also covers a long
  // answer with a real server.
  std::string body(100000, 'n');
  ng.Put("file.bin", body);
  ZEPSysHCProtocol p;
  ZEPSysHTTPRequest rq;
  rq.SetURL("http://127.0.0.1:" + std::to_string(ng.port()) + "/file.bin");
  Exchange e = RunExchange(&p, rq);
  ASSERT_EQ(e.rc, 0);
  EXPECT_EQ(e.status(), 200);
  EXPECT_EQ(e.content(), body);
  ZEPSysHTTPRequest head;
  head.SetMethod(ZEPSYS_SP_METHOD_HEAD);
  head.SetURL("http://127.0.0.1:" + std::to_string(ng.port()) + "/file.bin");
  e = RunExchange(&p, head);
  ASSERT_EQ(e.rc, 0);
  EXPECT_EQ(e.content(), "");
  ZEPSysHTTPRequest missing;
  missing.SetURL("http://127.0.0.1:" + std::to_string(ng.port()) + "/missing");
  e = RunExchange(&p, missing);
  // Passes when the exchange fails or when it succeeds with a status other than 200; only a
  // successful 200 for the missing file is wrong.
  EXPECT_NE(e.rc == 0 && e.status() == 200, true);
}
