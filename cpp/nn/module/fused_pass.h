// Support of the fused CPU passes of the layers and losses. A fused pass
// computes in one sweep, bit for bit, what a sequence of routed tensor
// utilities would, proves its values finite on the way (or leaves the work
// to the checked step-by-step road), and then emits the events those
// utilities emit on the CPU, so observers see the same events either way.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "tensor/backend.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/tensor.h"

namespace qn::nn {

// Bit 31 set when v is NaN or infinite (an or of these over a pass tells
// whether some value was not finite).
inline std::uint32_t non_finite_bit(float v) { return (std::bit_cast<std::uint32_t>(v) & 0x7f800000u) + 0x00800000u; }

// `kernel(begin, end)` over blocks of `block` of the n values on the pool (on
// the calling thread below `parallel` values); whether every block returned 0.
template <class Kernel>
bool all_blocks_clear(std::size_t n, std::size_t block, std::size_t parallel, tensor::ChunkPlacement placement,
                      Kernel&& kernel) {
  std::atomic<bool> bad{false};
  const std::size_t blocks = (n + block - 1) / block;
  tensor::for_each_chunk(
      blocks, block, parallel,
      [&](std::size_t b0, std::size_t b1) {
        const std::size_t i0 = b0 * block, i1 = std::min(n, b1 * block);
        if (kernel(i0, i1) != 0) bad.store(true, std::memory_order_relaxed);
      },
      placement);
  return !bad.load();
}

// Whether t is row-major with exactly rows x cols values.
bool contiguous_row_major(const tensor::Tensor& t);

// `op` ("sub", "hadamard", ...) of self and other, both of one shape.
void emit_cpu_binary_events(const char* op, tensor::TensorBackend backend, const tensor::Tensor& self,
                            const tensor::Tensor& other);
// "scale" of a row-major tensor of like's shape.
void emit_cpu_scale_events(tensor::TensorBackend backend, const tensor::Tensor& like, float factor);
// "sum_axis0_scaled" of a row-major tensor of like's shape.
void emit_cpu_column_sum_events(tensor::TensorBackend backend, const tensor::Tensor& like, float factor);

}  // namespace qn::nn
