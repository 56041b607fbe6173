#include "tensor/reduce.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "hwy/targets.h"
#include "op_capture.h"
#include "tensor/kernels/row_sums.h"

namespace {

using namespace qn::tensor;
using namespace optest;

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kBig = 3e38f;

void expect_non_finite(const TensorError& e, const char* label, float value) {
  ASSERT_EQ(e.kind(), TensorError::Kind::NonFiniteValue) << e.message();
  EXPECT_STREQ(e.label(), label);
  if (std::isnan(value)) EXPECT_TRUE(std::isnan(e.f0()));
  else EXPECT_EQ(e.f0(), value);
}

std::vector<float> reference_column_sums(const Tensor& t) {
  std::vector<float> acc(t.cols(), 0.0f);
  for (std::size_t r = 0; r < t.rows(); ++r)
    for (std::size_t c = 0; c < t.cols(); ++c) acc[c] += t.data()[r * t.cols() + c];
  return acc;
}

std::vector<float> reference_row_sums(const Tensor& t) {
  std::vector<float> acc(t.rows(), 0.0f);
  for (std::size_t r = 0; r < t.rows(); ++r)
    for (std::size_t c = 0; c < t.cols(); ++c) acc[r] += t.data()[r * t.cols() + c];
  return acc;
}

TEST(ColumnAndRowSums, MatchTheSequentialOrderBitForBit) {
  struct Shape {
    std::size_t rows, cols;
  };
  // The last two are large enough for the column sums to go to the pool in
  // parts of columns (the last part short).
  for (Shape s : {Shape{1, 1}, Shape{19, 37}, Shape{37, 1029}, Shape{9, 1}, Shape{1, 2050}, Shape{300, 1000},
                  Shape{130, 2051}}) {
    SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.cols));
    // Mixed magnitudes make any change of summation order visible.
    std::vector<float> v = pattern(s.rows * s.cols, 1000.0f);
    for (std::size_t i = 0; i < v.size(); i += 3) v[i] *= 1e-4f;
    const Tensor t = make(s.rows, s.cols, v);
    EXPECT_EQ(sum_axis0_with_backend(t, TensorBackend::Auto).value(), reference_column_sums(t));
    EXPECT_EQ(try_sum_axis1(t).value(), reference_row_sums(t));
    // Col-major input gives the sums of the logical matrix.
    const Tensor col = in_layout(t, Layout::col_major());
    EXPECT_EQ(sum_axis0(col), reference_column_sums(t));
    EXPECT_EQ(sum_axis1(col), reference_row_sums(t));
  }
}

// Every vector target the machine runs, each with the row sums' own copy
// (1); targets with 512-bit vectors also with the 256-bit copy that runs in
// their place on cores that split 512-bit operations (0).
std::vector<std::pair<std::int64_t, int>> targets_and_widths() {
  std::vector<std::pair<std::int64_t, int>> all;
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    all.emplace_back(target, 1);
    if (target & (HWY_AVX3 | HWY_AVX3_DL)) all.emplace_back(target, 0);
  }
  return all;
}

// Row sums on every vector target the machine runs: whole blocks of rows
// (the vector kernel transposes them in registers), partial blocks, column
// counts below, at and past one 16-value span, and rows that start off a
// cache line. Shapes from 128 x 256 on take the staggered-lane kernel (rows
// back to back, whole vectors per row): lanes that end a row at the first
// step they may (256 columns), every few steps (1024, 4096) or with a
// remainder of rows left to the scalar pass. The last four shapes are split
// between the pool's threads: in parts that end in a remainder of rows, or,
// a few long rows, in runs of rows summed by the scalar pass.
// Every row keeps the bits of its left-to-right sum; a NaN in one row stays
// in that row.
TEST(ColumnAndRowSums, RowSumsOnEveryVectorTargetKeepEachRowsOrder) {
  struct Shape {
    std::size_t rows, cols;
  };
  const Shape shapes[] = {{16, 16},  {32, 33},   {17, 15},  {48, 1030}, {5, 64},
                          {40, 7},   {64, 256},  {128, 256}, {150, 272}, {37, 1024}, {19, 4096},
                          {1000, 1024}, {300, 2064}, {7, 20000}, {3, 70001}};
  for (const auto& [target, full] : targets_and_widths()) {
    hwy::SetSupportedTargetsForTest(target);
    qn::tensor::detail::hold_row_sums_width_for_test(full);
    SCOPED_TRACE(std::string(hwy::TargetName(target)) + (full ? "" : ", 256-bit copy"));
    for (const Shape s : shapes) {
      SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.cols));
      std::vector<float> v = pattern(s.rows * s.cols, 1000.0f);
      for (std::size_t i = 0; i < v.size(); i += 3) v[i] *= 1e-4f;
      for (std::size_t i = 1; i < v.size(); i += 7) v[i] = -v[i] * 3e3f;
      const Tensor t = make(s.rows, s.cols, v);
      const std::vector<float> want = reference_row_sums(t);
      const std::vector<float> got = try_sum_axis1(t).value();
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t r = 0; r < want.size(); ++r)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[r]), std::bit_cast<std::uint32_t>(want[r])) << "row " << r;
      EXPECT_EQ(sum_axis1(t), want);
      // A NaN early in a middle row: only that row's sum is NaN.
      const std::size_t bad = s.rows / 2;
      v[bad * s.cols + s.cols / 3] = kNaN;
      const std::vector<float> with_nan = sum_axis1(make(s.rows, s.cols, v));
      for (std::size_t r = 0; r < want.size(); ++r) {
        if (r == bad) EXPECT_TRUE(std::isnan(with_nan[r]));
        else EXPECT_EQ(std::bit_cast<std::uint32_t>(with_nan[r]), std::bit_cast<std::uint32_t>(want[r])) << "row " << r;
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
  qn::tensor::detail::hold_row_sums_width_for_test(-1);
}

// Rows holding two NaNs of opposite signs, or infinities of both signs before
// a NaN: an addition of two NaNs passes on either, so the sum is defined as
// the first NaN the running sum takes, the same on every thread count (a few
// long rows go to the pool one run of rows per thread, so one row alone or
// several interleaved) and every vector target.
TEST(ColumnAndRowSums, RowSumsOfRowsWithSeveralNaNsKeepTheirBitsOnAnyThreadCount) {
  volatile float inf = kInf;
  const float made_nan = inf + -inf;  // the processor's default NaN
  const float neg_nan = -kNaN;
  struct Bad {
    std::size_t col;
    float value;
  };
  struct Row {
    std::vector<Bad> bad;
    float want;  // the first NaN of the running sum
  };
  // Each row also gets sixteen NaNs of the other sign than `want` half-way
  // along (an unrolled loop may pass on the later operand at one position
  // of its unrolled steps only).
  const std::vector<Row> kinds = {
      {{{1, kNaN}}, kNaN},
      {{{1, neg_nan}}, neg_nan},
      {{{2, kInf}, {5, -kInf}}, made_nan},
  };
  struct Shape {
    std::size_t rows, cols;
  };
  for (const Shape s : {Shape{3, 100003}, Shape{20, 16411}, Shape{2, 150001}}) {
    SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.cols));
    std::vector<float> v = pattern(s.rows * s.cols, 1.0f);
    std::vector<float> want(s.rows);
    for (std::size_t r = 0; r < s.rows; ++r) {
      const Row& k = kinds[r % kinds.size()];
      for (const Bad& b : k.bad) v[r * s.cols + b.col] = b.value;
      for (std::size_t j = 0; j < 16; ++j) v[r * s.cols + s.cols / 2 + j] = std::signbit(k.want) ? kNaN : neg_nan;
      want[r] = k.want;
    }
    const Tensor t = make(s.rows, s.cols, v);
    for (const auto& [target, full] : targets_and_widths()) {
      hwy::SetSupportedTargetsForTest(target);
      qn::tensor::detail::hold_row_sums_width_for_test(full);
      for (std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{0}}) {
        SCOPED_TRACE(std::string(hwy::TargetName(target)) + (full ? "" : ", 256-bit copy") + ", threads " +
                     std::to_string(threads));
        std::optional<oneapi::tbb::global_control> limit;
        if (threads) limit.emplace(oneapi::tbb::global_control::max_allowed_parallelism, threads);
        const std::vector<float> got = sum_axis1(t);
        ASSERT_EQ(got.size(), s.rows);
        for (std::size_t r = 0; r < s.rows; ++r)
          EXPECT_EQ(std::bit_cast<std::uint32_t>(got[r]), std::bit_cast<std::uint32_t>(want[r])) << "row " << r;
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
  qn::tensor::detail::hold_row_sums_width_for_test(-1);
}

// The row-sum kernel on data that starts anywhere within a cache line (numpy
// buffers start 16 bytes past one), where the vector loads of the rows fall
// differently on the lines. Each row keeps its bits, and nothing is written
// past the last row's sum.
TEST(ColumnAndRowSums, RowSumKernelFromEveryStartWithinALine) {
  struct Shape {
    std::size_t rows, cols;
  };
  for (const auto& [target, full] : targets_and_widths()) {
    hwy::SetSupportedTargetsForTest(target);
    qn::tensor::detail::hold_row_sums_width_for_test(full);
    SCOPED_TRACE(std::string(hwy::TargetName(target)) + (full ? "" : ", 256-bit copy"));
    for (const Shape s : {Shape{128, 256}, Shape{41, 1024}}) {
      std::vector<float> v = pattern(s.rows * s.cols + 16, 1000.0f);
      for (std::size_t i = 0; i < v.size(); i += 3) v[i] *= 1e-4f;
      const std::size_t line_start = (64 - reinterpret_cast<std::uintptr_t>(v.data()) % 64) % 64 / sizeof(float);
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % sizeof(float), 0u);
      for (std::size_t offset = 0; offset < 16; ++offset) {
        SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.cols) + " from value " + std::to_string(offset));
        const std::size_t from = (line_start + offset) % 16;
        const float* p = v.data() + from;
        std::vector<float> got(s.rows + 1, 7.0f);
        qn::tensor::detail::row_sums(p, s.cols, s.rows, s.cols, got.data());
        for (std::size_t r = 0; r < s.rows; ++r) {
          float want = 0.0f;
          for (std::size_t c = 0; c < s.cols; ++c) want += p[r * s.cols + c];
          EXPECT_EQ(std::bit_cast<std::uint32_t>(got[r]), std::bit_cast<std::uint32_t>(want)) << "row " << r;
        }
        EXPECT_EQ(got[s.rows], 7.0f);
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
  qn::tensor::detail::hold_row_sums_width_for_test(-1);
}

TEST(ColumnAndRowSums, EmptyShapes) {
  OpCapture capture;
  EXPECT_EQ(sum_axis0_with_backend(Tensor::zeros(0, 3).value(), TensorBackend::Auto).value(),
            (std::vector<float>{0, 0, 0}));
  EXPECT_TRUE(sum_axis0_with_backend(Tensor::zeros(3, 0).value(), TensorBackend::Auto).value().empty());
  EXPECT_EQ(try_sum_axis1(Tensor::zeros(2, 0).value()).value(), (std::vector<float>{0, 0}));
  auto ops = capture.ops();
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[1].input, (std::vector<std::size_t>{3, 0}));
  EXPECT_EQ(ops[1].output, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(ops[2].output, (std::vector<std::size_t>{2, 1}));
  auto metas = capture.metas();
  EXPECT_TRUE(metas[0].data.find("empty")->as_bool());
  EXPECT_EQ(metas[1].data.dump(),
            R"({"axis":0,"backend":"cpu","cols":0,"empty":true,"kernel":"scalar","kind":"reduction","layout":"row_major",)"
            R"("output_cols":0,"output_rows":1,"output_values":0,"requested_backend":"auto","rows":3,"values":0})");

  capture.clear();
  ASSERT_TRUE(try_sum_axis1(Tensor::zeros(3, 0).value()).has_value());
  EXPECT_EQ(capture.single_meta().dump(),
            R"({"axis":1,"backend":"cpu","cols":0,"empty":true,"kernel":"scalar","kind":"reduction","layout":"row_major",)"
            R"("output_cols":1,"output_rows":3,"output_values":3,"requested_backend":"auto","rows":3,"values":0})");
}

TEST(ColumnAndRowSums, EmptyGpuRequestsRunOnTheCpu) {
  optest::ScopedEnv strict("QUENLITH_STRICT_GPU", "1");
  ScopedGpuFailure failure("not reached");
  const char* no_msg = R"({"from":"wgpu","reason":"runtime_unavailable","to":"cpu"})";
  struct Case {
    const char* name;
    std::function<bool()> run;
  };
  const Case cases[] = {
      {"sum_axis0 no cols", [] { return sum_axis0_with_backend(Tensor::zeros(3, 0).value(), TensorBackend::Wgpu).has_value(); }},
      {"sum_axis0 no rows", [] { return sum_axis0_with_backend(Tensor::zeros(0, 3).value(), TensorBackend::Wgpu).has_value(); }},
      {"scaled no cols", [] { return sum_axis0_scaled_with_backend(Tensor::zeros(3, 0).value(), TensorBackend::Wgpu, 2.0f).has_value(); }},
      {"scaled no rows", [] { return sum_axis0_scaled_with_backend(Tensor::zeros(0, 3).value(), TensorBackend::Wgpu, 2.0f).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpCapture capture;
    ASSERT_TRUE(c.run());
    MetaValue m = capture.single_meta();
    EXPECT_EQ(str_of(m, "requested_backend"), "wgpu");
    EXPECT_EQ(str_of(m, "kernel"), "scalar");
    EXPECT_EQ(m.find("fallback")->dump(), no_msg);
  }
  // The scalar diagnostics add a fallback only for a GPU error text.
  OpCapture capture;
  EXPECT_EQ(sum_abs_with_backend(Tensor::zeros(0, 2).value(), TensorBackend::Wgpu).value(), -0.0f);
  EXPECT_FALSE(capture.single_meta().contains("fallback"));
}

TEST(ColumnAndRowSums, CheckedFailuresAndTheirInfallibleForms) {
  struct Case {
    const char* name;
    Tensor t;
    const char* axis0_label;
    float axis0_value;
    std::vector<float> plain_axis0;
    const char* axis1_label;
    float axis1_value;
  };
  const Case cases[] = {
      {"inf input", make(2, 2, {1, 2, 3, kInf}), "sum_axis0_input", kInf, {4, kInf}, "sum_axis1_input", kInf},
      {"overflow", make(2, 1, {kBig, kBig}), "sum_axis0_output", kInf, {kInf}, "sum_axis1_input", kInf},
      // The accumulator of (1, 0) overflows before the input at (1, 1) is reached.
      {"order", make(2, 2, {kBig, 1, kBig, kInf}), "sum_axis0_output", kInf, {kInf, kInf}, "sum_axis1_output", kInf},
      {"nan", make(1, 3, {1, kNaN, 1}), "sum_axis0_input", kNaN, {1, kNaN, 1}, "sum_axis1_input", kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpCapture capture;
    auto r0 = sum_axis0_with_backend(c.t, TensorBackend::Cpu);
    ASSERT_FALSE(r0.has_value());
    expect_non_finite(r0.error(), c.axis0_label, c.axis0_value);
    auto plain = sum_axis0(c.t);
    ASSERT_EQ(plain.size(), c.plain_axis0.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
      if (std::isnan(c.plain_axis0[i])) EXPECT_TRUE(std::isnan(plain[i]));
      else EXPECT_EQ(plain[i], c.plain_axis0[i]);
    }
    EXPECT_TRUE(capture.metas().empty());
  }
  // Column sums in parts on the pool: the first failing check in row-major
  // order decides, not the first part's (an infinity in row 200 of the first
  // columns, an overflow in row 6 of the last ones).
  {
    std::vector<float> w(300 * 1000, 1.0f);
    w[200 * 1000 + 10] = kInf;
    w[5 * 1000 + 990] = kBig;
    w[6 * 1000 + 990] = kBig;
    auto r = sum_axis0_with_backend(make(300, 1000, w), TensorBackend::Cpu);
    ASSERT_FALSE(r.has_value());
    expect_non_finite(r.error(), "sum_axis0_output", kInf);
    w[5 * 1000 + 990] = 1.0f;
    auto only_inf = sum_axis0_with_backend(make(300, 1000, w), TensorBackend::Cpu);
    ASSERT_FALSE(only_inf.has_value());
    expect_non_finite(only_inf.error(), "sum_axis0_input", kInf);
  }
  // Row sums: the first failing row wins, also across groups of rows.
  std::vector<float> v(20 * 2, 1.0f);
  v[9 * 2] = kBig;
  v[9 * 2 + 1] = kBig;  // row 9 overflows
  v[12 * 2] = kNaN;     // row 12 holds a NaN
  auto r1 = try_sum_axis1(make(20, 2, v));
  ASSERT_FALSE(r1.has_value());
  expect_non_finite(r1.error(), "sum_axis1_output", kInf);
  auto first_row = try_sum_axis1(make(2, 2, {1, kInf, kBig, kBig}));
  expect_non_finite(first_row.error(), "sum_axis1_input", kInf);
  // Inside whole blocks of 16 rows and 16-value spans: the first row whose
  // checks fail decides, and within it the first failing check. Each case
  // also puts +inf at the start of a second row (`other`).
  struct Block {
    const char* name;
    std::size_t row, col;
    float value;
    std::size_t other;
    const char* label;
    float reported;
  };
  const Block blocks[] = {
      {"nan late in row 21", 21, 40, kNaN, 30, "sum_axis1_input", kNaN},
      {"overflow in row 17", 17, 3, kBig, 18, "sum_axis1_output", kInf},
      {"-inf in the last row", 47, 63, -kInf, 46, "sum_axis1_input", kInf},
  };
  for (const Block& b : blocks) {
    SCOPED_TRACE(b.name);
    std::vector<float> w(48 * 64, 1.0f);
    w[b.row * 64 + b.col] = b.value;
    if (b.value == kBig) w[b.row * 64 + b.col + 1] = kBig;
    w[b.other * 64] = kInf;
    auto r = try_sum_axis1(make(48, 64, w));
    ASSERT_FALSE(r.has_value());
    expect_non_finite(r.error(), b.label, b.reported);
  }
  std::vector<float> plain = sum_axis1(make(2, 2, {1, kInf, 2, 3}));
  EXPECT_EQ(plain, (std::vector<float>{kInf, 5}));
}

TEST(ScaledColumnSums, ValuesAndFailures) {
  EXPECT_EQ(sum_axis0_scaled_with_backend(make(2, 2, {1, 2, 3, 4}), TensorBackend::Auto, 0.5f).value(),
            (std::vector<float>{2, 3}));
  struct Case {
    const char* name;
    Tensor t;
    float factor;
    const char* label;
    float value;
  };
  const Case cases[] = {
      {"nan factor", make(1, 1, {1}), kNaN, "sum_axis0_scaled_factor", kNaN},
      {"nan factor on empty input", Tensor::zeros(2, 0).value(), kNaN, "sum_axis0_scaled_factor", kNaN},
      {"input", make(1, 2, {1, -kInf}), 1.0f, "sum_axis0_scaled_input", -kInf},
      {"accumulator", make(2, 1, {kBig, kBig}), 0.5f, "sum_axis0_scaled_accumulator", kInf},
      {"scaled sum", make(2, 1, {1e10f, 1e10f}), 1e30f, "sum_axis0_scaled_output", kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpCapture capture;
    auto r = sum_axis0_scaled_with_backend(c.t, TensorBackend::Cpu, c.factor);
    ASSERT_FALSE(r.has_value());
    expect_non_finite(r.error(), c.label, c.value);
    EXPECT_TRUE(capture.ops().empty());
  }
  OpCapture capture;
  ASSERT_TRUE(sum_axis0_scaled_with_backend(Tensor::zeros(4, 0).value(), TensorBackend::Cpu, 0.25f).has_value());
  EXPECT_EQ(capture.single_meta().dump(),
            R"({"axis":0,"backend":"cpu","cols":0,"empty":true,"kernel":"scalar","kind":"reduction","layout":"row_major",)"
            R"("output_cols":0,"output_rows":1,"output_values":0,"requested_backend":"cpu","rows":4,"scale":0.25,"values":0})");
}

// The scalar sums add the values in storage order, from -0.0.
TEST(ScalarDiagnostics, SumsMatchTheSequentialOrderBitForBit) {
  for (const std::size_t n : {1u, 17u, 1029u, 4099u}) {
    SCOPED_TRACE(n);
    std::vector<float> v = pattern(n, 1000.0f);
    for (std::size_t i = 0; i < v.size(); i += 3) v[i] *= 1e-4f;
    float abs_sum = -0.0f, square_sum = -0.0f;
    for (const float x : v) {
      abs_sum += std::fabs(x);
      square_sum += x * x;
    }
    const Tensor t = make(1, n, v);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(sum_abs_with_backend(t, TensorBackend::Auto).value()),
              std::bit_cast<std::uint32_t>(abs_sum));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(squared_l2_norm(t)), std::bit_cast<std::uint32_t>(square_sum));
  }
}

TEST(ScalarDiagnostics, SumsAreNotCheckedOnTheCpu) {
  struct Case {
    const char* name;
    Tensor t;
    float abs_sum;
    float square_sum;
  };
  const Case cases[] = {
      {"values", make(2, 2, {1, -2, 3, -4}), 10, 30},
      {"inf", make(1, 2, {1, -kInf}), kInf, kInf},
      {"overflowing squares", make(1, 2, {1e20f, 1}), 1e20f + 1, kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpCapture capture;
    EXPECT_EQ(sum_abs_with_backend(c.t, TensorBackend::Auto).value(), c.abs_sum);
    EXPECT_EQ(squared_l2_norm_with_backend(c.t, TensorBackend::Cpu).value(), c.square_sum);
    EXPECT_EQ(squared_l2_norm(c.t), c.square_sum);
    auto metas = capture.metas();
    ASSERT_EQ(metas.size(), 3u);
    EXPECT_EQ(str_of(metas[0].data, "reduction"), "sum_abs");
    EXPECT_EQ(str_of(metas[1].data, "reduction"), "sum_squares");
    EXPECT_EQ(str_of(metas[2].data, "requested_backend"), "auto");
    const MetaValue* result = metas[1].data.find("result");
    if (std::isfinite(c.square_sum)) EXPECT_EQ(result->as_float(), c.square_sum);
    else EXPECT_TRUE(result->is_null());
  }
  // The sums over no values start from -0.0.
  const float empty_abs = sum_abs_with_backend(Tensor::zeros(0, 3).value(), TensorBackend::Cpu).value();
  const float empty_sq = squared_l2_norm(Tensor::zeros(3, 0).value());
  EXPECT_TRUE(empty_abs == 0.0f && std::signbit(empty_abs));
  EXPECT_TRUE(empty_sq == 0.0f && std::signbit(empty_sq));
  EXPECT_TRUE(std::isnan(sum_abs_with_backend(make(1, 2, {kNaN, 1}), TensorBackend::Auto).value()));
}

TEST(MeanSquaredError, ComposedFromTheElementwiseOperations) {
  OpCapture capture;
  EXPECT_EQ(mean_squared_error_with_backend(make(1, 2, {1, 2}), make(1, 2, {1, 4}), TensorBackend::Auto).value(), 2.0f);
  std::vector<std::string> names;
  for (const auto& op : capture.ops()) names.push_back(op.op);
  EXPECT_EQ(names, (std::vector<std::string>{"mean_squared_error", "sub", "hadamard", "sum_axis0_scaled"}));
  EXPECT_EQ(capture.ops()[0].input, (std::vector<std::size_t>{1, 2, 1, 2}));
  EXPECT_EQ(capture.metas()[0].data.dump(),
            R"({"backend":"composite","cols":2,"empty":false,"kernel":"tensor_util.mean_squared_error","kind":"reduction",)"
            R"("layout":"row_major","output_cols":1,"output_rows":1,"output_values":1,"reduction":"mean","reduction_backend":"auto",)"
            R"("requested_backend":"auto","rhs_cols":2,"rhs_layout":"row_major","rhs_rows":1,"rows":1,"values":2})");

  // The mean is taken over every value, not over the rows.
  const Tensor p = make(3, 2, {1, 2, 3, 4, 5, 6});
  const Tensor t = make(3, 2, {0, 0, 0, 0, 0, 0});
  EXPECT_FLOAT_EQ(mean_squared_error_with_backend(p, t, TensorBackend::Cpu).value(), 91.0f / 6.0f);
  EXPECT_EQ(mean_squared_error_with_backend(Tensor::zeros(0, 4).value(), Tensor::zeros(0, 4).value(),
                                            TensorBackend::Auto).value(), 0.0f);
}

TEST(MeanSquaredError, Failures) {
  struct Case {
    const char* name;
    Tensor p, t;
    const char* label;
    float value;
  };
  const Case cases[] = {
      {"prediction", make(1, 2, {kNaN, 1}), make(1, 2, {1, 1}), "mse_prediction", kNaN},
      {"target", make(1, 2, {1, 1}), make(1, 2, {1, kInf}), "mse_target", kInf},
      {"difference overflow", make(1, 1, {kBig}), make(1, 1, {-kBig}), "mse_diff", kInf},
      {"square overflow", make(1, 1, {1e20f}), make(1, 1, {0}), "mse_squared_diff", kInf},
      {"column mean overflow", make(2, 1, {1.5e19f, 1.5e19f}), make(2, 1, {0, 0}), "mse_column_mean", kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpCapture capture;
    auto r = mean_squared_error_with_backend(c.p, c.t, TensorBackend::Auto);
    ASSERT_FALSE(r.has_value());
    expect_non_finite(r.error(), c.label, c.value);
    // Its own events were delivered before the values were examined.
    ASSERT_FALSE(capture.metas().empty());
    EXPECT_EQ(capture.metas()[0].op, "mean_squared_error");
  }
  OpCapture capture;
  auto mismatch = mean_squared_error_with_backend(make(1, 2, {1, 2}), make(2, 1, {1, 2}), TensorBackend::Auto);
  EXPECT_EQ(mismatch.error(), TensorError::shape_mismatch({1, 2}, {2, 1}));
  EXPECT_TRUE(capture.metas().empty());
}

TEST(HyperbolicDistance, ValuesAndFacts) {
  const Tensor a = make(2, 2, {0.1f, -0.2f, 0.3f, 0.05f});
  for (float c : {-0.5f, -1.0f, -4.0f}) EXPECT_EQ(hyperbolic_distance(a, a, c).value(), 0.0f);

  // One position: u = 0.1, v = 0.2 at curvature -1.
  const double n = 0.01, q = (1 - 0.01) * (1 - 0.04);
  const double expected = 2 * std::acosh(1 + n / std::sqrt(q));
  OpCapture capture;
  EXPECT_NEAR(hyperbolic_distance(make(1, 1, {0.1f}), make(1, 1, {0.2f}), -1.0f).value(), expected, 1e-6);
  MetaValue m = capture.single_meta();
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"backend", "cols", "curvature", "denom", "distance", "empty", "kernel",
                                                "kind", "layout", "output_cols", "output_rows", "output_values",
                                                "requested_backend", "rhs_cols", "rhs_layout", "rhs_rows", "rows",
                                                "scale", "sum_inner", "sum_norm", "values"}));
  EXPECT_NEAR(m.find("sum_inner")->as_float(), q, 1e-6);
  EXPECT_EQ(str_of(m, "kind"), "hyperbolic_distance");

  // Scaling by the radius: curvature -4 halves every coordinate.
  EXPECT_NEAR(hyperbolic_distance(make(1, 1, {0.2f}), make(1, 1, {0.4f}), -4.0f).value(), expected, 1e-6);

  capture.clear();
  EXPECT_EQ(hyperbolic_distance(Tensor::zeros(0, 0).value(), Tensor::zeros(0, 0).value(), -1.0f).value(), 0.0f);
  m = capture.single_meta();
  EXPECT_EQ(m.find("denom")->as_float(), static_cast<double>(0.001f));
  EXPECT_EQ(m.find("sum_norm")->as_float(), 0.0);
}

TEST(HyperbolicDistance, Rejections) {
  const Tensor a = make(1, 2, {0.1f, 0.2f});
  for (float c : {0.0f, 1.0f, kNaN}) {
    auto r = hyperbolic_distance(a, a, c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TensorError::Kind::NonHyperbolicCurvature);
  }
  EXPECT_EQ(hyperbolic_distance(a, make(2, 1, {0, 0}), -1.0f).error(), TensorError::shape_mismatch({1, 2}, {2, 1}));
}

}  // namespace
