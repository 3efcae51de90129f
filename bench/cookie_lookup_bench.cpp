// Cookie look-ups: the cost of one look-up for a domain holding k cookies,
// while the store holds 1,000 or 10,000 cookies over 1,000 domains in all.
// A look-up should cost in proportion to k, whatever the store's size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "ZEPSysCookie.h"

namespace {

// Empties the store and fills it: `total` cookies spread over 1,000
// background domains, then k cookies on the looked-up domain.
void Fill(int total, int k) {
  ZEPSysBurnCookies();
  const int domains = 1000;
  for (int i = 0; i < total; ++i) {
    std::string url = "http://d" + std::to_string(i % domains) + ".example.com/";
    std::string text = "c" + std::to_string(i / domains) + "=v" + std::to_string(i);
    ZEPSysSetCookie(url.c_str(), text.c_str(), ZEPSYS_COOKIE_NO_WININET);
  }
  for (int j = 0; j < k; ++j) {
    std::string text = "t" + std::to_string(j) + "=value" + std::to_string(j) + "; Path=/";
    ZEPSysSetCookie("http://www.target.example.org/", text.c_str(), ZEPSYS_COOKIE_NO_WININET);
  }
}

void BM_CookieLookup(benchmark::State& state) {
  int total = static_cast<int>(state.range(0));
  int k = static_cast<int>(state.range(1));
  Fill(total, k);
  for (auto _ : state) {
    char* out = nullptr;
    HRESULT hr = ZEPSysGetCookie("http://www.target.example.org/app/page", nullptr, &out,
                                 ZEPSYS_COOKIE_HEADER | ZEPSYS_COOKIE_NO_COPY_IN);
    if (hr != S_OK) state.SkipWithError("look-up failed");
    benchmark::DoNotOptimize(out);
    free(out);
  }
  state.counters["store"] = total + k;
  state.counters["domain_cookies"] = k;
}

// The same look-up with WinInet's cookies copied in first (flag 0).
void BM_CookieLookupWithCopyIn(benchmark::State& state) {
  int total = static_cast<int>(state.range(0));
  int k = static_cast<int>(state.range(1));
  Fill(total, k);
  for (auto _ : state) {
    char* out = nullptr;
    HRESULT hr = ZEPSysGetCookie("http://www.target.example.org/app/page", nullptr, &out, ZEPSYS_COOKIE_HEADER);
    if (hr != S_OK) state.SkipWithError("look-up failed");
    benchmark::DoNotOptimize(out);
    free(out);
  }
  state.counters["store"] = total + k;
  state.counters["domain_cookies"] = k;
}

void Args(benchmark::internal::Benchmark* b) {
  for (int total : {1000, 10000})
    for (int k : {1, 10, 100}) b->Args({total, k});
}

}  // namespace

BENCHMARK(BM_CookieLookup)->Apply(Args);
BENCHMARK(BM_CookieLookupWithCopyIn)->Apply(Args);
BENCHMARK_MAIN();
