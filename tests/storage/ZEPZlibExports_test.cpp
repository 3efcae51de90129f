/*
 * Checks the ZEP_-prefixed zlib functions in two ways: by looking up their names in the built
 * library's dynamic symbol table, and by calling them on real data. The calling tests pair each
 * producer with a consumer, so compressed output goes back through the matching reader, and raw
 * streams and gzip files are also exchanged with Python and the gzip tool. The two stream helpers
 * do a whole buffer in one call, and the tests choose raw, zlib or gzip framing through windowBits
 * alone.
 */
#include "ZEPZlib.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <set>
#include <sstream>
#include <vector>

#include "KT7CompressTestUtil.h"
#include "KT7TestSupport.h"

namespace {

// The zlib 1.2.5 interface as the library exports it.
const char* const kInterface[] = {
    "zlibVersion",
    "deflate",
    "deflateEnd",
    "inflate",
    "inflateEnd",
    "deflateSetDictionary",
    "deflateCopy",
    "deflateReset",
    "deflateParams",
    "deflateTune",
    "deflateBound",
    "deflatePrime",
    "deflateSetHeader",
    "inflateSetDictionary",
    "inflateSync",
    "inflateCopy",
    "inflateReset",
    "inflateReset2",
    "inflatePrime",
    "inflateMark",
    "inflateGetHeader",
    "inflateBack",
    "inflateBackEnd",
    "zlibCompileFlags",
    "compress",
    "compress2",
    "compressBound",
    "uncompress",
    "gzopen",
    "gzopen64",
    "gzdopen",
    "gzbuffer",
    "gzsetparams",
    "gzread",
    "gzwrite",
    "gzprintf",
    "gzputs",
    "gzgets",
    "gzputc",
    "gzgetc",
    "gzungetc",
    "gzflush",
    "gzseek",
    "gzseek64",
    "gzrewind",
    "gztell",
    "gztell64",
    "gzoffset",
    "gzoffset64",
    "gzeof",
    "gzdirect",
    "gzclose",
    "gzclose_r",
    "gzclose_w",
    "gzerror",
    "gzclearerr",
    "adler32",
    "adler32_combine",
    "adler32_combine64",
    "crc32",
    "crc32_combine",
    "crc32_combine64",
    "deflateInit_",
    "inflateInit_",
    "deflateInit2_",
    "inflateInit2_",
    "inflateBackInit_",
    "zError",
    "inflateSyncPoint",
    "get_crc_table",
    "inflateUndermine",
};

// Uses EXPECT rather than ASSERT because ASSERT returns without a value, which a function
// returning a string cannot do.
std::string Deflate(const std::string& data, int windowBits) {
  z_stream s{};
  EXPECT_EQ(ZEP_deflateInit2(&s, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound depends on the stream's own settings, so it is asked for after the init. With that
  // much room a single Z_FINISH call can reach Z_STREAM_END.
  std::string out(ZEP_deflateBound(&s, data.size()), '\0');
  s.next_in = (Bytef*)data.data();
  s.avail_in = (uInt)data.size();
  s.next_out = (Bytef*)out.data();
  s.avail_out = (uInt)out.size();
  EXPECT_EQ(ZEP_deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  EXPECT_EQ(ZEP_deflateEnd(&s), Z_OK);
  return out;
}

// The caller must pass at least the uncompressed size. With less room the single Z_FINISH call
// runs out of output before Z_STREAM_END. The windowBits must suit the framing the data was made
// with.
std::string Inflate(const std::string& z, int windowBits, size_t size) {
  z_stream s{};
  EXPECT_EQ(ZEP_inflateInit2(&s, windowBits), Z_OK);
  std::string out(size, '\0');
  s.next_in = (Bytef*)z.data();
  s.avail_in = (uInt)z.size();
  s.next_out = (Bytef*)out.data();
  s.avail_out = (uInt)out.size();
  EXPECT_EQ(ZEP_inflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  EXPECT_EQ(ZEP_inflateEnd(&s), Z_OK);
  return out;
}

}  // namespace

TEST(ZEPZlibExports, WholeInterfaceIsInTheDynamicSymbolTable) {
  std::string out;
  ASSERT_EQ(kt7test::Run("nm", {"-D", "--defined-only", KT7_LIB_DIR "/libKT7HOLDBAY.so"}, &out), 0) << out;
  std::set<std::string> functions;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string addr, type, name;
    // A line of nm output counts when it has address, type and name, and T marks a global function
    // in the text section. Lines with fewer fields fail the extraction and are skipped.
    if (f >> addr >> type >> name && type == "T") functions.insert(name);
  }
  // The table holds bare names, so "gzopen" is looked up as "ZEP_gzopen".
  for (const char* fn : kInterface) EXPECT_EQ(functions.count(std::string("ZEP_") + fn), 1u) << "ZEP_" << fn;
  // Plain C names for the library's own compression functions too.
  for (const char* fn : {"ZEPSysCRC32", "ZEPSysCompress", "ZEPSysCompress2", "ZEPSysCompressBound", "ZEPSysUncompress",
                         "ZEPSysCompressEx", "ZEPSysUncompressEx"})
    EXPECT_EQ(functions.count(fn), 1u) << fn;
  // The library does not hand out zlib's own names.
  EXPECT_EQ(functions.count("deflate"), 0u);
  EXPECT_EQ(functions.count("gzopen"), 0u);
}

TEST(ZEPZlibExports, VersionAnswers125) {
  EXPECT_STREQ(ZEP_zlibVersion(), "1.2.5");
  // The version text is accepted by the initialisers.
  z_stream s{};
  // The init call compares the version text and the z_stream size with those of the library, and
  // would give Z_VERSION_ERROR on a mismatch.
  ASSERT_EQ(ZEP_inflateInit_(&s, ZEP_zlibVersion(), (int)sizeof(z_stream)), Z_OK);
  EXPECT_EQ(ZEP_inflateEnd(&s), Z_OK);
  EXPECT_NE(ZEP_zlibCompileFlags() & 0x3, 0u);  // size of uInt is recorded
}

TEST(ZEPZlibExports, StreamsRoundTrip) {
  std::string data = kt7ztest::MixedData(100000);
  // The same 15-bit window in three framings: negative is raw deflate, 15 adds the zlib header and
  // checksum, and 31 (15 + 16) adds the gzip ones.
  for (int wb : {-15, 15, 31}) {
    std::string z = Deflate(data, wb);
    EXPECT_EQ(Inflate(z, wb, data.size()), data) << wb;
  }
  // Raw stream against Python's raw deflate.
  std::string raw = Deflate(data, -15);
  EXPECT_EQ(kt7ztest::Python("result = zlib.decompress(data, -15)", raw), data);
  std::string praw = kt7ztest::Python(
      "c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
      "result = c.compress(data) + c.flush()",
      data);
  EXPECT_EQ(Inflate(praw, -15, data.size()), data);
}

TEST(ZEPZlibExports, BufferFunctionsAndChecksums) {
  std::string data = kt7ztest::MixedData(5000);
  std::vector<Bytef> z(ZEP_compressBound(data.size()));
  // The length goes in as the buffer's capacity and comes back as the bytes used, so it must be
  // set again before the buffer is reused for the second compression.
  uLongf zl = z.size();
  ASSERT_EQ(ZEP_compress2(z.data(), &zl, (const Bytef*)data.data(), data.size(), 9), Z_OK);
  std::string back(data.size(), '\0');
  uLongf bl = back.size();
  ASSERT_EQ(ZEP_uncompress((Bytef*)back.data(), &bl, z.data(), zl), Z_OK);
  EXPECT_EQ(back, data);
  zl = z.size();
  ASSERT_EQ(ZEP_compress(z.data(), &zl, (const Bytef*)data.data(), data.size()), Z_OK);

  EXPECT_EQ(ZEP_crc32(0, (const Bytef*)"123456789", 9), 0xCBF43926u);
  EXPECT_EQ(ZEP_adler32(1, (const Bytef*)"Wikipedia", 9), 0x11E60398u);
  // Each half is summed from the initial value, 0 for CRC-32 and 1 for Adler-32. The combine calls
  // take the length of the second half, here 5 for "56789", to shift the first sum past it.
  uLong c1 = ZEP_crc32(0, (const Bytef*)"1234", 4), c2 = ZEP_crc32(0, (const Bytef*)"56789", 5);
  EXPECT_EQ(ZEP_crc32_combine(c1, c2, 5), 0xCBF43926u);
  EXPECT_EQ(ZEP_crc32_combine64(c1, c2, 5), 0xCBF43926u);
  uLong a1 = ZEP_adler32(1, (const Bytef*)"Wiki", 4), a2 = ZEP_adler32(1, (const Bytef*)"pedia", 5);
  EXPECT_EQ(ZEP_adler32_combine(a1, a2, 5), 0x11E60398u);
  EXPECT_EQ(ZEP_adler32_combine64(a1, a2, 5), 0x11E60398u);
  const z_crc_t* table = ZEP_get_crc_table();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table[1], 0x77073096u);
  EXPECT_STREQ(ZEP_zError(Z_DATA_ERROR), "data error");
}

TEST(ZEPZlibExports, AdvancedStreamFunctions) {
  std::string dict = "dictionary words dictionary";
  std::string data = "words words dictionary words";
  z_stream d{};
  ASSERT_EQ(ZEP_deflateInit(&d, 9), Z_OK);
  // A preset dictionary for a zlib stream has to be set before the first deflate call, since its
  // checksum goes into the header.
  ASSERT_EQ(ZEP_deflateSetDictionary(&d, (const Bytef*)dict.data(), (uInt)dict.size()), Z_OK);
  ASSERT_EQ(ZEP_deflateParams(&d, 9, Z_DEFAULT_STRATEGY), Z_OK);
  ASSERT_EQ(ZEP_deflateTune(&d, 8, 16, 128, 1024), Z_OK);
  z_stream copy{};
  // The copy has its own internal state, so it needs its own deflateEnd and the original carries
  // on unaffected.
  ASSERT_EQ(ZEP_deflateCopy(&copy, &d), Z_OK);
  EXPECT_EQ(ZEP_deflateEnd(&copy), Z_OK);
  char out[256];
  d.next_in = (Bytef*)data.data();
  d.avail_in = (uInt)data.size();
  d.next_out = (Bytef*)out;
  d.avail_out = sizeof out;
  ASSERT_EQ(ZEP_deflate(&d, Z_FINISH), Z_STREAM_END);
  // Taken before deflateReset, which sets total_out back to zero.
  size_t zlen = d.total_out;
  EXPECT_EQ(ZEP_deflateReset(&d), Z_OK);
  EXPECT_EQ(ZEP_deflatePrime(&d, 3, 5), Z_OK);
  EXPECT_EQ(ZEP_deflateEnd(&d), Z_OK);

  z_stream i{};
  ASSERT_EQ(ZEP_inflateInit(&i), Z_OK);
  char back[256];
  i.next_in = (Bytef*)out;
  i.avail_in = (uInt)zlen;
  i.next_out = (Bytef*)back;
  i.avail_out = sizeof back;
  // Inflate stops after the header, which names the dictionary by checksum. The same dictionary
  // must be supplied before decoding can go on.
  ASSERT_EQ(ZEP_inflate(&i, Z_NO_FLUSH), Z_NEED_DICT);
  ASSERT_EQ(ZEP_inflateSetDictionary(&i, (const Bytef*)dict.data(), (uInt)dict.size()), Z_OK);
  ASSERT_EQ(ZEP_inflate(&i, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(std::string(back, i.total_out), data);
  // The upper part of the mark is -1 when inflate is not in the middle of a code, as here after
  // the end of the stream.
  EXPECT_EQ(ZEP_inflateMark(&i) >> 16, -1);
  EXPECT_EQ(ZEP_inflateReset(&i), Z_OK);
  EXPECT_EQ(ZEP_inflateReset2(&i, -15), Z_OK);
  EXPECT_EQ(ZEP_inflatePrime(&i, 0, 0), Z_OK);
  EXPECT_EQ(ZEP_inflateUndermine(&i, 0), Z_DATA_ERROR);  // zlib built without the undermine switch
  EXPECT_EQ(ZEP_inflateSyncPoint(&i), 0);
  i.next_in = (Bytef*)"xxxx";
  i.avail_in = 4;
  // Sync searches for the bytes 00 00 FF FF that a full flush leaves. "xxxx" has none, so the
  // search uses up the input and fails.
  EXPECT_EQ(ZEP_inflateSync(&i), Z_DATA_ERROR);
  z_stream icopy{};
  ASSERT_EQ(ZEP_inflateCopy(&icopy, &i), Z_OK);
  EXPECT_EQ(ZEP_inflateEnd(&icopy), Z_OK);
  EXPECT_EQ(ZEP_inflateEnd(&i), Z_OK);
}

TEST(ZEPZlibExports, GzipHeaders) {
  gz_header h{};
  h.name = (Bytef*)"inner.txt";
  h.time = 1234567;
  z_stream d{};
  ASSERT_EQ(ZEP_deflateInit2(&d, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Zlib keeps the pointer and reads the structure while writing the header, so h and its name
  // must stay alive until deflate has run.
  ASSERT_EQ(ZEP_deflateSetHeader(&d, &h), Z_OK);
  char out[256];
  d.next_in = (Bytef*)"payload";
  d.avail_in = 7;
  d.next_out = (Bytef*)out;
  d.avail_out = sizeof out;
  ASSERT_EQ(ZEP_deflate(&d, Z_FINISH), Z_STREAM_END);
  size_t n = d.total_out;
  ZEP_deflateEnd(&d);

  gz_header r{};
  char name[64] = {};
  r.name = (Bytef*)name;
  // Limits how much of the stored name is copied. "inner.txt" takes 10 bytes with its terminator,
  // well within 64.
  r.name_max = sizeof name;
  z_stream i{};
  ASSERT_EQ(ZEP_inflateInit2(&i, 31), Z_OK);
  // Must come after the init and before inflate reads the header; done becomes 1 once the header
  // is complete.
  ASSERT_EQ(ZEP_inflateGetHeader(&i, &r), Z_OK);
  char back[64];
  i.next_in = (Bytef*)out;
  i.avail_in = (uInt)n;
  i.next_out = (Bytef*)back;
  i.avail_out = sizeof back;
  ASSERT_EQ(ZEP_inflate(&i, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(r.done, 1);
  EXPECT_STREQ(name, "inner.txt");
  EXPECT_EQ(r.time, 1234567u);
  EXPECT_EQ(std::string(back, i.total_out), "payload");
  ZEP_inflateEnd(&i);
}

namespace {
struct BackSource {
  std::string data;
  bool given = false;
};
// Hands over the whole input on the first call and 0 afterwards. Zero means no more input, so a
// truncated stream ends in Z_BUF_ERROR instead of looping.
unsigned BackIn(void* desc, z_const unsigned char** buf) {
  auto* s = static_cast<BackSource*>(desc);
  if (s->given) return 0;
  s->given = true;
  *buf = (unsigned char*)s->data.data();
  return (unsigned)s->data.size();
}
// The buffer is part of the sliding window and gets overwritten later, so the bytes are copied out
// at once. Returning nonzero would stop inflateBack.
int BackOut(void* desc, unsigned char* buf, unsigned len) {
  static_cast<std::string*>(desc)->append((char*)buf, len);
  return 0;
}
}  // namespace

TEST(ZEPZlibExports, InflateBack) {
  std::string data = kt7ztest::MixedData(80000);
  BackSource src{Deflate(data, -15)};
  // The caller supplies the window, which must hold 2 to the power of windowBits bytes: 32768 for
  // 15. It has to outlive the stream.
  std::vector<unsigned char> window(32768);
  z_stream s{};
  ASSERT_EQ(ZEP_inflateBackInit(&s, 15, window.data()), Z_OK);
  std::string out;
  // This interface decodes raw deflate only, hence the -15 above. The stream starts with no input,
  // so BackIn is called for the first bytes.
  EXPECT_EQ(ZEP_inflateBack(&s, BackIn, &src, BackOut, &out), Z_STREAM_END);
  EXPECT_EQ(ZEP_inflateBackEnd(&s), Z_OK);
  EXPECT_EQ(out, data);
}

TEST(ZEPZlibExports, GzipFilesWithThePeer) {
  kt7test::TempDir dir;
  std::string path = dir.file("w.gz");
  gzFile f = ZEP_gzopen(path.c_str(), "wb9");
  ASSERT_NE(f, nullptr);
  // The buffer size can be changed only before the first read or write on the file.
  EXPECT_EQ(ZEP_gzbuffer(f, 65536), 0);
  EXPECT_EQ(ZEP_gzsetparams(f, 6, Z_DEFAULT_STRATEGY), Z_OK);
  EXPECT_EQ(ZEP_gzprintf(f, "%d-%s|", 42, "forty-two"), 13);
  EXPECT_EQ(ZEP_gzputs(f, "line one\nline two\n"), 18);
  EXPECT_EQ(ZEP_gzputc(f, 'X'), 'X');
  EXPECT_EQ(ZEP_gzwrite(f, "\nend\n", 5), 5);
  EXPECT_EQ(ZEP_gzflush(f, Z_SYNC_FLUSH), Z_OK);
  // Counts uncompressed bytes: 13 + 18 + 1 + 5 = 37. The offset checks below concern the
  // compressed file, and the flush above has already pushed data into it.
  EXPECT_EQ(ZEP_gztell(f), 37);
  EXPECT_EQ(ZEP_gztell64(f), 37);
  EXPECT_GT(ZEP_gzoffset(f), 0);
  EXPECT_GT(ZEP_gzoffset64(f), 0);
  // Closing writes the remaining data and the gzip trailer, so it must come before the gzip tool
  // tests the file.
  EXPECT_EQ(ZEP_gzclose_w(f), Z_OK);

  const std::string expected = "42-forty-two|line one\nline two\nX\nend\n";
  std::string out;
  EXPECT_EQ(kt7test::Run("gzip", {"-t", path}, &out), 0) << out;
  out.clear();
  EXPECT_EQ(kt7test::Run("gzip", {"-dc", path}, &out), 0);
  EXPECT_EQ(out, expected);

  // A file made by the peer, read back with every reading function.
  std::string peer = dir.file("p.txt");
  kt7test::WriteFile(peer, expected);
  // The gzip tool replaces p.txt with p.txt.gz, which is the file both later opens read.
  ASSERT_EQ(kt7test::Run("gzip", {"-9", peer}), 0);
  f = ZEP_gzopen64((peer + ".gz").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ZEP_gzdirect(f), 0);
  EXPECT_EQ(ZEP_gzgetc(f), '4');
  // The pushed-back character is read first, and the file then continues after the '4' already
  // taken, so the next line starts with "2-".
  EXPECT_EQ(ZEP_gzungetc('Q', f), 'Q');
  EXPECT_EQ(ZEP_gzgetc(f), 'Q');
  char line[64];
  ASSERT_NE(ZEP_gzgets(f, line, sizeof line), nullptr);
  EXPECT_STREQ(line, "2-forty-two|line one\n");
  // Position 22 is past "42-forty-two|" (13) and "line one\n" (9), leaving 15 of the 37 bytes.
  EXPECT_EQ(ZEP_gzseek(f, 22, SEEK_SET), 22);
  EXPECT_EQ(ZEP_gzseek64(f, 0, SEEK_CUR), 22);
  char rest[64] = {};
  // Asking for more than the 15 bytes left makes the read run into the end of the file, which
  // gzeof then reports. The zeroed buffer keeps the text terminated.
  EXPECT_EQ(ZEP_gzread(f, rest, sizeof rest), 15);
  EXPECT_STREQ(rest, "line two\nX\nend\n");
  EXPECT_EQ(ZEP_gzeof(f), 1);
  // Starts at a value other than Z_OK, so the check shows that gzerror really stored a code.
  int err = -99;
  ZEP_gzerror(f, &err);
  EXPECT_EQ(err, Z_OK);
  ZEP_gzclearerr(f);
  EXPECT_EQ(ZEP_gzrewind(f), 0);
  EXPECT_EQ(ZEP_gzgetc(f), '4');
  EXPECT_EQ(ZEP_gzclose_r(f), Z_OK);

  int fd = open((peer + ".gz").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The gzFile takes over the descriptor and gzclose closes it, so there is no separate close.
  f = ZEP_gzdopen(fd, "rb");
  ASSERT_NE(f, nullptr);
  char all[64] = {};
  EXPECT_EQ(ZEP_gzread(f, all, sizeof all), (int)expected.size());
  EXPECT_EQ(ZEP_gzclose(f), Z_OK);
}
