#pragma once
// The zip layer's own helpers, shared by the entry functions and the zip
// archive object. Internal.
#include "ZEPUnicodeString.h"
#include "ZEPZipEntry.h"
#include "ZEPZipLockBytesIOInternal.h"

// The marker extra field (local and central): id 0xCA50, 2 bytes of data,
// the value 16.
extern const BYTE kZEPZipMarkerExtra[6];

// The name of an entry as text, first rule that yields one: flag 0x800 the
// raw name as UTF-8; an Info-ZIP Unicode Path block (id 0x7075, version 1,
// at least 5 bytes of data, CRC-32 matching the raw name) in `extra`; with
// no `extra` but an extra length, the current entry's extra field read from
// `archive`; a name with bytes of 0x80 or more through code page 437; else
// the raw name. S_OK, or 0x8FFE0057 for a null name with a length.
HRESULT DecodeEntryName(ZEPUnicodeString& out, void* archive, unsigned long flag, const char* rawName, int nameLength,
                        int extraLength, const BYTE* extra);
// The same, knowing the entry's "version made by": an entry made on a Unix
// host whose raw name is valid UTF-8 reads as UTF-8 (as Info-ZIP reads it),
// after the flag and the Unicode Path block and before code page 437, which
// stays the rule of names made on DOS and Windows hosts. Every reader of
// entry names in the library (listing, look-up by name, extraction) decodes
// through this form, so a listed name always names its entry.
HRESULT DecodeEntryName(ZEPUnicodeString& out, void* archive, unsigned long flag, const char* rawName, int nameLength,
                        int extraLength, const BYTE* extra, unsigned long versionMadeBy);
// Unknown "version made by": the host rule does not apply.
constexpr unsigned long kZEPZipUnknownMadeBy = ~0ul;

// Whether bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool ZEPZipIsUtf8(const char* text, size_t length);

// Whether the first extra block is the marker with a value of at least 16.
bool ZEPZipHasMarker(const BYTE* extra, size_t extraLength);

// S_OK when a decoded entry name stays inside the destination it is
// extracted to: no NUL, not rooted ('/' or '\' first), no drive letter, no
// ".." segment ('/' and '\' both separate). 0x8FFE007B otherwise.
HRESULT ZEPZipCheckEntryName(const ZEPUnicodeString& name);

// Largest name, comment or extra field an entry header can hold.
#define ZEPZIP_MAX_FIELD 0xFFFFu

// Forgets an encrypted entry still being written on `archive` (its held
// content is dropped). For closers of an archive whose entry was never
// closed; harmless when there is none.
void ZEPZipDiscardPendingEntry(void* archive);
