/*
 * Keeps an ordered list of directories in one normalised spelling, together with a cache of
 * directory listings by position. A run of directories may be replaced by a single merged entry;
 * the list then gets shorter, while callers go on counting positions as before. The merged start
 * and count are what translate between the two, so they must be set whenever the list is rewritten
 * that way. The outer class only forwards to the implementation object, which owns both the list
 * and the cache.
 */
#include "QVNSysRscSearchPath.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "QVNStringView.h"
#include "QVNSysRscPathFunctions.h"

// --- QVNSysRscListSearchPath ---

QVNSysRscListSearchPath::QVNSysRscListSearchPath() : QVNSysList(2, false) {}

// The list is emptied here because, once the base destructor runs, virtual calls no longer reach
// this class's DeleteItem.
QVNSysRscListSearchPath::~QVNSysRscListSearchPath() { removeall(); }

void* QVNSysRscListSearchPath::CopyItem(void* item) {
  if (!item) return nullptr;
  std::string text(static_cast<const char*>(item));
  int length = static_cast<int>(text.size()), start = 0;
  // Nothing is moved: start and length now mark the wanted part of the local string, which is
  // copied out below. "\\?\c:/dir" gives start 4 and length 6.
  RemoveUNCHeader(text.data(), length, start);
  // Allocated with malloc because DeleteItem releases it with free; the two must be changed
  // together.
  char* copy = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (!copy) return nullptr;
  memcpy(copy, text.data() + start, static_cast<size_t>(length));
  copy[length] = 0;
  // A drive path takes '\' throughout ("c:/dir" as well as "c:\dir"), and
  // its drive letter in upper case.
  if (length > 2 && copy[1] == ':' && (copy[2] == '\\' || copy[2] == '/')) {
    char* p = copy;
    // RemoveUNCHeader raises the drive letter only before ":\", so "c:/dir" arrives here with a
    // small letter. After this call and the next line it reads "C:\dir".
    QVNSysConvertFromSlashToBSlash(p, length);
    if (copy[0] >= 'a' && copy[0] <= 'z') copy[0] = static_cast<char>(copy[0] - 'a' + 'A');
  }
  return copy;
}

void QVNSysRscListSearchPath::DeleteItem(void* item) { free(item); }

int QVNSysRscListSearchPath::CompareItem(void* stored, void* item) {
  // A null is different from everything, even from another null.
  if (!stored || !item) return 1;
  return strcmp(static_cast<const char*>(stored), static_cast<const char*>(item)) == 0 ? 0 : 1;
}

const char* QVNSysRscListSearchPath::GetAt(int index) {
  int i = 0;
  // A linear walk from the front. GetFirst and GetNext take no iterator, so do not call this in
  // the middle of another walk over the same list. A negative index matches nothing and gives
  // null.
  for (void* p = GetFirst(); p; p = GetNext(), ++i)
    if (i == index) return static_cast<const char*>(p);
  return nullptr;
}

// --- listing items ---

QVNSysRscListFilesItem::QVNSysRscListFilesItem() : m_count(0), m_folder(nullptr), m_names(nullptr), m_allocated(0) {}

QVNSysRscListFilesItem::~QVNSysRscListFilesItem() {
  delete[] m_names;
  delete m_folder;
}

QVNSysPath QVNSysRscListFilesItem::GetFolderPath() const { return m_folder ? *m_folder : QVNSysPath(); }

HRESULT QVNSysRscListFilesItemImpl::AllocListNb(int n) {
  if (n <= 0) return E_FAIL;
  // The old names are gone before the new array exists. If the allocation fails, m_allocated keeps
  // its old value, which is why AddFilePath tests m_names before it compares the count.
  delete[] m_names;
  m_names = new (std::nothrow) ZEPUnicodeString[static_cast<size_t>(n)];
  if (!m_names) return E_OUTOFMEMORY;
  m_allocated = n;
  return S_OK;
}

HRESULT QVNSysRscListFilesItemImpl::AddFilePath(const ZEPUnicodeString& name) {
  // m_count is both the number of names and the next free slot, so it must stay below m_allocated
  // for the write.
  if (!m_names || m_count >= m_allocated) return E_FAIL;
  m_names[m_count++] = name;
  return S_OK;
}

HRESULT QVNSysRscListFilesItemImpl::AddFilePath(const char* name) {
  if (!name) return E_FAIL;
  return AddFilePath(ZEPUnicodeString(name));
}

HRESULT QVNSysRscListFilesItemImpl::SetFolderPath(const QVNSysPath& folder) {
  if (!m_folder) m_folder = new QVNSysPath();
  *m_folder = folder;
  return S_OK;
}

int QVNSysRscListFilesItemImpl::Sort() {
  // An exchange sort over the filled slots only: after round i, slot i holds the smallest of the
  // names left. "c, a, b" becomes "a, c, b" and then "a, b, c". The cost grows with the square of
  // the count.
  if (!m_names) return 1;
  for (int i = 0; i < m_count; ++i)
    for (int j = i + 1; j < m_count; ++j)
      if (m_names[i].SortCompare(m_names[j]) > 0) std::swap(m_names[i], m_names[j]);
  return 0;
}

// --- the listing cache: one item per position asked, owned ---

class QVNSysRscListingCache : public QVNSysList {
 public:
  QVNSysRscListingCache() : QVNSysList(2, false) {}
  ~QVNSysRscListingCache() override { removeall(); }
  // A void pointer carries no type, so the cast must name the class that CacheItem creates.
  void DeleteItem(void* item) override { delete static_cast<QVNSysRscListFilesItemImpl*>(item); }
  // Listings are compared by address, not by content.
  int CompareItem(void* stored, void* item) override { return stored == item ? 0 : 1; }
};

// --- QVNSysRscSearchPathImpl ---

QVNSysRscSearchPathImpl::QVNSysRscSearchPathImpl()
    : m_directories(new QVNSysRscListSearchPath()),
      m_mergedStart(-1),
      m_mergedCount(0),
      m_cache(new QVNSysRscListingCache()) {}

QVNSysRscSearchPathImpl::~QVNSysRscSearchPathImpl() {
  delete m_directories;
  delete m_cache;
  m_mergedStart = -1;
}

HRESULT QVNSysRscSearchPathImpl::Add(const QVNSysPath& directory) {
  if (!m_directories) return E_FAIL;
  ZEPUnicodeString text = directory.ToString();
  QVNStringView<char> view(text);
  const char* narrow = view.Get();
  return narrow && SUCCEEDED(m_directories->AddText(narrow)) ? S_OK : E_FAIL;
}

HRESULT QVNSysRscSearchPathImpl::Add(const char* directory) {
  if (!m_directories || !directory) return E_FAIL;
  return SUCCEEDED(m_directories->AddText(directory)) ? S_OK : E_FAIL;
}

int QVNSysRscSearchPathImpl::AddEnvVariable(const char* text) {
  if (!text) return 0;
  std::string all(text);
  int taken = 0;
  size_t start = 0;
  for (;;) {
    size_t end = all.find(';', start);
    std::string piece = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // "a;;b;" is cut into "a", an empty piece and "b"; the empty piece in the middle goes to Add
    // like the others, and only the one after the last ';' is dropped.
    if (end == std::string::npos && piece.empty()) break;  // an empty last piece
    // The first refused piece ends the work; the pieces before it stay in the list and are
    // counted.
    if (FAILED(Add(piece.c_str()))) break;
    ++taken;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return taken;
}

HRESULT QVNSysRscSearchPathImpl::Get(QVNSysRscListSearchPath*& list) const {
  // Hands out the list itself, not a copy: changes made through it change this search path, and
  // the caller must not delete it.
  list = m_directories;
  return list ? S_OK : E_FAIL;
}

int QVNSysRscSearchPathImpl::GetCountInternal() const { return m_directories ? m_directories->Count() : 0; }

int QVNSysRscSearchPathImpl::GetCount() const {
  if (!m_directories) return 0;
  int n = m_directories->Count();
  if (m_mergedStart == -1) return n;
  // The merged block is one entry in the list but counts as m_mergedCount positions. Three entries
  // with a block of 3 give 3 - 1 + 3 = 5.
  return n - 1 + (m_mergedCount < 1 ? 1 : static_cast<int>(m_mergedCount));
}

int QVNSysRscSearchPathImpl::MapPosition(int position) const {
  // Positions before the merged block keep their place, those inside it
  // name the block, and those after it move back by what the block saved.
  if (m_mergedStart == -1 || position <= m_mergedStart) return position;
  // With a block starting at 1 and standing for 3 directories, positions 1, 2 and 3 all map to
  // entry 1, and position 4 maps to 4 - 3 + 1 = 2. A count of 0 is treated as 1, which leaves
  // positions unchanged.
  int count = m_mergedCount < 1 ? 1 : static_cast<int>(m_mergedCount);
  if (position < m_mergedStart + count) return m_mergedStart;
  return position - count + 1;
}

HRESULT QVNSysRscSearchPathImpl::GetSearchPath(QVNSysPath*& path, int position) const {
  if (!m_directories || !path) return E_FAIL;
  const char* text = m_directories->GetAt(MapPosition(position));
  // S_OK is returned without a text too, so a caller that needs to know whether the position
  // exists must check it against GetCount.
  if (text) *path = QVNSysPath(text);
  return S_OK;
}

QVNSysRscListFilesItemImpl* QVNSysRscSearchPathImpl::CacheItem(int position) {
  if (!m_cache || position < 0) return nullptr;
  // Items are appended until the position exists, so asking for position 3 of an empty cache
  // creates four empty items. The position is used as given, without MapPosition.
  while (m_cache->Count() <= position) {
    if (FAILED(m_cache->Add(new QVNSysRscListFilesItemImpl()))) return nullptr;
  }
  int i = 0;
  for (void* p = m_cache->GetFirst(); p; p = m_cache->GetNext(), ++i)
    if (i == position) return static_cast<QVNSysRscListFilesItemImpl*>(p);
  return nullptr;
}

// --- QVNSysRscSearchPath ---

QVNSysRscSearchPath::QVNSysRscSearchPath() : m_impl(new QVNSysRscSearchPathImpl()) {}
QVNSysRscSearchPath::~QVNSysRscSearchPath() { delete m_impl; }
