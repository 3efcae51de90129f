// Status notifications and the completion of pending operations: made,
// delivered to the caller's callback (no lock of the layer held), or
// handed to a synchronous caller waiting for its outcome.
#include "KT7WinInetInternal.h"

namespace kt7inet {

// ---- notifications ---------------------------------------------------------
Notice MakeNotice(const std::shared_ptr<Handle>& h, DWORD_PTR ctx, DWORD status, const void* info, DWORD len) {
  Notice n;
  n.handle = h;
  n.context = ctx;
  n.status = status;
  if (info && len) n.info.assign((const uint8_t*)info, (const uint8_t*)info + len);
  return n;
}

void Deliver(Notice& n) {
  Handle* h = n.handle.get();
  INTERNET_STATUS_CALLBACK cb;
  {
    MutexLock g(h->mu);
    if (h->closed || !n.context) return;
    cb = h->callback;
    if (!cb || cb == INTERNET_INVALID_STATUS_CALLBACK) return;
    ++h->inCallback;
    h->callbackThread = std::this_thread::get_id();
  }
  SetLastError(n.lastError);
  cb(h->hinternet(), n.context, n.status, n.info.empty() ? nullptr : n.info.data(), (DWORD)n.info.size());
  {
    MutexLock g(h->mu);
    --h->inCallback;
  }
  h->callbackDone.NotifyAll();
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
