// Path lists, packing of file trees and unpacking.
#include "QVNSysArchivePath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "KT7ArchiveInternal.h"
#include "KT7WinTypes.h"
#include "QVNSysArchiveSerial.h"
#include "QVNSysList.h"
#include "ZEPThrLibraryManager.h"

namespace {

// Collects paths, packs the files and folders they name into one file, and unpacks such a file
// below a destination folder. Paths are added to a list first; attaching turns the list into a
// record array and works out the folder the paths share, which packing strips from each name. The
// packed file is a magic followed by entries, each a 4-byte size and a record of that size, with
// all numbers in the host's byte order. Unpacking checks each entry's numbers before using them
// and walks folders one part at a time without following links. Both directions run through 1 MiB
// buffers.
constexpr uint32_t kPackMagic = 0x00305543u;  // "CU0"
constexpr size_t kBufferSize = 1 << 20;

// A listed path: what the list owns for each added text.
struct PathElement {
  unsigned int index;
  int group;
  char* path;
  unsigned int size;
  unsigned char mark1;
  unsigned char mark2;
  unsigned short position;
  const char* start;
  const char* end;
};

class PathElementList : public QVNSysList {
 public:
  PathElementList() : QVNSysList(2, false) {}
  // The list is emptied here and not left to the base destructor, because during that one a
  // virtual call no longer reaches this class's DeleteItem.
  ~PathElementList() override { removeall(); }
  void DeleteItem(void* item) override {
    PathElement* e = static_cast<PathElement*>(item);
    delete[] e->path;
    delete e;
  }
};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// The records are null until the first attach, which also replaces the starting prefixLength.
// Their path pointers borrow the strings owned by the elements in paths, so the two must live and
// die together.
struct QVNSysArchivePathList {
  unsigned long long prefixLength = 260;
  unsigned long long totalSize = 0;
  QVNSysArchivePathRecord* records = nullptr;
  unsigned int recordCount = 0;
  PathElementList paths;
};

int QVNSysArchivePathListCreateA(QVNSysArchivePathList*& list) {
  list = new (std::nothrow) QVNSysArchivePathList;
  return list ? 0 : -1;
}

int QVNSysArchivePathListAddA(QVNSysArchivePathList* list, const char* path) {
  if (!list || !path) return -1;
  size_t n = std::strlen(path);
  PathElement* e = new (std::nothrow) PathElement{};
  char* copy = new (std::nothrow) char[n + 1];
  // Either allocation may have failed alone; deleting a null pointer does nothing, so both are
  // released without asking which.
  if (!e || !copy) {
    delete e;
    delete[] copy;
    return -1;
  }
  std::memcpy(copy, path, n + 1);
  e->index = static_cast<unsigned int>(list->paths.Count());
  e->group = -1;
  e->path = copy;
  // Only the lookup uses this text with '/' separators; the stored copy keeps the path as it was
  // given.
  std::string native(path);
  for (char& c : native)
    if (c == '\\') c = '/';
  struct stat st;
  // When the lookup fails, size keeps the 0 from the element's initialisation. A size that does
  // not fit is held at 0xFFFFFFFF.
  if (::stat(native.c_str(), &st) == 0)
    e->size = st.st_size >= 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<unsigned int>(st.st_size);
  e->start = path;
  e->end = path + n;
  // The list takes ownership only when Add succeeds, so on failure the element and its string are
  // freed here.
  if (FAILED(list->paths.Add(e))) {
    delete[] copy;
    delete e;
    return -1;
  }
  if (S_ISREG(st.st_mode)) list->totalSize += static_cast<unsigned long long>(st.st_size);
  return 0;
}

int QVNSysArchivePathListAttachToArrayA(QVNSysArchivePathRecord*& records, unsigned int& count,
                                        QVNSysArchivePathList* list) {
  if (!list || list->paths.Count() == 0) return -1;
  // The array is built once and then handed out again as it is. Paths added after the first attach
  // do not appear in it, so all adding has to come first.
  if (!list->records) {
    unsigned int n = static_cast<unsigned int>(list->paths.Count());
    QVNSysArchivePathRecord* array = new (std::nothrow) QVNSysArchivePathRecord[n]();
    if (!array) return -1;
    unsigned int i = 0;
    for (void* p = list->paths.GetFirst(); p && i < n; p = list->paths.GetNext(), ++i) {
      const PathElement* e = static_cast<const PathElement*>(p);
      // Borrowed, not copied: the pointer is good only until the list is deleted.
      array[i].path = e->path;
      array[i].size = e->size;
    }
    // The shared folder: for each pair of neighbours, the last separator
    // within their common leading characters. It starts above any path's
    // length (not at a fixed 260), so that deep trees keep whole names.
    unsigned long long prefix = ~0ull;
    auto lastSeparator = [](const char* s, size_t len) -> unsigned long long {
      // Gives the index of the last separator among the first len characters, or 0 when there is
      // none.
      for (size_t k = len; k > 0; --k)
        if (IsSeparator(s[k - 1])) return k - 1;
      return 0;
    };
    auto lower = [&](unsigned long long pos, const char* s) {
      // Only ever lowers the prefix, so the shortest shared folder of all pairs wins. A doubled
      // separator is stepped back over by one. The prefix is the index of the separator itself, so
      // the names cut there begin with it.
      if (pos < prefix) prefix = (pos > 0 && IsSeparator(s[pos - 1])) ? pos - 1 : pos;
    };
    if (n == 1) {
      // A single path loses its own folder: "/a/b/x" gives prefix 4 and the name "/x".
      lower(lastSeparator(array[0].path, std::strlen(array[0].path)), array[0].path);
    } else {
      // Comparing neighbours is enough, since what all paths share is the shortest of what each
      // pair shares. "/a/b" and "/a/b/x" have 4 characters in common with the last separator at 2,
      // so their names become "/b" and "/b/x". The two kinds of separator count as equal.
      for (unsigned int k = 0; k + 1 < n; ++k) {
        const char* a = array[k].path;
        const char* b = array[k + 1].path;
        size_t common = 0;
        while (a[common] && (a[common] == b[common] || (IsSeparator(a[common]) && IsSeparator(b[common])))) ++common;
        lower(lastSeparator(a, common), a);
      }
    }
    list->prefixLength = prefix;
    list->records = array;
    list->recordCount = n;
  }
  records = list->records;
  count = list->recordCount;
  return 0;
}

int QVNSysArchivePathListDeleteA(QVNSysArchivePathList*& list) {
  if (!list) return -1;
  // The strings behind the records go with the list, so any array obtained from the attach call is
  // invalid from here on.
  delete[] list->records;
  delete list;
  list = nullptr;
  return 0;
}

int QVNSysArchivePathPackArchivedSectionA() { return -1; }

int QVNSysArchivePathPackExpandableSectionCustomA(void*, QVNSysArchivePathRecord* records, unsigned int count) {
  if (!records || count == 0) return -1;
  for (unsigned int i = 0; i < count; ++i) {
    if (records[i].group != -1 || !records[i].path) continue;
    for (unsigned int j = i + 1; j < count; ++j) {
      if (records[j].size != records[i].size || !records[j].path) continue;
      int a = ::open(records[i].path, O_RDONLY | O_CLOEXEC);
      int b = ::open(records[j].path, O_RDONLY | O_CLOEXEC);
      if (a >= 0) ::close(a);
      if (b >= 0) ::close(b);
    }
  }
  return -1;
}

// --- packing ---

namespace {

typedef int (*ProgressCreate)(void** object, const WCHAR* title, int steps);
typedef int (*ProgressUpdate)(void* object, int step);
typedef int (*ProgressDelete)(void** object);

// Appends to the output through one large buffer, so that small records do
// not cost a system call each.
class OutputBuffer {
 public:
  // ok_ starts true and stays false after the first failed write, so later calls fail at once and
  // a chain of Put calls needs only one check at its end.
  explicit OutputBuffer(int fd) : fd_(fd), buffer_(kBufferSize) {}
  bool Put(const void* data, size_t n) {
    if (!ok_) return false;
    if (used_ + n > buffer_.size()) {
      if (!Flush()) return false;
      // A block larger than the whole buffer is written directly. The flush before it keeps the
      // bytes in order.
      if (n > buffer_.size()) {
        ok_ = kt7archive::WriteFully(fd_, data, n);
        if (ok_) position_ += n;
        return ok_;
      }
    }
    std::memcpy(buffer_.data() + used_, data, n);
    used_ += n;
    // The position counts buffered bytes too, so it tells where the next byte will land and not
    // how much has reached the file.
    position_ += n;
    return true;
  }
  bool Put32(uint32_t v) { return Put(&v, 4); }
  bool Flush() {
    if (ok_ && used_) ok_ = kt7archive::WriteFully(fd_, buffer_.data(), used_);
    used_ = 0;
    return ok_;
  }
  // Copies count bytes of `in` straight to the output; false when they do
  // not all come (the caller then takes the record back).
  bool CopyFrom(int in, unsigned long long count, bool& readFailed) {
    readFailed = false;
    // The copy below writes at the descriptor's own offset, so buffered bytes must go out first.
    // This also frees the buffer for CopyByReading.
    if (!Flush()) return false;
    while (count > 0) {
      size_t chunk = count > (1u << 30) ? (1u << 30) : static_cast<size_t>(count);
      // With null offsets the call uses and advances the offsets of both files, so after a partial
      // copy the next round, or the fallback by reading, goes on at the right place.
      ssize_t n = ::copy_file_range(in, nullptr, fd_, nullptr, chunk, 0);
      // These errors mean that the kernel cannot copy between this pair of files, so the chunk
      // goes through the buffer instead.
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        n = CopyByReading(in, chunk, readFailed);
        if (!ok_) return false;
      } else if (n < 0) {
        if (errno == EINTR) continue;
        readFailed = true;
        return false;
      }
      // 0 means the source ended before count bytes came. That is reported through readFailed
      // while ok_ stays true, which tells a bad source from a broken output.
      if (n <= 0) {
        readFailed = true;
        return false;
      }
      count -= static_cast<unsigned long long>(n);
      position_ += static_cast<unsigned long long>(n);
    }
    return true;
  }
  // Goes back to an earlier position, dropping what was written after it.
  bool Rewind(unsigned long long position) {
    used_ = 0;
    if (!ok_) return false;
    if (::ftruncate(fd_, static_cast<off_t>(position)) != 0 || ::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0)
      ok_ = false;
    position_ = position;
    return ok_;
  }
  unsigned long long Position() const { return position_; }
  bool Ok() const { return ok_; }
  unsigned char* Scratch() { return buffer_.data(); }

 private:
  ssize_t CopyByReading(int in, size_t chunk, bool& readFailed) {
    ssize_t n = kt7archive::ReadFully(in, buffer_.data(), chunk < buffer_.size() ? chunk : buffer_.size());
    if (n < 0) readFailed = true;
    // A write error clears ok_ and leaves readFailed alone; CopyFrom looks at ok_ right after the
    // call.
    if (n > 0 && !kt7archive::WriteFully(fd_, buffer_.data(), static_cast<size_t>(n))) ok_ = false;
    return n;
  }
  int fd_;
  std::vector<unsigned char> buffer_;
  size_t used_ = 0;
  unsigned long long position_ = 0;
  bool ok_ = true;
};

}  // namespace

int QVNSysArchivePathPackFileTreeCustomA(const char* output, QVNSysArchivePathList* list) {
  QVNSysArchivePathRecord* records = nullptr;
  unsigned int count = 0;
  // Attaching comes first because it also sets the prefixLength used below.
  if (!list || QVNSysArchivePathListAttachToArrayA(records, count, list) != 0 || count == 0 || !output) return -1;
  int fd = -1;
  if (QVNSysArchiveBinaryOpenWriteOnlyA(&fd, output) != 0) return -1;
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }

  // Progress display, when the suite's module is there.
  void* display[2] = {nullptr, nullptr};
  ProgressUpdate update = nullptr;
  ProgressDelete remove = nullptr;
  // The module's functions are looked up by name at run time. The second creation function is
  // tried only when the first is not found, and without either the packing runs with no display.
  auto create = reinterpret_cast<ProgressCreate>(
      ZEPThrLibraryManager::GetFunctionAddress("QVNSysProgressHandler", "QVNSysProgressHandlerCreateUIW"));
  if (!create)
    create = reinterpret_cast<ProgressCreate>(
        ZEPThrLibraryManager::GetFunctionAddress("QVNSysProgressHandler", "QVNSysProgressHandlerCreateSHW"));
  if (create) {
    update = reinterpret_cast<ProgressUpdate>(
        ZEPThrLibraryManager::GetFunctionAddress("QVNSysProgressHandler", "QVNSysProgressHandlerUpdate"));
    remove = reinterpret_cast<ProgressDelete>(
        ZEPThrLibraryManager::GetFunctionAddress("QVNSysProgressHandler", "QVNSysProgressHandlerDelete"));
    static const WCHAR kTitle[] = u"Work In Progress...";
    // A display that could not be created is set to null, which turns off the updates in the loop.
    if (create(&display[0], kTitle, static_cast<int>(count)) != 0) display[0] = nullptr;
  }

  int result = 0;
  OutputBuffer out(fd);
  if (!out.Put32(kPackMagic)) result = -1;
  const unsigned long long prefix = list->prefixLength;
  for (unsigned int i = 0; i < count && result == 0; ++i) {
    if (display[0] && update) update(display[0], static_cast<int>(i));
    const char* path = records[i].path;
    if (!path || !*path) continue;
    std::string native(path);
    for (char& c : native)
      if (c == '\\') c = '/';
    // The name normally keeps its leading separator, as in "/b/x"; SafeParts drops it when
    // unpacking. A path no longer than the prefix gives an empty name and is passed over.
    std::string relative = prefix < native.size() ? native.substr(prefix) : std::string();
    if (relative.empty() || relative.find('\0') != std::string::npos) continue;

    int in = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) continue;
    struct stat st;
    // Type and size are taken from the open descriptor, so they belong to the very file that is
    // read below. Anything but a regular file or a folder is passed over.
    if (::fstat(in, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
      ::close(in);
      continue;
    }
    const bool isFile = S_ISREG(st.st_mode);
    // The size is fixed here: a file that grows during packing is stored only up to this length.
    // Folders carry no data.
    const unsigned long long dataLength = isFile ? static_cast<unsigned long long>(st.st_size) : 0;
    // 17 is four 4-byte fields and the path's zero byte. The name "/x" with 5 data bytes gives 24.
    const unsigned long long total = 17ull + relative.size() + dataLength;
    if (total > 0xFFFFFFFFull) {
      // Record sizes are 32 bits: this file cannot be packed.
      ::close(in);
      result = -1;
      break;
    }
    const unsigned long long recordStart = out.Position();
    // The size is written twice, once as the entry's size and once as the record's own first
    // field; the unpacker requires both to agree. An entry of size 24 thus takes 28 bytes in the
    // file.
    bool ok = out.Put32(static_cast<uint32_t>(total)) && out.Put32(static_cast<uint32_t>(total)) &&
              out.Put32(isFile ? 0u : 1u) && out.Put32(static_cast<uint32_t>(relative.size() + 1)) &&
              out.Put(relative.c_str(), relative.size() + 1) && out.Put32(static_cast<uint32_t>(dataLength));
    if (ok && dataLength) {
      bool readFailed = false;
      // Small files go through the shared buffer, so that many of them cost one write; larger ones
      // are copied from descriptor to descriptor.
      if (dataLength <= 64 * 1024) {
        unsigned char small[64 * 1024];
        ssize_t n = kt7archive::ReadFully(in, small, static_cast<size_t>(dataLength));
        if (n != static_cast<ssize_t>(dataLength)) {
          readFailed = true;
          ok = false;
        } else {
          ok = out.Put(small, static_cast<size_t>(dataLength));
        }
      } else {
        ok = out.CopyFrom(in, dataLength, readFailed);
      }
      if (!ok && readFailed && out.Ok()) {
        // The file shrank or could not be read: it is passed over.
        ::close(in);
        if (!out.Rewind(recordStart)) result = -1;
        continue;
      }
    }
    ::close(in);
    if (!ok) result = -1;
  }
  // Whatever was packed is written out, also when the packing stopped on a
  // file too large for a record, so that the file ends after a whole entry;
  // nothing of an older, longer file stays after it.
  if (!out.Flush()) result = -1;
  if (out.Ok() && ::ftruncate(fd, static_cast<off_t>(out.Position())) != 0) result = -1;

  if (remove) {
    remove(&display[0]);
    remove(&display[1]);
  }
  if (QVNSysArchiveBinaryClose(&fd) != 0) {
    ::close(fd);
    return -1;
  }
  return result;
}

// --- unpacking ---

namespace {

// Reads the packed file through one large buffer.
class InputBuffer {
 public:
  // left_ starts at the file's size and falls as bytes are handed out, not as they are read into
  // the buffer.
  InputBuffer(int fd, unsigned long long size) : fd_(fd), left_(size), buffer_(kBufferSize) {}
  // Bytes of the file not yet taken.
  unsigned long long Left() const { return left_; }
  // Exactly n bytes, or false (the file is shorter than it claimed or a read
  // failed).
  bool Take(void* out, size_t n) {
    unsigned char* p = static_cast<unsigned char*>(out);
    // A request may span several refills. After false, part of it may already have been taken, so
    // the caller cannot go on reading.
    while (n > 0) {
      if (!Fill()) return false;
      size_t k = std::min(n, end_ - begin_);
      std::memcpy(p, buffer_.data() + begin_, k);
      begin_ += k;
      p += k;
      n -= k;
      left_ -= k;
    }
    return true;
  }
  // Hands n bytes to `sink` piece by piece (null sink: skipped).
  template <typename Sink>
  bool Pass(unsigned long long n, Sink sink) {
    while (n > 0) {
      if (!Fill()) return false;
      size_t k = static_cast<size_t>(std::min<unsigned long long>(n, end_ - begin_));
      // The sink gets a pointer into the buffer, which is valid only during the call.
      sink(buffer_.data() + begin_, k);
      begin_ += k;
      n -= k;
      left_ -= k;
    }
    return true;
  }

 private:
  bool Fill() {
    // Refills only when the buffer is used up, so unread bytes are never overwritten and true
    // means that at least one byte is there.
    if (begin_ < end_) return true;
    ssize_t n = kt7archive::ReadFully(fd_, buffer_.data(), buffer_.size());
    // The end of the file counts as a failure too, because callers ask only for bytes that should
    // still be there.
    if (n <= 0) return false;
    begin_ = 0;
    end_ = static_cast<size_t>(n);
    return true;
  }
  int fd_;
  unsigned long long left_;
  std::vector<unsigned char> buffer_;
  size_t begin_ = 0, end_ = 0;
};

// The parts of a record's path, or false when it could lead outside the
// destination.
bool SafeParts(const std::string& path, std::vector<std::string>& parts) {
  parts.clear();
  std::string part;
  auto flush = [&]() -> bool {
    // Empty parts are dropped, so leading and doubled separators do no harm: "/b//x" gives "b" and
    // "x".
    if (part.empty()) return true;
    if (part == "." || part == "..") return false;
    // A first part such as "C:" or "C:x" names a drive and is refused; later parts may hold a
    // colon.
    if (parts.empty() && part.size() >= 2 && part[1] == ':' &&
        ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z')))
      return false;
    parts.push_back(part);
    part.clear();
    return true;
  };
  for (char c : path) {
    if (c == '\0') return false;
    if (IsSeparator(c)) {
      if (!flush()) return false;
    } else {
      part.push_back(c);
    }
  }
  // The last part has no separator behind it and is added here. A path of nothing but separators
  // has no parts and is refused.
  return flush() && !parts.empty();
}

// Opens the folder of the record's last part below the destination, never
// through a link; with `create`, missing folders are made. -1 when it cannot
// be opened, -2 when a part of the way is a link.
int OpenParent(int root, const std::vector<std::string>& parts, size_t depth, bool create) {
  // Works on a duplicate, so that the loop can close each folder as it moves on and root stays
  // open. The caller owns the descriptor returned, also at depth 0.
  int fd = ::dup(root);
  for (size_t i = 0; fd >= 0 && i < depth; ++i) {
    // One part is opened at a time, relative to the folder already held, because O_NOFOLLOW guards
    // only the last part of a path.
    int next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create && ::mkdirat(fd, parts[i].c_str(), 0777) == 0)
      next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      struct stat st;
      // The failed open does not say clearly whether a link was in the way, so the entry itself is
      // looked at without following it.
      bool link = ::fstatat(fd, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      ::close(fd);
      return link ? -2 : -1;
    }
    ::close(fd);
    fd = next;
  }
  return fd;
}

// kSkipped writes nothing and does not change the result. kRefused makes the final result -1 but
// lets later records go on. kFailed stops the unpacking after the current record.
enum class Outcome { kDone, kSkipped, kRefused, kFailed };

}  // namespace

int QVNSysArchiveUnpackA(const char* destination, const char* packedTree) {
  if (!destination || !packedTree) return -1;
  int fd = -1;
  if (QVNSysArchiveBinaryOpenReadOnlyA(&fd, packedTree) != 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  InputBuffer in(fd, static_cast<unsigned long long>(st.st_size));
  uint32_t magic = 0;
  // The magic is compared as a host-order number, so a file packed with the other byte order is
  // turned away here.
  if (!in.Take(&magic, 4) || magic != kPackMagic) {
    ::close(fd);
    return -1;
  }
  std::string dest(destination);
  for (char& c : dest)
    if (c == '\\') c = '/';
  // A destination that is missing takes nothing; the records are still read.
  int root = dest.empty() ? -1 : ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  int result = 0;
  bool refused = false;
  int cachedParent = -1;  // the folder of the last file written
  std::string cachedKey;
  std::vector<std::string> parts;
  std::string path;
  while (result == 0) {
    if (in.Left() == 0) break;  // the end of the file after a whole entry
    uint32_t size = 0;
    if (in.Left() < 4 || !in.Take(&size, 4)) {
      result = -1;
      break;
    }
    // An entry of size 0 has no record behind it; the next size follows directly.
    if (size < 1) continue;
    // The stated size must be there before anything of it is read.
    if (size > in.Left()) {
      result = -1;
      break;
    }
    unsigned long long blobLeft = size;
    uint32_t head[3];
    // 16 bytes are the four numeric fields. Three are read now, and the data length comes after
    // the path.
    bool valid = size >= 16 && in.Take(head, 12);
    if (size >= 16 && !valid) {
      result = -1;
      break;
    }
    if (valid) blobLeft -= 12;
    const uint32_t total = valid ? head[0] : 0, type = valid ? head[1] : 0, pathField = valid ? head[2] : 0;
    // At least 4 bytes are left here, so the subtraction cannot wrap; they are reserved for the
    // data length. For an entry of 24 with the name "/x", 12 bytes are left and the path field 3
    // is within 8.
    valid = valid && total == size && (type == 0 || type == 1) && pathField > 0 && pathField <= blobLeft - 4;
    uint32_t dataLength = 0;
    if (valid) {
      path.resize(pathField);
      if (!in.Take(&path[0], pathField) || !in.Take(&dataLength, 4)) {
        result = -1;
        break;
      }
      blobLeft -= pathField + 4ull;
      // What is left must be exactly the data: in the entry of 24, 12 - 3 - 4 = 5.
      valid = path[pathField - 1] == '\0' && dataLength == blobLeft;
      path.resize(pathField - 1);
    }
    if (!valid) {
      // Not one record: passed over.
      if (!in.Pass(blobLeft, [](const unsigned char*, size_t) {})) result = -1;
      continue;
    }
    Outcome outcome = Outcome::kSkipped;
    int out = -1;
    if (root < 0) {
      outcome = Outcome::kSkipped;
    } else if (!SafeParts(path, parts)) {
      outcome = Outcome::kRefused;
    } else if (type == 1) {
      // Missing folders on the way are made for a folder record. If the parent still cannot be
      // opened, the record stays skipped.
      int parent = OpenParent(root, parts, parts.size() - 1, true);
      if (parent == -2) outcome = Outcome::kRefused;
      if (parent >= 0) {
        const char* name = parts.back().c_str();
        if (::mkdirat(parent, name, 0777) == 0 || errno == EEXIST) {
          // EEXIST does not tell what is there, so the name is opened as a folder without
          // following links; a file or a link of that name is refused.
          int d = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          outcome = d >= 0 ? Outcome::kDone : Outcome::kRefused;
          if (d >= 0) ::close(d);
        }
        ::close(parent);
      }
    } else {
      // Files of one folder come one after another: its descriptor is kept
      // for the next record.
      std::string folderKey;
      for (size_t i = 0; i + 1 < parts.size(); ++i) (folderKey += parts[i]) += '/';
      if (cachedParent < 0 || folderKey != cachedKey) {
        if (cachedParent >= 0) ::close(cachedParent);
        // Nothing is created for a file: its folder must exist already or come from an earlier
        // record, otherwise the file is skipped.
        cachedParent = OpenParent(root, parts, parts.size() - 1, false);
        cachedKey = folderKey;
      }
      int parent = cachedParent >= 0 ? cachedParent : -1;
      if (cachedParent == -2) outcome = Outcome::kRefused;
      // Both error values become -1, so the next file tries the folder again even when its key is
      // the same.
      if (cachedParent < 0) cachedParent = -1;
      if (parent >= 0) {
        // O_TRUNC is left out on purpose: an existing file keeps its content until the checks
        // below have passed.
        out = ::openat(parent, parts.back().c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        struct stat os;
        if (out < 0) {
          // With O_NOFOLLOW, ELOOP means that the name itself is a link. Other errors only skip
          // the file.
          outcome = errno == ELOOP ? Outcome::kRefused : Outcome::kSkipped;
        } else if (::fstat(out, &os) != 0 || !S_ISREG(os.st_mode) || os.st_nlink > 1) {
          // A hard link would carry the write to a file elsewhere.
          ::close(out);
          out = -1;
          outcome = Outcome::kRefused;
        } else if (os.st_size > 0 && ::ftruncate(out, 0) != 0) {
          // (Only an old file is cut: truncating a new one would make the
          // file system flush it at close.)
          ::close(out);
          out = -1;
          outcome = Outcome::kFailed;
        } else {
          outcome = Outcome::kDone;
        }
      }
    }
    bool writeFailed = false;
    // The data is read even when nothing is written, because the next entry starts right behind
    // it. After a write error the rest is still consumed but no longer written.
    bool read = in.Pass(dataLength, [&](const unsigned char* p, size_t n) {
      if (out >= 0 && !writeFailed && !kt7archive::WriteFully(out, p, n)) writeFailed = true;
    });
    // Closing can report a write error that was held back until now, so it counts as a failed
    // write.
    if (out >= 0 && ::close(out) != 0) writeFailed = true;
    if (!read) {
      result = -1;
      break;
    }
    if (outcome == Outcome::kRefused) refused = true;
    // The loop ends after this record. Files already unpacked stay, and so does the partly written
    // one.
    if (outcome == Outcome::kFailed || writeFailed) result = -1;
  }
  if (cachedParent >= 0) ::close(cachedParent);
  if (root >= 0) ::close(root);
  if (QVNSysArchiveBinaryClose(&fd) != 0) {
    ::close(fd);
    return -1;
  }
  // One refused record is enough for -1, even when all the others were unpacked.
  return refused ? -1 : result;
}
