// A large result written in slices side by side: each slice has a part of
// the result of its own, so the bytes are the same however it is cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace codec {

// How many slices work on `bytes` of a result is cut into: one per
// `sliceBytes` (at least one), up to `maxSlices` and the processors.
// VLN_CODEC_THREADS=N caps it at N (1: everything on the calling thread).
// By default a result is written in slices of 8 MiB, so from 16 MiB on.
size_t slicesFor(uint64_t bytes, uint64_t sliceBytes = uint64_t(8) << 20,
                 size_t maxSlices = 8) noexcept;

// Runs work(0) .. work(slices - 1), the first ones on short-lived helper
// threads and the last on this one, and returns once all have; a helper that
// cannot be had leaves its slices to this thread. What a slice throws is
// rethrown here (the first slice's first) once every slice has ended.
void runSlices(size_t slices, const std::function<void(size_t slice)>& work);

}  // namespace codec
