#include "QVNStringView.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

template <typename View>
bool Inside(const View& view, const void* p) {
  auto b = reinterpret_cast<const unsigned char*>(&view);
  auto q = reinterpret_cast<const unsigned char*>(p);
  return q >= b && q < b + sizeof(View);
}

std::string Repeat(const char* piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

}  // namespace

TEST(QVNStringView, FortyCharactersGoToOneHeapBlock) {
  ZEPUnicodeString text("0123456789abcdefghijABCDEFGHIJ0123456789");
  ASSERT_EQ(text.GetLength(), 40);
  QVNStringView<char> view(text);
  EXPECT_EQ(view.GetLength(), 0u);
  const char* first = view.Get();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(Inside(view, first));
  EXPECT_STREQ(first, "0123456789abcdefghijABCDEFGHIJ0123456789");
  EXPECT_EQ(view.GetLength(), 40u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(view.Get(), first);
  // The block goes with the view; the leak checker of the sanitizer build
  // would report it otherwise.
}

TEST(QVNStringView, InlineAreaAndItsLimit) {
  struct {
    const char* name;
    std::string text;
    bool inlined;
  } narrow[] = {
      {"empty", "", true},
      {"short", "abc", true},
      {"31 bytes and the terminator", std::string(31, 'n'), true},
      {"32 bytes", std::string(32, 'n'), false},
      // Two bytes per letter in UTF-8: 16 letters need 33 bytes.
      {"15 two-byte letters", Repeat("\xC3\xA9", 15), true},
      {"16 two-byte letters", Repeat("\xC3\xA9", 16), false},
  };
  for (auto& c : narrow) {
    ZEPUnicodeString text(c.text);
    QVNStringView<> view(text);
    const char* p = view.Get();
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(std::string(p), c.text) << c.name;
    EXPECT_EQ(view.GetLength(), c.text.size()) << c.name;
    EXPECT_EQ(Inside(view, p), c.inlined) << c.name;
    EXPECT_EQ(view.Get(), p) << c.name;
  }
}

TEST(QVNStringView, Utf16Form) {
  struct {
    const char* name;
    std::u16string text;
    bool inlined;
  } cases[] = {
      {"empty", u"", true},
      {"15 units", std::u16string(15, u'w'), true},
      {"16 units", std::u16string(16, u'w'), false},
      {"40 units with a surrogate pair", u"\U0001F4E6" + std::u16string(38, u'z'), false},
  };
  for (auto& c : cases) {
    ZEPUnicodeString text(c.text);
    QVNStringView<WCHAR> view(text);
    const WCHAR* p = view.Get();
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(std::u16string(p), c.text) << c.name;
    EXPECT_EQ(view.GetLength(), c.text.size()) << c.name;
    EXPECT_EQ(Inside(view, p), c.inlined) << c.name;
    EXPECT_EQ(view.Get(), p) << c.name;
  }
}

TEST(QVNStringView, ConvertsOnlyOnce) {
  ZEPUnicodeString text("a text that is well beyond the inline area");
  QVNStringView<char> view(text);
  const char* p = view.Get();
  // The view keeps what it converted first.
  text = "changed";
  EXPECT_EQ(view.Get(), p);
  EXPECT_STREQ(p, "a text that is well beyond the inline area");
}
