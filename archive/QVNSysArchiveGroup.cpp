// The group archive.
#include "QVNSysArchiveGroup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "KT7ArchiveInternal.h"
#include "QVNSysArchiveSerial.h"

namespace {
// Joins up to three section files behind a fixed header, and reads that header back. The writer
// measures the sections, writes the header with placeholder offsets, copies the sections one after
// another and then fills in the real offsets. The reader checks the magic, loads sizes and offsets
// into the members shared through the base class, and checks them against the file's length. The
// getters are meaningful only after Flush has returned 0. Neither side closes the descriptors it
// is given.
constexpr uint32_t kMagic = 0x00304141u;  // "AA0"
constexpr uint32_t kUnset = 0xFFFFFFFFu;
// Seven fields of 8 bytes, each a 4-byte length followed by a 4-byte value: 7 * 8 = 56.
constexpr long long kHeaderSize = 56;
}  // namespace

QVNSysArchiveGroupBase::QVNSysArchiveGroupBase() { ResetInfo(); }
QVNSysArchiveGroupBase::~QVNSysArchiveGroupBase() = default;

void QVNSysArchiveGroupBase::ResetInfo() {
  m_indexOffset = m_archivedOffset = m_expandableOffset = kUnset;
  m_indexSize = m_archivedSize = m_expandableSize = 0;
}

void QVNSysArchiveGroupBase::GetIndexFileInfo(unsigned int* size, unsigned int* offset) const {
  if (size) *size = m_indexSize;
  if (offset) *offset = m_indexOffset;
}
void QVNSysArchiveGroupBase::GetArchivedFileInfo(unsigned int* size, unsigned int* offset) const {
  if (size) *size = m_archivedSize;
  if (offset) *offset = m_archivedOffset;
}
void QVNSysArchiveGroupBase::GetExpandableFileInfo(unsigned int* size, unsigned int* offset) const {
  if (size) *size = m_expandableSize;
  if (offset) *offset = m_expandableOffset;
}

QVNSysArchiveGroupRead::QVNSysArchiveGroupRead() = default;
QVNSysArchiveGroupRead::~QVNSysArchiveGroupRead() = default;

int QVNSysArchiveGroupRead::Flush(int descriptor) {
  if (descriptor < 0) return -1;
  if (::lseek(descriptor, 0, SEEK_SET) != 0) return -1;
  QVNSysArchiveSerialRead in(descriptor);
  unsigned int length = 0, magic = 0;
  if (in.Read(&length, 4) != 0 || length != 4) return -1;
  if (in.Read(&magic, 4) != 0 || magic != kMagic) return -1;
  unsigned int* fields[6] = {&m_indexSize,   &m_archivedSize,   &m_expandableSize,
                             &m_indexOffset, &m_archivedOffset, &m_expandableOffset};
  // Field i sits at 8 + 8 * i, behind the magic: the index size at 8, the index offset (i = 3) at
  // 32. The members are filled as the loop goes, so after a failure they may hold part of a
  // header.
  for (int i = 0; i < 6; ++i) {
    int v = 0;
    if (in.Read(v, 8 + 8 * i) != 0) return -1;
    *fields[i] = static_cast<unsigned int>(v);
  }
  // A section that is named must lie inside the file; a reader that trusts
  // the header would otherwise read past its end.
  struct stat st;
  if (::fstat(descriptor, &st) != 0) return -1;
  const unsigned int sizes[3] = {m_indexSize, m_archivedSize, m_expandableSize};
  const unsigned int offsets[3] = {m_indexOffset, m_archivedOffset, m_expandableOffset};
  for (int i = 0; i < 3; ++i) {
    if (offsets[i] == kUnset) {
      // A section without an offset is accepted only when its size is 0.
      if (sizes[i] != 0) return -1;
      continue;
    }
    // The sum is made in 64 bits so that it cannot wrap: offset 56 with size 100 needs a file of
    // at least 156 bytes.
    if (offsets[i] < kHeaderSize || static_cast<long long>(offsets[i]) + sizes[i] > st.st_size) return -1;
  }
  return 0;
}

QVNSysArchiveGroupWrite::QVNSysArchiveGroupWrite() : m_indexFd(-1), m_archivedFd(-1), m_expandableFd(-1) {}
QVNSysArchiveGroupWrite::~QVNSysArchiveGroupWrite() = default;

int QVNSysArchiveGroupWrite::Flush(int descriptor) {
  if (descriptor < 0) return -1;
  ResetInfo();
  const int fds[3] = {m_indexFd, m_archivedFd, m_expandableFd};
  unsigned int* sizes[3] = {&m_indexSize, &m_archivedSize, &m_expandableSize};
  unsigned int* offsets[3] = {&m_indexOffset, &m_archivedOffset, &m_expandableOffset};
  long long total = kHeaderSize;
  long long lengths[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (fds[i] < 0) continue;
    // The sizes go into the header before any copying, so each section must be a seekable
    // descriptor.
    off_t end = ::lseek(fds[i], 0, SEEK_END);
    if (end < 0) return -1;
    lengths[i] = end;
    total += end;
  }
  // Offsets and sizes are 32 bits: an archive of 4 GiB or more cannot be told.
  if (total > 0xFFFFFFFFll) return -1;
  for (int i = 0; i < 3; ++i) *sizes[i] = static_cast<unsigned int>(lengths[i]);

  if (::lseek(descriptor, 0, SEEK_SET) != 0) return -1;
  QVNSysArchiveSerialWrite out(descriptor);
  const unsigned long long fail = ~0ull;
  if (out.Write(static_cast<int>(kMagic)) == fail) return -1;
  for (int i = 0; i < 3; ++i)
    if (out.Write(static_cast<int>(*sizes[i])) == fail) return -1;
  const long long offsetFields = 32;
  // Placeholders keep the header at its full 56 bytes. If the copying breaks off, 0xFFFFFFFF stays
  // beside any non-zero size, which the reader refuses.
  for (int i = 0; i < 3; ++i)
    if (out.Write(static_cast<int>(kUnset)) == fail) return -1;

  char block[512];
  long long position = kHeaderSize;
  unsigned int real[3] = {kUnset, kUnset, kUnset};
  for (int i = 0; i < 3; ++i) {
    // A section that was not set still gets the running position, with size 0. With an index of
    // 100 bytes, no archived file and an expandable file of 50, the offsets are 56, 156 and 156,
    // and the file ends at 206.
    real[i] = static_cast<unsigned int>(position);
    if (fds[i] < 0) continue;
    if (::lseek(fds[i], 0, SEEK_SET) != 0) return -1;
    long long copied = 0;
    for (;;) {
      ssize_t n = kt7archive::ReadFully(fds[i], block, sizeof block);
      if (n < 0) return -1;
      if (n == 0) break;
      if (!kt7archive::WriteFully(descriptor, block, static_cast<size_t>(n))) return -1;
      copied += n;
    }
    // The header already states the measured length, so a section that changed its size meanwhile
    // fails the whole archive.
    if (copied != lengths[i]) return -1;
    position += copied;
  }
  for (int i = 0; i < 3; ++i) {
    *offsets[i] = real[i];
    if (out.WriteInt(4, offsetFields + 8 * i) == fail ||
        out.WriteInt(static_cast<int>(real[i]), offsetFields + 8 * i + 4) == fail)
      return -1;
  }
  // Nothing of an older, longer file stays behind the last section.
  if (::ftruncate(descriptor, position) != 0) return -1;
  return 0;
}
