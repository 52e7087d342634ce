#include "codeccommon/Slices.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

namespace codec {

size_t slicesFor(uint64_t bytes, uint64_t sliceBytes, size_t maxSlices) noexcept {
  size_t cap = std::min<size_t>(maxSlices, std::max(1u, std::thread::hardware_concurrency()));
  if (const char* text = std::getenv("VLN_CODEC_THREADS")) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (end != text && *end == '\0' && n >= 1) cap = std::min<size_t>(cap, n);
  }
  return size_t(
      std::clamp<uint64_t>(bytes / std::max<uint64_t>(sliceBytes, 1), 1, std::max<size_t>(cap, 1)));
}

void runSlices(size_t slices, const std::function<void(size_t slice)>& work) {
  if (slices == 0) return;
  std::vector<std::exception_ptr> failures(slices);
  auto run = [&](size_t slice) {
    try {
      work(slice);
    } catch (...) {
      failures[slice] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  size_t started = 0;  // slices handed to helpers, from the first
  try {
    helpers.reserve(slices - 1);
    for (; started + 1 < slices; ++started) helpers.emplace_back(run, started);
  } catch (...) {
    // No more threads to be had: the rest runs here.
  }
  for (size_t slice = started; slice < slices; ++slice) run(slice);
  for (std::thread& helper : helpers) helper.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace codec
