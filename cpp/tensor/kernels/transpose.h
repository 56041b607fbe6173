// Transposing copies at the machine's vector width, chosen at run time.
#pragma once

#include <cstddef>

namespace qn::tensor {

// The n_i x n_j block at src (row stride ld_src) written transposed at dst
// (row stride ld_dst): dst[j * ld_dst + i] = src[i * ld_src + j]. Values move
// in 4 x 4 register tiles, 32 x 32 squares at a time; the result is the same
// on every target. Runs on the calling thread.
void transpose_strided(const float* src, std::size_t ld_src, float* dst, std::size_t ld_dst, std::size_t n_i,
                       std::size_t n_j);

// Rows [row_begin, row_end) of the rows x cols row-major `values` into the
// column-major buffer `dst` of the whole matrix: dst[j * rows + i] =
// values[i * cols + j]. Runs on the calling thread.
void transpose_rows_into(const float* values, std::size_t rows, std::size_t cols, std::size_t row_begin,
                         std::size_t row_end, float* dst);

// Source rows of transpose_rows_into that a pooled transpose by bands of rows
// hands to one thread at a time.
inline constexpr std::size_t kTransposeBandRows = 32;

// The whole rows x cols row-major `values` into `dst` (cols x rows,
// row-major): dst[j * rows + i] = values[i * cols + j]; on the shared pool
// once the matrix is large, else on the calling thread.
void transpose_into(const float* values, std::size_t rows, std::size_t cols, float* dst);

}  // namespace qn::tensor
