// Packing buffers that start on a cache line. The kernels read packed
// operands in whole vectors; from a heap buffer (16-byte aligned, and 16 bytes
// past a page when the allocator maps it afresh) every 64-byte vector would
// straddle two lines and cost two cache accesses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qn::tensor::detail {

// The first 64-byte aligned place in `buf` for `count` values; buf grows as
// needed and keeps its size otherwise.
inline float* line_aligned(std::vector<float>& buf, std::size_t count) {
    constexpr std::size_t kLine = 64 / sizeof(float);
    if (buf.size() < count + kLine) buf.resize(count + kLine);
    const auto addr = reinterpret_cast<std::uintptr_t>(buf.data());
    return buf.data() + (kLine - addr / sizeof(float) % kLine) % kLine;
}

}  // namespace qn::tensor::detail
