// Directory listings of search-path positions: from the bundle's listing
// entry of that directory, or else from the disk; cached per position.
#include <string>
#include <vector>

#include "KT7RSCInternal.h"
#include "QVNSysRsc.h"
#include "QVNSysRscErrors.h"
#include "QVNSysRscInternal.h"
#include "QVNSysRscPathFunctions.h"
#include "QVNSysTrace.h"

namespace {

// Swaps in one atomic step, so of two threads replacing the same slot each gets a different old
// pointer and none is deleted twice.
void* ExchangeHandle(void*& slot, void* value) { return __atomic_exchange_n(&slot, value, __ATOMIC_ACQ_REL); }

// Both kinds of slash become the handler's separator: with header H and separator S, "snd/ui"
// gives "HsndSui". An empty directory gives the header alone.
std::string ListingName(const QVNSysBundleHandlerImpl& handler, const std::string& dir) {
  std::string out = handler.GetListFileHeader();
  const std::string sep = handler.GetListFileSeparator();
  for (char c : dir) {
    if (c == '\\' || c == '/')
      out += sep;
    else
      out += c;
  }
  return out;
}

// The names of a listing entry: [count 4][length 4][bytes]...; E_FAIL for a
// count that the content cannot hold.
HRESULT ParseListing(const std::string& content, QVNSysRscListFilesItemImpl* item) {
  if (content.size() < 4) return E_FAIL;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(content.data());
  int count = static_cast<int>(kt7rsc::LoadU32(p));
  // Each name needs at least its 4 length bytes, so 20 bytes of content can hold at most 4 names.
  // This bounds the count before memory is reserved for it.
  if (count < 0 || static_cast<size_t>(count) > (content.size() - 4) / 4) return E_FAIL;
  if (count == 0) return S_OK;
  HRESULT hr = item->AllocListNb(count);
  if (FAILED(hr)) return hr;
  size_t at = 4;
  // A listing cut short keeps the names read so far and still succeeds. `at` never passes the end,
  // so the subtractions cannot wrap: one 5-byte name in 13 bytes moves it from 4 to exactly 13.
  for (int i = 0; i < count; ++i) {
    if (content.size() - at < 4) break;
    size_t length = kt7rsc::LoadU32(p + at);
    if (content.size() - at - 4 < length) break;
    item->AddFilePath(ZEPUnicodeString(content.data() + at + 4, static_cast<int>(length)));
    at += 4 + length;
  }
  return S_OK;
}

}  // namespace

// Looks for a directory's listing entry in the open bundles. Positions run through all directories
// of the first root, then those of the next: with two roots and three directories, position 4 is
// the second directory of the second root. A null position tries them in turn until one is found.
HRESULT QVNSysRscOpenForListingFilesEx(void** context, void*& slot, QVNSysRscSearchPathImpl* searchPath, int* position,
                                       ZEPUnicodeString* listingName) {
  if (!context) {
    void** built = nullptr;
    QVNSysRscBuildDefaultContext(&built);
    context = built;
  }
  delete static_cast<QVNSysRscHandle*>(ExchangeHandle(slot, nullptr));
  // The slot has been emptied by now, so the caller is not left with a deleted handle.
  if (!context) return E_FAIL;
  // Filled privately, then handed to the caller (reset when nothing was
  // found).
  QVNSysRscHandle* h = new QVNSysRscHandle();
  int counter = 0, visits = 0;
  HRESULT result = E_FAIL;
  bool found = false;
  std::string name;
  for (int i = 0; context[i] && !found; ++i) {
    auto* entry = static_cast<QVNSysRscInstallPathEntry*>(context[i]);
    QVNSysRscListSearchPath* dirs = nullptr;
    if (!searchPath || FAILED(searchPath->Get(dirs))) continue;
    std::vector<std::string> directories;
    for (void* p = dirs->GetFirst(); p; p = dirs->GetNext()) directories.emplace_back(static_cast<const char*>(p));
    // An empty search path still stands for one directory, the root itself.
    if (directories.empty()) directories.emplace_back();
    for (const std::string& raw : directories) {
      if (position && counter != *position) {
        ++counter;
        ++visits;
        continue;
      }
      std::string dir = QVNSysStripCurrentDirPrefix(ZEPUnicodeString(raw.c_str())).GetUTF8();
      if (!entry->handler.GetIsOpen()) {
        ++counter;
        ++visits;
        continue;
      }
      name = ListingName(entry->handler, dir);
      QVNSysIndexEntry* e = nullptr;
      result = entry->handler.GetIndexForName(e, ZEPUnicodeString(name.c_str()), nullptr);
      ++counter;
      ++visits;
      if (result == S_OK) {
        if (entry->trace) entry->trace->Info("  Open in bundle : %s", name.c_str());
        h->kind = 0;
        h->entry = e;
        // Points into the context's own entry, so the handle must not be used after the context is
        // freed.
        h->handler = &entry->handler;
        found = true;
        break;
      }
    }
    if (entry->trace) entry->trace->Warning("Max Supported search paths reached for %s !", name.c_str());
    if (listingName) *listingName = ZEPUnicodeString(name.c_str());
  }
  // Receives the number of positions passed, the one that was found included: a hit at position 4
  // returns 5.
  if (position) *position = visits;
  // The handle is handed over even when nothing was found, so the caller must close it after a
  // failure as well.
  delete static_cast<QVNSysRscHandle*>(ExchangeHandle(slot, h));
  return result;
}

// A null context with S_OK is passed on as it is, and the Ex form then builds one.
HRESULT QVNSysRscOpenForListingFiles(void*& handle, QVNSysRscSearchPathImpl* searchPath, int* position,
                                     ZEPUnicodeString* listingName) {
  void** context = nullptr;
  if (FAILED(QVNSysRscChooseContext(context))) return E_FAIL;
  return QVNSysRscOpenForListingFilesEx(context, handle, searchPath, position, listingName);
}

HRESULT QVNSysRscSearchPathImpl::GetListFiles(QVNSysRscListFilesItem*& item, int position) {
  void** context = nullptr;
  if (FAILED(QVNSysRscChooseContext(context))) return E_FAIL;
  return GetListFiles(context, item, position);
}

// Fills the cached item of a position from a bundle's listing entry, or else from the folder on
// disk. `out` is set before the lookup, so it can point to an item without names even when an
// error is returned.
HRESULT QVNSysRscSearchPathImpl::GetListFiles(void** context, QVNSysRscListFilesItem*& out, int position) {
  if (!m_cache || position < 0) return E_FAIL;
  QVNSysRscListFilesItemImpl* item = CacheItem(position);
  if (!item) return E_FAIL;
  out = item;
  if (item->HasNames()) return S_OK;
  // A position past the last directory is no error: the caller gets its item unfilled.
  if (position >= GetCount()) return S_OK;

  int mapped = MapPosition(position);
  const char* dirText = m_directories ? m_directories->GetAt(mapped) : nullptr;
  std::string dir = QVNSysStripCurrentDirPrefix(ZEPUnicodeString(dirText ? dirText : "")).GetUTF8();
  for (char& c : dir)
    if (c == '\\') c = '/';

  void* handle = nullptr;
  int at = mapped;
  ZEPUnicodeString listingName;
  HRESULT hr = QVNSysRscOpenForListingFilesEx(context, handle, this, &at, &listingName);
  QVNSysPath folder(dir.c_str());
  // Only S_OK leaves an entry in the handle; any other result has nothing to read and goes on to
  // the disk.
  if (hr == S_OK) {
    auto* h = static_cast<QVNSysRscHandle*>(handle);
    // Count 0 asks for the whole content, so the buffer must have its full size beforehand.
    std::string content(static_cast<size_t>(h->entry->GetRawSize()), '\0');
    hr = QVNSysRscReadContent(h, content.data(), 0);
    if (SUCCEEDED(hr)) hr = ParseListing(content, item);
  } else {
    hr = E_FAIL;
    // Not listed in a bundle: the directory on disk, under the first root
    // that has it when it is relative.
    if (Classify(dir) == 0 && context) {
      for (int i = 0; context[i]; ++i) {
        auto* entry = static_cast<QVNSysRscInstallPathEntry*>(context[i]);
        // Without a root text the candidate would be relative and depend on the current directory.
        if (entry->rootText.IsEmpty()) continue;
        QVNSysPath candidate(entry->rootText);
        if (!dir.empty()) candidate.Append(ZEPUnicodeString(dir.c_str()));
        if (candidate.IsDirectory()) {
          folder = candidate;
          break;
        }
      }
    }
    // A relative directory found under no root is still relative here, and is refused even if the
    // current directory happens to contain it.
    if (folder.IsDirectory() && Classify(folder.ToString().GetUTF8()) != 0) {
      std::vector<ZEPUnicodeString> names;
      for (const QVNSysPath& p : folder)
        if (p.IsFile()) names.push_back(p.GetName());
      // An existing folder without files is a success with no names.
      hr = S_OK;
      if (!names.empty() && SUCCEEDED(item->AllocListNb(static_cast<int>(names.size()))))
        for (const ZEPUnicodeString& n : names) item->AddFilePath(n);
    }
  }
  // Needed on both paths, since the open fills the handle on failure too.
  QVNSysRscClose(handle);
  if (SUCCEEDED(hr)) {
    // The order in which a directory is read is not defined, so the names are sorted before they
    // are handed out.
    item->Sort();
    item->SetFolderPath(folder);
    return S_OK;
  }
  return hr == QVN_E_RSC_NOTFOUND ? E_FAIL : hr;
}

// The item pointer is checked here because it is passed on as a reference, which cannot be tested
// for null further down.
HRESULT QVNSysRscListFilesInSearchPathEx(void** context, QVNSysRscListFilesItem** item, QVNSysRscSearchPath& sp,
                                         int position) {
  if (!item || !sp.GetSearchPathImpl()) return E_FAIL;
  return sp.GetSearchPathImpl()->GetListFiles(context, *item, position);
}

HRESULT QVNSysRscListFilesInSearchPath(QVNSysRscListFilesItem** item, QVNSysRscSearchPath& sp, int position) {
  if (!item || !sp.GetSearchPathImpl()) return E_FAIL;
  return sp.GetSearchPathImpl()->GetListFiles(*item, position);
}
