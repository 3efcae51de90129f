#pragma once
// The doubly linked list of pointers of the threading library.
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPSysMultiThreadingExport.h"

// A list of pointers with three per-item operations that a derived list
// may answer differently (virtual, in this order after the destructor):
// - CopyItem(item): what Add stores for the item it is given (default: the
//   item itself; an owning list of texts would store a copy here);
// - DeleteItem(item): frees a stored item (default: nothing);
// - CompareItem(stored, item): 0 when they are equal (default: 0 for the
//   same pointer, 1 otherwise).
//
// Ownership: a list of kind 2 built with `notOwning` false owns its items:
// Remove and removeall free each removed item with DeleteItem. A list of
// kind 3, or built with `notOwning` true, never frees an item. Other kinds
// behave as kind 2.
//
// Because a base destructor cannot reach a derived list's DeleteItem, a
// derived owning list must call removeall in its own destructor; the base
// destructor only frees the list's own nodes.
//
// Iteration uses the list's cursor: GetFirst / GetLast place it at an end,
// GetNext / GetPrevious move it; each returns the item there or null.
// Removing the item under the cursor moves the cursor to the item before it,
// so that GetNext then yields the item after the removed one.
//
// The list takes no lock; one thread at a time uses it.
class ZEPMT_API QVNSysList {
 public:
  explicit QVNSysList(int kind = 2, bool notOwning = false);
  virtual ~QVNSysList();
  QVNSysList(const QVNSysList&) = delete;
  QVNSysList& operator=(const QVNSysList&) = delete;

  virtual void* CopyItem(void* item);
  virtual void DeleteItem(void* item);
  virtual int CompareItem(void* stored, void* item);

  // Appends CopyItem(item). S_OK; E_POINTER for a null item; E_FAIL when
  // CopyItem gives null; E_OUTOFMEMORY.
  HRESULT Add(void* item);
  // Removes one item: in a list that does not own its items, the entry that
  // holds exactly this pointer; in an owning list (which stores copies) the
  // first entry that holds it or that CompareItem finds equal to it. The
  // removed item is freed when the list owns it. S_OK, or E_FAIL when no
  // entry matched.
  HRESULT Remove(void* item);
  // Removes every entry (freeing the items when the list owns them).
  void removeall();
  int Count() const;

  void* GetFirst();
  void* GetNext();
  void* GetLast();
  void* GetPrevious();

  int GetKind() const { return kind_; }
  bool OwnsItems() const;

 private:
  struct Node;
  Node* first_;
  Node* last_;
  Node* cursor_;
  bool beforeFirst_;  // cursor removed at the head: GetNext gives the new first
  int count_;
  int kind_;
  bool notOwning_;
};
