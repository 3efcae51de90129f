// Customisation packages: a root with "win_b64", packages made with python's
// zipfile, and the scripted package server of servers/kt7_custo_server.py.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "KT7PyServer.h"
#include "KT7TestSupport.h"
#include "QVNSysKorbethTools.h"
#include "QVNSysTrace.h"

namespace fs = std::filesystem;

namespace {

// The cast is needed because the value does not fit a positive 32-bit HRESULT. It differs from
// E_FAIL and E_ACCESSDENIED, so a general failure cannot pass for the sign-on case.
const HRESULT kLoginPage = (HRESULT)0x803D0005u;

// Read from the source tree through the build's KT7_SOURCE_DIR macro, so the sources must be
// present when the tests run.
std::string ServerScript() {
  return kt7test::ReadFile(std::string(KT7_SOURCE_DIR) + "/tests/KT7HTTP.m/communication/servers/kt7_custo_server.py");
}

// A zip with the given entries (name -> content), written by python's
// zipfile so that any name, hostile ones too, can be stored.
void MakeZip(const std::string& path, const std::map<std::string, std::string>& entries) {
  std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n";
  // Names and contents go unescaped into single-quoted python literals, so entries must hold no
  // quote or line break. The map sorts by name, which fixes the archive order: "../escape.txt" is
  // stored before "new.txt".
  for (const auto& [name, content] : entries)
    script += "z.writestr(" + std::string("'") + name + "','" + content + "')\n";
  script += "z.close()\n";
  kt7test::TempDir d;
  kt7test::WriteFile(d.file("mk.py"), script);
  // A failed assertion here leaves MakeZip only; the caller runs on with the failure recorded.
  ASSERT_EQ(kt7test::Run("/usr/bin/python3", {d.file("mk.py"), path}), 0);
}

// Every file and folder below `dir`, with file contents and link targets,
// links never followed.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error_code overloads end the walk instead of throwing, so a missing `dir` gives an empty
  // map.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    // Links are tested first because is_directory() looks through them: a link to a folder would
    // otherwise be recorded as "dir".
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = kt7test::ReadFile(it->path().string());
    }
  }
  return out;
}

// Gives each test its own root and points the environment variable at it. A test first arranges
// local packages with Install or MakeZip, then calls Serve, which sets the address that Update
// uses, and finally checks the result, the disk and the request log.
class Custo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is a subfolder of the temporary folder, so the served zip and an "outside" folder
    // can lie beside it without showing up in a snapshot of the root.
    root_ = tmp_.file("root");
    fs::create_directories(root_ + "/win_b64");
    setenv("TUZRuntimeView", root_.c_str(), 1);
  }
  // Starts the package server in `mode`, with a package of `entries` sent
  // under `filename`.
  void Serve(const std::string& mode, const std::map<std::string, std::string>& entries = {},
             const std::string& filename = "") {
    std::vector<std::string> args{mode};
    // Without entries only the mode is passed on, and `filename` is ignored.
    if (!entries.empty()) {
      std::string zip = tmp_.file("served.zip");
      MakeZip(zip, entries);
      args.push_back(zip);
      args.push_back(filename);
    }
    // The port is known only once the server has started, so the address is built afterwards.
    ASSERT_TRUE(server_.Start(ServerScript(), args));
    url_ = "http://127.0.0.1:" + std::to_string(server_.port());
  }
  // A local package, installed as an earlier update would have left it.
  void Install(const std::string& name, const std::map<std::string, std::string>& entries) {
    MakeZip(root_ + "/" + name, entries);
    // The files are written directly, not by the updater's own extraction, so the starting state
    // does not depend on the code under test.
    for (const auto& [entry, content] : entries) {
      fs::path p = fs::path(root_) / "win_b64" / entry;
      fs::create_directories(p.parent_path());
      kt7test::WriteFile(p.string(), content);
    }
  }
  // No log counts as no request. Tests compare the whole text, so an extra or repeated request
  // fails them too.
  std::string Requests() {
    std::string path = server_.dir() + "/requests.log";
    return fs::exists(path) ? kt7test::ReadFile(path) : "";
  }
  // The tests expect 0 when a package was installed or removed, 1 when there was nothing to do,
  // and a failure code otherwise.
  HRESULT Update(const char* name = "Pkg") {
    return QVNSysKorbethCustoUpdateCusto(ZEPUnicodeString(url_.c_str()), name);
  }
  std::string F(const std::string& rel) { return root_ + "/win_b64/" + rel; }

  // Members are destroyed in reverse order, so the server goes before the folder that holds the
  // zip it serves.
  kt7test::TempDir tmp_;
  std::string root_;
  std::string url_ = "http://127.0.0.1:9";
  kt7test::PyServer server_;
};

TEST_F(Custo, EmptyServerUrlIsRefused) {
  EXPECT_EQ(QVNSysKorbethCustoUpdateCusto(ZEPUnicodeString(""), "Pkg"), E_INVALIDARG);
}

TEST_F(Custo, WithoutARootNothingIsAsked) {
  unsetenv("TUZRuntimeView");
  // The server runs although no request is expected; only then does an empty log prove that none
  // was sent.
  Serve("204");
  QVNSysTraceCapture trace("KorbethTools");
  EXPECT_EQ(Update(), 1);
  EXPECT_TRUE(trace.Contains("QVNSysKorbethCustoUpdateCusto no TUZRuntimeView found, so no custo"));
  EXPECT_EQ(Requests(), "");
}

TEST_F(Custo, ARootWithoutItsFolderFailsWithoutAsking) {
  // The root itself remains: this is an error, whereas a missing root setting gives 1.
  fs::remove(root_ + "/win_b64");
  Serve("204");
  EXPECT_EQ(Update(), E_FAIL);
  EXPECT_EQ(Requests(), "");
}

TEST_F(Custo, OnlyTheNewestLocalPackageStaysAndIsNamedInTheRequest) {
  // Created in the order a, c, b, so the expected survivor, c, is the last by name but not the
  // last written.
  MakeZip(root_ + "/Pkg_x_a.zip", {{"a.txt", "a"}});
  MakeZip(root_ + "/Pkg_x_c.zip", {{"c.txt", "c"}});
  MakeZip(root_ + "/Pkg_x_b.zip", {{"b.txt", "b"}});
  Serve("304");
  EXPECT_EQ(Update(), 1);
  EXPECT_EQ(Requests(), "/resources/custoResources/CustoResources?currentCusto=Pkg_x_c\n");
  EXPECT_FALSE(fs::exists(root_ + "/Pkg_x_a.zip"));
  EXPECT_FALSE(fs::exists(root_ + "/Pkg_x_b.zip"));
  EXPECT_TRUE(fs::exists(root_ + "/Pkg_x_c.zip"));
}

TEST_F(Custo, NoPackageOnEitherSideIsNothingToDo) {
  Serve("204");
  auto before = Snapshot(root_);
  EXPECT_EQ(Update(), 1);
  EXPECT_EQ(Requests(), "/resources/custoResources/CustoResources\n");
  EXPECT_EQ(Snapshot(root_), before);
}

TEST_F(Custo, APackageGoneFromTheServerIsRemovedLocally) {
  Install("Pkg_x_a.zip", {{"one.txt", "1"}, {"sub/two.txt", "2"}});
  // Belongs to no package, so it shows that removal goes by the package's entries and does not
  // empty the folder.
  kt7test::WriteFile(F("mine.txt"), "kept");
  Serve("204");
  EXPECT_EQ(Update(), 0);
  EXPECT_FALSE(fs::exists(root_ + "/Pkg_x_a.zip"));
  EXPECT_FALSE(fs::exists(F("one.txt")));
  EXPECT_FALSE(fs::exists(F("sub/two.txt")));
  EXPECT_TRUE(fs::is_directory(F("sub")));  // folders stay
  EXPECT_EQ(kt7test::ReadFile(F("mine.txt")), "kept");
}

TEST_F(Custo, AFirstPackageIsDownloadedAndExtracted) {
  Serve("package", {{"dir/one.txt", "one"}, {"two.txt", "two"}}, "Pkg_a_b.zip");
  EXPECT_EQ(Update(), 0);
  EXPECT_EQ(kt7test::ReadFile(F("dir/one.txt")), "one");
  EXPECT_EQ(kt7test::ReadFile(F("two.txt")), "two");
  // Only the package and the folder: no download or staging leftovers.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  // Directory iteration has no set order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Pkg_a_b.zip", "win_b64"}));
}

TEST_F(Custo, ANewerPackageReplacesTheFormerOne) {
  // One file is only in the former package, one in both and one only in the new package. Removing
  // the former files must not take the new common.txt along.
  Install("Pkg_x_a.zip", {{"old.txt", "old"}, {"common.txt", "v1"}});
  chmod(F("old.txt").c_str(), 0444);  // a read-only former file goes too
  Serve("package", {{"common.txt", "v2"}, {"new.txt", "new"}}, "Pkg_x_b.zip");
  EXPECT_EQ(Update(), 0);
  EXPECT_EQ(Requests(), "/resources/custoResources/CustoResources?currentCusto=Pkg_x_a\n");
  EXPECT_FALSE(fs::exists(F("old.txt")));
  EXPECT_EQ(kt7test::ReadFile(F("common.txt")), "v2");
  EXPECT_EQ(kt7test::ReadFile(F("new.txt")), "new");
  EXPECT_FALSE(fs::exists(root_ + "/Pkg_x_a.zip"));
  EXPECT_TRUE(fs::exists(root_ + "/Pkg_x_b.zip"));
}

// With equal names, clearing away the former package must not delete the one just downloaded.
TEST_F(Custo, APackageUnderTheFormerNameIsKept) {
  Install("Pkg_x_a.zip", {{"old.txt", "old"}});
  Serve("package", {{"fresh.txt", "fresh"}}, "Pkg_x_a.zip");
  EXPECT_EQ(Update(), 0);
  EXPECT_TRUE(fs::exists(root_ + "/Pkg_x_a.zip"));
  EXPECT_FALSE(fs::exists(F("old.txt")));
  EXPECT_EQ(kt7test::ReadFile(F("fresh.txt")), "fresh");
}

TEST_F(Custo, ASignOnPageInsteadOfThePackageWritesNothing) {
  Install("Pkg_x_a.zip", {{"old.txt", "old"}});
  Serve("login");
  auto before = Snapshot(root_);
  EXPECT_EQ(Update(), kLoginPage);
  EXPECT_EQ(Snapshot(root_), before);
}

// Failures that must leave the root exactly as it was: the former package,
// its files and nothing else.
struct FailureCase {
  // Becomes the test name's suffix, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  const char* mode;
  std::map<std::string, std::string> entries;
  const char* filename;
  HRESULT expected;
};
// Found by googletest through the type's namespace; without it a failing case would be printed as
// raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CustoFailure : public Custo, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CustoFailure, LeavesTheFormerPackageAndItsFilesAsTheyWere) {
  const FailureCase& c = GetParam();
  Install("Pkg_x_a.zip", {{"old.txt", "old"}, {"sub/keep.txt", "keep"}});
  std::string outside = tmp_.file("outside");
  fs::create_directories(outside);
  Serve(c.mode, c.entries, c.filename);
  auto before = Snapshot(root_);
  EXPECT_EQ(Update(), c.expected);
  EXPECT_EQ(Snapshot(root_), before);
  // "../escape.txt" taken from win_b64 would land in the root and break the comparison above;
  // taken from the root it would land beside it, as "escape.txt" here.
  auto afterOutside = Snapshot(tmp_.path());
  // Only the server's own log may have grown meanwhile.
  EXPECT_EQ(afterOutside.count("outside/escape.txt") + afterOutside.count("escape.txt"), 0u);
  EXPECT_TRUE(Snapshot(outside).empty());
}

// Unusable file names and broken transfers give E_FAIL, entries leading out of the folder
// E_ACCESSDENIED. Those packages also carry a harmless new.txt, which must not be installed
// either: the package is refused whole. zipfile stores uncompressed by default, so the cut body
// really exceeds 200000 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, CustoFailure,
    ::testing::Values(
        FailureCase{"NoFileName", "noname", {{"a.txt", "a"}}, "", E_FAIL},
        FailureCase{"ParentSegmentInTheName", "package", {{"a.txt", "a"}}, "../escape.zip", E_FAIL},
        FailureCase{"SeparatorInTheName", "package", {{"a.txt", "a"}}, "sub/Pkg_x_b.zip", E_FAIL},
        FailureCase{"BackslashInTheName", "package", {{"a.txt", "a"}}, "sub\\Pkg_x_b.zip", E_FAIL},
        FailureCase{"DriveInTheName", "package", {{"a.txt", "a"}}, "c:Pkg_x_b.zip", E_FAIL},
        FailureCase{"QuoteInTheName", "package", {{"a.txt", "a"}}, "\"Pkg_x_b.zip\"", E_FAIL},
        FailureCase{
            "EntryClimbingOut", "package", {{"new.txt", "n"}, {"../escape.txt", "x"}}, "Pkg_x_b.zip", E_ACCESSDENIED},
        FailureCase{
            "AbsoluteEntry", "package", {{"new.txt", "n"}, {"/tmp/escape.txt", "x"}}, "Pkg_x_b.zip", E_ACCESSDENIED},
        FailureCase{"DriveEntry", "package", {{"new.txt", "n"}, {"c:/escape.txt", "x"}}, "Pkg_x_b.zip", E_ACCESSDENIED},
        FailureCase{"BodyCutInTheMiddle", "cut", {{"big.txt", std::string(200000, 'x')}}, "Pkg_x_b.zip", E_FAIL},
        FailureCase{"ServerError", "500", {}, "", E_FAIL}),
    [](const auto& info) { return std::string(info.param.name); });

// With nothing installed, an error must still not be reported as 1, nothing to do.
TEST_F(Custo, AServerErrorWithoutALocalPackageFails) {
  Serve("500");
  EXPECT_EQ(Update(), E_FAIL);
}

TEST_F(Custo, ALinkInsideTheFolderIsNeverFollowed) {
  Install("Pkg_x_a.zip", {{"old.txt", "old"}});
  std::string outside = tmp_.file("outside");
  fs::create_directories(outside);
  // The entry "sub/escape.txt" is harmless by name; only this link on disk would carry it to
  // outside/escape.txt.
  fs::create_directory_symlink(outside, F("sub"));
  Serve("package", {{"sub/escape.txt", "x"}}, "Pkg_x_b.zip");
  auto before = Snapshot(root_);
  EXPECT_EQ(Update(), E_ACCESSDENIED);
  EXPECT_FALSE(fs::exists(outside + "/escape.txt"));
  EXPECT_EQ(Snapshot(root_), before);
}

}  // namespace
