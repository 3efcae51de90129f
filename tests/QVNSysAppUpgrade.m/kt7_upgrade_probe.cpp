// A small program that the identity and activation tests copy to the
// places and names they need (the running executable's path and name are
// what those tools read) and run as a child:
//   kt7_upgrade_probe identity 0|1   GetAppData with that strip flag
//   kt7_upgrade_probe active          the activation answer
// It prints one JSON object with the results and the trace lines.
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "QVNSysAppUpgradeHelper.h"
#include "QVNSysTrace.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  QVNSysTraceCapture capture("AppUpgrade");
  nlohmann::json out;
  if (std::strcmp(argv[1], "identity") == 0) {
    QVNSysAppUpgradeParamCheck check;
    check.ProcessIndex = 7;
    HRESULT hr = QVNSysAppUpgradeToolsGetAppData(&check, argc > 2 && std::strcmp(argv[2], "1") == 0);
    out["hr"] = static_cast<unsigned>(hr);
    out["Type"] = check.Type.GetUTF8();
    out["InstallationType"] = check.InstallationType.GetUTF8();
    out["PkgId"] = check.PkgId.GetUTF8();
    out["SPlevel"] = check.SPlevel.GetUTF8();
    out["ProcessIndex"] = check.ProcessIndex;
    out["prd"] = nlohmann::json::array();
    for (const auto& p : check.PrdList) out["prd"].push_back(p.GetUTF8());
  } else if (std::strcmp(argv[1], "active") == 0) {
    out["active"] = QVNSysAppUpgradeToolsIsAppUpgradeActive();
    out["again"] = QVNSysAppUpgradeToolsIsAppUpgradeActive();
  } else {
    return 2;
  }
  out["trace"] = nlohmann::json::array();
  for (const auto& l : capture.Lines()) out["trace"].push_back(l.message);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
