#pragma once
// QVNStringView: a ZEPUnicodeString seen as a NUL-terminated narrow
// (UTF-8, QVNStringView<char>) or UTF-16 (QVNStringView<WCHAR>) text for a
// C interface. The text is converted on the first Get, into an inline area
// of 32 bytes when it fits with its terminator, else into a heap block that
// the view frees; later calls give the same pointer without converting
// again. The viewed string must outlive the view and must not change while
// it is viewed. A view belongs to one thread and cannot be copied.
#include <cstddef>
#include <new>

#include "KT7WinTypes.h"
#include "ZEPUnicodeString.h"

template <typename T = char>
class QVNStringView {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2, "narrow or UTF-16 text");

 public:
  explicit QVNStringView(const ZEPUnicodeString& text) : m_string(&text) {}
  ~QVNStringView() {
    if (m_storage != nullptr && m_storage != InlineArea()) delete[] m_storage;
  }
  QVNStringView(const QVNStringView&) = delete;
  QVNStringView& operator=(const QVNStringView&) = delete;

  // The converted text; null only when the heap block cannot be had.
  const T* Get() {
    if (m_cached != nullptr) return m_cached;
    constexpr size_t inlineCapacity = sizeof(m_inline) / sizeof(T);
    size_t length = QVN::UCS::internal::_GetStringAs(*m_string, InlineArea(), inlineCapacity);
    if (length + 1 <= inlineCapacity) {
      m_storage = InlineArea();
    } else {
      T* block = new (std::nothrow) T[length + 1];
      if (block == nullptr) return nullptr;
      QVN::UCS::internal::_GetStringAs(*m_string, block, length + 1);
      m_storage = block;
    }
    m_length = length;
    m_cached = m_storage;
    return m_cached;
  }
  // Length of the converted text in elements, without the terminator
  // (0 before the first Get).
  size_t GetLength() const { return m_length; }

 private:
  T* InlineArea() { return reinterpret_cast<T*>(m_inline); }

  const ZEPUnicodeString* m_string;
  const T* m_cached = nullptr;
  size_t m_length = 0;
  alignas(T) unsigned char m_inline[32] = {};
  T* m_storage = nullptr;
};
