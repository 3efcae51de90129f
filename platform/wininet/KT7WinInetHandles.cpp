// The handle table: values handed to callers, their objects, and the
// cancelling of a closed handle's children.
#include <algorithm>
#include <map>
#include <shared_mutex>

#include "KT7NeverDestroyed.h"
#include "KT7WinInetInternal.h"

namespace kt7inet {

namespace {
// Read by every call of the layer, written only when a handle comes or
// goes: readers do not wait for each other. Never destroyed: a worker
// thread of a caller may still look a handle up while the process exits.
kt7text::NeverDestroyed<std::shared_mutex> g_tableMuHeld;
kt7text::NeverDestroyed<std::map<uint64_t, std::shared_ptr<Handle>>> g_tableHeld;
std::shared_mutex& g_tableMu = *g_tableMuHeld;
std::map<uint64_t, std::shared_ptr<Handle>>& g_table = *g_tableHeld;
uint64_t g_next = 0x10000;  // 64-bit counter: values are never handed out twice
}  // namespace

std::shared_ptr<Handle> Lookup(HINTERNET h) {
  std::shared_lock<std::shared_mutex> g(g_tableMu);
  auto it = g_table.find((uint64_t)(uintptr_t)h);
  return it == g_table.end() ? nullptr : it->second;
}

void Register(const std::shared_ptr<Handle>& h) {
  {
    std::unique_lock<std::shared_mutex> g(g_tableMu);
    h->value = (g_next += 4);
    g_table[h->value] = h;
  }
  if (h->parent) {
    std::lock_guard<std::mutex> g(h->parent->mu);
    auto& ch = h->parent->children;
    // Gone children are trimmed once the list has doubled since the last
    // trim, not at every handle: a connection handle shared by many
    // threads sees a request made and closed per call.
    if (ch.size() >= h->parent->childrenTrimAt) {
      std::erase_if(ch, [](const std::weak_ptr<Handle>& w) { return w.expired(); });
      h->parent->childrenTrimAt = std::max<size_t>(16, 2 * ch.size());
    }
    ch.push_back(h);
  }
  EngineStartIfNeeded();
}

bool Unregister(HINTERNET h, std::shared_ptr<Handle>* out) {
  std::unique_lock<std::shared_mutex> g(g_tableMu);
  auto it = g_table.find((uint64_t)(uintptr_t)h);
  if (it == g_table.end()) return false;
  *out = it->second;
  g_table.erase(it);
  return true;
}

size_t HandleCount() {
  std::shared_lock<std::shared_mutex> g(g_tableMu);
  return g_table.size();
}

void CancelTree(const std::shared_ptr<Handle>& h) {
  std::vector<std::shared_ptr<Handle>> kids;
  {
    std::lock_guard<std::mutex> g(h->mu);
    for (auto& w : h->children)
      if (auto k = w.lock()) kids.push_back(k);
  }
  for (auto& k : kids) {
    if (k->kind == Kind::WebSocket) {
      // Its operations are guarded by the request's lock.
      auto* w = static_cast<WebSocketHandle*>(k.get());
      std::lock_guard<std::mutex> g(h->mu);
      if (w->closed) continue;
      w->cancelled = true;
      CompleteOp(w, w->sendOp, false, ERROR_INTERNET_OPERATION_CANCELLED);
      CompleteOp(w, w->recvOp, false, ERROR_INTERNET_OPERATION_CANCELLED);
      CompleteOp(w, w->closeOp, false, ERROR_INTERNET_OPERATION_CANCELLED);
      continue;
    }
    {
      std::lock_guard<std::mutex> g(k->mu);
      if (k->closed) continue;
      k->cancelled = true;
      if (k->kind == Kind::Request) {
        auto* r = static_cast<Request*>(k.get());
        r->failError = ERROR_INTERNET_OPERATION_CANCELLED;
        CompleteOp(r, r->op, false, ERROR_INTERNET_OPERATION_CANCELLED);
        r->callbackDone.notify_all();
      }
    }
    if (k->kind == Kind::Request) {
      auto r = std::static_pointer_cast<Request>(k);
      LanePtr lane;
      {
        std::lock_guard<std::mutex> g(r->mu);
        lane = r->lane;
      }
      LanePost(lane, [r](Lane& l) {
        l.mu.AssertHeld();  // commands run under their lane
        EngineAbortRequest(l, r);
        if (r->ws) WsRelease(r);
      });
    }
    CancelTree(k);
  }
}

}  // namespace kt7inet
