#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "KT7TestSupport.h"
#include "KT7WinError.h"
#include "QVNSysNetworkQuery.h"

namespace {

// Runs `setup` (shell commands for `ip`) and the two queries in a child
// process inside a network namespace of its own. Returns "NI" flags as text:
// 'N'/'n' connected or not, 'I'/'i' Internet or not, or "skip"/"fail".
std::string QueryInFreshNamespace(const std::string& setup) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return "fail";
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    std::string answer = "skip";
    if (unshare(CLONE_NEWNET) == 0) {
      answer = "fail";
      // A veth link reports carrier a moment after both ends are up: wait
      // (bounded) until the kernel marks it running before asking.
      const std::string settle =
          "; for i in $(seq 1 100); do f=$(ip -o link show v0 2>/dev/null) || break; "
          "case \"$f\" in *LOWER_UP*) break;; *'<'*UP*'>'*) sleep 0.02;; *) break;; esac; done; true";
      if (setup.empty() || kt7test::Shell("set -e; " + setup + settle) == 0) {
        bool net = true, inet = true;
        HRESULT h1 = QVNSysIsNetworkConnected(net);
        HRESULT h2 = QVNSysIsInternetConnected(inet);
        if (h1 == S_OK && h2 == S_OK) answer = std::string(net ? "N" : "n") + (inet ? "I" : "i");
      }
    }
    ssize_t w = write(pipefd[1], answer.data(), answer.size());
    (void)w;
    _exit(0);
  }
  close(pipefd[1]);
  char buf[16] = {};
  ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return n > 0 ? std::string(buf, (size_t)n) : "fail";
}

}  // namespace

TEST(NetworkQuery, UnknownModeFails) {
  bool out = true;
  EXPECT_EQ(QVNSysNetworkQuery(out, 3), E_FAIL);
  EXPECT_FALSE(out);
}

struct NamespaceCase {
  const char* name;
  const char* setup;
  const char* expected;
};

void PrintTo(const NamespaceCase& c, std::ostream* os) { *os << c.name; }

class NetworkNamespace : public ::testing::TestWithParam<NamespaceCase> {};

TEST_P(NetworkNamespace, Answers) {
  std::string got = QueryInFreshNamespace(GetParam().setup);
  if (got == "skip") GTEST_SKIP() << "no permission to create a network namespace";
  EXPECT_EQ(got, GetParam().expected);
}

// Addresses from the documentation range; nothing is ever sent to them.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkNamespace,
    ::testing::Values(
        NamespaceCase{"LoopbackDown", "", "ni"}, NamespaceCase{"LoopbackUpOnly", "ip link set lo up", "ni"},
        NamespaceCase{"LinkDownWithAddress", "ip link add v0 type veth peer name v1 && ip addr add 192.0.2.5/24 dev v0",
                      "ni"},
        NamespaceCase{"LinkLocalOnly",
                      "ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
                      "ip -6 addr add fe80::5/64 dev v0 nodad && ip -4 addr flush dev v0",
                      "ni"},
        NamespaceCase{"AddressNoDefaultRoute",
                      "ip link add v0 type veth peer name v1 && ip addr add 192.0.2.5/24 dev v0 && "
                      "ip link set v0 up && ip link set v1 up",
                      "Ni"},
        NamespaceCase{"AddressAndDefaultRoute",
                      "ip link add v0 type veth peer name v1 && ip addr add 192.0.2.5/24 dev v0 && "
                      "ip link set v0 up && ip link set v1 up && ip route add default via 192.0.2.1 dev v0",
                      "NI"},
        NamespaceCase{"Ipv6DefaultRoute",
                      "ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
                      "ip -6 addr add 2001:db8::5/64 dev v0 nodad && ip -6 route add default via 2001:db8::1 dev v0",
                      "NI"}),
    [](const ::testing::TestParamInfo<NamespaceCase>& i) { return std::string(i.param.name); });
