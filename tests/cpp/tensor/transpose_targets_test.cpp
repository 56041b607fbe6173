// The transposing copy on every SIMD target this processor runs: every value
// of the given rows lands at its transposed place, nothing else is written.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "hwy/highway.h"
#include "hwy/tests/hwy_gtest.h"
#include "tensor/kernels/transpose.h"

namespace qn::tensor {
namespace {

class TransposeTargets : public hwy::TestWithParamTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(TransposeTargets);

// dst[j * ld_dst + i] against want(i, j), bit for bit, for i < ld_dst and
// j < cols; the first three differences are reported.
template <class Want>
void expect_values(const std::vector<float>& dst, std::size_t ld_dst, std::size_t cols, Want want,
                   const std::string& what) {
  std::size_t wrong = 0;
  for (std::size_t j = 0; j < cols; ++j)
    for (std::size_t i = 0; i < ld_dst; ++i) {
      const float w = want(i, j);
      if (std::bit_cast<std::uint32_t>(dst[j * ld_dst + i]) != std::bit_cast<std::uint32_t>(w) && wrong++ < 3)
        ADD_FAILURE() << what << ": (" << i << ", " << j << ") holds " << dst[j * ld_dst + i] << ", want " << w;
    }
  EXPECT_EQ(wrong, 0u) << what;
}

// Shapes around the 4 x 4 tiles and the 32 x 32 squares, whole and partial
// row ranges, and rows a multiple of 4 KiB long.
TEST_P(TransposeTargets, RowRangesLandTransposed) {
  struct Case {
    std::size_t rows, cols, begin, end;
  };
  const Case cases[] = {{1, 1, 0, 1},       {3, 5, 0, 3},     {4, 4, 0, 4},      {5, 17, 1, 4},
                        {33, 31, 0, 33},    {64, 64, 32, 64}, {70, 130, 3, 67},  {1024, 64, 0, 1024},
                        {37, 1024, 5, 36},  {96, 1027, 0, 96}};
  for (const Case& t : cases) {
    const std::string what = std::to_string(t.rows) + "x" + std::to_string(t.cols) + " rows " +
                             std::to_string(t.begin) + ".." + std::to_string(t.end);
    std::vector<float> src(t.rows * t.cols);
    for (std::size_t k = 0; k < src.size(); ++k) src[k] = static_cast<float>(k) + 0.5f;
    const float untouched = -1.0f;
    std::vector<float> dst(src.size(), untouched);
    transpose_rows_into(src.data(), t.rows, t.cols, t.begin, t.end, dst.data());
    expect_values(dst, t.rows, t.cols, [&](std::size_t i, std::size_t j) {
      return i >= t.begin && i < t.end ? src[i * t.cols + j] : untouched;
    }, what);
  }
}

// A block inside larger matrices on both sides, as the feature reorder's
// tiles are: only the block's transposed place is written. Source rows a
// multiple of 4 KiB apart take the buffered squares (ragged ones too) up to
// 2^20 values of source, the column-group order beyond.
TEST_P(TransposeTargets, StridedBlockLandsTransposed) {
  struct Case {
    std::size_t n_i, n_j, ld_src, ld_dst;
  };
  const Case cases[] = {{1, 1, 3, 2},         {4, 4, 9, 6},        {7, 13, 20, 11},
                        {33, 35, 64, 40},     {64, 64, 1024, 1024}, {37, 70, 1024, 41},
                        {6, 33, 4096, 6},     {300, 40, 4096, 300}};
  for (const Case& t : cases) {
    const std::string what = std::to_string(t.n_i) + "x" + std::to_string(t.n_j) + " strides " +
                             std::to_string(t.ld_src) + "/" + std::to_string(t.ld_dst);
    std::vector<float> src(t.n_i * t.ld_src);
    for (std::size_t k = 0; k < src.size(); ++k) src[k] = static_cast<float>(k) + 0.5f;
    const float untouched = -1.0f;
    std::vector<float> dst(t.n_j * t.ld_dst, untouched);
    transpose_strided(src.data(), t.ld_src, dst.data(), t.ld_dst, t.n_i, t.n_j);
    expect_values(dst, t.ld_dst, t.n_j, [&](std::size_t i, std::size_t j) {
      return i < t.n_i ? src[i * t.ld_src + j] : untouched;
    }, what);
  }
}

// The whole-matrix copy on the pool (tasks of source row pieces x column
// blocks, pieces shortened on tall matrices, or bands of rows for narrow
// ones) and on one thread: ragged pieces, blocks and bands, a single row
// piece, and matrices too small for the pool.
TEST(TransposeInto, WholeMatricesOnThePoolAndOnOneThread) {
  const std::pair<std::size_t, std::size_t> shapes[] = {{707, 707}, {333, 1025}, {4100, 33},  {64, 4096},
                                                        {257, 1000}, {1024, 1024}, {4099, 130}, {30, 40}};
  for (const bool one_thread : {false, true}) {
    std::optional<oneapi::tbb::global_control> limit;
    if (one_thread) limit.emplace(oneapi::tbb::global_control::max_allowed_parallelism, 1);
    for (const auto& [rows, cols] : shapes) {
      const std::string what = std::to_string(rows) + "x" + std::to_string(cols) + (one_thread ? " one thread" : " pool");
      std::vector<float> src(rows * cols);
      for (std::size_t k = 0; k < src.size(); ++k) src[k] = static_cast<float>(k) + 0.5f;
      std::vector<float> dst(src.size(), -1.0f);
      transpose_into(src.data(), rows, cols, dst.data());
      expect_values(dst, rows, cols, [&](std::size_t i, std::size_t j) { return src[i * cols + j]; }, what);
    }
  }
}

}  // namespace
}  // namespace qn::tensor
