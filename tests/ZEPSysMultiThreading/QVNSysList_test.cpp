// The pointer list: order, cursor, removal, ownership and the per-item
// operations of derived lists.
#include "QVNSysList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
// An owning list of texts: stores copies, frees them, compares by content.
class TextList : public QVNSysList {
 public:
  TextList() : QVNSysList(2, false) {}
  // The list is emptied here and not left to the base destructor: once that runs, virtual calls no
  // longer reach TextList, so the copies could not go through this DeleteItem.
  ~TextList() override { removeall(); }
  // strdup allocates with malloc, which is why DeleteItem uses free and not delete.
  void* CopyItem(void* item) override { return strdup(static_cast<const char*>(item)); }
  void DeleteItem(void* item) override {
    ++deleted;
    free(item);
  }
  int CompareItem(void* stored, void* item) override {
    // Only zero means a match, so the sign of strcmp is folded into 1.
    return std::strcmp(static_cast<char*>(stored), static_cast<char*>(item)) == 0 ? 0 : 1;
  }
  int deleted = 0;
};

// Like the library's list of caller-owned pointers: kind 2, flag true.
class PointerList : public QVNSysList {
 public:
  PointerList() : QVNSysList(2, true) {}
  ~PointerList() override { removeall(); }
  void* CopyItem(void* item) override { return item; }
  void DeleteItem(void*) override { ADD_FAILURE() << "a pointer list never frees"; }
  // Claims that every pair matches. A Remove that relied on it would take the first entry whatever
  // was asked for, which PointerListNeverFreesItsEntries would notice.
  int CompareItem(void*, void*) override { return 0; }
};

std::vector<std::string> Forward(QVNSysList& l) {
  std::vector<std::string> out;
  // Null ends the walk, which works because Add refuses null items. The walk moves the list's own
  // cursor, so two walks over one list cannot be interleaved.
  for (void* p = l.GetFirst(); p; p = l.GetNext()) out.push_back(static_cast<char*>(p));
  return out;
}
std::vector<std::string> Backward(QVNSysList& l) {
  std::vector<std::string> out;
  for (void* p = l.GetLast(); p; p = l.GetPrevious()) out.push_back(static_cast<char*>(p));
  return out;
}
}  // namespace

TEST(QVNSysList, KeepsOrderBothWays) {
  QVNSysList l(3);
  char a[] = "a", b[] = "b", c[] = "c";
  EXPECT_EQ(l.GetFirst(), nullptr);
  EXPECT_EQ(l.GetLast(), nullptr);
  EXPECT_EQ(l.GetNext(), nullptr);
  ASSERT_EQ(l.Add(a), S_OK);
  ASSERT_EQ(l.Add(b), S_OK);
  ASSERT_EQ(l.Add(c), S_OK);
  EXPECT_EQ(l.Add(nullptr), E_POINTER);
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(Forward(l), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Backward(l), (std::vector<std::string>{"c", "b", "a"}));
  // Backward ended with a GetPrevious that ran off the front. From there GetNext gives null and
  // does not start again at "a".
  EXPECT_EQ(l.GetNext(), nullptr) << "stays at the end";
}

TEST(QVNSysList, RemoveWhileIteratingGoesOnWithTheNextItem) {
  QVNSysList l(3);
  char items[5][2] = {"a", "b", "c", "d", "e"};
  for (auto& i : items) l.Add(i);
  // Remove every other item while walking, the first one included.
  int n = 0;
  // With n counting from 0, "a", "c" and "e" are removed at 0, 2 and 4, while "b" and "d" are
  // passed over at 1 and 3. Removing the current item must leave the cursor so that GetNext yields
  // its successor, neither skipping one nor ending the walk.
  for (void* p = l.GetFirst(); p; p = l.GetNext())
    if (n++ % 2 == 0) {
      ASSERT_EQ(l.Remove(p), S_OK);
    }
  EXPECT_EQ(Forward(l), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(l.Remove(items[0]), E_FAIL) << "already gone";
  // Empty the list from its head, as the context registry does.
  while (void* p = l.GetFirst()) l.Remove(p);
  EXPECT_EQ(l.Count(), 0);
}

TEST(QVNSysList, NonOwningListRemovesByIdentityAndFreesNothing) {
  QVNSysList l(3);
  std::string x = "same", y = "same";
  l.Add(&x);
  EXPECT_EQ(l.Remove(&y), E_FAIL) << "an equal item is not the stored pointer";
  EXPECT_EQ(l.Remove(&x), S_OK);
  EXPECT_EQ(l.Count(), 0);
}

TEST(QVNSysList, OwningListStoresCopiesRemovesByValueAndFrees) {
  TextList l;
  char text[] = "C:\\A";
  ASSERT_EQ(l.Add(text), S_OK);
  ASSERT_EQ(l.Add((void*)"C:\\B"), S_OK);
  void* stored = l.GetFirst();
  EXPECT_NE(stored, (void*)text) << "a copy is stored";
  EXPECT_STREQ(static_cast<char*>(stored), "C:\\A");
  // Changes only the caller's buffer, to "C:\Z"; the stored text must not follow.
  text[3] = 'Z';
  EXPECT_STREQ(static_cast<char*>(l.GetFirst()), "C:\\A");
  // The literal has a different address from the stored copy, so only a comparison of contents can
  // find it.
  EXPECT_EQ(l.Remove((void*)"C:\\A"), S_OK) << "found by CompareItem";
  EXPECT_EQ(l.deleted, 1);
  // A failed removal must free nothing: deleted stays 1 here and reaches 2 only when removeall
  // drops "C:\B".
  EXPECT_EQ(l.Remove((void*)"nope"), E_FAIL);
  l.removeall();
  EXPECT_EQ(l.deleted, 2);
  EXPECT_EQ(l.Count(), 0);
}

TEST(QVNSysList, PointerListNeverFreesItsEntries) {
  std::string a = "1", b = "2";
  {
    PointerList l;
    l.Add(&a);
    l.Add(&b);
    l.Add(&a);  // duplicates are fine
    EXPECT_EQ(l.Count(), 3);
    EXPECT_EQ(l.Remove(&b), S_OK) << "the exact pointer, whatever CompareItem says";
    EXPECT_EQ(l.GetFirst(), &a);
    EXPECT_EQ(l.GetNext(), &a);
  }  // destroyed with entries: they stay untouched
  EXPECT_EQ(a, "1");
  EXPECT_EQ(b, "2");
}

TEST(QVNSysList, RefusedCopyIsReported) {
  class Refusing : public QVNSysList {
   public:
    void* CopyItem(void*) override { return nullptr; }
  } l;
  int x = 0;
  // A null from CopyItem makes Add fail with E_FAIL, distinct from the E_POINTER given for a null
  // item, and no entry is left behind.
  EXPECT_EQ(l.Add(&x), E_FAIL);
  EXPECT_EQ(l.Count(), 0);
}
