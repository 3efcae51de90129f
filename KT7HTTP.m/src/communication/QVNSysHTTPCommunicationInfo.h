#pragma once
// The process-wide record of the last network measurements (latency and
// loss, download and upload), written by the measuring thread and read by
// anyone. Values are atomic 64-bit words; a result is a plain store after
// its values, with no lock tying the two.
#include <atomic>
#include <cstdint>

#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPHttpRefCounted.h"

class KT7_API QVNSysHTTPCommunicationInfo : public ZEPHttpRefCounted {
 public:
  // The singleton, built on first call and never released; null only when
  // it could not be allocated.
  static QVNSysHTTPCommunicationInfo* GetQVNSysHTTPCommunicationInfo();

  // Copy the values out and return the stored result (E_FAIL until a
  // measurement was stored).
  HRESULT GetM1Latency(uint64_t* latency, uint64_t* loss) const;
  HRESULT GetM1Download(uint64_t* value) const;
  HRESULT GetM1Upload(uint64_t* value) const;

 protected:
  QVNSysHTTPCommunicationInfo();
  friend class QVNSysHTTPCommunication;
  // The latency job stores what it measured.
  friend HRESULT QVNSysNetworkMeasureAll();

  HRESULT SetM1Latency(uint64_t latency, uint64_t loss, HRESULT result);
  HRESULT SetM1Download(uint64_t value, HRESULT result);
  HRESULT SetM1Upload(uint64_t value, HRESULT result);

 private:
  std::atomic<HRESULT> _LatencyResult;
  std::atomic<uint64_t> _Latency;
  std::atomic<uint64_t> _Loss;
  std::atomic<HRESULT> _DownloadResult;
  std::atomic<uint64_t> _Download;
  std::atomic<HRESULT> _UploadResult;
  std::atomic<uint64_t> _Upload;
};
