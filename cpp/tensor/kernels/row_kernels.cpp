// Dispatch of the softmax, hardmax, layer-norm and GELU-backward row kernels
// (row_kernels-inl.h) to the best SIMD target of the processor, and the
// spread of their rows over the pool.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/kernels/row_kernels-inl.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "tensor/kernels/row_kernels-inl.h"

#if HWY_ONCE

#include <atomic>
#include <bit>
#include <functional>

#include "tensor/kernels/cpu_pool.h"
#include "tensor/kernels/row_kernels.h"

namespace qn::tensor::detail {

HWY_EXPORT(SoftmaxPlainRows);
HWY_EXPORT(SoftmaxFusedRows);
HWY_EXPORT(HardmaxMaskRows);
HWY_EXPORT(LayerNormRange);
HWY_EXPORT(LayerNormStatsRange);
HWY_EXPORT(GeluBackward);
HWY_EXPORT(AffineBoundsOf);

namespace {

constexpr std::size_t kBlockRows = 16;  // rows per chunk unit: a multiple of every target's lane count

// Work (values) below which a row-wise kernel stays on the calling thread.
constexpr std::size_t kParallelRowWork = std::size_t{1} << 16;

}  // namespace

// Rows are independent: they run in chunks on the pool, each row computed
// whole by one thread, so values do not depend on the thread count. Chunks
// are whole blocks of kBlockRows rows, so that only the last chunk has rows
// outside a block. Where there are fewer blocks than threads (a few long
// rows), each thread takes an equal run of rows instead, as long as it can:
// the kernels interleave the rows of a run.
void for_each_row_chunk(std::size_t rows, std::size_t cols,
                        const std::function<void(std::size_t, std::size_t)>& body) {
  // Rounded up without forming rows + kBlockRows - 1, which wraps for a row
  // count near SIZE_MAX (an n x 0 tensor); the last bound likewise.
  const std::size_t blocks = rows / kBlockRows + (rows % kBlockRows != 0);
  if (blocks < pool_thread_count()) {
    for_each_run(rows, cols, kParallelRowWork, body);
    return;
  }
  for_each_chunk(blocks, kBlockRows * cols, kParallelRowWork, [&](std::size_t begin, std::size_t end) {
    body(begin * kBlockRows, end <= rows / kBlockRows ? end * kBlockRows : rows);
  });
}

bool row_softmax_rows(const float* in, float* out, std::size_t rows, std::size_t cols) {
  std::atomic<bool> finite{true};
  for_each_row_chunk(rows, cols, [&](std::size_t begin, std::size_t end) {
    if (HWY_DYNAMIC_DISPATCH(SoftmaxPlainRows)(in, out, begin, end, cols) >= kNonFiniteBits)
      finite.store(false, std::memory_order_relaxed);
  });
  return finite.load();
}

void softmax_hardmax_rows(const float* in, float* prob, float* mask, std::size_t row_begin,
                          std::size_t row_end, std::size_t cols) {
  HWY_DYNAMIC_DISPATCH(SoftmaxFusedRows)(in, prob, mask, row_begin, row_end, cols);
}

void hardmax_mask_rows(const float* in, float* mask, std::size_t row_begin, std::size_t row_end,
                       std::size_t cols) {
  HWY_DYNAMIC_DISPATCH(HardmaxMaskRows)(in, mask, row_begin, row_end, cols);
}

// The failure reported is the one of the earliest failing row, as in a
// sequential pass.
std::optional<RowFailure> layer_norm_rows(const float* x, const float* residual,
                                          const float* gamma, const float* beta, float epsilon,
                                          float* out, std::size_t rows, std::size_t cols) {
  EarliestFailure failure;
  const AffineBounds bounds = HWY_DYNAMIC_DISPATCH(AffineBoundsOf)(gamma, beta, cols);
  for_each_row_chunk(rows, cols, [&](std::size_t begin, std::size_t end) {
    const std::size_t off = begin * cols;
    auto f = HWY_DYNAMIC_DISPATCH(LayerNormRange)(x + off, residual ? residual + off : nullptr, gamma, beta, bounds, epsilon,
                              out + off, end - begin, cols);
    if (f) failure.offer(begin, *f);
  });
  return failure.get();
}

void layer_norm_row_stats(const float* x, const float* residual, float epsilon, float* mean,
                          float* denom, std::size_t rows, std::size_t cols) {
  HWY_DYNAMIC_DISPATCH(LayerNormStatsRange)(x, residual, epsilon, mean, denom, rows, cols);
}

std::uint32_t gelu_backward_values(const float* z, const float* grad, float* out, std::size_t n) {
  return HWY_DYNAMIC_DISPATCH(GeluBackward)(z, grad, out, n);
}

}  // namespace qn::tensor::detail

#endif  // HWY_ONCE
