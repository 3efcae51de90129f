// Binary-packet mode of the communication object against the scripted peer
// of servers/kt7_sidl_peer.py: the request layout byte by byte, the
// first-chunk URL, packets and flags, round trips with and without
// compression, error packets, typed readers over answers cut anywhere, and
// hostile answers that must give clean errors.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "KT7CommTestSupport.h"
#include "KT7PyServer.h"
#include "KT7TestSupport.h"
#include "QVNBwkBlockCache.h"
#include "QVNBwkDico.h"
#include "QVNSysAsyncObject.h"
#include "QVNSysHTTPCommunication.h"
#include "ZEPHttpDriver.h"
#include "ZEPSysCompress.h"
#include "ZEPSysCookie.h"
#include "ZEPThreadHttpDownload.h"

using kt7comm_test::CommRef;
using kt7comm_test::Header;
using kt7comm_test::Pattern;

namespace {

uint32_t BE(const std::string& s, size_t at) {
  auto p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint32_t LE(const std::string& s, size_t at) {
  uint32_t v;
  memcpy(&v, s.data() + at, 4);
  return v;
}
std::string PutBE(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}
std::string PutLE(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
// An answer packet as the format has it.
std::string Packet(const std::string& data, int kind = 1, int status = 0, uint32_t flags = 0, int64_t real = -1,
                   uint32_t h = 16) {
  std::string p = PutBE(h) + PutBE(static_cast<uint32_t>(data.size())) + PutLE(static_cast<uint32_t>(kind)) +
                  PutLE(static_cast<uint32_t>(status)) + PutLE(flags) +
                  PutLE(static_cast<uint32_t>(real < 0 ? data.size() : real));
  if (h > 16) p += std::string(h - 16, '\0');
  return p + data;
}

class Sidl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.Start(
        kt7test::ReadFile(std::string(KT7_SOURCE_DIR) + "/tests/KT7HTTP.m/communication/servers/kt7_sidl_peer.py")))
        << peer_.log();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(peer_.port()) + "/svc"; }

  // A dictionary whose values live as long as the fixture.
  QVNBwkDico& Dico(std::vector<std::pair<std::string, std::string>> entries) {
    dico_ = QVNBwkDico();
    texts_.clear();
    texts_.reserve(entries.size());
    for (auto& [k, v] : entries) {
      texts_.push_back(v);
      dico_.Insert(k.c_str(), const_cast<char*>(texts_.back().c_str()));
    }
    return dico_;
  }

  // Begins a SIDL request with the given parameters.
  HRESULT Begin(QVNSysHTTPCommunication* c, const std::string& params,
                std::vector<std::pair<std::string, std::string>> extra = {}) {
    c->SetUrl(Base().c_str());
    c->SetMethod("POST");
    HRESULT hr = c->BeginRequest();
    if (hr != 0) return hr;
    extra.push_back({"SIDLHTTPParameters", params});
    if (std::none_of(extra.begin(), extra.end(), [](auto& e) { return e.first == "SidlProcessorClass"; }))
      extra.push_back({"SidlProcessorClass", "P"});
    return c->SetConnectionParameters(&Dico(extra));
  }

  // The last request the peer saw: body, URL, chunk sizes.
  std::string Last(std::string* url = nullptr, std::string* chunks = nullptr, std::string* headers = nullptr) {
    CommRef get(new QVNSysHTTPCommunication(0));
    std::string body;
    get->SetUrl(("http://127.0.0.1:" + std::to_string(peer_.port()) + "/last").c_str());
    get->SetMethod("GET");
    get->BeginRequest();
    get->SetOptions(QVNSYSHTTPCOMMUNICATION_OPTION_SKIP_CHECKS, nullptr, 0);
    get->EndRequest();
    body = kt7comm_test::ReadAll(get.get(), nullptr);
    if (url) *url = Header(get.get(), "X-Last-Url");
    if (chunks) *chunks = Header(get.get(), "X-Last-Chunks");
    if (headers) *headers = Header(get.get(), "X-Last-Headers");
    return body;
  }

  // Reads everything the answer serves, in reads of `piece` bytes.
  static std::string ReadAnswer(QVNSysHTTPCommunication* c, HRESULT* last, DWORD piece = 70000) {
    std::string out;
    std::vector<char> buffer(piece);
    for (;;) {
      DWORD n = piece;
      HRESULT hr = c->Read(buffer.data(), &n);
      out.append(buffer.data(), n);
      if (hr != 0 || n == 0) {
        if (last) *last = hr;
        return out;
      }
    }
  }

  kt7test::PyServer peer_;
  QVNBwkDico dico_;
  std::vector<std::string> texts_;
};

TEST_F(Sidl, RequestLayoutOfASinglePacket) {
  for (bool compressible : {true, false}) {
    SCOPED_TRACE(compressible);
    std::string payload = compressible ? std::string(100, 'a') : Pattern(100, 1);
    CommRef c(new QVNSysHTTPCommunication(0));
    ASSERT_EQ(Begin(c.get(), "&Mode=echo", {{"LogonUserName", "u s&r"}}), 0);
    EXPECT_TRUE(c->IsSIDLMode());
    ASSERT_EQ(c->Write(payload.data(), 100), 0);
    ASSERT_EQ(c->EndRequest(), 0);
    HRESULT last = 0;
    EXPECT_EQ(ReadAnswer(c.get(), &last), payload);
    std::string url, chunks, headers;
    std::string body = Last(&url, &chunks, &headers);
    EXPECT_EQ(url, "/svc/SidlChunked?cmd=Sidl+Request&LogonUser=u%20s%26r&ProcName=P&Mode=echo");
    EXPECT_EQ(chunks, "length:" + std::to_string(body.size()));  // one single POST
    EXPECT_NE(headers.find("accept-encoding=SIDL"), std::string::npos) << headers;
    EXPECT_NE(headers.find("content-encoding=application/octet-stream"), std::string::npos) << headers;
    ASSERT_GE(body.size(), 45u);
    EXPECT_EQ(BE(body, 0), 1u + 36);
    uint32_t sent = BE(body, 4);
    EXPECT_EQ(body.size(), 45u + sent);
    EXPECT_EQ(LE(body, 8), 1u);
    EXPECT_EQ(LE(body, 12), 1u);  // the first packet
    EXPECT_EQ(LE(body, 16), compressible ? 1u : 0u);
    EXPECT_EQ(LE(body, 20), 100u);
    EXPECT_EQ(LE(body, 24), 4u);
    EXPECT_EQ(LE(body, 28), 15000u);
    EXPECT_EQ(LE(body, 32), 1u);
    EXPECT_EQ(body[36], 'P');
    EXPECT_EQ(LE(body, 37), 0x1000000u | 0x2000000u | 0x100000u);
    EXPECT_EQ(LE(body, 41), 0u);
    if (compressible) {
      EXPECT_LT(sent, 100u);
      char out[100];
      ULONGLONG n = sizeof out;
      ASSERT_EQ(ZEPSysUncompress(body.data() + 45, sent, out, &n), 0);
      EXPECT_EQ(std::string(out, n), payload);
    } else {
      EXPECT_EQ(sent, 100u);
      EXPECT_EQ(body.substr(45), payload);
    }
  }
}

TEST_F(Sidl, StreamedPacketsAreNumberedAndOnlyTheLastIsMarked) {
  CommRef c(new QVNSysHTTPCommunication(1));
  ASSERT_EQ(Begin(c.get(), "&Mode=echo",
                  {{"MaxPacketSize", "1000"},
                   {"IsPingOn", "NO"},
                   {"CompressionTrigger", "999999"},
                   {"AuthorizedCompressionTrigger", "1"},
                   {"MaxServerPacketSize", "4096"}}),
            0);
  std::string payload = Pattern(4500, 2);
  for (size_t i = 0; i < payload.size(); i += 700) {
    size_t n = std::min<size_t>(700, payload.size() - i);
    ASSERT_EQ(c->Write(payload.data() + i, static_cast<DWORD>(n)), 0);
  }
  ASSERT_EQ(c->EndRequest(), 0);
  HRESULT last = 0;
  EXPECT_EQ(ReadAnswer(c.get(), &last), payload);
  std::string chunks;
  std::string body = Last(nullptr, &chunks);
  // Packets of 1000 bytes (45 of header), one HTTP chunk each.
  size_t pos = 0;
  uint32_t number = 0;
  std::string got, sizes;
  while (pos < body.size()) {
    ++number;
    uint32_t sent = BE(body, pos + 4);
    EXPECT_EQ(LE(body, pos + 12), number);
    EXPECT_EQ(LE(body, pos + 16), 0u);
    EXPECT_EQ(LE(body, pos + 41), 999999u);
    uint32_t flags = LE(body, pos + 37);
    bool isLast = pos + 45 + sent == body.size();
    EXPECT_EQ(flags & 0x1000000u, isLast ? 0x1000000u : 0u) << number;
    EXPECT_EQ(flags & 0x2000000u, 0u);  // no ping
    if (!isLast) {
      EXPECT_EQ(flags, 4096u);
    }
    got += body.substr(pos + 45, sent);
    if (!sizes.empty()) sizes += ",";
    sizes += std::to_string(45 + sent);
    pos += 45 + sent;
  }
  EXPECT_EQ(got, payload);
  EXPECT_EQ(chunks, sizes);
  EXPECT_EQ(number, 5u);
}

TEST_F(Sidl, LargePacketsGoOutInTheDriversPiecesWhateverTheWrites) {
  // Packets larger than one piece of the driver, whole or in parts of the
  // caller's writes: each packet's bytes leave in pieces of 65,515 bytes
  // counted from its head, one HTTP chunk each, as the packet would alone.
  const uint32_t packetSize = 300000;
  struct Case {
    size_t size;
    size_t write;
  } cases[] = {{1u << 20, 1u << 20},
               {1u << 20, 100000},
               {2 * (packetSize - 45), packetSize - 45},
               {700001, 7},
               // The write that fills a packet ends inside, at, or just past
               // a piece that earlier writes began.
               {1u << 20, 65515},
               {1u << 20, 65470},
               {1u << 20, 65516},
               {3 * (packetSize - 45), 250000},
               {1u << 20, 131029}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.size) + " in writes of " + std::to_string(k.write));
    CommRef c(new QVNSysHTTPCommunication(0));
    ASSERT_EQ(Begin(c.get(), "&Mode=echo",
                    {{"MaxPacketSize", std::to_string(packetSize)},
                     {"CompressionTrigger", "2000000000"},
                     {"AuthorizedCompressionTrigger", "1"}}),
              0);
    std::string payload = Pattern(k.size, 9);
    for (size_t i = 0; i < payload.size(); i += k.write) {
      size_t n = std::min(k.write, payload.size() - i);
      ASSERT_EQ(c->Write(payload.data() + i, static_cast<DWORD>(n)), 0);
    }
    ASSERT_EQ(c->EndRequest(), 0);
    HRESULT last = 0;
    EXPECT_TRUE(ReadAnswer(c.get(), &last, 1 << 20) == payload);
    std::string chunks;
    std::string body = Last(nullptr, &chunks);
    size_t pos = 0;
    uint32_t number = 0;
    std::string got, sizes;
    while (pos + 45 <= body.size()) {
      ++number;
      uint32_t sent = BE(body, pos + 4);
      EXPECT_EQ(LE(body, pos + 12), number);
      EXPECT_EQ(LE(body, pos + 16), 0u);    // not compressed
      EXPECT_EQ(LE(body, pos + 20), sent);  // real size
      bool isLast = pos + 45 + sent == body.size();
      EXPECT_EQ(LE(body, pos + 37) & 0x1000000u, isLast ? 0x1000000u : 0u) << number;
      if (!isLast) {
        EXPECT_EQ(45 + sent, packetSize) << number;
      }
      got += body.substr(pos + 45, sent);
      for (size_t left = 45 + sent; left > 0;) {
        size_t piece = std::min<size_t>(left, 65515);
        if (!sizes.empty()) sizes += ",";
        sizes += std::to_string(piece);
        left -= piece;
      }
      pos += 45 + sent;
    }
    EXPECT_EQ(pos, body.size());
    EXPECT_TRUE(got == payload);
    EXPECT_EQ(chunks, sizes);
  }
}

TEST_F(Sidl, EachRequestOfOneObjectCutsItsPacketsByItsOwnSize) {
  // One object, requests of large, small and again large packets, and
  // plain bodies between them: each request's body and chunks are exactly
  // those a new object sends, whatever the requests before it. (A request
  // after a binary one starts from the binary mode's defaults: the new
  // object makes one binary request without body first.)
  CommRef kept(new QVNSysHTTPCommunication(0));
  struct Case {
    uint32_t packet;  // 0: plain mode
    size_t size;
    size_t write;
  } cases[] = {{300000, 1u << 20, 100000},
               {1000, 4500, 700},
               {0, 200000, 30000},
               {300000, 700000, 1u << 20},
               {600000, 2u << 20, 250000},
               {1000, 4500, 999},
               {0, 100, 100},
               {0x500000, 6u << 20, 1u << 20},
               {2000, 10000, 3000},
               {2000000000, 3u << 20, 1u << 20}};
  int round = 0;
  bool afterBinary = false;
  for (const Case& k : cases) {
    SCOPED_TRACE("request " + std::to_string(round++));
    std::string payload = Pattern(k.size, 7 + round);
    auto run = [&](QVNSysHTTPCommunication* c, std::string* body, std::string* chunks) {
      if (k.packet) {
        ASSERT_EQ(Begin(c, "&Mode=echo",
                        {{"MaxPacketSize", std::to_string(k.packet)},
                         {"CompressionTrigger", "2000000000"},
                         {"AuthorizedCompressionTrigger", "1"}}),
                  0);
      } else {
        c->SetUrl((Base() + "/plain").c_str());
        c->SetMethod("POST");
        ASSERT_EQ(c->BeginRequest(), 0);
      }
      for (size_t i = 0; i < payload.size(); i += k.write) {
        size_t n = std::min(k.write, payload.size() - i);
        ASSERT_EQ(c->Write(payload.data() + i, static_cast<DWORD>(n)), 0);
      }
      ASSERT_EQ(c->EndRequest(), 0);
      if (k.packet) {
        HRESULT last = 0;
        EXPECT_TRUE(ReadAnswer(c, &last, 1 << 20) == payload);
      } else {
        kt7comm_test::ReadAll(c, nullptr);
      }
      *body = Last(nullptr, chunks);
    };
    std::string body, chunks, freshBody, freshChunks;
    run(kept.get(), &body, &chunks);
    CommRef fresh(new QVNSysHTTPCommunication(0));
    if (afterBinary) {
      ASSERT_EQ(Begin(fresh.get(), "&Mode=echo"), 0);
      ASSERT_EQ(fresh->EndRequest(), 0);
      HRESULT last = 0;
      EXPECT_EQ(ReadAnswer(fresh.get(), &last), "");
    }
    afterBinary = k.packet != 0;
    run(fresh.get(), &freshBody, &freshChunks);
    EXPECT_TRUE(body == freshBody) << body.size() << " bytes against " << freshBody.size();
    EXPECT_EQ(chunks, freshChunks);
    if (!k.packet) {
      EXPECT_TRUE(body == payload);
      continue;
    }
    // No packet beyond the request's packet size.
    for (size_t pos = 0; pos + 8 <= body.size(); pos += 45 + BE(body, pos + 4))
      EXPECT_LE(45 + BE(body, pos + 4), k.packet);
  }
}

TEST_F(Sidl, RoundTripsWithAndWithoutCompression) {
  struct Case {
    size_t size;
    bool compressUp, compressDown;
    const char* chunk;
  } cases[] = {
      {0, false, false, "0"},         {1, true, false, "0"},           {1000, true, true, "3"},
      {65536, false, true, "4096"},   {1 << 20, true, true, "100000"}, {3 << 20, false, false, "0"},
      {64u << 20, false, false, "0"}, {64u << 20, true, true, "0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.size) + (k.compressUp ? " up" : "") + (k.compressDown ? " down" : ""));
    std::string payload = (k.size % 2) ? Pattern(k.size, 5) : std::string(k.size, 'z') + "";
    if (k.size >= 1000 && !k.compressUp) payload = Pattern(k.size, 7);
    CommRef c(new QVNSysHTTPCommunication(0));
    std::vector<std::pair<std::string, std::string>> extra;
    if (!k.compressUp) extra = {{"CompressionTrigger", "2000000000"}, {"AuthorizedCompressionTrigger", "1"}};
    std::string params =
        std::string("&Mode=echo&Chunk=") + k.chunk + "&PacketSize=300000" + (k.compressDown ? "&Compress=1" : "");
    ASSERT_EQ(Begin(c.get(), params, extra), 0);
    for (size_t i = 0; i < payload.size(); i += 1 << 20) {
      size_t n = std::min<size_t>(1 << 20, payload.size() - i);
      ASSERT_EQ(c->Write(payload.data() + i, static_cast<DWORD>(n)), 0);
    }
    ASSERT_EQ(c->EndRequest(), 0);
    HRESULT last = 0;
    std::string answer = ReadAnswer(c.get(), &last, 1 << 20);
    EXPECT_EQ(answer.size(), payload.size());
    EXPECT_TRUE(answer == payload);
    EXPECT_GE(last, 0);
  }
}

TEST_F(Sidl, TypedValuesTravelInMachineOrder) {
  CommRef c(new QVNSysHTTPCommunication(0));
  ASSERT_EQ(Begin(c.get(), "&Mode=echo&Chunk=3"), 0);
  ASSERT_EQ(c->WriteInt(-7), 0);
  ASSERT_EQ(c->WriteInt64(0x123456789ABCDEFll), 0);
  ASSERT_EQ(c->WriteDouble(2.5), 0);
  ASSERT_EQ(c->WriteString(ZEPUnicodeString("h\xC3\xA9llo")), 0);
  ASSERT_EQ(c->WriteString(ZEPUnicodeString("")), 0);
  ASSERT_EQ(c->EndRequest(), 0);
  int32_t i = 0;
  int64_t l = 0;
  double d = 0;
  ZEPUnicodeString s, empty("x");
  EXPECT_EQ(c->ReadInt(&i), 0);
  EXPECT_EQ(i, -7);
  EXPECT_EQ(c->ReadInt64(&l), 0);
  EXPECT_EQ(l, 0x123456789ABCDEFll);
  EXPECT_EQ(c->ReadDouble(&d), 0);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(c->ReadString(s), 0);
  EXPECT_EQ(s.GetUTF8(), "h\xC3\xA9llo");
  EXPECT_EQ(c->ReadString(empty), 0);
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(c->ReadInt(&i), E_FAIL);  // nothing left
  std::string body = Last();
  std::string want = PutLE(static_cast<uint32_t>(-7));
  int64_t l2 = 0x123456789ABCDEFll;
  double d2 = 2.5;
  want += std::string(reinterpret_cast<char*>(&l2), 8) + std::string(reinterpret_cast<char*>(&d2), 8) + PutLE(6) +
          "h\xC3\xA9llo" + PutLE(0);
  std::string sent = body.substr(45);
  if (LE(body, 16) == 1) {
    char out[256];
    ULONGLONG n = sizeof out;
    ASSERT_EQ(ZEPSysUncompress(sent.data(), static_cast<DWORD>(sent.size()), out, &n), 0);
    sent.assign(out, n);
  }
  EXPECT_EQ(sent, want);
}

TEST_F(Sidl, TypedReadersOverAnswersCutAtEveryByte) {
  std::string data = PutLE(42) + PutLE(5) + "hello";
  int64_t l = -3;
  data += std::string(reinterpret_cast<char*>(&l), 8);
  std::string answer = Packet(data.substr(0, 9)) + Packet(data.substr(9));
  for (size_t chunk = 1; chunk <= answer.size(); ++chunk) {
    SCOPED_TRACE(chunk);
    CommRef c(new QVNSysHTTPCommunication(0));
    ASSERT_EQ(Begin(c.get(), "&Mode=raw&Chunk=" + std::to_string(chunk) + "&Hex=" + Hex(answer)), 0);
    ASSERT_EQ(c->WriteInt(1), 0);
    ASSERT_EQ(c->EndRequest(), 0);
    int32_t i = 0;
    ZEPUnicodeString s;
    int64_t got = 0;
    EXPECT_EQ(c->ReadInt(&i), 0);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(c->ReadString(s), 0);
    EXPECT_EQ(s.GetUTF8(), "hello");
    EXPECT_EQ(c->ReadInt64(&got), 0);
    EXPECT_EQ(got, -3);
  }
  // The same answer ended early at every byte: a clean failure at the cut.
  for (size_t cut = 0; cut < answer.size(); ++cut) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    CommRef c(new QVNSysHTTPCommunication(0));
    ASSERT_EQ(Begin(c.get(), "&Mode=raw&Chunk=2&Hex=" + Hex(answer.substr(0, cut))), 0);
    ASSERT_EQ(c->WriteInt(1), 0);
    ASSERT_EQ(c->EndRequest(), 0);
    int32_t i = 0;
    ZEPUnicodeString s;
    int64_t got = 0;
    bool ok = c->ReadInt(&i) == 0 && c->ReadString(s) == 0 && c->ReadInt64(&got) == 0;
    EXPECT_FALSE(ok);
  }
}

TEST_F(Sidl, LargePacketsReadInSmallPiecesAndCutInsideTheirData) {
  // Packets larger than the pieces the answer arrives in are served as the
  // pieces come; an answer that ends inside a packet's data fails there,
  // after the bytes that did come, and never reads as a clean end.
  const std::string payload = Pattern(3u << 20, 11);
  const size_t packet = 1u << 20;
  struct Case {
    const char* name;
    size_t truncate;  // 0: the whole answer
    const char* chunk;
    DWORD read;
  } cases[] = {
      {"whole, small reads", 0, "65536", 7777},
      {"whole, reads larger than a packet", 0, "3000", 1500000},
      {"whole, one body", 0, "0", 4096},
      {"cut inside the second packet's data", packet + 24 + 500000, "65536", 7777},
      {"cut inside the second packet's head", packet + 24 + 10, "4096", 65536},
      {"cut one byte before the end", 3 * (packet + 24) - 1, "0", 100000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CommRef c(new QVNSysHTTPCommunication(0));
    std::string params = std::string("&Mode=echo&Chunk=") + k.chunk;
    if (k.truncate) params += "&Truncate=" + std::to_string(k.truncate);
    ASSERT_EQ(Begin(c.get(), params, {{"CompressionTrigger", "2000000000"}, {"AuthorizedCompressionTrigger", "1"}}), 0);
    for (size_t i = 0; i < payload.size(); i += packet)
      ASSERT_EQ(c->Write(payload.data() + i, static_cast<DWORD>(packet)), 0);
    ASSERT_EQ(c->EndRequest(), 0);
    HRESULT last = 0;
    std::string answer = ReadAnswer(c.get(), &last, k.read);
    if (!k.truncate) {
      EXPECT_GE(last, 0);
      EXPECT_EQ(answer.size(), payload.size());
      EXPECT_TRUE(answer == payload);
      continue;
    }
    EXPECT_LT(last, 0);
    EXPECT_LT(answer.size(), payload.size());
    EXPECT_GE(answer.size(), packet);  // the first packet came whole
    EXPECT_TRUE(payload.compare(0, answer.size(), answer) == 0);
    // Once failed, the object stays failed.
    char byte = 0;
    DWORD one = 1;
    EXPECT_EQ(c->Read(&byte, &one), E_FAIL);
  }
}

TEST_F(Sidl, AnswerPiecesGoBackToTheDownloadWorkersBlocks) {
  // The pieces of an answer are blocks of the download worker: once read,
  // each goes back to the workers' cache of blocks, whether it was served
  // where it lay or copied into the receive buffer, so that the next
  // pieces are filled in the same blocks. Freed instead, every piece of an
  // answer would be a block allocated and faulted in anew, and the cache
  // would stay empty. The answer comes in small and in large pieces, read
  // in small and large reads; each case in an object of its own.
  const std::string payload = Pattern(4u << 20, 13);
  struct Case {
    const char* chunk;
    DWORD read;
  } cases[] = {{"0", 1u << 20}, {"65536", 7777}, {"3000", 100000}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string("chunks of ") + k.chunk + ", reads of " + std::to_string(k.read));
    CommRef c(new QVNSysHTTPCommunication(0));
    ASSERT_EQ(Begin(c.get(), std::string("&Mode=echo&Chunk=") + k.chunk,
                    {{"CompressionTrigger", "2000000000"}, {"AuthorizedCompressionTrigger", "1"}}),
              0);
    for (size_t i = 0; i < payload.size(); i += 1u << 20) ASSERT_EQ(c->Write(payload.data() + i, 1u << 20), 0);
    ASSERT_EQ(c->EndRequest(), 0);
    HRESULT last = 0;
    EXPECT_TRUE(ReadAnswer(c.get(), &last, k.read) == payload);
    EXPECT_GE(last, 0);
    // 4 MiB came in 128 blocks or more; the worker holds a few at most
    // while it waits for the next request.
    EXPECT_GE(ZEPHttpRecordBlocks()->Cached(), 16);
  }
}

// A long answer of announced length (beyond 8 MiB) is read on the caller's
// thread, its bytes going from the transport straight into the reader's
// buffers: no download worker, so none of the workers' record blocks.
class SidlLong : public Sidl {
 protected:
  static constexpr size_t kLong = 9u << 20;

  // Sends the long payload in 1 MiB writes, compression off, and ends the
  // request.
  void Exchange(QVNSysHTTPCommunication* c, const std::string& params, const std::string& payload) {
    ASSERT_EQ(Begin(c, params, {{"CompressionTrigger", "2000000000"}, {"AuthorizedCompressionTrigger", "1"}}), 0);
    for (size_t i = 0; i < payload.size(); i += 1u << 20)
      ASSERT_EQ(c->Write(payload.data() + i, static_cast<DWORD>(std::min<size_t>(1u << 20, payload.size() - i))), 0);
    ASSERT_EQ(c->EndRequest(), 0);
  }
};

TEST_F(SidlLong, AnswersReadStraightIntoTheCallersBuffersWhateverTheReadsAndPieces) {
  // Packets of several sizes, read in pieces smaller and larger than a
  // packet (down to 3 bytes, and reads that end inside a packet's head);
  // the first 300,000 bytes of the body come in writes of 3 bytes, so that
  // the heads of the first packets arrive cut anywhere, the rest as one
  // large piece.
  const std::string payload = Pattern(kLong, 17);
  struct Case {
    const char* params;
    DWORD read;
  } cases[] = {
      {"", 1u << 20},
      {"&Dribble=3", 1u << 20},
      {"&PacketSize=100000&Dribble=3", 7777},
      {"&PacketSize=65536", 3},
      {"&PacketSize=4096&Dribble=3", 1500000},
      {"&PacketSize=3000000", 65536 + 13},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.params) + ", reads of " + std::to_string(k.read));
    CommRef c(new QVNSysHTTPCommunication(0));
    ASSERT_NO_FATAL_FAILURE(Exchange(c.get(), std::string("&Mode=echo&Chunk=0") + k.params, payload));
    HRESULT last = 0;
    std::string answer = ReadAnswer(c.get(), &last, k.read);
    EXPECT_GE(last, 0);
    EXPECT_EQ(answer.size(), payload.size());
    EXPECT_TRUE(answer == payload);
    EXPECT_EQ(ZEPHttpRecordBlocks()->Cached(), 0);
  }
}

TEST_F(SidlLong, AnAnswerLeftHalfReadDoesNotDisturbTheNextRequest) {
  // The caller reads a part of a long answer only, then begins the next
  // request on the same object: that one is sent and answered whole.
  const std::string payload = Pattern(kLong, 29);
  CommRef c(new QVNSysHTTPCommunication(0));
  ASSERT_NO_FATAL_FAILURE(Exchange(c.get(), "&Mode=echo&Chunk=0", payload));
  std::vector<char> part(3u << 20);
  DWORD n = static_cast<DWORD>(part.size());
  ASSERT_EQ(c->Read(part.data(), &n), 0);
  ASSERT_EQ(n, part.size());
  EXPECT_TRUE(payload.compare(0, n, part.data(), n) == 0);
  const std::string next = Pattern(kLong, 31);
  ASSERT_NO_FATAL_FAILURE(Exchange(c.get(), "&Mode=echo&Chunk=0&Transform=upper", next));
  HRESULT last = 0;
  std::string answer = ReadAnswer(c.get(), &last, 1u << 20);
  EXPECT_GE(last, 0);
  std::string upper = next;
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(answer == upper);
  EXPECT_EQ(ZEPHttpRecordBlocks()->Cached(), 0);
}

TEST_F(SidlLong, AnErrorPacketAfterTheDataGivesTheServersPair) {
  const std::string payload = Pattern(kLong, 19);
  CommRef c(new QVNSysHTTPCommunication(0));
  ASSERT_NO_FATAL_FAILURE(Exchange(
      c.get(), "&Mode=echo&Chunk=0&Dribble=3&Then=error&Catalog=ZIRProcessorLogon&Key=ZIRProcessorQuorixAuth_00001",
      payload));
  HRESULT last = 0;
  std::string answer = ReadAnswer(c.get(), &last, 1u << 20);
  EXPECT_EQ(last, E_FAIL);
  EXPECT_TRUE(answer == payload);
  ZEPUnicodeString catalog, key;
  bool a = false, b = false;
  EXPECT_EQ(c->GetError(catalog, key, &a, &b), 0);
  EXPECT_EQ(catalog.GetUTF8(), "ZIRProcessorLogon");
  EXPECT_EQ(key.GetUTF8(), "ZIRProcessorQuorixAuth_00001");
  EXPECT_EQ(ZEPHttpRecordBlocks()->Cached(), 0);
}

TEST_F(SidlLong, HostileSizesAndCutPacketsAfterTheDataGiveCleanErrors) {
  // After the good packets: heads whose sizes are at 0, at their maximum,
  // beyond the cap, a size within the cap whose bytes never come, and a
  // body that ends inside a packet's data or head. The data before them is
  // served, then the read fails, and the object stays failed.
  const std::string payload = Pattern(kLong, 23);
  const std::string good = Packet("abcd");
  auto with = [&](size_t at, const std::string& bytes) {
    std::string p = good;
    p.replace(at, bytes.size(), bytes);
    return p;
  };
  std::vector<std::pair<std::string, std::string>> cases = {
      {"H=0", "&Tail=" + Hex(with(0, PutBE(0)))},
      {"H=max", "&Tail=" + Hex(with(0, PutBE(0xFFFFFFFFu)))},
      {"H=5", "&Tail=" + Hex(with(0, PutBE(5)))},
      {"D=max", "&Tail=" + Hex(with(4, PutBE(0xFFFFFFFFu)))},
      {"D=0x7FFFFFF0", "&Tail=" + Hex(with(4, PutBE(0x7FFFFFF0u)))},
      {"D within the cap, never sent", "&Tail=" + Hex(with(4, PutBE(200u << 20)))},
      {"real size not the length", "&Tail=" + Hex(with(20, PutLE(5)))},
      {"kind 0", "&Tail=" + Hex(with(8, PutLE(0)))},
      {"zlib garbage", "&Tail=" + Hex(Packet("not zlib", 1, 0, 1, 8))},
      {"cut inside a head", "&Tail=" + Hex(good.substr(0, 13))},
      {"cut inside the data", "&Truncate=" + std::to_string(kLong + 24 * 9 - 100000)},
  };
  for (const auto& [name, params] : cases) {
    SCOPED_TRACE(name);
    CommRef c(new QVNSysHTTPCommunication(0));
    ASSERT_NO_FATAL_FAILURE(Exchange(c.get(), "&Mode=echo&Chunk=0" + params, payload));
    HRESULT last = 0;
    std::string answer = ReadAnswer(c.get(), &last, 1u << 20);
    EXPECT_LT(last, 0);
    EXPECT_LE(answer.size(), payload.size());
    EXPECT_GE(answer.size(), 8u << 20);
    EXPECT_TRUE(payload.compare(0, answer.size(), answer) == 0);
    int32_t i = 0;
    EXPECT_EQ(c->ReadInt(&i), E_FAIL);
  }
}

TEST_F(Sidl, ReadStringLongerThanTheDataFails) {
  std::string answer = Packet(PutLE(1000) + "short");
  CommRef c(new QVNSysHTTPCommunication(0));
  ASSERT_EQ(Begin(c.get(), "&Mode=raw&Hex=" + Hex(answer)), 0);
  ASSERT_EQ(c->WriteInt(1), 0);
  ASSERT_EQ(c->EndRequest(), 0);
  ZEPUnicodeString s;
  EXPECT_EQ(c->ReadString(s), E_FAIL);
  int32_t i;
  EXPECT_EQ(c->ReadInt(&i), E_FAIL);  // the request has failed
  // A negative length, and a huge one, are refused without holding it.
  for (uint32_t n : {0x80000000u, 0x7FFFFFFFu}) {
    CommRef d(new QVNSysHTTPCommunication(0));
    ASSERT_EQ(Begin(d.get(), "&Mode=raw&Hex=" + Hex(Packet(PutLE(n) + "abc"))), 0);
    ASSERT_EQ(d->WriteInt(1), 0);
    ASSERT_EQ(d->EndRequest(), 0);
    EXPECT_EQ(d->ReadString(s), E_FAIL);
  }
}

TEST_F(Sidl, ErrorPacketsGiveTheServersPair) {
  CommRef c(new QVNSysHTTPCommunication(0));
  ASSERT_EQ(Begin(c.get(), "&Mode=error&Catalog=ZIRProcessorLogon&Key=ZIRProcessorQuorixAuth_00001&Params=a,b"), 0);
  ASSERT_EQ(c->WriteInt(1), 0);
  ASSERT_EQ(c->EndRequest(), 0);
  int32_t i = 0;
  EXPECT_EQ(c->ReadInt(&i), E_FAIL);
  ZEPUnicodeString catalog, key;
  bool a = false, b = false;
  EXPECT_EQ(c->GetError(catalog, key, &a, &b), 0);
  EXPECT_EQ(catalog.GetUTF8(), "ZIRProcessorLogon");
  EXPECT_EQ(key.GetUTF8(), "ZIRProcessorQuorixAuth_00001");
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}

TEST_F(Sidl, HostileAnswersGiveCleanErrors) {
  const std::string good = Packet("abcd");
  std::vector<std::pair<std::string, std::string>> hostile;
  auto with = [&](size_t at, const std::string& bytes) {
    std::string p = good;
    p.replace(at, bytes.size(), bytes);
    return p;
  };
  for (uint32_t v : {0u, 0xFFFFFFFFu, 5u}) {
    hostile.push_back({"H=" + std::to_string(v), with(0, PutBE(v))});
  }
  for (uint32_t v : {0xFFFFFFFFu, 5u, 0x7FFFFFF0u}) hostile.push_back({"D=" + std::to_string(v), with(4, PutBE(v))});
  hostile.push_back({"kind 0", with(8, PutLE(0))});
  hostile.push_back({"kind -1", with(8, PutLE(0xFFFFFFFFu))});
  for (uint32_t v : {0u, 0xFFFFFFFFu, 5u}) hostile.push_back({"real=" + std::to_string(v), with(20, PutLE(v))});
  // Compressed with a real size at 0, at its maximum and one past what came.
  std::string z(64, '\0');
  ULONGLONG zn = z.size();
  std::string plain(40, 'q');
  ZEPSysCompress(plain.data(), 40, &z[0], &zn);
  z.resize(zn);
  for (uint32_t v : {0u, 0xFFFFFFFFu, 41u, 39u})
    hostile.push_back({"zreal=" + std::to_string(v), Packet(z, 1, 0, 1, v)});
  hostile.push_back({"zgarbage", Packet("not zlib", 1, 0, 1, 8)});
  // Flags with other bits set: only bit 0 tells compression.
  hostile.push_back({"flags", Packet("abcd", 1, 0, 0xFFFFFFFEu)});
  // Error packets: E at 0, at its maximum, one past the header; a stream
  // whose lengths run past it.
  auto err = [](uint32_t e, const std::string& stream, uint32_t h) {
    return PutBE(h) + PutBE(0) + PutLE(1) + PutLE(static_cast<uint32_t>(-5)) + PutLE(0) + PutLE(0) + PutLE(e) + stream;
  };
  std::string stream = PutBE(24) + std::string("\x00\x10\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16) +
                       std::string("c\0k\0", 4);
  hostile.push_back({"E=0", err(0, stream, 20 + 24)});
  hostile.push_back({"E=max", err(0xFFFFFFFFu, stream, 20 + 24)});
  hostile.push_back({"E=one past", err(25, stream, 20 + 24)});
  hostile.push_back({"H below error fields", err(24, "", 18)});
  std::string badTotal = stream;
  badTotal.replace(0, 4, PutBE(0xFFFFFFFFu));
  hostile.push_back({"stream total", err(24, badTotal, 44)});
  std::string badOffset = stream;
  badOffset[4] = '\xff';
  badOffset[5] = '\xff';
  hostile.push_back({"stream offset", err(24, badOffset, 44)});
  std::string badLength = stream;
  badLength[8] = '\xff';
  hostile.push_back({"stream text length", err(24, badLength, 44)});
  std::string params = PutBE(0) + std::string("\x00\x10\x00\x00\x01\x01\x00\x00\xff\xff\xff\xff\x00\x00\x00\x00", 16) +
                       std::string("c\0k\0", 4) + PutBE(0xFFFFFFF0u) + "xy";
  params.replace(0, 4, PutBE(static_cast<uint32_t>(params.size())));
  hostile.push_back({"parameter length",
                     err(static_cast<uint32_t>(params.size()), params, 20 + static_cast<uint32_t>(params.size()))});
  for (const auto& [name, answer] : hostile) {
    SCOPED_TRACE(name);
    CommRef c(new QVNSysHTTPCommunication(0));
    ASSERT_EQ(Begin(c.get(), "&Mode=raw&Chunk=7&Hex=" + Hex(answer)), 0);
    ASSERT_EQ(c->WriteInt(1), 0);
    ASSERT_EQ(c->EndRequest(), 0);
    char buffer[64];
    DWORD n = sizeof buffer;
    HRESULT hr = c->Read(buffer, &n);
    if (name == "flags") {
      EXPECT_EQ(hr, 0);
      EXPECT_EQ(std::string(buffer, n), "abcd");
    } else if (name == "zreal=40") {
      EXPECT_EQ(hr, 0);
    } else {
      EXPECT_TRUE(hr < 0 || n == 0) << std::hex << hr << " " << n;
      int32_t i = 0;
      EXPECT_EQ(c->ReadInt(&i), E_FAIL);
    }
  }
}

TEST_F(Sidl, AnswerChecksOfTheBinaryMode) {
  struct Case {
    const char* params;
    const char* key;
    bool readFails;
  } cases[] = {
      {"&Mode=echo&HttpStatus=404", "ERR_SidlHTTPNotFound_141035", true},
      {"&Mode=echo&NoXSidl=1", "ERR_SidlHTTPServerTimeout_141038", true},
      {"&Mode=echo&HttpStatus=204", "ERR_SidlUnsupportedHttpStatus_141075", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.params);
    ZEPSysSetCookie(("http://127.0.0.1:" + std::to_string(peer_.port()) + "/").c_str(), "KT7S=1", 0);
    CommRef c(new QVNSysHTTPCommunication(0));
    ASSERT_EQ(Begin(c.get(), k.params), 0);
    DWORD one = 1;
    c->SetOptions(static_cast<int>(0x80000000u), &one, 4);
    ASSERT_EQ(c->WriteInt(9), 0);
    ASSERT_EQ(c->EndRequest(), 0);
    char buffer[16];
    DWORD n = sizeof buffer;
    HRESULT hr = c->Read(buffer, &n);
    EXPECT_EQ(hr < 0, k.readFails) << hr;
    ZEPUnicodeString catalog, key;
    bool a, b;
    c->GetError(catalog, key, &a, &b);
    EXPECT_EQ(key.GetUTF8(), k.key);
    char* cookie = nullptr;
    HRESULT found =
        ZEPSysGetCookie(("http://127.0.0.1:" + std::to_string(peer_.port()) + "/").c_str(), "KT7S", &cookie, 0);
    free(cookie);
    // Only a 200 answer without the protocol's mark empties the store.
    EXPECT_EQ(found == 0, std::string(k.params).find("NoXSidl") == std::string::npos);
  }
}

TEST_F(Sidl, ConnectionParameterRules) {
  CommRef c(new QVNSysHTTPCommunication(0));
  c->SetUrl(Base().c_str());
  c->SetMethod("POST");
  ASSERT_EQ(c->BeginRequest(), 0);
  EXPECT_EQ(c->SetConnectionParameters(nullptr), E_FAIL);
  EXPECT_EQ(c->SetConnectionParameters(&Dico({{"MaxPacketSize", "0"}})), E_FAIL);
  ASSERT_EQ(c->BeginRequest(), 0);
  EXPECT_EQ(c->SetConnectionParameters(&Dico({{"MaxServerPacketSize", "0"}})), E_FAIL);
  // A trigger without its authorisation is ignored; the default processor.
  ASSERT_EQ(c->BeginRequest(), 0);
  ASSERT_EQ(c->SetConnectionParameters(&Dico(
                {{"CompressionTrigger", "5000"}, {"SIDLHTTPParameters", "&Mode=echo"}, {"SidlBufferedMode", "1"}})),
            0);
  std::string payload(100, 'c');
  ASSERT_EQ(c->Write(payload.data(), 100), 0);
  ASSERT_EQ(c->EndRequest(), 0);
  HRESULT last;
  EXPECT_EQ(ReadAnswer(c.get(), &last), payload);
  std::string url;
  std::string body = Last(&url);
  EXPECT_EQ(url, "/svc/SidlChunked?cmd=Sidl+Request&ProcName=ZIRSidlComStreamProcessor&Mode=echo");
  size_t l = strlen("ZIRSidlComStreamProcessor");
  EXPECT_EQ(LE(body, 40 + l), 0u);  // trigger
  EXPECT_EQ(LE(body, 16), 1u);      // compressed: above a trigger of 0
  EXPECT_EQ(LE(body, 36 + l) & 0x4000000u, 0x4000000u);
  // A logon that needs two packets fails at its first.
  ASSERT_EQ(c->BeginRequest(), 0);
  ASSERT_EQ(c->SetConnectionParameters(&Dico({{"IsLogon", "YES"}, {"MaxPacketSize", "200"}})), 0);
  std::string two(300, 'l');
  EXPECT_EQ(c->Write(two.data(), 300), E_FAIL);
  // Plain mode again after a binary request: no headers, no packets.
  ASSERT_EQ(c->BeginRequest(), 0);
  EXPECT_FALSE(c->IsSIDLMode());
}

TEST_F(Sidl, ForcedServerUrlKeepsTheParameters) {
  // Read once per process: set before the first request of this case.
  std::string forced = "http://127.0.0.1:" + std::to_string(peer_.port()) + "/forced";
  setenv("ZIRSidlComForceServerUrl", forced.c_str(), 1);
  setenv("QVNSysHTTPCommunicationNoPing", "1", 1);
  CommRef c(new QVNSysHTTPCommunication(0));
  c->SetUrl("http://127.0.0.1:1/unused");
  c->SetMethod("POST");
  ASSERT_EQ(c->BeginRequest(), 0);
  ASSERT_EQ(c->SetConnectionParameters(
                &Dico({{"SidlProcessorClass", "Q"}, {"LogonUserName", "me"}, {"SIDLHTTPParameters", "&Mode=echo"}})),
            0);
  ASSERT_EQ(c->WriteInt(3), 0);
  ASSERT_EQ(c->EndRequest(), 0);
  int32_t i = 0;
  EXPECT_EQ(c->ReadInt(&i), 0);
  EXPECT_EQ(i, 3);
  std::string url;
  std::string body = Last(&url);
  EXPECT_EQ(url, "/forced&LogonUser=me&ProcName=Q&Mode=echo");
  EXPECT_EQ(LE(body, 37) & 0x2000000u, 0u);
  unsetenv("ZIRSidlComForceServerUrl");
  unsetenv("QVNSysHTTPCommunicationNoPing");
}

// ---------------------------------------------------------------------------
// The network test against the peer's services processor

TEST_F(Sidl, PingMeasuresRoundTripsAndLoss) {
  CommRef c(new QVNSysHTTPCommunication(0));
  c->SetUrl(Base().c_str());
  uint64_t loss = 7, latency = 7;
  EXPECT_EQ(c->Ping(3, &loss, &latency), 0);
  EXPECT_EQ(loss, 0u);
  EXPECT_NE(latency, ~0ull);
  std::string url;
  std::string body = Last(&url);
  EXPECT_EQ(url, "/svc/SidlChunked?cmd=Sidl+Request&ProcName=ZIRSidlComServicesProcessor");
  size_t l = strlen("ZIRSidlComServicesProcessor");
  ASSERT_EQ(body.size(), 44 + l + 4);
  EXPECT_EQ(LE(body, 44 + l), 2u);        // the ping command
  EXPECT_EQ(LE(body, 40 + l), 8000000u);  // the authorised trigger
  EXPECT_EQ(LE(body, 16), 0u);            // below it: not compressed
  EXPECT_EQ(c->Ping(0, &loss, &latency), E_FAIL);
  EXPECT_EQ(latency, ~0ull);
  EXPECT_EQ(loss, 0u);
}

TEST_F(Sidl, PingOfAnUnreachableServerLosesEverything) {
  CommRef c(new QVNSysHTTPCommunication(0));
  c->SetUrl("http://127.0.0.1:1/svc");
  uint64_t loss = 0, latency = 0;
  EXPECT_EQ(c->Ping(1, &loss, &latency), E_FAIL);
  EXPECT_EQ(loss, 100u);
  EXPECT_EQ(latency, ~0ull);
  // No URL and no backup: every exchange fails at its start.
  CommRef none(new QVNSysHTTPCommunication(0));
  EXPECT_EQ(none->Ping(2, &loss, &latency), E_FAIL);
  EXPECT_EQ(loss, 100u);
  // The backup server URL stands in for a missing one.
  ASSERT_EQ(QVNSysHTTPCommunication::SetBackupSIDLServerUrl(Base().c_str()), 0);
  EXPECT_EQ(none->Ping(2, &loss, &latency), 0);
  EXPECT_EQ(loss, 0u);
  QVNSysHTTPCommunication::SetBackupSIDLServerUrl("");
}

TEST_F(Sidl, DownloadAndUploadCarryTheirPayloads) {
  CommRef c(new QVNSysHTTPCommunication(1));
  c->SetUrl(Base().c_str());
  uint64_t rate = 0;
  EXPECT_EQ(c->Download(0, &rate), 0);
  EXPECT_GT(rate, 0u);
  size_t l = strlen("ZIRSidlComServicesProcessor");
  std::string body = Last();
  ASSERT_EQ(body.size(), 44 + l + 12);
  EXPECT_EQ(LE(body, 44 + l), 0u);
  uint32_t size = LE(body, 48 + l);
  EXPECT_TRUE(size == 1000 || size == 10000 || size == 100000 || size == 1000000 || size == 10000000) << size;
  EXPECT_EQ(LE(body, 52 + l), 65536u);
  rate = 0;
  EXPECT_EQ(c->Upload(0, &rate), 0);
  EXPECT_GT(rate, 0u);
  body = Last();
  // Packets of at most 5,000,000 bytes: read them by their own sizes.
  std::string payload;
  for (size_t pos = 0; pos + 8 <= body.size();) {
    uint32_t sent = BE(body, pos + 4);
    ASSERT_EQ(LE(body, pos + 16), 0u);
    payload += body.substr(pos + 44 + l, sent);
    pos += 44 + l + sent;
  }
  ASSERT_GE(payload.size(), 12u);
  EXPECT_EQ(LE(payload, 0), 1u);
  size = LE(payload, 4);
  EXPECT_EQ(LE(payload, 8), 65536u);
  EXPECT_EQ(payload.size(), 12u + size);
  EXPECT_EQ(payload.find_first_not_of('\0', 12), std::string::npos);
  EXPECT_EQ(c->NetworkTest(0), E_FAIL);
}

TEST_F(Sidl, RedirectWhileTheServerAnswersPingsIsAnEndedSession) {
  CommRef c(new QVNSysHTTPCommunication(0));
  ASSERT_EQ(Begin(c.get(), "&Mode=echo&HttpStatus=302"), 0);
  DWORD flags = ZEPHTTP_FLAG_KEEP_CONNECTION | ZEPHTTP_FLAG_NO_AUTO_REDIRECT;
  ASSERT_EQ(c->SetOptions(QVNSYSHTTPCOMMUNICATION_OPTION_REQUEST_FLAGS, &flags, 4), 0);
  ASSERT_EQ(c->WriteInt(1), 0);
  ASSERT_EQ(c->EndRequest(), 0);
  char buffer[8];
  DWORD n = sizeof buffer;
  c->Read(buffer, &n);
  ZEPUnicodeString catalog, key;
  bool a = true, b = true;
  c->GetError(catalog, key, &a, &b);
  EXPECT_EQ(key.GetUTF8(), "ERR_SidlHTTPServerSessionTimeout_141048");
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
}

// ---------------------------------------------------------------------------
// Answer packets through a caller's callback object

class PacketCallback : public QVNSysAsyncObject {
 public:
  bool IsChunkedSend() override { return false; }
  bool IsAsynchronous() override { return false; }
  bool StatusCallBack(int, void*) override { return false; }
  HRESULT ProgressCallBack(int, void*) override { return 0; }
  HRESULT SendCallBack(int, ZEPHttpUploadRecord*) override { return E_FAIL; }
  HRESULT ReceiveCallBack(int, ZEPHttpDownloadChunkRecord* record) override {
    std::lock_guard<std::mutex> lock(m_);
    if (record->data) {
      pieces_.emplace_back(record->data, record->pieceLength);
      free(record->data);
    } else if (record->pieceLength == 0) {
      ended_ = true;
      endResult_ = record->result;
    }
    cv_.notify_all();
    return 0;
  }
  bool WaitEnd() {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ended_; });
  }
  std::vector<std::string> pieces_;
  bool ended_ = false;
  HRESULT endResult_ = 0;

 private:
  std::mutex m_;
  std::condition_variable cv_;
};

TEST_F(Sidl, CallbackReceivesOneWholePacketPerCall) {
  auto* cb = new PacketCallback();
  {
    CommRef c(new QVNSysHTTPCommunication(1));
    ASSERT_EQ(Begin(c.get(), "&Mode=echo&PacketSize=1000&Compress=1&Chunk=333"), 0);
    ASSERT_EQ(c->SetAsyncObject(cb), 0);
    std::string payload = Pattern(3500, 11);
    ASSERT_EQ(c->Write(payload.data(), static_cast<DWORD>(payload.size())), 0);
    ASSERT_EQ(c->EndRequest(), 0);
    ASSERT_TRUE(cb->WaitEnd());
    ASSERT_EQ(cb->pieces_.size(), 4u);
    std::string joined;
    for (const auto& p : cb->pieces_) joined += p;
    EXPECT_EQ(joined, payload);
    EXPECT_EQ(cb->pieces_[0].size(), 1000u);
    EXPECT_EQ(cb->endResult_, 0);
    // The answer went to the callback object: nothing is read here.
    char buffer[8];
    DWORD n = sizeof buffer;
    EXPECT_EQ(c->Read(buffer, &n), 0);
    EXPECT_EQ(n, 0u);
  }
  cb->Release();
}

}  // namespace
