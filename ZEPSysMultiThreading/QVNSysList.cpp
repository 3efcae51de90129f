// The doubly linked list of pointers.
#include "QVNSysList.h"

#include <new>

// Keeps pointers in a chain of heap nodes, with first_ and last_ marking its ends and one cursor
// shared by all walks. Add passes each item through CopyItem and links the result at the tail.
// Remove and removeall unlink before they call DeleteItem, which happens only when OwnsItems
// holds, and both leave the cursor off freed nodes.
struct QVNSysList::Node {
  void* item;
  Node* prev;
  Node* next;
};

QVNSysList::QVNSysList(int kind, bool notOwning)
    : first_(nullptr),
      last_(nullptr),
      cursor_(nullptr),
      beforeFirst_(false),
      count_(0),
      kind_(kind),
      notOwning_(notOwning) {}

QVNSysList::~QVNSysList() {
  // Only the nodes: a derived list's DeleteItem is out of reach here.
  Node* n = first_;
  while (n) {
    Node* next = n->next;
    delete n;
    n = next;
  }
}

void* QVNSysList::CopyItem(void* item) { return item; }
void QVNSysList::DeleteItem(void*) {}
int QVNSysList::CompareItem(void* stored, void* item) { return stored == item ? 0 : 1; }

bool QVNSysList::OwnsItems() const { return kind_ != 3 && !notOwning_; }

HRESULT QVNSysList::Add(void* item) {
  if (!item) return E_POINTER;
  // Allocated before CopyItem runs, so a failure here leaves no copy to free.
  Node* n = new (std::nothrow) Node{nullptr, last_, nullptr};
  if (!n) return E_OUTOFMEMORY;
  void* stored = CopyItem(item);
  if (!stored) {
    delete n;
    return E_FAIL;
  }
  n->item = stored;
  if (last_)
    last_->next = n;
  else
    first_ = n;
  last_ = n;
  ++count_;
  return S_OK;
}

HRESULT QVNSysList::Remove(void* item) {
  Node* found = nullptr;
  for (Node* n = first_; n && !found; n = n->next)
    if (n->item == item) found = n;
  // Runs only after the whole list was searched for the exact pointer, so an equal item nearer the
  // head cannot win over it.
  if (!found && OwnsItems() && item)
    for (Node* n = first_; n && !found; n = n->next)
      if (CompareItem(n->item, item) == 0) found = n;
  if (!found) return E_FAIL;
  // With A, B, C and the cursor on B, it moves to A and GetNext gives C. On A it becomes null, and
  // beforeFirst_ makes GetNext give B.
  if (cursor_ == found) {
    cursor_ = found->prev;
    beforeFirst_ = cursor_ == nullptr;
  }
  if (found->prev)
    found->prev->next = found->next;
  else
    first_ = found->next;
  if (found->next)
    found->next->prev = found->prev;
  else
    last_ = found->prev;
  --count_;
  void* stored = found->item;
  delete found;
  if (OwnsItems()) DeleteItem(stored);
  return S_OK;
}

void QVNSysList::removeall() {
  Node* n = first_;
  first_ = last_ = cursor_ = nullptr;
  beforeFirst_ = false;
  count_ = 0;
  bool owns = OwnsItems();
  while (n) {
    Node* next = n->next;
    void* stored = n->item;
    delete n;
    if (owns) DeleteItem(stored);
    n = next;
  }
}

int QVNSysList::Count() const { return count_; }

void* QVNSysList::GetFirst() {
  cursor_ = first_;
  beforeFirst_ = false;
  return cursor_ ? cursor_->item : nullptr;
}

void* QVNSysList::GetLast() {
  cursor_ = last_;
  beforeFirst_ = false;
  return cursor_ ? cursor_->item : nullptr;
}

void* QVNSysList::GetNext() {
  if (beforeFirst_) {
    cursor_ = first_;
    beforeFirst_ = false;
  } else if (cursor_) {
    // Past the tail the cursor becomes null, and GetNext keeps giving null until GetFirst or
    // GetLast places it again.
    cursor_ = cursor_->next;
  }
  return cursor_ ? cursor_->item : nullptr;
}

void* QVNSysList::GetPrevious() {
  if (beforeFirst_) {
    beforeFirst_ = false;
    return nullptr;
  }
  if (cursor_) cursor_ = cursor_->prev;
  return cursor_ ? cursor_->item : nullptr;
}
