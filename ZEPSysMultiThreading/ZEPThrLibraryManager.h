#pragma once
// Run-time look-up of entry points in modules named at run time.
#include "ZEPSysMultiThreadingExport.h"

class ZEPMT_API ZEPThrLibraryManager {
 public:
  // Loads the module `library` through the platform's module look-up
  // (LoadLibraryA: modules registered in-process first, then lib<NAME>.so
  // beside the library, then the loader path) and gives the address of
  // `entry` in it. Null when either name is null or empty, when the module
  // cannot be loaded or when it has no such entry; the calling thread's last
  // error then tells which (ERROR_INVALID_PARAMETER, ERROR_MOD_NOT_FOUND,
  // ERROR_PROC_NOT_FOUND). A module whose entry was found stays loaded for
  // the rest of the process, so the address stays valid.
  static void* GetFunctionAddress(const char* library, const char* entry);
};
