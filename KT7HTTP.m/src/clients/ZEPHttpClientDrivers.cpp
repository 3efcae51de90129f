// Construction of each driver kind for the client objects. Each kind lives
// in its own unit; a kind this build does not carry gives null, and the
// switch keeps the current driver.
#include "ZEPHttpClientInternal.h"

#include <new>

#include "ZEPHttpQVDriver.h"
#include "ZEPHttpWDriver.h"
#include "ZEPHttpWSDriver.h"
#include "ZEPHttpWWSDriver.h"
#include "ZEPThrLibraryManager.h"

namespace {

typedef ZEPHttpDriver* (*BuildWithCopyEntry)(ZEPHttpDriver* source);

ZEPHttpDriver* BuildWinInet(const char* userAgent, unsigned short major, unsigned short minor) {
  return new (std::nothrow) ZEPHttpWDriver(userAgent, static_cast<short>(major), static_cast<short>(minor));
}

ZEPHttpDriver* BuildSocket(const char* userAgent, unsigned short major, unsigned short minor) {
  return new (std::nothrow) ZEPHttpQVDriver(userAgent, major, minor);
}

}  // namespace

ZEPHttpDriver* ZEPHttpClientBuildWebSocketDriver(char letter, const char* userAgent, unsigned short first,
                                                 unsigned short second) {
  switch (letter) {
    case 'z':
      return new (std::nothrow) ZEPHttpWSDriver(userAgent, first, second);
    case 'Z':
      return new (std::nothrow) ZEPHttpWWSDriver(userAgent, static_cast<short>(first), static_cast<short>(second));
    default:
      return nullptr;
  }
}

ZEPHttpDriver* ZEPHttpClientBuildDriver(char letter, ZEPHttpDriver* current, const char* userAgent,
                                        unsigned short major, unsigned short minor) {
  switch (letter) {
    case 'W':
      return BuildWinInet(userAgent, major, minor);
    case 'D':
      return BuildSocket(userAgent, major, minor);
    case 's': {
      // The TLS driver is reached by name, as a caller's own build of this
      // library may come without it.
      auto entry = reinterpret_cast<BuildWithCopyEntry>(
          ZEPThrLibraryManager::GetFunctionAddress("KT7HOLDBAY", "ZEPBuildHttpDriverWithCopy"));
      if (entry) return entry(current);
      return BuildWinInet(userAgent, major, minor);
    }
    case 'Z':
      return ZEPHttpClientBuildWebSocketDriver('Z', userAgent, major, minor);
    case 'z':
      // The socket WebSocket driver reads its first number as a mode (2:
      // asynchronous), which callers set through the minor number.
      return ZEPHttpClientBuildWebSocketDriver('z', userAgent, minor, minor);
    default:
      return nullptr;
  }
}
