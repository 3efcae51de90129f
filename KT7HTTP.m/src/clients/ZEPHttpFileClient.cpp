// The file client: a synchronous client whose Get opens a local file and
// whose DownloadEx reads it, for callers that treat local files and URLs
// alike. Every other verb answers 0 and does nothing.
#include <cstdlib>
#include <cstring>

#include "ZEPHttpClient.h"
#include "ZEPHttpDriver.h"
#include "ZEPHttpTools.h"

namespace {
// Scope text for the error reports of DownloadEx; the Download method itself reports nothing.
const char kScope[] = "ZEPHttpFileClient::Download";
}

// The other two constructors delegate here and drop their arguments, so the base gets a null user
// agent and version 1, 1 whatever the caller passes.
ZEPHttpFileClient::ZEPHttpFileClient() : ZEPHttpClient(static_cast<const char*>(nullptr), 1, 1), _FileSize(0) {}
ZEPHttpFileClient::ZEPHttpFileClient(const char*, unsigned short, unsigned short) : ZEPHttpFileClient() {}
ZEPHttpFileClient::ZEPHttpFileClient(const char*, const char*, unsigned short, unsigned short) : ZEPHttpFileClient() {}

// The copy shares the driver but not the stream: two owners of one stream
// would close it twice.
ZEPHttpFileClient::ZEPHttpFileClient(const ZEPHttpFileClient& other) : ZEPHttpClient(other), _FileSize(0) {}

// The driver becomes shared with the source, but the file this object had open is closed and the
// source's file is not taken over: call Get before reading again. Without the self-assignment
// test, assigning an object to itself would close its own file.
ZEPHttpFileClient& ZEPHttpFileClient::operator=(const ZEPHttpFileClient& other) {
  if (this == &other) return *this;
  ZEPHttpClient::operator=(other);
  QVNSysFClose(_File);
  _FileSize = 0;
  return *this;
}

ZEPHttpFileClient::~ZEPHttpFileClient() { QVNSysFClose(_File); }

// Not virtual: a call through a ZEPHttpClient pointer or reference reaches the base version and
// does not give -666.
int ZEPHttpFileClient::GetType() { return -666; }

// Only this overload opens a file; DownloadEx then reads from the descriptor it leaves in _File.
// The connectionKept argument is never written.
int ZEPHttpFileClient::Get(const char* url, int, int*) {
  // A file still open from an earlier Get is closed first, so that its
  // stream is not lost.
  QVNSysFClose(_File);
  _FileSize = 0;
  HRESULT hr = QVNSysFOpen(url, "rb", _File);
  if (FAILED(hr)) return hr;
  return QVNSysFSize(_File, _FileSize);
}

// On entry *size is the exact length expected, or 0 for unknown; on return it is the length
// delivered. Set it again before each call when reading piece by piece, or the last piece's length
// becomes the next expectation.
int ZEPHttpFileClient::DownloadEx(int flags, LONGLONG* size, char** body, int*) {
  if (!size || !body) return E_INVALIDARG;
  const LONGLONG expected = *size;
  *body = nullptr;
  *size = 0;
  if (expected < 0) return E_INVALIDARG;
  // The extra byte is for the terminating NUL. An expected 10 gives room 11 and a first read of up
  // to 10 bytes; an unknown length starts with 65536.
  size_t room = static_cast<size_t>(expected ? expected : 65535) + 1;
  char* data = static_cast<char*>(malloc(room));
  if (!data) return ReturnOUTOFMEMORY(ZEPHttpDriver::_DriverID.load(), nullptr, kScope, "*oBody");
  size_t got = 0;
  for (;;) {
    // Keeps at least one byte to ask for, since a request for 0 bytes would look like the end of
    // the file. With 10 bytes in a room of 11, the block doubles to 22 and the next read can find
    // the end.
    if (got + 1 >= room) {
      char* larger = static_cast<char*>(realloc(data, room * 2));
      if (!larger) {
        free(data);
        return ReturnOUTOFMEMORY(ZEPHttpDriver::_DriverID.load(), nullptr, kScope, "*oBody");
      }
      data = larger;
      room *= 2;
    }
    size_t want = room - 1 - got;
    // One read asks for at most 0x7FFFFFFF bytes; the loop fetches the rest.
    DWORD count = want > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(want);
    DWORD read = 0;
    HRESULT hr = QVNSysFRead(_File, data + got, count, read);
    // The file stays open after a failed read, until the next Get, an assignment or the destructor
    // closes it.
    if (FAILED(hr)) {
      free(data);
      return hr;
    }
    got += read;
    if (read == 0) {
      QVNSysFClose(_File);
      break;
    }
    if (flags & ZEPHTTP_BODY_ONE_PIECE) break;
  }
  data[got] = 0;
  // A file shorter or longer than announced is refused with -4 and nothing is handed over.
  if (expected && static_cast<LONGLONG>(got) != expected) {
    free(data);
    return ReturnHR(ZEPHttpDriver::_DriverID.load(), nullptr, kScope, "LenResponse != Size", -4);
  }
  if (got == 0) {
    free(data);
    data = nullptr;
  }
  *body = data;
  *size = static_cast<LONGLONG>(got);
  return 0;
}

// Everything else a file cannot answer: 0, nothing done.
int ZEPHttpFileClient::Connect(const char*, unsigned short, int) { return 0; }
int ZEPHttpFileClient::Connection(const char*) { return 0; }
// Unlike the three-argument Get, this opens nothing and leaves answer and answerLength as they
// were, so callers must initialise them.
int ZEPHttpFileClient::Get(const char*, int, char**, int*, int*) { return 0; }
int ZEPHttpFileClient::GetSegment(const char*, int, int, long, LONGLONG, char**, int*, int*) { return 0; }
int ZEPHttpFileClient::Post(const char*, int, int, ZEPSysHttpStreamer*, int*, char**, int*) { return 0; }
int ZEPHttpFileClient::Post(const char*, int, const char*, LONGLONG, int, int*, char**, int*) { return 0; }
int ZEPHttpFileClient::Put(const char*, int, const char*, LONGLONG, int, int*, char**, int*) { return 0; }
int ZEPHttpFileClient::Patch(const char*, int, const char*, LONGLONG, int, int*, char**, int*) { return 0; }
int ZEPHttpFileClient::Head(const char*, struct stat*) { return 0; }
int ZEPHttpFileClient::Head64(const char*, struct stat64*) { return 0; }
int ZEPHttpFileClient::Delete(const char*, int, char**, int*, int*) { return 0; }
int ZEPHttpFileClient::Link(const char*, int, char**, int*, int*) { return 0; }
int ZEPHttpFileClient::OpenRequest(const char*, const char*, int, const char**) { return 0; }
int ZEPHttpFileClient::AddRequestHeaders(const char*, unsigned int) { return 0; }
int ZEPHttpFileClient::SendRequest(const char*, LONGLONG) { return 0; }
int ZEPHttpFileClient::SendRawData(const char*, LONGLONG) { return 0; }
int ZEPHttpFileClient::CloseRequest() { return 0; }
// Returns 0 without setting text or length; start with a null text before passing it to free.
int ZEPHttpFileClient::GetResponseHeaders(char**, LONGLONG*, LONGLONG*, unsigned int, const char*) { return 0; }
int ZEPHttpFileClient::GetOptions(int, void*, LONGLONG*) { return 0; }
int ZEPHttpFileClient::SetOptions(int, void*, LONGLONG) { return 0; }
int ZEPHttpFileClient::Download(LONGLONG*, char**) { return 0; }
