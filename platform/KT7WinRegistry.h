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
// "DisplayVersion", "CurrentMajorVersionNumber", "CurrentMinorVersionNumber").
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
KT7PLATFORM_API LSTATUS RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved,
                                      char* cls, DWORD* clsSize, FILETIME* lastWrite);
KT7PLATFORM_API LSTATUS RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved,
                                      DWORD* type, BYTE* data, DWORD* dataSize);
KT7PLATFORM_API LSTATUS RegQueryInfoKeyA(HKEY key, char* cls, DWORD* clsSize, DWORD* reserved, DWORD* subKeys,
                                         DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values,
                                         DWORD* maxValueNameLen, DWORD* maxValueLen, DWORD* securityLen,
                                         FILETIME* lastWrite);
}

#define RRF_RT_REG_SZ 0x00000002u
#define RRF_RT_REG_DWORD 0x00000010u
#define RRF_RT_ANY 0x0000FFFFu

// Tests: point the store at a file (null or empty: back to the setting),
// dropping what is cached, and seed it from a JSON text of the store's own
// form: {"HKEY_CURRENT_USER": {"Software\\A": {"Name": "text", "N": 5}}}.
KT7PLATFORM_API void KT7RegistryUseStoreFile(const char* path);
KT7PLATFORM_API bool KT7RegistrySeed(const std::string& json);
