// Dispatch of the transposing copy (transpose-inl.h) to the best SIMD target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/kernels/transpose-inl.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "tensor/kernels/transpose.h"
#include "tensor/kernels/transpose-inl.h"

#if HWY_ONCE
#include <algorithm>
#include <cstring>

#include "tensor/kernels/cpu_pool.h"

namespace qn::tensor {

HWY_EXPORT(TransposeStrided);

void transpose_strided(const float* src, std::size_t ld_src, float* dst, std::size_t ld_dst, std::size_t n_i,
                       std::size_t n_j) {
  // An empty block moves nothing (its other side may be huge).
  if (n_i == 0 || n_j == 0) return;
  HWY_DYNAMIC_DISPATCH(TransposeStrided)(src, ld_src, dst, ld_dst, n_i, n_j);
}

void transpose_rows_into(const float* src, std::size_t r, std::size_t c, std::size_t row_begin, std::size_t row_end,
                         float* dst) {
  if (row_begin < row_end) transpose_strided(src + row_begin * c, c, dst + row_begin, r, row_end - row_begin, c);
}

void transpose_into(const float* src, std::size_t r, std::size_t c, float* dst) {
  // Values from which the copy goes to the pool; the strided accesses wait
  // on memory, so more threads keep more of them in flight.
  constexpr std::size_t kParallelValues = std::size_t{1} << 17;
  constexpr std::size_t kColBlock = 64, kRowPiece = 256;
  // One row or one column: the transpose has the values in the same order.
  if (r == 1 || c == 1) {
    std::memcpy(dst, src, r * c * sizeof(float));
    return;
  }
  const std::size_t threads = r * c < kParallelValues || in_pool_chunk() ? 1 : pool_thread_count();
  if (threads < 2) {
    transpose_rows_into(src, r, c, 0, r, dst);
    return;
  }
  // Fewer than two column blocks: bands of kTransposeBandRows source rows, so
  // that a narrow matrix still makes many tasks.
  if (c < 2 * kColBlock) {
    constexpr std::size_t band = kTransposeBandRows;
    for_each_chunk((r + band - 1) / band, band * c, 0, [&](std::size_t b0, std::size_t b1) {
      transpose_rows_into(src, r, c, b0 * band, std::min(r, b1 * band), dst);
    });
    return;
  }
  // Otherwise tasks of up to kRowPiece source rows x kColBlock source
  // columns: each writes pieces of up to 256 values (1 KB) of kColBlock
  // output rows, so two threads share an output cache line only where their
  // pieces meet. Bands of source rows would each write a piece of 32 values
  // of every output row, lines shared with the neighbouring bands' pieces.
  // On 16 threads: 707^2 in 13-20 instead of 30-37 us, 1000^2 14-20 instead
  // of 35-55, 256 x 4096 20-29 instead of 65-109; 4096 x 1024 on a par
  // (164-208 against 137-215). Shorter pieces, down to 64 rows, keep about
  // four tasks per thread on tall matrices (4096 x 128 in 256-row pieces
  // would be 32 tasks for 16 threads).
  const std::size_t col_blocks = (c + kColBlock - 1) / kColBlock;
  const std::size_t piece = std::clamp<std::size_t>((r * col_blocks / (4 * threads) + 15) / 16 * 16, 64, kRowPiece);
  const std::size_t pieces = (r + piece - 1) / piece;
  for_each_chunk(col_blocks * pieces, 1, 0, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      const std::size_t j0 = t / pieces * kColBlock, j1 = std::min(c, j0 + kColBlock);
      const std::size_t i0 = t % pieces * piece, i1 = std::min(r, i0 + piece);
      transpose_strided(src + i0 * c + j0, c, dst + j0 * r + i0, r, i1 - i0, j1 - j0);
    }
  });
}

}  // namespace qn::tensor
#endif
