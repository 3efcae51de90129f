#pragma once
// Private to the transacted file lock bytes (not installed): what keeps a
// transaction on a local file safe across crashes of the process.
//
// While a transaction is open, the previous content lives under the backup
// name and the new content is written to the working file. A live
// transaction always holds a lock on its backup (a guard taken on the
// target before it is renamed) and on its working file (the handle of the
// working lock bytes). Open-file-description locks vanish with the process
// that held them, so a backup that nobody holds, of a target that is
// missing, is the trace of a process that died mid-transaction.
#include <string>
#include <vector>

#include "KT7Export.h"
#include "KT7WinTypes.h"

namespace zeptxn {

// The folder part of a path, up to and including its last '\' or '/'
// (empty when there is none), and the name after it.
size_t NameStart(const std::u16string& path);

// True when another open file description (of this or another live
// process) holds any byte-range lock on the file. A file that cannot be
// opened for the test counts as held: it is never touched on a guess.
bool HeldByOther(const std::u16string& path);

// A read lock on one guard byte of a file, kept while the object lives.
// The rename and delete of the file stay allowed (the guard is not the
// platform's in-use mark); only the stale-transaction test sees it.
class Guard {
 public:
  Guard() = default;
  ~Guard() { Release(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  bool Take(const std::u16string& path);  // false when the file cannot be opened or locked
  void Release();
  bool Held() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// Puts a file back under the name it had before this transaction moved it
// (never over an existing file). Unlike FileRename this does not wait for
// other holders of the file: an opener that reached the file by its old name
// just before it was moved loses nothing when that name comes back.
HRESULT RestoreName(const std::u16string& from, const std::u16string& to);
// Makes the file's data durable: S_OK or the converted system error.
HRESULT SyncFile(const std::u16string& path);
// Makes the folder's entries (renames, new names) durable.
HRESULT SyncFolder(const std::u16string& folder);
// Creates a new empty file readable by its owner only, exclusively, without
// following a link. S_OK or the converted system error.
HRESULT CreatePrivateFile(const std::u16string& path);
// True when a path names an existing entry (links not followed).
bool Exists(const std::u16string& path);

// Backups of `name` in `folder`: the names ".<32 hexadecimal digits>.<name>.bck",
// as full paths (folder text followed by the entry name).
std::vector<std::u16string> FindBackups(const std::u16string& folder, const std::u16string& name);
// The index of the most recently written file of a list (by modification
// time, then change time, in nanoseconds): of the backups that dead
// transactions left while the target is missing, the last committed
// content is the one written last. 0 for files that cannot be read.
size_t NewestFile(const std::vector<std::u16string>& paths);
// The working file that belongs to a backup path: the backup path less
// ".<name>.bck".
std::u16string WorkingFileOfBackup(const std::u16string& backup, const std::u16string& name);

// Test seam: called with the name of each step of a transaction as it is
// passed ("open.moved", "close.renamed", ...). Null (the default) does
// nothing. Crash tests use it to end a child process at a chosen step.
typedef void (*StepHook)(const char* step);
void Step(const char* step);

}  // namespace zeptxn

KT7_TEST_CAPI void ZEPFileLockBytes2SetStepHook(zeptxn::StepHook hook);
