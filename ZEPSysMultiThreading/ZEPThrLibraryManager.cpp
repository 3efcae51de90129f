// Entry points looked up by module and entry name.
#include "ZEPThrLibraryManager.h"

#include "KT7WinBase.h"

void* ZEPThrLibraryManager::GetFunctionAddress(const char* library, const char* entry) {
  if (!library || !*library || !entry || !*entry) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HMODULE module = LoadLibraryA(library);
  if (!module) {
    if (GetLastError() == 0) SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  FARPROC address = GetProcAddress(module, entry);
  if (!address) {
    DWORD err = GetLastError();
    FreeLibrary(module);  // nothing of it is used
    SetLastError(err ? err : ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // The module stays loaded: the caller keeps the address for the process.
  return reinterpret_cast<void*>(address);
}
