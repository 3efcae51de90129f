#pragma once
// One record of a packed file tree: type (0 file, 1 directory), relative
// path with '/' separators, and content. Its blob, in the host's byte order
// unless the swap flag is set (every 32-bit field then byte-reversed):
//   [total size = path length + 17 + data length][type][path length + 1]
//   [path and its zero byte][data length][data]
#include "KT7Export.h"
#include "QVNSysArchiveSerial.h"

class KT7_API QVNSysArchiveCustomPack : public QVNSysArchiveSerialBase {
 public:
  QVNSysArchiveCustomPack();
  ~QVNSysArchiveCustomPack() override;
  // Copies share the path and the data: only one of the two may be
  // destroyed while the other still holds them.
  QVNSysArchiveCustomPack(const QVNSysArchiveCustomPack&) = default;
  QVNSysArchiveCustomPack& operator=(const QVNSysArchiveCustomPack&) = default;

  int GetType() const { return m_type; }
  // 0 and 1 are taken; anything else unsets the type (-1).
  void SetType(int type);
  const char* GetRelativePath() const { return m_path; }
  unsigned int GetPathLength() const { return m_pathLength; }
  // Keeps a copy with every '\' turned into '/'; null leaves none.
  void SetRelativePath(const char* path);
  // The data length; the data pointer out when asked.
  unsigned long long GetData(const unsigned char** data) const;
  // Null data or length 0 leave none. With copy the bytes are copied, else
  // the record takes over the block (allocated with new[]).
  void SetData(unsigned char* data, unsigned long long length, bool copy);
  unsigned int GetTotalSize() const { return m_totalSize; }

  // Writes the blob into buffer (of the total size) when one is given.
  // With size, it receives the total size and the result is 0. -1 without a
  // path or when the record does not fit 32-bit sizes.
  int SaveToData(unsigned int* size, unsigned char* buffer);
  // Rebuilds the record from a blob of exactly `size` bytes; every field is
  // checked against the bytes that are there before it is used. -1 (and an
  // empty record) when the blob does not hold exactly one record.
  int BuildFromData(const unsigned char* blob, unsigned long long size);

 protected:
  void ClearMembers();
  void ReleaseMembers();

 private:
  unsigned int m_totalSize;
  int m_type;
  unsigned int m_pathLength;
  char* m_path;
  unsigned long long m_dataLength;
  unsigned char* m_data;
};
