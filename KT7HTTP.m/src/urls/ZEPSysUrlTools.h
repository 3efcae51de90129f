#pragma once
// URL tools: a splitter into a URL_COMPONENTSA record, a percent-encoder and
// decoder for whole URLs, a parameter decoder and an encoder of one URI
// component. They work on narrow, NUL-terminated text and return texts in
// blocks of the C heap, which the caller frees with free().
//
// Splitting (ZEPSysCrackUrl). Each pointer/length pair of the record is both
// a request and a result:
//  - length 0: the component is not wanted; the length receives its length;
//  - length set, pointer null: the pointer receives the component's start
//    inside the cracked text (not NUL-terminated) and the length its length
//    (mode 0 only: with a coding mode the coded copy is freed before the
//    call returns, so such a request gives E_INVALIDARG);
//  - length set, pointer set (a buffer of that many bytes): the component
//    with its NUL, the length receives the component's length; a buffer not
//    longer than the component gives 0x8007007A at once.
// The scheme includes its "://"; the scheme number is 3 for "http://", 4 for
// "https://" (compared case-sensitively) and -1 otherwise. The authority
// ends at the first '/', '?' or '#'; user information needs a ':' before
// the '@' (else 0x80072EE5). Without a port the port is 443 for https and 80
// otherwise; a port text longer than 7 characters gives -1, one that does
// not read as 0..65535 gives 80. The extra (query and fragment, with the
// '?' or '#' that opens them) begins at the first '?' or '#' after the
// authority. When the path is empty because the extra follows the authority
// directly and the path buffer has exactly 2 bytes, it receives "/" (the
// length field stays 2).
//
// Coding mode of ZEPSysCodeUrl:
//   exactly 0x10000000  decode '+' and percent escapes of the whole text;
//   bit 29              copy the URL unchanged, cut at its first '#';
//   bit 31              encode: bit 0 the path, bit 1 the query, bit 2 the
//                       fragment (only together with bit 1);
//   anything else       E_FAIL.
// Except for decoding, the text must begin with "http://", "https://" or
// "ws://". Bytes escaped in encoding: everything but ASCII letters, digits
// and ! $ % & ' ( ) * + , - . : ; = @ _ ~ (so escapes already present pass
// through); '/' stays in the path and '/' and '?' in the query, where the
// apostrophe is escaped too.
#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPSysUrlComponents.h"

class ZEPUnicodeString;

#define ZEPSYS_CODEURL_DECODE 0x10000000u
#define ZEPSYS_CODEURL_COPY 0x20000000u
#define ZEPSYS_CODEURL_ENCODE 0x80000000u
#define ZEPSYS_CODEURL_PATH 0x1u
#define ZEPSYS_CODEURL_QUERY 0x2u
#define ZEPSYS_CODEURL_FRAGMENT 0x4u

// 0, E_INVALIDARG, 0x80072EE5 (invalid URL), 0x8007007A (buffer too small),
// -1 (port text too long) or the failure of ZEPSysCodeUrl (nonzero mode).
// The length argument is not used: the text ends at its NUL.
KT7_API HRESULT ZEPSysCrackUrl(const char* url, DWORD urlLength, DWORD mode, URL_COMPONENTSA* components);

// 0, E_INVALIDARG, E_FAIL or E_OUTOFMEMORY; on success *result is a new
// heap text. No text on failure.
KT7_API HRESULT ZEPSysCodeUrl(const char* url, char** result, DWORD mode);

// Returns 0 and does nothing; *result is left as it was.
KT7_API HRESULT ZEPSysCodeUrlParam(const char* text, char** result, DWORD mode);

// Replaces each percent sign followed by at least two more characters with
// the byte of those two hexadecimal digits; '+' stays '+'. 0, or E_FAIL for
// a null argument or no memory.
KT7_API HRESULT ZEPSysDecodeUrlParam(const char* text, char** result, DWORD mode);

// Escapes every byte of the UTF-8 form of `in` but ASCII letters, digits and
// ! ' ( ) * - . _ ~ as "%XX". 0, E_INVALIDARG (empty input), 0x8007203C (no
// narrow form) or E_OUTOFMEMORY.
KT7_API HRESULT QVNEncodeURIComponent(const ZEPUnicodeString& in, ZEPUnicodeString& out, int mode = 0);
