/*
 * Checks how JSON values are built, parsed, read and written back. Most tests build an object or
 * parse a text, then compare the output of Out with an exact string, so order, escapes and spacing
 * all count. The others pin down which kind a parsed number gets, what failed lookups and failed
 * parses return, the nesting limit, and that copies share nothing.
 */
#include "QVNSysJSON.h"

#include <gtest/gtest.h>

#include <string>

namespace {
// With the default empty indent the result is the compact form without spaces or line breaks.
// EXPECT is used because ASSERT cannot stand in a function that returns a value.
std::string Out(const QVNSysJSONBase& v, bool format = true, const char* indent = "") {
  ZEPUnicodeString s;
  EXPECT_EQ(v.SaveAsJSON(s, format, ZEPUnicodeString(indent)), S_OK);
  return s.GetUTF8();
}
}  // namespace

TEST(QVNSysJSON, KeepsInsertionOrderWhenBuilding) {
  QVNSysJSONObject params;
  params.AddString("refine", "pod-7");
  params.AddString("type", "QORVANTHEUMLauncher.msi");
  QVNSysJSONObject req;
  // 3735928559 is above 2147483647, the largest signed 32-bit number, so this also shows that ids
  // keep 64 bits.
  req.AddInt("id", 3735928559LL);
  req.AddString("method", "ResourcesV2::check");
  req.AddObject("params", params);
  req.AddNull("ws");
  EXPECT_EQ(Out(req),
            "{\"id\":3735928559,\"method\":\"ResourcesV2::check\",\"params\":{\"refine\":\"pod-7\",\"type\":"
            "\"QORVANTHEUMLauncher.msi\"},\"ws\":null}");
  ZEPUnicodeString viaStringify;
  ASSERT_EQ(req.Stringify(viaStringify, true, ZEPUnicodeString("")), S_OK);
  EXPECT_EQ(viaStringify.GetUTF8(), Out(req));
}

TEST(QVNSysJSON, KeepsOrderAndRepeatedKeysWhenParsing) {
  const char* text = "{\"z\":1,\"a\":\"x\",\"m\":[true,false,null],\"a\":2}";
  QVNSysJSON j;
  ASSERT_EQ(j.Set(text), S_OK);
  const QVNSysJSONObject* o = j.GetValue().GetObject();
  ASSERT_NE(o, nullptr);
  // Both "a" pairs are counted; a lookup by key finds only the first, while GetPair and the
  // written text reach the second too.
  ASSERT_EQ(o->GetSize(), 4);
  EXPECT_EQ(o->GetPair(0)->GetKey(), "z");
  EXPECT_EQ(o->GetPair(3)->GetKey(), "a");
  EXPECT_EQ(j.GetValue("a").GetType(), QVN_JSON_STRING);  // the first of the repeated key
  EXPECT_EQ(Out(j.GetValue()), text);
}

TEST(QVNSysJSON, RepeatedKeysInAUsageRecord) {
  QVNSysJSONObject rec;
  rec.AddInt("r_timestamp", 1700000000123LL);
  rec.AddString("r_timestamp", "again");
  EXPECT_EQ(Out(rec), "{\"r_timestamp\":1700000000123,\"r_timestamp\":\"again\"}");
}

TEST(QVNSysJSON, KindsOfValues) {
  QVNSysJSON j;
  ASSERT_EQ(j.Set("{\"b\":true,\"i\":-9007199254740993,\"d\":1.5,\"s\":\"t\\u00e9\\ud83d\\ude00\",\"o\":{},"
                  "\"a\":[1],\"n\":null,\"u\":18446744073709551615}"),
            S_OK);
  struct Case {
    const char* key;
    int type;
  };
  const Case cases[] = {{"b", QVN_JSON_BOOL},   {"i", QVN_JSON_INT},    {"d", QVN_JSON_DOUBLE},
                        {"s", QVN_JSON_STRING}, {"o", QVN_JSON_OBJECT}, {"a", QVN_JSON_ARRAY},
                        {"n", QVN_JSON_NULL},   {"u", QVN_JSON_DOUBLE}, {"missing", QVN_JSON_UNDEFINED}};
  for (const auto& c : cases) EXPECT_EQ(j.GetValue(c.key).GetType(), c.type) << c.key;
  EXPECT_TRUE(j.GetValue("b").GetBool());
  EXPECT_EQ(j.GetValue("i").GetInt(), -9007199254740993LL);
  EXPECT_EQ(j.GetValue("s").GetString().GetUTF8(), "t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(j.GetValue("a").GetAt(0).GetInt(), 1);
  // An index past the end, or a key asked of a value that is not an object, gives an undefined
  // value and no error.
  EXPECT_FALSE(j.GetValue("a").GetAt(5).IsDefined());
  EXPECT_FALSE(j.GetValue("b").GetByString("x").IsDefined());
}

TEST(QVNSysJSON, BadInputFailsWithoutThrowing) {
  const char* bad[] = {"",    "{",        "{\"a\":}", "[1,2", "{\"a\":1} trailing",
                       "nul", "\"\xFF\"", "{'a':1}",  "[1,]", "{\"a\" 1}"};
  for (const char* b : bad) {
    // The value starts as 5 to prove that a failed load resets it to undefined and does not leave
    // the old content.
    QVNSysJSONValue v(5);
    HRESULT hr = S_OK;
    EXPECT_NO_THROW(hr = QVNSysJSON::Load(b, v)) << b;
    EXPECT_EQ(hr, QVN_JSON_E_PARSE) << b;
    EXPECT_FALSE(v.IsDefined()) << b;
  }
  QVNSysJSONValue v;
  EXPECT_EQ(QVNSysJSON::Load(nullptr, v), E_INVALIDARG);
}

TEST(QVNSysJSON, DeepNestingIsRefused) {
  std::string deep(100000, '[');
  QVNSysJSON j;
  EXPECT_EQ(j.Set(deep.c_str()), QVN_JSON_E_PARSE);
  // The limit is inclusive: exactly QVN_JSON_MAX_DEPTH nested arrays still parse.
  std::string ok(QVN_JSON_MAX_DEPTH, '[');
  ok += std::string(QVN_JSON_MAX_DEPTH, ']');
  EXPECT_EQ(j.Set(ok.c_str()), S_OK);
}

TEST(QVNSysJSON, EscapesAndPrettyForm) {
  QVNSysJSONObject o;
  o.AddString("q", "a\"b\\c\n\x01");
  QVNSysJSONArray arr;
  arr.Add(QVNSysJSONValue(1));
  arr.Add(QVNSysJSONValue("x"));
  o.AddArray("list", arr);
  EXPECT_EQ(Out(o), "{\"q\":\"a\\\"b\\\\c\\n\\u0001\",\"list\":[1,\"x\"]}");
  EXPECT_EQ(Out(o, false), Out(o, true, ""));
  EXPECT_EQ(Out(o, true, "  "), "{\n  \"q\": \"a\\\"b\\\\c\\n\\u0001\",\n  \"list\": [\n    1,\n    \"x\"\n  ]\n}");
  // What is written parses back to the same text.
  QVNSysJSON back;
  ASSERT_EQ(back.Set(Out(o).c_str()), S_OK);
  EXPECT_EQ(Out(back.GetValue()), Out(o));
}

TEST(QVNSysJSON, CopiesAreDeep) {
  QVNSysJSONObject inner;
  inner.AddInt("n", 1);
  QVNSysJSONValue a{inner};
  QVNSysJSONValue b = a;
  // The change goes into b alone; a copy that shared the inner object would turn the 1 in a into 2
  // as well.
  b.GetObject()->SetValue("n", QVNSysJSONValue(2));
  EXPECT_EQ(a.GetByString("n").GetInt(), 1);
  EXPECT_EQ(b.GetByString("n").GetInt(), 2);
  QVNSysJSONValue undefined;
  ZEPUnicodeString s;
  // Undefined has no JSON form, unlike null, so writing it fails.
  EXPECT_EQ(undefined.SaveAsJSON(s, true, ZEPUnicodeString()), E_FAIL);
}
