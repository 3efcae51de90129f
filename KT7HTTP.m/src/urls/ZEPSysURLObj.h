#pragma once
// A URL value: the text and its cracked components.
//
// Building from a text strips spaces, form feeds, line feeds, carriage
// returns, tabs and vertical tabs from both ends (one kind after another in
// that order) and cracks it. When it cracks, the scheme and host are kept in
// lower case, a port of 0 becomes the scheme's default (80 for http, 443 for
// https), and the text is rebuilt from the components with the port always
// written: "http://Example.COM/a?b" becomes "http://example.com:80/a?b".
// The status is 1 before the first crack, the failure of a crack that
// failed, and 0 once the URL cracked; an object whose URL did not crack
// keeps its (stripped) text, and Init tries it again. A plain value: one
// thread at a time.
#include "KT7Export.h"
#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPSysUrlComponents.h"
#include "ZEPUnicodeString.h"

class KT7_API ZEPSysURLObj {
 public:
  explicit ZEPSysURLObj(const char* url);
  explicit ZEPSysURLObj(const WCHAR* url);
  explicit ZEPSysURLObj(const ZEPUnicodeString& url);
  ZEPSysURLObj(const ZEPSysURLObj& other);  // cracks the other's text again
  ZEPSysURLObj(ZEPSysURLObj&& other) noexcept;
  ZEPSysURLObj& operator=(ZEPSysURLObj other) noexcept;
  ~ZEPSysURLObj();

  // Equal when both cracked and scheme number, port and every component
  // (present in both or in neither, byte for byte) agree. An invalid object
  // equals nothing, itself included.
  bool operator==(const ZEPSysURLObj& other) const;
  bool operator!=(const ZEPSysURLObj& other) const { return !(*this == other); }

  // 0 at once when the object is valid; otherwise cracks its text again and
  // returns the new status.
  HRESULT Init();
  bool IsValid() const { return m_status >= 0; }

  ZEPUnicodeString GetScheme() const;  // with "://"
  ZEPUnicodeString GetHost() const;
  ZEPUnicodeString GetPort() const;  // the port in decimal
  ZEPUnicodeString GetURI() const;   // the path, without query and fragment
  ZEPUnicodeString ToString() const;

 private:
  void Start(const ZEPUnicodeString& url);
  void FreeComponents();
  HRESULT Build();

  URL_COMPONENTSA m_components;
  ZEPUnicodeString m_text;
  ZEPUnicodeString m_portText;
  HRESULT m_status;
};
