// The decoders of stored and transferred bytes, fed any input. The first
// byte chooses the decoder, the rest is its input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ZEPBwkDigest.h"
#include "ZEPStatRecord.h"
#include "ZEPSysCompress.h"
#include "ZEPSysInflater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t which = data[0];
  ++data;
  --size;
  switch (which % 5) {
    case 0: {  // the library's 'Z' buffer
      BYTE* block = nullptr;
      ULONGLONG length = 0;
      ZEPSysUncompressEx(data, size, &block, &length);
      delete[] block;
      break;
    }
    case 1: {  // a zlib stream into a bounded buffer
      std::vector<BYTE> out(1 << 16);
      ULONGLONG length = out.size();
      ZEPSysUncompress(data, static_cast<DWORD>(size), out.data(), &length);
      break;
    }
    case 2: {  // the inflater, raw or wrapped, in small output pieces
      ZEPSysInflater inflater;
      if (FAILED(inflater.Init(which & 0x80 ? 1 : 0))) break;
      inflater.SetInput(data, 0, static_cast<int>(size));
      BYTE out[997];
      for (int rounds = 0; rounds < 4096 && !inflater.Finished(); ++rounds) {
        int count = 0;
        if (FAILED(inflater.Inflate(out, 0, sizeof out, &count))) break;
        if (count == 0 && (inflater.NeedsInput() || inflater.NeedsDictionary())) break;
      }
      break;
    }
    case 3: {  // an LZ4 block of a declared raw size (two bytes in front)
      if (size < 2) break;
      const int rawSize = (data[0] | (data[1] << 8)) & 0x7FFF;
      std::vector<BYTE> out(static_cast<size_t>(rawSize) + 1);
      QVNSysLz4Uncompress(data + 2, out.data(), rawSize, static_cast<int>(size - 2));
      break;
    }
    default: {  // stat records, long and short
      if (size < ZEPSTAT_RECORD_SIZE) break;
      STATSTG stat;
      InitStat(stat);
      UnstreamStat(data, stat, 0);
      UnstreamStat(data, stat, ZEPSTAT_SHORT);
      BYTE back[ZEPSTAT_RECORD_SIZE];
      Streamstat(back, stat, 0);
      break;
    }
  }
  return 0;
}
