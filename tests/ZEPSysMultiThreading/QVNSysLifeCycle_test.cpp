// Module life cycle: nothing at registration, starts in priority order,
// ends in reverse order once, at the explicit call or at exit.
#include "QVNSysLifeCycle.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "KT7TestSupport.h"
#include "QVNSysContext.h"

namespace {
// Collects the order of calls across all routines. No test clears it on entry, so comparisons such
// as "" and "+R+L" hold only in a process where no earlier test has left text in it.
std::string g_log;
int StartA() {
  g_log += "+A";
  return 0;
}
int StartB() {
  g_log += "+B";
  return 0;
}
int StartC() {
  g_log += "+C";
  return -1;
}  // a failed start still ends
// The digit is the argument the end routine receives. "-C0" therefore shows that 0 arrives even
// though StartC returned -1.
int EndA(int r) {
  g_log += "-A" + std::to_string(r);
  return 0;
}
int EndB(int r) {
  g_log += "-B" + std::to_string(r);
  return 0;
}
int EndC(int r) {
  g_log += "-C" + std::to_string(r);
  return 0;
}
int EndLate(int) {
  g_log += "-L";
  return 0;
}
int StartLate() {
  g_log += "+L";
  return 0;
}
// Registers and asks for a start pass while one is already running. The inner call answers 0 at
// once, and the outer pass picks up the new module, giving "+R+L" and a count of 2.
int StartRegistering() {
  g_log += "+R";
  QVNSysLifeCycleGlobalFactoryPrivate(0xB000, StartLate, EndLate, nullptr);
  EXPECT_EQ(QVNSysLifeCycleStartModules(), 0) << "no nested start pass";
  return 0;
}
}  // namespace

TEST(QVNSysLifeCycle, StartsByPriorityAndEndsInReverse) {
  // Registered as B, A, C. The lower number 0xA001 puts A first, while B and C tie at 0xA005 and
  // keep their registration order.
  EXPECT_GT(QVNSysLifeCycleGlobalFactoryPrivate(0xA005, StartB, EndB, nullptr), 0);
  EXPECT_GT(QVNSysLifeCycleGlobalFactoryPrivate(0xA001, StartA, EndA, nullptr), 0);
  EXPECT_GT(QVNSysLifeCycleGlobalFactoryPrivate(0xA005, StartC, EndC, nullptr), 0);
  EXPECT_EQ(g_log, "") << "registration runs nothing";
  EXPECT_EQ(QVNSysLifeCycleStartModules(), 3);
  EXPECT_EQ(g_log, "+A+B+C") << "priority, then registration order";
  EXPECT_EQ(QVNSysLifeCycleStartModules(), 0) << "each module starts once";
  g_log.clear();
  EXPECT_EQ(QVNSysLifeCycleEndModules(), 3);
  EXPECT_EQ(g_log, "-C0-B0-A0");
  EXPECT_EQ(QVNSysLifeCycleEndModules(), 0) << "each module ends once";
}

TEST(QVNSysLifeCycle, LaterRegistrationsStartWithTheNextPass) {
  QVNSysLifeCycleGlobalFactoryPrivate(0xA005, StartRegistering, nullptr, nullptr);
  EXPECT_EQ(QVNSysLifeCycleStartModules(), 2) << "a module registered by a start routine starts in the same pass";
  EXPECT_EQ(g_log, "+R+L");
  // Priority orders modules only within a pass: 0x1 is the lowest number here, yet A starts after
  // R and L and so ends first. The end count of 3 includes R, which has no end routine and logs
  // nothing.
  QVNSysLifeCycleGlobalFactoryPrivate(0x1, StartA, EndA, nullptr);
  EXPECT_EQ(QVNSysLifeCycleStartModules(), 1);
  g_log.clear();
  EXPECT_EQ(QVNSysLifeCycleEndModules(), 3);
  EXPECT_EQ(g_log, "-A0-L") << "reverse order of start; a module without end routine just ends";
}

TEST(QVNSysLifeCycle, ModulesNeverStartedDoNotEndAndBadRegistrationsAreRefused) {
  EXPECT_EQ(QVNSysLifeCycleGlobalFactoryPrivate(1, nullptr, nullptr, nullptr), 0);
  QVNSysLifeCycleGlobalFactoryPrivate(1, StartA, EndA, nullptr);
  EXPECT_EQ(QVNSysLifeCycleEndModules(), 0);
  EXPECT_EQ(g_log, "");
}

namespace {
std::string g_marker;
// Reports through a file because it runs in a forked child, whose changes to g_log the parent
// would not see. Opening with "w" creates the file, so its mere existence shows that the routine
// ran.
int EndWritesMarker(int r) {
  FILE* f = std::fopen(g_marker.c_str(), "w");
  if (f) {
    std::fprintf(f, "ended %d", r);
    std::fclose(f);
  }
  return 0;
}
int StartNothing() { return 0; }
}  // namespace

TEST(QVNSysLifeCycle, EndRoutinesRunAtExit) {
  kt7test::TempDir dir;
  // Set before fork so that the child inherits the path.
  g_marker = dir.file("marker");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    QVNSysLifeCycleGlobalFactoryPrivate(0xA005, StartNothing, EndWritesMarker, nullptr);
    QVNSysLifeCycleStartModules();
    // std::exit runs the exit handlers, which _exit would skip, and keeps the child from going on
    // into the parent's checks.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(kt7test::ReadFile(g_marker), "ended 0");

  // Without a start by the host, nothing ends at exit either.
  std::string other = dir.file("other");
  // A fresh path is needed, since the first marker already exists and would look like a second
  // run.
  g_marker = other;
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    QVNSysLifeCycleGlobalFactoryPrivate(0xA005, StartNothing, EndWritesMarker, nullptr);
    std::exit(0);
  }
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_NE(access(other.c_str(), F_OK), 0);
}

TEST(QVNSysContext, CurrentContextIsWhatTheHostSet) {
  EXPECT_EQ(QVNSysContextGetCurrentContext(), nullptr);
  void* fields[12] = {};
  // Set returns the previous context: null here, then fields when it is cleared. Clearing also
  // keeps the global from pointing at this stack array after the test returns.
  EXPECT_EQ(QVNSysContextSetCurrentContext(fields), nullptr);
  EXPECT_EQ(QVNSysContextGetCurrentContext(), (void*)fields);
  EXPECT_EQ(QVNSysContextSetCurrentContext(nullptr), (void*)fields);
  EXPECT_EQ(QVNSysContextGetCurrentContext(), nullptr);
}
