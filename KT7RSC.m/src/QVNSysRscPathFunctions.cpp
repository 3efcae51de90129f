/*
 * Splits, converts and shortens path text, in a wide form that works on ZEPUnicodeString and a
 * narrow form that edits the caller's buffer in place. The wide splitters take their cut position
 * from GetLastSeparator and differ in what they do when it is missing or at the start. The narrow
 * functions allocate nothing: they hand back pointers or offsets into the same buffer, so their
 * results live only as long as it does. The QVNSysPath form of the parent lookup strips the
 * extended-length prefix first and then uses the text form.
 */
#include "QVNSysRscPathFunctions.h"

namespace {
bool IsSep(WCHAR c) { return c == u'\\' || c == u'/'; }

HRESULT TurnBuffer(char*& buffer, int& length, char from, char to) {
  if (!buffer) return E_FAIL;
  for (int i = 0; i < length; ++i) {
    if (buffer[i] == 0) return E_FAIL;
    if (buffer[i] == from) buffer[i] = to;
  }
  return S_OK;
}
}  // namespace

int GetLastSeparator(const ZEPUnicodeString& text) {
  // An empty text starts the loop at -1, so it ends at once and the answer is -1.
  for (int i = text.GetLength() - 1; i >= 0; --i)
    if (IsSep(text[i])) return i;
  return -1;
}

HRESULT QVNSysConvertFromBSlashToSlash(ZEPUnicodeString& text) {
  text.ReplaceSubString(ZEPUnicodeString("\\"), ZEPUnicodeString("/"));
  return S_OK;
}

HRESULT QVNSysConvertFromSlashToBSlash(ZEPUnicodeString& text) {
  text.ReplaceSubString(ZEPUnicodeString("/"), ZEPUnicodeString("\\"));
  return S_OK;
}

HRESULT QVNSysConvertFromBSlashToSlash(char*& buffer, int& length) { return TurnBuffer(buffer, length, '\\', '/'); }
HRESULT QVNSysConvertFromSlashToBSlash(char*& buffer, int& length) { return TurnBuffer(buffer, length, '/', '\\'); }

HRESULT QVNSysGetParentDirectory(const ZEPUnicodeString& path, ZEPUnicodeString& parent, ZEPUnicodeString* parentName) {
  int sep = GetLastSeparator(path);
  if (sep < 0) return E_FAIL;
  // The cut normally drops the separator, but at position 2 it is kept, as "C:" without it would
  // no longer name the drive's root. "C:\a\b" has its last separator at 4 and gives "C:\a". For
  // "\x" the parent is empty and the result is still S_OK.
  parent = path.ExtractSubString(0, sep == 2 ? 3 : sep);
  if (parentName) {
    int inner = GetLastSeparator(parent);
    // For the parent "C:\dir" this gives "dir". A parent without a separator, or with its only one
    // at position 0, leaves parentName as the caller set it.
    if (inner > 0) *parentName = parent.ExtractSubString(inner + 1);
  }
  return S_OK;
}

HRESULT QVNSysGetParentDirectory(const QVNSysPath& path, QVNSysPath& parent, ZEPUnicodeString* parentName) {
  ZEPUnicodeString text = path.ToString();
  RemoveUNCHeader(text);
  ZEPUnicodeString out;
  HRESULT hr = QVNSysGetParentDirectory(text, out, parentName);
  // hr reports the text split alone, so a caller must also expect an empty parent together with
  // S_OK.
  if (FAILED(hr) || out.IsEmpty() || FAILED(parent.Set(out))) parent = QVNSysPath();
  return hr;
}

HRESULT QVNSysParsePath(const ZEPUnicodeString& path, const ZEPUnicodeString& root, ZEPUnicodeString& directory,
                        ZEPUnicodeString* name) {
  int sep = GetLastSeparator(path);
  if (sep < 0) {
    // Without a separator the whole text is the name and directory is not written, so it keeps its
    // former content.
    if (name) *name = path;
    return S_OK;
  }
  ZEPUnicodeString dir = path.ExtractSubString(0, sep);
  int at = root.IsEmpty() ? -1 : dir.SearchSubString(root, 0, ZEP_SEARCH_FORWARD);
  // With root "C:\root", the path "C:\root\a\b.txt" has dir "C:\root\a"; taking out the root
  // leaves "\a", and dropping one more character gives "a".
  if (at >= 0) {
    dir.RemoveSubString(at, root.GetLength());
    if (!dir.IsEmpty()) dir.RemoveSubString(0, 1);
  }
  directory = dir;
  if (name) *name = path.ExtractSubString(sep + 1);
  return S_OK;
}

HRESULT QVNSysParseRelativePath(const ZEPUnicodeString& path, ZEPUnicodeString& directory, ZEPUnicodeString& name) {
  int sep = GetLastSeparator(path);
  if (sep <= 0) return E_FAIL;
  int start = path.GetLength() >= 2 && path[0] == u'.' && IsSep(path[1]) ? 2 : 0;
  // "./a/b" has sep 3 and start 2, so the directory is the one character "a". In "./b" sep is 1,
  // below start, and the directory is empty.
  directory = sep > start ? path.ExtractSubString(start, sep - start) : ZEPUnicodeString();
  name = path.ExtractSubString(sep + 1);
  return S_OK;
}

HRESULT QVNSysParseRelativePath(char*& buffer, int length, char*& directory, int& directoryLength, char*& name,
                                int& nameLength) {
  if (!buffer || length < 0) return E_FAIL;
  buffer[length] = 0;
  int sep = -1;
  for (int i = length - 1; i >= 0; --i)
    if (buffer[i] == '/' || buffer[i] == '\\') {
      sep = i;
      break;
    }
  int start = 0;
  // Only the forward-slash "./" is skipped here. For "/a/b" start is 1 and sep is 2, giving
  // directory "a" and name "b".
  if (length > 2 && buffer[0] == '.' && buffer[1] == '/')
    start = 2;
  else if (length >= 2 && buffer[0] == '/')
    start = 1;
  if (sep < 0) {
    // Points at the terminator written above, so the directory reads as an empty string and not as
    // null.
    directory = buffer + length;
    directoryLength = 0;
    name = buffer;
    nameLength = length;
    return S_OK;
  }
  buffer[sep] = 0;
  if (sep > start) {
    directory = buffer + start;
    directoryLength = sep - start;
  } else {
    directory = buffer + sep;  // the zero byte just written
    directoryLength = 0;
  }
  name = buffer + sep + 1;
  nameLength = length - sep - 1;
  return S_OK;
}

HRESULT RemoveUNCHeader(ZEPUnicodeString& text) {
  const ZEPUnicodeString unc("\\\\?\\UNC");
  const ZEPUnicodeString ext("\\\\?\\");
  // The longer prefix must be tested first, because the shorter one is its beginning and would
  // leave "UNC\srv".
  if (text.ExtractSubString(0, unc.GetLength()) == unc) {
    text.RemoveSubString(0, unc.GetLength());
    text.Insert(0, ZEPUnicodeString("\\"));
  } else if (text.ExtractSubString(0, ext.GetLength()) == ext) {
    text.RemoveSubString(0, ext.GetLength());
  }
  if (text.GetLength() >= 3 && text.SearchSubString(ZEPUnicodeString(":\\"), 0, ZEP_SEARCH_FORWARD) >= 0) {
    WCHAR c = text[0];
    if (c >= u'a' && c <= u'z') {
      ZEPUnicodeString first = text.ExtractSubString(0, 1);
      first.ToUpper();
      text.RemoveSubString(0, 1);
      text.Insert(0, first);
    }
  }
  return S_OK;
}

HRESULT RemoveUNCHeader(char* buffer, int& length, int& start) {
  if (!buffer || length < 0 || start < 0) return E_FAIL;
  // length counts the bytes from start on, not from the beginning of the buffer.
  const char* p = buffer + start;
  if (length >= 8 && p[0] == '\\' && p[1] == '\\' && p[2] == '?' && p[3] == '\\' && p[4] == 'U' && p[5] == 'N' &&
      p[6] == 'C') {
    // Moves by six and not seven, so that the place of the "C" can hold the second backslash:
    // "\\?\UNC\srv" of length 11 becomes "\\srv" of length 5.
    start += 6;
    buffer[start] = '\\';
    length -= 6;
  } else if (length >= 5 && p[0] == '\\' && p[1] == '\\' && p[2] == '?' && p[3] == '\\') {
    start += 4;
    length -= 4;
  }
  char* s = buffer + start;
  if (length >= 3 && s[0] >= 'a' && s[0] <= 'z' && s[1] == ':' && s[2] == '\\') s[0] = static_cast<char>(s[0] - 32);
  return S_OK;
}

ZEPUnicodeString QVNSysStripCurrentDirPrefix(const ZEPUnicodeString& text, int* count) {
  bool prefixed = text.GetLength() >= 2 && text[0] == u'.' && IsSep(text[1]);
  if (count) *count = prefixed ? 2 : 0;
  return prefixed ? text.ExtractSubString(2) : text;
}
