// The crypto helpers: NIST SP 800-38A (AES-CBC), RFC 6229 (RC4), the
// Blowfish reference CBC vector, RFC 2202 (HMAC-SHA1), round trips with the
// openssl command line for every mode with padding on and off, the
// refusals, and the default OpenSSL context of the process left without
// the legacy ciphers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KT7TestSupport.h"
#include "QVNSysCrypt.h"

namespace {

// Takes two digits per byte. The bound `i + 1 < h.size()` drops an odd last digit, so "abc" gives
// the single byte 0xab, and a pair such as "zz" makes std::stoi throw.
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

std::string Hex(const std::string& b) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned: as a signed char, a byte such as 0xe7 would be negative
  // and `c >> 4` would index before the table.
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The pointer borrows the string's buffer, so the string must outlive the call that receives it
// and must not change meanwhile.
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Decodes with the command-line tool instead of QVNSysDecrypt, so that an encoding mistake cannot
// be hidden by a matching decoding mistake. The -A option is needed because the text is one long
// line.
std::string Unbase64(const std::string& text) {
  kt7test::TempDir d;
  kt7test::WriteFile(d.file("in"), text);
  std::string out;
  kt7test::Run("/usr/bin/openssl", {"base64", "-d", "-A", "-in", d.file("in")}, &out);
  return out;
}

// An empty text can mean that no buffer was returned or that the output had no bytes; rc tells the
// two apart.
struct Result {
  int rc;
  std::string text;
};

Result Crypt(int mode, const std::string& key, const std::string& iv, const std::string& data, int padding) {
  // The pointer and the length start with values no call would return, so the checks below show
  // that QVNSysCrypt sets both even when it refuses. A null pointer must come with length 0.
  unsigned char* out = reinterpret_cast<unsigned char*>(0x1);
  int len = -5;
  // An empty IV goes in as a null pointer with length 0, the form in which RC4 is tested.
  int rc = QVNSysCrypt(mode, U(key), static_cast<int>(key.size()), iv.empty() ? nullptr : U(iv),
                       static_cast<int>(iv.size()), U(data), static_cast<int>(data.size()), &out, &len, padding);
  Result r{rc, out ? std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len)) : std::string()};
  if (out) {
    EXPECT_EQ(out[len], 0) << "NUL-terminated";
    // Equal lengths prove that no zero byte lies inside the Base64 text, so callers may treat it
    // as a C string.
    EXPECT_EQ(strlen(reinterpret_cast<char*>(out)), static_cast<size_t>(len));
  } else {
    EXPECT_EQ(len, 0);
  }
  // The buffer belongs to the caller and comes from malloc, so free releases it; on a refusal it
  // is null and was skipped above.
  free(out);
  return r;
}

// Mirrors Crypt, but makes no strlen check, because decrypted bytes may contain zeros.
Result Decrypt(int mode, const std::string& key, const std::string& iv, const std::string& text, int padding) {
  unsigned char* out = reinterpret_cast<unsigned char*>(0x1);
  int len = -5;
  std::string copy = text;
  int rc = QVNSysDecrypt(mode, U(key), static_cast<int>(key.size()), iv.empty() ? nullptr : U(iv),
                         static_cast<int>(iv.size()), U(copy), static_cast<int>(copy.size()), &out, &len, padding);
  EXPECT_EQ(copy, text) << "the caller's text stays as it was";
  Result r{rc, out ? std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len)) : std::string()};
  if (!out) {
    EXPECT_EQ(len, 0);
  }
  free(out);
  return r;
}

const std::string kAes128Key = Unhex("2b7e151628aed2a6abf7158809cf4f3c");
const std::string kAes256Key = Unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const std::string kIv16 = Unhex("000102030405060708090a0b0c0d0e0f");
const std::string kNistPlain = Unhex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");

// The key and IV of every mode, for the round trips.
struct ModeCase {
  int mode;
  const char* tool;  // openssl enc cipher name
  // Set for ciphers that the openssl tool finds only in its legacy provider.
  bool legacy;
  std::string key, iv;
};

// The RC4 and Blowfish keys are 32 bytes long because those modes refuse 16. The last 16 bytes are
// filler that must not affect the result.
std::vector<ModeCase> Modes() {
  return {
      {0, "-aes-128-cbc", false, kAes128Key, kIv16},
      {1, "-aes-256-cbc", false, kAes256Key, kIv16},
      {2, "-rc4", true, Unhex("0102030405060708090a0b0c0d0e0f10") + std::string(16, 'x'), ""},
      {3, "-bf-cbc", true, Unhex("0123456789abcdeff0e1d2c3b4a59687") + std::string(16, 'y'), Unhex("fedcba9876543210")},
  };
}

// openssl enc over a file, Base64 on one line; the key as the mode uses it.
std::string Tool(const ModeCase& m, bool encrypt, const std::string& input, int padding, int* status) {
  kt7test::TempDir d;
  kt7test::WriteFile(d.file("in"), input);
  // The tool gets just the key bytes that the cipher uses: 16 bytes, or 32 digits, for modes 2 and
  // 3, and the whole key for AES, which is 64 digits in mode 1.
  std::string key = Hex(m.key.substr(0, m.mode >= 2 ? 16 : m.key.size()));
  std::vector<std::string> a = {"enc", encrypt ? "-e" : "-d", m.tool, "-K",         key, "-base64", "-A",
                                "-in", d.file("in"),          "-out", d.file("out")};
  if (!m.iv.empty()) a.insert(a.end(), {"-iv", Hex(m.iv)});
  if (!padding) a.push_back("-nopad");
  // Naming a provider explicitly stops OpenSSL 3 from loading the default one by itself, so both
  // are named.
  if (m.legacy) a.insert(a.end(), {"-provider", "legacy", "-provider", "default"});
  std::string cmd = "/usr/bin/openssl";
  for (const auto& x : a) cmd += " '" + x + "'";
  *status = kt7test::Shell(cmd + " 2>&1");
  // Line ends are trimmed from encrypted text alone. Decrypted output is returned byte for byte,
  // since a plaintext may itself end in a newline.
  std::string out = kt7test::ReadFile(d.file("out"));
  while (encrypt && !out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

// ---- published vectors -----------------------------------------------------------------

TEST(Crypt, NistAesCbcVectors) {
  // The plaintext is 64 bytes, four whole AES blocks. Padding must be off, or a fifth block would
  // follow and the comparison with the published 64 bytes would fail.
  Result r = Crypt(0, kAes128Key, kIv16, kNistPlain, 0);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(Hex(Unbase64(r.text)),
            "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
            "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
  r = Crypt(1, kAes256Key, kIv16, kNistPlain, 0);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(Hex(Unbase64(r.text)),
            "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
            "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
  Result back = Decrypt(1, kAes256Key, kIv16, r.text, 0);
  ASSERT_EQ(back.rc, 0);
  EXPECT_EQ(back.text, kNistPlain);
}

TEST(Crypt, Rfc6229Rc4KeyStream) {
  // Zero bytes encrypt to the key stream itself; the IV is not read.
  const std::string key = Unhex("0102030405060708090a0b0c0d0e0f10") + std::string(16, '\x55');
  // RC4 is a stream cipher, so 32 bytes stay 32 bytes even with padding set to 1. The 0x55 half of
  // the key must leave the stream unchanged.
  Result r = Crypt(2, key, "", std::string(32, '\0'), 1);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(Hex(Unbase64(r.text)),
            "9ac7cc9a609d1ef7b2932899cde41b97"
            "5248c4959014126a6e8a84f11d1a9e1c");
}

TEST(Crypt, BlowfishReferenceCbcVector) {
  // The reference CBC vector: 16-byte key, "7654321 Now is the time for "
  // and its NUL, zero-filled to 32 bytes, no padding.
  const std::string key = Unhex("0123456789abcdeff0e1d2c3b4a59687") + std::string(16, '\x77');
  const std::string iv = Unhex("fedcba9876543210");
  const std::string plain = Unhex("37363534333231204e6f77206973207468652074696d6520666f722000000000");
  // Blowfish has 8-byte blocks, so the 32 bytes make four whole ones and are accepted without
  // padding.
  Result r = Crypt(3, key, iv, plain, 0);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(Hex(Unbase64(r.text)), "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc");
}

TEST(Crypt, Rfc2202HmacSha1Table) {
  struct Case {
    std::string key, data, tag;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  for (const Case& c : cases) {
    unsigned char* out = nullptr;
    unsigned int len = 0;
    ASSERT_EQ(QVNSysHmac(c.key.data(), static_cast<int64_t>(c.key.size()), U(c.data),
                         static_cast<int64_t>(c.data.size()), &out, &len),
              0);
    // The tag is raw bytes, not Base64 as from QVNSysCrypt: 20 is the SHA-1 digest size.
    EXPECT_EQ(len, 20u);
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(out), len)), c.tag) << c.data;
    free(out);
  }
}

TEST(Crypt, Sha256FromTheSibling) {
  unsigned int d[8] = {0};
  QVNSysSHA_256("abc", 3, d);
  // The digest comes back as eight 32-bit words, not bytes: the first digest bytes ba 78 16 bf
  // read as the number 0xba7816bf.
  EXPECT_EQ(d[0], 0xba7816bfu);
  EXPECT_EQ(d[7], 0xf20015adu);
}

// ---- the command line ----------------------------------------------------------------------

TEST(Crypt, RoundTripsWithTheCommandLine) {
  const std::vector<std::string> inputs = {std::string(), "x", std::string(16, 'A'), "0123456789abcdefXYZ",
                                           std::string(4096 + 3, '\xe7')};
  for (const ModeCase& m : Modes()) {
    for (int padding : {1, 0}) {
      for (const std::string& in : inputs) {
        // Without padding a block cipher takes whole blocks only.
        bool whole = m.mode == 2 || in.size() % (m.mode == 3 ? 8 : 16) == 0;
        // Of the sizes 0, 1, 16, 19 and 4099, the unpadded block ciphers run with 0 and 16 alone,
        // while RC4 runs with all five.
        if (!padding && !whole) continue;
        std::string what = std::string(m.tool) + (padding ? " padded " : " nopad ") + std::to_string(in.size());
        Result mine = Crypt(m.mode, m.key, m.iv, in, padding);
        ASSERT_EQ(mine.rc, 0) << what;
        EXPECT_EQ(mine.text.find('\n'), std::string::npos) << what;
        int status = -1;
        // Empty input gives empty text for RC4 and for unpadded block ciphers, which leaves the
        // tool nothing to decrypt. The opposite direction below still runs.
        if (!mine.text.empty()) {
          EXPECT_EQ(Tool(m, false, mine.text, padding, &status), in) << what;
          EXPECT_EQ(status, 0) << what;
        }
        std::string theirs = Tool(m, true, in, padding, &status);
        EXPECT_EQ(status, 0) << what;
        // Key and IV are fixed, so encryption is deterministic and both sides must produce the
        // same characters, not merely texts that decrypt alike.
        EXPECT_EQ(theirs, mine.text) << what;
        Result back = Decrypt(m.mode, m.key, m.iv, theirs, padding);
        EXPECT_EQ(back.rc, 0) << what;
        EXPECT_EQ(back.text, in) << what;
      }
    }
  }
}

// ---- edge cases and refusals -----------------------------------------------------------------

TEST(Crypt, WrongModesAndKeyLengthsGiveNothing) {
  // The first four cases pair a known mode with a key of the wrong length: 32 bytes for mode 0, 16
  // for modes 1 to 3. The last two use modes just outside the range 0 to 3.
  struct Case {
    int mode;
    std::string key;
  } cases[] = {
      {0, kAes256Key}, {1, kAes128Key}, {2, kAes128Key}, {3, kAes128Key}, {4, kAes256Key}, {-1, kAes128Key},
  };
  for (const Case& c : cases) {
    Result r = Crypt(c.mode, c.key, kIv16, "data", 1);
    EXPECT_EQ(r.rc, -1) << c.mode;
    EXPECT_TRUE(r.text.empty());
    // The text is valid Base64 for "data", so the refusal comes from the mode or key length and
    // not from the encoding.
    r = Decrypt(c.mode, c.key, kIv16, "ZGF0YQ==", 1);
    EXPECT_EQ(r.rc, -1) << c.mode;
  }
}

TEST(Crypt, SixteenBytesPaddedAreFortyFourCharacters) {
  const std::string data(16, 'q');
  // A full block still gains a whole block of padding: 16 bytes become 32, and Base64 turns 32
  // bytes into 11 groups of 4 characters, which makes 44.
  Result r = Crypt(0, kAes128Key, kIv16, data, 1);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.text.size(), 44u);
  EXPECT_EQ(Unbase64(r.text).size(), 32u);
  Result back = Decrypt(0, kAes128Key, kIv16, r.text, 1);
  ASSERT_EQ(back.rc, 0);
  EXPECT_EQ(back.text, data);
}

TEST(Crypt, UnpaddedPartialBlockFailsInTheFinalStep) {
  // Fifteen bytes are one short of a block. The helper's own refusals return -1, so a different
  // nonzero code shows that the input passed those checks and the cipher failed.
  Result r = Crypt(0, kAes128Key, kIv16, std::string(15, 'q'), 0);
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(r.rc, -1) << "OpenSSL's own code";
  EXPECT_TRUE(r.text.empty());
}

TEST(Crypt, LegacyModesUseTheFirstSixteenKeyBytes) {
  for (const ModeCase& m : Modes()) {
    if (m.mode < 2) continue;
    // Same first 16 bytes, different tail: equal output proves that the tail is ignored.
    std::string other = m.key.substr(0, 16) + std::string(16, '\x99');
    Result a = Crypt(m.mode, m.key, m.iv, "the same text", 1);
    Result b = Crypt(m.mode, other, m.iv, "the same text", 1);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.text, b.text) << m.tool;
  }
}

TEST(Crypt, WrongKeyFailsOrGivesOtherBytes) {
  Result r = Crypt(1, kAes256Key, kIv16, "secret text", 1);
  ASSERT_EQ(r.rc, 0);
  std::string wrong = kAes256Key;
  // Flips one bit, turning the first key byte 0x60 into 0x61.
  wrong[0] ^= 1;
  Result back = Decrypt(1, wrong, kIv16, r.text, 1);
  // CBC has no integrity check. A wrong key is noticed only if the padding comes out malformed,
  // and random bytes can end in valid padding by chance, so both outcomes are accepted.
  if (back.rc == 0)
    EXPECT_NE(back.text, "secret text");
  else
    EXPECT_TRUE(back.text.empty());
}

TEST(Crypt, UncheckedInputsAreRefused) {
  unsigned char* out = reinterpret_cast<unsigned char*>(0x1);
  int len = 7;
  const std::string data = "data";
  const unsigned char* d = U(data);
  // Negative lengths and lengths that leave no room for a block.
  EXPECT_EQ(QVNSysCrypt(0, U(kAes128Key), 16, U(kIv16), 16, d, -1, &out, &len, 1), -1);
  // Both outputs held other values before the call, so this shows that a refusal clears them.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(QVNSysCrypt(0, U(kAes128Key), 16, U(kIv16), 16, d, INT_MAX, &out, &len, 1), -1);
  // Adding one 16-byte block to INT_MAX - 15 gives INT_MAX + 1, which no longer fits an int. The
  // real buffer is tiny, so the refusal must come before any data is read.
  EXPECT_EQ(QVNSysCrypt(0, U(kAes128Key), 16, U(kIv16), 16, d, INT_MAX - 15, &out, &len, 1), -1);
  EXPECT_EQ(QVNSysDecrypt(0, U(kAes128Key), 16, U(kIv16), 16, d, -4, &out, &len, 1), -1);
  EXPECT_EQ(QVNSysDecrypt(0, U(kAes128Key), 16, U(kIv16), 16, d, INT_MAX, &out, &len, 1), -1);
  // Null keys, and null vectors where the mode reads one.
  EXPECT_EQ(QVNSysCrypt(0, nullptr, 16, U(kIv16), 16, d, 4, &out, &len, 1), -1);
  for (int mode : {0, 1, 3}) {
    std::string key = mode == 0 ? kAes128Key : kAes256Key;
    EXPECT_EQ(QVNSysCrypt(mode, U(key), (int)key.size(), nullptr, 0, d, 4, &out, &len, 1), -1) << mode;
    EXPECT_EQ(QVNSysDecrypt(mode, U(key), (int)key.size(), nullptr, 0, d, 4, &out, &len, 1), -1) << mode;
  }
  // Here the call succeeds, so a buffer exists and has to be freed.
  EXPECT_EQ(QVNSysCrypt(2, U(kAes256Key), 32, nullptr, 0, d, 4, &out, &len, 1), 0) << "RC4 reads no vector";
  free(out);
  EXPECT_EQ(QVNSysCrypt(0, U(kAes128Key), 16, U(kIv16), 16, nullptr, 4, &out, &len, 1), -1);
  EXPECT_EQ(QVNSysCrypt(0, U(kAes128Key), 16, U(kIv16), 16, d, 4, nullptr, &len, 1), -1);
  // HMAC lengths beyond 32 bits.
  unsigned int tl = 0;
  // The cast comes before the addition, because INT_MAX + 1 would overflow in int arithmetic.
  EXPECT_EQ(QVNSysHmac("k", (int64_t)INT_MAX + 1, d, 4, &out, &tl), -1);
  EXPECT_EQ(QVNSysHmac("k", 1, d, (int64_t)INT_MAX + 1, &out, &tl), -1);
  EXPECT_EQ(QVNSysHmac("k", -1, d, 4, &out, &tl), -1);
  // A null key is refused when its length is not zero; the empty key in the RFC 2202 table has a
  // valid pointer and length 0.
  EXPECT_EQ(QVNSysHmac(nullptr, 3, d, 4, &out, &tl), -1);
}

TEST(Crypt, TextThatDecodesToNothing) {
  // With padding off, zero bytes are a valid message and succeed. With padding on, at least one
  // block is needed, so the second call must fail.
  Result r = Decrypt(0, kAes128Key, kIv16, "", 0);
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(r.text.empty());
  r = Decrypt(0, kAes128Key, kIv16, "!!!!", 1);
  EXPECT_NE(r.rc, 0) << "no block to unpad";
  EXPECT_TRUE(r.text.empty());
}

TEST(Crypt, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Each thread writes its own int, so no lock is needed. A vector<bool> would pack the flags
  // together and make those writes race.
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        for (const ModeCase& m : Modes()) {
          // The text differs by thread and round, so state shared between calls by mistake would
          // show up as another thread's text.
          std::string in = "thread " + std::to_string(t) + " round " + std::to_string(i);
          Result r = Crypt(m.mode, m.key, m.iv, in, 1);
          Result back = Decrypt(m.mode, m.key, m.iv, r.text, 1);
          if (r.rc != 0 || back.rc != 0 || back.text != in) ++bad[t];
        }
    });
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

TEST(Crypt, DefaultContextStillRefusesLegacyCiphers) {
  // A null context means the default library context of the process. If the legacy provider were
  // already there, the later checks would prove nothing.
  bool before = OSSL_PROVIDER_available(nullptr, "legacy");
  ASSERT_FALSE(before) << "the test needs a process without the legacy provider";
  // Modes 2 and 3 must work here although the default context lacks their ciphers, and using them
  // must not add the provider to it.
  for (const ModeCase& m : Modes()) ASSERT_EQ(Crypt(m.mode, m.key, m.iv, "x", 1).rc, 0) << m.tool;
  EXPECT_FALSE(OSSL_PROVIDER_available(nullptr, "legacy"));
  // A fetch returns null when no provider in the context offers the cipher, which checks the
  // effect itself and not just the provider's name. EVP_CIPHER_free accepts null.
  EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  EVP_CIPHER* bf = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
  EXPECT_EQ(rc4, nullptr);
  EXPECT_EQ(bf, nullptr);
  EVP_CIPHER_free(rc4);
  EVP_CIPHER_free(bf);
}
