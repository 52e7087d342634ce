// The library's flat exports, over LogViewerHandle.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "LogEntry.h"
#include "codeccommon/CodecError.h"
#include "codeccommon/Slices.h"
#include "codeccommon/XmlText.h"
#include "logcodec/logcodec.h"

namespace {

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};

// A copy of one image, made as a result is: a large one's pages come in at
// once rather than one fault each, which would cost more than decoding it.
struct Image {
  std::unique_ptr<uint8_t, FreeDeleter> bytes;
  size_t size = 0;
};

// Blocks made as results are, for the entries: a large one's pages come in
// at once rather than one fault each.
template <typename T>
struct PrefaultAllocator {
  using value_type = T;
  PrefaultAllocator() = default;
  template <typename U>
  PrefaultAllocator(const PrefaultAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
    void* p = codec::mallocResult(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { std::free(p); }
  friend bool operator==(PrefaultAllocator, PrefaultAllocator) { return true; }
};

}  // namespace

struct LogViewerHandle {
  // The copies of every image whose entries are held; entries point into them.
  std::vector<Image> images;
  // In key order, unless a failed call left them unsorted.
  std::vector<logcodec::EntryRef, PrefaultAllocator<logcodec::EntryRef>> entries;
  // False after a failed call left unsorted entries behind.
  bool sorted = true;
  std::string lastError;
};

namespace {

using logcodec::EntryRef;

bool keyLess(const EntryRef& a, const EntryRef& b) { return a.key < b.key; }

// An entry's body decoded again for rendering; it was whole when added.
const logcodec::Event& decodeAgain(const EntryRef& entry, logcodec::DecodeScratch& scratch,
                                   logcodec::Event& event) {
  base::ByteReader in(entry.body, entry.bodyLength);
  if (!logcodec::decodeEvent(in, scratch, event))
    throw std::logic_error("a checked entry no longer decodes");
  event.timestamp = entry.key;
  return event;
}

void decodeImage(LogViewerHandle& h, const uint8_t* data, size_t length) {
  Image copy;
  copy.bytes.reset(static_cast<uint8_t*>(codec::mallocResult(length)));
  if (!copy.bytes) throw std::bad_alloc();
  if (length) std::memcpy(copy.bytes.get(), data, length);
  copy.size = length;
  h.images.push_back(std::move(copy));
  const uint8_t* const image = h.images.back().bytes.get();
  const size_t firstNew = h.entries.size();
  const bool earlierSorted = h.sorted;
  // Entries point into the image: it stays while any of them does.
  struct DropUnusedImage {
    LogViewerHandle& h;
    size_t firstNew;
    ~DropUnusedImage() {
      if (h.entries.size() == firstNew) h.images.pop_back();
    }
  } dropUnused{h, firstNew};

  base::ByteReader in(image, length);
  logcodec::DecodeScratch scratch;
  logcodec::Event event;
  uint64_t previousKey = 0;
  // Once a sample of a large image is decoded, room for the rest of it is
  // made by its rate of entries: growth by doubling would copy them all
  // again at each step and leave up to as much room again unused.
  constexpr size_t kEstimateFrom = size_t(1) << 20;
  size_t estimateAt = length >= kEstimateFrom ? length / 64 : SIZE_MAX;
  while (in.remaining() != 0) {
    if (in.position() >= estimateAt) {
      estimateAt = SIZE_MAX;
      const double perByte = double(h.entries.size() - firstNew) / double(in.position());
      const double expected = perByte * double(length) * 1.125 + 64;
      h.entries.reserve(h.entries.size() + size_t(expected - double(h.entries.size() - firstNew)));
    }
    if (in.remaining() == 1) codec::fail("Read file error");
    const uint16_t version = in.u16();
    if (version != 1 && version != 2)
      codec::fail("Unmanaged entry version " + std::to_string(version));
    const size_t bodyOffset = in.position();
    uint64_t key = 0;
    const bool whole = version == 1 ? logcodec::decodeEvent(in, scratch, event)
                                    : logcodec::decodeTimestamp(in, key);
    if (!whole) codec::fail("Error while decoding entry version at " + std::to_string(bodyOffset));
    if (version == 1) key = event.timestamp;
    // Keys grow strictly within one image; a timestamp that does not gets the
    // previous one plus 1 ns, held at the largest value rather than wrapping.
    if (previousKey < key) {
      previousKey = key;
    } else {
      if (previousKey != std::numeric_limits<uint64_t>::max()) ++previousKey;
      key = previousKey;
    }
    if (version != 1) continue;
    // Measured now, so that rendering XML decodes each entry once, not twice.
    event.timestamp = key;
    const uint64_t xmlBytes = logcodec::xmlLength(event);
    if (xmlBytes > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
    h.entries.push_back(EntryRef{key, image + bodyOffset, uint32_t(in.position() - bodyOffset),
                                 uint32_t(xmlBytes)});
    h.sorted = false;
  }

  // The new entries are in key order already; merge them unless an earlier
  // failure left the older ones unsorted.
  auto middle = h.entries.begin() + std::ptrdiff_t(firstNew);
  if (earlierSorted)
    std::inplace_merge(h.entries.begin(), middle, h.entries.end(), keyLess);
  else
    std::stable_sort(h.entries.begin(), h.entries.end(), keyLess);
  // Room left unused stays for as long as the handle: more than a little
  // (doubling, an estimate too high) is given back.
  if (h.entries.capacity() - h.entries.size() > h.entries.size() / 4 + 64)
    h.entries.shrink_to_fit();
  h.sorted = true;
}

uint64_t inputBytes(const LogViewerHandle& h) {
  uint64_t total = 0;
  for (const Image& image : h.images) total += image.size;
  return total;
}

// Renders entries [begin, end) of `h` with `writeEntry` into `sink`.
template <typename WriteEntry>
void renderRun(const LogViewerHandle& h, size_t begin, size_t end, logcodec::TextSink& sink,
               WriteEntry writeEntry) {
  logcodec::DecodeScratch scratch;
  logcodec::Event event;
  for (size_t i = begin; i < end; ++i) writeEntry(decodeAgain(h.entries[i], scratch, event), sink);
}

// Makes the malloc'ed result: `head`, every entry as `writeEntry` renders it,
// then `tail`. XML is as long as the entries' measured XML sizes; any other
// rendering is measured by a counting pass of its own. A large result is cut
// into runs of entries of about equal XML size, each measured and written
// into its own part on a thread of its own, so the bytes are the same however
// it is cut. Text lines are padded to the entry's widest snapshot, so a small
// hostile log could ask for gigabytes: a result out of all proportion to the
// images fails like an allocation.
template <typename WriteEntry>
void render(const LogViewerHandle& h, char** out, std::string_view head, std::string_view tail,
            WriteEntry writeEntry, bool xml) {
  const auto& entries = h.entries;
  uint64_t xmlTotal = 0;
  for (const EntryRef& entry : entries) xmlTotal += entry.xmlBytes;
  const size_t slices =
      std::min(codec::slicesFor(xmlTotal), std::max<size_t>(entries.size(), size_t(1)));
  // Run s is entries [cuts[s], cuts[s + 1]), cut where the XML size so far
  // reaches the run's share, and xmlAt[s] is the XML size before it.
  std::vector<size_t> cuts(slices + 1, entries.size());
  std::vector<uint64_t> xmlAt(slices + 1, xmlTotal);
  cuts[0] = 0;
  xmlAt[0] = 0;
  uint64_t sum = 0;
  for (size_t i = 0, s = 1; i < entries.size() && s < slices; ++i) {
    sum += entries[i].xmlBytes;
    for (; s < slices && sum * slices >= xmlTotal * s; ++s) {
      cuts[s] = i + 1;
      xmlAt[s] = sum;
    }
  }
  std::vector<uint64_t> sizes(slices);
  if (xml) {
    for (size_t s = 0; s < slices; ++s) sizes[s] = xmlAt[s + 1] - xmlAt[s];
  } else {
    codec::runSlices(slices, [&](size_t s) {
      logcodec::TextSink counter;
      renderRun(h, cuts[s], cuts[s + 1], counter, writeEntry);
      sizes[s] = counter.size();
    });
  }
  uint64_t size = head.size() + tail.size();
  for (uint64_t n : sizes) size += n;
  if (size > std::numeric_limits<size_t>::max() - 1 || codec::resultTooLarge(size, inputBytes(h)))
    throw std::bad_alloc();
  char* text = static_cast<char*>(codec::mallocResult(size_t(size) + 1));
  if (!text) throw std::bad_alloc();
  try {
    std::vector<size_t> starts(slices);
    size_t at = head.size();
    for (size_t s = 0; s < slices; ++s) {
      starts[s] = at;
      at += size_t(sizes[s]);
    }
    if (!head.empty()) std::memcpy(text, head.data(), head.size());
    if (!tail.empty()) std::memcpy(text + at, tail.data(), tail.size());
    codec::runSlices(slices, [&](size_t s) {
      logcodec::TextSink sink(text + starts[s], size_t(sizes[s]));
      renderRun(h, cuts[s], cuts[s + 1], sink, writeEntry);
      if (sink.size() != sizes[s])
        throw std::logic_error("rendering fell short of its measured size");
    });
  } catch (...) {
    std::free(text);
    throw;
  }
  text[size] = '\0';
  *out = text;
}

}  // namespace

extern "C" {

LOGCODEC_API LogViewerHandle* LogViewerCreateHandle(void) {
  return new (std::nothrow) LogViewerHandle();
}

LOGCODEC_API void LogViewerDestroyHandle(LogViewerHandle* handle) { delete handle; }

LOGCODEC_API const char* LogViewerGetLastError(LogViewerHandle* handle) {
  return handle ? handle->lastError.c_str() : "";
}

LOGCODEC_API bool LogViewerDecodeAndAdd(LogViewerHandle* handle, const void* data,
                                        unsigned int length) {
  if (!handle) return false;
  return codec::guardExport(handle->lastError, [&] {
    if (!data && length != 0) codec::fail("Read file error");
    decodeImage(*handle, static_cast<const uint8_t*>(data), data ? length : 0);
  });
}

LOGCODEC_API bool LogViewerGetPlainText(LogViewerHandle* handle, char** text) {
  if (!handle || !text) return false;
  return codec::guardExport(handle->lastError,
                            [&] { render(*handle, text, {}, {}, logcodec::writeText, false); });
}

LOGCODEC_API bool LogViewerGetXML(LogViewerHandle* handle, char** xml) {
  if (!handle || !xml) return false;
  return codec::guardExport(handle->lastError, [&] {
    const std::string head = std::string(codec::kXmlDeclaration) + "<Events>";
    render(*handle, xml, head, "</Events>\n", logcodec::writeXml, true);
  });
}

}  // extern "C"
