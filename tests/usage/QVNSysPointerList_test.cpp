// The list of caller-owned pointers.
#include "QVNSysPointerList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Counts its own destruction, so that a list freeing an entry shows.
struct Tracked {
  int* destroyed;
  ~Tracked() { ++*destroyed; }
};

TEST(QVNSysPointerList, IsAKindTwoListThatOwnsNothing) {
  QVNSysPointerList list;
  EXPECT_EQ(list.GetKind(), 2);
  EXPECT_FALSE(list.OwnsItems());
  EXPECT_EQ(list.Count(), 0);
}

TEST(QVNSysPointerList, PerItemOperations) {
  QVNSysPointerList list;
  int a = 1, b = 2;
  EXPECT_EQ(list.CopyItem(&a), &a);
  list.DeleteItem(&a);  // must not touch the item
  EXPECT_EQ(a, 1);
  EXPECT_EQ(list.CompareItem(&a, &b), 0);
}

TEST(QVNSysPointerList, StoresThePointersThemselvesInOrder) {
  QVNSysPointerList list;
  std::string s[3] = {"a", "b", "c"};
  for (auto& x : s) ASSERT_EQ(list.Add(&x), S_OK);
  EXPECT_EQ(list.Add(nullptr), E_POINTER);
  ASSERT_EQ(list.Count(), 3);
  std::vector<void*> seen;
  for (void* p = list.GetFirst(); p; p = list.GetNext()) seen.push_back(p);
  EXPECT_EQ(seen, (std::vector<void*>{&s[0], &s[1], &s[2]}));
}

TEST(QVNSysPointerList, RemoveUnlinksOnlyTheExactPointer) {
  QVNSysPointerList list;
  std::string a = "same", b = "same";
  ASSERT_EQ(list.Add(&a), S_OK);
  // An equal text at another address is not in the list.
  EXPECT_EQ(list.Remove(&b), E_FAIL);
  EXPECT_EQ(list.Remove(&a), S_OK);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(a, "same");
}

TEST(QVNSysPointerList, RemoveAllLeavesEntriesAlive) {
  int destroyed = 0;
  std::vector<std::unique_ptr<Tracked>> owned;
  QVNSysPointerList list;
  for (int i = 0; i < 5; ++i) {
    owned.emplace_back(new Tracked{&destroyed});
    ASSERT_EQ(list.Add(owned.back().get()), S_OK);
  }
  list.removeall();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(list.GetFirst(), nullptr);
}

TEST(QVNSysPointerList, DestroyingAFullListLeavesEntriesUntouched) {
  int destroyed = 0;
  std::vector<std::unique_ptr<Tracked>> owned;
  {
    auto list = std::make_unique<QVNSysPointerList>();
    for (int i = 0; i < 4; ++i) {
      owned.emplace_back(new Tracked{&destroyed});
      ASSERT_EQ(list->Add(owned.back().get()), S_OK);
    }
    // Through the base, as an owner holding a QVNSysList* would.
    std::unique_ptr<QVNSysList> base(list.release());
  }
  EXPECT_EQ(destroyed, 0);
  owned.clear();
  EXPECT_EQ(destroyed, 4);
}

TEST(QVNSysPointerList, EntriesMayBeFreedBeforeTheListIsDestroyed) {
  // The list never reads its entries, so freed entries are harmless.
  QVNSysPointerList list;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(list.Add(new int(i)), S_OK);
  for (void* p = list.GetFirst(); p; p = list.GetNext()) delete static_cast<int*>(p);
}

}  // namespace
