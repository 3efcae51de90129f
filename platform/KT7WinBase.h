#pragma once
// Small system services in the Win32 shape the library calls, over POSIX.
#include <string>
#include <vector>

#include "KT7PlatformExport.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"

extern "C" {
// --- memory handed across interfaces (STATSTG names and the like) ---
KT7PLATFORM_API void* CoTaskMemAlloc(SIZE_T cb);
KT7PLATFORM_API void* CoTaskMemRealloc(void* pv, SIZE_T cb);
KT7PLATFORM_API void CoTaskMemFree(void* pv);

// --- time ---
KT7PLATFORM_API void GetSystemTimeAsFileTime(LPFILETIME ft);
KT7PLATFORM_API void GetSystemTime(LPSYSTEMTIME st);
KT7PLATFORM_API void GetLocalTime(LPSYSTEMTIME st);
KT7PLATFORM_API BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st);
KT7PLATFORM_API BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft);
KT7PLATFORM_API DWORD GetTickCount(void);
KT7PLATFORM_API ULONGLONG GetTickCount64(void);
KT7PLATFORM_API void Sleep(DWORD ms);
KT7PLATFORM_API DWORD GetCurrentProcessId(void);
KT7PLATFORM_API DWORD GetCurrentThreadId(void);

// --- names of the user and the machine ---
// Computer name: the host name's first label, at most 15 characters.
KT7PLATFORM_API BOOL GetComputerNameA(char* buf, DWORD* size);
KT7PLATFORM_API BOOL GetComputerNameW(WCHAR* buf, DWORD* size);
// Login name of the effective user (getpwuid_r(geteuid())).
KT7PLATFORM_API BOOL GetUserNameA(char* buf, DWORD* size);
KT7PLATFORM_API BOOL GetUserNameW(WCHAR* buf, DWORD* size);

// --- temporary folder: per user and private ---
// TMPDIR when set, else a mode-0700 folder of the user's own under /tmp.
// The text ends with '/'. Returns the length without the terminator, or 0.
KT7PLATFORM_API DWORD GetTempPathA(DWORD size, char* buf);
KT7PLATFORM_API DWORD GetTempPathW(DWORD size, WCHAR* buf);

// --- environment: every read and write goes through one process-wide lock ---
KT7PLATFORM_API DWORD GetEnvironmentVariableA(const char* name, char* buf, DWORD size);
KT7PLATFORM_API DWORD GetEnvironmentVariableW(const WCHAR* name, WCHAR* buf, DWORD size);
KT7PLATFORM_API BOOL SetEnvironmentVariableA(const char* name, const char* value);  // null value removes
KT7PLATFORM_API BOOL SetEnvironmentVariableW(const WCHAR* name, const WCHAR* value);

// --- modules looked up by name ---
typedef void* HMODULE;
typedef void (*FARPROC)(void);
// "NAME" loads lib<NAME>.so beside this library, then through the loader
// path; entries registered in-process come first. A ".dll" ending is
// dropped and the registration table ignores case; "wininet" names the
// library's own WinInet layer (libKT7WinInet.so). A name holding '/' is a
// path handed to the loader as it is. A missing library gives null and last
// error 126 (ERROR_MOD_NOT_FOUND), a missing entry null and 127
// (ERROR_PROC_NOT_FOUND). GetModuleHandleA loads nothing: it finds
// registered modules, modules already loaded and, for "<name>.exe" or
// "<name>", the running executable.
KT7PLATFORM_API HMODULE LoadLibraryA(const char* name);
KT7PLATFORM_API HMODULE LoadLibraryW(const WCHAR* name);
KT7PLATFORM_API HMODULE GetModuleHandleA(const char* name);  // only modules already loaded
KT7PLATFORM_API FARPROC GetProcAddress(HMODULE module, const char* entry);
KT7PLATFORM_API BOOL FreeLibrary(HMODULE module);
// Null module: the executable (/proc/self/exe). Too small a buffer gets the
// text cut to size - 1 characters, the result `size` and last error 122.
KT7PLATFORM_API DWORD GetModuleFileNameA(HMODULE module, char* buf, DWORD size);
KT7PLATFORM_API DWORD GetModuleFileNameW(HMODULE module, WCHAR* buf, DWORD size);
}

// The same services for C++ callers.
// Environment (same lock): true when the variable is set, value out.
KT7PLATFORM_API bool KT7GetEnvironment(const std::string& name, std::string* value);
// Sets a variable, or removes it when value is null; false on a bad name.
KT7PLATFORM_API bool KT7SetEnvironment(const std::string& name, const char* value);
// Login name of the effective user; the decimal user id when the user
// database has no entry for it (containers running an arbitrary uid).
KT7PLATFORM_API std::string KT7GetLoginName();
KT7PLATFORM_API std::string KT7GetComputerName();  // empty on failure
KT7PLATFORM_API std::string KT7GetTempFolder();    // ends with '/'; empty on failure
// The user's runtime folder: XDG_RUNTIME_DIR when set, else the private
// folder under /tmp that GetTempPathA falls back to. Ends with '/'; empty on
// failure.
KT7PLATFORM_API std::string KT7GetRuntimeFolder();
KT7PLATFORM_API std::string KT7GetExecutablePath();

// In-process registration of modules, so that tests can plug in stand-ins
// for the suite's optional libraries and remove them again.
KT7PLATFORM_API void KT7RegisterModuleEntry(const char* module, const char* entry, void* address);
KT7PLATFORM_API void KT7UnregisterModule(const char* module);  // every entry of that module

// --- process arguments ---
// Read once from /proc/self/cmdline. Arguments of the forms "-Name=value"
// and "-Name" are named arguments; the value of "-Name" alone is empty.
// Names compare ignoring ASCII case ("-Offline" answers "offline"), as the
// command-line switches of the suite's applications do on Windows; the
// first argument of a name counts. Every call is thread-safe.
// Returns true when present.
KT7PLATFORM_API bool KT7GetProcessArgument(const std::string& name, std::string* value);
// Adds an argument, or overrides the value of one already present.
KT7PLATFORM_API void KT7SetProcessArgument(const std::string& name, const std::string& value);
KT7PLATFORM_API void KT7RemoveProcessArgument(const std::string& name);
KT7PLATFORM_API std::vector<std::string> KT7GetProcessArguments();  // argv as read, with the changes
// The pieces behind them: a NUL-separated buffer (the /proc/self/cmdline
// form) cut into arguments, and the look-up of a named argument in a vector
// (argv[0], the program, is never a named argument).
KT7PLATFORM_API std::vector<std::string> KT7SplitCommandLineBuffer(const char* data, size_t size);
KT7PLATFORM_API bool KT7FindNamedArgument(const std::vector<std::string>& argv, const std::string& name,
                                          std::string* value);

// --- process start by an argument vector: never through a shell ---
// Starts argv[0] (looked up on PATH when it has no '/'), optionally waits.
// Returns 0 and the pid, or the Win32 error; exit code out when waited (a
// child ended by signal N gives 128 + N). A child that is not waited for is
// the caller's to reap (waitpid on the pid).
KT7PLATFORM_API DWORD KT7StartProcess(const std::vector<std::string>& argv, bool wait, int* pid, int* exitCode);

// --- paths at the file-system boundary ---
// Both '\' and '/' separate; the system gets '/'. "\\?\" prefixes are
// dropped and "\\?\UNC\server\share" becomes "//server/share". UTF-16 in,
// UTF-8 out. A pure text function: nothing is looked up on disk.
KT7PLATFORM_API std::string KT7SystemPath(const WCHAR* path);
KT7PLATFORM_API std::string KT7SystemPathA(const char* path);

// --- UTF-16 <-> UTF-8 (invalid input becomes U+FFFD) ---
KT7PLATFORM_API std::string KT7Utf16ToUtf8(const WCHAR* s, size_t n = (size_t)-1);
KT7PLATFORM_API std::u16string KT7Utf8ToUtf16(const char* s, size_t n = (size_t)-1);
KT7PLATFORM_API size_t KT7WcsLen(const WCHAR* s);

// --- FILETIME <-> POSIX time (100 ns units since 1601-01-01 UTC) ---
// Times before 1601 become 0.
KT7PLATFORM_API FILETIME KT7FileTimeFromUnix(int64_t seconds, int64_t nanoseconds);
KT7PLATFORM_API void KT7FileTimeToUnix(const FILETIME& ft, int64_t* seconds, int64_t* nanoseconds);
