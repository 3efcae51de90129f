#pragma once
// A holder for one reference to a reference-counted object (anything with
// AddRef and Release): the reference goes back when the holder goes out of
// scope, so a failing ASSERT_* that leaves the test early leaks nothing and
// the sanitizer's report shows only the real failure.
#include <utility>

namespace kt7test {

template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller already owns (a fresh `new`, an out
  // parameter filled by the library).
  explicit Ref(T* p) : p_(p) {}
  ~Ref() { reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }

  // Takes a reference of its own (AddRef) on an object someone else keeps.
  static Ref Share(T* p) {
    if (p) p->AddRef();
    return Ref(p);
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  operator T*() const { return p_; }

  // Gives the reference back now (the test looks at what follows).
  void reset(T* p = nullptr) {
    T* old = p_;
    p_ = p;
    if (old) old->Release();
  }
  // Hands the reference over to the caller, who releases it.
  T* detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  // For an out parameter that receives a reference: the one held so far
  // goes back first.
  T** put() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

template <class T>
Ref<T> Adopt(T* p) {
  return Ref<T>(p);
}

}  // namespace kt7test
