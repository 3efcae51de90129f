#pragma once
// The bare WinInet layer driven as the 'W' driver drives it, for the
// benchmarks that put the driver beside the layer it is built on.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "KT7WinInet.h"

namespace kt7bench {

// The bare layer, asynchronous as the driver runs it: one waiter per call.
struct LayerWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  DWORD error = 0;
  static void Callback(HINTERNET, DWORD_PTR ctx, DWORD status, LPVOID info, DWORD len) {
    if (status != INTERNET_STATUS_REQUEST_COMPLETE) return;
    auto* self = reinterpret_cast<LayerWait*>(ctx);
    {
      std::lock_guard<std::mutex> g(self->mu);
      self->error =
          info && len >= sizeof(INTERNET_ASYNC_RESULT) ? static_cast<INTERNET_ASYNC_RESULT*>(info)->dwError : 0;
      self->done = true;
    }
    self->cv.notify_all();  // the waiter lives for the whole run
  }
  void Arm() {
    std::lock_guard<std::mutex> g(mu);
    done = false;
    error = 0;
  }
  // The outcome of a call armed before: at once, or through the callback
  // (the waiting thread moves the transfer on itself, as the driver does).
  bool Finish(HINTERNET req, BOOL ok) {
    if (ok) return true;
    if (GetLastError() != ERROR_IO_PENDING) return false;
    KT7InternetDriveRequest(req, 30000);
    std::unique_lock<std::mutex> lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return done; })) return false;
    return error == 0;
  }
};

inline int64_t LayerGet(HINTERNET conn, LayerWait& w, const char* path, DWORD piece = 4096) {
  HINTERNET req =
      HttpOpenRequestA(conn, "GET", path, nullptr, nullptr, nullptr,
                       INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_AUTO_REDIRECT, reinterpret_cast<DWORD_PTR>(&w));
  if (!req) return -1;
  // As the driver does: every wait below drives the request itself.
  DWORD drives = 1;
  InternetSetOptionA(req, KT7INTERNET_OPTION_CALLER_DRIVES, &drives, sizeof drives);
  int64_t total = -1;
  INTERNET_BUFFERSA b;
  memset(&b, 0, sizeof b);
  b.dwStructSize = sizeof b;
  w.Arm();
  if (w.Finish(req, HttpSendRequestExA(req, &b, nullptr, 0, reinterpret_cast<DWORD_PTR>(&w)))) {
    w.Arm();
    if (w.Finish(req, HttpEndRequestW(req, nullptr, 0, reinterpret_cast<DWORD_PTR>(&w)))) {
      total = 0;
      std::string buf(piece, '\0');
      for (int guard = 0; guard < 100000000; ++guard) {
        DWORD got = 0;
        w.Arm();
        if (!w.Finish(req, InternetReadFile(req, buf.data(), piece, &got))) {
          total = -1;
          break;
        }
        if (!got) break;
        total += got;
      }
    }
  }
  InternetSetStatusCallbackW(req, nullptr);
  InternetCloseHandle(req);
  return total;
}

}  // namespace kt7bench
