/*
 * Converts error numbers to result codes, makes random UUIDs and holds the process-wide JOV switch
 * in an atomic.
 */
#include "ZEPBwkSystem.h"

#include <uuid/uuid.h>

#include <atomic>

#include "KT7WinError.h"

HRESULT QVNConvertError(DWORD error, int kind) {
  (void)kind;
  if (error == 0) return S_OK;
  if ((HRESULT)error < 0) return (HRESULT)error;
  // Only the low 16 bits are kept: error 2 becomes 0x80070002.
  return KT7_HR(0x80070000u | (error & 0xFFFFu));
}

void getuuid_impl(unsigned char out[16]) {
  uuid_t u;
  uuid_generate_random(u);
  for (int i = 0; i < 16; ++i) out[i] = u[i];
}

namespace {
std::atomic<bool> g_jovMode{false};
}

int QVNSysNeutralCoreApplicationGetJOVIsOn() { return g_jovMode.load() ? 0 : 1; }
void QVNSysNeutralCoreApplicationSetJOVIsOn(bool on) { g_jovMode.store(on); }
