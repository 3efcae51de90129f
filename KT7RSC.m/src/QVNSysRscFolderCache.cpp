/*
 * Remembers which names the folders of a search path hold, so that an open can skip system calls
 * for files that are not there. An open calls Sync once, which reads the pending change events and
 * returns a generation, then passes that number to MayHold. MayHold tries Answer under a shared
 * lock and falls back to AnswerFilling under the exclusive one, where Fill sets the watches and
 * reads the directory. Watcher and generation are shared by the whole process, listings belong to
 * one cache. A relevant change raises the generation, and a cache drops its folders when next
 * asked with the newer number.
 */
#include "QVNSysRscFolderCache.h"

#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "KT7RSCInternal.h"
#include "QVNSysPath.h"
#include "ZEPUnicodeString.h"

namespace {

constexpr size_t kBatch = 64;  // probes answered under one lock

// Changes that can add or remove a name in a watched folder, or the
// folder itself.
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// For anchor /srv/a and directory b/c, the watch on /srv/a counts only "b", the one on /srv/a/b
// only "c", and /srv/a/b/c is the leaf. A new file /srv/a/x therefore empties nothing.
struct WatchInfo {
  bool leaf = false;                         // a listed folder: every name counts
  std::unordered_set<std::string> children;  // a folder on the way: only these names count
};

// One notification queue for the process: any change that matters empties
// every cache (the next open refills what it needs).
struct Watcher {
  std::mutex mutex;
  int fd = -1;
  // Starts above the 0 of a new cache, so the first question to a cache goes through the filling
  // path.
  uint64_t generation = 1;
  bool forkHandlers = false;
  std::unordered_map<int, WatchInfo> watches;

  // Under the mutex.
  void Reset() {
    // Closing the queue drops its watches and unread events. The map goes with it, because a new
    // queue gives out its own watch numbers and old entries would then describe the wrong folders.
    if (fd >= 0) close(fd);
    fd = -1;
    watches.clear();
    ++generation;
  }
};

Watcher& TheWatcher() {
  static Watcher* w = new Watcher();  // never freed: opens may run until exit
  return *w;
}

// A child made by fork would read the parent's queue and take events the
// parent needs: it drops its copy and starts afresh.
void ForkPrepare() { TheWatcher().mutex.lock(); }
void ForkParent() { TheWatcher().mutex.unlock(); }
// Runs with the mutex taken by ForkPrepare. Closing the descriptor here leaves the parent's queue
// working, and the raised generation makes the copied caches list their folders again in the
// child.
void ForkChild() {
  Watcher& w = TheWatcher();
  w.Reset();
  w.mutex.unlock();
}

bool PrintableAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// The file system's form of a path text, exactly as the open would use it.
std::string SystemForm(const std::string& text) {
  if (text.empty()) return std::string();
  return QVNSysPath(ZEPUnicodeString(text.c_str())).GetSystemPath();
}

// kMissing covers a path that is absent or not a directory; kFailed means that no lasting answer
// can be built on this path.
enum WatchResult { kWatched, kMissing, kFailed };

WatchResult Watch(uint64_t generation, const std::string& path, bool leaf, const std::string& child) {
  Watcher& w = TheWatcher();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (generation != w.generation) return kFailed;  // something changed since the open began
  if (w.fd < 0) {
    if (!w.forkHandlers) {
      // Handlers cannot be taken back once registered, so the flag outlives Reset and keeps them
      // from being added twice.
      if (pthread_atfork(&ForkPrepare, &ForkParent, &ForkChild) != 0) return kFailed;
      w.forkHandlers = true;
    }
    // Non-blocking, since Sync reads until the queue is empty while holding the mutex and would
    // otherwise wait there for the next change.
    w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.fd < 0) return kFailed;
  }
  int wd = inotify_add_watch(w.fd, path.c_str(), kWatchMask);
  if (wd < 0) return errno == ENOENT || errno == ENOTDIR ? kMissing : kFailed;
  // The kernel returns the same number for a folder that is watched already, so a folder can be a
  // leaf for one listing and on the way for another. The details are added to, not replaced.
  WatchInfo& info = w.watches[wd];
  if (leaf)
    info.leaf = true;
  else
    info.children.insert(child);
  return kWatched;
}

// Whether one event can change what a cache answers. Under the mutex.
bool Matters(Watcher& w, const inotify_event& e) {
  // These are tested before the lookup: an overflow event carries no valid watch number, and after
  // it, or after the loss of a watch, changes may have gone unseen.
  if (e.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) return true;
  auto it = w.watches.find(e.wd);
  if (it == w.watches.end()) return false;
  if (it->second.leaf) return true;
  if (e.len == 0) return true;
  return it->second.children.count(std::string(e.name)) != 0;
}

}  // namespace

uint64_t QVNSysRscFolderCache::Sync() {
  Watcher& w = TheWatcher();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (w.fd < 0) return w.generation;
  // Aligned for the event headers read in place, and large enough for many events with their names
  // per read.
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    ssize_t n = read(w.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN means the queue is drained and nothing in it mattered, so the listings still hold.
      // After other errors events may be lost, and everything is forgotten.
      if (errno != EAGAIN) w.Reset();
      return w.generation;
    }
    if (n == 0) {
      w.Reset();
      return w.generation;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const inotify_event* e = reinterpret_cast<const inotify_event*>(buffer + at);
      if (Matters(w, *e)) {
        // One relevant event is enough: Reset closes the queue, so the events behind it need no
        // reading.
        w.Reset();
        return w.generation;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

void QVNSysRscFolderCache::InvalidateAll() {
  Watcher& w = TheWatcher();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.Reset();
}

bool QVNSysRscFolderCache::NameCacheable(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || !PrintableAscii(name)) return false;
  return name.find_first_of("/\\") == std::string::npos;
}

// Listings and opens must both take their keys from here, since only the keys are stored and
// compared. Two names sharing a key can turn a "no" into "may hold", not the reverse.
uint64_t QVNSysRscFolderCache::NameKey(const std::string& name) {
  // FNV-1a: a collision only makes the open ask the system.
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

void QVNSysRscFolderCache::NameIndex::Clear() {
  m_slots.clear();
  m_cells.clear();
  m_used = 0;
}

// Doubles the table and places each key anew, because its position depends on the mask. The size
// stays a power of two, as the masks need; the cells are untouched, since slots refer to them by
// index.
void QVNSysRscFolderCache::NameIndex::Grow() {
  std::vector<Slot> old;
  old.swap(m_slots);
  m_slots.assign(old.empty() ? 1024 : old.size() * 2, Slot{0, 0});
  size_t mask = m_slots.size() - 1;
  for (const Slot& o : old) {
    if (o.key == 0) continue;
    size_t at = o.key & mask;
    while (m_slots[at].key != 0) at = (at + 1) & mask;
    m_slots[at] = o;
  }
}

void QVNSysRscFolderCache::NameIndex::Add(uint64_t key, uint32_t folder) {
  if (key == 0) key = 1;
  // Keeps the table at most half full, so a search always meets an empty slot and ends: with 1024
  // slots and 512 keys in use, the next Add doubles it. It must come before the slot is looked up,
  // as Grow replaces the slots.
  if ((m_used + 1) * 2 > m_slots.size()) Grow();
  size_t mask = m_slots.size() - 1;
  size_t at = key & mask;
  while (m_slots[at].key != 0 && m_slots[at].key != key) at = (at + 1) & mask;
  Slot& slot = m_slots[at];
  if (slot.key == 0) {
    slot.key = key;
    slot.head = 0;
    ++m_used;
  }
  // New cells go to the front of the key's chain. Folder 1 and then folder 2 under one key give
  // cells {1,0} and {2,1} with head 2, so Holds visits folder 2 first and then folder 1.
  m_cells.push_back(Cell{folder, slot.head});
  slot.head = static_cast<uint32_t>(m_cells.size());
}

uint32_t QVNSysRscFolderCache::NameIndex::Find(uint64_t key) const {
  if (m_slots.empty()) return 0;
  if (key == 0) key = 1;
  size_t mask = m_slots.size() - 1;
  // Slots are not removed one by one, so an empty slot proves that the key was not stored further
  // on.
  for (size_t at = key & mask;; at = (at + 1) & mask) {
    if (m_slots[at].key == key) return m_slots[at].head;
    if (m_slots[at].key == 0) return 0;
  }
}

bool QVNSysRscFolderCache::NameIndex::Holds(uint32_t cell, uint32_t folder) const {
  for (; cell != 0; cell = m_cells[cell - 1].next)
    if (m_cells[cell - 1].folder == folder) return true;
  return false;
}

// Watches are set before the directory is read, so a change made during the reading leaves an
// event for the next Sync. An unknown result is stored by the caller too, and the folder is not
// tried again until the cache forgets its folders.
QVNSysRscFolderCache::Listing QVNSysRscFolderCache::Fill(uint64_t generation, Base base, const std::string& anchor,
                                                         const std::string& directory) {
  Listing unknown;
  if (!PrintableAscii(anchor) || !PrintableAscii(directory)) return unknown;
  std::string sysAnchor, sysFolder;
  if (base == kUnderRoot) {
    sysAnchor = SystemForm(anchor);
    sysFolder = directory.empty() ? sysAnchor : SystemForm(anchor + "\\" + directory);
  } else if (base == kUnderCurrentDir) {
    sysAnchor = anchor;
    std::string sysDirectory = SystemForm(directory);
    if (!sysDirectory.empty() && sysDirectory[0] == '/') return unknown;  // not relative after all
    sysFolder = sysDirectory.empty() ? sysAnchor : sysAnchor + "/" + sysDirectory;
  } else {
    // The folder is its own anchor here: it alone is watched, and if it is missing the result is
    // unknown, as nothing above it would report its creation.
    sysFolder = SystemForm(directory);
    sysAnchor = sysFolder;
  }
  if (sysAnchor.empty() || sysAnchor[0] != '/') return unknown;
  // The folder must lie at or below the anchor. For anchor /srv/app the text /srv/application has
  // the same beginning, but is refused because an "l" follows instead of a slash.
  if (sysFolder.compare(0, sysAnchor.size(), sysAnchor) != 0 ||
      (sysFolder.size() > sysAnchor.size() && sysFolder[sysAnchor.size()] != '/' && sysAnchor.back() != '/'))
    return unknown;

  // The folders between the anchor and the listed one.
  std::vector<std::string> parts;
  // Anchor /srv/app and folder /srv/app/./de//img give the parts "de" and "img"; empty and "."
  // parts name no folder of their own.
  for (size_t at = sysAnchor.size(); at < sysFolder.size();) {
    size_t end = sysFolder.find('/', at);
    if (end == std::string::npos) end = sysFolder.size();
    std::string part = sysFolder.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return unknown;
    parts.push_back(part);
  }
  struct statfs fs;
  if (statfs(sysAnchor.c_str(), &fs) != 0 || !kt7rsc::LocalFileSystem(fs.f_type)) return unknown;

  std::string path = sysAnchor;
  // Goes from the anchor downwards, one round more than there are parts, the last being the listed
  // folder. Each parent is watched for the next name before that name is tried, so its creation in
  // between is not missed.
  for (size_t i = 0; i <= parts.size(); ++i) {
    bool leaf = i == parts.size();
    WatchResult r = Watch(generation, path, leaf, leaf ? std::string() : parts[i]);
    if (r == kFailed || (r == kMissing && i == 0)) return unknown;
    if (r == kMissing) {
      // The folder above is watched for this name: the folder is known not
      // to be there until it is made.
      Listing missing;
      missing.folder.known = true;
      return missing;
    }
    if (!leaf) {
      if (path.back() != '/') path += '/';
      path += parts[i];
    }
  }
  DIR* d = opendir(sysFolder.c_str());
  if (!d) {
    if (errno != ENOENT && errno != ENOTDIR) return unknown;
    Listing missing;
    missing.folder.known = true;
    return missing;
  }
  Listing listed;
  // readdir returns null both at the end and on an error, and only errno tells them apart. A
  // partial listing would deny names that exist, so it is discarded.
  errno = 0;
  while (struct dirent* e = readdir(d)) listed.keys.push_back(NameKey(e->d_name));
  bool complete = errno == 0;
  closedir(d);
  if (!complete) return unknown;
  listed.folder.known = true;
  listed.folder.exists = true;
  return listed;
}

namespace {

std::atomic<uint64_t> g_cacheIds{0};

// The folders one thread found last for one cache and one list of probes:
// an open along the same search path as the one before takes them without
// looking each directory up again. Valid while the cache's epoch holds
// (folders, once listed, only go all together).
struct ProbeMemo {
  uint64_t cache = 0;
  uint64_t epoch = 0;
  std::vector<int> bases;
  std::vector<std::string> anchors, directories;
  size_t count = 0;
};

// Compares the texts, not the pointers, since a caller's strings may change or move between opens.
bool SameProbes(const ProbeMemo& m, const QVNSysRscFolderCache::Probe* probes, size_t count) {
  if (m.count != count) return false;
  for (size_t i = 0; i < count; ++i)
    if (m.bases[i] != probes[i].base || m.directories[i] != *probes[i].directory || m.anchors[i] != *probes[i].anchor)
      return false;
  return true;
}

}  // namespace

// Ids start at 1, so an unused memo with cache 0 matches no cache. They are not reused, unlike the
// address of a destroyed cache.
QVNSysRscFolderCache::QVNSysRscFolderCache() : m_id(++g_cacheIds) {}

// Returns false without touching the probes when the generation is newer, the current directory
// differs or a folder is not listed; the caller then takes the exclusive lock.
bool QVNSysRscFolderCache::Answer(uint64_t generation, uint64_t nameKey, Probe* probes, size_t count) const {
  if (generation < m_generation) {
    // An open that began before the last change: it asks the system.
    for (size_t i = 0; i < count; ++i) probes[i].mayHold = true;
    return true;
  }
  if (generation != m_generation || count > kBatch) return false;
  struct Memo {
    ProbeMemo probes;
    std::vector<Folder> folders;
  };
  // Per thread, so readers sharing the lock can write them. A ninth list of probes replaces the
  // oldest memo.
  static thread_local Memo memos[8];
  static thread_local unsigned next = 0;
  Memo* memo = nullptr;
  for (Memo& m : memos)
    if (m.probes.cache == m_id && m.probes.epoch == m_epoch && SameProbes(m.probes, probes, count)) {
      memo = &m;
      break;
    }
  if (!memo) {
    Folder found[kBatch];
    for (size_t i = 0; i < count; ++i) {
      const Probe& p = probes[i];
      if (p.base == kUnderCurrentDir && m_currentDir != *p.anchor) return false;
      auto it = m_folders[p.base].find(*p.directory);
      if (it == m_folders[p.base].end()) return false;
      found[i] = it->second;
    }
    memo = &memos[next++ % 8];
    memo->probes.cache = m_id;
    memo->probes.epoch = m_epoch;
    memo->probes.count = count;
    memo->probes.bases.resize(count);
    memo->probes.anchors.resize(count);
    memo->probes.directories.resize(count);
    memo->folders.assign(found, found + count);
    for (size_t i = 0; i < count; ++i) {
      memo->probes.bases[i] = probes[i].base;
      memo->probes.anchors[i] = *probes[i].anchor;
      memo->probes.directories[i] = *probes[i].directory;
    }
  }
  // One lookup serves all probes; each folder then only searches the key's chain for its own id.
  uint32_t cell = m_names.Find(nameKey);
  for (size_t i = 0; i < count; ++i) {
    const Folder& f = memo->folders[i];
    probes[i].mayHold = !f.known || (f.exists && m_names.Holds(cell, f.id));
  }
  return true;
}

// Checks the generation again, because another thread may have refilled the cache between the
// release of the shared lock and the taking of this one.
void QVNSysRscFolderCache::AnswerFilling(uint64_t generation, uint64_t nameKey, Probe* probes, size_t count) {
  if (generation < m_generation) {
    for (size_t i = 0; i < count; ++i) probes[i].mayHold = true;
    return;
  }
  if (generation > m_generation) {
    for (auto& folders : m_folders) folders.clear();
    m_names.Clear();
    m_nextId = 0;
    // Makes the threads' memos invalid. Merely adding a folder needs no new epoch, as a memo holds
    // only folders that were listed already.
    ++m_epoch;
    m_generation = generation;
  }
  for (size_t i = 0; i < count; ++i) {
    Probe& p = probes[i];
    if (p.base == kUnderCurrentDir && m_currentDir != *p.anchor) {
      // Another current directory: everything is listed afresh.
      for (auto& folders : m_folders) folders.clear();
      m_names.Clear();
      m_nextId = 0;
      ++m_epoch;
      m_currentDir = *p.anchor;
      // Probes already handled are filled again below.
      i = static_cast<size_t>(-1);
      continue;
    }
    auto& folders = m_folders[p.base];
    auto it = folders.find(*p.directory);
    if (it == folders.end()) {
      Listing listing = Fill(generation, p.base, *p.anchor, *p.directory);
      listing.folder.id = ++m_nextId;
      for (uint64_t key : listing.keys) m_names.Add(key, listing.folder.id);
      it = folders.emplace(*p.directory, listing.folder).first;
    }
  }
  // Looked up only after all listings are in, since filling adds cells and moves the heads of
  // chains.
  uint32_t cell = m_names.Find(nameKey);
  for (size_t i = 0; i < count; ++i) {
    const Probe& p = probes[i];
    const Folder& f = m_folders[p.base].find(*p.directory)->second;
    probes[i].mayHold = !f.known || (f.exists && m_names.Holds(cell, f.id));
  }
}

// Splits long lists so that they fit Answer's fixed array: 150 probes are answered as 64, 64 and
// 22, each batch under its own lock.
void QVNSysRscFolderCache::MayHold(uint64_t generation, uint64_t nameKey, Probe* probes, size_t count) {
  for (; count > kBatch; probes += kBatch, count -= kBatch) MayHold(generation, nameKey, probes, kBatch);
  {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    if (Answer(generation, nameKey, probes, count)) return;
  }
  // The shared lock has ended with its block above; a shared_mutex cannot be upgraded, and asking
  // for both would deadlock.
  std::unique_lock<std::shared_mutex> lock(m_mutex);
  AnswerFilling(generation, nameKey, probes, count);
}

bool QVNSysRscFolderCache::MayHold(uint64_t generation, Base base, const std::string& anchor,
                                   const std::string& directory, uint64_t nameKey) {
  Probe probe{base, &anchor, &directory, true};
  MayHold(generation, nameKey, &probe, 1);
  return probe.mayHold;
}
