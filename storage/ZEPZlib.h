/*
 * Gives zlib's stream, one-shot, gzip file and checksum calls a second set of names over the same
 * types and constants. A stream goes through an init macro, repeated deflate or inflate calls, and
 * the matching End call; a gzFile goes from an open call to a close call. The init macros compile
 * into the caller, so they pass on the caller's own idea of version and structure size.
 */
#pragma once
// The zlib 1.2.5 interface, exported by this library under the prefix ZEP_
// with plain C names, so that callers need no zlib of their own. Every
// function behaves as its zlib namesake; ZEP_zlibVersion answers "1.2.5".
//
// Types are zlib's own. Notes for callers that come from 32-bit builds:
// uLong is 64-bit here, and ZEP_get_crc_table gives the table of 256
// 32-bit entries.
#include <stdarg.h>
#include <zlib.h>

#include "KT7Export.h"

// Version text of the interface, also accepted by the *Init_ functions.
#define ZEP_ZLIB_VERSION "1.2.5"

// zlib's init functions compare only the first character of the version, so this text is accepted
// by any 1.x library.
KT7_CAPI const char* ZEP_zlibVersion(void);

// Basic functions.
KT7_CAPI int ZEP_deflate(z_streamp strm, int flush);
// Needed even after an error in the stream, as it releases the memory the init call took.
KT7_CAPI int ZEP_deflateEnd(z_streamp strm);
KT7_CAPI int ZEP_inflate(z_streamp strm, int flush);
KT7_CAPI int ZEP_inflateEnd(z_streamp strm);

// Advanced functions.
KT7_CAPI int ZEP_deflateSetDictionary(z_streamp strm, const Bytef* dictionary, uInt dictLength);
// The copy gets its own state, so both streams need their own End call.
KT7_CAPI int ZEP_deflateCopy(z_streamp dest, z_streamp source);
// Keeps the memory and settings, which makes it cheaper than End and Init for a run of streams.
KT7_CAPI int ZEP_deflateReset(z_streamp strm);
KT7_CAPI int ZEP_deflateParams(z_streamp strm, int level, int strategy);
KT7_CAPI int ZEP_deflateTune(z_streamp strm, int good_length, int max_lazy, int nice_length, int max_chain);
// The result depends on the stream's settings, so ask after init and before the data.
KT7_CAPI uLong ZEP_deflateBound(z_streamp strm, uLong sourceLen);
KT7_CAPI int ZEP_deflatePrime(z_streamp strm, int bits, int value);
KT7_CAPI int ZEP_deflateSetHeader(z_streamp strm, gz_headerp head);
KT7_CAPI int ZEP_inflateSetDictionary(z_streamp strm, const Bytef* dictionary, uInt dictLength);
KT7_CAPI int ZEP_inflateSync(z_streamp strm);
KT7_CAPI int ZEP_inflateCopy(z_streamp dest, z_streamp source);
KT7_CAPI int ZEP_inflateReset(z_streamp strm);
KT7_CAPI int ZEP_inflateReset2(z_streamp strm, int windowBits);
KT7_CAPI int ZEP_inflatePrime(z_streamp strm, int bits, int value);
KT7_CAPI long ZEP_inflateMark(z_streamp strm);
KT7_CAPI int ZEP_inflateGetHeader(z_streamp strm, gz_headerp head);
// Works only on a stream set up by ZEP_inflateBackInit, and ends with ZEP_inflateBackEnd.
KT7_CAPI int ZEP_inflateBack(z_streamp strm, in_func in, void* in_desc, out_func out, void* out_desc);
KT7_CAPI int ZEP_inflateBackEnd(z_streamp strm);
KT7_CAPI uLong ZEP_zlibCompileFlags(void);

// Utility functions.
KT7_CAPI int ZEP_compress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen);
KT7_CAPI int ZEP_compress2(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen, int level);
KT7_CAPI uLong ZEP_compressBound(uLong sourceLen);
// `destLen` goes in as the room in `dest` and comes out as the bytes written; the full size must
// be known from elsewhere.
KT7_CAPI int ZEP_uncompress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen);

// gzip file functions.
KT7_CAPI gzFile ZEP_gzopen(const char* path, const char* mode);
KT7_CAPI gzFile ZEP_gzopen64(const char* path, const char* mode);
KT7_CAPI gzFile ZEP_gzdopen(int fd, const char* mode);
// Has to come before the first read or write, when the buffers are allocated.
KT7_CAPI int ZEP_gzbuffer(gzFile file, unsigned size);
KT7_CAPI int ZEP_gzsetparams(gzFile file, int level, int strategy);
KT7_CAPI int ZEP_gzread(gzFile file, voidp buf, unsigned len);
KT7_CAPI int ZEP_gzwrite(gzFile file, voidpc buf, unsigned len);
// The attribute has the compiler check the arguments from the third on against the format in the
// second.
KT7_CAPI int ZEP_gzprintf(gzFile file, const char* format, ...) __attribute__((format(printf, 2, 3)));
KT7_CAPI int ZEP_gzputs(gzFile file, const char* s);
KT7_CAPI char* ZEP_gzgets(gzFile file, char* buf, int len);
KT7_CAPI int ZEP_gzputc(gzFile file, int c);
KT7_CAPI int ZEP_gzgetc(gzFile file);
KT7_CAPI int ZEP_gzungetc(int c, gzFile file);
KT7_CAPI int ZEP_gzflush(gzFile file, int flush);
KT7_CAPI z_off_t ZEP_gzseek(gzFile file, z_off_t offset, int whence);
KT7_CAPI z_off64_t ZEP_gzseek64(gzFile file, z_off64_t offset, int whence);
KT7_CAPI int ZEP_gzrewind(gzFile file);
KT7_CAPI z_off_t ZEP_gztell(gzFile file);
KT7_CAPI z_off64_t ZEP_gztell64(gzFile file);
KT7_CAPI z_off_t ZEP_gzoffset(gzFile file);
KT7_CAPI z_off64_t ZEP_gzoffset64(gzFile file);
KT7_CAPI int ZEP_gzeof(gzFile file);
KT7_CAPI int ZEP_gzdirect(gzFile file);
// Frees the handle whatever it returns, so the file must not be used or closed again.
KT7_CAPI int ZEP_gzclose(gzFile file);
KT7_CAPI int ZEP_gzclose_r(gzFile file);
KT7_CAPI int ZEP_gzclose_w(gzFile file);
// The text belongs to the file and goes away when it is closed.
KT7_CAPI const char* ZEP_gzerror(gzFile file, int* errnum);
KT7_CAPI void ZEP_gzclearerr(gzFile file);

// Checksums.
KT7_CAPI uLong ZEP_adler32(uLong adler, const Bytef* buf, uInt len);
// `len2` is the length of the second block: its checksum and length are enough to join the two
// without the data.
KT7_CAPI uLong ZEP_adler32_combine(uLong adler1, uLong adler2, z_off_t len2);
KT7_CAPI uLong ZEP_adler32_combine64(uLong adler1, uLong adler2, z_off64_t len2);
KT7_CAPI uLong ZEP_crc32(uLong crc, const Bytef* buf, uInt len);
KT7_CAPI uLong ZEP_crc32_combine(uLong crc1, uLong crc2, z_off_t len2);
KT7_CAPI uLong ZEP_crc32_combine64(uLong crc1, uLong crc2, z_off64_t len2);

// Initialisation entries behind the macros below, and the rest.
KT7_CAPI int ZEP_deflateInit_(z_streamp strm, int level, const char* version, int stream_size);
KT7_CAPI int ZEP_inflateInit_(z_streamp strm, const char* version, int stream_size);
KT7_CAPI int ZEP_deflateInit2_(z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy,
                               const char* version, int stream_size);
KT7_CAPI int ZEP_inflateInit2_(z_streamp strm, int windowBits, const char* version, int stream_size);
KT7_CAPI int ZEP_inflateBackInit_(z_streamp strm, int windowBits, unsigned char* window, const char* version,
                                  int stream_size);
KT7_CAPI const char* ZEP_zError(int err);
KT7_CAPI int ZEP_inflateSyncPoint(z_streamp strm);
KT7_CAPI const z_crc_t* ZEP_get_crc_table(void);
KT7_CAPI int ZEP_inflateUndermine(z_streamp strm, int subvert);

// sizeof is taken where the macro is used, so a caller built with another z_stream layout gets
// Z_VERSION_ERROR instead of corrupted memory.
#define ZEP_deflateInit(strm, level) ZEP_deflateInit_((strm), (level), ZEP_ZLIB_VERSION, (int)sizeof(z_stream))
#define ZEP_inflateInit(strm) ZEP_inflateInit_((strm), ZEP_ZLIB_VERSION, (int)sizeof(z_stream))
// windowBits also picks the wrapper: 15 gives zlib, -15 raw deflate as in zip entries, and 31 (15
// + 16) gzip.
#define ZEP_deflateInit2(strm, level, method, windowBits, memLevel, strategy)                          \
  ZEP_deflateInit2_((strm), (level), (method), (windowBits), (memLevel), (strategy), ZEP_ZLIB_VERSION, \
                    (int)sizeof(z_stream))
// The value must suit the data: -15 reads raw deflate, and 47 (15 + 32) detects zlib or gzip by
// the header.
#define ZEP_inflateInit2(strm, windowBits) \
  ZEP_inflateInit2_((strm), (windowBits), ZEP_ZLIB_VERSION, (int)sizeof(z_stream))
// The caller supplies the window, 1 << windowBits bytes (32,768 for 15), and must keep it until
// the stream ends.
#define ZEP_inflateBackInit(strm, windowBits, window) \
  ZEP_inflateBackInit_((strm), (windowBits), (window), ZEP_ZLIB_VERSION, (int)sizeof(z_stream))
