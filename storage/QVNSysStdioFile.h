#pragma once
// Stdio-style file functions: the C runtime's buffered streams behind a
// descriptor, with HRESULT results.
//
// Results: S_OK; S_FALSE (1) where said (nothing to do, end of file);
// E_UNEXPECTED for a short transfer without a stream error; otherwise the
// system error converted by QVNConvertError (0x80070000 plus the Win32
// error number). A descriptor that holds no stream gives 0x80070006.
//
// The opener understands, besides local paths:
// - "ZEPSysSTDOUT" and "ZEPSysSTDERR" (the whole path): a stream on a
//   duplicate of the standard output or error, whatever the mode;
// - http:// and https:// paths (the prefix, letter case ignored): writing
//   modes are refused with 0x80070005 before anything is made; reading
//   fetches the content into a temporary file that vanishes when closed;
// - the temporary flag: a new file opened for reading and writing and
//   deleted when closed, the given path or, for an empty path, a new
//   "HTP...TMP" file in the temporary folder. A temporary file with a path
//   keeps its name while it is open (others may test for it); one without a
//   path has no name at all once open.
// Mode texts are those of fopen ("r", "w", "a", "+", "b", "t", "x" for a
// new file only, "D" deleted when closed; the runtime's letters N, T, S, R,
// c and n are accepted and change nothing); an unknown letter gives
// E_INVALIDARG. New files get 0666 less the umask, temporary files 0600.
// A directory cannot be opened (0x80070005), and opening a pipe does not
// wait for its other end.
#include <cstdio>

#include "KT7Export.h"
#include "KT7WinTypes.h"
#include "QVNSysPath.h"
#include "ZEPUnicodeString.h"

// A stream held for its caller. The functions here read and write only the
// stream field; it is null while closed.
struct QVNSysFileDescriptor {
  FILE* _Stream = nullptr;
};

// Opens `path` with the mode text. `temporary` nonzero asks for a temporary
// file (see above). An empty path without the flag gives 0x80070006.
KT7_API HRESULT QVNSysFOpen(const ZEPUnicodeString& path, const char* mode, QVNSysFileDescriptor& fd,
                            int temporary = 0);
KT7_API HRESULT QVNSysFOpen(const QVNSysPath& path, const char* mode, QVNSysFileDescriptor& fd, int temporary = 0);
// UTF-8 path; a text that no path can hold (control characters) gives
// E_INVALIDARG.
KT7_API HRESULT QVNSysFOpen(const char* path, const char* mode, QVNSysFileDescriptor& fd, int temporary = 0);

// S_FALSE when no stream is open; E_FAIL when the close reports an error
// (the descriptor is closed either way).
KT7_API HRESULT QVNSysFClose(QVNSysFileDescriptor& fd);

// Copies the rest of the source into the destination in blocks of 64 KiB:
// S_OK, S_FALSE when the source had nothing left.
KT7_API HRESULT QVNSysFCopy(QVNSysFileDescriptor& source, QVNSysFileDescriptor& destination);
// Copies a file (source opened "rb", destination "w+b"); flags bit 0 gives
// the destination the source's access and modification times. A copy of an
// empty file is a success.
KT7_API HRESULT QVNSysFCopy(const QVNSysPath& source, const QVNSysPath& destination, int flags);

KT7_API bool QVNSysFEof(QVNSysFileDescriptor& fd);
KT7_API HRESULT QVNSysFFlush(QVNSysFileDescriptor& fd);
// One character (or EOF) out; S_FALSE at the end of the file.
KT7_API HRESULT QVNSysFGetc(QVNSysFileDescriptor& fd, int& character);
// One line into buffer (fgets); S_FALSE when the file ends before any
// character.
KT7_API HRESULT QVNSysFGets(char* buffer, int size, QVNSysFileDescriptor& fd);
KT7_API HRESULT QVNSysFPutc(QVNSysFileDescriptor& fd, int character);
// `unused` is accepted for the callers that pass it.
KT7_API HRESULT QVNSysFPuts(const char* text, QVNSysFileDescriptor& fd, int* unused = nullptr);

// Reads up to `count` bytes. Count 0: S_FALSE. All read: S_OK. Fewer at
// the end of the file: S_OK when something was read, S_FALSE when nothing
// was. The count read always goes out.
KT7_API HRESULT QVNSysFRead(QVNSysFileDescriptor& fd, void* buffer, DWORD count, DWORD& read);
// Count 0: S_FALSE. The count written goes out when asked for.
KT7_API HRESULT QVNSysFWrite(QVNSysFileDescriptor& fd, const void* buffer, DWORD count, DWORD* written = nullptr);

KT7_API HRESULT QVNSysFSeek(QVNSysFileDescriptor& fd, int offset, int origin);
KT7_API HRESULT QVNSysFSeek(QVNSysFileDescriptor& fd, LONGLONG offset, LONGLONG origin);
// A position beyond the 32-bit range gives 0x80070216 in the 32-bit form.
KT7_API HRESULT QVNSysFTell(QVNSysFileDescriptor& fd, LONG& position);
KT7_API HRESULT QVNSysFTell(QVNSysFileDescriptor& fd, LONGLONG& position);
// Size of the file behind the stream, its own unwritten output included.
// The 32-bit form gives 0x80070216 for a file of 4 GiB or more rather than
// a size cut to its low bits.
KT7_API HRESULT QVNSysFSize(QVNSysFileDescriptor& fd, DWORD& size);
KT7_API HRESULT QVNSysFSize(QVNSysFileDescriptor& fd, LONGLONG& size);
// Cuts or extends the file to `size` and leaves the stream there.
KT7_API HRESULT QVNSysFTruncate(QVNSysFileDescriptor& fd, LONGLONG size);
// Kept for the callers that link it: always E_FAIL.
KT7_API HRESULT QVNSysFGetLine(QVNSysFileDescriptor& fd, ZEPUnicodeString& line);

// Makes a new file with a unique name "<prefix, 3 characters><hex>.TMP" in
// `folder` (the temporary folder when `folder` is not a directory), created
// exclusively with mode 0600 and never through a link, opened for reading
// and appending, deleted when closed. `folder` becomes the file's full path
// (the name exists while the file is open).
KT7_API HRESULT QVNSysCreateTempFile(QVNSysFileDescriptor& fd, QVNSysPath& folder,
                                     const ZEPUnicodeString* prefix = nullptr);
