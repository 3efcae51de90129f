#pragma once
// The handle table behind CloseHandle, for code of the project that adds a
// kind of kernel object (derive from KT7HandleObject and register it).
#include <memory>

#include "KT7WinHandle.h"

class KT7PLATFORM_API KT7HandleObject {
 public:
  virtual ~KT7HandleObject();
  // Run by CloseHandle when no call is using the object any more, so that a
  // failure of the system close can be reported; the destructor must still
  // release everything when a close happens while the object is in use.
  virtual BOOL OnClose();
  // WaitForSingleObject; objects that cannot be waited on keep the default.
  virtual DWORD OnWait(DWORD milliseconds);
};

// Puts an object in the table and returns its handle (never null and never
// INVALID_HANDLE_VALUE; values are not reused within a process).
KT7PLATFORM_API HANDLE KT7RegisterHandle(std::shared_ptr<KT7HandleObject> object);
// The object of a live handle, or null. The object stays alive while the
// returned pointer is held, even when another thread closes the handle.
KT7PLATFORM_API std::shared_ptr<KT7HandleObject> KT7LookupHandle(HANDLE h);

template <class T>
std::shared_ptr<T> KT7LookupHandleAs(HANDLE h) {
  return std::dynamic_pointer_cast<T>(KT7LookupHandle(h));
}
