// QVNSysCrypt / QVNSysDecrypt with AES-256-CBC and QVNSysHmac on 64 MiB,
// beside the same OpenSSL calls made directly (EVP cipher, the Base64
// filter BIO over a memory BIO, HMAC with SHA-1). Run interleaved:
//   crypto_bench --benchmark_repetitions=6 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "KT7BenchData.h"
#include "QVNSysCrypt.h"

namespace {

// Times encryption, decryption and HMAC of one 64 MiB block, through the library's functions and
// through direct OpenSSL calls with the same key and input. RawCrypt serves twice: as the measured
// peer of QVNSysCrypt and, through Text(), as the source of the ciphertext that both decryption
// benchmarks read. The library must therefore accept exactly the format the direct calls write.
// Each call returns a new block that the loop frees, so allocation is timed on both sides.
constexpr size_t kSize = 64u << 20;
// The lengths are set by the cipher: 32 bytes of key for AES-256 and 16 bytes of IV for one block.
// Fixed values make each run produce the same ciphertext.
const unsigned char kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const unsigned char kIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

const std::string& Data() {
  static const std::string data = kt7bench::Mixed(kSize);
  return data;
}
const unsigned char* D() { return reinterpret_cast<const unsigned char*>(Data().data()); }

// The direct calls: encrypt, then Base64 on one line into a block of its own.
unsigned char* RawCrypt(const unsigned char* in, int n, int* outLength) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey, kIv);
  // CBC padding adds 1 to 16 bytes. 64 MiB is a multiple of 16, so a full block is added:
  // 67,108,864 bytes become 67,108,880.
  unsigned char* work = static_cast<unsigned char*>(calloc(static_cast<size_t>(n) + 16, 1));
  int a = 0, b = 0;
  EVP_EncryptUpdate(ctx, work, &a, in, n);
  // Writes the padded last block right behind the a bytes already there, so the ciphertext is a +
  // b bytes long.
  EVP_EncryptFinal_ex(ctx, work + a, &b);
  EVP_CIPHER_CTX_free(ctx);
  BIO* chain = BIO_push(BIO_new(BIO_f_base64()), BIO_new(BIO_s_mem()));
  // Without this flag the filter breaks the text into lines. RawDecrypt sets it too, as reader and
  // writer must agree.
  BIO_set_flags(chain, BIO_FLAGS_BASE64_NO_NL);
  // The filter encodes groups of three bytes and holds back a rest until the flush. Here
  // 67,108,880 bytes leave a rest of two, so the flush is needed to complete the text of
  // 89,478,508 characters.
  BIO_write(chain, work, a + b);
  (void)BIO_flush(chain);
  char* text = nullptr;
  // Points into the memory BIO's own buffer, so the copy below has to be made before the chain is
  // freed.
  long len = BIO_get_mem_data(BIO_next(chain), &text);
  unsigned char* out = static_cast<unsigned char*>(calloc(static_cast<size_t>(len) + 1, 1));
  memcpy(out, text, static_cast<size_t>(len));
  *outLength = static_cast<int>(len);
  BIO_free_all(chain);
  free(work);
  return out;
}

// Undoes RawCrypt in reverse order, Base64 first and then the cipher. The decoded bytes always fit
// in n + 1, as four characters give at most three bytes.
unsigned char* RawDecrypt(const unsigned char* text, int n, int* outLength) {
  unsigned char* decoded = static_cast<unsigned char*>(calloc(static_cast<size_t>(n) + 1, 1));
  BIO* chain = BIO_push(BIO_new(BIO_f_base64()), BIO_new_mem_buf(text, n));
  BIO_set_flags(chain, BIO_FLAGS_BASE64_NO_NL);
  int got = 0;
  // One read may return less than was asked for, so reading goes on behind the bytes already there
  // until nothing more comes.
  for (int r; (r = BIO_read(chain, decoded + got, n - got)) > 0;) got += r;
  BIO_free_all(chain);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey, kIv);
  // The spare 16 bytes are there because EVP_DecryptUpdate may need room for one block beyond its
  // input length.
  unsigned char* out = static_cast<unsigned char*>(calloc(static_cast<size_t>(got) + 16, 1));
  int a = 0, b = 0;
  EVP_DecryptUpdate(ctx, out, &a, decoded, got);
  // Checks and removes the padding. For this input the last block is padding alone, so b is 0 and
  // a is already the full 64 MiB.
  EVP_DecryptFinal_ex(ctx, out + a, &b);
  EVP_CIPHER_CTX_free(ctx);
  free(decoded);
  *outLength = a + b;
  return out;
}

const std::string& Text() {
  static const std::string text = [] {
    int n = 0;
    unsigned char* t = RawCrypt(D(), static_cast<int>(kSize), &n);
    std::string s(reinterpret_cast<char*>(t), static_cast<size_t>(n));
    // The string holds its own copy, so the block from RawCrypt can go.
    free(t);
    return s;
  }();
  return text;
}
const unsigned char* T() { return reinterpret_cast<const unsigned char*>(Text().data()); }

void BM_QVNSysCrypt(benchmark::State& state) {
  for (auto _ : state) {
    unsigned char* out = nullptr;
    int n = 0;
    if (QVNSysCrypt(1, kKey, 32, kIv, 16, D(), static_cast<int>(kSize), &out, &n, 1) != 0)
      state.SkipWithError("crypt failed");
    benchmark::DoNotOptimize(out);
    free(out);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_RawCrypt(benchmark::State& state) {
  for (auto _ : state) {
    int n = 0;
    unsigned char* out = RawCrypt(D(), static_cast<int>(kSize), &n);
    benchmark::DoNotOptimize(out);
    free(out);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_QVNSysDecrypt(benchmark::State& state) {
  for (auto _ : state) {
    unsigned char* out = nullptr;
    int n = 0;
    // The length is compared as well, so a result that still held its padding, 16 bytes too long,
    // would be reported as a failure.
    if (QVNSysDecrypt(1, kKey, 32, kIv, 16, T(), static_cast<int>(Text().size()), &out, &n, 1) != 0 ||
        n != static_cast<int>(kSize))
      state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(out);
    free(out);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_RawDecrypt(benchmark::State& state) {
  for (auto _ : state) {
    int n = 0;
    unsigned char* out = RawDecrypt(T(), static_cast<int>(Text().size()), &n);
    if (n != static_cast<int>(kSize)) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(out);
    free(out);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_QVNSysHmac(benchmark::State& state) {
  for (auto _ : state) {
    unsigned char* out = nullptr;
    unsigned int n = 0;
    // The key holds raw bytes, so its length of 32 is passed along rather than found from a
    // terminator.
    if (QVNSysHmac(reinterpret_cast<const char*>(kKey), 32, D(), kSize, &out, &n) != 0)
      state.SkipWithError("hmac failed");
    benchmark::DoNotOptimize(out);
    free(out);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_RawHmac(benchmark::State& state) {
  for (auto _ : state) {
    // Allocated inside the loop, as the library side also hands out a new block each round. HMAC
    // with SHA-1 fills 20 of the 64 bytes.
    unsigned char* out = static_cast<unsigned char*>(calloc(64, 1));
    unsigned int n = 0;
    HMAC(EVP_sha1(), kKey, 32, D(), kSize, out, &n);
    benchmark::DoNotOptimize(out);
    free(out);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

}  // namespace

BENCHMARK(BM_QVNSysCrypt)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RawCrypt)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_QVNSysDecrypt)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RawDecrypt)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_QVNSysHmac)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RawHmac)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_MAIN();
