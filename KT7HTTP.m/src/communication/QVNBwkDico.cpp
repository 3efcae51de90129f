/*
 * Maps Unicode string keys to untyped pointers through a hash table that copies of a dictionary
 * share. Insert, Locate and Remove each build an entry from the key; its stored hash and its key
 * are what the table's two callbacks look at. The table owns the entries, while the pointed-to
 * values stay the caller's. A sharer count keeps the table alive until the last dictionary
 * detaches, so a change made through one copy shows in the others.
 */
#include "QVNBwkDico.h"

#include <atomic>
#include <new>
#include <string>

#include "ZEPSysSimpleHashTable.h"

struct QVNBwkDicoTable {
  ZEPSysSimpleHashTable table;
  std::atomic<int> sharers;
  QVNBwkDicoTable(ZEPSysHashFunc h, ZEPSysCompareFunc c) : table(10, h, c), sharers(1) {}
};

namespace {

unsigned int EntryHash(const void* entry) { return static_cast<const QVNBwkDicoEntry*>(entry)->_Hash; }

// Returns 1 for equal keys and 0 for different ones, the reverse of the strcmp habit; -1 marks a
// null entry.
int EntryCompare(const void* a, const void* b) {
  if (!a || !b) return -1;
  return static_cast<const QVNBwkDicoEntry*>(a)->_Key == static_cast<const QVNBwkDicoEntry*>(b)->_Key ? 1 : 0;
}

// Destroys every entry, then forgets them.
void DestroyEntries(ZEPSysSimpleHashTable& table) {
  int n = table.Size();
  for (int i = 0; i < n; ++i) delete static_cast<QVNBwkDicoEntry*>(table.Get(i));
  table.RemoveAll();
}

}  // namespace

QVNBwkDicoEntry::QVNBwkDicoEntry(const ZEPUnicodeString& key, void* value)
    : _Key(key), _Value(value), _Hash(HashKey(key)) {}

QVNBwkDicoEntry::~QVNBwkDicoEntry() = default;

// Starts at 5381, then multiplies by 33 and adds each UTF-8 byte, wrapping at 32 bits: "a" gives
// 5381 * 33 + 97 = 177670. Bytes above 127 count as negative, and hashing stops at a NUL.
uint32_t QVNBwkDicoEntry::HashKey(const ZEPUnicodeString& key) {
  std::string narrow = key.GetUTF8();
  uint32_t hash = 5381;
  for (char c : narrow) {
    if (c == 0) break;
    hash = hash * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  }
  return hash;
}

// If the allocation fails, _Table stays null and the methods test for it: Insert then gives E_FAIL
// and Locate null.
QVNBwkDico::QVNBwkDico() : _Count(0), _Table(new (std::nothrow) QVNBwkDicoTable(&EntryHash, &EntryCompare)) {}

QVNBwkDico::QVNBwkDico(const QVNBwkDico& other) : _Count(other._Count), _Table(other._Table) {
  if (_Table) _Table->sharers.fetch_add(1);
}

QVNBwkDico& QVNBwkDico::operator=(const QVNBwkDico& other) {
  if (this == &other || _Table == other._Table) {
    _Count = other._Count;
    return *this;
  }
  if (other._Table) other._Table->sharers.fetch_add(1);
  Detach();
  _Count = other._Count;
  _Table = other._Table;
  return *this;
}

QVNBwkDico::~QVNBwkDico() {
  _Count = 0;
  Detach();
}

// Lets go of the table; the last sharer destroys the entries and the table.
void QVNBwkDico::Detach() {
  if (!_Table) return;
  // fetch_sub returns the count before the decrement, so 1 means this was the last sharer.
  if (_Table->sharers.fetch_sub(1) == 1) {
    DestroyEntries(_Table->table);
    delete _Table;
  }
  _Table = nullptr;
}

// For a key already present the first value stays and the result is still 0; call Remove first to
// replace it.
HRESULT QVNBwkDico::Insert(const ZEPUnicodeString& key, void* value) {
  if (!_Table) return E_FAIL;
  auto* entry = new (std::nothrow) QVNBwkDicoEntry(key, value);
  if (!entry) return E_OUTOFMEMORY;
  int inserted = _Table->table.Insert(entry);
  if (inserted != 1) delete entry;  // an equal entry stays the one found
  if (inserted < 0) return E_OUTOFMEMORY;
  ++_Count;
  return 0;
}

// Null means either a missing key or a stored null value.
void* QVNBwkDico::Locate(const ZEPUnicodeString& key) const {
  if (!_Table) return nullptr;
  QVNBwkDicoEntry probe(key, nullptr);
  auto* found = static_cast<QVNBwkDicoEntry*>(_Table->table.Locate(&probe));
  return found ? found->_Value : nullptr;
}

void QVNBwkDico::Remove(const ZEPUnicodeString& key) {
  if (!_Table) return;
  QVNBwkDicoEntry probe(key, nullptr);
  delete static_cast<QVNBwkDicoEntry*>(_Table->table.Remove(&probe));
}

// Empties the table for every dictionary sharing it.
void QVNBwkDico::RemoveAll() {
  if (_Table) DestroyEntries(_Table->table);
}
// This and the next two only drop the entries; the values behind them are not freed.
void QVNBwkDico::RemoveAllAndDeleteElem() { RemoveAll(); }
void QVNBwkDico::RemoveAllAndDeleteTableElem() { RemoveAll(); }
void QVNBwkDico::RemoveAllAndFreeElem() { RemoveAll(); }

int QVNBwkDico::GetSize() const { return _Table ? _Table->table.Size() : 0; }
