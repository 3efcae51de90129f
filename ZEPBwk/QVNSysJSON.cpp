/*
 * Holds JSON as a tree of values that own their child objects and arrays, reads it from UTF-8 text
 * and writes it back. Reading goes through Load, which runs nlohmann's event parser over a
 * TreeBuilder and hands the finished tree to the caller only on success. Writing starts in
 * SaveAsJSON and recurses through ChildSaveAsJSON, each container passing the next level down to
 * its members. Look-ups that find nothing answer one shared undefined value, so calls can be
 * chained without checks in between. Copies are deep, so no two values share a child.
 */
#include "QVNSysJSON.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "KT7WinError.h"

namespace {

// Look-ups return references, so a miss needs an object that outlives the call. One constant value
// serves all misses, and callers cannot change it.
const QVNSysJSONValue& Undefined() {
  static const QVNSysJSONValue v;
  return v;
}

// Serves GetString the same way: a reference to a lasting empty text when the value is no text.
const ZEPUnicodeString& EmptyText() {
  static const ZEPUnicodeString s;
  return s;
}

// Works on bytes, not characters: bytes from 0x80 up are copied as they are, so UTF-8 sequences
// stay whole. The loop variable must be unsigned; as a signed char such bytes would be negative
// and fall into the branch for control codes.
void AppendQuoted(std::string& out, const std::string& s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Objects, arrays and pairs ask the same question here, so line breaks and the blank after the
// colon switch on and off together.
bool Pretty(bool format, const std::string& indent) { return format && !indent.empty(); }

// Level 2 with an indent of two blanks gives a line break and four blanks.
void NewLine(std::string& out, const std::string& indent, int level) {
  out.push_back('\n');
  for (int i = 0; i < level; ++i) out += indent;
}

// Builds the value tree from the parser's events, keeping repeated keys in
// order. Nesting is limited so that hostile input cannot exhaust the stack
// of the recursive copy, destruction and output.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Only a reference is kept, so the root must outlive the builder.
  explicit TreeBuilder(QVNSysJSONValue& root) : m_root(root) {}

  // The scalar events return the pointer from Put as a bool; a null pointer would become false,
  // which tells the parser to stop.
  bool null() override { return Put(QVNSysJSONValue::Null()); }
  bool boolean(bool v) override { return Put(QVNSysJSONValue(v)); }
  bool number_integer(number_integer_t v) override { return Put(QVNSysJSONValue(static_cast<long long>(v))); }
  bool number_unsigned(number_unsigned_t v) override {
    // Integers are kept as signed 64-bit. 9223372036854775807 still fits; 9223372036854775808
    // becomes a double and may lose digits.
    if (v <= static_cast<number_unsigned_t>(INT64_MAX)) return Put(QVNSysJSONValue(static_cast<long long>(v)));
    return Put(QVNSysJSONValue(static_cast<double>(v)));
  }
  bool number_float(number_float_t v, const string_t&) override { return Put(QVNSysJSONValue(static_cast<double>(v))); }
  bool string(string_t& v) override { return Put(QVNSysJSONValue(ZEPUnicodeString(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    // The stack holds one entry per open container, so with 512 open the next one is refused.
    // Returning false ends the parse, and Load reports it like a syntax error.
    if (m_stack.size() >= QVN_JSON_MAX_DEPTH) return false;
    QVNSysJSONValue* v = Put(QVNSysJSONValue(QVNSysJSONObject()));
    if (!v) return false;
    // The pointer leads into the parent's vector. It stays valid because the parent gets no
    // further member until this container has been closed and popped.
    m_stack.push_back(v);
    return true;
  }
  bool key(string_t& k) override {
    // Kept until the value event that follows. A nested object may overwrite it, since the outer
    // member was already added under its own key when that object started.
    m_key = ZEPUnicodeString(k);
    return true;
  }
  bool end_object() override {
    m_stack.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (m_stack.size() >= QVN_JSON_MAX_DEPTH) return false;
    QVNSysJSONValue* v = Put(QVNSysJSONValue(QVNSysJSONArray()));
    if (!v) return false;
    m_stack.push_back(v);
    return true;
  }
  bool end_array() override {
    m_stack.pop_back();
    return true;
  }
  // Returning false makes the parser give up and return false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Places a value at the current position; returns where it now lives.
  QVNSysJSONValue* Put(QVNSysJSONValue&& v) {
    // With no container open this is the top-level value, so it becomes the root.
    if (m_stack.empty()) {
      m_root = std::move(v);
      return &m_root;
    }
    QVNSysJSONValue* top = m_stack.back();
    if (QVNSysJSONObject* o = top->GetObject()) {
      // The value is copied in here. Containers arrive at their start event, still empty, and are
      // filled in place afterwards, so no built-up subtree is copied.
      o->AddValue(m_key, v);
      // The member just added is the last one.
      return const_cast<QVNSysJSONValue*>(&o->GetPair(o->GetSize() - 1)->GetValue());
    }
    if (QVNSysJSONArray* a = top->GetArray()) {
      a->Add(v);
      return a->GetElement(a->GetSize() - 1);
    }
    return nullptr;
  }

  QVNSysJSONValue& m_root;
  // Open containers, outermost first. The pointers refer into the tree under m_root and own
  // nothing.
  std::vector<QVNSysJSONValue*> m_stack;
  ZEPUnicodeString m_key;
};

}  // namespace

// ---------------------------------------------------------------- base
QVNSysJSONBase::~QVNSysJSONBase() = default;

HRESULT QVNSysJSONBase::SaveAsJSON(std::string& out, bool format, const ZEPUnicodeString& indent) const {
  // Children only append, so the text is emptied once here. If a child fails, what was written
  // before it stays in out.
  out.clear();
  return ChildSaveAsJSON(out, format, indent.GetUTF8(), 0);
}

HRESULT QVNSysJSONBase::SaveAsJSON(ZEPUnicodeString& out, bool format, const ZEPUnicodeString& indent) const {
  // Written to a local text first, so out keeps its old content on failure.
  std::string s;
  HRESULT hr = SaveAsJSON(s, format, indent);
  if (FAILED(hr)) return hr;
  out = ZEPUnicodeString(s);
  return S_OK;
}

HRESULT QVNSysJSONBase::Stringify(ZEPUnicodeString& out, bool format, const ZEPUnicodeString& indent) const {
  return SaveAsJSON(out, format, indent);
}

// ---------------------------------------------------------------- value
QVNSysJSONValue::QVNSysJSONValue() : m_type(QVN_JSON_UNDEFINED) {}
QVNSysJSONValue::QVNSysJSONValue(bool b) : m_type(QVN_JSON_BOOL), m_bool(b) {}
QVNSysJSONValue::QVNSysJSONValue(int i) : m_type(QVN_JSON_INT), m_int(i) {}
// Widened to 64 bits, so 4294967295 stays positive.
QVNSysJSONValue::QVNSysJSONValue(unsigned int i) : m_type(QVN_JSON_INT), m_int(i) {}
QVNSysJSONValue::QVNSysJSONValue(long long i) : m_type(QVN_JSON_INT), m_int(i) {}
QVNSysJSONValue::QVNSysJSONValue(double d) : m_type(QVN_JSON_DOUBLE), m_double(d) {}
QVNSysJSONValue::QVNSysJSONValue(const char* utf8) : m_type(utf8 ? QVN_JSON_STRING : QVN_JSON_NULL) {
  if (utf8) m_string = ZEPUnicodeString(utf8);
}
QVNSysJSONValue::QVNSysJSONValue(const ZEPUnicodeString& text) : m_type(QVN_JSON_STRING), m_string(text) {}
// Takes a deep copy, which this value owns and deletes in Clear; later changes to the argument do
// not show here.
QVNSysJSONValue::QVNSysJSONValue(const QVNSysJSONObject& object)
    : m_type(QVN_JSON_OBJECT), m_object(new QVNSysJSONObject(object)) {}
QVNSysJSONValue::QVNSysJSONValue(const QVNSysJSONArray& array)
    : m_type(QVN_JSON_ARRAY), m_array(new QVNSysJSONArray(array)) {}
// The pointers start as null through their member initialisers, which the Clear inside CopyFrom
// relies on.
QVNSysJSONValue::QVNSysJSONValue(const QVNSysJSONValue& other) : QVNSysJSONBase(), m_type(QVN_JSON_UNDEFINED) {
  CopyFrom(other);
}
// Takes over the child pointers and empties the source, so that only one of the two deletes them.
// Being noexcept, it lets a growing std::vector of values move its elements instead of
// deep-copying them.
QVNSysJSONValue::QVNSysJSONValue(QVNSysJSONValue&& other) noexcept
    : QVNSysJSONBase(),
      m_type(other.m_type),
      m_bool(other.m_bool),
      m_int(other.m_int),
      m_double(other.m_double),
      m_string(std::move(other.m_string)),
      m_object(other.m_object),
      m_array(other.m_array) {
  other.m_object = nullptr;
  other.m_array = nullptr;
  other.m_type = QVN_JSON_UNDEFINED;
}
QVNSysJSONValue& QVNSysJSONValue::operator=(const QVNSysJSONValue& other) {
  if (this != &other) {
    // The copy is complete before the old content goes. This lets a value be assigned from one of
    // its own descendants, as in v = v.GetAt(0), where clearing first would delete the source.
    QVNSysJSONValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}
QVNSysJSONValue& QVNSysJSONValue::operator=(QVNSysJSONValue&& other) noexcept {
  if (this != &other) {
    Clear();
    m_type = other.m_type;
    m_bool = other.m_bool;
    m_int = other.m_int;
    m_double = other.m_double;
    m_string = std::move(other.m_string);
    m_object = other.m_object;
    m_array = other.m_array;
    other.m_object = nullptr;
    other.m_array = nullptr;
    other.m_type = QVN_JSON_UNDEFINED;
  }
  return *this;
}
QVNSysJSONValue::~QVNSysJSONValue() { Clear(); }

// Numbers and text are left behind, because their getters check m_type first. The pointers must be
// nulled: GetObject, GetArray and GetSize look at them alone.
void QVNSysJSONValue::Clear() {
  delete m_object;
  delete m_array;
  m_object = nullptr;
  m_array = nullptr;
  m_type = QVN_JSON_UNDEFINED;
}

// Copies the whole subtree, as the copied object or array copies its own values in turn. The
// source must be another value, since Clear runs first.
void QVNSysJSONValue::CopyFrom(const QVNSysJSONValue& o) {
  Clear();
  m_type = o.m_type;
  m_bool = o.m_bool;
  m_int = o.m_int;
  m_double = o.m_double;
  m_string = o.m_string;
  if (o.m_object) m_object = new QVNSysJSONObject(*o.m_object);
  if (o.m_array) m_array = new QVNSysJSONArray(*o.m_array);
}

QVNSysJSONValue QVNSysJSONValue::Null() {
  QVNSysJSONValue v;
  v.m_type = QVN_JSON_NULL;
  return v;
}

bool QVNSysJSONValue::GetBool() const { return m_type == QVN_JSON_BOOL && m_bool; }
long long QVNSysJSONValue::GetInt() const {
  if (m_type == QVN_JSON_INT) return m_int;
  // Converting a double outside the 64-bit range is undefined in C++, so the limit lies just below
  // 2^63 (about 9.223e18). 3.9 gives 3, -3.9 gives -3, and 1e19 or NaN gives 0.
  if (m_type == QVN_JSON_DOUBLE && std::isfinite(m_double) && std::fabs(m_double) < 9.2e18)
    return static_cast<long long>(m_double);
  return 0;
}
double QVNSysJSONValue::GetDouble() const {
  if (m_type == QVN_JSON_DOUBLE) return m_double;
  // Beyond 2^53 not every integer has an exact double, so large ones may be rounded.
  if (m_type == QVN_JSON_INT) return static_cast<double>(m_int);
  return 0.0;
}
const ZEPUnicodeString& QVNSysJSONValue::GetString() const {
  return m_type == QVN_JSON_STRING ? m_string : EmptyText();
}
const QVNSysJSONObject* QVNSysJSONValue::GetObject() const { return m_object; }
QVNSysJSONObject* QVNSysJSONValue::GetObject() { return m_object; }
const QVNSysJSONArray* QVNSysJSONValue::GetArray() const { return m_array; }
QVNSysJSONArray* QVNSysJSONValue::GetArray() { return m_array; }

// A value that is no object answers as if the member were missing, so
// GetByString("a").GetByString("b") needs no test in the middle.
const QVNSysJSONValue& QVNSysJSONValue::GetByString(const char* key) const {
  return m_object ? m_object->GetByString(key) : Undefined();
}
const QVNSysJSONValue& QVNSysJSONValue::GetByString(const ZEPUnicodeString& key) const {
  return m_object ? m_object->GetByString(key) : Undefined();
}
const QVNSysJSONValue& QVNSysJSONValue::GetAt(int index) const {
  const QVNSysJSONArray* a = m_array;
  return a ? a->GetAt(index) : Undefined();
}
int QVNSysJSONValue::GetSize() const {
  if (m_object) return m_object->GetSize();
  if (m_array) return m_array->GetSize();
  return 0;
}

// Appends by kind; containers get the level unchanged, since they add one for their own children.
// A failure anywhere below ends the whole output.
HRESULT QVNSysJSONValue::ChildSaveAsJSON(std::string& out, bool format, const std::string& indent, int level) const {
  switch (m_type) {
    case QVN_JSON_BOOL:
      out += m_bool ? "true" : "false";
      return S_OK;
    case QVN_JSON_INT:
      out += std::to_string(m_int);
      return S_OK;
    case QVN_JSON_DOUBLE: {
      if (!std::isfinite(m_double)) {
        out += "null";  // JSON has no NaN or infinity
        return S_OK;
      }
      char buf[40];
      // Seventeen significant digits are enough to read the same double back; 0.1 comes out as
      // 0.10000000000000001.
      std::snprintf(buf, sizeof buf, "%.17g", m_double);
      std::string s(buf);
      // 3.0 prints as "3" and would be read back as an integer, so it is written as "3.0". "1e+20"
      // already has an exponent and stays.
      if (s.find_first_of(".eE") == std::string::npos) s += ".0";
      out += s;
      return S_OK;
    }
    case QVN_JSON_STRING:
      AppendQuoted(out, m_string.GetUTF8());
      return S_OK;
    case QVN_JSON_OBJECT:
      return m_object->ChildSaveAsJSON(out, format, indent, level);
    case QVN_JSON_ARRAY:
      return m_array->ChildSaveAsJSON(out, format, indent, level);
    case QVN_JSON_NULL:
      out += "null";
      return S_OK;
    default:
      return E_FAIL;  // an undefined value has no JSON form
  }
}

// ---------------------------------------------------------------- pair
HRESULT QVNSysJSONPair::ChildSaveAsJSON(std::string& out, bool format, const std::string& indent, int level) const {
  AppendQuoted(out, m_key.GetUTF8());
  out += Pretty(format, indent) ? ": " : ":";
  // The value gets the member's own level, so the closing brace of a nested object lines up with
  // its key.
  return m_value.ChildSaveAsJSON(out, format, indent, level);
}

// ---------------------------------------------------------------- object
QVNSysJSONObject::~QVNSysJSONObject() = default;

HRESULT QVNSysJSONObject::AddPair(const QVNSysJSONPair& pair) {
  m_pairs.push_back(pair);
  return S_OK;
}
HRESULT QVNSysJSONObject::AddValue(const ZEPUnicodeString& key, const QVNSysJSONValue& value) {
  m_pairs.emplace_back(key, value);
  return S_OK;
}
// The typed Add methods wrap their argument in a value and go through AddValue, which appends it.
HRESULT QVNSysJSONObject::AddString(const ZEPUnicodeString& key, const ZEPUnicodeString& text) {
  return AddValue(key, QVNSysJSONValue(text));
}
HRESULT QVNSysJSONObject::AddInt(const ZEPUnicodeString& key, long long value) {
  return AddValue(key, QVNSysJSONValue(value));
}
HRESULT QVNSysJSONObject::AddBool(const ZEPUnicodeString& key, bool value) {
  return AddValue(key, QVNSysJSONValue(value));
}
HRESULT QVNSysJSONObject::AddDouble(const ZEPUnicodeString& key, double value) {
  return AddValue(key, QVNSysJSONValue(value));
}
HRESULT QVNSysJSONObject::AddNull(const ZEPUnicodeString& key) { return AddValue(key, QVNSysJSONValue::Null()); }
HRESULT QVNSysJSONObject::AddObject(const ZEPUnicodeString& key, const QVNSysJSONObject& object) {
  return AddValue(key, QVNSysJSONValue(object));
}
HRESULT QVNSysJSONObject::AddArray(const ZEPUnicodeString& key, const QVNSysJSONArray& array) {
  return AddValue(key, QVNSysJSONValue(array));
}

// A replaced member keeps its place, and later ones of the same name stay: setting "a" to 3 in
// {"a":1,"a":2} gives {"a":3,"a":2}.
HRESULT QVNSysJSONObject::SetValue(const ZEPUnicodeString& key, const QVNSysJSONValue& value) {
  for (auto& p : m_pairs) {
    if (p.GetKey() == key) {
      p.SetValue(value);
      return S_OK;
    }
  }
  return AddValue(key, value);
}

// The count is the difference in size: removing "a" from {"a":1,"b":2,"a":3} returns 2.
int QVNSysJSONObject::Remove(const ZEPUnicodeString& key) {
  size_t before = m_pairs.size();
  std::erase_if(m_pairs, [&](const QVNSysJSONPair& p) { return p.GetKey() == key; });
  return static_cast<int>(before - m_pairs.size());
}

const QVNSysJSONPair* QVNSysJSONObject::GetPair(int index) const {
  // The negative test comes before the cast, which would turn -1 into a huge index. The pointer
  // returned below holds only until members are added or removed.
  if (index < 0 || static_cast<size_t>(index) >= m_pairs.size()) return nullptr;
  return &m_pairs[static_cast<size_t>(index)];
}

// Scans from the front, so the cost grows with the number of members.
const QVNSysJSONValue* QVNSysJSONObject::Find(const ZEPUnicodeString& key) const {
  for (const auto& p : m_pairs)
    if (p.GetKey() == key) return &p.GetValue();
  return nullptr;
}

const QVNSysJSONValue& QVNSysJSONObject::GetByString(const char* key) const {
  return GetByString(ZEPUnicodeString(key));
}
const QVNSysJSONValue& QVNSysJSONObject::GetByString(const ZEPUnicodeString& key) const {
  const QVNSysJSONValue* v = Find(key);
  return v ? *v : Undefined();
}

// Members go one level deeper than the braces. For {"a":1} at level 0 with two blanks of indent,
// the brace, the member after two blanks and the closing brace each get a line.
HRESULT QVNSysJSONObject::ChildSaveAsJSON(std::string& out, bool format, const std::string& indent, int level) const {
  bool pretty = Pretty(format, indent);
  out.push_back('{');
  bool first = true;
  for (const auto& p : m_pairs) {
    if (!first) out.push_back(',');
    first = false;
    if (pretty) NewLine(out, indent, level + 1);
    HRESULT hr = p.ChildSaveAsJSON(out, format, indent, level + 1);
    // One undefined member makes the whole object fail, with the text so far left in out.
    if (FAILED(hr)) return hr;
  }
  // An empty object stays "{}" even when formatting.
  if (pretty && !m_pairs.empty()) NewLine(out, indent, level);
  out.push_back('}');
  return S_OK;
}

// ---------------------------------------------------------------- array
QVNSysJSONArray::~QVNSysJSONArray() = default;

// Stores a copy. Growth may move the elements, so pointers from GetElement do not outlast an Add.
HRESULT QVNSysJSONArray::Add(const QVNSysJSONValue& value) {
  m_values.push_back(value);
  return S_OK;
}
const QVNSysJSONValue& QVNSysJSONArray::GetAt(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_values.size()) return Undefined();
  return m_values[static_cast<size_t>(index)];
}
QVNSysJSONValue* QVNSysJSONArray::GetElement(int index) {
  if (index < 0 || static_cast<size_t>(index) >= m_values.size()) return nullptr;
  return &m_values[static_cast<size_t>(index)];
}

// Same scheme as for objects, without keys: elements one level deeper, and "[]" for an empty
// array.
HRESULT QVNSysJSONArray::ChildSaveAsJSON(std::string& out, bool format, const std::string& indent, int level) const {
  bool pretty = Pretty(format, indent);
  out.push_back('[');
  bool first = true;
  for (const auto& v : m_values) {
    if (!first) out.push_back(',');
    first = false;
    if (pretty) NewLine(out, indent, level + 1);
    HRESULT hr = v.ChildSaveAsJSON(out, format, indent, level + 1);
    if (FAILED(hr)) return hr;
  }
  if (pretty && !m_values.empty()) NewLine(out, indent, level);
  out.push_back(']');
  return S_OK;
}

// ---------------------------------------------------------------- parser
HRESULT QVNSysJSON::Load(const char* utf8, size_t length, QVNSysJSONValue& out) {
  // Reset before any check, so each failing return leaves the value undefined.
  out = QVNSysJSONValue();
  if (!utf8) return E_INVALIDARG;
  // Built aside and moved out only on success; a half-read tree is never handed over.
  QVNSysJSONValue root;
  TreeBuilder builder(root);
  bool ok = false;
  try {
    // The last argument asks for strict parsing: text after the first complete value, as in "1 2",
    // makes the call fail.
    ok = nlohmann::json::sax_parse(utf8, utf8 + length, &builder, nlohmann::json::input_format_t::json, true);
  } catch (...) {
    ok = false;  // the parser reports through the handler; this is a guard only
  }
  if (!ok) return QVN_JSON_E_PARSE;
  out = std::move(root);
  return S_OK;
}

HRESULT QVNSysJSON::Load(const char* utf8, QVNSysJSONValue& out) {
  // A null text must not reach strlen; it goes on with length 0 and is refused by the other
  // overload.
  return Load(utf8, utf8 ? std::strlen(utf8) : 0, out);
}

// Each Set replaces m_root, so references and pointers taken from the earlier tree no longer hold.
HRESULT QVNSysJSON::Set(const char* utf8) { return Load(utf8, m_root); }
HRESULT QVNSysJSON::Set(const char* utf8, size_t length) { return Load(utf8, length, m_root); }
HRESULT QVNSysJSON::Set(const ZEPUnicodeString& text) {
  // The local keeps the UTF-8 bytes alive while Load reads them.
  std::string s = text.GetUTF8();
  return Load(s.data(), s.size(), m_root);
}
