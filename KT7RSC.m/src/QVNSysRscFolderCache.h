#pragma once
// What the folders behind an install root hold, so that an open walking
// many roots and search directories learns that a loose file is missing
// without asking the system once per candidate path.
//
// A folder is listed once; the kernel's change notification (inotify)
// watches the folder and every folder between its anchor (the install
// root, or the current directory for paths relative to it) and itself, and
// any change that can add or remove a name there empties every cache of
// the process before the next open consults it. So an open sees exactly
// what a system call would have seen, with these exceptions, where the
// cache simply is not used and the open asks the system as before: names
// and folders outside printable ASCII, names holding a separator, folders
// with a ".." component, relative roots, folders that cannot be watched
// (no inotify, watch limit reached, no read right) and file systems whose
// changes the kernel may not report (network and user-space file systems).
// Moving or replacing a folder above an anchor is not watched.
//
// A cache answers "may hold" or "does not hold"; "may hold" always leads
// to the real open, so a stale or failed listing can only cost time.
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

class QVNSysRscFolderCache {
 public:
  enum Base {
    kUnderRoot = 0,        // root + "\" + directory
    kUnderCurrentDir = 1,  // directory relative to the current directory
    kAbsolute = 2,         // the directory as given
  };

  QVNSysRscFolderCache();
  QVNSysRscFolderCache(const QVNSysRscFolderCache&) = delete;
  QVNSysRscFolderCache& operator=(const QVNSysRscFolderCache&) = delete;

  // The process-wide state of what was seen to change, taken once at the
  // start of an open (one non-blocking read of the notification queue
  // when something is watched). The open passes it to every MayHold.
  static uint64_t Sync();
  // Forgets every folder of every cache (files are known to have been
  // added or removed in a way the watches may not see).
  static void InvalidateAll();

  // The key of a name for MayHold, and whether the cache can answer for it
  // at all.
  static bool NameCacheable(const std::string& name);
  static uint64_t NameKey(const std::string& name);

  // False only when the folder is known not to hold the name. `anchor` is
  // the root text (kUnderRoot) or the current directory (kUnderCurrentDir,
  // system form); `directory` is the search directory as given (may be
  // empty).
  bool MayHold(uint64_t generation, Base base, const std::string& anchor, const std::string& directory,
               uint64_t nameKey);
  // The same for many folders at once (one lock for all): each probe gets
  // its answer in `mayHold`.
  struct Probe {
    Base base;
    const std::string* anchor;
    const std::string* directory;
    bool mayHold;
  };
  void MayHold(uint64_t generation, uint64_t nameKey, Probe* probes, size_t count);

 private:
  // Which listed folders hold a name, by the name's key: one probe per
  // open answers for every folder of the search path (a set per folder
  // would cost a cache miss per folder).
  class NameIndex {
   public:
    void Clear();
    void Add(uint64_t key, uint32_t folder);
    // The first cell of the key's folders (0: none).
    uint32_t Find(uint64_t key) const;
    bool Holds(uint32_t cell, uint32_t folder) const;

   private:
    struct Slot {
      uint64_t key;   // 0: empty (key 0 is stored as 1)
      uint32_t head;  // cell index + 1
    };
    struct Cell {
      uint32_t folder;
      uint32_t next;  // cell index + 1, 0 at the end
    };
    void Grow();
    std::vector<Slot> m_slots;
    std::vector<Cell> m_cells;
    size_t m_used = 0;
  };
  struct Folder {
    bool known = false;  // false: the cache cannot answer for this folder
    bool exists = false;
    uint32_t id = 0;
  };
  struct Listing {
    Folder folder;
    std::vector<uint64_t> keys;
  };
  Listing Fill(uint64_t generation, Base base, const std::string& anchor, const std::string& directory);
  // Under the shared lock: false when a folder is not listed yet.
  bool Answer(uint64_t generation, uint64_t nameKey, Probe* probes, size_t count) const;
  // Under the exclusive lock: lists what is missing, then answers.
  void AnswerFilling(uint64_t generation, uint64_t nameKey, Probe* probes, size_t count);

  std::shared_mutex m_mutex;
  const uint64_t m_id;   // tells caches apart in the threads' memos
  uint64_t m_epoch = 0;  // counts the times the folders were forgotten
  uint64_t m_generation = 0;
  std::string m_currentDir;  // the current directory the kUnderCurrentDir folders were listed in
  std::unordered_map<std::string, Folder> m_folders[3];
  NameIndex m_names;
  uint32_t m_nextId = 0;
};
