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
  // For the holder of the only reference: puts the queue back as
  // CreateEmptyQueue made it (same length limit), open again, with no hand-
  // over grace and its first pop spinning as a new queue's does, so that it
  // can serve again instead of a new one. False, and nothing changed, while
  // anyone else holds it or items are left in it.
  bool Renew();

  // Adds an item (not null). 0; QVNBWKQUEUE_TIMEOUT when a bounded queue
  // stayed full; E_POINTER for a null item; E_INVALIDARG for a negative
  // time other than -1; E_ABORT once the queue is closed.
  int PushFirst(void* item, int milliseconds);
  // Adds an item as PushFirst does, but a consumer asleep in PopLast is not
  // woken for it while fewer than `batch` items wait: it is woken once
  // `batch` items are there, by the next PushFirst, by WakeConsumer, or
  // before this push itself would wait for room. A consumer that is awake
  // takes the item at once. Meant for a producer that streams items and
  // calls WakeConsumer before it waits for anything itself, so that the
  // consumer pays one wake-up for a batch instead of one per item.
  int PushFirstBatched(void* item, int milliseconds, int batch);
  // Wakes the consumers asleep in PopLast when items wait for them.
  void WakeConsumer();
  // True while items pushed by PushFirstBatched wait with a consumer asleep
  // that was not woken for them. Reads no lock.
  bool HoldsWakeUp();
  // For a queue whose consumers also push (a pool of idle objects that
  // threads take and give back): a push by a thread that took from this
  // queue before leaves its item to a consumer that is awake (most often
  // that thread's own next pop) instead of handing it to a sleeper, until
  // the oldest sleeper has slept `microseconds`; from then on pushes hand
  // their items to the sleepers again, oldest first, and the oldest sleeper
  // takes an item left in the queue itself when its time is up. Pushes by
  // other threads go to the oldest sleeper at once, as without a grace. A thread that gives an object
  // back and soon takes one again keeps it, warm, without waking anyone:
  // with more takers than objects, handing every object to the oldest
  // sleeper woke a cold thread for each, and put the giver to sleep at its
  // next take. A sleeper waits at most about that long more than it would
  // otherwise. 0 (the default) turns it off.
  void SetHandOverGrace(int microseconds);
  // Takes the oldest item into *item. A pop that finds the queue empty
  // looks again for a few microseconds before it sleeps, but only while
  // recent waits of this queue were that short: when items keep coming
  // later than that, it sleeps at once (a consumer waiting for a slow
  // producer costs no processor). Sleeping consumers are served oldest
  // first: a push hands its item to the one that has slept longest and
  // wakes that one alone. 0; QVNBWKQUEUE_TIMEOUT when nothing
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
  struct Block;
  Impl* impl_;
};
