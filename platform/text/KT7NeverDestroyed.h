#pragma once
// An object that lives until the process ends: built in place on first use
// and never destroyed, so that code running during exit (static
// destructors of other modules, threads still at work, atexit handlers)
// never meets a destroyed object. Use it as a function-local static:
//
//   static kt7text::NeverDestroyed<Registry> registry;
//   registry->Add(...);
#include <new>
#include <utility>

namespace kt7text {

template <class T>
class NeverDestroyed {
 public:
  template <class... Args>
  explicit NeverDestroyed(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;
  // No destructor body: the object is deliberately left alive.
  ~NeverDestroyed() = default;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace kt7text
