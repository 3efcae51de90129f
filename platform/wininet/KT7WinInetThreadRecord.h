#pragma once
// A record of type T for each thread that asks for one, reached through a
// plain thread-local pointer. Every use of a thread_local object with a
// destructor first checks whether it was made on this thread; a plain
// pointer costs one fetch of the thread's storage and nothing more. The
// record is made at the thread's first Get() and freed when the thread
// ends.

namespace kt7inet {

template <class T>
class ThreadRecord {
 public:
  // The thread's record, or null while none was made.
  static T* Peek() { return at_; }

  // The thread's record, made at the first call. Null once the record went
  // with its thread's end (a destructor that runs after that, on the same
  // thread): the caller does without.
  static T* Get() {
    if (T* p = at_) return p;
    if (gone_) return nullptr;
    return owner_.Make();
  }

  // As Get(), but a call after the record went gets one that is never
  // freed: a few bytes once at a thread's end rather than no record.
  static T& Must() {
    if (T* p = Get()) return *p;
    at_ = new T;
    return *at_;
  }

 private:
  struct Owner {
    T* record = nullptr;
    T* Make() {
      if (!record) record = new T;
      at_ = record;
      return record;
    }
    ~Owner() {
      gone_ = true;
      at_ = nullptr;
      delete record;
    }
  };
  static inline thread_local T* at_ = nullptr;
  static inline thread_local bool gone_ = false;
  static inline thread_local Owner owner_;
};

}  // namespace kt7inet
