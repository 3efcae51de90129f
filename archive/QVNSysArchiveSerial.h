#pragma once
// Typed serial fields over the runtime's file descriptors, and the
// functions that open and close archive descriptors.
//
// A serial field is a 32-bit length followed by that many bytes, in the
// host's byte order (little-endian) unless the swap flag is set, when every
// length and value is byte-reversed. Integers are fields of length 4,
// 64-bit integers fields of length 8, texts fields whose length counts the
// terminating zero. The raw forms (WriteBis, WriteInt, WriteLongLong,
// ReadInt, ReadLongLong, Read of an unsigned int) carry no length.
//
// Readers answer 0 or -1. Writers answer the position at which they began,
// or all ones (~0ull) without a descriptor and when the write failed or
// came short.
#include <cstdint>
#include <cstdio>

#include "KT7Export.h"
#include "KT7WinTypes.h"

// 0 or -1. The read-only form shares the file; the write-only form creates a
// missing file (mode 0666 less the umask) and never truncates.
KT7_CAPI int QVNSysArchiveBinaryOpenReadOnlyA(int* descriptor, const char* path);
KT7_CAPI int QVNSysArchiveBinaryOpenWriteOnlyA(int* descriptor, const char* path);
// Closes and sets the descriptor to -1: 0; -1 for null or a failed close
// (the descriptor is then left).
KT7_CAPI int QVNSysArchiveBinaryClose(int* descriptor);

class KT7_API QVNSysArchiveSerialBase {
 public:
  QVNSysArchiveSerialBase();
  explicit QVNSysArchiveSerialBase(int descriptor);
  virtual ~QVNSysArchiveSerialBase();
  QVNSysArchiveSerialBase(const QVNSysArchiveSerialBase&) = default;
  QVNSysArchiveSerialBase& operator=(const QVNSysArchiveSerialBase&) = default;

  int GetDescriptor() const { return m_descriptor; }
  void SetDescriptor(int descriptor) { m_descriptor = descriptor; }
  long long GetPosition() const { return m_position; }
  bool GetSwap() const { return m_swap != 0; }
  void SetSwap(bool swap) { m_swap = swap ? 1 : 0; }
  // What a writer without descriptor was asked to write last.
  unsigned int GetPendingLength() const { return m_pendingLength; }
  const void* GetPendingData() const { return m_pendingData; }

 protected:
  uint32_t Order32(uint32_t v) const;
  uint64_t Order64(uint64_t v) const;

  int m_descriptor;
  long long m_position;
  unsigned int m_pendingLength;
  const void* m_pendingData;
  unsigned char m_swap;
};

class KT7_API QVNSysArchiveSerialRead : public QVNSysArchiveSerialBase {
 public:
  QVNSysArchiveSerialRead();
  explicit QVNSysArchiveSerialRead(int descriptor);
  explicit QVNSysArchiveSerialRead(FILE* stream);
  ~QVNSysArchiveSerialRead() override;

  // count raw bytes at the current position; all of them must come.
  int Read(void* buffer, unsigned int count);
  // The field at the offset, of length 4 / 8.
  int Read(int& value, long long offset);
  int Read(long long& value, long long offset);
  // Four raw bytes at the offset.
  int Read(unsigned int& value, long long offset);
  // Raw values at the offset; next receives the offset after them.
  int ReadInt(int& value, long long offset, long long& next);
  int ReadLongLong(long long& value, long long offset, long long& next);
  // count raw bytes at the offset (at least one must come when count is not
  // 0). With both pointers of a pair given, the pair receives the two values
  // of QVNSysTimer::GetTime over the seek, and over the read.
  int Read(void* buffer, unsigned int count, long long offset, long long& next, LONGLONG* seekTimeA = nullptr,
           LONGLONG* seekTimeB = nullptr, LONGLONG* readTimeA = nullptr, LONGLONG* readTimeB = nullptr);
  // 1 when all count bytes were read (error 0); -1 with error 0x80070057 when
  // the range ends beyond the end of the file; 0 for a failed seek or read.
  int Read(HRESULT& error, void* buffer, unsigned int count, long long offset, long long& next,
           LONGLONG* seekTimeA = nullptr, LONGLONG* seekTimeB = nullptr, LONGLONG* readTimeA = nullptr,
           LONGLONG* readTimeB = nullptr);

 private:
  int ReadField(void* value, unsigned int expected, long long offset);
};

class KT7_API QVNSysArchiveSerialWrite : public QVNSysArchiveSerialBase {
 public:
  QVNSysArchiveSerialWrite();
  explicit QVNSysArchiveSerialWrite(int descriptor);
  explicit QVNSysArchiveSerialWrite(FILE* stream);
  ~QVNSysArchiveSerialWrite() override;

  // Fields.
  unsigned long long Write(int value);
  unsigned long long Write(long long value);
  unsigned long long Write(const char* text);
  unsigned long long Write(const void* bytes, unsigned int count);
  // Raw bytes and values at the current position.
  unsigned long long WriteBis(const void* bytes, unsigned int count);
  unsigned long long WriteInt(int value);
  unsigned long long WriteLongLong(long long value);
  // Raw bytes and values at the offset; the descriptor then returns to where
  // it was. The result is the offset.
  unsigned long long WriteBis(const void* bytes, unsigned int count, long long offset);
  unsigned long long WriteInt(int value, long long offset);
  unsigned long long WriteLongLong(long long value, long long offset);

 private:
  unsigned long long WriteAll(const void* a, size_t na, const void* b, size_t nb);
  unsigned long long WriteAt(const void* bytes, size_t count, long long offset);
};
