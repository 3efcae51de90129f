// Status notifications and the completion of pending operations: made,
// delivered to the caller's callback (no lock of the layer held), or
// handed to a synchronous caller waiting for its outcome.
#include <cstring>

#include "KT7WinInetInternal.h"

namespace kt7inet {

// ---- notifications ---------------------------------------------------------
void Notice::SetInfo(const void* p, DWORD len) {
  infoLen = p ? len : 0;
  if (!infoLen) return;
  uint8_t* to = infoHere;
  if (infoLen > sizeof infoHere) {
    infoHeap.reset(new uint8_t[infoLen]);
    to = infoHeap.get();
  }
  memcpy(to, p, infoLen);
}

Notice MakeNotice(std::shared_ptr<Handle> h, DWORD_PTR ctx, DWORD status, const void* info, DWORD len) {
  Notice n;
  n.handle = std::move(h);
  n.context = ctx;
  n.status = status;
  n.SetInfo(info, len);
  return n;
}

namespace {
// The callback of h is over (no lock held): a close that waits for it
// goes on.
void LeaveCallback(Handle* h) {
  {
    MutexLock g(h->mu);
    --h->inCallback;
  }
  h->callbackDone.NotifyAll();
}

// The callback that a notice for h with context ctx goes to, counted as
// running on this thread (h's lock held); none for a closed handle, a
// context of 0 or a handle without a callback.
INTERNET_STATUS_CALLBACK EnterCallback(Handle* h, DWORD_PTR ctx) KT7_REQUIRES(h->mu) {
  INTERNET_STATUS_CALLBACK cb = !h->closed && ctx ? h->callback : nullptr;
  if (cb == INTERNET_INVALID_STATUS_CALLBACK) return nullptr;
  if (cb) {
    ++h->inCallback;
    h->callbackThread = std::this_thread::get_id();
  }
  return cb;
}
}  // namespace

void DeliverList(Notice* ns, size_t count) {
  // Notices of one handle come in runs (a request's progress and its
  // completion): between two callbacks of the same handle one lock ends
  // the first and looks at the handle for the second. A close meanwhile
  // finds the handle in a callback and waits, as it would for the second
  // one; having marked the handle closed first, it is never kept waiting
  // for a callback that had not begun.
  Handle* in = nullptr;  // its callback ran last and is still counted
  for (size_t i = 0; i < count; ++i) {
    Notice& n = ns[i];
    Handle* h = n.handle.get();
    if (in && in != h) {
      LeaveCallback(in);
      in = nullptr;
    }
    INTERNET_STATUS_CALLBACK cb = nullptr;
    bool left = false;
    {
      MutexLock g(h->mu);
      if (in) {
        --h->inCallback;
        in = nullptr;
        left = true;
      }
      cb = EnterCallback(h, n.context);
    }
    if (!cb) {
      if (left) h->callbackDone.NotifyAll();
      continue;
    }
    SetLastError(n.lastError);
    cb(h->hinternet(), n.context, n.status, const_cast<void*>(n.Info()), n.infoLen);
    in = h;  // n (and its handle) stays until the list goes
  }
  if (in) LeaveCallback(in);
}

void DeliverNow(Handle* h, DWORD_PTR ctx, DWORD status, void* info, DWORD len) {
  // As DeliverList does for one notice, with the information where the
  // caller holds it: nothing is copied, and the caller's reference keeps
  // the handle.
  INTERNET_STATUS_CALLBACK cb = nullptr;
  {
    MutexLock g(h->mu);
    cb = EnterCallback(h, ctx);
  }
  if (!cb) return;
  SetLastError(0);
  cb(h->hinternet(), ctx, status, len ? info : nullptr, len);
  LeaveCallback(h);
}

// The lock held is h's own, or for a WebSocket handle its request's, which
// the checker cannot tell apart: it does not look inside.
void CompleteOp(Handle* h, Op& op, bool ok, DWORD error) KT7_NO_THREAD_SAFETY_ANALYSIS {
  // An operation completes once: a synchronous one whose caller has not
  // woken yet keeps the outcome it has.
  if (op.kind == OpKind::None || op.syncDone) return;
  if (op.kind == OpKind::Write && h->kind == Kind::Request) {
    // A write that ends gives the caller's buffer back: what libcurl did
    // not take of a bare piece is not read any more.
    auto* r = static_cast<Request*>(h);
    r->upExt = nullptr;
    r->upExtLeft = 0;
  }
  if (op.sync) {
    op.syncDone = true;
    op.syncError = ok ? 0 : (error ? error : ERROR_INTERNET_INTERNAL_ERROR);
    h->callbackDone.NotifyAll();
    return;
  }
  DWORD_PTR ctx = op.context ? op.context : h->context;
  op = Op{};
  if (h->kind == Kind::Request) WakeDriver(static_cast<Request*>(h));
  if (h->closed) return;
  if (CaptureCompletion(h, ok, ok ? 0 : (error ? error : ERROR_INTERNET_INTERNAL_ERROR))) return;
  INTERNET_ASYNC_RESULT res{(DWORD_PTR)(ok ? TRUE : FALSE), ok ? 0u : error};
  Notice n = MakeNotice(h->self(), ctx, INTERNET_STATUS_REQUEST_COMPLETE, &res, sizeof res);
  n.lastError = ok ? 0 : error;
  EngineQueue(std::move(n));
}

// lk holds h's lock, or for a WebSocket handle its request's: the checker
// cannot tell which and does not look inside.
BOOL WaitSync(UniqueLock& lk, Handle* h, Op& op) KT7_NO_THREAD_SAFETY_ANALYSIS {
  while (!op.syncDone && !h->closed && !h->cancelled) h->callbackDone.Wait(lk);
  DWORD e = op.syncDone ? op.syncError : ERROR_INTERNET_OPERATION_CANCELLED;
  op = Op{};
  if (e) {
    SetLastError(e);
    return FALSE;
  }
  return TRUE;
}

BOOL Pended(UniqueLock& lk, Handle* h, Op& op) {
  if (op.sync) return WaitSync(lk, h, op);
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

}  // namespace kt7inet
