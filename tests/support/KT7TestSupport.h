#pragma once
// Helpers shared by the test programs.
#include <string>
#include <vector>

namespace kt7test {

// A fresh private folder for one test, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Removes a folder when the process exits: for fixtures kept alive to the
// very end of a test process (and so never destroyed), whose files would
// otherwise be left behind by every process.
void RemoveAtExit(const std::string& folder);

// Whole-file helpers.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// The names in a folder, sorted, without "." and ".." (none when it cannot
// be read).
std::vector<std::string> ListFolder(const std::string& dir);

// Runs a command given as an argument vector (no shell) and returns its exit
// status, or -1 when it could not be started. Output goes to `out` if given.
int Run(const std::string& argv0, std::initializer_list<std::string> args, std::string* out = nullptr);

// Descriptors this process holds open now (entries of /proc/self/fd).
int OpenDescriptorCount();

// Established TCP connections of this process to `port` (a server on this
// machine listening there).
int EstablishedConnections(int port);

// A shell pipeline for test fixtures only (never for library code).
int Shell(const std::string& command, std::string* out = nullptr);

// Moves the calling thread into a network namespace of its own (threads and
// processes it starts afterwards follow it). False when the system refuses
// (no privilege): the caller skips then. A test program calls it first
// thing, before the library starts any thread.
bool EnterPrivateNetworkNamespace();

}  // namespace kt7test

// The first statement of a test that changes the network: it moves into a
// namespace of its own, or skips the test where the system refuses one.
#define KT7_ENTER_NETWORK_NAMESPACE_OR_SKIP()                                         \
  do {                                                                                \
    if (!kt7test::EnterPrivateNetworkNamespace())                                     \
      GTEST_SKIP() << "this system refuses a private network namespace (unshare -n)"; \
  } while (0)
