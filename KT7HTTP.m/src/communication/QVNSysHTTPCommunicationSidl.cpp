// The binary-packet mode of the communication object: connection
// parameters, request packets (header, compression, flags), the first-chunk
// URL, answer packets cut out of the body whatever its piece boundaries,
// error packets, and the typed reads and writes.
//
// Every size read from an answer is untrusted: offsets and lengths are
// computed in 64 bits, a packet above kMaxAnswerPacket, a header too short
// for its fixed fields, a real size that no zlib stream of the data can
// reach and an uncompressed packet whose real size differs from its data
// are refused before anything is allocated for them.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "QVNBwkBlockCache.h"
#include "QVNBwkDico.h"
#include "QVNSysAsyncObject.h"
#include "QVNSysDumpMaskInternal.h"
#include "QVNSysFileLogging.h"
#include "QVNSysHTTPCommunication.h"
#include "QVNSysHTTPCommunicationSidlInternal.h"
#include "QVNSysHTTPPerfInfoCB.h"
#include "QVNSysTimer.h"
#include "QVNSysTrace.h"
#include "ZEPBwkSystem.h"
#include "ZEPHttpClient.h"
#include "ZEPHttpDriver.h"
#include "ZEPHttpDriverBase.h"
#include "ZEPHttpDriverInternal.h"
#include "ZEPHttpTools.h"
#include "ZEPSysCompress.h"
#include "ZEPThreadHttpDownload.h"

#define COMM_ID() (QVNSysHTTPCommunication::_DriverID.load(std::memory_order_relaxed))

namespace {

const char kScope[] = "QVNSysHTTPCommunication";
const char kDefaultProcessor[] = "ZIRSidlComStreamProcessor";
const uint32_t kSidlMaxPacketSize = 0x500000;
const uint32_t kFirstReceiveBuffer = 256000;
// Answers read straight from the transport: a packet up to this size is
// gathered whole in one read once its size is known, a larger one's head
// first; a caller's read of at least kDirectRead bytes of a plain packet's
// data goes straight into its buffer, a smaller one through a staging read
// of up to kDirectStage bytes; a packet gathered whole grows the receive
// buffer by at most kDirectStep per read, so that the room follows the
// bytes that came, not the size a head declares.
const uint64_t kDirectWholePacket = 65536;
const uint64_t kDirectRead = 4096;
const uint64_t kDirectStage = 65536;
const uint64_t kDirectStep = 4u << 20;

char* Dup(const char* text) { return text ? strdup(text) : nullptr; }
const char* OrEmpty(const char* text) { return text ? text : ""; }

// Environment settings read once per process.
bool EnvExists(const char* name) { return getenv(name) != nullptr; }
bool BufferedModeFromEnvironment() {
  static const bool on = EnvExists("QVNPLMSidlBufferedMode");
  return on;
}
bool NoPingFromEnvironment() {
  static const bool on = EnvExists("QVNSysHTTPCommunicationNoPing");
  return on;
}
const std::string* ForcedServerUrl() {
  static const std::string* url = [] {
    const char* v = getenv("ZIRSidlComForceServerUrl");
    return v ? new std::string(v) : nullptr;
  }();
  return url;
}
// A setting read at each call: its value when set and not empty.
const char* EnvValue(const char* name) {
  const char* v = getenv(name);
  return v && *v ? v : nullptr;
}

// Query values are percent-encoded, so that a name cannot add parameters
// of its own to the request.
std::string Encode(const char* text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (isalnum(*p) || strchr("-._~", *p)) {
      out += static_cast<char>(*p);
    } else {
      out += '%';
      out += hex[*p >> 4];
      out += hex[*p & 15];
    }
  }
  return out;
}

}  // namespace

namespace kt7sidl {

void GiveBackPiece(char* piece) { ZEPHttpRecordBlocks()->Give(piece); }

int BuildErrorFromStream(const unsigned char* stream, uint64_t length, std::string* catalog, std::string* key,
                         std::vector<std::string>* parameters) {
  if (!stream || length < 20) return -1;
  if (stream[11] != 0) return -1;
  uint64_t total = GetBE32(stream);
  uint64_t textOffset = (static_cast<uint64_t>(stream[4]) << 8) | stream[5];
  if (total != length || textOffset == 0 || textOffset > length) return -1;
  uint64_t catalogLength = stream[8], keyLength = stream[9];
  uint64_t pos = textOffset;
  // "catalog\0key\0", each text as long as its length byte says.
  if (pos + catalogLength + 1 + keyLength + 1 > length) return -1;
  const char* c = reinterpret_cast<const char*>(stream + pos);
  if (strnlen(c, static_cast<size_t>(catalogLength + 1)) != catalogLength) return -1;
  pos += catalogLength + 1;
  const char* k = reinterpret_cast<const char*>(stream + pos);
  if (strnlen(k, static_cast<size_t>(keyLength + 1)) != keyLength) return -1;
  pos += keyLength + 1;
  catalog->assign(c, static_cast<size_t>(catalogLength));
  key->assign(k, static_cast<size_t>(keyLength));
  for (int group = 0; group < 4; ++group) {
    for (unsigned i = 0; i < stream[12 + group]; ++i) {
      if (pos + 4 > length) return 0;
      uint64_t n = GetBE32(stream + pos);
      pos += 4;
      if (pos + n > length) return 0;
      if (parameters) parameters->emplace_back(reinterpret_cast<const char*>(stream + pos), static_cast<size_t>(n));
      pos += n;
    }
  }
  return 0;
}

}  // namespace kt7sidl

using kt7sidl::GetBE32;
using kt7sidl::GetLE32;
using kt7sidl::PutBE32;
using kt7sidl::PutLE32;

// ---------------------------------------------------------------------------
// Connection parameters

void QVNSysHTTPCommunication::FreeSidlTexts() {
  for (char** text :
       {&_ProcessorName, &_Protocol, &_Server, &_SessionId, &_RootPath, &_SidlParameters, &_LogonUserName}) {
    free(*text);
    *text = nullptr;
  }
}

void QVNSysHTTPCommunication::InitSidl() {
  FreeSidlTexts();
  _MaxPacketSize = kSidlMaxPacketSize;
  _MaxServerPacketSize = 0x100000;
  _CompressionTrigger = 0;
  _BufferedMode = 0;
  _Failed = 0;
  _LogonFlag = 0;
  _PingFlag = 1;
  _EndOfAnswer = 0;
}

HRESULT QVNSysHTTPCommunication::SetSIDLMode(bool mode) {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::SetSIDLMode <%d>", COMM_ID(), mode ? 1 : 0);
  TraceInfo("[%08u]ZIRSidlComStreamHTTPChunkedCltCommon::ZIRSidlComStreamHTTPChunkedCltCommon", COMM_ID());
  _SidlMode = mode ? 1 : 0;
  FreeSidlTexts();
  _MaxPacketSize = kSidlMaxPacketSize;
  _MaxServerPacketSize = 0x100000;
  _CompressionTrigger = 0;
  _BufferedMode = 0;
  _Failed = 0;
  _LogonFlag = 0;
  _PingFlag = 1;
  return 0;
}

bool QVNSysHTTPCommunication::IsSIDLMode() {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::IsSIDLMode <%s>", COMM_ID(), _SidlMode ? "True" : "False");
  return _SidlMode != 0;
}

HRESULT QVNSysHTTPCommunication::SetConnectionParameters(QVNBwkDico* dico) {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::SetConnectionParameters <0x%p, 0x%p>", COMM_ID(),
            static_cast<void*>(this), static_cast<void*>(dico));
  if (!dico) return E_FAIL;
  auto value = [dico](const char* key) { return static_cast<const char*>(dico->Locate(key)); };
  SetSIDLMode(true);
  if (const char* v = value("IsLogon")) _LogonFlag = strcmp(v, "YES") == 0;
  if (const char* v = value("IsPingOn")) {
    if (strcmp(v, "NO") == 0) _PingFlag = 0;
  }
  if (const char* url = value("StandAloneServerUrl")) {
    std::string u = url;
    size_t scheme = u.find("://");
    if (scheme != std::string::npos) {
      size_t http = u.find("http");
      _Protocol = Dup(http != std::string::npos && http < scheme ? u.substr(http, scheme - http).c_str() : "");
      std::string rest = u.substr(scheme + 3);
      std::string server = rest.substr(0, rest.find('/'));
      server = server.substr(0, server.find('?'));
      _Server = Dup(server.c_str());
      size_t at = u.find(server, scheme + 3);
      std::string root = at == std::string::npos ? "" : u.substr(at + server.size());
      _RootPath = Dup(root.substr(0, root.find("/Sidl")).c_str());
    }
    size_t sid = u.find("SessionID=");
    if (sid != std::string::npos) {
      std::string s = u.substr(sid + 10);
      _SessionId = Dup(s.substr(0, s.find('&')).c_str());
    }
  } else {
    _Protocol = Dup(value("Protocol") ? value("Protocol") : "http");
    _Server = Dup(value("GLEVServer"));
    _SessionId = Dup(value("SessionID"));
    std::string root = OrEmpty(value("URIPrefix"));
    if (!root.empty() && root.back() == '/') root.pop_back();
    _RootPath = Dup(root.c_str());
  }
  TraceInfo(
      "[%08u]\tQVNSysHTTPCommunication::SetConnectionParameters (Protocol <%s> Server <%s> SessionId <%s> "
      "RootURI <%s>)",
      COMM_ID(), OrEmpty(_Protocol), OrEmpty(_Server), OrEmpty(_SessionId), OrEmpty(_RootPath));
  _LogonUserName = Dup(value("LogonUserName"));
  _SidlParameters = Dup(value("SIDLHTTPParameters"));
  if (const char* v = value("MaxPacketSize")) _MaxPacketSize = static_cast<uint32_t>(atoi(v));
  if (const char* v = EnvValue("ZEPSIDLPACKETSIZE")) {
    _MaxPacketSize = static_cast<uint32_t>(atoi(v));
    TraceInfo("[%08u]\tQVNSysHTTPCommunication::SetConnectionParameters (GetEnv Detected for MaxPacketSize)",
              COMM_ID());
  }
  auto sizeIsNull = [this] {
    if (_Trace)
      _Trace->Error(__FILE__, __LINE__,
                    "[%08u]\tQVNSysHTTPCommunication::SetConnectionParameters (ERROR MaxPacket size is null)",
                    COMM_ID());
    _Failed = 1;
    return E_FAIL;
  };
  if (_MaxPacketSize == 0) return sizeIsNull();
  if (const char* v = value("MaxServerPacketSize")) _MaxServerPacketSize = static_cast<uint32_t>(atoi(v));
  if (const char* v = EnvValue("ZEPSIDLSERVERPACKETSIZE")) _MaxServerPacketSize = static_cast<uint32_t>(atoi(v));
  if (_MaxServerPacketSize == 0) return sizeIsNull();
  if (value("CompressionTrigger") && dico->Locate("AuthorizedCompressionTrigger"))
    _CompressionTrigger = static_cast<uint32_t>(atoi(value("CompressionTrigger")));
  if (const char* v = EnvValue("ZEPSIDLCOMPRESSIONTRIGGER")) {
    _CompressionTrigger = static_cast<uint32_t>(atoi(v));
    TraceInfo("[%08u]\tQVNSysHTTPCommunication::SetConnectionParameters (GetEnv Detected for CompressionTrigger)",
              COMM_ID());
  }
  _ProcessorName = Dup(value("SidlProcessorClass") ? value("SidlProcessorClass") : kDefaultProcessor);
  if (BufferedModeFromEnvironment() || dico->Locate("SidlBufferedMode")) {
    _BufferedMode = 0x4000000;
    TraceInfo("[%08u]\tQVNSysHTTPCommunication::SetConnectionParameters (SidlBufferedMode!!!!!)", COMM_ID());
  }
  TraceInfo(
      "[%08u]\tQVNSysHTTPCommunication::SetConnectionParameters (MaxPacketSize <%d> CompressionTrigger <%d> "
      "ProcessorName <%s>)",
      COMM_ID(), static_cast<int>(_MaxPacketSize), static_cast<int>(_CompressionTrigger), _ProcessorName);
  return 0;
}

// ---------------------------------------------------------------------------
// Request packets

HRESULT QVNSysHTTPCommunication::CreateHeader() {
  const char* name = OrEmpty(_ProcessorName);
  uint32_t l = static_cast<uint32_t>(strlen(name));
  uint64_t header = 44ull + l;
  if (!_SendCapacity || _SendCapacity < header) return E_FAIL;
  unsigned char* h = reinterpret_cast<unsigned char*>(_SendBuffer);
  PutBE32(h, l + 36);
  PutBE32(h + 4, 0);
  PutLE32(h + 8, 1);
  PutLE32(h + 12, _PacketNumber);
  PutLE32(h + 16, 0);
  PutLE32(h + 20, 0);
  PutLE32(h + 24, 4);
  PutLE32(h + 28, _ConstantField);
  PutLE32(h + 32, l);
  memcpy(h + 36, name, l);
  PutLE32(h + 36 + l, _MaxServerPacketSize);
  PutLE32(h + 40 + l, _CompressionTrigger);
  _HeaderSize = static_cast<uint32_t>(header);
  _HeaderWritten = 1;
  return 0;
}

HRESULT QVNSysHTTPCommunication::DecoratePacket(bool last) {
  if (!_SendCapacity) {
    // A request without payload still carries its header.
    HRESULT hr = SizeSendBuffer(44ull + strlen(OrEmpty(_ProcessorName)));
    if (hr < 0) return hr;
  }
  if (!_HeaderWritten) {
    HRESULT hr = CreateHeader();
    if (hr < 0) return hr;
  }
  unsigned char* h = reinterpret_cast<unsigned char*>(_SendBuffer);
  char* payload = _SendBuffer + _HeaderSize;
  if (_Dump) {
    std::string name = std::string(DumpBase()) + ".txt";
    if (_LogonFlag) {
      // A logon payload carries credentials: only its length is kept.
      std::string text = "logon payload of " + std::to_string(_PayloadSize) + " bytes";
      _Dump->Write(name.c_str(), text.data(), text.size());
    } else {
      Dump(name.c_str(), payload, _PayloadSize);
    }
  }
  PutLE32(h + 20, _PayloadSize);
  uint32_t compressed = 0;
  if (_PayloadSize > _CompressionTrigger) {
    ULONGLONG bound = ZEPSysCompressBound(_PayloadSize);
    if (_CompressCapacity < bound) {
      char* larger = static_cast<char*>(realloc(_CompressBuffer, bound));
      if (larger) {
        _CompressBuffer = larger;
        _CompressCapacity = bound;
      }
    }
    ULONGLONG out = _CompressCapacity;
    HRESULT hr =
        _CompressCapacity >= bound ? ZEPSysCompress(payload, _PayloadSize, _CompressBuffer, &out) : E_OUTOFMEMORY;
    if (hr == 0 && out < _PayloadSize) {
      memcpy(payload, _CompressBuffer, out);
      _PayloadSize = static_cast<uint32_t>(out);
      compressed = 1;
    } else if (hr != 0) {
      ReturnHR(COMM_ID(), _Trace, kScope, "ZEPSysCompress", hr);
    }
  }
  PutPacketFields(last, compressed);
  return 0;
}

void QVNSysHTTPCommunication::PutPacketFields(bool last, uint32_t compressed) {
  const uint32_t l = _HeaderSize - 44;
  unsigned char* h = reinterpret_cast<unsigned char*>(_SendBuffer);
  const uint32_t ping = _PingFlag && !NoPingFromEnvironment() ? 0x2000000u : 0;
  PutBE32(h + 4, _PayloadSize);
  PutLE32(h + 8, 1);
  PutLE32(h + 12, _PacketNumber);
  PutLE32(h + 16, compressed);
  uint32_t flags = GetLE32(h + 36 + l);
  flags =
      last ? (flags | ping | _BufferedMode | 0x1000000u) : ((_MaxServerPacketSize & 0xFFFFFFu) | ping | _BufferedMode);
  PutLE32(h + 36 + l, flags);
}

namespace {
// Where the driver's last whole piece before `offset` ends: the driver cuts
// each write into pieces of ZEPHTTP_UPLOAD_PIECE bytes from its start.
uint64_t WholePiecesBefore(uint64_t offset) { return offset / ZEPHTTP_UPLOAD_PIECE * ZEPHTTP_UPLOAD_PIECE; }
}  // namespace

bool QVNSysHTTPCommunication::CanSendPacketInPlace(uint64_t payload) const {
  // Not the first packet (it opens the request), not a logon (which must
  // fit one packet), not a payload that is to be compressed, not a dump of
  // a payload that would be cut in two (the dump keeps it whole), and only
  // when at least one whole piece of the driver's can go from the
  // caller's data.
  const uint64_t buffered = static_cast<uint64_t>(_HeaderSize) + _PayloadSize;
  return _SidlMode && _HeaderWritten && _SendCapacity && _PacketNumber >= 1 && !_LogonFlag &&
         (!_Dump || _PayloadSize == 0) && _PayloadSize + payload <= _CompressionTrigger &&
         buffered + payload - WholePiecesBefore(buffered) > ZEPHTTP_UPLOAD_PIECE;
}

HRESULT QVNSysHTTPCommunication::SendPacketInPlace(const char* data, DWORD size) {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::DecorateAndSendAChunk <%d>", COMM_ID(), 0);
  ++_PacketNumber;
  if (_Dump) Dump((std::string(DumpBase()) + ".txt").c_str(), data, size);
  const uint64_t buffered = static_cast<uint64_t>(_HeaderSize) + _PayloadSize;
  _PayloadSize += size;
  PutLE32(reinterpret_cast<unsigned char*>(_SendBuffer) + 20, _PayloadSize);
  PutPacketFields(false, 0);
  _PayloadSize = 0;
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::SendAChunk <0x%p, %d, %d>", COMM_ID(), static_cast<const void*>(data),
            static_cast<int>(buffered + size), 0);
  if (_Failed) return E_FAIL;
  ZEPHttpAsyncClient* client = nullptr;
  GetCurHttpClient(&client);
  if (!client) {
    _Failed = 1;
    return ReturnHR(COMM_ID(), _Trace, kScope, "No Client", static_cast<HRESULT>(0x800710D2u));
  }
  // The driver writes a body in pieces of ZEPHTTP_UPLOAD_PIECE bytes. The
  // pieces that the send buffer holds whole (the head and what earlier
  // writes left there) go from it; the piece that the buffer's bytes end in
  // is made up there with the start of this write's data; the pieces after
  // it go from the caller's data as they lie. The pieces, and so the chunks
  // and the performance callbacks, are those of the whole packet sent at
  // once.
  const uint64_t fromBuffer = WholePiecesBefore(buffered) + ZEPHTTP_UPLOAD_PIECE;
  const uint64_t first = fromBuffer - buffered;
  memcpy(_SendBuffer + buffered, data, static_cast<size_t>(first));
  HRESULT hr = client->SendRawData(_SendBuffer, static_cast<LONGLONG>(fromBuffer));
  if (hr >= 0) hr = client->SendRawData(data + first, static_cast<LONGLONG>(size - first));
  if (hr < 0) _Failed = 1;
  return hr;
}

std::string QVNSysHTTPCommunication::FirstChunkUrl() const {
  std::string url = _Url.GetUTF8();
  if (!_SidlMode || !_ProcessorName) return url;
  if (const std::string* forced = ForcedServerUrl()) {
    url = *forced;
  } else {
    if (url.empty() || url.back() != '/') url += '/';
    url += "SidlChunked?cmd=Sidl+Request";
  }
  if (_LogonUserName && *_LogonUserName) url += "&LogonUser=" + Encode(_LogonUserName);
  url += "&ProcName=" + Encode(_ProcessorName);
  if (_SidlParameters) url += _SidlParameters;
  return url;
}

HRESULT QVNSysHTTPCommunication::WriteInt(int32_t value) { return Write(&value, 4); }
HRESULT QVNSysHTTPCommunication::WriteInt64(int64_t value) { return Write(&value, 8); }
HRESULT QVNSysHTTPCommunication::WriteDouble(double value) { return Write(&value, 8); }
HRESULT QVNSysHTTPCommunication::WriteString(const ZEPUnicodeString& text) {
  std::string utf8 = text.GetUTF8();
  if (utf8.size() > 0x7FFFFFFFu) return E_INVALIDARG;
  int32_t n = static_cast<int32_t>(utf8.size());
  HRESULT hr = Write(&n, 4);
  if (hr < 0 || n == 0) return hr;
  return Write(utf8.data(), static_cast<DWORD>(n));
}

// ---------------------------------------------------------------------------
// Answer packets

HRESULT QVNSysHTTPCommunication::TryRealloc(uint64_t needed) {
  if (needed <= _RecvCapacity) return 0;
  uint64_t target = needed < kFirstReceiveBuffer ? kFirstReceiveBuffer : needed * 2;
  char* larger = static_cast<char*>(realloc(_RecvBuffer, target));
  if (!larger) {
    target = needed;
    larger = static_cast<char*>(realloc(_RecvBuffer, target));
  }
  if (!larger) {
    _Failed = 1;
    return E_OUTOFMEMORY;
  }
  _RecvBuffer = larger;
  _RecvCapacity = target;
  return 0;
}

HRESULT QVNSysHTTPCommunication::AppendToReceiveBuffer(const char* data, uint64_t length) {
  if (!length) return 0;
  // Bytes come in only once the packet being served is all served: its
  // data may lie in this buffer.
  if (_RecvFill == 0) {
    _RecvStart = 0;
  } else if (_RecvStart > 0 && _RecvStart + _RecvFill + length > _RecvCapacity) {
    // No room left behind: the bytes not yet cut move to the front, once.
    memmove(_RecvBuffer, _RecvBuffer + _RecvStart, _RecvFill);
    _RecvStart = 0;
  }
  HRESULT hr = TryRealloc(_RecvStart + _RecvFill + length);
  if (hr < 0) return hr;
  memcpy(_RecvBuffer + _RecvStart + _RecvFill, data, length);
  _RecvFill += length;
  return 0;
}

HRESULT QVNSysHTTPCommunication::IsPacketInBuffer() {
  if (_RecvFill < 8) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(_RecvBuffer + _RecvStart);
  uint64_t h = GetBE32(p), d = GetBE32(p + 4);
  // Refused at once, before any room is made for it.
  if (h < kt7sidl::kAnswerFixedFields || 8 + h + d > kt7sidl::kMaxAnswerPacket)
    return ReturnHR(COMM_ID(), _Trace, kScope, "malformed answer packet", E_FAIL);
  return _RecvFill >= 8 + h + d ? 1 : 0;
}

HRESULT QVNSysHTTPCommunication::StoreNextPacketFromBuffer() {
  const char* packet = _RecvBuffer + _RecvStart;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(packet);
  uint64_t whole = 8ull + GetBE32(p) + GetBE32(p + 4);
  HRESULT hr = StoreData(packet);
  _RecvStart += whole;
  _RecvFill -= whole;
  if (_RecvFill == 0) _RecvStart = 0;
  return hr;
}

HRESULT QVNSysHTTPCommunication::StoreData(const char* packet) {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::StoreData <0x%p>", COMM_ID(), static_cast<const void*>(packet));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(packet);
  _PacketH = GetBE32(p);
  _PacketD = GetBE32(p + 4);
  _PacketKind = static_cast<int32_t>(GetLE32(p + 8));
  _PacketStatus = static_cast<int32_t>(GetLE32(p + 12));
  _PacketCompressed = GetLE32(p + 16) & 1u;
  _PacketRealSize = GetLE32(p + 20);
  const unsigned char* data = p + 8 + static_cast<uint64_t>(_PacketH);
  if (_PacketD == 0 && _PacketStatus >= 0) return 0;
  if (_PacketKind < 1) {
    _Failed = 1;
    return E_FAIL;
  }
  if (_PacketStatus >= 0) {
    if (!_PacketCompressed && _PacketRealSize != _PacketD)
      return ReturnHR(COMM_ID(), _Trace, kScope, "RealSize != D", E_FAIL);
    if (_PacketCompressed &&
        (_PacketRealSize > kt7sidl::kMaxAnswerPacket || _PacketRealSize > kt7sidl::MaxInflatedSize(_PacketD)))
      return ReturnHR(COMM_ID(), _Trace, kScope, "RealSize out of reach", E_FAIL);
    _Served = nullptr;
    _ServedSize = _ServedPos = 0;
    if (_PacketCompressed) {
      // One block serves packet after packet: a fresh block per packet
      // would have its pages faulted in anew each time.
      uint64_t needed = _PacketRealSize ? _PacketRealSize : 1;
      if (_ServedCapacity < needed) {
        free(_ServedBlock);
        _ServedCapacity = 0;
        _ServedBlock = static_cast<char*>(malloc(needed));
        if (!_ServedBlock) return ReturnOUTOFMEMORY(COMM_ID(), _Trace, kScope, "StoreData");
        _ServedCapacity = needed;
      }
      ULONGLONG produced = _PacketRealSize;
      HRESULT hr = ZEPSysUncompress(data, _PacketD, _ServedBlock, &produced);
      if (hr != 0) return ReturnHR(COMM_ID(), _Trace, kScope, "ZEPSysUncompress", hr);
      if (produced != _PacketRealSize) return ReturnHR(COMM_ID(), _Trace, kScope, "RealSize != size", E_FAIL);
      _Served = _ServedBlock;
    } else {
      // Served where it lies in the receive buffer.
      _Served = const_cast<char*>(reinterpret_cast<const char*>(data));
    }
    _ServedSize = _PacketRealSize;
    if (_Dump) {
      std::string name = std::string(DumpBase()) + "Answer.txt";
      if (_SidlMode && (!_ProcessorName || !*_ProcessorName)) name = "XQQLAnswer.txt";
      if (_LogonFlag) {
        // The answer to a logon carries what the logon gave: its length only.
        std::string text = "logon answer of " + std::to_string(_ServedSize) + " bytes";
        _Dump->Write(name.c_str(), text.data(), text.size());
      } else {
        Dump(name.c_str(), _Served, _ServedSize);
      }
    }
    return 0;
  }
  // An error packet: the header part holds E and the error stream.
  if (_PacketH >= 20) {
    uint64_t e = GetLE32(p + 24);
    if (e >= 1 && e <= _PacketH - 20ull) {
      std::string catalog, key;
      std::vector<std::string> parameters;
      if (kt7sidl::BuildErrorFromStream(p + 28, e, &catalog, &key, &parameters) == 0) {
        for (const std::string& param : parameters)
          TraceInfo("[%08u]\tQVNSysHTTPCommunication::BuildErrorFromStream (Server_Error=%s)", COMM_ID(),
                    param.c_str());
        TraceInfo("[%08u]\tQVNSysHTTPCommunication::BuildErrorFromStream <%s, %s>", COMM_ID(), catalog.c_str(),
                  key.c_str());
        SetError(catalog.c_str(), key.c_str());
      }
    }
  }
  _LastResult = E_FAIL;
  return E_FAIL;
}

HRESULT QVNSysHTTPCommunication::FetchAnswerPiece(char** piece, LONGLONG* size) {
  *piece = nullptr;
  *size = 0;
  ZEPHttpAsyncClient* client = nullptr;
  GetCurHttpClient(&client);
  if (!client) return ReturnHR(COMM_ID(), _Trace, kScope, "No Client", static_cast<HRESULT>(0x800710D2u));
  int end = 0;
  if (_PerfCallBack) _PerfCallBack->SIDLReadStarted(_Time.GetTime());
  HRESULT hr = client->DownloadEx(ZEPHTTP_BODY_ONE_PIECE, size, piece, &end);
  if (_PerfCallBack) _PerfCallBack->SIDLReadEnded(_Time.GetTime());
  ++_PacketNumber;
  if (hr < 0 || *size <= 0 || !*piece) {
    kt7sidl::GiveBackPiece(*piece);
    *piece = nullptr;
    *size = 0;
    if (hr >= 0) _EndOfAnswer = 1;
    return hr < 0 ? hr : 0;
  }
  // A piece that ends the body: nothing more will come.
  if (end) _EndOfAnswer = 1;
  return 0;
}

bool QVNSysHTTPCommunication::WantsDirectAnswer() const {
  // Not with a callback object (its worker delivers the answer), nor with
  // a performance callback (its read notices come from the download
  // worker), nor for the pool's file clients.
  return _SidlMode && !_AsyncObject && !_AdapterAttached && !_PerfCallBack && (_ClientKind == 0 || _ClientKind == 1);
}

HRESULT QVNSysHTTPCommunication::ReadAnswerInto(char* at, uint64_t room, uint64_t* got) {
  *got = 0;
  ZEPHttpAsyncClient* client = nullptr;
  GetCurHttpClient(&client);
  if (!client) return ReturnHR(COMM_ID(), _Trace, kScope, "No Client", static_cast<HRESULT>(0x800710D2u));
  if (_EndOfAnswer || room == 0) return 0;
  LONGLONG size = static_cast<LONGLONG>(room > 0x40000000u ? 0x40000000u : room);
  const LONGLONG asked = size;
  char* body = at;
  int end = 0;
  if (_PerfCallBack) _PerfCallBack->SIDLReadStarted(_Time.GetTime());
  HRESULT hr = client->DownloadEx(ZEPHTTP_BODY_ONE_PIECE | ZEPHTTP_BODY_INTO_CALLER, &size, &body, &end);
  if (_PerfCallBack) _PerfCallBack->SIDLReadEnded(_Time.GetTime());
  ++_PacketNumber;
  if (hr < 0) return hr;
  if (size < 0 || size > asked) return ReturnHR(COMM_ID(), _Trace, kScope, "DownloadEx", E_FAIL);
  if (end || size == 0) _EndOfAnswer = 1;
  *got = static_cast<uint64_t>(size);
  return 0;
}

HRESULT QVNSysHTTPCommunication::ReceiveDirectChunk() {
  // Nothing is read past a packet's end: a packet being gathered starts
  // the buffer once the one before it was cut out.
  if (_RecvFill == 0) _RecvStart = 0;
  uint64_t target = 8;
  if (_RecvFill >= 8) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(_RecvBuffer + _RecvStart);
    // IsPacketInBuffer has refused a head below its fixed fields and a
    // packet beyond the cap already.
    const uint64_t h = GetBE32(p), whole = 8ull + h + GetBE32(p + 4);
    target = _RecvFill < 8 + h && whole > kDirectWholePacket ? 8 + h : whole;
  }
  if (target <= _RecvFill) return ReturnHR(COMM_ID(), _Trace, kScope, "answer packet", E_FAIL);
  uint64_t room = target - _RecvFill;
  if (room > kDirectStep) room = kDirectStep;
  if (_RecvStart > 0 && _RecvStart + _RecvFill + room > _RecvCapacity) {
    memmove(_RecvBuffer, _RecvBuffer + _RecvStart, _RecvFill);
    _RecvStart = 0;
  }
  HRESULT hr = TryRealloc(_RecvStart + _RecvFill + room);
  if (hr < 0) return hr;
  uint64_t got = 0;
  hr = ReadAnswerInto(_RecvBuffer + _RecvStart + _RecvFill, room, &got);
  if (hr < 0) return hr;
  _RecvFill += got;
  return 0;
}

HRESULT QVNSysHTTPCommunication::ReceiveNextChunk() {
  if (_DirectAnswer) return ReceiveDirectChunk();
  LONGLONG size = 0;
  char* piece = nullptr;
  HRESULT hr = FetchAnswerPiece(&piece, &size);
  if (hr < 0 || !piece) return hr;
  hr = AppendToReceiveBuffer(piece, static_cast<uint64_t>(size));
  kt7sidl::GiveBackPiece(piece);
  return hr;
}

HRESULT QVNSysHTTPCommunication::ReceiveFirstPacket() {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::ReceiveFirstPacket", COMM_ID());
  _AnswerStarted = 1;
  HRESULT hr = 0;
  if (!_SkipHeaderChecks) {
    hr = _SidlMode ? HasXSidlHeader() : HasWardGatelHeader();
    if (hr < 0) {
      _LastResult = hr;
      _Failed = 1;
      return hr;
    }
  }
  {
    // Whether the client reads this answer on this thread into the
    // buffers it is given (asked for before the request went out).
    ZEPHttpAsyncClient* client = nullptr;
    GetCurHttpClient(&client);
    DWORD direct = 0;
    LONGLONG length = 4;
    if (client && WantsDirectAnswer() && client->GetOptions(ZEPHTTP_OPTION_CALLER_READS, &direct, &length) >= 0)
      _DirectAnswer = direct == 1 ? 1 : 0;
  }
  hr = ReceiveNextChunk();
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::ReadSidl (ReceiveFirstPacket HR <0x%x>)", COMM_ID(),
            static_cast<unsigned>(hr));
  if (hr < 0) {
    _Failed = 1;
    return hr;
  }
  return _EndOfAnswer && _RecvFill == 0 ? 1 : 0;
}

HRESULT QVNSysHTTPCommunication::StreamPacketFromBuffer() {
  if (_Dump) return 0;
  const uint64_t present = _RecvFill;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(_RecvBuffer + _RecvStart);
  if (present < 8) return 0;
  const uint64_t h = GetBE32(p), d = GetBE32(p + 4);
  // IsPacketInBuffer has refused a head below its fixed fields already.
  if (h < kt7sidl::kAnswerFixedFields || present < 8 + h || present >= 8 + h + d) return 0;
  const int32_t kind = static_cast<int32_t>(GetLE32(p + 8));
  const int32_t status = static_cast<int32_t>(GetLE32(p + 12));
  const uint32_t compressed = GetLE32(p + 16) & 1u;
  const uint32_t realSize = GetLE32(p + 20);
  // Only what StoreData would serve as it lies: data of a good packet, not
  // compressed, whose real size is its length.
  if (kind < 1 || status < 0 || compressed || d == 0 || realSize != d) return 0;
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::StoreData <0x%p>", COMM_ID(), static_cast<const void*>(p));
  _PacketH = static_cast<uint32_t>(h);
  _PacketD = static_cast<uint32_t>(d);
  _PacketKind = kind;
  _PacketStatus = status;
  _PacketCompressed = 0;
  _PacketRealSize = realSize;
  // What came of the data is served where it lies; the buffer takes no new
  // bytes before it is all served.
  _Served = _RecvBuffer + _RecvStart + 8 + h;
  _ServedSize = present - 8 - h;
  _ServedPos = 0;
  _StreamLeft = d - _ServedSize;
  _RecvFill = 0;
  _RecvStart = 0;
  return 1;
}

HRESULT QVNSysHTTPCommunication::ReceiveStreamedPiece() {
  if (_EndOfAnswer) {
    _StreamLeft = 0;
    return ReturnHR(COMM_ID(), _Trace, kScope, "cut answer packet", E_FAIL);
  }
  if (_DirectAnswer) {
    // A small read of the caller: the next bytes of the data are staged in
    // the receive buffer, which holds nothing else while a packet is
    // served as it arrives (nothing is read past its end).
    if (_RecvFill) return ReturnHR(COMM_ID(), _Trace, kScope, "answer packet", E_FAIL);
    const uint64_t room = _StreamLeft < kDirectStage ? _StreamLeft : kDirectStage;
    HRESULT hr = TryRealloc(room);
    if (hr < 0) return hr;
    uint64_t got = 0;
    hr = ReadAnswerInto(_RecvBuffer, room, &got);
    if (hr < 0) return hr;
    if (!got) {
      _StreamLeft = 0;
      return ReturnHR(COMM_ID(), _Trace, kScope, "cut answer packet", E_FAIL);
    }
    _RecvStart = 0;
    _Served = _RecvBuffer;
    _ServedSize = got;
    _ServedPos = 0;
    _StreamLeft -= got;
    return 0;
  }
  LONGLONG size = 0;
  char* piece = nullptr;
  HRESULT hr = FetchAnswerPiece(&piece, &size);
  if (hr < 0) return hr;
  if (!piece) {
    _StreamLeft = 0;
    return ReturnHR(COMM_ID(), _Trace, kScope, "cut answer packet", E_FAIL);
  }
  const uint64_t n = static_cast<uint64_t>(size);
  const uint64_t mine = n < _StreamLeft ? n : _StreamLeft;
  // What follows the packet's end in this piece begins the next packets.
  if (n > mine) {
    hr = AppendToReceiveBuffer(piece + mine, n - mine);
    if (hr < 0) {
      kt7sidl::GiveBackPiece(piece);
      return hr;
    }
  }
  kt7sidl::GiveBackPiece(_StreamPiece);
  _StreamPiece = piece;
  _Served = piece;
  _ServedSize = mine;
  _ServedPos = 0;
  _StreamLeft -= mine;
  return 0;
}

HRESULT QVNSysHTTPCommunication::ReceiveFullPacket() {
  if (_StreamLeft) return ReceiveStreamedPiece();
  for (;;) {
    HRESULT whole = IsPacketInBuffer();
    if (whole < 0) return whole;
    if (whole == 1) return StoreNextPacketFromBuffer();
    if (StreamPacketFromBuffer() == 1) return 0;
    if (_EndOfAnswer) {
      // A body that ends inside a packet is cut.
      if (_RecvFill) return ReturnHR(COMM_ID(), _Trace, kScope, "cut answer packet", E_FAIL);
      return 1;
    }
    HRESULT hr = ReceiveNextChunk();
    if (hr < 0) return hr;
  }
}

HRESULT QVNSysHTTPCommunication::ReadSidl(void* buffer, DWORD* size) {
  const uint64_t wanted = *size;
  *size = 0;
  if (_Failed) return E_FAIL;
  if (_AnswerStarted && _EndOfAnswer && _RecvFill == 0 && _StreamLeft == 0 && _ServedPos >= _ServedSize) {
    _Failed = 1;
    return 1;
  }
  if (!_AnswerStarted) {
    // The answer comes through the caller's callback object.
    if (_AdapterAttached || _AsyncObject) return 0;
    HRESULT hr = ReceiveFirstPacket();
    if (hr != 0) return hr;
  }
  if (!buffer) return E_INVALIDARG;
  uint64_t got = 0;
  HRESULT hr = 0;
  while (got < wanted) {
    if (_ServedPos < _ServedSize) {
      uint64_t n = _ServedSize - _ServedPos;
      if (n > wanted - got) n = wanted - got;
      memcpy(static_cast<char*>(buffer) + got, _Served + _ServedPos, n);
      _ServedPos += n;
      got += n;
      continue;
    }
    if (_DirectAnswer && _StreamLeft && wanted - got >= kDirectRead) {
      // The data of the packet being served goes from the transport
      // straight into the caller's buffer, never past the packet's end.
      uint64_t n = wanted - got < _StreamLeft ? wanted - got : _StreamLeft;
      uint64_t k = 0;
      if (!_EndOfAnswer) hr = ReadAnswerInto(static_cast<char*>(buffer) + got, n, &k);
      // A body that ends inside a packet is cut.
      if (hr >= 0 && k == 0) hr = ReturnHR(COMM_ID(), _Trace, kScope, "cut answer packet", E_FAIL);
      if (hr < 0) {
        _StreamLeft = 0;
        TraceInfo("[%08u]\tQVNSysHTTPCommunication::ReadSidl (ReceiveFullPacket HR <0x%x>)", COMM_ID(),
                  static_cast<unsigned>(hr));
        _Failed = 1;
        break;
      }
      got += k;
      _StreamLeft -= k;
      continue;
    }
    hr = ReceiveFullPacket();
    if (hr == 1) {
      hr = 0;
      break;
    }
    if (hr < 0) {
      TraceInfo("[%08u]\tQVNSysHTTPCommunication::ReadSidl (ReceiveFullPacket HR <0x%x>)", COMM_ID(),
                static_cast<unsigned>(hr));
      _Failed = 1;
      break;
    }
  }
  *size = static_cast<DWORD>(got);
  if (hr < 0)
    TraceWarning("[%08u]\tQVNSysHTTPCommunication::ReadSidl (HR end <0x%x>)", COMM_ID(), static_cast<unsigned>(hr));
  return hr;
}

HRESULT QVNSysHTTPCommunication::ReadExactly(void* buffer, DWORD size) {
  if (_Failed || !_SidlMode) return E_FAIL;
  DWORD n = size;
  HRESULT hr = ReadSidl(buffer, &n);
  if (hr != 0 || n < size) return E_FAIL;
  return hr;
}

HRESULT QVNSysHTTPCommunication::ReadInt(int32_t* value) {
  if (!value) return E_INVALIDARG;
  return ReadExactly(value, 4);
}
HRESULT QVNSysHTTPCommunication::ReadInt64(int64_t* value) {
  if (!value) return E_INVALIDARG;
  return ReadExactly(value, 8);
}
HRESULT QVNSysHTTPCommunication::ReadDouble(double* value) {
  if (!value) return E_INVALIDARG;
  return ReadExactly(value, 8);
}

HRESULT QVNSysHTTPCommunication::ReadString(ZEPUnicodeString& text) {
  int32_t n = 0;
  HRESULT hr = ReadExactly(&n, 4);
  if (hr != 0) return hr;
  if (n < 0) return E_FAIL;
  text.Empty();
  if (n == 0) return 0;
  // The length comes from the wire: the text is read in pieces, so that
  // only what really came is ever held.
  std::string utf8;
  char piece[65536];
  uint64_t left = static_cast<uint64_t>(n);
  while (left) {
    DWORD want = left > sizeof piece ? sizeof piece : static_cast<DWORD>(left);
    DWORD got = want;
    hr = ReadSidl(piece, &got);
    if (hr != 0 || got < want) {
      _Failed = 1;
      return E_FAIL;
    }
    utf8.append(piece, got);
    left -= got;
  }
  text.BuildFromUTF8(utf8.data(), static_cast<int>(utf8.size()));
  return 0;
}

// ---------------------------------------------------------------------------
// The network test: complete exchanges with the server's services processor.
// They run on an object of their own (same URL, user agent and transport),
// so that a test asked for in the middle of a request (the check of a
// redirect answer) never replaces the client whose answer is being read.

namespace {

const char kServicesProcessor[] = "ZIRSidlComServicesProcessor";

void FillNetworkDico(QVNBwkDico& d) {
  d.Insert("SidlProcessorClass", const_cast<char*>(kServicesProcessor));
  d.Insert("MaxPacketSize", const_cast<char*>("5000000"));
  d.Insert("CompressionTrigger", const_cast<char*>("8000000"));
  d.Insert("AuthorizedCompressionTrigger", const_cast<char*>("1"));
}

// The stopwatch count in the test's unit.
uint64_t Units(const ZEPSysElapseTime& watch) {
  LONGLONG us = watch.GetElapse();
  return us > 0 ? static_cast<uint64_t>(us) / 1000 : 0;
}

}  // namespace

QVNSysHTTPCommunication* QVNSysHTTPCommunication::NewNetworkTestObject() {
  auto* c = new (std::nothrow) QVNSysHTTPCommunication(_ClientKind == 1 ? 1 : 0);
  if (!c) return nullptr;
  ZEPUnicodeString url = _Url;
  if (url.IsEmpty()) {
    char* backup = GetBackupSIDLServerUrl();
    url = backup;
    free(backup);
  }
  c->_Url = url;
  c->_UserAgent = _UserAgent;
  return c;
}

HRESULT QVNSysHTTPCommunication::BeginNetworkExchange(const int32_t* words, int count) {
  QVNBwkDico dico;
  FillNetworkDico(dico);
  _Method = "POST";
  HRESULT hr = BeginRequest();
  if (hr == 0) hr = SetConnectionParameters(&dico);
  for (int i = 0; hr >= 0 && i < count; ++i) hr = WriteInt(words[i]);
  return hr;
}

HRESULT QVNSysHTTPCommunication::ReadServerTime(double* serverTime) {
  DWORD n = 8;
  double value = 0;
  HRESULT hr = (_Failed || !_SidlMode) ? E_FAIL : ReadSidl(&value, &n);
  if (hr != 0 || n < 8) return E_FAIL;
  *serverTime = value;
  return hr;
}

HRESULT QVNSysHTTPCommunication::Ping(int count, uint64_t* loss, uint64_t* latency) {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::Ping", COMM_ID());
  uint64_t ignoredLoss = 0, ignoredLatency = 0;
  if (!loss) loss = &ignoredLoss;
  if (!latency) latency = &ignoredLatency;
  *loss = 0;
  *latency = 0;
  if (count <= 0) {
    *latency = ~0ull;
    return E_FAIL;
  }
  QVNSysHTTPCommunication* c = NewNetworkTestObject();
  if (!c) return E_OUTOFMEMORY;
  HRESULT result = E_FAIL;
  uint64_t sum = 0, succeeded = 0, failed = 0;
  const int32_t words[] = {2};
  for (int i = 0; i < count; ++i) {
    HRESULT hr = c->BeginNetworkExchange(words, 1);
    ZEPSysElapseTime watch;
    if (hr >= 0) hr = c->EndRequest();
    int32_t first = 0;
    if (hr >= 0) hr = c->ReadInt(&first);
    uint64_t time = Units(watch);
    double serverTime = 0;
    if (hr >= 0) hr = c->ReadServerTime(&serverTime);
    if (hr < 0) {
      result = E_FAIL;
      ++failed;
    } else {
      result = hr;
      sum += time;
      ++succeeded;
    }
  }
  c->Release();
  *latency = succeeded ? sum / succeeded : ~0ull;
  *loss = static_cast<uint64_t>(static_cast<double>(failed) * 100.0 / count);
  return result;
}

namespace {
const uint32_t kNetworkSizes[] = {1000, 10000, 100000, 1000000, 10000000};
const uint32_t kNetworkPiece = 65536;

// total + time - server time, never below 0 (a server that claims more time
// than the exchange took must not wrap the total round).
uint64_t AddTime(uint64_t total, uint64_t time, double serverTime) {
  double t = static_cast<double>(total) + static_cast<double>(time) - serverTime;
  return t > 0 ? static_cast<uint64_t>(t) : 0;
}
}  // namespace

HRESULT QVNSysHTTPCommunication::Download(uint64_t, uint64_t* rate) {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::Download", COMM_ID());
  uint64_t ignored = 0;
  if (!rate) rate = &ignored;
  *rate = 0;
  QVNSysHTTPCommunication* c = NewNetworkTestObject();
  if (!c) return E_OUTOFMEMORY;
  std::vector<char> buffer(kNetworkPiece);
  HRESULT result = E_FAIL;
  uint64_t total = 0, received = 0;
  double serverTime = 0;
  for (uint32_t size : kNetworkSizes) {
    const int32_t words[] = {0, static_cast<int32_t>(size), static_cast<int32_t>(kNetworkPiece)};
    HRESULT hr = c->BeginNetworkExchange(words, 3);
    ZEPSysElapseTime watch;
    if (hr >= 0) hr = c->EndRequest();
    int32_t first = 0;
    if (hr >= 0) hr = c->ReadInt(&first);
    uint64_t got = 0;
    while (hr >= 0 && got < size) {
      DWORD n = size - got > kNetworkPiece ? kNetworkPiece : static_cast<DWORD>(size - got);
      hr = c->Read(buffer.data(), &n);
      if (hr != 0 || n == 0) break;
      got += n;
    }
    received += got;
    uint64_t time = Units(watch);
    double st = 0;
    result = c->ReadServerTime(&st);
    if (result >= 0) serverTime = st;
    total = AddTime(total, time, serverTime);
    if (total >= 1000) break;
  }
  c->Release();
  *rate = total ? received / total : received;
  return result;
}

HRESULT QVNSysHTTPCommunication::Upload(uint64_t, uint64_t* rate) {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::Upload", COMM_ID());
  uint64_t ignored = 0;
  if (!rate) rate = &ignored;
  *rate = 0;
  QVNSysHTTPCommunication* c = NewNetworkTestObject();
  if (!c) return E_OUTOFMEMORY;
  std::vector<char> zeros(kNetworkPiece, 0);
  HRESULT result = E_FAIL;
  uint64_t total = 0, written = 0;
  double serverTime = 0;
  for (uint32_t size : kNetworkSizes) {
    const int32_t words[] = {1, static_cast<int32_t>(size), static_cast<int32_t>(kNetworkPiece)};
    HRESULT hr = c->BeginNetworkExchange(words, 3);
    ZEPSysElapseTime watch;
    uint64_t sent = 0;
    while (hr >= 0 && sent < size) {
      DWORD n = size - sent > kNetworkPiece ? kNetworkPiece : static_cast<DWORD>(size - sent);
      hr = c->Write(zeros.data(), n);
      if (hr < 0) break;
      sent += n;
    }
    written += sent;
    if (hr >= 0) hr = c->EndRequest();
    uint64_t time = Units(watch);
    int32_t first = 0;
    if (hr >= 0) hr = c->ReadInt(&first);
    double st = 0;
    result = hr >= 0 ? c->ReadServerTime(&st) : E_FAIL;
    if (result >= 0) serverTime = st;
    total = AddTime(total, time, serverTime);
    if (total >= 1000) break;
  }
  c->Release();
  *rate = total ? written / total : written;
  return result;
}

HRESULT QVNSysHTTPCommunication::NetworkTest(int) {
  TraceInfo("[%08u]\tQVNSysHTTPCommunication::NetworkTest", COMM_ID());
  return E_FAIL;
}
