// Identity of usage records, the recording switch and the text-record parser.
#include "QVNSysUsageTools.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "KT7WinBase.h"
#include "QVNSysTrace.h"
#include "QVNSysUsageInternal.h"
#include "ZEPBwkDigest.h"
#include "ZEPBwkSystem.h"

namespace {
// Two independent sources switch recording on, and RecordingOn joins them with OR. Keeping them
// apart lets sSetUsageSettingActivation(false) clear the caller's choice without losing what the
// environment asked for. Relaxed order is enough because each flag stands alone and publishes no
// other data.
std::atomic<bool> g_activation{false};
std::atomic<bool> g_environmentOn{false};
}  // namespace

bool sGetUsageSettingActivation() { return g_activation.load(std::memory_order_relaxed); }
void sSetUsageSettingActivation(bool on) { g_activation.store(on, std::memory_order_relaxed); }

namespace KT7Usage {

bool RecordingOn() {
  return g_activation.load(std::memory_order_relaxed) || g_environmentOn.load(std::memory_order_relaxed);
}

// The null second argument means the value is neither fetched nor compared, so only the lookup's
// success counts here.
bool EnvironmentSet(const char* name) { return KT7GetEnvironment(name, nullptr); }

// Stores the outcome even when it is false, so a repeated call can also turn the environment's
// part off. Until the first call that part is off.
void ReadEnvironmentSwitch() {
  bool on = EnvironmentSet("QVNSysUsageForceActivation") || EnvironmentSet("QVNSysIRSendUsageUrl");
  g_environmentOn.store(on, std::memory_order_relaxed);
}

std::string ComputerName() {
  char name[16] = {};
  // Goes in as the buffer's capacity, which for GetComputerNameA includes the terminating null.
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) {
    std::fputs("  GetComputerNameA failed\n", stdout);
    std::fflush(stdout);
    return std::string();
  }
  return std::string(name);
}

ZEPUnicodeString ComputerNameHash() {
  ZEPUnicodeString text;
  text.BuildFromNum("%u", ZEPUnicodeString(ComputerName()).ComputeHashKey());
  return text;
}

bool DevelopmentStage() {
  std::string v;
  // The comparison is exact: "true" or "1" does not select the plain login name.
  return KT7GetEnvironment("ZEPDevelopmentStage", &v) && v == "TRUE";
}

ZEPUnicodeString LoginNameOrHash(bool plain) {
  char buffer[1024];
  ZEPUnicodeString name;
  // If the login name cannot be read, name keeps its initial state, and the code below returns or
  // hashes that instead of reporting an error.
  if (ZEPGetLoginName(buffer, sizeof buffer) >= 0) name = buffer;
  if (plain) return name;
  ZEPUnicodeString hashed;
  hashed.BuildFromNum("%u", name.ComputeHashKey());
  return hashed;
}

}  // namespace KT7Usage

ZEPUnicodeString QVNSysGetHostName(int mode) {
  std::string name = KT7Usage::ComputerName();
  if (mode != 2) return ZEPUnicodeString(name);
  unsigned char digest[32];
  if (FAILED(ZEPIntSHA_256Bytes(name.data(), name.size(), digest))) return ZEPUnicodeString();
  // 64 digits and a null. Each snprintf writes two digits and a null, which the next round
  // overwrites; for i = 31 the digits land at 62 and 63 and the null at 64.
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return ZEPUnicodeString(hex);
}

ZEPUnicodeString QVNSysGetTenant() {
  std::string v;
  if (KT7GetEnvironment("RZ_ONLINE_INSTANCE", &v)) return ZEPUnicodeString(v);
  return ZEPUnicodeString("on_premise");
}

ZEPUnicodeString QVNSysGetUpId() {
  ZEPUnicodeString text;
  text.BuildFromNum("%u", static_cast<unsigned>(::getpid()));
  return text;
}

ZEPUnicodeString QVNSysGetUserName() { return KT7Usage::LoginNameOrHash(KT7Usage::DevelopmentStage()); }

namespace {

// Splits "key=value" at its first '='; false without one.
bool SplitPair(const ZEPUnicodeString& segment, ZEPUnicodeString& key, ZEPUnicodeString& value) {
  // Only the first '=' separates, so "a=b=c" gives key "a" and value "b=c".
  int eq = segment.SearchSubString("=", 0);
  if (eq < 0) return false;
  key = segment.ExtractSubString(0, eq);
  value = segment.ExtractSubString(eq + 1);
  return true;
}

}  // namespace

HRESULT QVNSysUsageParseOneCSVLine(const ZEPUnicodeString& line, QVNSysJSONObject& out) {
  QVNSysTrace* trace = QVNSysTraceCreate__("PARSER");
  std::string utf8 = line.GetUTF8();
  if (trace) trace->Info("Parsing usage line: %s", utf8.c_str());
  HRESULT result = 1;
  int added = 0;
  bool timestampDone = false;
  const std::u16string& text = line.str();
  size_t start = 0;
  bool sawSeparator = false;
  // Handles the segments that end in ':'; the text after the last one is left to the step below
  // the loop. For "a=1:b=2" the colon is at 3, a=1 is added, start becomes 4, and "b=2" remains.
  for (;;) {
    size_t colon = text.find(u':', start);
    if (colon == std::u16string::npos) break;
    sawSeparator = true;
    result = S_OK;
    ZEPUnicodeString segment(std::u16string(text, start, colon - start));
    ZEPUnicodeString key, value;
    if (!SplitPair(segment, key, value)) {
      if (trace) trace->Warning("%s not found", "=");
      // The rest of the line is not trusted to be pairs either.
      result = E_FAIL;
      // Also marks the tail as not to be parsed. Pairs added before the bad segment stay in out.
      start = std::u16string::npos;
      break;
    }
    // Once a number has been accepted, a further r_timestamp takes the else branch and is added as
    // text.
    if (!timestampDone && key == "r_timestamp") {
      // A value that is no number is dropped; a later r_timestamp may
      // still give the number.
      unsigned long long stamp = 0;
      if (value.ConvertToNum("%llu", &stamp) == 1) {
        out.AddInt(key, static_cast<long long>(stamp));
        ++added;
        timestampDone = true;
      }
    } else {
      out.AddString(key, value);
      ++added;
    }
    start = colon + 1;
  }
  if (start != std::u16string::npos) {
    ZEPUnicodeString rest(std::u16string(text, start));
    ZEPUnicodeString key, value;
    if (SplitPair(rest, key, value)) {
      out.AddString(key, value);
      ++added;
    } else if (trace) {
      trace->Warning("%s not found", "=");
    }
  }
  if (!sawSeparator && result != E_FAIL) result = 1;
  if (trace) trace->Info("Parsed %d item(s) for line %s", added, utf8.c_str());
  // Errors leave the loop by break, not return, so that every path reaches this release of the
  // trace.
  QVNSysTraceDestroy__(trace);
  return result;
}

HRESULT QVNSysUsageParseOneCSVLine(const ZEPUnicodeString& line, ZEPUnicodeString& out) {
  QVNSysJSONObject object;
  HRESULT hr = QVNSysUsageParseOneCSVLine(line, object);
  // Tests for negative values only, since the parser's 1 for a single pair is a success that must
  // still be saved. On failure out is left untouched.
  if (hr < 0) return hr;
  return object.SaveAsJSON(out, true, ZEPUnicodeString());
}
