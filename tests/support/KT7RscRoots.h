#pragma once
// Install roots for the resource API tests: folders under a private
// temporary folder, each with an optional bundle and loose files.
#include <string>
#include <vector>

#include "KT7BundleWriter.h"
#include "KT7TestSupport.h"
#include "QVNSysTrace.h"

namespace kt7rsctest {

class Roots {
 public:
  // Makes <tmp>/<name> and returns its path.
  std::string Root(const std::string& name);
  // Writes <root>/Bundle.QVNRsc (or `bundleName`).
  void Bundle(const std::string& root, const std::vector<BundleItem>& items, const BundleOptions& o = {},
              const std::string& bundleName = "Bundle.QVNRsc");
  // Writes <root>/<relative> with its folders.
  void Loose(const std::string& root, const std::string& relative, const std::string& data);
  const std::string& base() const { return dir_.path(); }

 private:
  kt7test::TempDir dir_;
};

// Whether a captured line begins with `prefix`.
bool HasLine(const QVNSysTraceCapture& capture, const std::string& prefix);

}  // namespace kt7rsctest
