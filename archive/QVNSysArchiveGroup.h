#pragma once
// The group archive: three section files (index, archived, expandable)
// joined behind a 56-byte header of seven 4-byte fields in the host's byte
// order: the magic "AA0" (0x00304141), the three sizes, the three offsets.
// Sizes and offsets are 32 bits, so sections and the file stay below 4 GiB.
#include "KT7Export.h"

class KT7_API QVNSysArchiveGroupBase {
 public:
  QVNSysArchiveGroupBase();
  virtual ~QVNSysArchiveGroupBase();
  QVNSysArchiveGroupBase(const QVNSysArchiveGroupBase&) = default;
  QVNSysArchiveGroupBase& operator=(const QVNSysArchiveGroupBase&) = default;

  virtual int Flush(int descriptor) = 0;

  // Each pointer optional. Unset: offset 0xFFFFFFFF, size 0.
  void GetIndexFileInfo(unsigned int* size, unsigned int* offset) const;
  void GetArchivedFileInfo(unsigned int* size, unsigned int* offset) const;
  void GetExpandableFileInfo(unsigned int* size, unsigned int* offset) const;

 protected:
  void ResetInfo();
  unsigned int m_indexOffset;
  unsigned int m_archivedOffset;
  unsigned int m_expandableOffset;
  unsigned int m_indexSize;
  unsigned int m_archivedSize;
  unsigned int m_expandableSize;
};

class KT7_API QVNSysArchiveGroupRead : public QVNSysArchiveGroupBase {
 public:
  QVNSysArchiveGroupRead();
  ~QVNSysArchiveGroupRead() override;
  // Reads the header: 0, or -1 (a missing or wrong magic, a short file, a
  // field that is not of length 4, a section reaching past the file's end).
  int Flush(int descriptor) override;
};

class KT7_API QVNSysArchiveGroupWrite : public QVNSysArchiveGroupBase {
 public:
  QVNSysArchiveGroupWrite();
  ~QVNSysArchiveGroupWrite() override;
  QVNSysArchiveGroupWrite(const QVNSysArchiveGroupWrite&) = default;
  QVNSysArchiveGroupWrite& operator=(const QVNSysArchiveGroupWrite&) = default;

  void SetIndexFileDescriptor(int descriptor) { m_indexFd = descriptor; }
  void SetArchivedFileDescriptor(int descriptor) { m_archivedFd = descriptor; }
  void SetExpandableFileDescriptor(int descriptor) { m_expandableFd = descriptor; }
  // Writes the archive from position 0 of the output: 0, or -1 when a
  // section cannot be read or copied whole, a write fails, or the archive
  // would reach 4 GiB. The output ends after the last section.
  int Flush(int descriptor) override;

 private:
  int m_indexFd;
  int m_archivedFd;
  int m_expandableFd;
};
