#pragma once
// Internal services of the stdio-style file layer, for the library's own
// modules.
#include "QVNSysStdioFile.h"

// Creates `path` as a new file (exclusively, never through a link, mode
// 0600) and opens a stream on it with the mode text ("wb", "w+b"...). The
// file keeps its name when closed. S_OK, or the converted system error
// (0x80070050 when the name is taken).
HRESULT KT7SysFOpenNew(const QVNSysPath& path, const char* mode, QVNSysFileDescriptor& fd);

// The download step of the opener: fetches the content of `url` into
// `stream` (a new temporary file open for reading and writing) and rewinds
// it. S_OK, or the failure to return; the opener closes the stream on a
// failure.
HRESULT KT7SysFOpenDownload(const ZEPUnicodeString& url, FILE* stream);
