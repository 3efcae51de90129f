/*
 * Brings the locally installed custo package in line with the one a server offers. The entry point
 * has CheckLocalCusto find the package zip, then GetWebCusto asks the server and, by the status,
 * keeps the package, removes it, or runs DownloadAndSetCusto and ExtractCusto. R is the folder
 * named by TUZRuntimeView, which holds the zips, and F is its win_b64 folder, which holds their
 * extracted files. The installed zip must stay in R, because its entry list is what tells later
 * which files to delete from F. The result is S_OK after a change, 1 when there was nothing to do,
 * and a failing HRESULT otherwise.
 */
#include "QVNSysKorbethTools.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "KT7WinInet.h"
#include "QVNSysCASTools.h"
#include "QVNSysPath.h"
#include "QVNSysTrace.h"
#include "QVNSysZipFile.h"
#include "ZEPBwkSystem.h"
#include "ZEPHttpClient.h"
#include "ZEPHttpDriver.h"

namespace fs = std::filesystem;

namespace {

// Tells the caller that the GET was answered by a login redirect, which is neither a package nor a
// transport error.
constexpr HRESULT kLoginPage = KT7_HR(0x803D0005u);
constexpr const char* kSource = "QVNSysKorbethTools.cpp";

// The handle is created once, at the first call, and then kept; the macros below test it for null
// at each use.
QVNSysTrace* Trace() {
  static QVNSysTrace* trace = QVNSysTraceCreate__("KorbethTools");
  return trace;
}

// The do/while makes the macro a single statement, so it can stand under an if without braces, as
// several calls below do.
#define KT_INFO(...)                                      \
  do {                                                    \
    if (QVNSysTrace* t_ = Trace()) t_->Info(__VA_ARGS__); \
  } while (0)
#define KT_WARN(...)                                         \
  do {                                                       \
    if (QVNSysTrace* t_ = Trace()) t_->Warning(__VA_ARGS__); \
  } while (0)
// Being a macro, it records the line of the place that reports the error.
#define KT_ERROR(...)                                                         \
  do {                                                                        \
    if (QVNSysTrace* t_ = Trace()) t_->Error(kSource, __LINE__, __VA_ARGS__); \
  } while (0)

std::string Join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

// "<a>_<b>_<c>": the third field (with its ".zip"), or empty when the name
// does not split into exactly three fields.
std::string VersionKey(const std::string& package) {
  // "A_B_12.zip" gives "12.zip"; "A_B.zip" and "A_B_C_12.zip" give an empty key.
  size_t first = package.find('_');
  if (first == std::string::npos) return {};
  size_t second = package.find('_', first + 1);
  if (second == std::string::npos || package.find('_', second + 1) != std::string::npos) return {};
  return package.substr(second + 1);
}

HRESULT RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) == 0) return S_OK;
  return HRESULT_FROM_WIN32(KT7Win32ErrorFromErrno(errno));
}

// An entry name that stays inside its folder: relative, no drive, no ".."
// segment, no empty text ('\' counts as a separator, as archives made on
// Windows write it).
bool SafeEntryName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  size_t start = 0;
  // Only a whole segment equal to ".." is refused: "a/../b" fails, "a..b" passes. A trailing
  // separator leaves start equal to the size, which compare accepts as an empty segment.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

// A file name the server gives for the package: a plain name of the root.
bool SafePackageName(const std::string& name) {
  if (name.empty() || name.find("..") != std::string::npos) return false;
  // The name is later joined to R, so separators must not pass. Testing the control range first
  // also keeps a zero byte away from strchr, which would match it with the end of its set.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || std::strchr("/\\\"<>|?*:", c)) return false;
  return true;
}

// True when no component of `relative` below `folder` is a symbolic link, so
// that working on folder/relative never leaves the folder.
bool NoLinkBelow(const std::string& folder, const std::string& relative) {
  // The path grows by one component per round: for "a/b" first folder/a is tested, then
  // folder/a/b, the last one included. The folder itself is not tested, and `relative` must use
  // '/' only.
  std::string path = folder;
  size_t start = 0;
  while (start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    path += "/" + relative.substr(start, end - start);
    struct stat st;
    // lstat looks at the link itself; stat would follow it and hide it from the next test.
    if (lstat(path.c_str(), &st) != 0) return true;  // nothing there yet
    if (S_ISLNK(st.st_mode)) return false;
    start = end + 1;
  }
  return true;
}

std::string Slashes(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// The entry names of a package; S_OK or the archive's error.
HRESULT ListEntries(QVNSysZipFile* zip, const std::string& package, std::vector<std::string>& out) {
  out.clear();
  // The zip object is opened and closed within this function, so the caller can use the same
  // object for another archive afterwards.
  HRESULT hr = zip->OpenZip(QVNSysPath(package.c_str()), QVNSYSZIP_MODE_READ, 0);
  if (FAILED(hr)) return hr;
  ZEPUnicodeString* names = nullptr;
  int count = 0;
  hr = zip->BrowseZip(names, count, nullptr, nullptr, nullptr);
  if (SUCCEEDED(hr))
    for (int i = 0; i < count; ++i) out.push_back(names[i].GetUTF8());
  // The array belongs to this function and is deleted on failure too; it is still null if
  // BrowseZip set nothing.
  delete[] names;
  // Closed whatever the browsing gave; an error of the browsing outranks one of the closing.
  HRESULT closed = zip->Close(0);
  return FAILED(hr) ? hr : closed;
}

std::unique_ptr<QVNSysZipFile> MakeZip(HRESULT& hr) {
  QVNSysZipFile* zip = nullptr;
  hr = QVNSysMakeZipFile(zip);
  // A success without an object becomes an error, so a caller that finds the pointer null has a
  // failing hr to return.
  if (SUCCEEDED(hr) && !zip) hr = E_OUTOFMEMORY;
  return std::unique_ptr<QVNSysZipFile>(zip);
}

// The status code of the last answer by its leading digits; -1 unread.
int StatusOf(ZEPHttpClient& client) {
  char* text = nullptr;
  LONGLONG length = 0;
  int status = -1;
  // atoi stops at the first character that is no digit, so "304 Not Modified" would give 304. The
  // test of the first digit keeps other text at -1 instead of atoi's 0.
  if (client.GetResponseHeaders(&text, &length, nullptr, HTTP_QUERY_STATUS_CODE, nullptr) == 0 && text &&
      text[0] >= '0' && text[0] <= '9')
    status = std::atoi(text);
  free(text);
  return status;
}

// Deletes from F the files that the zip R/package lists. Folders stay, since they may hold files
// of others. Bad arguments or an unreadable list fail; a file that is missing or cannot be deleted
// is only traced, and the rest goes on.
HRESULT RemoveZipFilesBeforeExtraction(const std::string& F, const std::string& R, const std::string& package,
                                       QVNSysZipFile* zip, bool warnIfMissing) {
  if (!fs::is_directory(F) || package.empty() || R.empty() || !zip) return E_INVALIDARG;
  std::vector<std::string> names;
  HRESULT hr = ListEntries(zip, Join(R, package), names);
  if (FAILED(hr)) return hr;
  for (const std::string& raw : names) {
    // An unsuitable name is skipped rather than failing the call, so the other files are still
    // removed.
    if (!SafeEntryName(raw)) continue;
    std::string name = Slashes(raw);
    while (!name.empty() && name.back() == '/') name.pop_back();
    // Deleting through a link would reach files outside F.
    if (name.empty() || !NoLinkBelow(F, name)) continue;
    std::string path = Join(F, name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (warnIfMissing)
        KT_WARN("QVNSysKorbethCustoRemoveZipFilesBeforeExtraction failed to retreive former element %s", path.c_str());
      continue;
    }
    if (S_ISDIR(st.st_mode)) continue;
    if (access(path.c_str(), W_OK) != 0) chmod(path.c_str(), 0744);
    HRESULT removed = RemoveFile(path);
    if (FAILED(removed))
      KT_ERROR("QVNSysKorbethCustoRemoveZipFilesBeforeExtraction failed to delete former file %s (%i)", path.c_str(),
               (int)removed);
  }
  return S_OK;
}

// The paths of `staging`, relative to it, folders before their content.
HRESULT StagedPaths(const std::string& staging, std::vector<std::string>& out) {
  std::error_code ec;
  // On an error the iterator becomes the end iterator, so ec is looked at after the loop;
  // otherwise a partial list would pass for a complete one.
  for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(fs::relative(it->path(), staging, ec).string());
    if (ec) break;
  }
  return ec ? HRESULT_FROM_WIN32(KT7Win32ErrorFromErrno(ec.value())) : S_OK;
}

// Whether every staged path can be placed under F without passing through
// a link there.
HRESULT CheckPlaces(const std::vector<std::string>& paths, const std::string& F) {
  for (const std::string& relative : paths) {
    if (!NoLinkBelow(F, relative)) {
      KT_ERROR("QVNSysKorbethCustoExtractCusto refuses to write through the link at %s", relative.c_str());
      return E_ACCESSDENIED;
    }
  }
  return S_OK;
}

// Moves every staged path to the same place under F, making folders as
// needed.
HRESULT MoveStagedFiles(const std::string& staging, const std::vector<std::string>& paths, const std::string& F) {
  std::error_code ec;
  for (const std::string& relative : paths) {
    fs::path source = fs::path(staging) / relative;
    fs::path target = fs::path(F) / relative;
    // symlink_status does not follow links, so a link is never taken for a folder. A folder is not
    // moved as a whole: the one in F is kept or created, and its content follows path by path,
    // which needs parents to come first in the list.
    if (fs::is_directory(fs::symlink_status(source))) {
      if (!fs::is_directory(fs::symlink_status(target))) fs::create_directory(target, ec);
      if (ec) return HRESULT_FROM_WIN32(KT7Win32ErrorFromErrno(ec.value()));
      continue;
    }
    // Replaces a file already there. rename works only within one file system; the staging folder
    // lies in R, next to F.
    fs::rename(source, target, ec);
    if (ec) return HRESULT_FROM_WIN32(KT7Win32ErrorFromErrno(ec.value()));
  }
  return S_OK;
}

// Installs the package downloaded to R/<download> under the name `package`:
// checked and extracted into a staging folder first; only then do the
// former package's files leave F, the new ones move in, and the package
// files take their places in R. On a failure the former package and its
// files stay, and the download is deleted.
HRESULT ExtractCusto(const std::string& F, const std::string& R, const std::string& former, const std::string& download,
                     const std::string& package) {
  // An empty `former` means a first installation. From here on each step runs only while hr is a
  // success, so a failure falls through to the common cleanup of the staging folder and the
  // download.
  if (!fs::is_directory(F) || R.empty() || package.empty()) return E_INVALIDARG;
  HRESULT hr;
  std::unique_ptr<QVNSysZipFile> zip = MakeZip(hr);
  if (!zip) return hr;
  std::string downloadPath = Join(R, download);

  std::vector<std::string> names;
  hr = ListEntries(zip.get(), downloadPath, names);
  if (SUCCEEDED(hr)) {
    // All names are checked before anything is extracted: one bad entry refuses the whole package.
    for (const std::string& n : names) {
      if (!SafeEntryName(n)) {
        KT_ERROR("QVNSysKorbethCustoExtractCusto refuses the package %s: entry %s leaves the folder", package.c_str(),
                 n.c_str());
        hr = E_ACCESSDENIED;
        break;
      }
    }
  }
  std::string staging;
  if (SUCCEEDED(hr)) {
    // The leading dot keeps CheckLocalCusto from taking a leftover for a package. mkdtemp writes
    // the final name over the X's, hence the writable buffer with its own terminating zero.
    std::string tmpl = Join(R, ".custo-staging-XXXXXX");
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) {
      staging = buf.data();
    } else {
      hr = HRESULT_FROM_WIN32(KT7Win32ErrorFromErrno(errno));
    }
  }
  if (SUCCEEDED(hr)) {
    hr = zip->OpenZip(QVNSysPath(downloadPath.c_str()), QVNSYSZIP_MODE_READ, 0);
    if (SUCCEEDED(hr)) {
      int count = 0;
      hr = zip->ExtractAll(QVNSysPath(staging.c_str()), 0x10, &count);
      // The archive is closed after a failed extraction too, and the first error is the one kept.
      HRESULT closed = zip->Close(0);
      if (SUCCEEDED(hr)) hr = closed;
    }
  }
  // The former package is replaced by a new file of the same name only
  // once everything is in place, and is not deleted then.
  bool sameName = former == package;
  std::vector<std::string> staged;
  if (SUCCEEDED(hr)) hr = StagedPaths(staging, staged);
  // Must come before the removal below, so that a link in the way stops the installation while F
  // is still untouched.
  if (SUCCEEDED(hr)) hr = CheckPlaces(staged, F);
  // Reads the entry list from the former zip, so it must run before the rename below, which
  // overwrites that zip when both names are equal.
  if (SUCCEEDED(hr) && !former.empty()) hr = RemoveZipFilesBeforeExtraction(F, R, former, zip.get(), true);
  if (SUCCEEDED(hr)) hr = MoveStagedFiles(staging, staged, F);
  // The zip gets its final name last, after its files have reached F.
  if (SUCCEEDED(hr) && std::rename(downloadPath.c_str(), Join(R, package).c_str()) != 0)
    hr = HRESULT_FROM_WIN32(KT7Win32ErrorFromErrno(errno));
  if (!staging.empty()) {
    std::error_code ec;
    // After the moves only the emptied folders are left here; after a failure, whatever was not
    // moved.
    fs::remove_all(staging, ec);
  }
  if (FAILED(hr)) {
    // A download that is already gone is no error here.
    if (FAILED(RemoveFile(downloadPath)) && errno != ENOENT)
      KT_ERROR("QVNSysKorbethCustoExtractCusto failed to delete new custo as robustness");
    return hr;
  }
  // With equal names the rename has already replaced the former zip, and deleting that name would
  // delete the new one.
  if (!former.empty() && !sameName) {
    HRESULT removed = RemoveFile(Join(R, former));
    if (FAILED(removed)) {
      KT_ERROR(
          "QVNSysKorbethCustoExtractCusto failed (%i) to delete the former custo (%s) even if the new one is "
          "extracted ",
          (int)removed, former.c_str());
      return removed;
    }
  }
  return S_OK;
}

// Downloads the answer body to a temporary file of R; `package` gets the
// name the server gives and `download` the temporary file's name.
HRESULT DownloadAndSetCusto(const std::string& R, ZEPHttpClient& client, std::string& package, std::string& download) {
  if (R.empty()) return E_INVALIDARG;
  char* text = nullptr;
  LONGLONG length = 0;
  int q = client.GetResponseHeaders(&text, &length, nullptr, HTTP_QUERY_CONTENT_DISPOSITION, nullptr);
  std::string disposition = text ? std::string(text) : std::string();
  free(text);
  // Everything after "filename=" (9 characters) is the name: "attachment; filename=A_B_12.zip"
  // gives "A_B_12.zip". The name is checked before any file is created.
  size_t at = disposition.size() > 1 ? disposition.find("filename=", 1) : std::string::npos;
  std::string name = at == std::string::npos ? std::string() : disposition.substr(at + 9);
  if (q != 0 || !SafePackageName(name)) {
    KT_ERROR("QVNSysKorbethCustoDownloadCusto no custo name found (result %d)", q);
    return E_FAIL;
  }
  std::string tmpl = Join(R, ".custo-download-XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return E_FAIL;
  // mkostemp creates the file for its owner alone. As this same file is later renamed to the
  // package, it is made readable for the others here.
  fchmod(fd, 0644);
  std::string path = buf.data();
  bool failed = false;
  // `end` is tested only at the top, so a piece that arrives together with the end mark is still
  // written.
  for (int end = 0; !end;) {
    LONGLONG size = 0;
    char* piece = nullptr;
    int rc = client.DownloadEx(ZEPHTTP_BODY_ONE_PIECE, &size, &piece, &end);
    if (rc != 0) {
      free(piece);
      KT_ERROR("QVNSysKorbethCustoDownloadAndSetCusto error chunk (%d)", rc);
      failed = true;
      break;
    }
    size_t done = 0;
    // write may take less than asked: if it takes 4096 of 10000 bytes, the next round goes on with
    // the remaining 5904. An interrupted call is repeated; any other stop leaves `done` short of
    // `size`, which the test after the loop reports.
    while (piece && size > 0 && done < (size_t)size) {
      ssize_t w = write(fd, piece + done, (size_t)size - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += (size_t)w;
    }
    free(piece);
    if (size > 0 && done != (size_t)size) {
      KT_ERROR("QVNSysKorbethCustoDownloadAndSetCusto error from file writting");
      failed = true;
      break;
    }
  }
  // Write errors may show only at fsync or close, so both count before the file is accepted as a
  // package.
  if (fsync(fd) != 0 && !failed) failed = true;
  if (close(fd) != 0) {
    KT_ERROR("QVNSysKorbethCustoDownloadAndSetCusto failed closing file");
    failed = true;
  }
  if (failed) {
    // A partial file does not stay in R, and `package` and `download` are left unset.
    unlink(path.c_str());
    return E_FAIL;
  }
  package = name;
  download = fs::path(path).filename().string();
  return S_OK;
}

HRESULT GetWebCusto(const std::string& serverUrl, const std::string& local, const std::string& F,
                    const std::string& R) {
  if (serverUrl.empty() || R.empty()) return E_INVALIDARG;
  std::string url = serverUrl + "/resources/custoResources/CustoResources";
  // Cuts the four characters of ".zip": "A_B_12.zip" is sent as "A_B_12".
  if (!local.empty()) url += "?currentCusto=" + local.substr(0, local.size() >= 4 ? local.size() - 4 : 0);

  ZEPHttpClient client(static_cast<const char*>(nullptr), 1, 1);
  int mode = 0x10000;
  // Each setup step runs only if the one before gave 0, so r holds the first error.
  int r = client.AddRequestHeaders("Cache-control: no-cache\r\n", HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA);
  if (r == 0)
    r = client.AddRequestHeaders("Accept: application/zip, application/octet-stream, application/json\r\n",
                                 HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA);
  if (r == 0) r = client.SetOptions(ZEPHTTP_OPTION_BODY_MODE, &mode, sizeof mode);
  if (r != 0) {
    KT_ERROR("QVNSysKorbethCustoGetWebCusto failed to initialize HttpClient (%i)", r);
    return E_FAIL;
  }
  int got = client.Get(url.c_str(), ZEPHTTP_FLAG_KEEP_CONNECTION, nullptr);
  // Read before `got` is looked at, since both outcomes below use the status.
  int status = StatusOf(client);
  if (got == 0) {
    // Comes before any use of the status: a login page also arrives with a successful GET and must
    // not be handled as a package.
    if (IsRedirectedForLogin(client)) return kLoginPage;
    if (status < 0) {
      KT_ERROR("QVNSysKorbethCustoGetWebCusto failed to retreive the HTTP status (%i)", status);
      return E_FAIL;
    }
    if (status == 304) {
      KT_INFO("QVNSysKorbethCustoGetWebCusto current custo is same as the web one, so nothing to do");
      return 1;
    }
    // Other statuses are taken to carry a package; DownloadAndSetCusto turns down an answer
    // without a usable file name before it writes anything.
    if (status != 204) {
      std::string package, download;
      HRESULT hr = DownloadAndSetCusto(R, client, package, download);
      if (FAILED(hr)) return hr;
      return ExtractCusto(F, R, local, download, package);
    }
    // Status 204 means that the server has no package, so a local one has to go.
    if (local.empty()) {
      KT_INFO("QVNSysKorbethCustoGetWebCusto web ok but no custo available and no custo localy, so nothing to do");
      return 1;
    }
    HRESULT hr;
    std::unique_ptr<QVNSysZipFile> zip = MakeZip(hr);
    if (!zip) {
      KT_ERROR(
          "QVNSysKorbethCustoGetWebCusto no more custo webside, need to remove the local one but failed to have "
          "zip handle");
      return hr;
    }
    // The extracted files go first, because their list is in the zip that the last step deletes. A
    // failure here is traced only, and the zip is deleted all the same.
    hr = RemoveZipFilesBeforeExtraction(F, R, local, zip.get(), true);
    KT_INFO("QVNSysKorbethCustoGetWebCusto no more custo webside, need to remove the local one (result %i)", (int)hr);
    return RemoveFile(Join(R, local));
  }
  if (local.empty()) {
    KT_ERROR("QVNSysKorbethCustoGetWebCusto unexpected error, HTTP GET returned %i", got);
    return E_FAIL;
  }
  // A 304 can also come with a nonzero result of Get; with a local package it still means
  // unchanged.
  if (status == 304) {
    KT_INFO("QVNSysKorbethCustoGetWebCusto current custo is same as the web one, so nothing to do");
    return 1;
  }
  if (status >= 0) {
    KT_ERROR("QVNSysKorbethCustoGetWebCusto unexpected HTTP code %i", status);
  } else {
    KT_ERROR("QVNSysKorbethCustoGetWebCusto failed to retreive the HTTP status (%i) of GET (which returned %i)", status,
             got);
  }
  return E_FAIL;
}

// Of several local packages the newest stays (its name in `package`, 0);
// the older ones are deleted. 1 with an empty name when none splits into
// three fields.
HRESULT PickNewest(std::vector<std::string> matches, const std::string& R, std::string& package) {
  // At least one match is required, since the first serves as the starting choice.
  if (R.empty() || matches.empty()) return E_INVALIDARG;
  std::string best = matches[0];
  for (size_t i = 1; i < matches.size(); ++i) {
    const std::string& m = matches[i];
    // A name without a key is neither chosen over another nor deleted.
    if (VersionKey(m).empty()) continue;
    if (VersionKey(best).empty()) {
      best = m;
      continue;
    }
    // Keys are compared as text: of "A_B_12.zip" and "A_B_13.zip" the first is deleted. With equal
    // keys the later one in the list stays.
    if (VersionKey(m) < VersionKey(best)) {
      RemoveFile(Join(R, m));
    } else {
      RemoveFile(Join(R, best));
      best = m;
    }
  }
  if (VersionKey(best).empty()) {
    package.clear();
    return 1;
  }
  package = best;
  return 0;
}

HRESULT CheckLocalCusto(const std::string& name, std::string& local, std::string& F, std::string& R) {
  local.clear();
  F.clear();
  R.clear();
  ZEPUnicodeString root;
  if (!QVNGetEnvInt("TUZRuntimeView", root) || root.IsEmpty()) {
    KT_WARN("QVNSysKorbethCustoCheckLocalCusto no TUZRuntimeView found");
    // This code is kept for the missing variable, as the entry point turns it into "nothing to
    // do".
    return E_ABORT;
  }
  std::string r = root.GetUTF8();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  std::string f = Join(r, "win_b64");
  if (!fs::is_directory(f)) {
    KT_WARN("QVNSysKorbethCustoCheckLocalCusto OS in TUZRuntimeView not found");
    return E_FAIL;
  }
  // Set before the search, so both folders are also valid when the result is 1 and a first package
  // is to be installed.
  F = f;
  R = r;
  // The name "X" gives "X_*_*.zip", an empty name "*_*_*.zip". A '*' also matches '_', so names of
  // more than three fields can match.
  std::string pattern = (name.empty() ? std::string("*") : name) + "_*_*.zip";
  std::vector<std::string> matches;
  std::error_code ec;
  for (fs::directory_iterator it(r, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    // Skips the dotted temporary files of a download as well as links and folders.
    if (file[0] == '.' || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (fnmatch(pattern.c_str(), file.c_str(), FNM_PERIOD) == 0) matches.push_back(file);
  }
  if (ec) {
    HRESULT hr = HRESULT_FROM_WIN32(KT7Win32ErrorFromErrno(ec.value()));
    KT_WARN("QVNSysKorbethCustoCheckLocalCusto finding pattern failed with %d", (int)hr);
    return hr;
  }
  if (matches.empty()) {
    KT_INFO("QVNSysKorbethCustoCheckLocalCusto no file matching pattern %s", pattern.c_str());
    return 1;
  }
  // A directory is read in no fixed order; sorting makes the choice of PickNewest repeatable.
  std::sort(matches.begin(), matches.end());
  // A single match is taken as it is, without a look at its fields.
  if (matches.size() == 1) {
    local = matches[0];
    return 0;
  }
  HRESULT hr = PickNewest(matches, r, local);
  return FAILED(hr) ? hr : (local.empty() ? 1 : 0);
}

}  // namespace

HRESULT QVNSysKorbethCustoUpdateCusto(const ZEPUnicodeString& serverUrl, const ZEPUnicodeString& name) {
  if (serverUrl.IsEmpty()) return E_INVALIDARG;
  Trace();
  std::string local, F, R;
  HRESULT hr = CheckLocalCusto(name.GetUTF8(), local, F, R);
  // Tested before FAILED, because E_ABORT is a failing code too.
  if (hr == E_ABORT) {
    KT_INFO("QVNSysKorbethCustoUpdateCusto no TUZRuntimeView found, so no custo");
    return 1;
  }
  if (FAILED(hr)) return hr;
  // Also reached when no local package was found (hr is 1): the server is then asked without a
  // current name.
  return GetWebCusto(serverUrl.GetUTF8(), local, F, R);
}
