#pragma once
// The parent window of the WinInet dialogs, one per process.
#include <atomic>

#include "KT7Export.h"
#include "KT7WinInet.h"

// Stands for the desktop window, which is the parent when none is stored.
#define ZEPHTTP_DESKTOP_WINDOW ((HWND)(uintptr_t)0x10010)

class KT7_API ZEPHttpWindowHandler {
 public:
  // The single instance, made on first use; it lives until the process
  // ends (releaseInstance and the destructor do nothing).
  static ZEPHttpWindowHandler* getInstance();
  static void releaseInstance();
  void SetWindowHandler(HWND window);
  HWND getWindowHandler();
  ~ZEPHttpWindowHandler();

 private:
  ZEPHttpWindowHandler() : _Window(nullptr) {}
  std::atomic<HWND> _Window;
};
