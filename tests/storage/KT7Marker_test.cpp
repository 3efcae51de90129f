/*
 * Checks that the marker function answers 1 when linked and when looked up by its plain name, and
 * that loading its library starts no thread.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "KT7Marker.h"
#include "KT7TestSupport.h"

TEST(Marker, AnswersOne) { EXPECT_EQ(VEXMORIA_KORVANTA_PRX2_INTERNAL_KT7HOLDBAY(), 1); }

TEST(Marker, FoundByPlainName) {
  void* h = dlopen(KT7_LIB_DIR "/libKT7HOLDBAY.so", RTLD_NOW);
  ASSERT_NE(h, nullptr) << dlerror();
  auto fn = reinterpret_cast<int (*)()>(dlsym(h, "VEXMORIA_KORVANTA_PRX2_INTERNAL_KT7HOLDBAY"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 1);
  dlclose(h);
}

TEST(Marker, LoadingStartsNoThread) {
  // The test process links the library; it must still be single-threaded.
  std::string status = kt7test::ReadFile("/proc/self/status");
  // The newline after the 1 keeps counts such as 12 from matching.
  EXPECT_NE(status.find("Threads:\t1\n"), std::string::npos) << status;
}
