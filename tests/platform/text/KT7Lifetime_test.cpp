// The never-destroyed holder and the scope guard.
#include <gtest/gtest.h>

#include <string>

#include "KT7NeverDestroyed.h"
#include "KT7ScopeGuard.h"

namespace {
int g_destroyed = 0;
struct Noisy {
  explicit Noisy(std::string n) : name(std::move(n)) {}
  ~Noisy() { ++g_destroyed; }
  std::string name;
};
}  // namespace

TEST(KT7NeverDestroyed, BuildsInPlaceAndNeverDestroys) {
  {
    kt7text::NeverDestroyed<Noisy> held("kept");
    EXPECT_EQ(held->name, "kept");
    EXPECT_EQ((*held).name.size(), 4u);
    // The object is left alive on purpose; its string is a leak the
    // sanitizer would report, so give it back by hand here.
    held->name.clear();
    held->name.shrink_to_fit();
  }
  EXPECT_EQ(g_destroyed, 0);
}

TEST(KT7ScopeGuard, RunsOnEveryWayOutUnlessDismissed) {
  int runs = 0;
  {
    kt7text::ScopeGuard g([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  auto early = [&](bool leave) {
    kt7text::ScopeGuard g([&] { ++runs; });
    if (leave) return;
    g.Dismiss();
  };
  early(true);
  early(false);
  EXPECT_EQ(runs, 2);
  {
    kt7text::ScopeGuard a([&] { ++runs; });
    kt7text::ScopeGuard b(std::move(a));
  }
  EXPECT_EQ(runs, 3) << "a moved guard runs once";
}
