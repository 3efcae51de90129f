// The main function of test programs whose cases each need a process of
// their own (settings read once per process, module state that a case leaves
// behind). Such a program refuses to run more than one case per run, instead
// of failing cases that would pass on their own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class OneCaseOnly : public ::testing::EmptyTestEventListener {
 public:
  explicit OneCaseOnly(const char* program) : program_(program) {}
  // The filter has been applied when an iteration starts.
  void OnTestIterationStart(const ::testing::UnitTest& unit, int) override {
    if (unit.test_to_run_count() <= 1) return;
    std::fprintf(stderr,
                 "%s: %d test cases selected, but every case of this program needs a process of its own\n"
                 "(settings are read once per process). Run them through CTest, which starts one process\n"
                 "per case:\n"
                 "    ctest --test-dir <build> -R '<Suite>\\.<Case>'\n"
                 "or run one case at a time:\n"
                 "    %s --gtest_filter=<Suite>.<Case>\n"
                 "(--gtest_list_tests lists the cases).\n",
                 program_, unit.test_to_run_count(), program_);
    std::fflush(stderr);
    std::_Exit(2);
  }

 private:
  const char* program_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new OneCaseOnly(argc > 0 ? argv[0] : "test"));
  return RUN_ALL_TESTS();
}
