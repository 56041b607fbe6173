// Register tiles of the transposed-left product (lhs^T x rhs), at the
// machine's own vector width chosen at run time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qn::tensor {

// Rows and columns of one register tile on the target chosen here.
std::size_t lhs_t_tile_rows();
std::size_t lhs_t_tile_cols();

// The rows x cols block at out (row stride ldo): a holds the block's rows in
// tiles of lhs_t_tile_rows() values per t (tile i from a + i x
// a_tile_stride, the values of step t a_step further each), b its columns in
// tiles of lhs_t_tile_cols() likewise. Packed operands (lhs_t_pack_lhs and
// lhs_t_pack_rhs write them) have steps of one tile's width; operands read in
// place have their row lengths, and then every tile must be whole (rows and
// cols multiples of the tile's). Each sum out[r][c] (0.0 unless `resume`) adds
// a[t][r] x b[t][c] for t ascending over kk, multiply then add, each
// rounded; the sums are stored once, times factor when `finish`. A sum
// stored and resumed keeps its value, so any split of t gives one ascending
// walk. Returns true when `finish` and some stored value is NaN or
// infinite.
bool lhs_t_block(float* out, std::size_t ldo, std::size_t rows, std::size_t cols, const float* a,
                 std::size_t a_tile_stride, std::size_t a_step, const float* b, std::size_t b_tile_stride,
                 std::size_t b_step, std::size_t kk, float factor, bool resume, bool finish);
// The same block; returns the largest magnitude bits of the values stored
// when `finish` (at least 0x7f800000 exactly when one is NaN or infinite),
// else 0. With `plus_zero` each finished value is then added to +0 (a -0
// becomes +0, every other value stays), as when it is added to a cleared sum.
std::uint32_t lhs_t_block_bits(float* out, std::size_t ldo, std::size_t rows, std::size_t cols, const float* a,
                               std::size_t a_tile_stride, std::size_t a_step, const float* b,
                               std::size_t b_tile_stride, std::size_t b_step, std::size_t kk, float factor,
                               bool resume, bool finish, bool plus_zero);

// Copies kk rows of a matrix (row stride `stride`, the first `width` values
// of each) tile by tile for lhs_t_block: the w values of tile j in row t go
// to dst + (j x tile_rows + t) x w, contiguous over t, the last tile padded
// with zeros; w = lhs_t_tile_rows() (lhs) or lhs_t_tile_cols() (rhs). A
// tile holds tile_rows >= kk rows, so that calls on consecutive runs of
// rows (dst advanced by t0 x w) fill one copy. Values move only.
void lhs_t_pack_lhs(float* dst, const float* src, std::size_t stride, std::size_t width, std::size_t kk,
                    std::size_t tile_rows);
void lhs_t_pack_rhs(float* dst, const float* src, std::size_t stride, std::size_t width, std::size_t kk,
                    std::size_t tile_rows);

}  // namespace qn::tensor
