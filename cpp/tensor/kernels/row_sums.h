// Row sums at the machine's vector width, chosen at run time.
#pragma once

#include <cstddef>

namespace qn::tensor::detail {

// Rows that advance together in the vector kernels (a block of rows, or the
// streams of runs of rows); a split of the rows at multiples of it leaves
// no rows to the scalar pass but in the last part.
inline constexpr std::size_t kRowSumBlock = 16;

// out[r] = ((0 + x[r][0]) + x[r][1]) + ... + x[r][cols - 1] for r < rows,
// row r's values at p + r x stride: each row left to right, the same bits on
// every target. Nothing is checked: a NaN or infinite value or sum leaves a
// non-finite result. job_values: the values of the whole job when the call
// sums one part of it (the parts of a split between threads), so that the
// call reads ahead as for data from memory when the job does not fit in the
// last-level cache; 0 for a call on its own.
void row_sums(const float* p, std::size_t stride, std::size_t rows, std::size_t cols, float* out,
              std::size_t job_values = 0);

// Whether row_sums runs its 512-bit copy where the processor has one: true
// but on cores that run 512-bit operations as two 256-bit halves, where its
// 256-bit copy is faster. The bits are the same either way.
bool full_width_row_sums_pay();
// Holds full_width_row_sums_pay() at `full` (1 or 0), or returns it to the
// timing's answer (-1): for tests that run both copies.
void hold_row_sums_width_for_test(int full);

}  // namespace qn::tensor::detail
