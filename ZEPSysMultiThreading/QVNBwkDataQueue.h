#pragma once
// The thread-safe queue of the threading library.
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPSysMultiThreadingExport.h"

// Result of PushFirst and PopLast when the time ran out.
#define QVNBWKQUEUE_TIMEOUT 1001

// A reference-counted first-in first-out queue of pointers, safe to share
// between threads. Items are the caller's: the queue never frees them, not
// even when it is destroyed with items left in it.
//
// PushFirst adds at the head, PopLast takes from the tail, so items come out
// in the order they went in. Times are in milliseconds, -1 without limit,
// 0 to try without waiting.
//
// Close wakes every thread waiting in PopLast or PushFirst, so that a worker
// told to stop cannot stay blocked on a queue that nobody fills any more:
// pushes then fail, and pops hand out what is left and then fail.
class ZEPMT_API QVNBwkDataQueue {
 public:
  // A new empty queue holding one reference, or null when out of memory.
  // `kind` 1 is the locked, blocking queue that every caller asks for (the
  // only kind there is; any other value gives null). `maxLength` 0 means no
  // limit; otherwise PushFirst waits while the queue holds that many items.
  static QVNBwkDataQueue* CreateEmptyQueue(int kind, int maxLength);

  // Reference counting: the queue is destroyed by the Release that takes the
  // count to 0. Both return the new count.
  LONG AddRef();
  LONG Release();

  // Adds an item (not null). 0; QVNBWKQUEUE_TIMEOUT when a bounded queue
  // stayed full; E_POINTER for a null item; E_INVALIDARG for a negative
  // time other than -1; E_ABORT once the queue is closed.
  int PushFirst(void* item, int milliseconds);
  // Takes the oldest item into *item. 0; QVNBWKQUEUE_TIMEOUT when nothing
  // came in time; E_POINTER without an output; E_INVALIDARG for a negative
  // time other than -1; E_ABORT when the queue is closed and empty. On any
  // failure *item is null.
  int PopLast(void** item, int milliseconds);
  // The number of items in the queue.
  int GetCurrentLength();

  // Closes the queue and wakes every waiting thread. Cannot be undone.
  void Close();
  bool IsClosed();

 private:
  QVNBwkDataQueue();
  ~QVNBwkDataQueue();
  QVNBwkDataQueue(const QVNBwkDataQueue&) = delete;
  QVNBwkDataQueue& operator=(const QVNBwkDataQueue&) = delete;
  struct Impl;
  Impl* impl_;
};
