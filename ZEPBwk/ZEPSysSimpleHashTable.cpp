/*
 * Files caller-owned entry pointers in two structures at once: buckets chained by hash key for
 * lookup, and a flat list in insertion order for access by index. Insertion writes both or
 * neither, and removal and clearing act on both, so the two hold the same entries. An entry's key
 * is computed when it is inserted and stored beside it; a probe is hashed afresh, and the compare
 * callback is asked only about entries whose stored key matches.
 */
#include "ZEPSysSimpleHashTable.h"

#include <algorithm>
#include <new>
#include <vector>

struct ZEPSysSimpleHashTableImpl {
  struct Node {
    void* entry;
    // The key as it was at insertion. A later change to the entry's hashed fields does not move
    // the node to another bucket.
    unsigned int key;
  };
  ZEPSysHashFunc hash;
  ZEPSysCompareFunc compare;
  // Sized once by the constructor and never rehashed, so the chains grow with the number of
  // entries.
  std::vector<std::vector<Node>> buckets;
  std::vector<void*> order;

  std::vector<Node>& BucketOf(unsigned int key) { return buckets[key % buckets.size()]; }
  const std::vector<Node>& BucketOf(unsigned int key) const { return buckets[key % buckets.size()]; }

  void* Find(const void* probe, unsigned int key) const {
    // Different keys can share a bucket: with 10 buckets, keys 3 and 13 both land in bucket 3. The
    // key test rejects such neighbours without calling compare.
    for (const Node& n : BucketOf(key))
      if (n.key == key && compare(n.entry, probe) == 1) return n.entry;
    return nullptr;
  }
};

ZEPSysSimpleHashTable::ZEPSysSimpleHashTable(int bucketCount, ZEPSysHashFunc hash, ZEPSysCompareFunc compare)
    : m_impl(new ZEPSysSimpleHashTableImpl()) {
  m_impl->hash = hash;
  m_impl->compare = compare;
  // At least one bucket must exist, because BucketOf takes the key modulo the bucket count.
  m_impl->buckets.resize(bucketCount > 0 ? static_cast<size_t>(bucketCount) : 1u);
}

ZEPSysSimpleHashTable::~ZEPSysSimpleHashTable() { delete m_impl; }

namespace {
// Inserts unless an equal entry is present; `inserted` tells which.
void* InsertEntry(ZEPSysSimpleHashTableImpl* m_impl, void* entry, bool& inserted) {
  inserted = false;
  if (!entry || !m_impl->hash || !m_impl->compare) return nullptr;
  unsigned int key = m_impl->hash(entry);
  if (void* present = m_impl->Find(entry, key)) return present;
  try {
    m_impl->BucketOf(key).push_back({entry, key});
    try {
      m_impl->order.push_back(entry);
    } catch (...) {
      // The node just pushed is still the last of its bucket, so pop_back undoes exactly this
      // insertion and leaves no entry that Get cannot reach.
      m_impl->BucketOf(key).pop_back();
      return nullptr;
    }
  } catch (...) {
    return nullptr;
  }
  inserted = true;
  return entry;
}
}  // namespace

void* ZEPSysSimpleHashTable::InsertAndReturn(void* entry) {
  bool inserted;
  return InsertEntry(m_impl, entry, inserted);
}

int ZEPSysSimpleHashTable::Insert(void* entry) {
  bool inserted;
  void* r = InsertEntry(m_impl, entry, inserted);
  if (!r) return -1;
  return inserted ? 1 : 0;
}

void* ZEPSysSimpleHashTable::Locate(const void* probe) const {
  if (!probe || !m_impl->hash || !m_impl->compare) return nullptr;
  return m_impl->Find(probe, m_impl->hash(probe));
}

// Matches on the stored key alone and calls neither callback, so entries that compare as different
// but share a key are reached from here through NextWithKey.
void* ZEPSysSimpleHashTable::KeyLocate(unsigned int key) const {
  for (const auto& n : m_impl->BucketOf(key))
    if (n.key == key) return n.entry;
  return nullptr;
}

void* ZEPSysSimpleHashTable::NextWithKey(const void* current) const {
  if (!current) return nullptr;
  // The node of `current` is found by identity in the chain of its stored
  // key: first in the bucket its hash names now (one chain, so that walking
  // a key stays cheap in a large table), then, for an entry whose hash the
  // caller changed since it was filed, in every bucket.
  auto nextIn = [&](const std::vector<ZEPSysSimpleHashTableImpl::Node>& bucket, bool& found) -> void* {
    for (size_t i = 0; i < bucket.size(); ++i) {
      if (bucket[i].entry != current) continue;
      found = true;
      unsigned int key = bucket[i].key;
      for (size_t j = i + 1; j < bucket.size(); ++j)
        if (bucket[j].key == key) return bucket[j].entry;
      return nullptr;
    }
    return nullptr;
  };
  if (m_impl->hash) {
    bool found = false;
    // The hash callback reads the object, so `current` must still be alive even if it has been
    // removed from the table.
    void* next = nextIn(m_impl->BucketOf(m_impl->hash(current)), found);
    if (found) return next;
  }
  for (const auto& bucket : m_impl->buckets) {
    for (size_t i = 0; i < bucket.size(); ++i) {
      if (bucket[i].entry != current) continue;
      unsigned int key = bucket[i].key;
      for (size_t j = i + 1; j < bucket.size(); ++j)
        if (bucket[j].key == key) return bucket[j].entry;
      return nullptr;
    }
  }
  return nullptr;
}

void* ZEPSysSimpleHashTable::Get(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_impl->order.size()) return nullptr;
  return m_impl->order[static_cast<size_t>(index)];
}

int ZEPSysSimpleHashTable::Size() const { return static_cast<int>(m_impl->order.size()); }

void* ZEPSysSimpleHashTable::Remove(const void* probe) {
  if (!probe || !m_impl->hash || !m_impl->compare) return nullptr;
  unsigned int key = m_impl->hash(probe);
  auto& bucket = m_impl->BucketOf(key);
  for (size_t i = 0; i < bucket.size(); ++i) {
    if (bucket[i].key == key && m_impl->compare(bucket[i].entry, probe) == 1) {
      void* e = bucket[i].entry;
      bucket.erase(bucket.begin() + static_cast<long>(i));
      // The list is searched by address, a walk linear in the number of entries.
      auto it = std::find(m_impl->order.begin(), m_impl->order.end(), e);
      if (it != m_impl->order.end()) m_impl->order.erase(it);
      return e;
    }
  }
  return nullptr;
}

void ZEPSysSimpleHashTable::RemoveAll() {
  for (auto& b : m_impl->buckets) b.clear();
  m_impl->order.clear();
}
