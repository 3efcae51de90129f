#pragma once
// Compression of whole files into gzip files and back, and the CRC-32 of a
// file. Files are streamed in blocks, so memory does not grow with the file
// size.
//
// The output is written beside its target under a generated name and moved
// into place with one rename when complete: a failure leaves the source as
// it was and no partial output behind, and in-place mode never leaves a
// moment without the file.
#include "KT7Export.h"
#include "KT7WinTypes.h"

// QVNSysCompressFileEx with keepSource 0.
KT7_CAPI HRESULT QVNSysCompressFile(const WCHAR* path, int level, const char* extension);

// Compresses the file into a gzip file at the level (0..9; a negative level
// is zlib's default). With an extension the output is the path plus the
// extension (a '.' is put in front when it has none), beside the source
// (keepSource nonzero) or in its place; without
// one the file is compressed in place under its own name (keepSource then
// gives 0x8FFE0057). The output takes the source's times and permissions.
// The source is read through the stdio-style file functions, so a URL
// source is fetched as their opener fetches it.
KT7_CAPI HRESULT QVNSysCompressFileEx(const WCHAR* path, int level, int keepSource, const char* extension);

// Expands a gzip file: with an extension into the path less that extension
// (the path must end with it), removing the source; without one in place
// under its own name. A damaged or truncated gzip file fails with 0x8FFE000D,
// input that is not gzip at all (an empty file included) with 0x8FFE000B;
// both keep the source.
KT7_CAPI HRESULT QVNSysUncompressFile(const WCHAR* path, const char* extension);

// CRC-32 of the whole local file. E_FAIL for a missing argument, a file that
// cannot be opened and an empty file; a read error gives the converted
// system error.
KT7_CAPI HRESULT QVNSysMakeCRC32(const WCHAR* path, DWORD* crc);
