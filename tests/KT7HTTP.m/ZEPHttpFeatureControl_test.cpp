// Runs with every optional feature-control setting present (an empty value
// counts), a pool size of 7 and a browser-emulation value of 10000.
#include <gtest/gtest.h>

#include <string>

#include "KT7WinInet.h"
#include "KT7WinRegistry.h"
#include "QVNSysTrace.h"
#include "ZEPHttpEnvironment.h"
#include "ZEPHttpToolsInternal.h"

namespace {

const std::string kFeature = "Software\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\";

// Gives 0xDEADBEEF for a value that can't be read, so a missing entry fails its comparison with a
// number that stands out in the test output.
DWORD Dword(HKEY root, const std::string& key, const char* value) {
  DWORD v = 0xDEADBEEF, size = sizeof v, type = 0;
  // The type filter makes a value stored as anything but a DWORD count as unreadable too.
  if (RegGetValueA(root, key.c_str(), value, RRF_RT_REG_DWORD, &type, &v, &size) != ERROR_SUCCESS) return 0xDEADBEEF;
  return v;
}

TEST(HttpFeatureControl, EveryOptionalValueIsWritten) {
  // Capturing starts before the set-up call, because the trace line checked at the end is expected
  // from it.
  QVNSysTraceCapture cap("HTTP");
  ASSERT_EQ(ZEPHttpToolsInitOnce(nullptr), S_OK);
  const char* app = ZEPHttpApplicationName();
  EXPECT_EQ(Dword(HKEY_CURRENT_USER, kFeature + "FEATURE_SKIP_POST_RETRY_ON_INTERNETWRITEFILE_KB895954", app), 1u);
  // The root key is part of each check: the same entry written under the other hive would not be
  // found.
  EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, kFeature + "FEATURE_FIX_CHUNKED_PROXY_SCRIPT_DOWNLOAD_KB843289", app), 1u);
  EXPECT_EQ(Dword(HKEY_CURRENT_USER, kFeature + "FEATURE_CHUNK_TIMEOUT_KB914453", app), 1u);
  // This value sits beside the application's own entry in the same key; all bits set still differs
  // from the helper's failure mark.
  EXPECT_EQ(Dword(HKEY_CURRENT_USER, kFeature + "FEATURE_CHUNK_TIMEOUT_KB914453", "ChunkSelectTimeout"), 0xFFFFFFFFu);
  EXPECT_EQ(Dword(HKEY_CURRENT_USER, kFeature + "FEATURE_CERT_TRUST_VERIFIED_KB936882", app), 1u);
  EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, kFeature + "FEATURE_WAIT_TIME_THREAD_TERMINATE_KB886801", app), 1u);
  EXPECT_EQ(
      Dword(HKEY_LOCAL_MACHINE, kFeature + "FEATURE_WAIT_TIME_THREAD_TERMINATE_KB886801", "ThreadTerminateWaitTime"),
      2000u);
  for (DWORD option : {INTERNET_OPTION_MAX_CONNS_PER_SERVER}) {
    DWORD v = 0, len = sizeof v;
    // A null handle asks for the process-wide option, not that of one session.
    ASSERT_TRUE(InternetQueryOptionA(nullptr, option, &v, &len));
    EXPECT_EQ(v, 7u);
  }
  EXPECT_TRUE(cap.Contains("[00000000]\tZEPHttpTools::InitializeRegKeys (InternetSetOption MAX_CONNS = 7)"));
}

TEST(HttpFeatureControl, BrowserEmulationFromTheSetting) {
  // Called here directly, so this test does not depend on the one above having run.
  EXPECT_EQ(SetMSHTMLRenderingMode(), S_OK);
  EXPECT_EQ(Dword(HKEY_CURRENT_USER, kFeature + "FEATURE_BROWSER_EMULATION", ZEPHttpApplicationName()), 10000u);
}

}  // namespace
