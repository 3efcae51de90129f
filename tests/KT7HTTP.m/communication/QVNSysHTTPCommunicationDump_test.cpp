// The traffic dump of the communication object: file names of one request
// share its sequence number, the contents are what went out and came in,
// and no credential, cookie or ticket is left in the clear.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "KT7CommTestSupport.h"
#include "KT7TestSupport.h"
#include "QVNBwkDico.h"
#include "QVNSysFileLogging.h"
#include "QVNSysHTTPCommunication.h"

using kt7comm_test::CommRef;
using kt7comm_test::Exchange;
using kt7comm_test::ListDir;

namespace {

// Each test gets a peer and a directory of its own, while the variable that names the dump
// directory belongs to the whole process. It is therefore set before a test builds its
// communication object and removed afterwards.
class Dump : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, but TearDown still runs.
    ASSERT_TRUE(peer_.Start(kt7comm_test::PeerScript())) << peer_.log();
    setenv("ZEPComSidlTraceFilePath", dir_.path().c_str(), 1);
  }
  void TearDown() override { unsetenv("ZEPComSidlTraceFilePath"); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(peer_.port()) + path; }
  kt7test::PyServer peer_;
  kt7test::TempDir dir_;
};

TEST_F(Dump, FilesOfEachRequestAndTheirMaskedContent) {
  // These are 20 characters, the length that the masked text further down must report as len=20.
  const std::string ticket = "ST-kt7-secret-ticket";
  const std::string body = "user=a&ticket=" + ticket + "&x=1";
  {
    // The inner block ends the reference to the object before the folder is listed, so the files
    // are read once all three requests are over.
    CommRef comm(new QVNSysHTTPCommunication(0));
    std::string answer;
    ASSERT_EQ(Exchange(comm.get(), Url("/echo"), "POST", body, &answer), 0);
    EXPECT_EQ(answer, body);  // the wire is untouched
    ASSERT_EQ(Exchange(comm.get(), Url("/cookie"), "POST", "c", &answer), 0);
    ASSERT_EQ(Exchange(comm.get(), Url("/echo?ticket=ST-kt7-url-ticket"), "GET", "", &answer), 0);
  }
  std::string folder = QVNSysFileLogging::GetLogFolder().GetUTF8();
  ASSERT_FALSE(folder.empty());
  // rfind with start 0 can match only at the front, so this is a test for a prefix. The folder
  // must also end in a slash, because file names are appended to it directly below.
  EXPECT_EQ(folder.rfind(dir_.path() + "/", 0), 0u);
  auto files = ListDir(folder);
  // Group 1 is the ten-digit sequence number, group 2 whatever follows the time, such as GET.txt.
  // The part before it has a fixed width, so the single underscore of HTTP_AnswerHeader.txt stays
  // within group 2.
  std::regex shape("(\\d{10})__\\d{4}_\\d{2}_\\d{2}__\\d{2}_\\d{2}_\\d{2}__(.*)");
  std::map<std::string, std::vector<std::string>> bySequence;
  std::string all;
  for (const auto& f : files) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(f, m, shape)) << f;
    bySequence[m[1].str()].push_back(m[2].str());
    struct stat st {};
    ASSERT_EQ(stat((folder + f).c_str(), &st), 0);
    // The mask drops the file type bits; the owner alone may read or write a dump.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    std::string content = kt7test::ReadFile(folder + f);
    all += content;
    if (m[2].str() == "GET.txt") {
      EXPECT_EQ(content.rfind("URL: " + Url("/echo?ticket="), 0), 0u) << content;
    }
  }
  // Three requests, three numbers; each request's files share its number.
  ASSERT_EQ(bySequence.size(), 3u) << all;
  std::vector<std::vector<std::string>> want = {
      {"HTTP.txt", "HTTP_AnswerHeader.txt", "HTTPAnswer.txt"},
      {"HTTP.txt", "HTTP_AnswerHeader.txt", "HTTPAnswer.txt"},
      {"GET.txt", "HTTP_AnswerHeader.txt", "HTTPAnswer.txt"},
  };
  size_t i = 0;
  // The numbers all have ten digits, so the map's text order is also their numeric order and
  // want[i] belongs to request i. The size assertion above keeps i within want.
  for (auto& [sequence, names] : bySequence) {
    // A request written across a second's turn has a file per second.
    std::sort(names.begin(), names.end());
    // unique drops only neighbouring duplicates, hence the sort before it.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::sort(want[i].begin(), want[i].end());
    EXPECT_EQ(names, want[i]) << sequence;
    ++i;
  }
  // No secret is left in the clear, but the rest is there.
  EXPECT_EQ(all.find(ticket), std::string::npos);
  EXPECT_EQ(all.find("ST-kt7-url-ticket"), std::string::npos);
  EXPECT_EQ(all.find("kt7-secret-cookie-value"), std::string::npos);
  // The searches for secrets would also succeed on an empty dump; this one proves that the fields
  // around the ticket were written.
  EXPECT_NE(all.find("user=a&ticket=*****(len=20)&x=1"), std::string::npos) << all;
  std::string lower = all;
  // Header names may come in either case, so the search runs on a lower-case copy. The cast to
  // unsigned char keeps tolower defined for bytes above 127.
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("set-cookie: *****("), std::string::npos) << all;
  EXPECT_NE(all.find("cookie set"), std::string::npos);
}

TEST_F(Dump, AStreamedBodyIsDumpedWhole) {
  // Pieces from the send buffer and pieces sent from the caller's data
  // alike reach the dump, in order.
  std::string body(300001, 'b');
  // The letters repeat every 26 bytes, and i / 65000 shifts them by one in each further block:
  // byte 0 is 'a', byte 65000 is 'b' where it would otherwise be 'a' again. Blocks that are
  // swapped or sent twice thus show up.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 65000) % 26);
  {
    CommRef comm(new QVNSysHTTPCommunication(0));
    std::string answer;
    ASSERT_EQ(Exchange(comm.get(), Url("/echo"), "POST", body, &answer, 100000), 0);
    EXPECT_TRUE(answer == body);
  }
  std::string folder = QVNSysFileLogging::GetLogFolder().GetUTF8();
  ASSERT_FALSE(folder.empty());
  // A file's name carries the time of each write to the second: a request
  // that spans a second's turn is dumped into one file per second, whose
  // names sort in writing order.
  std::vector<std::string> pieces;
  // The suffix has 10 characters and leaves out HTTPAnswer.txt and HTTP_AnswerHeader.txt. The size
  // check comes first because size() - 10 would wrap around for a shorter name.
  for (const auto& f : ListDir(folder))
    if (f.size() > 10 && f.compare(f.size() - 10, 10, "__HTTP.txt") == 0) pieces.push_back(f);
  std::sort(pieces.begin(), pieces.end());
  std::string sent;
  for (const auto& f : pieces) sent += kt7test::ReadFile(folder + f);
  EXPECT_EQ(sent.size(), body.size());
  EXPECT_TRUE(sent == body);
}

TEST_F(Dump, AFolderThatCannotBeMadeLeavesTheObjectWithoutDump) {
  // A regular file stands where a parent directory is needed, so creating the folder fails
  // whatever the user's rights.
  kt7test::WriteFile(dir_.file("file"), "in the way");
  setenv("ZEPComSidlTraceFilePath", dir_.file("file/sub").c_str(), 1);
  CommRef comm(new QVNSysHTTPCommunication(0));
  std::string answer;
  ASSERT_EQ(Exchange(comm.get(), Url("/echo"), "POST", "plain", &answer), 0);
  EXPECT_EQ(answer, "plain");
  EXPECT_TRUE(QVNSysFileLogging::GetLogFolder().IsEmpty());
}

// This case stands outside the fixture because it needs the SIDL peer, so it sets and unsets the
// variable itself. One object sends a plain request, then a logon.
TEST(DumpSidl, PacketsAndAnswersAreDumpedAndALogonOnlyByItsLength) {
  kt7test::PyServer sidl;
  ASSERT_TRUE(sidl.Start(
      kt7test::ReadFile(std::string(KT7_SOURCE_DIR) + "/tests/KT7HTTP.m/communication/servers/kt7_sidl_peer.py")))
      << sidl.log();
  kt7test::TempDir dir;
  setenv("ZEPComSidlTraceFilePath", dir.path().c_str(), 1);
  std::string base = "http://127.0.0.1:" + std::to_string(sidl.port()) + "/svc";
  const std::string secret = "kt7-logon-password";
  {
    CommRef c(new QVNSysHTTPCommunication(0));
    for (bool logon : {false, true}) {
      c->SetUrl(base.c_str());
      c->SetMethod("POST");
      ASSERT_EQ(c->BeginRequest(), 0);
      QVNBwkDico d;
      d.Insert("SidlProcessorClass", const_cast<char*>("Proc"));
      d.Insert("SIDLHTTPParameters", const_cast<char*>("&Mode=echo&Transform=upper"));
      if (logon) d.Insert("IsLogon", const_cast<char*>("YES"));
      ASSERT_EQ(c->SetConnectionParameters(&d), 0);
      // The logon body is 17 characters of text plus the 18 of the password, which makes the 35
      // bytes expected below.
      std::string body = logon ? "user=me&password=" + secret : std::string("plain packet");
      ASSERT_EQ(c->Write(body.data(), static_cast<DWORD>(body.size())), 0);
      ASSERT_EQ(c->EndRequest(), 0);
      char buffer[128];
      DWORD n = sizeof buffer;
      ASSERT_EQ(c->Read(buffer, &n), 0);
    }
  }
  unsetenv("ZEPComSidlTraceFilePath");
  // The variable is already gone here, so the folder must still be known without it.
  std::string folder = QVNSysFileLogging::GetLogFolder().GetUTF8();
  std::map<std::string, std::string> byName;
  // The key is built as Proc.txt#number: the number keeps the two requests apart, and += joins the
  // files of one request that were written in different seconds.
  for (const auto& f : ListDir(folder))
    byName[f.substr(f.rfind("__") + 2) + "#" + f.substr(0, 10)] += kt7test::ReadFile(folder + f);
  std::string all;
  std::vector<std::string> names;
  for (auto& [k, v] : byName) {
    names.push_back(k.substr(0, k.find('#')));
    all += v;
  }
  std::sort(names.begin(), names.end());
  // Every name appears twice, once per request, in byte order: '.' sorts before 'A', and 'A'
  // before '_'.
  std::vector<std::string> want = {
      "Proc.txt", "Proc.txt", "ProcAnswer.txt", "ProcAnswer.txt", "Proc_AnswerHeader.txt", "Proc_AnswerHeader.txt"};
  EXPECT_EQ(names, want);
  EXPECT_NE(all.find("plain packet"), std::string::npos);
  EXPECT_NE(all.find("PLAIN PACKET"), std::string::npos);  // the answer, decompressed
  EXPECT_NE(all.find("logon payload of 35 bytes"), std::string::npos) << all;
  // The peer echoes the logon in upper case, which leaves its length at 35.
  EXPECT_NE(all.find("logon answer of 35 bytes"), std::string::npos) << all;
  EXPECT_EQ(all.find(secret), std::string::npos);
  // Transform=upper changes the password's letters, so the search for the original spelling would
  // miss an echoed one.
  EXPECT_EQ(all.find("KT7-LOGON-PASSWORD"), std::string::npos);  // nor its echo
}

}  // namespace
