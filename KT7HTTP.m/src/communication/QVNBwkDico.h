#pragma once
// QVNBwkDico: a dictionary from text keys to untyped pointers, the parameter
// bag of the communication object's connection set-up.
//
// Values are never owned and never dereferenced: they stay the caller's,
// whatever is removed or destroyed. Entries (key, value, hash) are the
// dictionary's. Inserting a key twice keeps both entries; Locate answers the
// one the table finds first (the table keeps the first entry of a key, so
// a second Insert of that key is counted but not stored).
//
// Copies share one table: the table counts its dictionaries and the last one
// to go destroys the entries and the table. No lock is taken: a caller that
// shares a dictionary (or copies of it) between threads serialises the calls.
#include <cstdint>

#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPUnicodeString.h"

class KT7_API QVNBwkDicoEntry {
 public:
  QVNBwkDicoEntry(const ZEPUnicodeString& key, void* value);
  virtual ~QVNBwkDicoEntry();

  // DJB2 over the UTF-8 form of the key: 5381, then hash * 33 + byte for
  // each byte, the byte taken as signed (0xE9 adds -23), 32-bit wrap-around.
  static uint32_t HashKey(const ZEPUnicodeString& key);

  ZEPUnicodeString _Key;
  void* _Value;
  uint32_t _Hash;
};

struct QVNBwkDicoTable;

class KT7_API QVNBwkDico {
 public:
  QVNBwkDico();
  QVNBwkDico(const QVNBwkDico& other);
  QVNBwkDico& operator=(const QVNBwkDico& other);
  ~QVNBwkDico();

  // 0, or E_FAIL without a table. No entry of the same key is replaced.
  HRESULT Insert(const ZEPUnicodeString& key, void* value);
  // The value of the entry found for the key, or null.
  void* Locate(const ZEPUnicodeString& key) const;
  // Takes out and destroys one entry of the key (the value is untouched).
  void Remove(const ZEPUnicodeString& key);
  // Each destroys every entry and empties the table; values stay the
  // caller's.
  void RemoveAll();
  void RemoveAllAndDeleteElem();
  void RemoveAllAndDeleteTableElem();
  void RemoveAllAndFreeElem();

  // The number of Insert calls since construction.
  int GetCount() const { return _Count; }
  // The number of entries now in the table.
  int GetSize() const;

 private:
  void Detach();

  int32_t _Count;
  QVNBwkDicoTable* _Table;
};
