/*
 * Turns a URL text into component strings it allocates and then rewrites the text from them in one
 * normal form. Start and Init both end in Build, which cracks twice: once to learn the lengths,
 * once to fill buffers of that size. The object owns those buffers until FreeComponents, so
 * copying cracks the text anew while moving hands them over. The status gates the rest: Init
 * retries only while it is not 0, and comparison needs 0 on both sides.
 */
#include "ZEPSysURLObj.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "KT7Ascii.h"
#include "ZEPSysUrlTools.h"

namespace {

// Zeroed lengths make the next crack a length query, and zeroed pointers let FreeComponents run on
// a record without buffers.
void ClearComponents(URL_COMPONENTSA& uc) {
  std::memset(&uc, 0, sizeof uc);
  uc.dwStructSize = sizeof(URL_COMPONENTSA);
}

void LowerAscii(char* s) { kt7text::LowerAsciiInPlace(s); }

// Strips each kind in turn from both ends; a kind exposed after its turn
// stays.
std::string StripEnds(std::string s) {
  // "\t x" comes out as " x": the space is not in front during its own turn, and the later tab
  // turn uncovers it.
  for (char kind : {' ', '\f', '\n', '\r', '\t', '\v'}) {
    size_t b = 0;
    while (b < s.size() && s[b] == kind) ++b;
    size_t e = s.size();
    while (e > b && s[e - 1] == kind) --e;
    s = s.substr(b, e - b);
  }
  return s;
}

const char* Or(const char* s) { return s ? s : ""; }

bool SamePart(const char* a, const char* b) {
  // An absent part equals only another absent part, and strcmp must not be given a null.
  if (!a || !b) return !a && !b;
  return std::strcmp(a, b) == 0;
}

}  // namespace

ZEPSysURLObj::ZEPSysURLObj(const char* url) : m_status(1) {
  // Has to come before Start, whose FreeComponents would otherwise free indeterminate pointers.
  ClearComponents(m_components);
  Start(ZEPUnicodeString(url));
}

ZEPSysURLObj::ZEPSysURLObj(const WCHAR* url) : m_status(1) {
  ClearComponents(m_components);
  Start(ZEPUnicodeString(url));
}

ZEPSysURLObj::ZEPSysURLObj(const ZEPUnicodeString& url) : m_status(1) {
  ClearComponents(m_components);
  Start(url);
}

ZEPSysURLObj::ZEPSysURLObj(const ZEPSysURLObj& other) : m_status(1) {
  ClearComponents(m_components);
  Start(other.m_text);
}

ZEPSysURLObj::ZEPSysURLObj(ZEPSysURLObj&& other) noexcept
    : m_components(other.m_components),
      m_text(std::move(other.m_text)),
      m_portText(std::move(other.m_portText)),
      m_status(other.m_status) {
  // Both records hold the same pointers here; clearing the source leaves one owner.
  ClearComponents(other.m_components);
  other.m_status = E_INVALIDARG;  // what its now empty text cracks to
}

ZEPSysURLObj& ZEPSysURLObj::operator=(ZEPSysURLObj other) noexcept {
  // After the swaps the by-value parameter holds the old buffers and frees them in its destructor,
  // so self-assignment needs no test.
  std::swap(m_components, other.m_components);
  std::swap(m_text, other.m_text);
  std::swap(m_portText, other.m_portText);
  std::swap(m_status, other.m_status);
  return *this;
}

ZEPSysURLObj::~ZEPSysURLObj() { FreeComponents(); }

void ZEPSysURLObj::FreeComponents() {
  std::free(m_components.lpszScheme);
  std::free(m_components.lpszHostName);
  std::free(m_components.lpszUserName);
  std::free(m_components.lpszPassword);
  std::free(m_components.lpszUrlPath);
  std::free(m_components.lpszExtraInfo);
  // Without this reset the destructor would free the same pointers again after a failed Build.
  ClearComponents(m_components);
}

void ZEPSysURLObj::Start(const ZEPUnicodeString& url) {
  m_text = url;
  m_portText.Empty();
  m_status = 1;
  FreeComponents();
  m_status = Build();
}

HRESULT ZEPSysURLObj::Init() {
  if (m_status == 0) return 0;
  m_portText.Empty();
  FreeComponents();
  m_status = Build();
  return m_status;
}

HRESULT ZEPSysURLObj::Build() {
  const std::string text = StripEnds(m_text.GetUTF8());
  m_text = ZEPUnicodeString(text);

  // First pass: the lengths. Second pass: into buffers one byte longer.
  URL_COMPONENTSA& uc = m_components;
  // Start and Init call FreeComponents first, so each length is 0 and this pass sets no component
  // pointer.
  HRESULT hr = ZEPSysCrackUrl(text.c_str(), 0, 0, &uc);
  if (FAILED(hr)) {
    ClearComponents(uc);
    return hr;
  }
  struct Slot {
    LPSTR* p;
    DWORD* n;
  } slots[] = {{&uc.lpszScheme, &uc.dwSchemeLength},     {&uc.lpszHostName, &uc.dwHostNameLength},
               {&uc.lpszUserName, &uc.dwUserNameLength}, {&uc.lpszPassword, &uc.dwPasswordLength},
               {&uc.lpszUrlPath, &uc.dwUrlPathLength},   {&uc.lpszExtraInfo, &uc.dwExtraInfoLength}};
  for (auto& s : slots) {
    *s.p = nullptr;
    // An empty component keeps a null pointer. For the host "example.com" the first pass gives 11,
    // the buffer gets 12 bytes, and the second pass sets the length back to 11.
    if (*s.n == 0) continue;
    *s.n += 1;
    *s.p = static_cast<char*>(std::calloc(*s.n, 1));
    if (!*s.p) {
      FreeComponents();
      return E_OUTOFMEMORY;
    }
  }
  hr = ZEPSysCrackUrl(text.c_str(), 0, 0, &uc);
  if (FAILED(hr)) {
    FreeComponents();
    return hr;
  }

  LowerAscii(uc.lpszScheme);
  LowerAscii(uc.lpszHostName);
  if (uc.nPort == 0) {
    if (uc.nScheme == INTERNET_SCHEME_HTTP) uc.nPort = 80;
    if (uc.nScheme == INTERNET_SCHEME_HTTPS) uc.nPort = 443;
  }
  const std::string port = std::to_string(uc.nPort);
  m_portText = ZEPUnicodeString(port);

  // The rebuild. User information keeps its ':' whatever the password
  // holds, so that the text cracks again to the same user and password.
  std::string out = Or(uc.lpszScheme);
  if (uc.lpszUserName || uc.lpszPassword) {
    out += Or(uc.lpszUserName);
    out += ':';
    out += Or(uc.lpszPassword);
    out += '@';
  }
  out += Or(uc.lpszHostName);
  out += ':';
  out += port;
  out += Or(uc.lpszUrlPath);
  if (uc.lpszExtraInfo && *uc.lpszExtraInfo) {
    // The extra opens with its own '?' or '#'; a '?' is added only to an
    // extra that opens with neither.
    if (uc.lpszExtraInfo[0] != '?' && uc.lpszExtraInfo[0] != '#') out += '?';
    out += uc.lpszExtraInfo;
  }
  m_text = ZEPUnicodeString(out);
  return 0;
}

bool ZEPSysURLObj::operator==(const ZEPSysURLObj& o) const {
  if (m_status != 0 || o.m_status != 0) return false;
  const URL_COMPONENTSA& a = m_components;
  const URL_COMPONENTSA& b = o.m_components;
  return a.nScheme == b.nScheme && a.nPort == b.nPort && SamePart(a.lpszScheme, b.lpszScheme) &&
         SamePart(a.lpszHostName, b.lpszHostName) && SamePart(a.lpszUrlPath, b.lpszUrlPath) &&
         SamePart(a.lpszExtraInfo, b.lpszExtraInfo) && SamePart(a.lpszUserName, b.lpszUserName) &&
         SamePart(a.lpszPassword, b.lpszPassword);
}

ZEPUnicodeString ZEPSysURLObj::GetScheme() const { return ZEPUnicodeString(m_components.lpszScheme); }
ZEPUnicodeString ZEPSysURLObj::GetHost() const { return ZEPUnicodeString(m_components.lpszHostName); }
ZEPUnicodeString ZEPSysURLObj::GetPort() const { return m_portText; }
ZEPUnicodeString ZEPSysURLObj::GetURI() const { return ZEPUnicodeString(m_components.lpszUrlPath); }
ZEPUnicodeString ZEPSysURLObj::ToString() const { return m_text; }
