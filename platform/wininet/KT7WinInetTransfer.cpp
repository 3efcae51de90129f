// Easy handles of transfers: made, recycled for the next request of a
// connection, destroyed.
#include "KT7WinInetInternal.h"

namespace kt7inet {

void DestroyEasy(CURL* e) {
  if (!e) return;
  Xfer* x = nullptr;
  curl_easy_getinfo(e, CURLINFO_PRIVATE, (char**)&x);
  curl_easy_cleanup(e);
  delete x;
}

namespace {
// Enough for one per thread of a busy process sharing a connection handle
// (an idle one holds only libcurl's per-handle state: the receive buffer
// goes with the transfer that ends): a new easy handle per request costs
// more than a kept-alive request itself.
constexpr size_t kEasyPoolMax = 64;
}  // namespace

CURL* TakeEasy(Connection* c) {
  if (c) {
    MutexLock g(c->easyMu);
    auto& pool = c->easyPool;
    const std::thread::id me = std::this_thread::get_id();
    for (size_t i = pool.size(); i-- > 0;)
      if (pool[i].user == me) {
        CURL* e = pool[i].easy;
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
        return e;
      }
    // None of this thread's: a new one while the connection has made fewer
    // than the pool keeps (one per thread of a busy process), else the last
    // one given back.
    if (!pool.empty() && c->easyMade >= kEasyPoolMax) {
      CURL* e = pool.back().easy;
      pool.pop_back();
      return e;
    }
    ++c->easyMade;
  }
  return curl_easy_init();
}

void RecycleEasy(Connection* c, CURL* e) {
  if (!e) return;
  Xfer* x = nullptr;
  curl_easy_getinfo(e, CURLINFO_PRIVATE, (char**)&x);
  bool keep = c && (!x || x->recyclable);
  const std::thread::id user = x ? x->user : std::this_thread::get_id();
  if (!keep) {
    DestroyEasy(e);
    return;
  }
  if (!x || x->special) {
    delete x;
    // Every option goes back to its default (the private data with it);
    // connections stay in the multi's cache.
    curl_easy_reset(e);
  } else {
    // The options stay for the next transfer, which sets again all those
    // that differ from the ones the handle has (see Xfer), its header list
    // among them: a next request with other lines gets a list of its own
    // before the handle serves it.
    x->r = nullptr;
  }
  {
    MutexLock g(c->easyMu);
    if (c->easyPool.size() < kEasyPoolMax) {
      c->easyPool.push_back({e, user});
      return;
    }
  }
  DestroyEasy(e);
}

}  // namespace kt7inet
