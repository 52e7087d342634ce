#include "ValueFormat.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace logcodec {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number no larger than kMaxPrintedLength; false when larger.
bool readBoundedNumber(std::string_view text, size_t& i, int& value) {
  value = 0;
  while (i < text.size() && isDigit(text[i])) {
    value = value * 10 + (text[i] - '0');
    if (value > int(kMaxPrintedLength)) return false;
    ++i;
  }
  return true;
}

bool startsWith(std::string_view text, size_t i, std::string_view prefix) {
  return text.substr(i, prefix.size()) == prefix;
}

bool lengthFits(LengthModifier length, ValueKind kind) {
  switch (kind) {
    case ValueKind::kInt32:
      return length == LengthModifier::kNone || length == LengthModifier::kChar ||
             length == LengthModifier::kShort || length == LengthModifier::kLong32;
    case ValueKind::kInt64:
      return length == LengthModifier::kLong64;
    case ValueKind::kDouble:
      // 'l' is ignored with floating conversions and 'L' names a double where
      // long double is one.
      return length == LengthModifier::kNone || length == LengthModifier::kLong32 ||
             length == LengthModifier::kLongDouble;
  }
  return false;
}

bool conversionFits(char c, ValueKind kind) {
  std::string_view allowed = kind == ValueKind::kDouble ? "fFeEgGaA" : "diuoxX";
  return allowed.find(c) != std::string_view::npos;
}

// Literal text with "%%" collapsed.
void appendLiteral(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '%') ++i;  // the second of a "%%" pair
  }
}

size_t literalLength(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i, ++n)
    if (text[i] == '%') ++i;
  return n;
}

// The pieces of one printed field: sign or "0x" prefix, then the body, padded
// to the width with blanks (outside) or zeros (between prefix and body).
struct Field {
  std::string_view prefix;
  std::string_view body;
  bool zeroPadAllowed = false;
};

bool appendField(std::string& out, const Conversion& c, const Field& f) {
  size_t content = f.prefix.size() + f.body.size();
  size_t width = size_t(c.width);
  size_t padding = width > content ? width - content : 0;
  size_t total = literalLength(c.before) + content + padding + literalLength(c.after);
  if (total > kMaxPrintedLength) return false;
  appendLiteral(out, c.before);
  if (c.leftAlign) {
    out += f.prefix;
    out += f.body;
    out.append(padding, ' ');
  } else if (c.zeroPad && f.zeroPadAllowed) {
    out += f.prefix;
    out.append(padding, '0');
    out += f.body;
  } else {
    out.append(padding, ' ');
    out += f.prefix;
    out += f.body;
  }
  appendLiteral(out, c.after);
  return true;
}

bool appendInteger(std::string& out, const Conversion& c, const PrintValue& v) {
  bool isSigned = c.conversion == 'd' || c.conversion == 'i';
  bool negative = false;
  uint64_t magnitude = 0;
  if (v.kind == ValueKind::kInt64) {
    if (isSigned) {
      int64_t s = int64_t(v.bits);
      negative = s < 0;
      magnitude = negative ? 0 - v.bits : v.bits;
    } else {
      magnitude = v.bits;
    }
  } else {
    // printf converts the int argument to the modifier's type first.
    uint32_t word = uint32_t(v.bits);
    int64_t s = 0;
    uint64_t u = 0;
    switch (c.length) {
      case LengthModifier::kChar:
        s = int8_t(word);
        u = uint8_t(word);
        break;
      case LengthModifier::kShort:
        s = int16_t(word);
        u = uint16_t(word);
        break;
      default:
        s = int32_t(word);
        u = word;
        break;
    }
    if (isSigned) {
      negative = s < 0;
      magnitude = negative ? uint64_t(0) - uint64_t(s) : uint64_t(s);
    } else {
      magnitude = u;
    }
  }

  int base = 10;
  if (c.conversion == 'o') base = 8;
  if (c.conversion == 'x' || c.conversion == 'X') base = 16;
  const char* digitSet = c.conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";

  std::array<char, 32> reversed{};
  size_t n = 0;
  for (uint64_t m = magnitude; m != 0; m /= unsigned(base))
    reversed[n++] = digitSet[m % unsigned(base)];

  // Precision is the minimum digit count; an explicit 0 prints no digit for 0.
  size_t minDigits = c.precision < 0 ? 1 : size_t(c.precision);
  // '#' with 'o' raises the precision just enough for a leading zero.
  if (c.alternate && c.conversion == 'o' && minDigits <= n) minDigits = n + 1;
  std::array<char, kMaxPrintedLength + 40> body{};
  size_t len = 0;
  for (size_t k = n; k < minDigits; ++k) body[len++] = '0';
  for (size_t k = n; k > 0; --k) body[len++] = reversed[k - 1];

  std::string_view prefix;
  if (isSigned) {
    if (negative)
      prefix = "-";
    else if (c.plusSign)
      prefix = "+";
    else if (c.spaceSign)
      prefix = " ";
  } else if (c.alternate && magnitude != 0 && base == 16) {
    prefix = c.conversion == 'X' ? "0X" : "0x";
  }
  return appendField(out, c, Field{prefix, std::string_view(body.data(), len), c.precision < 0});
}

// Up to 255 digits of precision on a value of at most 39 integer digits.
using FloatBuffer = std::array<char, 512>;

bool toChars(FloatBuffer& buf, size_t& len, double a, std::chars_format fmt, int precision) {
  auto res = precision < 0 ? std::to_chars(buf.data(), buf.data() + buf.size(), a, fmt)
                           : std::to_chars(buf.data(), buf.data() + buf.size(), a, fmt, precision);
  if (res.ec != std::errc()) return false;
  len = size_t(res.ptr - buf.data());
  return true;
}

// %f of a finite value of at least 0, exact as printf's (the nearest, ties to
// even), worked out in integers from its binary digits: much quicker than
// the general conversion for the precisions devices use. False when the
// precision or the value is beyond it, for the general one.
bool toFixedExact(FloatBuffer& buf, size_t& len, double a, int precision) {
#if defined(__SIZEOF_INT128__)
  using Wide = unsigned __int128;
  if (precision > 19) return false;
  uint64_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  const int biased = int(bits >> 52);
  uint64_t mantissa = bits & ((uint64_t(1) << 52) - 1);
  int exponent = -1074;
  if (biased != 0) {
    mantissa |= uint64_t(1) << 52;
    exponent = biased - 1075;
  }
  uint64_t unit = 1;  // 10^precision
  for (int i = 0; i < precision; ++i) unit *= 10;
  Wide scaled;  // a * 10^precision, rounded
  if (exponent >= 0) {
    if (exponent > 10) return false;  // 2^63 and more
    scaled = Wide(mantissa << exponent) * unit;
  } else {
    const int shift = -exponent;
    const Wide exact = Wide(mantissa) * unit;  // below 2^117
    if (shift >= 118) {
      scaled = 0;  // less than half of the last digit
    } else {
      Wide q = exact >> shift;
      const Wide rest = exact - (q << shift), half = Wide(1) << (shift - 1);
      if (rest > half || (rest == half && (q & 1))) ++q;
      scaled = q;
    }
  }
  uint64_t whole, fraction;
  if (scaled >> 64 == 0) {  // most values: no wide division
    whole = uint64_t(scaled) / unit;
    fraction = uint64_t(scaled) % unit;
  } else {
    const Wide wide = scaled / unit;
    if (wide > Wide(UINT64_MAX)) return false;
    whole = uint64_t(wide);
    fraction = uint64_t(scaled - wide * unit);
  }
  auto res = std::to_chars(buf.data(), buf.data() + 24, whole);
  len = size_t(res.ptr - buf.data());
  if (precision > 0) {
    buf[len++] = '.';
    for (int i = precision; i > 0; --i, fraction /= 10)
      buf[len + size_t(i) - 1] = char('0' + fraction % 10);
    len += size_t(precision);
  }
  return true;
#else
  (void)buf, (void)len, (void)a, (void)precision;
  return false;
#endif
}

// Inserts '.' before the exponent (or at the end) when the text has none.
void forcePoint(FloatBuffer& buf, size_t& len, char exponentMark) {
  if (std::memchr(buf.data(), '.', len)) return;
  const void* e = std::memchr(buf.data(), exponentMark, len);
  size_t at = e ? size_t(static_cast<const char*>(e) - buf.data()) : len;
  std::memmove(buf.data() + at + 1, buf.data() + at, len - at);
  buf[at] = '.';
  ++len;
}

// %g: style e when the exponent X (after rounding to P digits) is below -4
// or at least P, else style f with P - 1 - X decimals; trailing zeros dropped
// unless '#'.
bool formatGeneral(FloatBuffer& buf, size_t& len, double a, int precision, bool alternate) {
  int p = precision < 0 ? 6 : (precision == 0 ? 1 : precision);
  if (!toChars(buf, len, a, std::chars_format::scientific, p - 1)) return false;
  const void* e = std::memchr(buf.data(), 'e', len);
  if (!e) return false;
  size_t ePos = size_t(static_cast<const char*>(e) - buf.data());
  int x = 0;
  std::from_chars(buf.data() + ePos + 1 + (buf[ePos + 1] == '+'), buf.data() + len, x);
  if (x >= -4 && x < p) {
    if (!toChars(buf, len, a, std::chars_format::fixed, p - 1 - x)) return false;
    ePos = len;
  }
  if (alternate) {
    forcePoint(buf, len, 'e');
    return true;
  }
  if (!std::memchr(buf.data(), '.', ePos)) return true;
  size_t end = ePos;
  while (end > 0 && buf[end - 1] == '0') --end;
  if (end > 0 && buf[end - 1] == '.') --end;
  std::memmove(buf.data() + end, buf.data() + ePos, len - ePos);
  len -= ePos - end;
  return true;
}

bool appendReal(std::string& out, const Conversion& c, const PrintValue& v) {
  double value = v.real;
  bool upper = c.conversion >= 'A' && c.conversion <= 'Z';
  std::string_view sign;
  if (std::signbit(value))
    sign = "-";
  else if (c.plusSign)
    sign = "+";
  else if (c.spaceSign)
    sign = " ";

  if (!std::isfinite(value)) {
    std::string_view body = std::isnan(value) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    return appendField(out, c, Field{sign, body, false});
  }

  double a = std::fabs(value);
  FloatBuffer buf;
  size_t len = 0;
  int precision = c.precision;
  char lower = char(c.conversion | 0x20);
  bool hex = false;
  // Plain %f (no '#', width or literal text), as the default and most device
  // formats are: sign and digits go straight to the text.
  if (lower == 'f' && !c.alternate && c.width == 0 && c.before.empty() && c.after.empty() &&
      toFixedExact(buf, len, a, precision < 0 ? 6 : precision)) {
    out += sign;
    out.append(buf.data(), len);
    return true;
  }
  switch (lower) {
    case 'f':
      if (!toFixedExact(buf, len, a, precision < 0 ? 6 : precision) &&
          !toChars(buf, len, a, std::chars_format::fixed, precision < 0 ? 6 : precision))
        return false;
      if (c.alternate) forcePoint(buf, len, '\0');
      break;
    case 'e':
      if (!toChars(buf, len, a, std::chars_format::scientific, precision < 0 ? 6 : precision))
        return false;
      if (c.alternate) forcePoint(buf, len, 'e');
      break;
    case 'g':
      if (!formatGeneral(buf, len, a, precision, c.alternate)) return false;
      break;
    case 'a':
      hex = true;
      if (!toChars(buf, len, a, std::chars_format::hex, precision)) return false;
      if (c.alternate) forcePoint(buf, len, 'p');
      break;
    default:
      return false;
  }
  if (upper)
    for (size_t i = 0; i < len; ++i)
      if (buf[i] >= 'a' && buf[i] <= 'z') buf[i] = char(buf[i] - 'a' + 'A');

  std::array<char, 4> prefix{};
  size_t prefixLen = 0;
  for (char s : sign) prefix[prefixLen++] = s;
  if (hex) {
    prefix[prefixLen++] = '0';
    prefix[prefixLen++] = upper ? 'X' : 'x';
  }
  return appendField(
      out, c,
      Field{std::string_view(prefix.data(), prefixLen), std::string_view(buf.data(), len), true});
}

Conversion makeDefault(LengthModifier length, char conversion) {
  Conversion c;
  c.length = length;
  c.conversion = conversion;
  return c;
}

ValueKind kindOfType(uint8_t type) {
  if (type == 7 || type == 8) return ValueKind::kInt64;
  if (type == 9) return ValueKind::kDouble;
  return ValueKind::kInt32;
}

}  // namespace

std::optional<Conversion> parseDeviceFormat(std::string_view format, ValueKind kind) {
  Conversion c;
  bool found = false;
  size_t literalStart = 0;
  size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%') {
      ++i;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      i += 2;
      continue;
    }
    if (found) return std::nullopt;  // a second conversion
    found = true;
    c.before = format.substr(literalStart, i - literalStart);
    ++i;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-')
        c.leftAlign = true;
      else if (f == '+')
        c.plusSign = true;
      else if (f == ' ')
        c.spaceSign = true;
      else if (f == '#')
        c.alternate = true;
      else if (f == '0')
        c.zeroPad = true;
      else
        break;
    }
    if (!readBoundedNumber(format, i, c.width)) return std::nullopt;
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (!readBoundedNumber(format, i, c.precision)) return std::nullopt;
    }
    if (startsWith(format, i, "hh"))
      c.length = LengthModifier::kChar, i += 2;
    else if (startsWith(format, i, "h"))
      c.length = LengthModifier::kShort, i += 1;
    else if (startsWith(format, i, "ll"))
      c.length = LengthModifier::kLong64, i += 2;
    else if (startsWith(format, i, "l"))
      c.length = LengthModifier::kLong32, i += 1;
    else if (startsWith(format, i, "I64"))
      c.length = LengthModifier::kLong64, i += 3;
    else if (startsWith(format, i, "I32"))
      c.length = LengthModifier::kLong32, i += 3;
    else if (startsWith(format, i, "L"))
      c.length = LengthModifier::kLongDouble, i += 1;
    if (i >= format.size()) return std::nullopt;
    c.conversion = format[i++];
    // '*', '%n', '%s', other modifiers and anything unknown end up here.
    if (!conversionFits(c.conversion, kind) || !lengthFits(c.length, kind)) return std::nullopt;
    literalStart = i;
  }
  if (!found) return std::nullopt;
  c.after = format.substr(literalStart);
  return c;
}

bool appendConverted(std::string& out, const Conversion& conversion, const PrintValue& value) {
  if (value.kind == ValueKind::kDouble) return appendReal(out, conversion, value);
  return appendInteger(out, conversion, value);
}

const Conversion& defaultConversion(uint8_t type) {
  static const Conversion kDefaults[] = {
      makeDefault(LengthModifier::kNone, 'd'),    // no type 0; never printed
      makeDefault(LengthModifier::kChar, 'd'),    // 1 "%hhd"
      makeDefault(LengthModifier::kChar, 'u'),    // 2 "%hhu"
      makeDefault(LengthModifier::kShort, 'd'),   // 3 "%hd"
      makeDefault(LengthModifier::kShort, 'u'),   // 4 "%hu"
      makeDefault(LengthModifier::kNone, 'd'),    // 5 "%d"
      makeDefault(LengthModifier::kNone, 'u'),    // 6 "%u"
      makeDefault(LengthModifier::kLong64, 'd'),  // 7 "%lld"
      makeDefault(LengthModifier::kLong64, 'u'),  // 8 "%llu"
      makeDefault(LengthModifier::kNone, 'f'),    // 9 "%f"
  };
  return kDefaults[type < 10 ? type : 0];
}

namespace {

// What the default conversion of an integer type prints: the value's plain
// decimal at its own width. Printed directly, as every value's raw text is.
bool appendDefaultInteger(std::string& out, uint8_t type, const PrintValue& value) {
  char digits[24];
  const uint32_t word = uint32_t(value.bits);
  char* const end = digits + sizeof digits;
  std::to_chars_result r{};
  switch (type) {
    case 1:
      r = std::to_chars(digits, end, int(int8_t(word)));
      break;
    case 2:
      r = std::to_chars(digits, end, unsigned(uint8_t(word)));
      break;
    case 3:
      r = std::to_chars(digits, end, int(int16_t(word)));
      break;
    case 4:
      r = std::to_chars(digits, end, unsigned(uint16_t(word)));
      break;
    case 5:
      r = std::to_chars(digits, end, int32_t(word));
      break;
    case 6:
      r = std::to_chars(digits, end, word);
      break;
    case 7:
      r = std::to_chars(digits, end, int64_t(value.bits));
      break;
    case 8:
      r = std::to_chars(digits, end, value.bits);
      break;
    default:
      return false;
  }
  out.append(digits, r.ptr);
  return true;
}

}  // namespace

std::optional<Conversion> FormatCache::parse(std::string_view format, ValueKind kind) {
  for (size_t i = 0; i < used_; ++i) {
    const Entry& e = entries_[i];
    if (e.kind != kind || e.format != format) continue;
    std::optional<Conversion> c = e.conversion;
    if (c) {
      // Its literal texts as views into this format, which reads the same.
      c->before = format.substr(0, e.beforeLength);
      c->after = format.substr(format.size() - e.afterLength);
    }
    return c;
  }
  std::optional<Conversion> c = parseDeviceFormat(format, kind);
  Entry& e = entries_[next_];
  next_ = (next_ + 1) % entries_.size();
  used_ = std::max(used_, next_ == 0 ? entries_.size() : next_);
  e.format.assign(format);
  e.kind = kind;
  e.conversion = c;
  e.beforeLength = c ? c->before.size() : 0;
  e.afterLength = c ? c->after.size() : 0;
  return c;
}

void appendValue(std::string& out, uint8_t type, std::string_view format, const PrintValue& value,
                 FormatCache& formats) {
  if (!format.empty()) {
    const size_t start = out.size();
    if (auto c = formats.parse(format, kindOfType(type)); c && appendConverted(out, *c, value))
      return;
    out.resize(start);
  }
  if (value.kind != ValueKind::kDouble && appendDefaultInteger(out, type, value)) return;
  appendConverted(out, defaultConversion(type), value);
}

}  // namespace logcodec
