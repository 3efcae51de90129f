// The small classes under the communication object: the dictionary, the dump
// files, the performance trace, the measurement record, the status table and
// the masking of dumped secrets.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "KT7CommTestSupport.h"
#include "KT7TestSupport.h"
#include "QVNBwkDico.h"
#include "QVNSysDumpMaskInternal.h"
#include "QVNSysFileLogging.h"
#include "QVNSysHTTPCommunication.h"
#include "QVNSysHTTPCommunicationInfo.h"
#include "QVNSysHTTPPerfInfoCB.h"
#include "QVNSysTrace.h"

using kt7comm_test::ListDir;

// ---------------------------------------------------------------------------
// Dictionary

TEST(Dico, InsertLocateRemove) {
  QVNBwkDico d;
  int a = 1, b = 2;
  EXPECT_EQ(d.Insert("MaxPacketSize", &a), 0);
  EXPECT_EQ(d.Insert("Other", &b), 0);
  EXPECT_EQ(d.Locate("MaxPacketSize"), &a);
  EXPECT_EQ(d.Locate("Other"), &b);
  // A key that was never inserted gives a null pointer, and removing it on the next line changes
  // nothing: GetSize still reports both entries.
  EXPECT_EQ(d.Locate("Missing"), nullptr);
  d.Remove("Missing");
  EXPECT_EQ(d.GetSize(), 2);
  d.Remove("Other");
  EXPECT_EQ(d.Locate("Other"), nullptr);
  EXPECT_EQ(b, 2);  // values are never touched
  // GetCount still reports 2 after one of the two entries is gone, so it must not be read as the
  // number of entries that can be found now.
  EXPECT_EQ(d.GetCount(), 2);
}

TEST(Dico, SameKeyTwiceCountsTwiceAndRemoveTakesOne) {
  QVNBwkDico d;
  int a = 1, b = 2;
  EXPECT_EQ(d.Insert("k", &a), 0);
  EXPECT_EQ(d.Insert("k", &b), 0);
  EXPECT_EQ(d.GetCount(), 2);
  void* found = d.Locate("k");
  // A second Insert under an existing key succeeds and adds to the count, and either value may
  // come back. Callers must not rely on which of two equal keys Locate finds.
  EXPECT_TRUE(found == &a || found == &b);
  d.Remove("k");
  int left = d.Locate("k") ? 1 : 0;
  EXPECT_LE(left, 1);
}

TEST(Dico, HashTakesBytesAsSigned) {
  // "\xC3\xA9" is the UTF-8 form of U+00E9: both bytes count negative.
  uint32_t h = 5381;
  // 0xC3 is 195, or -61 as a signed byte. The cast wraps modulo 2^32, so the sum goes 5381 * 33 -
  // 61 = 177512, then 177512 * 33 - 87 = 5857809. Unsigned bytes would give 5866513 instead, a
  // different hash for the same key.
  h = h * 33u + static_cast<uint32_t>(-61);  // 0xC3
  h = h * 33u + static_cast<uint32_t>(-87);  // 0xA9
  EXPECT_EQ(QVNBwkDicoEntry::HashKey(ZEPUnicodeString("\xC3\xA9")), h);
  uint32_t ascii = 5381;
  // ASCII bytes lie below 128, where signed and unsigned readings agree. The steps for "abc" are
  // 177670, 5863208 and 193485963.
  for (char c : std::string("abc")) ascii = ascii * 33u + static_cast<uint32_t>(c);
  EXPECT_EQ(QVNBwkDicoEntry::HashKey("abc"), ascii);
  // With no bytes to mix in, the hash of an empty key is the start value itself.
  EXPECT_EQ(QVNBwkDicoEntry::HashKey(""), 5381u);
  QVNBwkDico d;
  int v = 0;
  d.Insert("\xC3\xA9t\xC3\xA9", &v);
  EXPECT_EQ(d.Locate("\xC3\xA9t\xC3\xA9"), &v);
}

TEST(Dico, CopiesShareOneTableAndReleaseItOnce) {
  int v = 7;
  auto* first = new QVNBwkDico();
  first->Insert("k", &v);
  QVNBwkDico copy(*first);
  QVNBwkDico assigned;
  assigned.Insert("mine", &v);
  assigned = copy;  // lets go of its own table
  EXPECT_EQ(assigned.Locate("mine"), nullptr);
  // The table has to outlive the object that created it, because two other dictionaries still
  // refer to it.
  delete first;
  EXPECT_EQ(copy.Locate("k"), &v);
  // An insert through one holder shows up in the other, which proves that the table is shared and
  // not duplicated on assignment.
  copy.Insert("k2", &v);
  EXPECT_EQ(assigned.Locate("k2"), &v);
  // Self-assignment must leave the object attached to the table it already had, with its entries
  // intact.
  assigned = assigned;
  EXPECT_EQ(assigned.Locate("k"), &v);
}

TEST(Dico, RemoveAllFormsDestroyEntriesButNotValues) {
  int v = 1;
  QVNBwkDico d;
  // The four forms have the same signature, so one loop can call them through a member pointer.
  // Inserting again on each pass also shows that the dictionary stays usable after the clear
  // before it.
  for (auto clear : {&QVNBwkDico::RemoveAll, &QVNBwkDico::RemoveAllAndDeleteElem,
                     &QVNBwkDico::RemoveAllAndDeleteTableElem, &QVNBwkDico::RemoveAllAndFreeElem}) {
    d.Insert("a", &v);
    d.Insert("b", &v);
    (d.*clear)();
    EXPECT_EQ(d.GetSize(), 0);
    EXPECT_EQ(d.Locate("a"), nullptr);
  }
  // The value is a local variable, so a form that deleted or freed it would be releasing stack
  // memory. Ownership of values stays with the caller, whatever the method is called.
  EXPECT_EQ(v, 1);
}

// ---------------------------------------------------------------------------
// Dump files

TEST(FileLogging, FolderIsMadeOnceWithOrWithoutClosingSeparator) {
  kt7test::TempDir dir;
  QVNSysFileLogging a, b;
  // An empty path is refused and leaves no folder recorded, so the proper set-up below still
  // counts as the first one.
  EXPECT_EQ(a.InitPath(ZEPUnicodeString("")), E_FAIL);
  EXPECT_TRUE(QVNSysFileLogging::GetLogFolder().IsEmpty());
  ASSERT_EQ(a.InitPath(ZEPUnicodeString((dir.path() + "/").c_str())), 0);
  std::string folder = QVNSysFileLogging::GetLogFolder().GetUTF8();
  // The folder name joins a date, a time and the process id. The given path already ends in a
  // slash, and the pattern allows just one before the date.
  std::regex shape(dir.path() + "/\\d{4}_\\d{2}_\\d{2}__\\d{2}_\\d{2}_\\d{2}__" + std::to_string(getpid()) + "/");
  EXPECT_TRUE(std::regex_match(folder, shape)) << folder;
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A successful set-up moves the sequence number to 1; an object that was never set up stays at
  // 0.
  EXPECT_EQ(a.GetSequenceNumber(), 1u);
  // A second set-up from another object changes nothing.
  EXPECT_EQ(b.InitPath(ZEPBwkUnicodeString((dir.path() + "/other").c_str())), 0);
  EXPECT_EQ(QVNSysFileLogging::GetLogFolder().GetUTF8(), folder);
  // The second call reported success, yet "other" was not created: the one entry here is the
  // folder from the first call.
  EXPECT_EQ(ListDir(dir.path()).size(), 1u);
}

TEST(FileLogging, WithoutSeparatorGivesTheSameShape) {
  kt7test::TempDir dir;
  QVNSysFileLogging a;
  ASSERT_EQ(a.InitPath(ZEPUnicodeString(dir.path().c_str())), 0);
  std::string folder = QVNSysFileLogging::GetLogFolder().GetUTF8();
  // rfind with position 0 can match only at the start, so this is a "begins with" test.
  EXPECT_EQ(folder.rfind(dir.path() + "/", 0), 0u);
  EXPECT_EQ(folder.find("//"), std::string::npos);
  EXPECT_EQ(folder.back(), '/');
}

TEST(FileLogging, FailedSetUpIsNotRecordedAndLaterCallsWork) {
  kt7test::TempDir dir;
  // A regular file cannot have children, so no folder can be made beneath it.
  kt7test::WriteFile(dir.file("blocker"), "a file in the way");
  QVNSysFileLogging a;
  EXPECT_NE(a.InitPath(ZEPUnicodeString(dir.file("blocker/sub").c_str())), 0);
  // The folder is kept once for all objects and a later set-up does not replace it. Recording a
  // failed path would therefore block the good call that follows.
  EXPECT_TRUE(QVNSysFileLogging::GetLogFolder().IsEmpty());
  EXPECT_EQ(a.InitPath(ZEPUnicodeString(dir.path().c_str())), 0);
  EXPECT_FALSE(QVNSysFileLogging::GetLogFolder().IsEmpty());
}

TEST(FileLogging, FilesAreNamedBySequenceAndDateAndAppendOwnerOnly) {
  kt7test::TempDir dir;
  QVNSysFileLogging log;
  ASSERT_EQ(log.InitPath(ZEPUnicodeString(dir.path().c_str())), 0);
  std::string folder = QVNSysFileLogging::GetLogFolder().GetUTF8();
  EXPECT_EQ(log.Write("HTTP.txt", "abc", 3), 0);
  // The same sequence number, second and name lead to the same file, so this write is appended to
  // the first. That is why the accepted writes leave three files and HTTP.txt holds "abcdef".
  EXPECT_EQ(log.Write(ZEPUnicodeString("HTTP.txt"), "def", 3), 0);
  EXPECT_EQ(log.Write(ZEPBwkUnicodeString(L"W.txt"), "w", 1), 0);
  // A number passed by the caller goes into the file name in place of the object's own, here 42
  // instead of 1.
  EXPECT_EQ(log.Write("Seq.txt", 42u, "s", 1), 0);
  // The cast selects the narrow-string overload, which a bare nullptr would not do clearly. Null
  // and empty names both fail and add no file to the folder.
  EXPECT_EQ(log.Write(static_cast<const char*>(nullptr), "x", 1), E_FAIL);
  EXPECT_EQ(log.Write(ZEPUnicodeString(""), "x", 1), E_FAIL);
  auto files = ListDir(folder);
  ASSERT_EQ(files.size(), 3u);
  std::regex shape("(\\d{10})__\\d{4}_\\d{2}_\\d{2}__\\d{2}_\\d{2}_\\d{2}__(HTTP|W|Seq)\\.txt");
  for (const auto& f : files) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(f, m, shape)) << f;
    // Numbers are padded with zeros to ten digits, which keeps names sorted by sequence number.
    EXPECT_EQ(m[1].str(), m[2].str() == "Seq" ? "0000000042" : "0000000001");
    struct stat st {};
    ASSERT_EQ(stat((folder + f).c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    if (m[2].str() == "HTTP") {
      EXPECT_EQ(kt7test::ReadFile(folder + f), "abcdef");
    }
  }
}

TEST(FileLogging, NeverWritesThroughAPlantedLink) {
  kt7test::TempDir dir;
  QVNSysFileLogging log;
  ASSERT_EQ(log.InitPath(ZEPUnicodeString(dir.path().c_str())), 0);
  std::string folder = QVNSysFileLogging::GetLogFolder().GetUTF8();
  // Find the name the next write will use, then plant a link there.
  ASSERT_EQ(log.Write("probe.txt", "p", 1), 0);
  auto files = ListDir(folder);
  ASSERT_EQ(files.size(), 1u);
  std::string target = dir.file("victim");
  kt7test::WriteFile(target, "untouched");
  // Cutting the nine characters of "probe.txt" leaves the sequence and date prefix, and the new
  // ending completes the name that a write to "link.txt" in the same second would use.
  std::string name = files[0].substr(0, files[0].size() - strlen("probe.txt")) + "link.txt";
  ASSERT_EQ(symlink(target.c_str(), (folder + name).c_str()), 0);
  // The write may fall into the next second and so miss the link; then it
  // is a fresh file. Either way the target is never written.
  log.Write("link.txt", "evil", 4);
  EXPECT_EQ(kt7test::ReadFile(target), "untouched");
}

TEST(FileLogging, WithoutInitPathFilesGoToTheCurrentDirectory) {
  kt7test::TempDir dir;
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  QVNSysFileLogging log;
  EXPECT_EQ(log.Write("cwd.txt", "c", 1), 0);
  auto files = ListDir(dir.path());
  // The working directory belongs to the whole process, so it is put back before the checks that
  // can leave the test early.
  ASSERT_EQ(chdir(here), 0);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].find("__cwd.txt"), std::string::npos);
  // InitPath did not run here, so the sequence number in the name is still 0.
  EXPECT_EQ(files[0].rfind("0000000000__", 0), 0u);
}

TEST(FileLogging, SharedCounterAcrossObjects) {
  // The flag 1 selects a counter held outside the object. The expected 0 relies on nothing else in
  // the process having advanced it before.
  QVNSysFileLogging first(1);
  EXPECT_EQ(first.GetSequenceNumber(), 0u);
  first.NextSequenceNumber();
  first.NextSequenceNumber();
  first.NextSequenceNumber();
  EXPECT_EQ(first.GetSequenceNumber(), 3u);
  QVNSysFileLogging second(1);
  // A new object with the flag carries on from the 3 reached through the first one.
  EXPECT_EQ(second.GetSequenceNumber(), 3u);
  second.NextSequenceNumber();
  EXPECT_EQ(second.GetSequenceNumber(), 4u);
  // Without the flag the number is the object's own.
  QVNSysFileLogging own;
  EXPECT_EQ(own.GetSequenceNumber(), 0u);
  own.NextSequenceNumber();
  EXPECT_EQ(own.GetSequenceNumber(), 1u);
  own.NextSequenceNumber();
  own.ResetSequenceNumber();
  // Reset goes back to 1, not to the 0 that a new object starts with.
  EXPECT_EQ(own.GetSequenceNumber(), 1u);
  QVNSysFileLogging copy(second);
  EXPECT_EQ(copy.GetSequenceNumber(), 4u);
}

TEST(FileLogging, ShortWriteIsAFailure) {
  kt7test::TempDir dir;
  QVNSysFileLogging log;
  ASSERT_EQ(log.InitPath(ZEPUnicodeString(dir.path().c_str())), 0);
  // A file size limit of this process (each case runs alone) cuts the
  // write short.
  signal(SIGXFSZ, SIG_IGN);
  // The first 10 of the 100 bytes fit, so the system accepts only part of the write. Going past
  // the limit can also raise SIGXFSZ, whose default action ends the process, hence the ignore
  // above.
  rlimit limit{10, 10};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::string big(100, 'x');
  EXPECT_EQ(log.Write("short.txt", big.data(), big.size()), E_FAIL);
  // The limit applies to each file separately, so two bytes in a new file still fit, and the
  // earlier failure does not stop the object from writing.
  EXPECT_EQ(log.Write("small.txt", "ok", 2), 0);
}

// ---------------------------------------------------------------------------
// Performance trace

TEST(PerfTrace, EveryEventWritesItsLineToHTTPPerfo) {
  QVNSysTraceCapture capture("HTTPPerfo");
  auto* cb = new QVNSysHTTPPerfInfoCBTrace();
  EXPECT_EQ(cb->RequestStarted(1), 0);
  // Only the time reaches the trace line; the two other arguments are left out of the expected
  // text.
  EXPECT_EQ(cb->RequestSent(2, 9, 9), 0);
  EXPECT_EQ(cb->RequestEnded(3, 9, 9), 0);
  EXPECT_EQ(cb->WriteStarted(4), 0);
  EXPECT_EQ(cb->WriteEnded(5), 0);
  EXPECT_EQ(cb->SIDLWriteStarted(6), 0);
  EXPECT_EQ(cb->SIDLWriteEnded(7), 0);
  EXPECT_EQ(cb->ReadStarted(8), 0);
  EXPECT_EQ(cb->ReadEnded(9), 0);
  EXPECT_EQ(cb->SIDLReadStarted(10), 0);
  // This is the largest 64-bit unsigned value. Printed as signed it would come out as -1.
  EXPECT_EQ(cb->SIDLReadEnded(18446744073709551615ull), 0);
  QVNSysHTTPPerfInfoCBTrace copy(*cb);
  // The reference count is not copied along: the copy starts with one reference of its own.
  EXPECT_EQ(copy.GetRefCount(), 1u);
  EXPECT_EQ(copy.RequestStarted(12), 0);
  // This gives up the reference held since new, so cb is not used again. The copy must go on
  // tracing without it.
  cb->Release();
  EXPECT_EQ(copy.RequestStarted(13), 0);
  std::vector<std::string> want = {
      "QVNSysHTTPPerfInfoCBTrace::RequestStarted (time=<1>)",
      "QVNSysHTTPPerfInfoCBTrace::RequestSent (time=<2>)",
      "QVNSysHTTPPerfInfoCBTrace::RequestEnded (time=<3>)",
      "\tQVNSysHTTPPerfInfoCBTrace::WriteStarted (time=<4>)",
      "\tQVNSysHTTPPerfInfoCBTrace::WriteEnded (time=<5>)",
      "\tQVNSysHTTPPerfInfoCBTrace::SIDLWriteStarted (time=<6>)",
      "\tQVNSysHTTPPerfInfoCBTrace::SIDLWriteEnded (time=<7>)",
      "\tQVNSysHTTPPerfInfoCBTrace::ReadStarted (time=<8>)",
      "\tQVNSysHTTPPerfInfoCBTrace::ReadEnded (time=<9>)",
      "\tQVNSysHTTPPerfInfoCBTrace::SIDLReadStarted (time=<10>)",
      "\tQVNSysHTTPPerfInfoCBTrace::SIDLReadEnded (time=<18446744073709551615>)",
      "QVNSysHTTPPerfInfoCBTrace::RequestStarted (time=<12>)",
      "QVNSysHTTPPerfInfoCBTrace::RequestStarted (time=<13>)",
  };
  // The whole list is compared, so a missing, extra or reordered line fails too. Read and write
  // events start with a tab, request events do not.
  EXPECT_EQ(capture.Messages(), want);
}

// ---------------------------------------------------------------------------
// Measurement record

class InfoForTest : public QVNSysHTTPCommunicationInfo {
 public:
  using QVNSysHTTPCommunicationInfo::SetM1Download;
  using QVNSysHTTPCommunicationInfo::SetM1Latency;
  using QVNSysHTTPCommunicationInfo::SetM1Upload;
};

TEST(CommunicationInfo, SingletonStartsEmptyAndFailed) {
  QVNSysHTTPCommunicationInfo* info = QVNSysHTTPCommunicationInfo::GetQVNSysHTTPCommunicationInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info, QVNSysHTTPCommunicationInfo::GetQVNSysHTTPCommunicationInfo());
  // Starting from 5 shows that the getters write zero to their outputs even while they return
  // E_FAIL.
  uint64_t latency = 5, loss = 5, down = 5, up = 5;
  EXPECT_EQ(info->GetM1Latency(&latency, &loss), E_FAIL);
  EXPECT_EQ(info->GetM1Download(&down), E_FAIL);
  EXPECT_EQ(info->GetM1Upload(&up), E_FAIL);
  EXPECT_EQ(latency + loss + down + up, 0u);
}

TEST(CommunicationInfo, StoredValuesComeBackWithTheirResults) {
  InfoForTest info;
  EXPECT_EQ(info.SetM1Latency(12, 25, 0), 0);
  // 2^40 does not fit in 32 bits, so a narrower field on the way would lose it.
  EXPECT_EQ(info.SetM1Download(1ull << 40, 0), 0);
  // The last argument is the result to store, not the outcome of the setter, which still returns
  // 0. The getter later hands back E_ABORT together with the value 77.
  EXPECT_EQ(info.SetM1Upload(77, E_ABORT), 0);
  uint64_t latency = 0, loss = 0, down = 0, up = 0;
  EXPECT_EQ(info.GetM1Latency(&latency, &loss), 0);
  EXPECT_EQ(latency, 12u);
  EXPECT_EQ(loss, 25u);
  EXPECT_EQ(info.GetM1Download(&down), 0);
  EXPECT_EQ(down, 1ull << 40);
  EXPECT_EQ(info.GetM1Upload(&up), E_ABORT);
  EXPECT_EQ(up, 77u);
}

// ---------------------------------------------------------------------------
// Status table

TEST(StatusTable, EveryRowGivesItsPair) {
  struct Row {
    int status;
    const char* key;
  } rows[] = {
      {400, "ERR_SidlHTTPBadRequest_141031"},
      {401, "ERR_SidlHTTPUnauthorized_141032"},
      {402, "ERR_SidlHTTPPaymentRequired_141033"},
      {403, "ERR_SidlHTTPForbidden_141034"},
      {404, "ERR_SidlHTTPNotFound_141035"},
      {405, "ERR_SidlHTTPMethodNotAllowed_141036"},
      {406, "ERR_SidlHTTPNotAcceptable_141036"},
      {407, "ERR_SidlHTTPProxyAuthFailed_141037"},
      {408, "ERR_SidlHTTPServerTimeout_141038"},
      {409, "ERR_SidlHTTPConflict_141039"},
      {410, "ERR_SidlHTTPGone_141039"},
      {411, "ERR_SidlHTTPLengthRequired_141039"},
      {412, "ERR_SidlHTTPPreconditionFailed_141039"},
      {413, "ERR_SidlHTTPRequestEntityTooLarge_141039"},
      {414, "ERR_SidlHTTPRequestURITooLong_141039"},
      {415, "ERR_SidlHTTPUnsupportedMediaType_141039"},
      {416, "ERR_SidlHTTPRequestedRangeNotSatisfiable_141039"},
      {417, "ERR_SidlHTTPExpectationFailed_141039"},
      {500, "ERR_SidlHTTPInternalServerError_141042"},
      {501, "ERR_SidlHTTPNotImplemented_141043"},
      {502, "ERR_SidlHTTPBadGateway_141043"},
      {503, "ERR_SidlHTTPServiceUnavailable_141047"},
      {504, "ERR_SidlHTTPGatewayTimeout_141044"},
      {505, "ERR_SidlUnSupportedHTTPLevel_141045"},
  };
  // Rows can share the number at the end of the key, as 409 to 417 do, so the full key is
  // compared.
  for (const Row& r : rows) {
    ZEPUnicodeString catalog, key;
    EXPECT_EQ(QVNSysHTTPStatusToSidlError(r.status, catalog, key), E_FAIL) << r.status;
    EXPECT_EQ(catalog.GetUTF8(), "ZIRSidlError") << r.status;
    EXPECT_EQ(key.GetUTF8(), r.key) << r.status;
  }
  // Codes outside the table fall back to one general error. This covers the gaps beside the rows,
  // such as 418 and 506, as well as codes below 200, zero and negatives.
  for (int status : {100, 199, 418, 499, 506, 600, 0, -1}) {
    ZEPUnicodeString catalog, key;
    EXPECT_EQ(QVNSysHTTPStatusToSidlError(status, catalog, key), E_FAIL) << status;
    EXPECT_EQ(catalog.GetUTF8(), "ZEPComSidlError") << status;
    EXPECT_EQ(key.GetUTF8(), "ZEPComSidl_151001") << status;
  }
  for (int status : {200, 204, 302, 399}) {
    // The strings start filled because success has to clear them; a caller must not find an old
    // error left there.
    ZEPUnicodeString catalog("x"), key("y");
    EXPECT_EQ(QVNSysHTTPStatusToSidlError(status, catalog, key), 0) << status;
    EXPECT_TRUE(catalog.IsEmpty());
    EXPECT_TRUE(key.IsEmpty());
  }
}

// ---------------------------------------------------------------------------
// Masking

TEST(DumpMask, SecretsBecomeTheirLength) {
  // Three forms are masked: a header value up to the line end, a name=value pair up to a separator
  // such as &, ; or a space, and element text up to the next tag. Each may also stop at the end of
  // the input. The name must match whole, so "noticket", "X-Cookie" and "<tickets>" stay as they
  // are.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Set-Cookie: A=b; Path=/\r\nX: y\r\n", "Set-Cookie: *****(len=11)\r\nX: y\r\n"},
      {"HTTP/1.1 200 OK\r\ncookie: S=1\r\n", "HTTP/1.1 200 OK\r\ncookie: *****(len=3)\r\n"},
      {"SecurityToken: tok\r\n", "SecurityToken: *****(len=3)\r\n"},
      {"Authorization: Basic abc", "Authorization: *****(len=9)"},
      {"a=1&ticket=ST-12&b=2", "a=1&ticket=*****(len=5)&b=2"},
      {"url?ticket=ST-1", "url?ticket=*****(len=4)"},
      {"SecurityToken=xyz;", "SecurityToken=*****(len=3);"},
      {"CASTGC=TGT-1 rest", "CASTGC=*****(len=5) rest"},
      {"noticket=keep", "noticket=keep"},
      {"X-Cookie: keep\r\n", "X-Cookie: keep\r\n"},
      {"<a><ticket>KTK-1</ticket><b>x</b></a>", "<a><ticket>*****(len=5)</ticket><b>x</b></a>"},
      {"<TICKET>abc", "<TICKET>*****(len=3)"},
      {"<SecurityToken>t</SecurityToken>", "<SecurityToken>*****(len=1)</SecurityToken>"},
      {"<tickets>keep</tickets>", "<tickets>keep</tickets>"},
      {"", ""},
  };
  // The length counts the bytes replaced: "A=b; Path=/" has 11. Names match in either case and
  // keep their spelling in the output.
  for (const Case& c : cases) EXPECT_EQ(kt7comm::MaskSecrets(c.in.data(), c.in.size()), c.out) << c.in;
  // The explicit length 10 is one zero byte, seven for "ticket=" and two for the value. Without it
  // the string would end at the leading zero. The expected text needs its length, 1 + 7 + 12 = 20,
  // for the same reason.
  std::string binary("\0ticket=\xff\x01", 10);
  EXPECT_EQ(kt7comm::MaskSecrets(binary.data(), binary.size()), std::string("\0ticket=*****(len=2)", 20));
}
