// Register tiles of the transposed-left product (lhs^T x rhs), at the
// machine's own vector width chosen at run time.
#pragma once

#include <cstddef>

namespace qn::tensor {

// Columns of one register tile (two vectors) on the target chosen here.
std::size_t lhs_t_tile_cols();

// `tiles` row tiles of 4 output rows (row stride n, tile after tile) by
// `col_tiles` tiles of lhs_t_tile_cols() columns: each sum out[r][c] (0.0
// unless `resume`) adds a[t * a_stride + r] x b[t * b_stride + c] for t
// ascending over k, multiply then add, each rounded; row tile i reads its 4
// values per t from a + i x a_tile_stride, column tile j its columns from
// b + j x b_tile_stride. The sums are stored once, times factor when
// `finish`; a sum stored and resumed keeps its value, so any split of t
// gives one ascending walk. Several row tiles reread each column tile's k
// values, which should then lie contiguous (b_stride = lhs_t_tile_cols()).
void lhs_t_block(float* out, std::size_t n, const float* a, std::size_t a_stride, std::size_t a_tile_stride,
                 std::size_t tiles, const float* b, std::size_t b_stride, std::size_t b_tile_stride,
                 std::size_t col_tiles, std::size_t k, float factor, bool resume, bool finish);

// Copies kk rows of a matrix (row stride `stride`) tile by tile for
// lhs_t_block: the w values of tile j in row t go to dst + (j x kk + t) x w,
// contiguous over t; w = 4 (row tiles of lhs) or lhs_t_tile_cols() (column
// tiles of rhs). Values move only.
void lhs_t_pack_lhs(float* dst, const float* src, std::size_t stride, std::size_t tiles, std::size_t kk);
void lhs_t_pack_rhs(float* dst, const float* src, std::size_t stride, std::size_t tiles, std::size_t kk);

}  // namespace qn::tensor
