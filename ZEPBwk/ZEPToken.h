#pragma once
// ZEPToken cuts a text into tokens at any of the characters of a separator
// text. Runs of separators count as one (empty tokens are never handed out),
// so the first empty token marks the end: the last token is always empty.
#include "ZEPBwkExport.h"
#include "ZEPUnicodeString.h"

class ZEPBWK_API ZEPToken {
 public:
  ZEPToken(const ZEPUnicodeString& text, const ZEPUnicodeString& separators);
  // The next token, or an empty text when none is left.
  ZEPUnicodeString GetNextToken();
  // Same, into `token`; true when a token was found.
  bool GetNextToken(ZEPUnicodeString& token);
  // Starts again at the beginning of the text.
  void Reset() { m_position = 0; }

 private:
  ZEPUnicodeString m_text;
  ZEPUnicodeString m_separators;
  int m_position = 0;
};
