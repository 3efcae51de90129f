// Custom-pack records.
#include "QVNSysArchiveCustomPack.h"

#include <cstdint>
#include <cstring>
#include <new>

// Holds one packed entry and turns it into a flat blob and back. The setters fill the fields,
// SaveToData writes them out, and BuildFromData replaces them all from a blob. The record owns its
// path and data blocks, both freed with delete[], so a block handed over must come from new[].
// Every 32-bit field passes through Order32 in both directions, so writer and reader must agree on
// the byte order.
QVNSysArchiveCustomPack::QVNSysArchiveCustomPack() { ClearMembers(); }

QVNSysArchiveCustomPack::~QVNSysArchiveCustomPack() { ReleaseMembers(); }

void QVNSysArchiveCustomPack::ClearMembers() {
  m_totalSize = 0;
  m_type = -1;
  m_pathLength = 0;
  m_path = nullptr;
  m_dataLength = 0;
  m_data = nullptr;
}

// Ends in ClearMembers, so a second call meets only null pointers and does nothing.
void QVNSysArchiveCustomPack::ReleaseMembers() {
  delete[] m_path;
  delete[] m_data;
  ClearMembers();
}

void QVNSysArchiveCustomPack::SetType(int type) { m_type = (type == 0 || type == 1) ? type : -1; }

void QVNSysArchiveCustomPack::SetRelativePath(const char* path) {
  delete[] m_path;
  m_path = nullptr;
  m_pathLength = 0;
  if (!path) return;
  size_t n = std::strlen(path);
  // Leaves room for the 17 bytes SaveToData adds, and keeps the narrowing to 32 bits below exact.
  if (n >= 0xFFFFFFFFu - 17) return;
  m_path = new (std::nothrow) char[n + 1];
  if (!m_path) return;
  for (size_t i = 0; i <= n; ++i) m_path[i] = path[i] == '\\' ? '/' : path[i];
  m_pathLength = static_cast<unsigned int>(n);
}

unsigned long long QVNSysArchiveCustomPack::GetData(const unsigned char** data) const {
  if (data) *data = m_data;
  return m_dataLength;
}

void QVNSysArchiveCustomPack::SetData(unsigned char* data, unsigned long long length, bool copy) {
  delete[] m_data;
  m_data = nullptr;
  m_dataLength = 0;
  if (!data || length == 0) return;
  if (copy) {
    m_data = new (std::nothrow) unsigned char[length];
    // A failed copy leaves the record without data, its length still 0.
    if (!m_data) return;
    std::memcpy(m_data, data, length);
  } else {
    m_data = data;
  }
  m_dataLength = length;
}

int QVNSysArchiveCustomPack::SaveToData(unsigned int* size, unsigned char* buffer) {
  if (!m_path) return -1;
  // 17 is four 4-byte fields plus the path's zero byte: a 3-character path with 5 data bytes gives
  // 17 + 3 + 5 = 25.
  unsigned long long total = 17ull + m_pathLength + m_dataLength;
  // The blob's fields are 32 bits: a record of 4 GiB or more cannot be told.
  if (total > 0xFFFFFFFFull) return -1;
  m_totalSize = static_cast<unsigned int>(total);
  unsigned long long written = 0;
  if (buffer) {
    auto put32 = [&](uint32_t v) {
      v = Order32(v);
      std::memcpy(buffer + written, &v, 4);
      written += 4;
    };
    put32(m_totalSize);
    put32(static_cast<uint32_t>(m_type));
    put32(m_pathLength + 1);
    std::memcpy(buffer + written, m_path, m_pathLength + 1);
    written += m_pathLength + 1;
    put32(static_cast<uint32_t>(m_dataLength));
    if (m_dataLength) std::memcpy(buffer + written, m_data, m_dataLength);
    written += m_dataLength;
  }
  if (size) {
    *size = m_totalSize;
    return 0;
  }
  // Reached only without size. With no buffer either, nothing was written and the result is -1,
  // though m_totalSize is up to date.
  return written == total ? 0 : -1;
}

int QVNSysArchiveCustomPack::BuildFromData(const unsigned char* blob, unsigned long long size) {
  ReleaseMembers();
  if (!blob) return -1;
  unsigned long long taken = 0;
  auto get32 = [&](uint32_t& v) {
    // taken never passes size, so this subtraction cannot wrap.
    if (size - taken < 4) return false;
    std::memcpy(&v, blob + taken, 4);
    v = Order32(v);
    taken += 4;
    return true;
  };
  uint32_t total = 0, type = 0, pathField = 0, dataLength = 0;
  bool ok = get32(total) && total == size && get32(type) && (type == 0 || type == 1) && get32(pathField) &&
            pathField > 0 && size - taken >= pathField;
  if (ok) {
    // The stated path must end with its zero byte and hold no other.
    const char* p = reinterpret_cast<const char*>(blob + taken);
    ok = p[pathField - 1] == '\0' && std::memchr(p, '\0', pathField - 1) == nullptr;
    if (ok) {
      m_path = new (std::nothrow) char[pathField];
      ok = m_path != nullptr;
      if (ok) {
        std::memcpy(m_path, p, pathField);
        m_pathLength = pathField - 1;
      }
    }
    taken += pathField;
  }
  // The data must fill the rest exactly: in a 25-byte blob with a 3-character path, 20 bytes are
  // taken by now and dataLength must be 5.
  ok = ok && get32(dataLength) && size - taken == dataLength;
  if (ok && dataLength) {
    m_data = new (std::nothrow) unsigned char[dataLength];
    ok = m_data != nullptr;
    if (ok) std::memcpy(m_data, blob + taken, dataLength);
    taken += dataLength;
  }
  if (!ok || taken != size) {
    ReleaseMembers();
    return -1;
  }
  m_totalSize = total;
  m_type = static_cast<int>(type);
  m_dataLength = dataLength;
  return 0;
}
