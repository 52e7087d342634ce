// Where renderings go. A rendering runs twice over the same code: first with
// a counting sink to learn its exact size, then into one malloc'ed buffer of
// that size, so a large log is neither grown in steps nor copied at the end.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace logcodec {

// The bytes an XML entity adds to the one character it stands for.
inline constexpr std::array<uint8_t, 256> kEntityExtra = [] {
  std::array<uint8_t, 256> extra{};
  extra[uint8_t('&')] = 4;   // &amp;
  extra[uint8_t('<')] = 3;   // &lt;
  extra[uint8_t('>')] = 3;   // &gt;
  extra[uint8_t('\'')] = 5;  // &apos;
  extra[uint8_t('"')] = 5;   // &quot;
  return extra;
}();

class TextSink {
 public:
  // Counts only.
  TextSink() = default;
  // Writes into `buffer`, which holds `capacity` bytes.
  TextSink(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

  size_t size() const { return size_; }

  void append(std::string_view text) {
    if (char* at = reserve(text.size())) copy(at, text.data(), text.size());
  }

  void append(char c) {
    if (char* at = reserve(1)) *at = c;
  }

  void appendRepeated(size_t count, char c) {
    char* at = reserve(count);
    if (at) std::memset(at, c, count);
  }

  // Decimal, zero-padded to at least minDigits digits.
  void appendUnsigned(uint64_t value, size_t minDigits = 1) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const size_t n = size_t(end - digits);
    if (n < minDigits) appendRepeated(minDigits - n, '0');
    append(std::string_view(digits, n));
  }

  // XML text with all five predefined entities, whose escaped length was
  // measured: most texts need none, and are copied as they are.
  void appendEscaped(std::string_view text, size_t xmlLength) {
    char* at = reserve(xmlLength);
    if (!at) return;
    if (xmlLength == text.size()) {
      copy(at, text.data(), text.size());
      return;
    }
    char* const end = at + xmlLength;
    for (unsigned char c : text) {
      if (size_t(end - at) < 1u + kEntityExtra[c])
        throw std::logic_error("rendering outgrew its measured size");
      at = escapeOne(at, c);
    }
    if (at != end) throw std::logic_error("rendering fell short of its measured size");
  }

  // XML text with all five predefined entities.
  void appendEscaped(std::string_view text) {
    size_t extra = 0;
    for (unsigned char c : text) extra += kEntityExtra[c];
    char* at = reserve(text.size() + extra);
    if (!at || text.empty()) return;
    if (extra == 0) {
      std::memcpy(at, text.data(), text.size());
      return;
    }
    for (unsigned char c : text) at = escapeOne(at, c);
  }

 private:
  static char* escapeOne(char* at, unsigned char c) {
    switch (c) {
      case '&':
        return put(at, "&amp;");
      case '<':
        return put(at, "&lt;");
      case '>':
        return put(at, "&gt;");
      case '\'':
        return put(at, "&apos;");
      case '"':
        return put(at, "&quot;");
      default:
        *at = char(c);
        return at + 1;
    }
  }

  // Texts are mostly short: overlapping word moves, not a library call each.
  static void copy(char* at, const char* from, size_t n) {
    if (n >= 16) {
      std::memcpy(at, from, n);
    } else if (n >= 8) {
      uint64_t head, tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + n - 8, 8);
      std::memcpy(at, &head, 8);
      std::memcpy(at + n - 8, &tail, 8);
    } else if (n >= 4) {
      uint32_t head, tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, from + n - 4, 4);
      std::memcpy(at, &head, 4);
      std::memcpy(at + n - 4, &tail, 4);
    } else {
      for (size_t i = 0; i < n; ++i) at[i] = from[i];
    }
  }

  template <size_t N>
  static char* put(char* at, const char (&literal)[N]) {
    std::memcpy(at, literal, N - 1);
    return at + N - 1;
  }

  // Where the next `count` bytes go; null when only counting. The write pass
  // must produce what the count pass measured: running past it is a fault of
  // this code, stopped here rather than written past the buffer.
  char* reserve(size_t count) {
    char* at = nullptr;
    if (buffer_) {
      if (count > capacity_ - size_) throw std::logic_error("rendering outgrew its measured size");
      at = buffer_ + size_;
    }
    size_ += count;
    return at;
  }

  char* buffer_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

}  // namespace logcodec
