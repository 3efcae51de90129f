// Plain forwarders from the ZEP_ names to the system's zlib.
#include "ZEPZlib.h"

// Passes calls under the ZEP_ names to the linked zlib with arguments and results unchanged, and
// keeps no state of its own, so streams, file handles and error codes are zlib's. Two functions
// differ: the version query answers with the fixed interface text and not the linked library's
// version, and the formatted print goes through a va_list. Thread rules are therefore zlib's too:
// one stream or file must not be used by two threads at once.
const char* ZEP_zlibVersion(void) { return ZEP_ZLIB_VERSION; }

// A return with avail_out at 0 may leave output pending, so callers repeat the call with fresh
// room; with Z_FINISH they go on until Z_STREAM_END.
int ZEP_deflate(z_streamp strm, int flush) { return deflate(strm, flush); }
// Z_DATA_ERROR here means the stream was ended before it was finished; the memory is released all
// the same.
int ZEP_deflateEnd(z_streamp strm) { return deflateEnd(strm); }
// Z_BUF_ERROR only says that no progress was possible, and the call can be repeated with more
// input or room.
int ZEP_inflate(z_streamp strm, int flush) { return inflate(strm, flush); }
int ZEP_inflateEnd(z_streamp strm) { return inflateEnd(strm); }

int ZEP_deflateSetDictionary(z_streamp strm, const Bytef* dictionary, uInt dictLength) {
  return deflateSetDictionary(strm, dictionary, dictLength);
}
int ZEP_deflateCopy(z_streamp dest, z_streamp source) { return deflateCopy(dest, source); }
int ZEP_deflateReset(z_streamp strm) { return deflateReset(strm); }
// Input already taken may first be compressed with the old settings, so the stream needs output
// room here as well.
int ZEP_deflateParams(z_streamp strm, int level, int strategy) { return deflateParams(strm, level, strategy); }
int ZEP_deflateTune(z_streamp strm, int good_length, int max_lazy, int nice_length, int max_chain) {
  return deflateTune(strm, good_length, max_lazy, nice_length, max_chain);
}
uLong ZEP_deflateBound(z_streamp strm, uLong sourceLen) { return deflateBound(strm, sourceLen); }
int ZEP_deflatePrime(z_streamp strm, int bits, int value) { return deflatePrime(strm, bits, value); }
// zlib keeps the pointer, so the header structure must live until the header has been written.
int ZEP_deflateSetHeader(z_streamp strm, gz_headerp head) { return deflateSetHeader(strm, head); }
// For zlib data this answers a Z_NEED_DICT from inflate; raw data carries no such request, so the
// dictionary is set before it is needed.
int ZEP_inflateSetDictionary(z_streamp strm, const Bytef* dictionary, uInt dictLength) {
  return inflateSetDictionary(strm, dictionary, dictLength);
}
int ZEP_inflateSync(z_streamp strm) { return inflateSync(strm); }
int ZEP_inflateCopy(z_streamp dest, z_streamp source) { return inflateCopy(dest, source); }
int ZEP_inflateReset(z_streamp strm) { return inflateReset(strm); }
// Unlike the plain reset it can change the wrapper and window size, for instance from zlib (15) to
// raw data (-15).
int ZEP_inflateReset2(z_streamp strm, int windowBits) { return inflateReset2(strm, windowBits); }
int ZEP_inflatePrime(z_streamp strm, int bits, int value) { return inflatePrime(strm, bits, value); }
long ZEP_inflateMark(z_streamp strm) { return inflateMark(strm); }
// The structure is filled during later inflate calls, so it must outlive them; its done field
// tells when it is complete.
int ZEP_inflateGetHeader(z_streamp strm, gz_headerp head) { return inflateGetHeader(strm, head); }
// Both callbacks run inside this call and receive their own descriptor pointer back untouched.
int ZEP_inflateBack(z_streamp strm, in_func in, void* in_desc, out_func out, void* out_desc) {
  return inflateBack(strm, in, in_desc, out, out_desc);
}
int ZEP_inflateBackEnd(z_streamp strm) { return inflateBackEnd(strm); }
uLong ZEP_zlibCompileFlags(void) { return zlibCompileFlags(); }

int ZEP_compress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen) {
  return compress(dest, destLen, source, sourceLen);
}
int ZEP_compress2(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen, int level) {
  return compress2(dest, destLen, source, sourceLen, level);
}
uLong ZEP_compressBound(uLong sourceLen) { return compressBound(sourceLen); }
// Z_BUF_ERROR can mean too little room in `dest`, or input that ends early.
int ZEP_uncompress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen) {
  return uncompress(dest, destLen, source, sourceLen);
}

gzFile ZEP_gzopen(const char* path, const char* mode) { return gzopen(path, mode); }
gzFile ZEP_gzopen64(const char* path, const char* mode) { return gzopen64(path, mode); }
// Closing the gzFile closes `fd` too; a caller that still needs it passes a dup.
gzFile ZEP_gzdopen(int fd, const char* mode) { return gzdopen(fd, mode); }
int ZEP_gzbuffer(gzFile file, unsigned size) { return gzbuffer(file, size); }
int ZEP_gzsetparams(gzFile file, int level, int strategy) { return gzsetparams(file, level, strategy); }
// The count comes back as an int, so a length that does not fit one is an error. The result is -1
// on failure and 0 at the end.
int ZEP_gzread(gzFile file, voidp buf, unsigned len) { return gzread(file, buf, len); }
// Failure shows as 0 here, not as a negative number as in reading.
int ZEP_gzwrite(gzFile file, voidpc buf, unsigned len) { return gzwrite(file, buf, len); }
int ZEP_gzprintf(gzFile file, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // A `...` list cannot be handed on to another variadic function, hence the va_list form of the
  // call.
  int n = gzvprintf(file, format, args);
  va_end(args);
  return n;
}
int ZEP_gzputs(gzFile file, const char* s) { return gzputs(file, s); }
// At most `len` - 1 characters are stored, as the last place is for the terminator.
char* ZEP_gzgets(gzFile file, char* buf, int len) { return gzgets(file, buf, len); }
int ZEP_gzputc(gzFile file, int c) { return gzputc(file, c); }
// gzgetc is also a macro in zlib's header; the parentheses reach the function.
int ZEP_gzgetc(gzFile file) { return (gzgetc)(file); }
int ZEP_gzungetc(int c, gzFile file) { return gzungetc(c, file); }
int ZEP_gzflush(gzFile file, int flush) { return gzflush(file, flush); }
// SEEK_END is not supported, and a file being written can only move forward, with zeros filling
// the gap.
z_off_t ZEP_gzseek(gzFile file, z_off_t offset, int whence) { return gzseek(file, offset, whence); }
z_off64_t ZEP_gzseek64(gzFile file, z_off64_t offset, int whence) { return gzseek64(file, offset, whence); }
int ZEP_gzrewind(gzFile file) { return gzrewind(file); }
z_off_t ZEP_gztell(gzFile file) { return gztell(file); }
z_off64_t ZEP_gztell64(gzFile file) { return gztell64(file); }
// Counts compressed bytes in the underlying file, where gztell counts uncompressed ones.
z_off_t ZEP_gzoffset(gzFile file) { return gzoffset(file); }
z_off64_t ZEP_gzoffset64(gzFile file) { return gzoffset64(file); }
// Becomes true only after a read has tried to go past the end, so it cannot replace checking the
// read's result.
int ZEP_gzeof(gzFile file) { return gzeof(file); }
int ZEP_gzdirect(gzFile file) { return gzdirect(file); }
int ZEP_gzclose(gzFile file) { return gzclose(file); }
int ZEP_gzclose_r(gzFile file) { return gzclose_r(file); }
int ZEP_gzclose_w(gzFile file) { return gzclose_w(file); }
const char* ZEP_gzerror(gzFile file, int* errnum) { return gzerror(file, errnum); }
void ZEP_gzclearerr(gzFile file) { gzclearerr(file); }

// A running sum starts at 1, where crc32 starts at 0.
uLong ZEP_adler32(uLong adler, const Bytef* buf, uInt len) { return adler32(adler, buf, len); }
uLong ZEP_adler32_combine(uLong adler1, uLong adler2, z_off_t len2) { return adler32_combine(adler1, adler2, len2); }
uLong ZEP_adler32_combine64(uLong adler1, uLong adler2, z_off64_t len2) {
  return adler32_combine64(adler1, adler2, len2);
}
uLong ZEP_crc32(uLong crc, const Bytef* buf, uInt len) { return crc32(crc, buf, len); }
uLong ZEP_crc32_combine(uLong crc1, uLong crc2, z_off_t len2) { return crc32_combine(crc1, crc2, len2); }
uLong ZEP_crc32_combine64(uLong crc1, uLong crc2, z_off64_t len2) { return crc32_combine64(crc1, crc2, len2); }

// The caller's size is passed on as given: a sizeof taken here would compare the library with
// itself and hide a mismatch.
int ZEP_deflateInit_(z_streamp strm, int level, const char* version, int stream_size) {
  return deflateInit_(strm, level, version, stream_size);
}
int ZEP_inflateInit_(z_streamp strm, const char* version, int stream_size) {
  return inflateInit_(strm, version, stream_size);
}
int ZEP_deflateInit2_(z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy,
                      const char* version, int stream_size) {
  return deflateInit2_(strm, level, method, windowBits, memLevel, strategy, version, stream_size);
}
int ZEP_inflateInit2_(z_streamp strm, int windowBits, const char* version, int stream_size) {
  return inflateInit2_(strm, windowBits, version, stream_size);
}
int ZEP_inflateBackInit_(z_streamp strm, int windowBits, unsigned char* window, const char* version, int stream_size) {
  return inflateBackInit_(strm, windowBits, window, version, stream_size);
}
const char* ZEP_zError(int err) { return zError(err); }
int ZEP_inflateSyncPoint(z_streamp strm) { return inflateSyncPoint(strm); }
// The table is zlib's own shared constant data and must not be freed.
const z_crc_t* ZEP_get_crc_table(void) { return get_crc_table(); }
int ZEP_inflateUndermine(z_streamp strm, int subvert) { return inflateUndermine(strm, subvert); }
