/*
 * Checks a hash table that holds pointers to the caller's entries and uses the caller's hash and
 * equality functions. Entries can be reached by position in insertion order, by equality, or by
 * walking all those filed under one key. The table hands back the very pointers it was given, so
 * the entries must stay alive while it uses them.
 */
#include "ZEPSysSimpleHashTable.h"

#include <gtest/gtest.h>

#include <string>

namespace {
struct Entry {
  unsigned key;
  std::string name;
};
unsigned HashOf(const void* e) { return e ? static_cast<const Entry*>(e)->key : 0xFFFFFFFFu; }
// Answers 1 for equal, 0 for different and -1 for a null. Since -1 is also nonzero, a test for
// plain truth would take a null as equal.
int Same(const void* a, const void* b) {
  if (!a || !b) return -1;
  const Entry* x = static_cast<const Entry*>(a);
  const Entry* y = static_cast<const Entry*>(b);
  return (x->key == y->key && x->name == y->name) ? 1 : 0;
}
}  // namespace

TEST(ZEPSysSimpleHashTable, InsertGivesZeroOnAnEqualEntry) {
  ZEPSysSimpleHashTable t(10, &HashOf, &Same);
  Entry a{1, "a"}, a2{1, "a"}, b{1, "b"};
  EXPECT_EQ(t.Insert(&a), 1);
  EXPECT_EQ(t.Insert(&a2), 0);
  EXPECT_EQ(t.Insert(&a), 0);
  EXPECT_EQ(t.Insert(&b), 1);  // same key, not equal
  EXPECT_EQ(t.Insert(nullptr), -1);
  EXPECT_EQ(t.Size(), 2);
  // The entry already stored comes back, not the equal one passed in, so a caller can go on with
  // one shared instance.
  EXPECT_EQ(t.InsertAndReturn(&a2), &a);
  Entry c{2, "c"};
  EXPECT_EQ(t.InsertAndReturn(&c), &c);
}

TEST(ZEPSysSimpleHashTable, LocateWalkAndRemove) {
  // The keys 5, 8 and 2 all leave 2 when divided by 3, so a walk along key 5 has to pass over
  // foreign keys.
  ZEPSysSimpleHashTable t(3, &HashOf, &Same);
  Entry e[] = {{5, "x"}, {8, "y"}, {5, "z"}, {2, "w"}, {5, "v"}};
  for (auto& x : e) ASSERT_EQ(t.Insert(&x), 1);
  Entry probe{5, "z"};
  EXPECT_EQ(t.Locate(&probe), &e[2]);
  Entry none{5, "q"};
  EXPECT_EQ(t.Locate(&none), nullptr);
  // Along key 5 in insertion order; key 8 and 2 share buckets but not keys.
  std::string walk;
  for (void* p = t.KeyLocate(5); p; p = t.NextWithKey(p)) walk += static_cast<Entry*>(p)->name;
  EXPECT_EQ(walk, "xzv");
  EXPECT_EQ(t.KeyLocate(7), nullptr);
  for (int i = 0; i < t.Size(); ++i) EXPECT_EQ(t.Get(i), &e[i]);
  EXPECT_EQ(t.Get(5), nullptr);
  EXPECT_EQ(t.Get(-1), nullptr);
  Entry copyOfZ{5, "z"};
  EXPECT_EQ(t.Remove(&copyOfZ), &e[2]);  // the table's own entry comes back
  EXPECT_EQ(t.Remove(&copyOfZ), nullptr);
  EXPECT_EQ(t.Size(), 4);
  // Positions after the removed entry move down by one, so e[3] is now at index 2.
  EXPECT_EQ(t.Get(2), &e[3]);  // order of the others kept
  t.RemoveAll();
  EXPECT_EQ(t.Size(), 0);
  EXPECT_EQ(t.KeyLocate(5), nullptr);
}

TEST(ZEPSysSimpleHashTable, ZeroBucketsStillWork) {
  // Zero cannot serve as a modulus for choosing a bucket, yet inserting and locating must work.
  ZEPSysSimpleHashTable t(0, &HashOf, &Same);
  Entry a{1, "a"}, b{2, "b"};
  EXPECT_EQ(t.Insert(&a), 1);
  EXPECT_EQ(t.Insert(&b), 1);
  EXPECT_EQ(t.Locate(&b), &b);
}

TEST(ZEPSysSimpleHashTable, WalkAlongAKeyAfterTheCallerChangedAnEntrysHash) {
  ZEPSysSimpleHashTable t(7, &HashOf, &Same);
  Entry e[] = {{5, "x"}, {5, "y"}, {12, "other"}, {5, "z"}};
  for (auto& x : e) ASSERT_EQ(t.Insert(&x), 1);
  // The walk follows the key each entry was filed under, even when the
  // entry now hashes elsewhere.
  e[1].key = 6;
  std::string walk;
  // Hashing e[1] again would give 6 and lose the way to "z"; key 12 shares the remainder 5 modulo
  // 7 and must be skipped.
  for (void* p = t.KeyLocate(5); p; p = t.NextWithKey(p)) walk += static_cast<Entry*>(p)->name;
  EXPECT_EQ(walk, "xyz");
  Entry stranger{5, "x"};
  // The stranger equals e[0] in content, but NextWithKey looks for the entry by its address,
  // unlike Locate.
  EXPECT_EQ(t.NextWithKey(&stranger), nullptr);
}
