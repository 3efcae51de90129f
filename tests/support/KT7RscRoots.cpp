/*
 * Sets up resource roots for tests, as folders holding bundles or loose files, and searches
 * captured trace lines.
 */
#include "KT7RscRoots.h"

#include <gtest/gtest.h>

#include "QVNSysPath.h"

namespace kt7rsctest {

// A failure is recorded by EXPECT_EQ, but the path is still returned and the test goes on.
std::string Roots::Root(const std::string& name) {
  std::string p = dir_.file(name);
  EXPECT_EQ(QVNSysPath(p.c_str()).MakeDir(), S_OK);
  return p;
}

void Roots::Bundle(const std::string& root, const std::vector<BundleItem>& items, const BundleOptions& o,
                   const std::string& bundleName) {
  EXPECT_EQ(WriteBundle(root + "/" + bundleName, items, o), S_OK);
}

void Roots::Loose(const std::string& root, const std::string& relative, const std::string& data) {
  std::string path = root + "/" + relative;
  QVNSysPath parent;
  if (SUCCEEDED(QVNSysPath(path.c_str()).GetParent(parent))) parent.MakeDir();
  kt7test::WriteFile(path, data);
}

// Matches only at the start of a message; an empty prefix matches any line.
bool HasLine(const QVNSysTraceCapture& capture, const std::string& prefix) {
  for (const auto& l : capture.Lines())
    if (l.message.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

}  // namespace kt7rsctest
