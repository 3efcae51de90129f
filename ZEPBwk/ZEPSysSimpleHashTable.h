#pragma once
// ZEPSysSimpleHashTable: a chained hash table of caller-owned entries.
//
// The hash callback gives an entry's key; the compare callback answers 1
// when two entries are equal (0 different, -1 when either is missing).
// Entries are never copied or freed by the table.
//  - Index order (Get, Size) is insertion order; Remove keeps the order of
//    the others.
//  - Along one key (KeyLocate, NextWithKey) entries come in insertion order.
//  - A bucket count of 0 or less is taken as 1.
// The table takes no lock: callers guard it.
#include "ZEPBwkExport.h"

typedef unsigned int (*ZEPSysHashFunc)(const void* entry);
typedef int (*ZEPSysCompareFunc)(const void* a, const void* b);

struct ZEPSysSimpleHashTableImpl;

class ZEPBWK_API ZEPSysSimpleHashTable {
 public:
  ZEPSysSimpleHashTable(int bucketCount, ZEPSysHashFunc hash, ZEPSysCompareFunc compare);
  ~ZEPSysSimpleHashTable();
  ZEPSysSimpleHashTable(const ZEPSysSimpleHashTable&) = delete;
  ZEPSysSimpleHashTable& operator=(const ZEPSysSimpleHashTable&) = delete;

  // 1 inserted; 0 an equal entry is present (nothing inserted); -1 a null
  // entry or no memory.
  int Insert(void* entry);
  // The entry now in the table: `entry` itself when inserted, the equal one
  // when present, null on failure.
  void* InsertAndReturn(void* entry);
  // The entry equal to `probe`, or null.
  void* Locate(const void* probe) const;
  // The first entry of that key, or null.
  void* KeyLocate(unsigned int key) const;
  // The entry after `current` among those of the same key, or null (also
  // when `current` is not in the table).
  void* NextWithKey(const void* current) const;
  // The entry at an index (insertion order), or null.
  void* Get(int index) const;
  int Size() const;
  // Removes the entry equal to `probe` and returns it (which may be another
  // object than `probe`); null when none.
  void* Remove(const void* probe);
  // Forgets every entry (they stay the caller's).
  void RemoveAll();

 private:
  ZEPSysSimpleHashTableImpl* m_impl;
};
