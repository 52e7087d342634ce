#include "LogEntry.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ValueFormat.h"

namespace logcodec {

namespace {

constexpr uint8_t kTextType = 10;
// Value bytes in the stream for types 1 to 9.
constexpr uint8_t kValueSize[] = {0, 1, 1, 2, 2, 4, 4, 8, 8, 4};

// What escaping adds to a printed text.
size_t entityExtra(std::string_view text) {
  size_t extra = 0;
  for (unsigned char c : text) extra += kEntityExtra[c];
  return extra;
}

#if defined(__SSE2__)
unsigned zeros(__m128i block) {
  return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_setzero_si128())));
}

// The bytes XML escapes, in three comparisons: '<' and '>' differ only in
// bit 1, '&' and '\'' only in bit 0.
unsigned specials(__m128i block) {
  const __m128i angle =
      _mm_cmpeq_epi8(_mm_andnot_si128(_mm_set1_epi8(2), block), _mm_set1_epi8('<'));
  const __m128i ampOrApos =
      _mm_cmpeq_epi8(_mm_or_si128(block, _mm_set1_epi8(1)), _mm_set1_epi8('\''));
  const __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
  return unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(angle, ampOrApos), quote)));
}
#endif

// A text ended by a NUL byte before the reader's end; the view excludes the
// NUL, which is consumed. The one pass that finds its end measures its
// escaped length too, sixteen bytes a step where the processor can.
bool readText(base::ByteReader& in, Text& out) {
  const size_t left = in.remaining();
  const uint8_t* const p = in.view(0);  // where it starts, nothing consumed
  if (!p) return false;
  size_t n = 0, extra = 0;
#if defined(__SSE2__)
  for (; n + 16 <= left; n += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n));
    const unsigned zero = zeros(block);
    unsigned special = specials(block);
    if (zero) special &= (zero & (0u - zero)) - 1;  // only those before the NUL
    for (; special != 0; special &= special - 1)
      extra += kEntityExtra[p[n + size_t(std::countr_zero(special))]];
    if (zero) {
      n += size_t(std::countr_zero(zero));
      out.text = std::string_view(reinterpret_cast<const char*>(p), n);
      out.xmlLength = n + extra;
      return in.skip(n + 1);
    }
  }
#endif
  for (; n < left && p[n] != 0; ++n) extra += kEntityExtra[p[n]];
  if (n == left) return in.skip(left + 1);  // no NUL: fails
  out.text = std::string_view(reinterpret_cast<const char*>(p), n);
  out.xmlLength = n + extra;
  return in.skip(n + 1);
}

PrintValue toPrintValue(uint8_t type, uint64_t raw) {
  PrintValue v;
  switch (type) {
    case 1:
      v.bits = uint32_t(int32_t(int8_t(raw)));
      break;
    case 2:
      v.bits = uint8_t(raw);
      break;
    case 3:
      v.bits = uint32_t(int32_t(int16_t(raw)));
      break;
    case 4:
      v.bits = uint16_t(raw);
      break;
    case 5:
    case 6:
      v.bits = uint32_t(raw);
      break;
    case 7:
    case 8:
      v.kind = ValueKind::kInt64;
      v.bits = raw;
      break;
    case 9: {
      v.kind = ValueKind::kDouble;
      uint32_t word = uint32_t(raw);
      float f;
      std::memcpy(&f, &word, sizeof f);
      v.real = f;
      break;
    }
    default:
      break;
  }
  return v;
}

bool decodeSnapshot(base::ByteReader& in, uint8_t type, DecodeScratch& scratch) {
  // Each part is read on its own and the snapshot made of them at the end:
  // clearing a whole one first costs more than reading most of it.
  Text name, description, format, unit, text;
  if (!readText(in, name) || !readText(in, description) || !readText(in, format) ||
      !readText(in, unit))
    return false;
  if (type < 1 || type > kTextType) return false;
  DecodeScratch::Printed at{};
  if (type == kTextType) {
    if (!readText(in, text)) return false;
  } else {
    const uint64_t raw = in.uN(kValueSize[type]);
    if (in.failed()) return false;
    const PrintValue value = toPrintValue(type, raw);
    std::string& values = scratch.values;
    at.raw = at.value = values.size();
    appendValue(values, type, std::string_view(), value, scratch.formats);
    // A value's own characters need no escaping (default formats have no
    // literal text).
    at.rawLength = at.valueLength = values.size() - at.raw;
    at.rawXml = at.valueXml = at.rawLength;
    if (!format.text.empty()) {
      const size_t formatted = values.size();
      appendValue(values, type, format.text, value, scratch.formats);
      const size_t length = values.size() - formatted;
      if (length == at.rawLength &&
          values.compare(formatted, length, values, at.raw, at.rawLength) == 0) {
        values.resize(formatted);  // the same text as the raw value's
      } else {
        at.value = formatted;
        at.valueLength = length;
        at.valueXml = length;
        if (format.xmlLength != format.text.size())  // literal text to escape
          at.valueXml += entityExtra(std::string_view(values).substr(formatted, length));
      }
    }
  }
  scratch.snapshots.push_back(Snapshot{type, name, description, format, unit, text, text});
  scratch.printedAt.push_back(at);
  return true;
}

}  // namespace

bool decodeEvent(base::ByteReader& in, DecodeScratch& scratch, Event& event) {
  const size_t bodyStart = in.position();
  scratch.snapshots.clear();
  scratch.printedAt.clear();
  scratch.values.clear();
  event.timestamp = in.u64();
  if (in.failed() || !readText(in, event.severity) || !readText(in, event.name) ||
      !readText(in, event.description))
    return false;
  for (;;) {
    const uint8_t type = in.u8();
    if (in.failed()) return false;
    if (type == 0) {
      const uint16_t length = in.u16();
      if (in.failed()) return false;
      if (in.position() - bodyStart != length) return false;
      break;
    }
    if (!decodeSnapshot(in, type, scratch)) return false;
  }
  // The printed values have stopped moving: point at them.
  for (size_t i = 0; i < scratch.snapshots.size(); ++i) {
    Snapshot& s = scratch.snapshots[i];
    if (s.type == kTextType) continue;
    const DecodeScratch::Printed& at = scratch.printedAt[i];
    s.rawText = Text{std::string_view(scratch.values.data() + at.raw, at.rawLength), at.rawXml};
    s.valueText =
        Text{std::string_view(scratch.values.data() + at.value, at.valueLength), at.valueXml};
  }
  event.snapshots = scratch.snapshots;
  return true;
}

void writeText(const Event& event, TextSink& out) {
  out.appendUnsigned(event.timestamp / 3600000000000ull, 6);
  out.append('h');
  out.appendUnsigned((event.timestamp / 60000000000ull) % 60, 2);
  out.append('m');
  out.appendUnsigned((event.timestamp / 1000000000ull) % 60, 2);
  out.append("s.");
  out.appendUnsigned((event.timestamp / 1000ull) % 1000000, 6);
  out.append(' ');
  out.append(event.name.text);
  out.append('(');
  out.append(event.severity.text);
  out.append("): ");
  out.append(event.description.text);
  out.append('\n');
  if (event.snapshots.empty()) return;

  size_t nameWidth = 0, valueWidth = 0;
  for (const Snapshot& s : event.snapshots) {
    nameWidth = std::max(nameWidth, s.name.text.size());
    valueWidth = std::max(valueWidth, s.valueText.text.size() + s.unit.text.size());
  }
  for (const Snapshot& s : event.snapshots) {
    out.append("    ");
    out.append(s.name.text);
    out.appendRepeated(nameWidth - s.name.text.size(), ' ');
    out.append(" = ");
    out.appendRepeated(valueWidth - s.valueText.text.size() - s.unit.text.size(), ' ');
    out.append(s.valueText.text);
    out.append(s.unit.text);
    out.append(' ');
    out.append(s.description.text);
    out.append('\n');
  }
}

namespace {

// The XML's fixed pieces, which writeXml writes and xmlLength counts.
constexpr std::string_view kEventOpen = "<Event><Name>", kEventSeverity = "</Name><Severity>",
                           kEventDescription = "</Severity><Description>",
                           kEventTimestamp = "</Description><Timestamp unit=\"nsec\">",
                           kEventSnapshots = "</Timestamp><Snapshots>",
                           kEventClose = "</Snapshots></Event>";
constexpr std::string_view kSnapshotOpen = "<Snapshot><Name>",
                           kSnapshotDescription = "</Name><Description>",
                           kSnapshotValue = "</Description><Value", kFormatOpen = " format=\"",
                           kFormatClose = "\"", kValueOpen = ">", kValueRaw = "</Value><RawValue>",
                           kRawClose = "</RawValue>", kUnitOpen = "<UM>", kUnitClose = "</UM>",
                           kSnapshotClose = "</Snapshot>";

size_t decimalDigits(uint64_t value) {
  size_t digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

}  // namespace

void writeXml(const Event& event, TextSink& out) {
  // Every text the device supplied is escaped with all five entities.
  out.append(kEventOpen);
  out.appendEscaped(event.name.text, event.name.xmlLength);
  out.append(kEventSeverity);
  out.appendEscaped(event.severity.text, event.severity.xmlLength);
  out.append(kEventDescription);
  out.appendEscaped(event.description.text, event.description.xmlLength);
  out.append(kEventTimestamp);
  out.appendUnsigned(event.timestamp);
  out.append(kEventSnapshots);
  for (const Snapshot& s : event.snapshots) {
    out.append(kSnapshotOpen);
    out.appendEscaped(s.name.text, s.name.xmlLength);
    out.append(kSnapshotDescription);
    out.appendEscaped(s.description.text, s.description.xmlLength);
    out.append(kSnapshotValue);
    if (!s.format.text.empty()) {
      out.append(kFormatOpen);
      out.appendEscaped(s.format.text, s.format.xmlLength);
      out.append(kFormatClose);
    }
    out.append(kValueOpen);
    out.appendEscaped(s.valueText.text, s.valueText.xmlLength);
    out.append(kValueRaw);
    out.appendEscaped(s.rawText.text, s.rawText.xmlLength);
    out.append(kRawClose);
    if (!s.unit.text.empty()) {
      out.append(kUnitOpen);
      out.appendEscaped(s.unit.text, s.unit.xmlLength);
      out.append(kUnitClose);
    }
    out.append(kSnapshotClose);
  }
  out.append(kEventClose);
}

uint64_t xmlLength(const Event& event) {
  uint64_t n = kEventOpen.size() + event.name.xmlLength + kEventSeverity.size() +
               event.severity.xmlLength + kEventDescription.size() + event.description.xmlLength +
               kEventTimestamp.size() + decimalDigits(event.timestamp) + kEventSnapshots.size() +
               kEventClose.size();
  for (const Snapshot& s : event.snapshots) {
    n += kSnapshotOpen.size() + s.name.xmlLength + kSnapshotDescription.size() +
         s.description.xmlLength + kSnapshotValue.size() + kValueOpen.size() +
         s.valueText.xmlLength + kValueRaw.size() + s.rawText.xmlLength + kRawClose.size() +
         kSnapshotClose.size();
    if (!s.format.text.empty()) n += kFormatOpen.size() + s.format.xmlLength + kFormatClose.size();
    if (!s.unit.text.empty()) n += kUnitOpen.size() + s.unit.xmlLength + kUnitClose.size();
  }
  return n;
}

bool decodeTimestamp(base::ByteReader& in, uint64_t& timestamp) {
  const size_t bodyStart = in.position();
  timestamp = in.u64();
  const uint16_t length = in.u16();
  if (in.failed()) return false;
  return in.position() - bodyStart == length;
}

}  // namespace logcodec
