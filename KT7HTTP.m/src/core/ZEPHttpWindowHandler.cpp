/*
 * Keeps one window handle for the process in an atomic, so threads may store and read it without a
 * lock.
 */
#include "ZEPHttpWindowHandler.h"

#include <new>

ZEPHttpWindowHandler* ZEPHttpWindowHandler::getInstance() {
  static ZEPHttpWindowHandler* instance = new (std::nothrow) ZEPHttpWindowHandler;
  return instance;
}

void ZEPHttpWindowHandler::releaseInstance() {}

ZEPHttpWindowHandler::~ZEPHttpWindowHandler() = default;

void ZEPHttpWindowHandler::SetWindowHandler(HWND window) { _Window = window; }

HWND ZEPHttpWindowHandler::getWindowHandler() {
  // Loaded once, so the value tested is also the value returned.
  HWND w = _Window.load();
  return w ? w : ZEPHTTP_DESKTOP_WINDOW;
}
