#pragma once
// Runs a clean-up when the scope ends, on every way out, unless dismissed:
//
//   int fd = open(...);
//   auto closeIt = kt7text::ScopeGuard([&] { close(fd); });
#include <utility>

namespace kt7text {

template <class Fn>
class ScopeGuard {
 public:
  explicit ScopeGuard(Fn fn) : fn_(std::move(fn)) {}
  ScopeGuard(ScopeGuard&& o) noexcept : fn_(std::move(o.fn_)), active_(o.active_) { o.active_ = false; }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (active_) fn_();
  }
  // The clean-up is no longer needed (the resource was handed on).
  void Dismiss() { active_ = false; }

 private:
  Fn fn_;
  bool active_ = true;
};

template <class Fn>
ScopeGuard(Fn) -> ScopeGuard<Fn>;

}  // namespace kt7text
