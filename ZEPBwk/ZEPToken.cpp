/*
 * Walks a copied text with a saved position: each call skips separators, then takes units up to
 * the next one.
 */
#include "ZEPToken.h"

ZEPToken::ZEPToken(const ZEPUnicodeString& text, const ZEPUnicodeString& separators)
    : m_text(text), m_separators(separators) {}

bool ZEPToken::GetNextToken(ZEPUnicodeString& token) {
  const std::u16string& t = m_text.str();
  const std::u16string& sep = m_separators.str();
  auto isSep = [&](char16_t c) { return sep.find(c) != std::u16string::npos; };
  size_t p = static_cast<size_t>(m_position);
  while (p < t.size() && isSep(t[p])) ++p;
  size_t b = p;
  while (p < t.size() && !isSep(t[p])) ++p;
  // For "a,,b" the position goes from 0 to 1, then 4; further calls yield empty tokens.
  m_position = static_cast<int>(p);
  token = ZEPUnicodeString(t.substr(b, p - b));
  return p > b;
}

ZEPUnicodeString ZEPToken::GetNextToken() {
  ZEPUnicodeString t;
  GetNextToken(t);
  return t;
}
