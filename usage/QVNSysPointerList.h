#pragma once
// A list of pointers that the caller owns.
#include "KT7Export.h"
#include "QVNSysList.h"

// The threading library's list, kind 2, never owning: Add stores the
// pointer it is given, Remove and removeall only unlink entries. Freeing
// what the pointers point to stays with the owner of the list, before or
// after the list is destroyed.
class KT7_API QVNSysPointerList : public QVNSysList {
 public:
  QVNSysPointerList();
  ~QVNSysPointerList() override;

  // Stores the item itself.
  void* CopyItem(void* item) override;
  // Frees nothing: the entries belong to the caller.
  void DeleteItem(void* item) override;
  // Always 0; only ever consulted by lists that own their items.
  int CompareItem(void* stored, void* item) override;
};
