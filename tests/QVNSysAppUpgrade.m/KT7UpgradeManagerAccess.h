/*
 * Gives tests static functions that hand their arguments to one manager object and return its
 * result unchanged. Nothing is stored or checked here, so any order of calls that a step needs is
 * up to the test. Steps and JSON builders report through an HRESULT and output references, and the
 * field accessors return references to the live members. A test can therefore set a member, run
 * one step alone and look at what it left behind.
 */
#pragma once
// The tests' way to the manager's private members (the upgrade flow's own
// steps), through the friend the class declares for them.
#include "QVNSysAppUgradeManager.h"

// The name has to stay the same as in the manager's friend declaration, or none of the private
// members below will compile.
struct QVNSysAppUpgradeManagerAccess {
  using M = QVNSysAppUpgradeManager;
  static HRESULT CheckLauncherPort(M& m) { return m.CheckLauncherPort(); }
  static HRESULT CheckLauncher(M& m, M::BasicPostType_t t) { return m.CheckLauncher(t); }
  // The first three strings have the same type, so swapping two of them compiles without a word.
  // Keep the order the same as in the manager's own function.
  static HRESULT PostFunction(M& m, const ZEPUnicodeString& orchan, const ZEPUnicodeString& transient,
                              const ZEPUnicodeString& ticket, const char* arg, M::FunctionType_t t) {
    return m.PostFunction(orchan, transient, ticket, arg, t);
  }
  // Takes the arguments as a ZEPUnicodeString where PostFunction takes a plain char pointer.
  static HRESULT EncryptAndPost(M& m, const ZEPUnicodeString& orchan, const ZEPUnicodeString& wardgate,
                                const ZEPUnicodeString& ticket, const ZEPUnicodeString& args, M::FunctionType_t t) {
    return m.EncryptAndPost(orchan, wardgate, ticket, args, t);
  }
  // ticket is passed on by reference, so what the manager writes reaches the test's own variable.
  static HRESULT GetCASTGC(M& m, const ZEPUnicodeString& wardgate, ZEPUnicodeString& ticket) {
    return m.GetCASTGC(wardgate, ticket);
  }
  // Returns nothing, so a test has to observe the effect by other means.
  static void NotifyProgress(M& m, const M::QVNSysUpgradeParamAction& a, UpgradeProgress_t s) {
    m.NotifyProgress(a, s);
  }
  // This decoder and the next four return a status and have no output argument. Anything they keep
  // has to be read from the manager afterwards.
  static HRESULT DecodeGetVersion(M& m, const char* r) { return m.DecodeJSONGetVersion(r); }
  static HRESULT DecodeIsDaemonBusy(M& m, const char* r) { return m.DecodeJSONIsDaemonBusy(r); }
  static HRESULT DecodeFunctionInstall(M& m, const char* r) { return m.DecodeJSONFunctionInstall(r); }
  static HRESULT DecodeFunctionListInstall(M& m, const char* r) { return m.DecodeJSONFunctionListInstall(r); }
  static HRESULT DecodeFunctionSelfUpdate(M& m, const char* r) { return m.DecodeJSONFunctionSelfUpdate(r); }
  // The instruction goes into the caller's variable s. The manager's own member is a separate
  // value, reached through UpdateInstruction below.
  static HRESULT DecodeLauncherCheck(M& m, const char* r, M::UpdateInstruction_t& s) {
    return m.DecodeJSONLauncherCheck(r, s);
  }

  // Both s and pod can be changed by the call, so use fresh objects when a test compares results.
  static HRESULT CheckLauncherUpdate(M& m, const ZEPUnicodeString& orchan, M::UpdateInstruction_t& s,
                                     QVNSysAppUpgradePodInfo& pod) {
    return m.CheckLauncherUpdate(orchan, s, pod);
  }
  // pod is not const here, so the step can change it; UpgradeLauncher takes no pod at all.
  static HRESULT InstallLauncher(M& m, const M::QVNSysUpgradeParamAction& a, const QVNSysAppUpgradeParamCheck& c,
                                 QVNSysAppUpgradePodInfo& pod) {
    return m.InstallLauncher(a, c, pod);
  }
  static HRESULT UpgradeLauncher(M& m, const M::QVNSysUpgradeParamAction& a, const QVNSysAppUpgradeParamCheck& c) {
    return m.UpgradeLauncher(a, c);
  }
  // As in the other builders, the text comes back through out, which is the first argument after
  // the manager.
  static HRESULT BuildSelfUpdate(M& m, ZEPUnicodeString& out, const M::QVNSysAppUpgradeManagerInfo& p) {
    return m.BuildJSONLauncherSelfUpdate(out, p);
  }

  static HRESULT BuildListInstall(M& m, ZEPUnicodeString& out, const ZEPUnicodeString& type,
                                  const ZEPUnicodeString& level) {
    return m.BuildJSONListInstall(out, type, level);
  }
  static HRESULT BuildInstallation(M& m, ZEPUnicodeString& out, const QVNSysAppUpgradePodInfo& pod,
                                   const M::QVNSysUpgradeParamAction& a, const QVNSysAppUpgradeParamCheck& c,
                                   const QVNSysAppUpgradeInfo& info, const QVNSysJSONPair& inst,
                                   const ZEPUnicodeString& oiid) {
    return m.BuildJSONInstallation(out, pod, a, c, info, inst, oiid);
  }
  // inst and uninst have the same type and stand side by side, so an exchange would go unnoticed
  // by the compiler.
  static HRESULT BuildReinstallation(M& m, ZEPUnicodeString& out, const QVNSysAppUpgradePodInfo& pod,
                                     const M::QVNSysUpgradeParamAction& a, const QVNSysAppUpgradeParamCheck& c,
                                     const QVNSysAppUpgradeInfo& info, const QVNSysJSONPair& inst,
                                     const QVNSysJSONPair& uninst, const ZEPUnicodeString& oiid) {
    return m.BuildJSONReinstallation(out, pod, a, c, info, inst, uninst, oiid);
  }

  // These accessors return the member itself. Assigning to the result changes the manager, while
  // storing it in a plain auto variable makes a copy that no longer follows it. A reference must
  // not outlive the manager.
  static ZEPUnicodeString& LauncherURL(M& m) { return m.LauncherURL; }
  static ZEPUnicodeString& DaemonVersion(M& m) { return m.DaemonVersion; }
  static ZEPUnicodeString& MsiVersion(M& m) { return m.MsiVersion; }
  static M::QVNSysAppUpgradeManagerInfo& LauncherInfo(M& m) { return m.LauncherInfo; }
  static QVNSysJSONObject& InstVarData(M& m) { return m.InstVarData; }
  static QVNSysJSONObject& UninstVarData(M& m) { return m.UninstVarData; }
  static M::UpdateInstruction_t& UpdateInstruction(M& m) { return m.UpdateInstruction; }
  static ZEPUnicodeString& InstallId(M& m) { return m.InstallId; }
  static ZEPUnicodeString& Ruxo(M& m) { return m.Ruxo; }
  // Being a reference to a bool, it can be assigned directly, as in TestMode(m) = true, before the
  // step under test runs.
  static bool& TestMode(M& m) { return m.TestMode; }
  static bool& TestProbeTried(M& m) { return m.TestProbeTried; }
};
