#pragma once
// JSON values, objects, pairs and arrays, and the parser QVNSysJSON.
//
// Objects keep their members in insertion order and accept repeated keys
// (the usage records add the same key twice); look-ups answer the first
// member of that name. Parsing never throws: a text that is not JSON gives a
// failure code and leaves the value undefined.
//
// Kinds (GetType): 1 boolean, 2 integer (64-bit), 3 floating point,
// 4 text, 5 object, 6 array, 7 null; 0 (undefined) is what a missing member
// or an out-of-range array element answers.
//
// Output (SaveAsJSON, Stringify): with the formatting flag false, or with an
// empty indent text, the text is written on one line without blanks:
// {"a":1,"b":[true,null]}. With the flag true and a non-empty indent, every
// member and element goes on a line of its own, indented by the indent text
// once per level, and ": " separates keys from values.
#include <cstdint>
#include <string>
#include <vector>

#include "KT7WinError.h"
#include "KT7WinTypes.h"
#include "ZEPBwkExport.h"
#include "ZEPUnicodeString.h"

enum QVNSysJSONType {
  QVN_JSON_UNDEFINED = 0,
  QVN_JSON_BOOL = 1,
  QVN_JSON_INT = 2,
  QVN_JSON_DOUBLE = 3,
  QVN_JSON_STRING = 4,
  QVN_JSON_OBJECT = 5,
  QVN_JSON_ARRAY = 6,
  QVN_JSON_NULL = 7,
};

// Result of a text that does not parse: ERROR_INVALID_DATA as a result code.
#define QVN_JSON_E_PARSE ((HRESULT)0x8007000Du)
// Nesting deeper than this is refused by the parser.
#define QVN_JSON_MAX_DEPTH 512

class QVNSysJSONObject;
class QVNSysJSONArray;

class ZEPBWK_API QVNSysJSONBase {
 public:
  virtual ~QVNSysJSONBase();
  HRESULT SaveAsJSON(ZEPUnicodeString& out, bool format, const ZEPUnicodeString& indent) const;
  HRESULT Stringify(ZEPUnicodeString& out, bool format, const ZEPUnicodeString& indent) const;
  // UTF-8 form of the same output.
  HRESULT SaveAsJSON(std::string& out, bool format, const ZEPUnicodeString& indent) const;
  // Appends this node's text; `level` is the nesting depth of the node.
  virtual HRESULT ChildSaveAsJSON(std::string& out, bool format, const std::string& indent, int level) const = 0;
};

class ZEPBWK_API QVNSysJSONValue : public QVNSysJSONBase {
 public:
  QVNSysJSONValue();  // undefined
  QVNSysJSONValue(bool b);
  QVNSysJSONValue(int i);
  QVNSysJSONValue(unsigned int i);
  QVNSysJSONValue(long long i);
  QVNSysJSONValue(double d);
  QVNSysJSONValue(const char* utf8);  // null gives the JSON null
  QVNSysJSONValue(const ZEPUnicodeString& text);
  QVNSysJSONValue(const QVNSysJSONObject& object);
  QVNSysJSONValue(const QVNSysJSONArray& array);
  // No pointer other than a text pointer becomes a value (it would turn into
  // a boolean).
  QVNSysJSONValue(const void*) = delete;
  QVNSysJSONValue(const QVNSysJSONValue& other);
  QVNSysJSONValue(QVNSysJSONValue&& other) noexcept;
  QVNSysJSONValue& operator=(const QVNSysJSONValue& other);
  QVNSysJSONValue& operator=(QVNSysJSONValue&& other) noexcept;
  ~QVNSysJSONValue() override;

  static QVNSysJSONValue Null();

  int GetType() const { return m_type; }
  bool IsDefined() const { return m_type != QVN_JSON_UNDEFINED; }
  bool IsBool() const { return m_type == QVN_JSON_BOOL; }
  bool IsInt() const { return m_type == QVN_JSON_INT; }
  bool IsDouble() const { return m_type == QVN_JSON_DOUBLE; }
  bool IsString() const { return m_type == QVN_JSON_STRING; }
  bool IsObject() const { return m_type == QVN_JSON_OBJECT; }
  bool IsArray() const { return m_type == QVN_JSON_ARRAY; }
  bool IsNull() const { return m_type == QVN_JSON_NULL; }

  // Plain values; another kind gives false, 0, 0.0 or an empty text.
  bool GetBool() const;
  long long GetInt() const;  // a floating value is truncated
  double GetDouble() const;  // an integer is widened
  const ZEPUnicodeString& GetString() const;
  // Null unless the value is of that kind.
  const QVNSysJSONObject* GetObject() const;
  QVNSysJSONObject* GetObject();
  const QVNSysJSONArray* GetArray() const;
  QVNSysJSONArray* GetArray();

  // Member of an object value (the first of that name); an undefined value
  // when this is no object or has no such member.
  const QVNSysJSONValue& GetByString(const char* key) const;
  const QVNSysJSONValue& GetByString(const ZEPUnicodeString& key) const;
  const QVNSysJSONValue& GetValue(const char* key) const { return GetByString(key); }
  // Element of an array value; undefined when out of range.
  const QVNSysJSONValue& GetAt(int index) const;
  // Members of an object or elements of an array; 0 for other kinds.
  int GetSize() const;

  HRESULT ChildSaveAsJSON(std::string& out, bool format, const std::string& indent, int level) const override;

 private:
  void Clear();
  void CopyFrom(const QVNSysJSONValue& other);
  int m_type;
  bool m_bool = false;
  long long m_int = 0;
  double m_double = 0.0;
  ZEPUnicodeString m_string;
  QVNSysJSONObject* m_object = nullptr;  // owned
  QVNSysJSONArray* m_array = nullptr;    // owned
};

class ZEPBWK_API QVNSysJSONPair : public QVNSysJSONBase {
 public:
  QVNSysJSONPair() = default;
  QVNSysJSONPair(const ZEPUnicodeString& key, const QVNSysJSONValue& value) : m_key(key), m_value(value) {}
  const ZEPUnicodeString& GetKey() const { return m_key; }
  const QVNSysJSONValue& GetValue() const { return m_value; }
  QVNSysJSONValue& GetValue() { return m_value; }
  void SetKey(const ZEPUnicodeString& key) { m_key = key; }
  void SetValue(const QVNSysJSONValue& value) { m_value = value; }
  // Written as "key":value (a member without its braces).
  HRESULT ChildSaveAsJSON(std::string& out, bool format, const std::string& indent, int level) const override;

 private:
  ZEPUnicodeString m_key;
  QVNSysJSONValue m_value;
};

class ZEPBWK_API QVNSysJSONObject : public QVNSysJSONBase {
 public:
  QVNSysJSONObject() = default;
  ~QVNSysJSONObject() override;
  // Appends a member; repeated keys are kept. Return 0.
  HRESULT AddPair(const QVNSysJSONPair& pair);
  HRESULT AddValue(const ZEPUnicodeString& key, const QVNSysJSONValue& value);
  HRESULT AddString(const ZEPUnicodeString& key, const ZEPUnicodeString& text);
  HRESULT AddInt(const ZEPUnicodeString& key, long long value);
  HRESULT AddBool(const ZEPUnicodeString& key, bool value);
  HRESULT AddDouble(const ZEPUnicodeString& key, double value);
  HRESULT AddNull(const ZEPUnicodeString& key);
  HRESULT AddObject(const ZEPUnicodeString& key, const QVNSysJSONObject& object);
  HRESULT AddArray(const ZEPUnicodeString& key, const QVNSysJSONArray& array);
  // Replaces the first member of that name, or appends one.
  HRESULT SetValue(const ZEPUnicodeString& key, const QVNSysJSONValue& value);
  // Removes every member of that name; returns how many went.
  int Remove(const ZEPUnicodeString& key);
  void RemoveAll() { m_pairs.clear(); }

  int GetSize() const { return static_cast<int>(m_pairs.size()); }
  const QVNSysJSONPair* GetPair(int index) const;
  // The first member of that name, or null.
  const QVNSysJSONValue* Find(const ZEPUnicodeString& key) const;
  // The first member of that name, or an undefined value.
  const QVNSysJSONValue& GetByString(const char* key) const;
  const QVNSysJSONValue& GetByString(const ZEPUnicodeString& key) const;
  const QVNSysJSONValue& GetValue(const char* key) const { return GetByString(key); }

  HRESULT ChildSaveAsJSON(std::string& out, bool format, const std::string& indent, int level) const override;

 private:
  std::vector<QVNSysJSONPair> m_pairs;
};

class ZEPBWK_API QVNSysJSONArray : public QVNSysJSONBase {
 public:
  QVNSysJSONArray() = default;
  ~QVNSysJSONArray() override;
  HRESULT Add(const QVNSysJSONValue& value);
  int GetSize() const { return static_cast<int>(m_values.size()); }
  const QVNSysJSONValue& GetAt(int index) const;
  QVNSysJSONValue* GetElement(int index);  // null when out of range
  void RemoveAll() { m_values.clear(); }
  HRESULT ChildSaveAsJSON(std::string& out, bool format, const std::string& indent, int level) const override;

 private:
  std::vector<QVNSysJSONValue> m_values;
};

// The parser and its document: the root value of the last text set.
class ZEPBWK_API QVNSysJSON {
 public:
  QVNSysJSON() = default;
  // Parses UTF-8 text. 0 on success; E_INVALIDARG for a null text;
  // QVN_JSON_E_PARSE for anything that is not one JSON value (trailing
  // text included) — the root is then undefined.
  HRESULT Set(const char* utf8);
  HRESULT Set(const char* utf8, size_t length);
  HRESULT Set(const ZEPUnicodeString& text);
  // Parses into a caller's value, with the results of Set.
  static HRESULT Load(const char* utf8, QVNSysJSONValue& out);
  static HRESULT Load(const char* utf8, size_t length, QVNSysJSONValue& out);

  const QVNSysJSONValue& GetValue() const { return m_root; }
  QVNSysJSONValue& GetValue() { return m_root; }
  // Member of the root object.
  const QVNSysJSONValue& GetValue(const char* key) const { return m_root.GetByString(key); }
  const QVNSysJSONValue& GetByString(const char* key) const { return m_root.GetByString(key); }

 private:
  QVNSysJSONValue m_root;
};
