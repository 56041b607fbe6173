// GPU routing helpers of the softmax, layer-norm, attention and GELU-backward
// operations: the gate of their "auto" roads, the shape support tests and the
// kernel attempt, each honouring the per-thread injected GPU failure of
// backend.h (while one is set, the GPU counts as present and supporting every
// shape in range, and each kernel attempt fails with the injected text).
#pragma once

#include <cstddef>
#include <expected>
#include <utility>

#include "tensor/backend.h"
#include "tensor/gpu/wgpu_dense.h"

namespace qn::tensor::detail {

// 1 ..= u32::MAX: the dimension range of the GPU kernels.
inline bool gpu_dim_in_range(std::size_t n) { return n >= 1 && n <= 0xffffffffull; }

// Whether an "auto" request may try the GPU: a context exists and the GPU
// backend allows automatic routing to it.
inline bool gpu_auto_route_open() {
  if (injected_gpu_failure()) return true;
  return wgpu_dense::auto_routing_allowed();
}

inline bool gpu_supports_row_softmax(std::size_t rows, std::size_t cols) {
  if (injected_gpu_failure()) return gpu_dim_in_range(rows) && gpu_dim_in_range(cols);
  return wgpu_dense::supports_row_softmax(rows, cols);
}

inline bool gpu_supports_layer_norm(std::size_t rows, std::size_t cols) {
  if (injected_gpu_failure()) return gpu_dim_in_range(rows) && gpu_dim_in_range(cols);
  return wgpu_dense::supports_layer_norm(rows, cols);
}

inline bool gpu_supports_fused_attention(std::size_t contexts, std::size_t sequence,
                                         std::size_t head_dim) {
  if (injected_gpu_failure())
    return gpu_dim_in_range(contexts) && gpu_dim_in_range(sequence) && gpu_dim_in_range(head_dim);
  return wgpu_dense::supports_fused_attention(contexts, sequence, head_dim);
}

// Runs the GPU kernel call `f`, or fails with the injected text.
template <class F>
auto gpu_attempt(F&& f) -> decltype(f()) {
  if (const auto& injected = injected_gpu_failure())
    return std::unexpected(wgpu_dense::WgpuDenseError(*injected));
  return std::forward<F>(f)();
}

}  // namespace qn::tensor::detail
