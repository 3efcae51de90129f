#pragma once
// Path text helpers of the resource subsystem. '\' and '/' are both taken
// as separators.
#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "QVNSysPath.h"
#include "ZEPUnicodeString.h"

// The greater of the positions of the last '\' and the last '/', or -1.
KT7_API int GetLastSeparator(const ZEPUnicodeString& text);

// Every '\' becomes '/' (or the reverse): S_OK.
KT7_API HRESULT QVNSysConvertFromBSlashToSlash(ZEPUnicodeString& text);
KT7_API HRESULT QVNSysConvertFromSlashToBSlash(ZEPUnicodeString& text);
// In place over `length` bytes: E_FAIL for a null buffer or a zero byte met
// before the length ends (the bytes before it are turned already); S_OK.
KT7_API HRESULT QVNSysConvertFromBSlashToSlash(char*& buffer, int& length);
KT7_API HRESULT QVNSysConvertFromSlashToBSlash(char*& buffer, int& length);

// The text before the last separator (a separator at position 2 stays:
// C:\ from C:\x); E_FAIL without separator. `parentName`, when given,
// receives the parent's own last component.
KT7_API HRESULT QVNSysGetParentDirectory(const ZEPUnicodeString& path, ZEPUnicodeString& parent,
                                         ZEPUnicodeString* parentName = nullptr);
// The same on the path's text without its extended-length prefix; the
// parent is set in every case (empty on failure).
KT7_API HRESULT QVNSysGetParentDirectory(const QVNSysPath& path, QVNSysPath& parent,
                                         ZEPUnicodeString* parentName = nullptr);

// Directory (up to the last separator, without the first occurrence of
// `root` and the separator behind it) and name. S_OK.
KT7_API HRESULT QVNSysParsePath(const ZEPUnicodeString& path, const ZEPUnicodeString& root, ZEPUnicodeString& directory,
                                ZEPUnicodeString* name = nullptr);
// Directory and name of a relative path, a leading "./" or ".\" skipped:
// E_FAIL when the last separator is at position 0 or missing.
KT7_API HRESULT QVNSysParseRelativePath(const ZEPUnicodeString& path, ZEPUnicodeString& directory,
                                        ZEPUnicodeString& name);
// Splits a narrow buffer of at least length + 1 bytes in place: zero bytes
// are written at the length and over the last separator. S_OK.
KT7_API HRESULT QVNSysParseRelativePath(char*& buffer, int length, char*& directory, int& directoryLength, char*& name,
                                        int& nameLength);

// "\\?\UNC\srv\share" becomes "\\srv\share", "\\?\x" becomes "x"; then a
// drive letter is upper-cased. S_OK.
KT7_API HRESULT RemoveUNCHeader(ZEPUnicodeString& text);
// The same on a narrow buffer without copying: `start` moves past the
// prefix and `length` shrinks by it. S_OK.
KT7_API HRESULT RemoveUNCHeader(char* buffer, int& length, int& start);

// The text without a leading "./" or ".\"; `count` gets 2 or 0.
KT7_API ZEPUnicodeString QVNSysStripCurrentDirPrefix(const ZEPUnicodeString& text, int* count = nullptr);
