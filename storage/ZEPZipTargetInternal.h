#pragma once
// Where an extracted entry goes: a file or folder beneath the destination,
// reached one component at a time from the destination's descriptor
// without following any symbolic link, so that a link already inside the
// destination (or one swapped in meanwhile) never takes a write outside it.
// Internal to the zip layer.
#include <string>
#include <vector>

#include "KT7WinTypes.h"

class ZEPZipTarget {
 public:
  ZEPZipTarget() = default;
  ~ZEPZipTarget();
  ZEPZipTarget(const ZEPZipTarget&) = delete;
  ZEPZipTarget& operator=(const ZEPZipTarget&) = delete;

  // Opens the destination folder (its own path is the caller's and may hold
  // links; it is made when missing and `makeFolders` is set) and walks the
  // folder components of `folders`, making each missing one when
  // `makeFolders` is set. `leaf` is the last component. A component that is
  // a link, or not a folder, gives 0x8FFE007B. Without `makeFolders` a
  // missing folder ends the walk: the leaf then does not exist.
  HRESULT Resolve(const std::string& destination, const std::vector<std::string>& folders, const std::string& leaf,
                  bool makeFolders);
  // True when the leaf names an entry of any kind (a link included).
  bool Exists() const;
  // True when the last Resolve stopped at a missing folder (the
  // destination included).
  bool Missing() const { return m_missing; }
  // Makes the leaf as a folder (an existing folder is fine; a link is not).
  HRESULT MakeDir();
  // Creates or truncates the leaf as a regular file, never through a link.
  HRESULT OpenFile();
  // Writes all of `count` bytes to the open file.
  HRESULT Write(const void* data, DWORD count);
  // Gives the leaf (file or folder) its mode bits and times, then closes it.
  HRESULT Finish(int mode, bool hasTime, int64_t when);

 private:
  void CloseAll();
  int m_dir = -1;   // the leaf's folder
  int m_leaf = -1;  // the open file or folder
  bool m_missing = false;
  std::string m_name;
};
