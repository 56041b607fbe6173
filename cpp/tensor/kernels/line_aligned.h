// Packing buffers that start on a cache line. The kernels read packed
// operands in whole vectors; from a heap buffer (16-byte aligned, and 16 bytes
// past a page when the allocator maps it afresh) every 64-byte vector would
// straddle two lines and cost two cache accesses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qn::tensor::detail {

// Values of a 64-byte cache line.
inline constexpr std::size_t kLineFloats = 64 / sizeof(float);

// The first 64-byte aligned place in `buf` for `count` values; buf grows as
// needed and keeps its size otherwise.
inline float* line_aligned(std::vector<float>& buf, std::size_t count) {
    if (buf.size() < count + kLineFloats) buf.resize(count + kLineFloats);
    const auto addr = reinterpret_cast<std::uintptr_t>(buf.data());
    return buf.data() + (kLineFloats - addr / sizeof(float) % kLineFloats) % kLineFloats;
}

}  // namespace qn::tensor::detail
