// The registry store: a tree of keys per root, kept in memory and in one
// JSON file (see KT7WinRegistry.h for the file's form and the rules).
#include "KT7WinRegistry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>

#include "KT7NeverDestroyed.h"
#include "KT7PlatformInternal.h"
#include "KT7WinBase.h"
#include "KT7WinError.h"

namespace {

using Json = nlohmann::ordered_json;
using kt7internal::EqualsNoCase;

// One registry value in decoded form. The type decides which of text, multi and bytes is in use;
// DataOf and MakeValue translate between these and the raw bytes a caller passes or expects.
struct Value {
  std::string name;
  DWORD type = REG_NONE;
  std::string text;                // REG_SZ, REG_EXPAND_SZ (UTF-8)
  std::vector<std::string> multi;  // REG_MULTI_SZ
  std::vector<uint8_t> bytes;      // every other type, as stored
};

// A key with its subkeys held by value, so that copying a Key copies the whole subtree. Adding or
// erasing a child can move its siblings, so a Key pointer must not be kept across such a change.
struct Key {
  std::string name;
  std::vector<Key> children;  // creation order
  std::vector<Value> values;  // creation order
  bool isVolatile = false;    // memory only
  bool system = false;        // the read-only operating-system values
  bool placeholder = false;   // made only to hold the system key: not written
  uint64_t lastWrite = 0;     // FILETIME ticks

  // Finds a direct child without regard to case, or null. Creating keys goes through this lookup
  // first, which keeps sibling names unique in that sense.
  Key* Child(const std::string& n) {
    for (auto& c : children)
      if (EqualsNoCase(c.name, n)) return &c;
    return nullptr;
  }
  // Null when there is no such value. The empty name is an ordinary name here and stands for the
  // key's default value.
  Value* Find(const std::string& n) {
    for (auto& v : values)
      if (EqualsNoCase(v.name, n)) return &v;
    return nullptr;
  }
  // True when this key or one anywhere below it is the system key. DeleteKeyOp asks this so that
  // removing an ancestor cannot take the system key with it.
  bool HoldsSystem() const {
    if (system) return true;
    for (const auto& c : children)
      if (c.HoldsSystem()) return true;
    return false;
  }
};

// The index is shared by three places: this table, Tree::roots and the result of RootIndex. The
// texts are also the top-level names in the JSON file, so changing one makes existing files fail
// in Merge.
const char* const kRootNames[2] = {"HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"};

// Copied as a whole by Change to try an operation out, which is why it holds values and no
// pointers.
struct Tree {
  Key roots[2];
};

// What an HKEY from this store points to. It keeps a path instead of a Key pointer because Change
// replaces the whole tree; each use walks the path again and finds out then whether the key still
// exists.
struct Handle {
  int root;
  std::vector<std::string> path;
  REGSAM sam;
};

// The state shared by all the registry functions. The mutex guards every other field, and helpers
// that take a Store& expect the caller to hold it already; locking it again inside them would
// deadlock.
struct Store {
  std::mutex mutex;
  bool loaded = false;
  bool corrupt = false;  // the file could not be read: never overwrite it
  std::string file;
  std::string overrideFile;  // from KT7RegistryUseStoreFile
  Tree tree;
  // The open handles. An HKEY is looked up here before it is dereferenced, so that an unknown or
  // closed one gives an error.
  std::set<Handle*> handles;
};

Store& TheStore() {
  static kt7text::NeverDestroyed<Store> s;  // never destroyed: usable during exit
  return *s;
}

// The current time as one 64-bit count of 100 ns ticks, the form kept in Key::lastWrite.
uint64_t Now() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
}

// The inverse of the joining in Now: the cast keeps the low 32 bits, the shift gives the high
// ones.
FILETIME ToFileTime(uint64_t t) { return FILETIME{(DWORD)t, (DWORD)(t >> 32)}; }

// Gives the index into Tree::roots, or -1 for anything else, be it an opened handle or a
// predefined key this store does not hold.
int RootIndex(HKEY key) {
  if (key == HKEY_CURRENT_USER) return 0;
  if (key == HKEY_LOCAL_MACHINE) return 1;
  return -1;
}

// The range Windows sets aside for predefined keys. Values in it are numbers, not pointers, so
// they must never be treated as a Handle.
bool IsPredefined(HKEY key) { return (uintptr_t)key >= 0x80000000u && (uintptr_t)key <= 0x8000000Fu; }

std::vector<std::string> SplitPath(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t bs = text.find('\\', start);
    std::string part = text.substr(start, bs == std::string::npos ? std::string::npos : bs - start);
    if (!part.empty()) out.push_back(part);
    if (bs == std::string::npos) break;
    start = bs + 1;
  }
  return out;
}

// Follows the path from root without creating anything; null as soon as one part is missing. An
// empty path gives root itself.
Key* Walk(Key& root, const std::vector<std::string>& path) {
  Key* k = &root;
  for (const auto& p : path) {
    k = k->Child(p);
    if (!k) return nullptr;
  }
  return k;
}

// --- value data in the two shapes of the API ---

std::vector<uint8_t> TextBytes(const std::string& utf8, bool wide) {
  // Encodes one text with its terminator, as UTF-16 or as UTF-8 bytes. The text ab takes 6 bytes
  // when wide and 3 when not.
  std::vector<uint8_t> out;
  if (wide) {
    std::u16string w = KT7Utf8ToUtf16(utf8.data(), utf8.size());
    w.push_back(0);
    out.resize(w.size() * 2);
    std::memcpy(out.data(), w.data(), out.size());
  } else {
    out.assign(utf8.begin(), utf8.end());
    out.push_back(0);
  }
  return out;
}

// Builds the bytes a caller sees from the stored form. Texts are encoded anew on each call, so a
// value set through the A form can be read through the W form and the other way round, and
// terminators are there even if the writer left them out.
std::vector<uint8_t> DataOf(const Value& v, bool wide) {
  switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return TextBytes(v.text, wide);
    case REG_MULTI_SZ: {
      // Each text carries its own terminator and an empty text closes the list: a and bc in narrow
      // form take 2 + 3 + 1 = 6 bytes.
      std::vector<uint8_t> out;
      for (const auto& s : v.multi) {
        auto b = TextBytes(s, wide);
        out.insert(out.end(), b.begin(), b.end());
      }
      auto end = TextBytes(std::string(), wide);  // the closing empty text
      out.insert(out.end(), end.begin(), end.end());
      return out;
    }
    default:
      return v.bytes;
  }
}

// Texts of the caller's data: UTF-16 units or bytes, each text ending at a
// terminator or at the end of the data.
std::vector<std::string> TextsOf(const BYTE* data, DWORD size, bool wide) {
  // There is always at least one text in the result, because the loops also run for the position
  // just past the end. Data of a, NUL, b, NUL gives a, b and a last empty text; no data at all
  // gives one empty text.
  std::vector<std::string> out;
  if (wide) {
    size_t n = size / 2;
    std::u16string units(n, 0);
    // Copied into units first, since the caller's bytes need not be aligned for 16-bit access.
    if (n) std::memcpy(units.data(), data, n * 2);
    size_t start = 0;
    for (size_t i = 0; i <= n; ++i) {
      if (i == n || units[i] == 0) {
        out.push_back(KT7Utf16ToUtf8(units.data() + start, i - start));
        start = i + 1;
      }
    }
  } else {
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
      if (i == size || data[i] == 0) {
        out.emplace_back(reinterpret_cast<const char*>(data) + start, i - start);
        start = i + 1;
      }
    }
  }
  return out;
}

// Checks the caller's data and fills *out, which must be a fresh Value because the list case
// appends. Nothing in the store is touched, so SetValueOp can call this before it takes the lock.
LSTATUS MakeValue(const std::string& name, DWORD type, const BYTE* data, DWORD size, bool wide, Value* out) {
  if (!data && size) return ERROR_INVALID_PARAMETER;
  out->name = name;
  out->type = type;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      // Keeps the text up to the first terminator; whatever follows is dropped. front() is valid
      // because TextsOf never returns an empty list.
      out->text = TextsOf(data, size, wide).front();
      return ERROR_SUCCESS;
    case REG_MULTI_SZ: {
      // The list ends at the first empty text (the double terminator).
      for (auto& s : TextsOf(data, size, wide)) {
        if (s.empty()) break;
        out->multi.push_back(std::move(s));
      }
      return ERROR_SUCCESS;
    }
    case REG_DWORD:
      // Numbers must have their exact size, since the file form writes them as numbers and
      // rebuilds 4 or 8 bytes from them.
      if (size != 4) return ERROR_INVALID_PARAMETER;
      break;
    case REG_QWORD:
      if (size != 8) return ERROR_INVALID_PARAMETER;
      break;
    default:
      break;
  }
  out->bytes.assign(data, data + size);
  return ERROR_SUCCESS;
}

// Copies data out the Win32 way.
LSTATUS CopyData(const std::vector<uint8_t>& d, BYTE* data, DWORD* size) {
  // Without a buffer this is a question for the size: it is reported and the call succeeds.
  if (!data) {
    if (size) *size = (DWORD)d.size();
    return ERROR_SUCCESS;
  }
  if (!size) return ERROR_INVALID_PARAMETER;
  // Nothing is copied in part. For 6 bytes of data and a buffer of 4, *size becomes 6 and the
  // buffer stays as it was.
  if (*size < d.size()) {
    *size = (DWORD)d.size();
    return ERROR_MORE_DATA;
  }
  if (!d.empty()) std::memcpy(data, d.data(), d.size());
  *size = (DWORD)d.size();
  return ERROR_SUCCESS;
}

// Copies a name into a buffer of *count characters (terminator included).
template <typename Ch>
LSTATUS CopyName(const std::basic_string<Ch>& s, Ch* buf, DWORD* count) {
  if (!buf || !count) return ERROR_INVALID_PARAMETER;
  // The count goes in with the terminator and comes back without it: the name abc needs a count of
  // 4 and returns 3.
  if (s.size() + 1 > *count) {
    *count = (DWORD)s.size();
    return ERROR_MORE_DATA;
  }
  std::memcpy(buf, s.data(), s.size() * sizeof(Ch));
  buf[s.size()] = 0;
  *count = (DWORD)s.size();
  return ERROR_SUCCESS;
}

// The length in the caller's characters, without a terminator. A name of one accented letter such
// as é counts 1 when wide and 2 in UTF-8 bytes.
size_t NameLength(const std::string& utf8, bool wide) {
  return wide ? KT7Utf8ToUtf16(utf8.data(), utf8.size()).size() : utf8.size();
}

// --- the file form ---

std::string Hex(const std::vector<uint8_t>& b) {
  // Two lower-case digits per byte, high half first: the byte 0x1F becomes 1f. Unhex reads this
  // back.
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Accepts digits of either case. An odd length or any other character gives false, and *out may
// then hold the bytes decoded so far.
bool Unhex(const std::string& s, std::vector<uint8_t>* out) {
  if (s.size() % 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back((uint8_t)(hi * 16 + lo));
  }
  return true;
}

// The low n bytes of v, lowest first, whatever the byte order of the machine: 0x01020304 with n =
// 4 gives 04 03 02 01.
std::vector<uint8_t> LittleEndian(uint64_t v, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = (uint8_t)(v >> (8 * i));
  return out;
}

// Takes at most 8 bytes; missing high bytes count as zero.
uint64_t FromLittleEndian(const std::vector<uint8_t>& b) {
  uint64_t v = 0;
  for (size_t i = 0; i < b.size() && i < 8; ++i) v |= (uint64_t)b[i] << (8 * i);
  return v;
}

// REG_SZ and REG_DWORD, the plain cases, become a bare JSON string and number; the other types
// need an object naming the type. What is written here must stay readable by ValueFromJson.
Json ValueToJson(const Value& v) {
  switch (v.type) {
    case REG_SZ:
      return v.text;
    case REG_DWORD:
      return (uint32_t)FromLittleEndian(v.bytes);
    case REG_QWORD:
      return Json{{"type", "REG_QWORD"}, {"data", FromLittleEndian(v.bytes)}};
    case REG_EXPAND_SZ:
      return Json{{"type", "REG_EXPAND_SZ"}, {"data", v.text}};
    case REG_MULTI_SZ:
      return Json{{"type", "REG_MULTI_SZ"}, {"data", v.multi}};
    case REG_BINARY:
      return Json{{"type", "REG_BINARY"}, {"data", Hex(v.bytes)}};
    default:
      // Types without a name here, REG_NONE among them, are written with their number, which the
      // numeric branch at the end of ValueFromJson reads back.
      return Json{{"type", v.type}, {"data", Hex(v.bytes)}};
  }
}

// Reads the forms ValueToJson writes and some shorter ones a person may type, such as a bare list.
// False for anything else, for instance true, null or a fraction; *v may be partly filled then, so
// the callers drop it.
bool ValueFromJson(const std::string& name, const Json& j, Value* v) {
  v->name = name;
  if (j.is_string()) {
    v->type = REG_SZ;
    v->text = j.get<std::string>();
    return true;
  }
  if (j.is_number_integer()) {
    // A number is a DWORD; one too large for 32 bits a QWORD.
    if (j.is_number_unsigned() && j.get<uint64_t>() > 0xFFFFFFFFull) {
      v->type = REG_QWORD;
      v->bytes = LittleEndian(j.get<uint64_t>(), 8);
      return true;
    }
    int64_t n = j.get<int64_t>();
    // Negative numbers down to the smallest 32-bit one are taken by their bit pattern: -1 is
    // stored as FF FF FF FF. Anything lower is refused rather than cut.
    if (n < INT32_MIN || n > (int64_t)0xFFFFFFFFll) return false;
    v->type = REG_DWORD;
    v->bytes = LittleEndian((uint32_t)n, 4);
    return true;
  }
  if (j.is_array()) {  // a list of texts
    v->type = REG_MULTI_SZ;
    for (const auto& e : j) {
      if (!e.is_string()) return false;
      v->multi.push_back(e.get<std::string>());
    }
    return true;
  }
  if (!j.is_object() || !j.contains("type") || !j.contains("data")) return false;
  const Json& t = j["type"];
  const Json& d = j["data"];
  if (t.is_string()) {
    std::string ts = t.get<std::string>();
    if (ts == "REG_SZ" && d.is_string()) {
      v->type = REG_SZ;
      v->text = d.get<std::string>();
    } else if (ts == "REG_EXPAND_SZ" && d.is_string()) {
      v->type = REG_EXPAND_SZ;
      v->text = d.get<std::string>();
    } else if (ts == "REG_DWORD" && d.is_number_integer()) {
      v->type = REG_DWORD;
      v->bytes = LittleEndian(d.get<uint64_t>(), 4);
    } else if (ts == "REG_QWORD" && d.is_number_integer()) {
      v->type = REG_QWORD;
      v->bytes = LittleEndian(d.get<uint64_t>(), 8);
    } else if (ts == "REG_MULTI_SZ" && d.is_array()) {
      v->type = REG_MULTI_SZ;
      for (const auto& e : d) {
        if (!e.is_string()) return false;
        v->multi.push_back(e.get<std::string>());
      }
    } else if ((ts == "REG_BINARY" || ts == "REG_NONE") && d.is_string()) {
      v->type = ts == "REG_BINARY" ? REG_BINARY : REG_NONE;
      return Unhex(d.get<std::string>(), &v->bytes);
    } else {
      return false;
    }
    return true;
  }
  if (t.is_number_unsigned() && d.is_string()) {
    v->type = t.get<DWORD>();
    // Accepting these by number would put their data into bytes, while DataOf looks for texts in
    // text or multi.
    if (v->type == REG_SZ || v->type == REG_EXPAND_SZ || v->type == REG_MULTI_SZ || v->type == REG_DWORD ||
        v->type == REG_QWORD)
      return false;  // those have their own forms
    return Unhex(d.get<std::string>(), &v->bytes);
  }
  return false;
}

// Adds the value or replaces the one of the same name in place, so that a replaced value keeps its
// position for RegEnumValue.
void SetValue(Key& k, Value v) {
  if (Value* old = k.Find(v.name)) {
    v.name = old->name;  // the name keeps the case it was created with
    *old = std::move(v);
  } else {
    k.values.push_back(std::move(v));
  }
}

// A new child of k named `name`, last written at `when`.
Key* AddChild(Key* k, const std::string& name, uint64_t when) {
  // The pointer returned is good until the next child is added to or removed from k. Callers go
  // down into the new child at once, which does not disturb k's list.
  Key n;
  n.name = name;
  n.lastWrite = when;
  k->children.push_back(std::move(n));
  return &k->children.back();
}

// Creates the keys of `path` under `root` (non-volatile), for the file and
// for seeding. False when the path runs into a volatile or system key.
Key* CreatePath(Key& root, const std::vector<std::string>& path, uint64_t when) {
  Key* k = &root;
  for (const auto& p : path) {
    Key* c = k->Child(p);
    if (!c) {
      // Only a missing part is refused here. An existing system or volatile key at the end of the
      // path is returned, and Merge rejects it itself.
      if (k->system || k->isVolatile) return nullptr;
      c = AddChild(k, p, when);
    }
    // A key named in a document counts as a real one from now on, so the next save writes it.
    c->placeholder = false;
    k = c;
  }
  return k;
}

// Merges a document of the store's form into `tree`. False when it is not
// of that form or touches a system or volatile key.
bool Merge(Tree& tree, const Json& doc, uint64_t when) {
  // Stops at the first bad entry and leaves what it merged before in `tree`. Callers therefore
  // work on a tree they can throw away: Change passes a copy, and EnsureLoaded clears the tree
  // after a failure.
  if (!doc.is_object()) return false;
  for (const auto& [rootName, keys] : doc.items()) {
    int r = rootName == kRootNames[0] ? 0 : rootName == kRootNames[1] ? 1 : -1;
    if (r < 0 || !keys.is_object()) return false;
    for (const auto& [path, values] : keys.items()) {
      if (!values.is_object()) return false;
      // An empty path names the root itself, which is how Serialize writes a root's own values.
      Key* k = CreatePath(tree.roots[r], SplitPath(path), when);
      if (!k || k->system || k->isVolatile) return false;
      for (const auto& [name, jv] : values.items()) {
        Value v;
        if (!ValueFromJson(name, jv, &v)) return false;
        SetValue(*k, std::move(v));
      }
    }
  }
  return true;
}

// Writes the tree as a flat object from full path to values, parents before their children. Keys
// without values are written too, as empty objects, since otherwise they would be gone after the
// next load.
void Serialize(const Key& k, const std::string& path, Json& out) {
  // A placeholder is left out unless somebody has set values in it. A root has the empty path and
  // appears only when it has values of its own.
  if (!k.placeholder || !k.values.empty()) {
    if (!path.empty() || !k.values.empty()) {
      Json values = Json::object();
      for (const auto& v : k.values) values[v.name] = ValueToJson(v);
      out[path] = std::move(values);
    }
  }
  for (const auto& c : k.children) {
    if (c.isVolatile || c.system) continue;  // volatile keys hold only volatile keys
    Serialize(c, path.empty() ? c.name : path + "\\" + c.name, out);
  }
}

// --- operating-system values ---

std::string Unquote(std::string v) {
  // Undoes the shell-style quoting of os-release. Backslash escapes are resolved only within
  // double quotes, so "Foo \"X\"" becomes Foo "X", while text in single quotes is taken as it
  // stands.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    bool dbl = v.front() == '"';
    v = v.substr(1, v.size() - 2);
    if (dbl) {
      std::string out;
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
      }
      v = out;
    }
  }
  return v;
}

// Builds the values of the Windows CurrentVersion key from os-release and uname, so that callers
// asking the registry for the system's version get an answer on Linux.
std::vector<Value> OsValues() {
  std::map<std::string, std::string> rel;
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      // The search for = comes first, so an empty line is skipped before line[0] is looked at.
      if (eq == std::string::npos || line[0] == '#') continue;
      rel[line.substr(0, eq)] = Unquote(line.substr(eq + 1));
    }
    // The first file that opens is the one used; the two are not combined.
    break;
  }
  auto get = [&](const char* k) {
    auto it = rel.find(k);
    return it == rel.end() ? std::string() : it->second;
  };
  std::string product = get("PRETTY_NAME");
  if (product.empty()) product = get("NAME").empty() ? "Linux" : get("NAME") + " " + get("VERSION");
  // Callers read the name into a 256-byte buffer.
  if (product.size() > 255) product.resize(255);
  std::string versionId = get("VERSION_ID");
  unsigned major = 0, minor = 0;
  // Parts that are missing stay 0: 22.04 gives 22 and 4, 12 gives 12 and 0, and a system without a
  // VERSION_ID gives 0 and 0.
  if (!versionId.empty()) std::sscanf(versionId.c_str(), "%u.%u", &major, &minor);
  std::string display = get("VERSION").empty() ? versionId : get("VERSION");
  struct utsname u {};
  std::string build = uname(&u) == 0 ? u.release : "";

  std::vector<Value> out;
  auto text = [&](const char* name, const std::string& t) {
    Value v;
    v.name = name;
    v.type = REG_SZ;
    v.text = t;
    out.push_back(std::move(v));
  };
  auto dword = [&](const char* name, uint32_t n) {
    Value v;
    v.name = name;
    v.type = REG_DWORD;
    v.bytes = LittleEndian(n, 4);
    out.push_back(std::move(v));
  };
  text("ProductName", product);
  text("CurrentVersion", std::to_string(major) + "." + std::to_string(minor));
  text("CurrentBuild", build);
  text("CurrentBuildNumber", build);
  text("DisplayVersion", display);
  text("ReleaseId", versionId);
  dword("CurrentMajorVersionNumber", major);
  dword("CurrentMinorVersionNumber", minor);
  return out;
}

// Puts the system key into a tree, making the keys above it where needed. It has to run after the
// file was merged in, because Merge refuses to touch a system key, and again for each tree loaded
// from the file.
void InjectSystemKey(Tree& tree) {
  // Gathered on the first call and kept, so later reloads do not read os-release again.
  static const std::vector<Value> values = OsValues();
  Key* k = &tree.roots[1];
  for (const char* p : {"SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion"}) {
    Key* c = k->Child(p);
    if (!c) {
      c = AddChild(k, p, Now());
      // Marked so that a key that exists only for this purpose does not end up in the file.
      c->placeholder = true;
    }
    k = c;
  }
  k->system = true;
  k->placeholder = false;
  // Whatever the file held under this path is replaced; Serialize skips system keys, so it is not
  // written back either.
  k->values = values;
  k->children.clear();
}

// Carries the volatile keys of `from` over into `to`, below the same paths.
void Graft(Key& from, Key& to) {
  // Needed when the tree is read anew from the file, which knows nothing of volatile keys. A
  // volatile key is copied with all that lies below it, and a key of the same name already in `to`
  // wins.
  for (auto& c : from.children) {
    if (c.system) continue;
    if (c.isVolatile) {
      if (!to.Child(c.name) && !to.system) to.children.push_back(c);
    } else if (Key* t = to.Child(c.name)) {
      Graft(c, *t);
    }
  }
}

// --- the file ---

std::string DefaultStoreFile() {
  // The places are tried in order: the variable naming the file itself, the XDG configuration
  // folder, the home folder. A relative XDG_CONFIG_HOME is passed over, as the XDG rules ask.
  std::string file;
  if (KT7GetEnvironment("KT7_REGISTRY_FILE", &file) && !file.empty()) return file;
  std::string base;
  if (KT7GetEnvironment("XDG_CONFIG_HOME", &base) && !base.empty() && base[0] == '/')
    return base + "/KT7HOLDBAY/registry.json";
  std::string home;
  if (!KT7GetEnvironment("HOME", &home) || home.empty()) {
    // Without HOME the home folder comes from the password entry of the effective user.
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) home = found->pw_dir;
  }
  if (home.empty()) home = "/";
  return home + "/.config/KT7HOLDBAY/registry.json";
}

// Creates the missing folders of `dir` (mode 0700: the store is the user's).
bool MakeFolders(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = dir.rfind('/');
  // Parents come first. For /a/b the call for /a ends the recursion, since its only slash is at
  // position 0.
  if (slash != std::string::npos && slash > 0 && !MakeFolders(dir.substr(0, slash))) return false;
  // EEXIST counts as success, because another process may create the folder between the stat and
  // this call.
  return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Empty for a name without a folder, which MakeFolders takes as nothing to do; / for a file
// directly in the root.
std::string FolderOf(const std::string& file) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? "/" : file.substr(0, slash);
}

// Reads the store file into `tree`. Missing: an empty store.
LSTATUS LoadFile(const std::string& file, Tree& tree) {
  // Starts from an empty tree, so nothing the caller had in it survives, even when loading fails.
  tree = Tree{};
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : KT7Win32ErrorFromErrno(errno);
  struct stat st {};
  fstat(fd, &st);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return KT7Win32ErrorFromErrno(e);
    }
    if (n == 0) break;
    data.append(buf, (size_t)n);
  }
  close(fd);
  // A file that is empty or holds only blanks counts as an empty store, not as a damaged one.
  if (data.find_first_not_of(" \t\r\n") == std::string::npos) return ERROR_SUCCESS;
  // With exceptions turned off, a syntax error comes back as a discarded value.
  Json doc = Json::parse(data, nullptr, false);
  if (doc.is_discarded()) return ERROR_BADDB;
  // The file holds no times for single keys, so each key read gets the file's modification time as
  // its last write.
  FILETIME mtime = KT7FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  uint64_t when = ((uint64_t)mtime.dwHighDateTime << 32) | mtime.dwLowDateTime;
  return Merge(tree, doc, when) ? ERROR_SUCCESS : ERROR_BADDB;
}

// Writes a new file beside the old one and renames it over. The caller must hold the FileLock;
// otherwise a change another process saves in the meantime would be lost.
LSTATUS SaveFile(const std::string& file, const Tree& tree) {
  Json doc = Json::object();
  for (int r = 0; r < 2; ++r) {
    Json keys = Json::object();
    Serialize(tree.roots[r], "", keys);
    // A root with nothing to write is left out, so an empty store is saved as an empty object.
    if (!keys.empty()) doc[kRootNames[r]] = std::move(keys);
  }
  std::string text = doc.dump(2) + "\n";
  if (!MakeFolders(FolderOf(file))) return KT7Win32ErrorFromErrno(errno);
  // In the same folder as the target, because rename works only within one file system. mkostemp
  // replaces the X characters in place and so needs a writable, terminated buffer.
  std::string tmpl = file + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return KT7Win32ErrorFromErrno(errno);
  size_t done = 0;
  int err = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += (size_t)n;
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (!err && fsync(fd) != 0) err = errno;
  // The descriptor is closed in any case, but an earlier error is the one reported.
  if (close(fd) != 0 && !err) err = errno;
  // The new file replaces the old one at once: a reader sees one or the other.
  if (!err && rename(name.data(), file.c_str()) != 0) err = errno;
  if (err) {
    unlink(name.data());
    return KT7Win32ErrorFromErrno(err);
  }
  return ERROR_SUCCESS;
}

// Holds the lock file of the store: one writer at a time across processes.
// An open-file-description lock belongs to this open file, not to the
// process, so that threads and other descriptors cannot release it.
class FileLock {
 public:
  // Waits until the lock is free. Failures are kept for error(), which has to be asked before
  // relying on the lock.
  explicit FileLock(const std::string& file) {
    if (!MakeFolders(FolderOf(file))) {
      error_ = KT7Win32ErrorFromErrno(errno);
      return;
    }
    // The lock sits on a file of its own because SaveFile replaces the store file: a lock on that
    // would stay with the replaced file, and the next writer would lock a different one.
    fd_ = open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      error_ = KT7Win32ErrorFromErrno(errno);
      return;
    }
    // Zeroed on purpose: start and length 0 cover the whole file, and the F_OFD commands require
    // l_pid to be 0.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int rc;
    do {
      rc = fcntl(fd_, F_OFD_SETLKW, &fl);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) error_ = KT7Win32ErrorFromErrno(errno);
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  LSTATUS error() const { return error_; }

 private:
  int fd_ = -1;
  LSTATUS error_ = ERROR_SUCCESS;
};

// --- the store under its mutex ---

void EnsureLoaded(Store& s) {
  if (s.loaded) return;
  s.file = s.overrideFile.empty() ? DefaultStoreFile() : s.overrideFile;
  LSTATUS rc = LoadFile(s.file, s.tree);
  s.corrupt = rc != ERROR_SUCCESS;
  // A failed load may have merged part of the file; the store then works from an empty tree, and
  // `corrupt` keeps Change from writing that over the file.
  if (s.corrupt) s.tree = Tree{};
  InjectSystemKey(s.tree);
  s.loaded = true;
}

// A change: `op` is tried on a copy of the store; when it changes what the
// file holds, the file is read again under the lock file, the change made on
// that and the result written back, so that other processes' changes stay.
using Op = std::function<LSTATUS(Tree&, bool& persistent)>;

// The caller holds the store's mutex. A persistent op runs twice, on the trial copy and on the
// fresh tree, so it must not use up its captures and must set its results anew on each run. It
// sets `persistent` when the file's content would change.
LSTATUS Change(Store& s, const Op& op) {
  EnsureLoaded(s);
  Tree trial = s.tree;
  bool persistent = false;
  LSTATUS rc = op(trial, persistent);
  // A refused operation ends here, with the store unchanged and neither the lock nor the file
  // touched.
  if (rc != ERROR_SUCCESS) return rc;
  if (!persistent) {
    s.tree = std::move(trial);
    return ERROR_SUCCESS;
  }
  // Checked only now, so that changes to volatile keys still work while the file is unreadable.
  if (s.corrupt) return ERROR_BADDB;
  FileLock lock(s.file);
  if (lock.error()) return lock.error();
  Tree fresh;
  rc = LoadFile(s.file, fresh);
  if (rc != ERROR_SUCCESS) return rc;
  // Grafting comes before the system key is added and before op runs, so that op also finds the
  // volatile keys.
  for (int r = 0; r < 2; ++r) Graft(s.tree.roots[r], fresh.roots[r]);
  InjectSystemKey(fresh);
  Tree next = fresh;
  // The second run decides again. If another process has already created the same key, for
  // example, there is nothing left to save.
  persistent = false;
  rc = op(next, persistent);
  if (rc == ERROR_SUCCESS && persistent) rc = SaveFile(s.file, next);
  // When the operation or the save fails, memory takes the state just read from the file, without
  // the change, so the two do not drift apart.
  s.tree = rc == ERROR_SUCCESS ? std::move(next) : std::move(fresh);
  return rc;
}

// The root and path a handle stands for.
LSTATUS Resolve(Store& s, HKEY key, int* root, std::vector<std::string>* path, REGSAM* sam) {
  // Works without loading the store or checking that the key still exists; KeyOf and the
  // operations do that by walking the path. The predefined roots come with full access.
  int r = RootIndex(key);
  if (r >= 0) {
    *root = r;
    path->clear();
    *sam = KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  if (!key || IsPredefined(key)) return ERROR_INVALID_HANDLE;
  auto* h = reinterpret_cast<Handle*>(key);
  // Only the pointer's value is compared until it is found in the set, so a stale handle is not
  // read.
  if (!s.handles.count(h)) return ERROR_INVALID_HANDLE;
  *root = h->root;
  *path = h->path;
  *sam = h->sam;
  return ERROR_SUCCESS;
}

// The key a handle stands for, in the store's current tree.
LSTATUS KeyOf(Store& s, HKEY key, Key** out, int* rootOut = nullptr, std::vector<std::string>* pathOut = nullptr,
              REGSAM* samOut = nullptr) {
  int root;
  std::vector<std::string> path;
  REGSAM sam;
  LSTATUS rc = Resolve(s, key, &root, &path, &sam);
  if (rc != ERROR_SUCCESS) return rc;
  EnsureLoaded(s);
  Key* k = Walk(s.tree.roots[root], path);
  // The handle itself is valid, but its key was removed after it was opened. If a key is created
  // again under the same path, the handle works again.
  if (!k) return ERROR_KEY_DELETED;
  *out = k;
  if (rootOut) *rootOut = root;
  if (pathOut) *pathOut = path;
  if (samOut) *samOut = sam;
  return ERROR_SUCCESS;
}

// Runs read(key) on the key a handle stands for, under the store's lock:
// its answer, or why the handle names no key.
template <typename Read>
LSTATUS ReadKey(HKEY key, Read read) {
  // read gets a reference into the tree that holds only while the lock does, so it has to copy out
  // what it needs. It must not call a function that takes the store's lock.
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  Key* k;
  LSTATUS rc = KeyOf(s, key, &k);
  return rc == ERROR_SUCCESS ? read(*k) : rc;
}

// The set and the caller share the pointer, and RegCloseKey deletes it; a handle never closed
// stays in the set.
HKEY NewHandle(Store& s, int root, std::vector<std::string> path, REGSAM sam) {
  auto* h = new Handle{root, std::move(path), sam};
  s.handles.insert(h);
  return reinterpret_cast<HKEY>(h);
}

// --- the operations, shared by the A and W forms (names in UTF-8) ---

LSTATUS OpenKey(HKEY key, const std::string& subKey, REGSAM sam, PHKEY out) {
  // Opens without creating. The rights asked for are not judged here but kept with the handle, for
  // the operations that check them.
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  Key* k;
  int root;
  std::vector<std::string> path;
  LSTATUS rc = KeyOf(s, key, &k, &root, &path);
  if (rc != ERROR_SUCCESS) return rc;
  for (const auto& p : SplitPath(subKey)) {
    k = k->Child(p);
    if (!k) return ERROR_FILE_NOT_FOUND;
    // The stored spelling is kept, not the caller's, though the lookup ignores case either way.
    path.push_back(k->name);
  }
  *out = NewHandle(s, root, std::move(path), sam);
  return ERROR_SUCCESS;
}

// Opens the key, creating the missing parts of its path on the way. All of them are made in one
// Change, so a refusal halfway leaves none behind.
LSTATUS CreateKey(HKEY key, const std::string& subKey, DWORD options, REGSAM sam, PHKEY out, DWORD* disposition) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  int root;
  std::vector<std::string> base;
  REGSAM parentSam;
  LSTATUS rc = Resolve(s, key, &root, &base, &parentSam);
  if (rc != ERROR_SUCCESS) return rc;
  const bool wantVolatile = (options & REG_OPTION_VOLATILE) != 0;
  const std::vector<std::string> parts = SplitPath(subKey);
  std::vector<std::string> path;
  bool created = false;
  rc = Change(s, [&](Tree& t, bool& persistent) -> LSTATUS {
    Key* k = Walk(t.roots[root], base);
    if (!k) return ERROR_KEY_DELETED;
    // Reset at each start, because Change may run this twice; without it the second run would
    // append to the first one's path.
    path = base;
    created = false;
    for (const auto& p : parts) {
      Key* c = k->Child(p);
      if (!c) {
        // The right comes from the handle and is needed for the first missing part; keys below one
        // just created need no further check.
        if (!(parentSam & KEY_CREATE_SUB_KEY) && !created) return ERROR_ACCESS_DENIED;
        if (k->system) return ERROR_ACCESS_DENIED;
        // Without this rule a key meant for the file would hang below one that is never written,
        // and Serialize would skip it. New parts are therefore all volatile or all not, as the
        // options say.
        if (k->isVolatile && !wantVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
        c = AddChild(k, p, Now());
        c->isVolatile = wantVolatile;
        created = true;
        if (!wantVolatile) persistent = true;
      }
      path.push_back(c->name);
      k = c;
    }
    if (k->placeholder) {  // asked for by name: from now on a key of its own
      k->placeholder = false;
      persistent = true;
    }
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  // Speaks of the last run of op: if another process created the key in the meantime, the answer
  // is that it existed.
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *out = NewHandle(s, root, std::move(path), sam);
  return ERROR_SUCCESS;
}

// The size rules are those of CopyData. The type is given even when the buffer turns out too
// small.
LSTATUS QueryValue(HKEY key, const std::string& name, DWORD* type, BYTE* data, DWORD* size, bool wide) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  return ReadKey(key, [&](Key& k) -> LSTATUS {
    Value* v = k.Find(name);
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (type) *type = v->type;
    return CopyData(DataOf(*v, wide), data, size);
  });
}

LSTATUS SetValueOp(HKEY key, const std::string& name, DWORD type, const BYTE* data, DWORD size, bool wide) {
  Value v;
  LSTATUS rc = MakeValue(name, type, data, size, wide, &v);
  if (rc != ERROR_SUCCESS) return rc;
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  int root;
  std::vector<std::string> path;
  REGSAM sam;
  rc = Resolve(s, key, &root, &path, &sam);
  if (rc != ERROR_SUCCESS) return rc;
  if (!(sam & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  return Change(s, [&](Tree& t, bool& persistent) -> LSTATUS {
    Key* k = Walk(t.roots[root], path);
    if (!k) return ERROR_KEY_DELETED;
    if (k->system) return ERROR_ACCESS_DENIED;
    // Passes a copy, since v is needed again if Change runs this a second time.
    SetValue(*k, v);
    k->lastWrite = Now();
    // A value in a volatile key stays in memory and causes no access to the file.
    persistent = !k->isVolatile;
    return ERROR_SUCCESS;
  });
}

LSTATUS DeleteValueOp(HKEY key, const std::string& name) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  int root;
  std::vector<std::string> path;
  REGSAM sam;
  LSTATUS rc = Resolve(s, key, &root, &path, &sam);
  if (rc != ERROR_SUCCESS) return rc;
  if (!(sam & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  return Change(s, [&](Tree& t, bool& persistent) -> LSTATUS {
    Key* k = Walk(t.roots[root], path);
    if (!k) return ERROR_KEY_DELETED;
    if (k->system) return ERROR_ACCESS_DENIED;
    for (auto it = k->values.begin(); it != k->values.end(); ++it) {
      if (EqualsNoCase(it->name, name)) {
        k->values.erase(it);
        k->lastWrite = Now();
        persistent = !k->isVolatile;
        return ERROR_SUCCESS;
      }
    }
    // Reported from the trial run, so deleting a value that is not there never reaches the file.
    return ERROR_FILE_NOT_FOUND;
  });
}

// tree: RegDeleteTree (subkeys and values, the key itself only when named);
// else RegDeleteKey (a key without subkeys).
LSTATUS DeleteKeyOp(HKEY key, const char* subKey, bool tree) {
  // Null and an empty subKey differ: RegDeleteTree takes both as the handle's own key, while
  // RegDeleteKey refuses null and accepts the empty text.
  if (!subKey && !tree) return ERROR_INVALID_PARAMETER;
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  int root;
  std::vector<std::string> base;
  REGSAM sam;
  LSTATUS rc = Resolve(s, key, &root, &base, &sam);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::string> parts = subKey ? SplitPath(subKey) : std::vector<std::string>();
  return Change(s, [&](Tree& t, bool& persistent) -> LSTATUS {
    Key* k = Walk(t.roots[root], base);
    if (!k) return ERROR_KEY_DELETED;
    Key* parent = nullptr;
    for (const auto& p : parts) {
      parent = k;
      k = k->Child(p);
      if (!k) return ERROR_FILE_NOT_FOUND;
    }
    // Also refuses the keys above the system key and the HKEY_LOCAL_MACHINE root.
    if (k->HoldsSystem()) return ERROR_ACCESS_DENIED;
    auto touches = [](const Key& x) {  // does removing x change the file?
      // A subtree made up of volatile keys leaves the file as it is; one key that is not volatile
      // is enough to need a save.
      std::function<bool(const Key&)> any = [&](const Key& y) {
        if (!y.isVolatile) return true;
        for (const auto& c : y.children)
          if (any(c)) return true;
        return false;
      };
      return any(x);
    };
    if (tree && parts.empty()) {  // empty the key itself
      bool file = !k->isVolatile && !k->values.empty();
      for (const auto& c : k->children) file = file || touches(c);
      k->children.clear();
      k->values.clear();
      k->lastWrite = Now();
      persistent = file;
      return ERROR_SUCCESS;
    }
    if (!parent) {
      // The key of the handle itself ("" as subkey): never a root.
      if (base.empty()) return ERROR_ACCESS_DENIED;
      // The loop over parts found no parent because there were none, so the parent is reached
      // through the handle's path without its last part.
      std::vector<std::string> up(base.begin(), base.end() - 1);
      parent = Walk(t.roots[root], up);
      if (!parent) return ERROR_KEY_DELETED;
    }
    if (!tree && !k->children.empty()) return ERROR_ACCESS_DENIED;
    // Worked out before the erase, after which k no longer points to this key.
    persistent = touches(*k);
    const std::string name = k->name;
    for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
      if (EqualsNoCase(it->name, name)) {
        parent->children.erase(it);
        break;
      }
    }
    parent->lastWrite = Now();
    return ERROR_SUCCESS;
  });
}

// Turns a value type into its RRF_RT_ flag, so that GetValueOp can test it against the caller's
// mask with a single AND.
DWORD TypeBit(DWORD type) {
  switch (type) {
    case REG_NONE:
      return RRF_RT_REG_NONE;
    case REG_SZ:
      return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ:
      return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY:
      return RRF_RT_REG_BINARY;
    case REG_DWORD:
      return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ:
      return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD:
      return RRF_RT_REG_QWORD;
    default:
      return 0;
  }
}

// Reads a value of a subkey in one call, without a handle for the subkey, and only if its type is
// among those the flags allow.
LSTATUS GetValueOp(HKEY key, const std::string& subKey, const std::string& name, DWORD flags, DWORD* type, void* data,
                   DWORD* size, bool wide) {
  if ((flags & RRF_RT_ANY) == 0 || (data && !size)) return ERROR_INVALID_PARAMETER;
  // Remembered before CopyData overwrites *size. For a buffer of 4 and data of 10 bytes, *size
  // becomes 10, and zeroing that many would run past the buffer.
  const DWORD bufferSize = data && size ? *size : 0;
  LSTATUS rc;
  DWORD t = REG_NONE;
  {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    Key* k;
    rc = KeyOf(s, key, &k);
    if (rc == ERROR_SUCCESS) {
      for (const auto& p : SplitPath(subKey)) {
        k = k->Child(p);
        if (!k) {
          rc = ERROR_FILE_NOT_FOUND;
          break;
        }
      }
    }
    if (rc == ERROR_SUCCESS) {
      Value* v = k->Find(name);
      if (!v) {
        rc = ERROR_FILE_NOT_FOUND;
      } else {
        t = v->type;
        std::vector<uint8_t> d = DataOf(*v, wide);
        // RRF_RT_DWORD and RRF_RT_QWORD take REG_BINARY only of the right size.
        bool typeOk = (TypeBit(t) & flags) != 0;
        rc = typeOk ? CopyData(d, static_cast<BYTE*>(data), size) : ERROR_UNSUPPORTED_TYPE;
      }
    }
  }
  if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA || rc == ERROR_UNSUPPORTED_TYPE) {
    // When the key or value is missing, *type is left as it was.
    if (type) *type = rc == ERROR_UNSUPPORTED_TYPE ? REG_NONE : t;
  }
  // Done for any failure past the parameter check, including a key that is not there, so the
  // caller does not read old contents.
  if (rc != ERROR_SUCCESS && (flags & RRF_ZEROONFAILURE) && bufferSize) std::memset(data, 0, bufferSize);
  return rc;
}

// Turns a stored name into the caller's character type, so that the A and W forms share one
// template. Only the two specialisations below have a body.
template <typename Ch>
std::basic_string<Ch> Encode(const std::string& utf8);
template <>
std::string Encode<char>(const std::string& utf8) {
  return utf8;
}
template <>
std::u16string Encode<char16_t>(const std::string& utf8) {
  return KT7Utf8ToUtf16(utf8.data(), utf8.size());
}

// The index follows creation order and refers to the tree at the time of the call. Deleting a key
// moves the later ones down by one, so a caller that deletes while enumerating should go from the
// highest index to the lowest.
template <typename Ch>
LSTATUS EnumKey(HKEY key, DWORD index, Ch* name, DWORD* nameSize, Ch* cls, DWORD* clsSize, FILETIME* lastWrite) {
  if (!name || !nameSize) return ERROR_INVALID_PARAMETER;
  return ReadKey(key, [&](Key& k) -> LSTATUS {
    if (index >= k.children.size()) return ERROR_NO_MORE_ITEMS;
    const Key& c = k.children[index];
    LSTATUS rc = CopyName(Encode<Ch>(c.name), name, nameSize);
    if (rc != ERROR_SUCCESS) return rc;
    if (cls && clsSize && *clsSize) cls[0] = 0;  // keys have no class here
    if (clsSize) *clsSize = 0;
    if (lastWrite) *lastWrite = ToFileTime(c.lastWrite);
    return ERROR_SUCCESS;
  });
}

template <typename Ch>
LSTATUS EnumValue(HKEY key, DWORD index, Ch* name, DWORD* nameSize, DWORD* type, BYTE* data, DWORD* dataSize) {
  if (!name || !nameSize || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
  return ReadKey(key, [&](Key& k) -> LSTATUS {
    if (index >= k.values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = k.values[index];
    // The name goes out before the data, so after ERROR_MORE_DATA from the data the name is
    // already in place.
    LSTATUS rc = CopyName(Encode<Ch>(v.name), name, nameSize);
    if (rc != ERROR_SUCCESS) return rc;
    if (type) *type = v.type;
    if (!dataSize) return ERROR_SUCCESS;
    // The size of the character type stands for the API form: 2 bytes mean the W form and UTF-16
    // data.
    return CopyData(DataOf(v, sizeof(Ch) == 2), data, dataSize);
  });
}

// Reports counts and the sizes a caller needs for enumerating. Name lengths are in characters
// without the terminator, so a buffer needs one more; the data size is in bytes and includes the
// terminators of texts.
template <typename Ch>
LSTATUS QueryInfo(HKEY key, Ch* cls, DWORD* clsSize, DWORD* subKeys, DWORD* maxSubKeyLen, DWORD* maxClassLen,
                  DWORD* values, DWORD* maxValueNameLen, DWORD* maxValueLen, DWORD* securityLen, FILETIME* lastWrite) {
  const bool wide = sizeof(Ch) == 2;
  return ReadKey(key, [&](Key& k) -> LSTATUS {
    if (cls && clsSize && *clsSize) cls[0] = 0;
    if (clsSize) *clsSize = 0;
    DWORD maxSub = 0, maxName = 0, maxData = 0;
    for (const auto& c : k.children) maxSub = std::max(maxSub, (DWORD)NameLength(c.name, wide));
    for (const auto& v : k.values) {
      maxName = std::max(maxName, (DWORD)NameLength(v.name, wide));
      maxData = std::max(maxData, (DWORD)DataOf(v, wide).size());
    }
    if (subKeys) *subKeys = (DWORD)k.children.size();
    if (maxSubKeyLen) *maxSubKeyLen = maxSub;
    if (maxClassLen) *maxClassLen = 0;
    if (values) *values = (DWORD)k.values.size();
    if (maxValueNameLen) *maxValueNameLen = maxName;
    if (maxValueLen) *maxValueLen = maxData;
    if (securityLen) *securityLen = 0;
    if (lastWrite) *lastWrite = ToFileTime(k.lastWrite);
    return ERROR_SUCCESS;
  });
}

// Null becomes the empty text, which as a value name means the default value and as a subkey the
// handle's key itself.
std::string Narrow(const char* s) { return s ? s : ""; }
std::string Narrow(const WCHAR* s) { return s ? KT7Utf16ToUtf8(s) : ""; }

}  // namespace

extern "C" {

LSTATUS RegOpenKeyExA(HKEY key, const char* subKey, DWORD, REGSAM sam, PHKEY out) {
  return OpenKey(key, Narrow(subKey), sam, out);
}

LSTATUS RegOpenKeyExW(HKEY key, const WCHAR* subKey, DWORD, REGSAM sam, PHKEY out) {
  return OpenKey(key, Narrow(subKey), sam, out);
}

LSTATUS RegCreateKeyExA(HKEY key, const char* subKey, DWORD, char*, DWORD options, REGSAM sam, void*, PHKEY out,
                        DWORD* disposition) {
  return CreateKey(key, Narrow(subKey), options, sam, out, disposition);
}

LSTATUS RegCreateKeyExW(HKEY key, const WCHAR* subKey, DWORD, WCHAR*, DWORD options, REGSAM sam, void*, PHKEY out,
                        DWORD* disposition) {
  return CreateKey(key, Narrow(subKey), options, sam, out, disposition);
}

LSTATUS RegCloseKey(HKEY key) {
  // Closing a predefined key succeeds and does nothing, as there is no Handle behind it.
  if (RootIndex(key) >= 0 || (key && IsPredefined(key))) return ERROR_SUCCESS;
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto* h = reinterpret_cast<Handle*>(key);
  // erase gives 0 for a handle that is not open, so closing one a second time returns an error and
  // does not reach the delete.
  if (!key || !s.handles.erase(h)) return ERROR_INVALID_HANDLE;
  delete h;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY key, const char* name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  return QueryValue(key, Narrow(name), type, data, size, false);
}

LSTATUS RegQueryValueExW(HKEY key, const WCHAR* name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  return QueryValue(key, Narrow(name), type, data, size, true);
}

LSTATUS RegSetValueExA(HKEY key, const char* name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  return SetValueOp(key, Narrow(name), type, data, size, false);
}

LSTATUS RegSetValueExW(HKEY key, const WCHAR* name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  return SetValueOp(key, Narrow(name), type, data, size, true);
}

LSTATUS RegGetValueA(HKEY key, const char* subKey, const char* value, DWORD flags, DWORD* type, void* data,
                     DWORD* size) {
  return GetValueOp(key, Narrow(subKey), Narrow(value), flags, type, data, size, false);
}

LSTATUS RegGetValueW(HKEY key, const WCHAR* subKey, const WCHAR* value, DWORD flags, DWORD* type, void* data,
                     DWORD* size) {
  return GetValueOp(key, Narrow(subKey), Narrow(value), flags, type, data, size, true);
}

LSTATUS RegDeleteValueA(HKEY key, const char* name) { return DeleteValueOp(key, Narrow(name)); }

// subKey is passed on as it is, not through Narrow, because DeleteKeyOp has to tell null from the
// empty text.
LSTATUS RegDeleteKeyA(HKEY key, const char* subKey) { return DeleteKeyOp(key, subKey, false); }

LSTATUS RegDeleteTreeA(HKEY key, const char* subKey) { return DeleteKeyOp(key, subKey, true); }

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD*, char* cls, DWORD* clsSize,
                      FILETIME* lastWrite) {
  return EnumKey(key, index, name, nameSize, cls, clsSize, lastWrite);
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, WCHAR* name, DWORD* nameSize, DWORD*, WCHAR* cls, DWORD* clsSize,
                      FILETIME* lastWrite) {
  return EnumKey(key, index, name, nameSize, cls, clsSize, lastWrite);
}

LSTATUS RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD*, DWORD* type, BYTE* data,
                      DWORD* dataSize) {
  return EnumValue(key, index, name, nameSize, type, data, dataSize);
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, WCHAR* name, DWORD* nameSize, DWORD*, DWORD* type, BYTE* data,
                      DWORD* dataSize) {
  return EnumValue(key, index, name, nameSize, type, data, dataSize);
}

LSTATUS RegQueryInfoKeyA(HKEY key, char* cls, DWORD* clsSize, DWORD*, DWORD* subKeys, DWORD* maxSubKeyLen,
                         DWORD* maxClassLen, DWORD* values, DWORD* maxValueNameLen, DWORD* maxValueLen,
                         DWORD* securityLen, FILETIME* lastWrite) {
  return QueryInfo(key, cls, clsSize, subKeys, maxSubKeyLen, maxClassLen, values, maxValueNameLen, maxValueLen,
                   securityLen, lastWrite);
}

LSTATUS RegQueryInfoKeyW(HKEY key, WCHAR* cls, DWORD* clsSize, DWORD*, DWORD* subKeys, DWORD* maxSubKeyLen,
                         DWORD* maxClassLen, DWORD* values, DWORD* maxValueNameLen, DWORD* maxValueLen,
                         DWORD* securityLen, FILETIME* lastWrite) {
  return QueryInfo(key, cls, clsSize, subKeys, maxSubKeyLen, maxClassLen, values, maxValueNameLen, maxValueLen,
                   securityLen, lastWrite);
}

}  // extern "C"

// Switches to another file, or back to the default place for null. The tree in memory goes,
// volatile keys included, and the new file is read on next use. Open handles stay valid and look
// up their paths in the new store.
void KT7RegistryUseStoreFile(const char* path) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.overrideFile = path ? path : "";
  s.loaded = false;
  s.corrupt = false;
  s.tree = Tree{};
}

// Merges a JSON document in the store's file form into the registry and saves it. Values already
// there under the same names are replaced. It is all or nothing, since Change discards the copy if
// any entry is refused.
bool KT7RegistrySeed(const std::string& json) {
  Json doc = Json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  LSTATUS rc = Change(s, [&](Tree& t, bool& persistent) -> LSTATUS {
    if (!Merge(t, doc, Now())) return ERROR_INVALID_PARAMETER;
    persistent = true;
    return ERROR_SUCCESS;
  });
  return rc == ERROR_SUCCESS;
}
