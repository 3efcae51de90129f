// A list of pointers that the caller owns.
#include "QVNSysPointerList.h"

QVNSysPointerList::QVNSysPointerList() : QVNSysList(2, true) {}

QVNSysPointerList::~QVNSysPointerList() {
  // Unlink every entry without touching it; the base then has no nodes left.
  removeall();
}

void* QVNSysPointerList::CopyItem(void* item) { return item; }
void QVNSysPointerList::DeleteItem(void*) {}
int QVNSysPointerList::CompareItem(void*, void*) { return 0; }
