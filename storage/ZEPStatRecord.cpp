/*
 * Packs a STATSTG into a fixed big-endian record and reads it back, and supplies the copying,
 * clearing, clock and unique-name helpers that go with it. Streamstat and UnstreamStat are mirror
 * images: both go through the same byte helpers at the same offsets, so a field moved in one has
 * to move in the other, or stored records stop reading correctly. The caller must pass the same
 * short or long flag on both sides, because the record holds no mark of its own form.
 */
#include "ZEPStatRecord.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KT7WinBase.h"
#include "ZEPBwkSystem.h"

namespace {

void Put32(BYTE* p, DWORD v) {
  p[0] = (BYTE)(v >> 24);
  p[1] = (BYTE)(v >> 16);
  p[2] = (BYTE)(v >> 8);
  p[3] = (BYTE)v;
}

void Put16(BYTE* p, WORD v) {
  p[0] = (BYTE)(v >> 8);
  p[1] = (BYTE)v;
}

// Each byte is widened to DWORD before the shift; as a plain int, a first byte of 0x80 or more
// would be shifted into the sign bit.
DWORD Get32(const BYTE* p) { return ((DWORD)p[0] << 24) | ((DWORD)p[1] << 16) | ((DWORD)p[2] << 8) | p[3]; }
WORD Get16(const BYTE* p) { return (WORD)((p[0] << 8) | p[1]); }

}  // namespace

void Streamstat(BYTE* out, STATSTG stat, DWORD flags) {
  if (out == nullptr) return;
  Put32(out + 0, stat.type);
  Put32(out + 4, stat.cbSize.LowPart);
  Put32(out + 8, stat.cbSize.HighPart);
  Put32(out + 12, stat.mtime.dwLowDateTime);
  Put32(out + 16, stat.mtime.dwHighDateTime);
  // The short record ends here, at byte 20, so a 20-byte buffer is enough with this flag.
  if (flags & ZEPSTAT_SHORT) return;
  Put32(out + 20, stat.ctime.dwLowDateTime);
  Put32(out + 24, stat.ctime.dwHighDateTime);
  Put32(out + 28, stat.atime.dwLowDateTime);
  Put32(out + 32, stat.atime.dwHighDateTime);
  Put32(out + 36, stat.grfMode);
  Put32(out + 40, stat.grfLocksSupported);
  Put32(out + 44, stat.clsid.Data1);
  Put16(out + 48, stat.clsid.Data2);
  Put16(out + 50, stat.clsid.Data3);
  // Data4 is a byte array with no byte order, so it is copied as it stands.
  std::memcpy(out + 52, stat.clsid.Data4, 8);
  Put32(out + 60, stat.grfStateBits);
  Put32(out + 64, stat.reserved);
}

void UnstreamStat(const BYTE* in, STATSTG& stat, DWORD flags) {
  if (in == nullptr) return;
  stat.type = Get32(in + 0);
  stat.cbSize.LowPart = Get32(in + 4);
  stat.cbSize.HighPart = Get32(in + 8);
  stat.mtime.dwLowDateTime = Get32(in + 12);
  stat.mtime.dwHighDateTime = Get32(in + 16);
  if (flags & ZEPSTAT_SHORT) {
    stat.ctime = stat.mtime;
    stat.atime = stat.mtime;
    return;
  }
  stat.ctime.dwLowDateTime = Get32(in + 20);
  stat.ctime.dwHighDateTime = Get32(in + 24);
  stat.atime.dwLowDateTime = Get32(in + 28);
  stat.atime.dwHighDateTime = Get32(in + 32);
  stat.grfMode = Get32(in + 36);
  stat.grfLocksSupported = Get32(in + 40);
  stat.clsid.Data1 = Get32(in + 44);
  stat.clsid.Data2 = Get16(in + 48);
  stat.clsid.Data3 = Get16(in + 50);
  std::memcpy(stat.clsid.Data4, in + 52, 8);
  stat.grfStateBits = Get32(in + 60);
  stat.reserved = Get32(in + 64);
}

void CopyStat(STATSTG source, STATSTG& destination) {
  // The destination's name is saved first because the struct assignment below overwrites the
  // pointer.
  LPWSTR name = destination.pwcsName;
  if (source.pwcsName != nullptr) {
    size_t n = 0;
    while (source.pwcsName[n]) ++n;
    name = static_cast<LPWSTR>(CoTaskMemAlloc((n + 1) * sizeof(WCHAR)));
    if (name) std::memcpy(name, source.pwcsName, (n + 1) * sizeof(WCHAR));
  }
  destination = source;
  destination.pwcsName = name;
}

void InitStat(STATSTG& stat) {
  std::memset(&stat, 0, sizeof stat);
  stat.pwcsName = nullptr;
}

void TimeEval(FILETIME* now) {
  if (now == nullptr) return;
  // System time has millisecond resolution.
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Shifts the Unix epoch to 1601 and counts in units of 100 ns. One millisecond after the start
  // of 1970 gives 116444736000000000 + 10000; the integer division drops anything below a
  // millisecond.
  uint64_t v = ((uint64_t)ts.tv_sec + 11644473600ull) * 10000000ull + (uint64_t)(ts.tv_nsec / 1000000) * 10000ull;
  now->dwLowDateTime = (DWORD)v;
  now->dwHighDateTime = (DWORD)(v >> 32);
}

HRESULT GiveUidName(WCHAR** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  unsigned char uuid[16];
  getuuid_impl(uuid);
  // Each group of four bytes is read lowest byte first, so bytes 01 02 03 04 print as "04030201".
  DWORD part[4];
  for (int i = 0; i < 4; ++i)
    part[i] = (DWORD)uuid[4 * i] | ((DWORD)uuid[4 * i + 1] << 8) | ((DWORD)uuid[4 * i + 2] << 16) |
              ((DWORD)uuid[4 * i + 3] << 24);
  char text[40];
  snprintf(text, sizeof text, ".%08x%08x%08x%08x", part[0], part[1], part[2], part[3]);
  // 34 units are the dot, 32 digits and the terminator, which the loop below copies along with the
  // text.
  WCHAR* name = static_cast<WCHAR*>(malloc(34 * sizeof(WCHAR)));
  if (name == nullptr) return E_OUTOFMEMORY;
  for (int i = 0; i < 34; ++i) name[i] = (WCHAR)(unsigned char)text[i];
  *out = name;
  return S_OK;
}
