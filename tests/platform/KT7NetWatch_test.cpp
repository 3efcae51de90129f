// Connectivity flags and the watcher, inside a network namespace of the
// test's own (a veth pair stands for a network card; addresses are from the
// documentation ranges and nothing is ever sent to them).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "KT7NetWatch.h"
#include "KT7TestSupport.h"
#include "KT7Threads.h"
#include "KT7Wait.h"

namespace {

// Both ends of a veth pair up, and waiting (bounded) until the kernel says
// the link is running.
const char* const kVethUp =
    "ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up && "
    "for i in $(seq 1 200); do case \"$(ip -o link show v0)\" in *LOWER_UP*) break;; esac; sleep 0.01; done";

struct FlagsCase {
  const char* name;
  const char* setup;
  DWORD expected;
};
void PrintTo(const FlagsCase& c, std::ostream* os) { *os << c.name; }

class ConnectivityFlags : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(ConnectivityFlags, AreJudgedFromAddressesAndRoutes) {
  KT7_ENTER_NETWORK_NAMESPACE_OR_SKIP();
  const FlagsCase& c = GetParam();
  if (*c.setup) {
    ASSERT_EQ(kt7test::Shell(std::string(kVethUp) + "\n" + c.setup), 0);
  }
  DWORD flags = 0xFFFF;
  ASSERT_EQ(KT7GetConnectivityFlags(&flags), S_OK);
  EXPECT_EQ(flags, c.expected);
  KT7ConnectivityState state;
  ASSERT_EQ(KT7ReadConnectivity(&state), S_OK);
  EXPECT_EQ(KT7ConnectivityFlagsOf(state), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectivityFlags,
    ::testing::Values(
        FlagsCase{"LoopbackOnly", "", 0}, FlagsCase{"LinkWithoutAddress", "true", 0},
        FlagsCase{"IPv4Address", "ip addr add 192.0.2.1/24 dev v0", 0x20},
        FlagsCase{"IPv4DefaultRoute", "ip addr add 192.0.2.1/24 dev v0 && ip route add default via 192.0.2.254", 0x40},
        FlagsCase{"IPv6LinkLocalOnly", "ip -6 addr add fe80::1/64 dev v0 nodad", 0},
        FlagsCase{"IPv6Address", "ip -6 addr add 2001:db8::1/64 dev v0 nodad", 0x200},
        FlagsCase{"IPv6DefaultRoute",
                  "ip -6 addr add 2001:db8::1/64 dev v0 nodad && ip -6 route add default via 2001:db8::fe dev v0",
                  0x400},
        FlagsCase{"BothFamilies",
                  "ip addr add 192.0.2.1/24 dev v0 && ip route add default via 192.0.2.254 && "
                  "ip -6 addr add 2001:db8::1/64 dev v0 nodad",
                  0x240},
        FlagsCase{"AddressOnADownLink", "ip addr add 192.0.2.1/24 dev v0 && ip link set v0 down", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectivityFlags, NullArgumentsAreRefused) {
  EXPECT_EQ(KT7GetConnectivityFlags(nullptr), E_INVALIDARG);
  EXPECT_EQ(KT7ReadConnectivity(nullptr), E_INVALIDARG);
}

// Records what the watcher reports.
struct Reports {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<DWORD> flags;

  static void Callback(DWORD f, void* self) {
    auto* r = static_cast<Reports*>(self);
    std::lock_guard<std::mutex> g(r->lock);
    r->flags.push_back(f);
    r->changed.notify_all();
  }
  // Waits until the last report is `f`.
  bool WaitForLast(DWORD f) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::seconds(10), [&] { return !flags.empty() && flags.back() == f; });
  }
  std::vector<DWORD> Get() {
    std::lock_guard<std::mutex> g(lock);
    return flags;
  }
};

using kt7test::ThreadCount;
using kt7test::OpenDescriptorCount;

TEST(ConnectivityWatcher, ReportsEachChangeOnceAfterItsBurst) {
  KT7_ENTER_NETWORK_NAMESPACE_OR_SKIP();
  ASSERT_EQ(kt7test::Shell(kVethUp), 0);
  int threads = ThreadCount(), fds = OpenDescriptorCount();
  Reports reports;
  KT7ConnectivityWatcher* w = nullptr;
  ASSERT_EQ(KT7ConnectivityWatchStart(&Reports::Callback, &reports, 100, &w), S_OK);
  ASSERT_NE(w, nullptr);

  // An address, a route and a second address in one burst: one change.
  ASSERT_EQ(kt7test::Shell("ip addr add 192.0.2.1/24 dev v0 && ip route add default via 192.0.2.254 && "
                           "ip addr add 192.0.2.2/24 dev v0"),
            0);
  ASSERT_TRUE(reports.WaitForLast(0x40));
  EXPECT_EQ(reports.Get(), std::vector<DWORD>{0x40});

  ASSERT_EQ(kt7test::Shell("ip route del default"), 0);
  ASSERT_TRUE(reports.WaitForLast(0x20));
  ASSERT_EQ(kt7test::Shell("ip link del v0"), 0);
  ASSERT_TRUE(reports.WaitForLast(0));
  EXPECT_EQ(reports.Get(), (std::vector<DWORD>{0x40, 0x20, 0}));

  KT7ConnectivityWatchStop(w);
  // A joined thread may still be listed for a moment, until the kernel has
  // reaped it.
  kt7test::WaitUntil([&] { return ThreadCount() <= threads; }, "the watcher's thread is gone");
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(OpenDescriptorCount(), fds);
}

TEST(ConnectivityWatcher, ChangesThatKeepTheFlagsAreNotReported) {
  KT7_ENTER_NETWORK_NAMESPACE_OR_SKIP();
  ASSERT_EQ(kt7test::Shell(std::string(kVethUp) + "\nip addr add 192.0.2.1/24 dev v0"), 0);
  Reports reports;
  KT7ConnectivityWatcher* w = nullptr;
  ASSERT_EQ(KT7ConnectivityWatchStart(&Reports::Callback, &reports, 50, &w), S_OK);
  // A second address leaves the flags as they were; the IPv6 address after
  // it is the first change the watcher reports.
  ASSERT_EQ(kt7test::Shell("ip addr add 192.0.2.7/24 dev v0"), 0);
  ASSERT_EQ(kt7test::Shell("ip -6 addr add 2001:db8::1/64 dev v0 nodad"), 0);
  ASSERT_TRUE(reports.WaitForLast(0x220));
  EXPECT_EQ(reports.Get(), std::vector<DWORD>{0x220});
  KT7ConnectivityWatchStop(w);
}

TEST(ConnectivityWatcher, BadArgumentsAndStopOfNull) {
  KT7ConnectivityWatcher* w = reinterpret_cast<KT7ConnectivityWatcher*>(1);
  EXPECT_EQ(KT7ConnectivityWatchStart(nullptr, nullptr, 100, &w), E_INVALIDARG);
  EXPECT_EQ(KT7ConnectivityWatchStart(&Reports::Callback, nullptr, 100, nullptr), E_INVALIDARG);
  KT7ConnectivityWatchStop(nullptr);
}

}  // namespace
