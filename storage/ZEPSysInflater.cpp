/*
 * Wraps a zlib inflate stream behind calls that report S_OK or E_FAIL and keep a message for the
 * last failure. SetInput only records a borrowed buffer with an offset and a remaining count;
 * Inflate hands that window to zlib and then moves it past the bytes zlib consumed. A non-null
 * _stream is what marks the object as opened: Init sets it only after zlib accepts the stream, and
 * End clears it. SetInput works without an open stream, but Init and Reset drop the input, so it
 * has to be set after them.
 */
#include "ZEPSysInflater.h"

#include <zlib.h>

#include <new>

#include "KT7WinError.h"

namespace {

const char kInvalidArguments[] = "invalid arguments";
const char kNotOpened[] = "inflater not opened";
const char kOutOfMemory[] = "out of memory";
const char kEndError[] = "inflateEnd error";
const char kResetError[] = "inflateReset error";

// The stream's message, which zlib keeps in static storage; zlib's text for
// the result when the stream has none.
const char* StreamMessage(const z_stream* s, int zret) { return s->msg != nullptr ? s->msg : zError(zret); }

// The sum is taken in 64 bits so that it cannot overflow: offset 0x7FFFFFFF with length 1 gives
// 0x80000000 and is refused.
bool BadRange(const void* buffer, int offset, int length) {
  return buffer == nullptr || offset < 0 || length < 0 || (long long)offset + length > 0x7FFFFFFFLL;
}

}  // namespace

ZEPSysInflater::ZEPSysInflater()
    : _stream(nullptr),
      _input(nullptr),
      _inputOffset(0),
      _inputRemaining(0),
      _finished(0),
      _needsDictionary(0),
      _errorMsg(nullptr) {}

ZEPSysInflater::~ZEPSysInflater() { End(); }

HRESULT ZEPSysInflater::Init(BYTE nowrap) {
  _errorMsg = nullptr;
  // A second Init starts a new stream; the old one is ended, not leaked.
  if (_stream != nullptr) {
    inflateEnd(_stream);
    delete _stream;
    _stream = nullptr;
  }
  // The old state is cleared before the new stream is made, so a failed Init leaves a closed
  // inflater whose later calls answer "inflater not opened".
  _input = nullptr;
  _inputOffset = 0;
  _inputRemaining = 0;
  _finished = 0;
  _needsDictionary = 0;

  z_stream* s = new (std::nothrow) z_stream();
  if (s == nullptr) {
    _errorMsg = kOutOfMemory;
    return E_FAIL;
  }
  // Negative window bits tell zlib to expect raw deflate without header or checksum. zlib compares
  // only the first character of the version string, together with the struct size.
  int zret = inflateInit2_(s, nowrap ? -MAX_WBITS : MAX_WBITS, "1.2.5", (int)sizeof(z_stream));
  if (zret != Z_OK) {
    // The message is taken before the stream is deleted, since StreamMessage reads it from the
    // stream.
    _errorMsg = zret == Z_MEM_ERROR ? kOutOfMemory : StreamMessage(s, zret);
    delete s;
    return E_FAIL;
  }
  _stream = s;
  return S_OK;
}

HRESULT ZEPSysInflater::SetInput(const BYTE* buffer, int offset, int length) {
  _errorMsg = nullptr;
  if (BadRange(buffer, offset, length)) {
    _errorMsg = kInvalidArguments;
    return E_FAIL;
  }
  _input = buffer;
  _inputOffset = offset;
  _inputRemaining = length;
  return S_OK;
}

HRESULT ZEPSysInflater::SetDictionary(const BYTE* buffer, int offset, int length) {
  _errorMsg = nullptr;
  if (BadRange(buffer, offset, length)) {
    _errorMsg = kInvalidArguments;
    return E_FAIL;
  }
  if (_stream == nullptr) {
    _errorMsg = kNotOpened;
    return E_FAIL;
  }
  // zlib accepts a dictionary for a zlib stream only once Inflate has asked for one, and checks it
  // against the identifier in the stream header; a wrong one ends in E_FAIL here.
  int zret = inflateSetDictionary(_stream, buffer + offset, (uInt)length);
  _needsDictionary = 0;
  if (zret != Z_OK) {
    _errorMsg = StreamMessage(_stream, zret);
    return E_FAIL;
  }
  return S_OK;
}

HRESULT ZEPSysInflater::Inflate(BYTE* buffer, int offset, int length, int* count) {
  _errorMsg = nullptr;
  if (count != nullptr) *count = 0;
  if (count == nullptr || BadRange(buffer, offset, length)) {
    _errorMsg = kInvalidArguments;
    return E_FAIL;
  }
  if (_stream == nullptr) {
    _errorMsg = kNotOpened;
    return E_FAIL;
  }
  // Without input zlib gets a null pointer and a zero count, which it accepts, so a call can still
  // drain output held back by an earlier full buffer.
  int remaining = _input != nullptr ? _inputRemaining : 0;
  _stream->next_in = remaining > 0 ? const_cast<Bytef*>(_input + _inputOffset) : Z_NULL;
  _stream->avail_in = (uInt)(remaining > 0 ? remaining : 0);
  _stream->next_out = buffer + offset;
  _stream->avail_out = (uInt)length;

  int zret = inflate(_stream, Z_PARTIAL_FLUSH);
  // zlib counts avail_in and avail_out down, so the differences are the bytes used and made. With
  // 100 bytes offered and 30 left over, 70 were consumed.
  int consumed = (remaining > 0 ? remaining : 0) - (int)_stream->avail_in;
  int produced = length - (int)_stream->avail_out;
  switch (zret) {
    case Z_STREAM_END:
      // Input after the end of the stream stays unconsumed, so GetRemaining tells the caller how
      // many bytes follow it.
      _finished = 1;
      [[fallthrough]];
    case Z_OK:
      _inputOffset += consumed;
      _inputRemaining = (int)_stream->avail_in;
      *count = produced;
      return S_OK;
    case Z_NEED_DICT:
      // The header bytes already read are skipped here, so after SetDictionary the next Inflate
      // goes on from the right place.
      _needsDictionary = 1;
      _inputOffset += consumed;
      _inputRemaining = (int)_stream->avail_in;
      return S_OK;
    case Z_BUF_ERROR:
      // zlib made no progress, for want of input or room. This is no failure: the count stays 0,
      // the input position is unchanged and the caller may try again.
      return S_OK;
    case Z_MEM_ERROR:
      _errorMsg = kOutOfMemory;
      return E_FAIL;
    default:
      _errorMsg = StreamMessage(_stream, zret);
      return E_FAIL;
  }
}

HRESULT ZEPSysInflater::Reset() {
  _errorMsg = nullptr;
  if (_stream == nullptr) {
    _errorMsg = kNotOpened;
    return E_FAIL;
  }
  // Reuses the allocated stream with the window setting chosen at Init. The input and the flags
  // are cleared only once zlib has agreed.
  if (inflateReset(_stream) != Z_OK) {
    _errorMsg = kResetError;
    return E_FAIL;
  }
  _input = nullptr;
  _inputOffset = 0;
  _inputRemaining = 0;
  _finished = 0;
  _needsDictionary = 0;
  return S_OK;
}

HRESULT ZEPSysInflater::End() {
  _errorMsg = nullptr;
  if (_stream == nullptr) return S_OK;
  int zret = inflateEnd(_stream);
  // The wrapper's stream is freed whatever inflateEnd answers, so a second End, or the destructor
  // after End, finds null and does nothing.
  delete _stream;
  _stream = nullptr;
  _input = nullptr;
  if (zret == Z_STREAM_ERROR) {
    _errorMsg = kEndError;
    return E_FAIL;
  }
  return S_OK;
}

// The expression is evaluated only after both checks, so it may read through _stream freely.
#define KT7_INFLATER_GETTER(name, type, expr) \
  HRESULT ZEPSysInflater::name(type* out) {   \
    _errorMsg = nullptr;                      \
    if (out == nullptr) {                     \
      _errorMsg = kInvalidArguments;          \
      return E_FAIL;                          \
    }                                         \
    if (_stream == nullptr) {                 \
      _errorMsg = kNotOpened;                 \
      return E_FAIL;                          \
    }                                         \
    *out = (type)(expr);                      \
    return S_OK;                              \
  }

// The checksum uses all 32 bits, so a value of 0x80000000 or more comes out as a negative int.
KT7_INFLATER_GETTER(GetAdler, int, _stream->adler)
KT7_INFLATER_GETTER(GetTotalIn, int, _stream->total_in)
KT7_INFLATER_GETTER(GetTotalOut, int, _stream->total_out)
// The stream keeps 64-bit totals here; the 64-bit getters give them whole.
KT7_INFLATER_GETTER(GetBytesRead, LONGLONG, _stream->total_in)
KT7_INFLATER_GETTER(GetBytesWritten, LONGLONG, _stream->total_out)

#undef KT7_INFLATER_GETTER
