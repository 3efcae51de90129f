#pragma once
// A streaming inflater for callers that feed input and drain output
// themselves: Init, then SetInput and Inflate until Finished (SetDictionary
// when NeedsDictionary), Reset for a new stream, End or destruction.
//
// Every operation that returns an HRESULT gives S_OK or E_FAIL and first
// clears the last message; on E_FAIL GetErrorMsg tells why ("invalid
// arguments", "inflater not opened", "out of memory", "inflateEnd error",
// "inflateReset error", or the stream's own message). One object serves one
// thread at a time.
#include "KT7Export.h"
#include "KT7WinTypes.h"

struct z_stream_s;

class KT7_API ZEPSysInflater {
 public:
  ZEPSysInflater();
  ~ZEPSysInflater();
  ZEPSysInflater(const ZEPSysInflater&) = delete;
  ZEPSysInflater& operator=(const ZEPSysInflater&) = delete;

  // Opens a new stream: raw deflate when nowrap is nonzero, else a zlib
  // stream. An opened inflater ends its old stream first.
  HRESULT Init(BYTE nowrap);
  // Keeps (does not copy) the input; it must stay valid while inflated.
  HRESULT SetInput(const BYTE* buffer, int offset, int length);
  HRESULT SetDictionary(const BYTE* buffer, int offset, int length);
  // Inflates into buffer[offset .. offset + length); count gets the bytes
  // produced (0 when more input or room is needed).
  HRESULT Inflate(BYTE* buffer, int offset, int length, int* count);
  HRESULT Reset();
  HRESULT End();

  BYTE Finished() const { return _finished; }
  BYTE NeedsDictionary() const { return _needsDictionary; }
  bool NeedsInput() const { return _inputRemaining < 1; }
  int GetRemaining() const { return _inputRemaining; }

  HRESULT GetAdler(int* adler);
  HRESULT GetTotalIn(int* total);
  HRESULT GetTotalOut(int* total);
  HRESULT GetBytesRead(LONGLONG* total);
  HRESULT GetBytesWritten(LONGLONG* total);
  const char* GetErrorMsg() const { return _errorMsg; }

 private:
  z_stream_s* _stream;
  const BYTE* _input;
  int _inputOffset;
  int _inputRemaining;
  BYTE _finished;
  BYTE _needsDictionary;
  const char* _errorMsg;
};
