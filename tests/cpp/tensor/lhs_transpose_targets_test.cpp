// The transposed-left product's register tiles on every SIMD target this
// processor runs, on packed operands and on operands read in place: every
// sum is the ascending walk over t (a rounded product, then a rounded add),
// resumed sums continue it, the finishing factor scales it once, and the
// kernel flags a block that holds a value that is not finite.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "hwy/highway.h"
#include "hwy/tests/hwy_gtest.h"
#include "tensor/kernels/lhs_transpose_kernel.h"

namespace qn::tensor {
namespace {

class LhsTransposeTargets : public hwy::TestWithParamTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(LhsTransposeTargets);

// a[t * m + i] x b[t * n + j] summed over t ascending from 0.0, times f.
std::vector<float> reference(const std::vector<float>& a, const std::vector<float>& b, std::size_t k, std::size_t m,
                             std::size_t n, float f) {
  std::vector<float> out(m * n);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      float sum = 0.0f;
      for (std::size_t t = 0; t < k; ++t) {
        volatile float product = a[t * m + i] * b[t * n + j];
        sum = sum + product;
      }
      volatile float scaled = sum * f;
      out[i * n + j] = scaled;
    }
  return out;
}

void expect_bits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(want[i]) && wrong++ < 3)
      ADD_FAILURE() << what << ": value " << i << " is " << got[i] << ", want " << want[i];
  EXPECT_EQ(wrong, 0u) << what;
}

// Tiles' worth of rows and columns, t split into two stretches (the second
// resumes the stored sums), read packed (lhs_t_pack_*) and in place.
TEST_P(LhsTransposeTargets, PackedAndInPlaceTilesKeepTheAscendingSum) {
  const std::size_t mr = lhs_t_tile_rows(), nr = lhs_t_tile_cols();
  struct Case {
    std::size_t row_tiles, col_tiles, k, split;
  };
  const Case cases[] = {{1, 1, 5, 2}, {2, 3, 64, 64}, {3, 2, 130, 61}, {4, 4, 257, 128}};
  for (const Case& c : cases) {
    const std::size_t m = c.row_tiles * mr, n = c.col_tiles * nr, k = c.k;
    const std::string what = std::to_string(k) + "x" + std::to_string(m) + "x" + std::to_string(n);
    std::vector<float> a(k * m), b(k * n);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i % 29) * 0.37f - 5.0f;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i % 23) * 0.61f - 7.0f;
    const float f = 0.3f;
    const std::vector<float> want = reference(a, b, k, m, n, f);

    // In place: the operands' rows are the steps.
    std::vector<float> in_place(m * n, -1.0f);
    EXPECT_FALSE(lhs_t_block(in_place.data(), n, m, n, a.data(), mr, m, b.data(), nr, n, c.split, f, false, false));
    EXPECT_FALSE(lhs_t_block(in_place.data(), n, m, n, a.data() + c.split * m, mr, m, b.data() + c.split * n, nr, n,
                             k - c.split, f, true, true));
    expect_bits(in_place, want, "in place " + what);

    // Packed: tiles contiguous over t, padded rows of the copies.
    const std::size_t held = k + 2;
    std::vector<float> pa(held * m), pb(held * n), packed(m * n, -1.0f);
    lhs_t_pack_lhs(pa.data(), a.data(), m, m, k, held);
    lhs_t_pack_rhs(pb.data(), b.data(), n, n, k, held);
    EXPECT_FALSE(lhs_t_block(packed.data(), n, m, n, pa.data(), held * mr, mr, pb.data(), held * nr, nr, c.split, f,
                             false, false));
    EXPECT_FALSE(lhs_t_block(packed.data(), n, m, n, pa.data() + c.split * mr, held * mr, mr,
                             pb.data() + c.split * nr, held * nr, nr, k - c.split, f, true, true));
    expect_bits(packed, want, "packed " + what);
  }
}

// An overflowing product in any tile of a block read in place raises the
// block's flag; only the finishing call reports it.
TEST_P(LhsTransposeTargets, InPlaceBlocksFlagValuesThatAreNotFinite) {
  const std::size_t mr = lhs_t_tile_rows(), nr = lhs_t_tile_cols();
  const std::size_t m = 2 * mr, n = 2 * nr, k = 3;
  for (std::size_t at : {std::size_t{0}, m * n - 1, mr * n + nr}) {
    std::vector<float> a(k * m, 1.0f), b(k * n, 1.0f), out(m * n);
    a[2 * m + at / n] = 1e30f;
    b[2 * n + at % n] = 1e30f;  // only the product at t = 2 overflows
    EXPECT_FALSE(lhs_t_block(out.data(), n, m, n, a.data(), mr, m, b.data(), nr, n, 2, 1.0f, false, false));
    EXPECT_TRUE(lhs_t_block(out.data(), n, m, n, a.data() + 2 * m, mr, m, b.data() + 2 * n, nr, n, 1, 1.0f, true, true))
        << "value " << at;
  }
}

}  // namespace
}  // namespace qn::tensor
