#pragma once
// The registry: a file-backed store with HKEY_CURRENT_USER and
// HKEY_LOCAL_MACHINE roots, case-insensitive key and value names and
// deterministic enumeration (the order in which names were first created).
// Volatile keys live in memory only. The store file is named by the setting
// KT7_REGISTRY_FILE, else "registry.json" in the user's configuration folder
// ($XDG_CONFIG_HOME/KT7HOLDBAY, else ~/.config/KT7HOLDBAY).
//
// Under HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion the
// store answers read-only operating-system values made from /etc/os-release
// ("ProductName", "CurrentVersion", "CurrentBuild", "CurrentBuildNumber",
// "DisplayVersion", "CurrentMajorVersionNumber", "CurrentMinorVersionNumber",
// "ReleaseId"): ProductName is PRETTY_NAME, ReleaseId is VERSION_ID,
// DisplayVersion is VERSION, the version numbers come from VERSION_ID
// ("12" gives 12 and 0, CurrentVersion "12.0"), and the two build values are
// the kernel release. Writes there give ERROR_ACCESS_DENIED.
//
// Texts are UTF-16 in the W calls and UTF-8 in the A calls, stored as UTF-8.
// Names compare ignoring ASCII case and keep the case they were created
// with. Sizes follow Win32: REG_SZ sizes count the terminator, a null data
// pointer asks for the size, too small a buffer gives ERROR_MORE_DATA with
// the size needed. Handles stand for a path: a handle whose key was deleted
// gives ERROR_KEY_DELETED. Values of REG_EXPAND_SZ are stored and returned
// as they are (never expanded).
//
// The store file is one JSON object per root, each mapping a key path to
// its values: a text is REG_SZ, a number REG_DWORD, and any other type is
// {"type": "REG_QWORD" | "REG_BINARY" | "REG_MULTI_SZ" | "REG_EXPAND_SZ",
// "data": number | hex text | array of texts | text}. Every change is
// written to a new file that replaces the old one, under a lock file
// ("<store>.lock", an open-file-description lock) that serialises processes;
// the file is read again under that lock before each change, so that
// changes of other processes are kept. A store file that cannot be parsed is
// never overwritten: writes then give ERROR_BADDB.
#include <string>

#include "KT7PlatformExport.h"
#include "KT7WinTypes.h"

typedef struct KT7HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef LONG LSTATUS;

#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)
#define HKEY_USERS ((HKEY)(uintptr_t)0x80000003u)

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

#define REG_OPTION_NON_VOLATILE 0u
#define REG_OPTION_VOLATILE 1u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u

extern "C" {
// Results are Win32 error numbers (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND,
// ERROR_MORE_DATA, ERROR_ACCESS_DENIED for the read-only values...).
KT7PLATFORM_API LSTATUS RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM sam, PHKEY out);
KT7PLATFORM_API LSTATUS RegOpenKeyExW(HKEY key, const WCHAR* subKey, DWORD options, REGSAM sam, PHKEY out);
KT7PLATFORM_API LSTATUS RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved, char* cls, DWORD options,
                                        REGSAM sam, void* security, PHKEY out, DWORD* disposition);
KT7PLATFORM_API LSTATUS RegCreateKeyExW(HKEY key, const WCHAR* subKey, DWORD reserved, WCHAR* cls, DWORD options,
                                        REGSAM sam, void* security, PHKEY out, DWORD* disposition);
KT7PLATFORM_API LSTATUS RegCloseKey(HKEY key);
KT7PLATFORM_API LSTATUS RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                                         DWORD* size);
KT7PLATFORM_API LSTATUS RegQueryValueExW(HKEY key, const WCHAR* name, DWORD* reserved, DWORD* type, BYTE* data,
                                         DWORD* size);
KT7PLATFORM_API LSTATUS RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data,
                                       DWORD size);
KT7PLATFORM_API LSTATUS RegSetValueExW(HKEY key, const WCHAR* name, DWORD reserved, DWORD type, const BYTE* data,
                                       DWORD size);
KT7PLATFORM_API LSTATUS RegGetValueA(HKEY key, const char* subKey, const char* value, DWORD flags, DWORD* type,
                                     void* data, DWORD* size);
KT7PLATFORM_API LSTATUS RegDeleteValueA(HKEY key, const char* name);
KT7PLATFORM_API LSTATUS RegDeleteKeyA(HKEY key, const char* subKey);  // refuses a key with subkeys
KT7PLATFORM_API LSTATUS RegDeleteTreeA(HKEY key, const char* subKey);
KT7PLATFORM_API LSTATUS RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, char* cls,
                                      DWORD* clsSize, FILETIME* lastWrite);
KT7PLATFORM_API LSTATUS RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, DWORD* type,
                                      BYTE* data, DWORD* dataSize);
KT7PLATFORM_API LSTATUS RegQueryInfoKeyA(HKEY key, char* cls, DWORD* clsSize, DWORD* reserved, DWORD* subKeys,
                                         DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values, DWORD* maxValueNameLen,
                                         DWORD* maxValueLen, DWORD* securityLen, FILETIME* lastWrite);
KT7PLATFORM_API LSTATUS RegGetValueW(HKEY key, const WCHAR* subKey, const WCHAR* value, DWORD flags, DWORD* type,
                                     void* data, DWORD* size);
KT7PLATFORM_API LSTATUS RegEnumKeyExW(HKEY key, DWORD index, WCHAR* name, DWORD* nameSize, DWORD* reserved, WCHAR* cls,
                                      DWORD* clsSize, FILETIME* lastWrite);
KT7PLATFORM_API LSTATUS RegEnumValueW(HKEY key, DWORD index, WCHAR* name, DWORD* nameSize, DWORD* reserved, DWORD* type,
                                      BYTE* data, DWORD* dataSize);
KT7PLATFORM_API LSTATUS RegQueryInfoKeyW(HKEY key, WCHAR* cls, DWORD* clsSize, DWORD* reserved, DWORD* subKeys,
                                         DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values, DWORD* maxValueNameLen,
                                         DWORD* maxValueLen, DWORD* securityLen, FILETIME* lastWrite);
}

#define RRF_RT_REG_NONE 0x00000001u
#define RRF_RT_REG_SZ 0x00000002u
#define RRF_RT_REG_EXPAND_SZ 0x00000004u
#define RRF_RT_REG_BINARY 0x00000008u
#define RRF_RT_REG_DWORD 0x00000010u
#define RRF_RT_REG_MULTI_SZ 0x00000020u
#define RRF_RT_REG_QWORD 0x00000040u
#define RRF_RT_DWORD (RRF_RT_REG_BINARY | RRF_RT_REG_DWORD)
#define RRF_RT_QWORD (RRF_RT_REG_BINARY | RRF_RT_REG_QWORD)
#define RRF_RT_ANY 0x0000FFFFu
#define RRF_NOEXPAND 0x10000000u
#define RRF_ZEROONFAILURE 0x20000000u

// Tests: point the store at a file (null or empty: back to the setting),
// dropping what is cached (volatile keys too, as a restart would), and seed
// it from a JSON text of the store's own form, merged into the store and
// written to its file:
// {"HKEY_CURRENT_USER": {"Software\\A": {"Name": "text", "N": 5}}}.
// Seeding gives false for a text that is not of that form or that writes a
// read-only value.
KT7PLATFORM_API void KT7RegistryUseStoreFile(const char* path);
KT7PLATFORM_API bool KT7RegistrySeed(const std::string& json);
