// File security descriptors as a block of this layer's own:
//   0  "KT7S"
//   4  total length of the block (32-bit, host order, as every field)
//   8  parts present: 1 owner, 2 group, 4 permissions, 8 access ACL
//  12  owner uid   16  group gid   20  permission bits (07777)
//  24  length of the ACL   28  the ACL in libacl's external form
// The permissions and the ACL together are the discretionary part.
#include "KT7WinFilePrivate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <acl/libacl.h>
#include <sys/acl.h>

#include <cerrno>
#include <cstring>
#include <vector>

using namespace kt7file;

namespace {

constexpr uint32_t kPartOwner = 1, kPartGroup = 2, kPartMode = 4, kPartAcl = 8;
constexpr size_t kHeaderSize = 28;
constexpr uint32_t kMaxAcl = 1u << 20;

// Seven 4-byte fields without padding. It is copied with memcpy in both directions, so the
// caller's block needs no alignment.
struct Header {
  char magic[4];
  uint32_t size;
  uint32_t parts;
  uint32_t uid;
  uint32_t gid;
  uint32_t mode;
  uint32_t aclSize;
};
static_assert(sizeof(Header) == kHeaderSize, "descriptor header layout");

}  // namespace

extern "C" BOOL GetFileSecurityW(LPCWSTR path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd, DWORD length,
                                 LPDWORD needed) {
  if (path == nullptr || needed == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string p = KT7SystemPath(path);
  struct stat st;
  if (p.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  if (stat(p.c_str(), &st) != 0) return FailErrno(errno);
  Header hdr;
  std::memcpy(hdr.magic, "KT7S", 4);
  hdr.parts = 0;
  // Zeroed so that no stray stack bytes reach the caller; the parts field tells whether a zero uid
  // means root or was not asked for.
  hdr.uid = hdr.gid = hdr.mode = hdr.aclSize = 0;
  if (info & OWNER_SECURITY_INFORMATION) {
    hdr.parts |= kPartOwner;
    hdr.uid = st.st_uid;
  }
  if (info & GROUP_SECURITY_INFORMATION) {
    hdr.parts |= kPartGroup;
    hdr.gid = st.st_gid;
  }
  std::vector<char> aclBytes;
  if (info & DACL_SECURITY_INFORMATION) {
    hdr.parts |= kPartMode;
    hdr.mode = st.st_mode & 07777;
    // A result of 1 means entries beyond owner, group and other; without them the permission bits
    // say everything. An error, as on a file system without ACLs, counts as none.
    if (acl_extended_file(p.c_str()) == 1) {
      acl_t acl = acl_get_file(p.c_str(), ACL_TYPE_ACCESS);
      if (!acl) return FailErrno(errno);
      ssize_t n = acl_size(acl);
      if (n > 0 && (size_t)n <= kMaxAcl) {
        aclBytes.resize((size_t)n);
        if (acl_copy_ext(aclBytes.data(), acl, n) < 0) aclBytes.clear();
      }
      acl_free(acl);
      if (!aclBytes.empty()) {
        hdr.parts |= kPartAcl;
        hdr.aclSize = (uint32_t)aclBytes.size();
      }
    }
  }
  hdr.size = (uint32_t)(kHeaderSize + aclBytes.size());
  *needed = hdr.size;
  // The size is already stored here, so a first call with a null buffer learns it: 28 without an
  // ACL, 72 with one of 44 bytes.
  if (sd == nullptr || length < hdr.size) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(sd, &hdr, kHeaderSize);
  if (!aclBytes.empty()) std::memcpy(static_cast<char*>(sd) + kHeaderSize, aclBytes.data(), aclBytes.size());
  return TRUE;
}

extern "C" BOOL SetFileSecurityW(LPCWSTR path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd) {
  if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (sd == nullptr) return Fail(ERROR_INVALID_SECURITY_DESCR);
  Header hdr;
  std::memcpy(&hdr, sd, kHeaderSize);
  // No length comes with sd, so the caller must pass at least the 28 header bytes, and the fields
  // are checked against one another: an ACL of 44 bytes needs a size of 72 and the ACL bit set.
  if (std::memcmp(hdr.magic, "KT7S", 4) != 0 || hdr.aclSize > kMaxAcl || hdr.size != kHeaderSize + hdr.aclSize ||
      ((hdr.parts & kPartAcl) != 0) != (hdr.aclSize != 0))
    return Fail(ERROR_INVALID_SECURITY_DESCR);
  std::string p = KT7SystemPath(path);
  if (p.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return FailErrno(errno);

  acl_t acl = nullptr;
  // A part is applied only when info asks for it and the block has it; otherwise it is passed over
  // without an error.
  bool dacl = (info & DACL_SECURITY_INFORMATION) && (hdr.parts & kPartMode);
  if (dacl && (hdr.parts & kPartAcl)) {
    // Decoded before the file is touched, so an ACL refused here changes nothing.
    acl = acl_copy_int(static_cast<const char*>(sd) + kHeaderSize);
    if (!acl || acl_valid(acl) != 0) {
      if (acl) acl_free(acl);
      return Fail(ERROR_INVALID_SECURITY_DESCR);
    }
  }
  // To chown, -1 means leave alone. An id that already matches stays -1, so restoring an unchanged
  // owner needs no privilege.
  uid_t uid = (uid_t)-1;
  gid_t gid = (gid_t)-1;
  if ((info & OWNER_SECURITY_INFORMATION) && (hdr.parts & kPartOwner) && hdr.uid != st.st_uid) uid = hdr.uid;
  if ((info & GROUP_SECURITY_INFORMATION) && (hdr.parts & kPartGroup) && hdr.gid != st.st_gid) gid = hdr.gid;
  if ((uid != (uid_t)-1 || gid != (gid_t)-1) && chown(p.c_str(), uid, gid) != 0) {
    // Saved first because acl_free may change errno.
    int err = errno;
    if (acl) acl_free(acl);
    return FailErrno(err);
  }
  if (dacl) {
    // The owner change above may have cleared set-id bits: permissions last.
    if (chmod(p.c_str(), hdr.mode & 07777) != 0) {
      int err = errno;
      if (acl) acl_free(acl);
      return FailErrno(err);
    }
    // A mode of 0640 becomes the three entries rw-, r-- and ---, which replace the file's longer
    // list.
    if (!acl && acl_extended_file(p.c_str()) == 1) acl = acl_from_mode(hdr.mode & 0777);  // drop extra entries
    if (acl) {
      // Follows chmod because, on a file with an extended ACL, chmod sets the mask instead of the
      // owning group's entry; this call writes the entries themselves.
      int rc = acl_set_file(p.c_str(), ACL_TYPE_ACCESS, acl);
      int err = errno;
      acl_free(acl);
      if (rc != 0) return FailErrno(err);
    }
  }
  return TRUE;
}
