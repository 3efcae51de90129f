/*
 * Reads exact byte counts from a bundle, through a file descriptor or a lock-bytes object, and
 * computes the digest of entries. The integer forms fetch raw bytes through the buffer form of the
 * same source and decode them with LoadU32 or LoadU64, so short reads are caught in one place per
 * source.
 */
#include "QVNSysBundleRead.h"

#include "KT7RSCInternal.h"
#include "ZEPBwkDigest.h"

HRESULT QVNSysBundleRead(QVNSysFileDescriptor& fd, LONGLONG offset, void* buffer, DWORD count, LONGLONG* position) {
  if (offset != -1 && FAILED(QVNSysFSeek(fd, offset, static_cast<LONGLONG>(SEEK_SET)))) return E_FAIL;
  DWORD read = 0;
  HRESULT hr = QVNSysFRead(fd, buffer, count, read);
  // Fewer bytes than asked is a failure: 3 of 4 bytes at the end of a file give E_FAIL.
  if (FAILED(hr) || read != count) return E_FAIL;
  if (position && FAILED(QVNSysFTell(fd, *position))) return E_FAIL;
  return hr;
}

HRESULT QVNSysBundleRead(QVNSysFileDescriptor& fd, LONGLONG offset, int& value, LONGLONG* position) {
  unsigned char b[4];
  HRESULT hr = QVNSysBundleRead(fd, offset, b, 4, position);
  // `value` is written only after a full read, so what the caller had in it survives a failure.
  if (SUCCEEDED(hr)) value = static_cast<int>(kt7rsc::LoadU32(b));
  return hr;
}

HRESULT QVNSysBundleRead(QVNSysFileDescriptor& fd, LONGLONG offset, LONGLONG& value, LONGLONG* position) {
  unsigned char b[8];
  HRESULT hr = QVNSysBundleRead(fd, offset, b, 8, position);
  if (SUCCEEDED(hr)) value = static_cast<LONGLONG>(kt7rsc::LoadU64(b));
  return hr;
}

HRESULT QVNSysBundleRead(ZEPBuffFileILB* lockBytes, ULONGLONG offset, void* buffer, DWORD count) {
  if (!lockBytes) return E_FAIL;
  ULARGE_INTEGER at;
  at.QuadPart = offset;
  ULONG read = 0;
  HRESULT hr = lockBytes->ReadAt(at, buffer, count, &read);
  if (FAILED(hr) || read != count) return E_FAIL;
  return hr;
}

HRESULT QVNSysBundleRead(ZEPBuffFileILB* lockBytes, ULONGLONG offset, int& value) {
  unsigned char b[4];
  HRESULT hr = QVNSysBundleRead(lockBytes, offset, b, 4);
  if (SUCCEEDED(hr)) value = static_cast<int>(kt7rsc::LoadU32(b));
  return hr;
}

HRESULT QVNSysBundleRead(ZEPBuffFileILB* lockBytes, ULONGLONG offset, LONGLONG& value) {
  unsigned char b[8];
  HRESULT hr = QVNSysBundleRead(lockBytes, offset, b, 8);
  if (SUCCEEDED(hr)) value = static_cast<LONGLONG>(kt7rsc::LoadU64(b));
  return hr;
}

HRESULT QVNSysComputeCrc(const void* data, ULONGLONG length, unsigned char* out) {
  // Null data passes only together with length 0.
  if (!out || (!data && length > 0)) return E_FAIL;
  return ZEPIntSHA_256Bytes(data, static_cast<size_t>(length), out) == S_OK ? S_OK : E_FAIL;
}
