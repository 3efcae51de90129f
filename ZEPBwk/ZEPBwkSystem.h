#pragma once
// Small system services of ZEPBwk: error conversion and identifiers.
#include <string>
#include <vector>

#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPBwkExport.h"

// Kinds of QVNConvertError.
#define QVN_ERROR_KIND_WIN32 3
#define QVN_ERROR_KIND_ERRNO 7

// Converts a system error number to a result code. Kind 3 (Win32 error
// numbers) and kind 7 (the runtime's error numbers, which the callers of this
// library pass as Win32 numbers too) both give 0x80070000 plus the number;
// 0 gives S_OK; a value that is already a failure code is returned as it is.
ZEPBWK_API HRESULT QVNConvertError(DWORD error, int kind);

// Fills 16 bytes with a fresh random UUID (RFC 4122 version 4).
ZEPBWK_API void getuuid_impl(unsigned char out[16]);

// Application mode of the host. The host application switches JOV mode on
// or off (off by default); QVNSysNeutralCoreApplicationGetJOVIsOn answers 0
// in JOV mode and 1 otherwise.
ZEPBWK_API int QVNSysNeutralCoreApplicationGetJOVIsOn();
ZEPBWK_API void QVNSysNeutralCoreApplicationSetJOVIsOn(bool on);

class ZEPUnicodeString;

// Environment variable through the platform's environment lock: true when
// the variable is set (an empty value counts as set), its value out. The
// integer form reads the value as a decimal number (0 when it is none).
ZEPBWK_API bool QVNGetEnvInt(const char* name, ZEPUnicodeString& value);
ZEPBWK_API bool QVNGetEnvInt(const char* name, int& value);

// Named process argument ("-Name=value" or "-Name", names compared ignoring
// ASCII case): S_OK (0) with the value out when present (empty for "-Name"),
// E_FAIL when absent, E_INVALIDARG for a null or empty name.
ZEPBWK_API HRESULT QVNBwkGetArg(const char* name, ZEPUnicodeString& value);
ZEPBWK_API HRESULT QVNBwkGetArg(const char* name);
// Adds "-Name=value" to the process arguments later QVNBwkGetArg calls see,
// or replaces the value of an argument of that name. S_OK, E_INVALIDARG for
// a null or empty name or one holding '='.
ZEPBWK_API HRESULT QVNBwkAddArg(const char* name, const ZEPUnicodeString& value);

// Login name of the effective user as UTF-8 in a caller's buffer, cut to
// capacity - 1 bytes (at a character boundary). Returns the length written,
// or -1 for a null buffer, a capacity below 1 or no name.
ZEPBWK_API int ZEPGetLoginName(char* buffer, int capacity);
ZEPBWK_API HRESULT ZEPGetLoginName(ZEPUnicodeString& name);

// Starts a program from a command line, never through a shell: the line is
// cut into arguments by the Windows rules (blanks separate; double quotes
// group; 2n backslashes before a quote give n backslashes, 2n+1 give n and
// a literal quote) and the first argument is the program (looked up on PATH
// when it holds no '/'). The new process's id goes into `processSlot` (as a
// handle-sized value) when given; the process is not waited for. `flag` and
// the four reserved arguments are accepted for the callers that pass them.
// S_OK, E_INVALIDARG for an empty line, or the converted start error.
ZEPBWK_API HRESULT QVNSysProcessParentStartByCommandLine(HANDLE* processSlot, const char* commandLine, int flag,
                                                         int reserved1, int reserved2, int reserved3, int reserved4);
// The cutting step alone.
ZEPBWK_API std::vector<std::string> QVNSysSplitCommandLine(const char* commandLine);
