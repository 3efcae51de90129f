// Serial fields and archive descriptors.
#include "QVNSysArchiveSerial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "KT7ArchiveInternal.h"
#include "KT7WinError.h"
#include "QVNSysTimer.h"

namespace kt7archive {

// Repeats write until all count bytes are out, since one call may take fewer. A false result can
// leave a leading part already written; a count of 0 succeeds without any call.
bool WriteFully(int fd, const void* data, size_t count) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    ssize_t n = ::write(fd, p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// A result below count means the end of the file came first, so callers must compare the two. An
// error returns -1 even when earlier rounds already filled part of the buffer and moved the
// descriptor.
ssize_t ReadFully(int fd, void* data, size_t count) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < count) {
    ssize_t n = ::read(fd, p + got, count - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace kt7archive

using kt7archive::ReadFully;
using kt7archive::WriteFully;

int QVNSysArchiveBinaryOpenReadOnlyA(int* descriptor, const char* path) {
  if (!descriptor || !path) return -1;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  *descriptor = fd;
  return 0;
}

int QVNSysArchiveBinaryOpenWriteOnlyA(int* descriptor, const char* path) {
  if (!descriptor || !path) return -1;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  *descriptor = fd;
  return 0;
}

int QVNSysArchiveBinaryClose(int* descriptor) {
  if (!descriptor) return -1;
  if (::close(*descriptor) != 0) return -1;
  *descriptor = -1;
  return 0;
}

// --- base ---

QVNSysArchiveSerialBase::QVNSysArchiveSerialBase() : QVNSysArchiveSerialBase(-1) {}
QVNSysArchiveSerialBase::QVNSysArchiveSerialBase(int descriptor)
    : m_descriptor(descriptor), m_position(0), m_pendingLength(0), m_pendingData(nullptr), m_swap(0) {}
// The descriptor is left open: the object only borrows it, and copies share the same number, so
// whoever opened it closes it.
QVNSysArchiveSerialBase::~QVNSysArchiveSerialBase() = default;

// Reversing bytes twice restores them, so readers and writers share these two helpers. With the
// swap flag set, a length of 4 is stored as 0x04000000.
uint32_t QVNSysArchiveSerialBase::Order32(uint32_t v) const { return m_swap ? __builtin_bswap32(v) : v; }
uint64_t QVNSysArchiveSerialBase::Order64(uint64_t v) const { return m_swap ? __builtin_bswap64(v) : v; }

namespace {
long long SeekStart(int fd) { return fd < 0 ? -1 : static_cast<long long>(::lseek(fd, 0, SEEK_SET)); }
}  // namespace

// --- reader ---

QVNSysArchiveSerialRead::QVNSysArchiveSerialRead() : QVNSysArchiveSerialRead(-1) {}
// Construction rewinds the descriptor, which affects everything else using it; SetDescriptor does
// no such rewind. m_position becomes 0, or -1 when there is no descriptor or it cannot seek.
QVNSysArchiveSerialRead::QVNSysArchiveSerialRead(int descriptor) : QVNSysArchiveSerialBase(descriptor) {
  m_position = SeekStart(descriptor);
}
QVNSysArchiveSerialRead::QVNSysArchiveSerialRead(FILE* stream)
    : QVNSysArchiveSerialRead(stream ? ::fileno(stream) : -1) {}
QVNSysArchiveSerialRead::~QVNSysArchiveSerialRead() = default;

// Leaves m_position alone, unlike the reads that take an offset. A short read fails, but the
// descriptor has already moved past the bytes that came.
int QVNSysArchiveSerialRead::Read(void* buffer, unsigned int count) {
  if (!buffer || m_descriptor < 0) return -1;
  ssize_t n = ReadFully(m_descriptor, buffer, count);
  if (n < 0 || static_cast<size_t>(n) != count) return -1;
  return 0;
}

// Fetches length and value in one pread, so the descriptor's own position stays put. The 12-byte
// buffer limits expected to 8. A stored length other than expected fails before value is touched:
// asking for 8 bytes where an int field lies is refused, its length being 4. The value is handed
// back in stored byte order, and the callers pass it through Order32 or Order64.
int QVNSysArchiveSerialRead::ReadField(void* value, unsigned int expected, long long offset) {
  if (m_descriptor < 0 || offset < 0) return -1;
  unsigned char raw[12];
  ssize_t n = ::pread(m_descriptor, raw, 4 + expected, offset);
  if (n != static_cast<ssize_t>(4 + expected)) return -1;
  uint32_t length;
  std::memcpy(&length, raw, 4);
  if (Order32(length) != expected) return -1;
  std::memcpy(value, raw + 4, expected);
  m_position = offset;
  return 0;
}

int QVNSysArchiveSerialRead::Read(int& value, long long offset) {
  uint32_t v;
  if (ReadField(&v, 4, offset) != 0) return -1;
  value = static_cast<int>(Order32(v));
  return 0;
}

int QVNSysArchiveSerialRead::Read(long long& value, long long offset) {
  uint64_t v;
  if (ReadField(&v, 8, offset) != 0) return -1;
  value = static_cast<long long>(Order64(v));
  return 0;
}

int QVNSysArchiveSerialRead::Read(unsigned int& value, long long offset) {
  if (m_descriptor < 0 || offset < 0) return -1;
  uint32_t v;
  if (::pread(m_descriptor, &v, 4, offset) != 4) return -1;
  value = Order32(v);
  m_position = offset;
  return 0;
}

int QVNSysArchiveSerialRead::ReadInt(int& value, long long offset, long long& next) {
  unsigned int v;
  if (Read(v, offset) != 0) return -1;
  value = static_cast<int>(v);
  next = offset + 4;
  return 0;
}

int QVNSysArchiveSerialRead::ReadLongLong(long long& value, long long offset, long long& next) {
  if (m_descriptor < 0 || offset < 0) return -1;
  uint64_t v;
  if (::pread(m_descriptor, &v, 8, offset) != 8) return -1;
  value = static_cast<long long>(Order64(v));
  m_position = offset;
  next = offset + 8;
  return 0;
}

// Moves the descriptor, unlike the pread forms. A read cut short by the end of the file still
// succeeds, and next counts the bytes asked for: 100 bytes at offset 50 of an 80-byte file bring
// 30 and set next to 150.
int QVNSysArchiveSerialRead::Read(void* buffer, unsigned int count, long long offset, long long& next,
                                  LONGLONG* seekTimeA, LONGLONG* seekTimeB, LONGLONG* readTimeA, LONGLONG* readTimeB) {
  if (m_descriptor < 0 || offset < 0 || (!buffer && count)) return -1;
  QVNSysTimer timer;
  bool seekTimed = seekTimeA && seekTimeB, readTimed = readTimeA && readTimeB;
  if (seekTimed) timer.GetTime();
  off_t at = ::lseek(m_descriptor, offset, SEEK_SET);
  if (seekTimed) timer.GetTime(seekTimeA, seekTimeB);
  if (at != offset) return -1;
  m_position = offset;
  if (readTimed) timer.GetTime();
  ssize_t n = count ? ReadFully(m_descriptor, buffer, count) : 0;
  if (readTimed) timer.GetTime(readTimeA, readTimeB);
  if (n < 0 || (count && n == 0)) return -1;
  next = offset + count;
  return 0;
}

// Tells a range outside the file from a failing call by checking the file's size up front. error
// is written for results 1 and -1 and stays as it was for 0.
int QVNSysArchiveSerialRead::Read(HRESULT& error, void* buffer, unsigned int count, long long offset, long long& next,
                                  LONGLONG* seekTimeA, LONGLONG* seekTimeB, LONGLONG* readTimeA, LONGLONG* readTimeB) {
  struct stat st;
  if (m_descriptor < 0 || offset < 0 || (!buffer && count) || ::fstat(m_descriptor, &st) != 0) return 0;
  // With 100 bytes in the file, 20 at offset 80 pass, as 100 is not above 100, while 21 are
  // refused before any seek.
  if (offset + static_cast<long long>(count) > st.st_size) {
    error = static_cast<HRESULT>(0x80070057u);
    return -1;
  }
  if (Read(buffer, count, offset, next, seekTimeA, seekTimeB, readTimeA, readTimeB) != 0) return 0;
  // The range lies inside the file, so anything short is a read failure.
  if (::lseek(m_descriptor, 0, SEEK_CUR) != offset + static_cast<long long>(count)) return 0;
  error = S_OK;
  return 1;
}

// --- writer ---

QVNSysArchiveSerialWrite::QVNSysArchiveSerialWrite() : QVNSysArchiveSerialWrite(-1) {}
QVNSysArchiveSerialWrite::QVNSysArchiveSerialWrite(int descriptor) : QVNSysArchiveSerialBase(descriptor) {
  m_position = SeekStart(descriptor);
}
QVNSysArchiveSerialWrite::QVNSysArchiveSerialWrite(FILE* stream)
    : QVNSysArchiveSerialWrite(stream ? ::fileno(stream) : -1) {}
QVNSysArchiveSerialWrite::~QVNSysArchiveSerialWrite() = default;

// Writes a and then b at the current position, so a field's length precedes its bytes. m_position
// is set before writing and so changes even when the write fails, which can leave part of the
// field in the file.
unsigned long long QVNSysArchiveSerialWrite::WriteAll(const void* a, size_t na, const void* b, size_t nb) {
  off_t at = ::lseek(m_descriptor, 0, SEEK_CUR);
  if (at < 0) return ~0ull;
  m_position = at;
  if (!WriteFully(m_descriptor, a, na) || (nb && !WriteFully(m_descriptor, b, nb))) return ~0ull;
  return static_cast<unsigned long long>(at);
}

unsigned long long QVNSysArchiveSerialWrite::Write(int value) {
  uint32_t raw[2] = {Order32(4), Order32(static_cast<uint32_t>(value))};
  if (m_descriptor < 0) return ~0ull;
  return WriteAll(raw, 8, nullptr, 0);
}

// Packed by memcpy because a struct of a 4-byte and an 8-byte member would usually be padded to 16
// bytes, not 12.
unsigned long long QVNSysArchiveSerialWrite::Write(long long value) {
  unsigned char raw[12];
  uint32_t len = Order32(8);
  uint64_t v = Order64(static_cast<uint64_t>(value));
  std::memcpy(raw, &len, 4);
  std::memcpy(raw + 4, &v, 8);
  if (m_descriptor < 0) return ~0ull;
  return WriteAll(raw, 12, nullptr, 0);
}

unsigned long long QVNSysArchiveSerialWrite::Write(const char* text) {
  if (!text) return ~0ull;
  size_t n = std::strlen(text) + 1;
  // Keeps the cast below from cutting the length down, as it must fit the field's 32 bits.
  if (n > 0xFFFFFFFFu) return ~0ull;
  return Write(text, static_cast<unsigned int>(n));
}

// Without a descriptor only the pointer and count are noted, not the bytes, so the caller's buffer
// must outlive any use of GetPendingData. The swap flag reaches the length alone; the bytes go out
// as given.
unsigned long long QVNSysArchiveSerialWrite::Write(const void* bytes, unsigned int count) {
  if (!bytes) return ~0ull;
  if (m_descriptor < 0) {
    m_pendingLength = count;
    m_pendingData = bytes;
    return ~0ull;
  }
  uint32_t len = Order32(count);
  return WriteAll(&len, 4, bytes, count);
}

unsigned long long QVNSysArchiveSerialWrite::WriteBis(const void* bytes, unsigned int count) {
  if (!bytes) return ~0ull;
  if (m_descriptor < 0) {
    m_pendingLength = count;
    m_pendingData = bytes;
    return ~0ull;
  }
  return WriteAll(bytes, count, nullptr, 0);
}

unsigned long long QVNSysArchiveSerialWrite::WriteInt(int value) {
  uint32_t v = Order32(static_cast<uint32_t>(value));
  if (m_descriptor < 0) return ~0ull;
  return WriteAll(&v, 4, nullptr, 0);
}

unsigned long long QVNSysArchiveSerialWrite::WriteLongLong(long long value) {
  uint64_t v = Order64(static_cast<uint64_t>(value));
  if (m_descriptor < 0) return ~0ull;
  return WriteAll(&v, 8, nullptr, 0);
}

// Sets m_position only after all bytes are written, whereas WriteAll sets it first. A count of 0
// writes nothing and returns the offset.
unsigned long long QVNSysArchiveSerialWrite::WriteAt(const void* bytes, size_t count, long long offset) {
  if (m_descriptor < 0 || offset < 0) return ~0ull;
  // pwrite leaves the descriptor's position where it was.
  const char* p = static_cast<const char*>(bytes);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::pwrite(m_descriptor, p + done, count - done, offset + static_cast<long long>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ~0ull;
    done += static_cast<size_t>(n);
  }
  m_position = offset;
  return static_cast<unsigned long long>(offset);
}

unsigned long long QVNSysArchiveSerialWrite::WriteBis(const void* bytes, unsigned int count, long long offset) {
  if (!bytes) return ~0ull;
  // Tested before the offset, so even a negative offset is noted as pending here; WriteAt refuses
  // it once a descriptor is set.
  if (m_descriptor < 0) {
    m_pendingLength = count;
    m_pendingData = bytes;
    return ~0ull;
  }
  return WriteAt(bytes, count, offset);
}

unsigned long long QVNSysArchiveSerialWrite::WriteInt(int value, long long offset) {
  uint32_t v = Order32(static_cast<uint32_t>(value));
  return WriteAt(&v, 4, offset);
}

unsigned long long QVNSysArchiveSerialWrite::WriteLongLong(long long value, long long offset) {
  uint64_t v = Order64(static_cast<uint64_t>(value));
  return WriteAt(&v, 8, offset);
}
