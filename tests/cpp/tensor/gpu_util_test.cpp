// GPU tensor utility operations: argument checks (no device needed) and
// results against plain CPU loops on lavapipe or any other adapter.
#include <gtest/gtest.h>

#include "tensor/gpu_test_support.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tensor/gpu/context.h"
#include "tensor/gpu/wgpu_dense.h"
#include "tensor/gpu/wgpu_testing.h"

namespace {

using qn::test::error_of;

namespace wd = qn::tensor::wgpu_dense;
using Values = std::vector<float>;

// Deterministic values in [-2, 2) with a few exact zeros.
Values sample(std::size_t n, std::uint32_t seed) {
  // Each value is a whole number of 1/1024 steps, so it is exact in a float, and so are the sum
  // and the product of two of them. The zeros sit at fixed places (index 5, 16, 27 and so on); an
  // input of five values or fewer gets no forced zero.
  Values out(n);
  // Unsigned arithmetic wraps modulo 2^32 by definition, so the same seed gives the same values on
  // every platform. Different seeds start the sequence elsewhere, which lets one test draw unlike
  // operands.
  std::uint32_t s = seed * 2654435761u + 12345u;
  for (std::size_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    // The low eight bits are dropped before the remainder is taken. The remainder runs from 0 to
    // 4095, so the result runs from -2 to 4095/1024 - 2 = 1.9990234375.
    out[i] = (i % 11 == 5) ? 0.0f : static_cast<float>((s >> 8) % 4096) / 1024.0f - 2.0f;
  }
  return out;
}

// The tolerance is relative above magnitude 1 and absolute below it: with rel = 1e-6, a wanted 100
// allows 1e-4, while a wanted 0.01 still allows 1e-6. With rel = 0 the values must be equal. A
// failing ASSERT here leaves only this helper, so the calling test goes on.
void expect_close(const Values& got, const Values& want, float rel, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const float tol = rel * std::max(1.0f, std::fabs(want[i]));
    ASSERT_NEAR(got[i], want[i], tol) << what << " at " << i;
  }
}

// Restores the device's workgroup limit when a test lowered it.
struct LimitOverride {
  // The limit holds for the lifetime of the object, also when an ASSERT returns from the test
  // early. The destructor writes 0 and not the earlier value, so two of these must not be nested.
  explicit LimitOverride(std::uint32_t n) { wd::testing::set_workgroup_limit_override(n); }
  ~LimitOverride() { wd::testing::set_workgroup_limit_override(0); }
};

// The check takes a count and not the data, so volumes of 2^32 values can be tried without
// allocating them. Several rows break more than one rule, and the wanted message then fixes which
// check comes first.
TEST(GpuCheckMatrixInput, ReportsTheFirstFailingCheck) {
  // 2^32 is one more than a u32 can hold. Passing it as the value count as well makes the length
  // agree with the volume, so the length check passes and the u32 checks are reached: 2^32 x 1
  // fails on rows, 1 x 2^32 on columns, and 65536 x 65536 only on the product.
  const std::size_t big = std::size_t{1} << 32;
  struct Case {
    std::size_t values, rows, cols;
    std::string want;
  } cases[] = {
      {5, 0, 3, "op dimensions must be positive"},
      {0, 2, 0, "op dimensions must be positive"},
      {5, 2, 3, "op input length mismatch: expected 6 elements, got 5"},
      {4, std::numeric_limits<std::size_t>::max(), 2, "op volume exceeds usize range"},
      {big, big, 1, "op rows exceed u32::MAX"},
      {big, 1, big, "op cols exceed u32::MAX"},
      {big, 65536, 65536, "op volume exceeds u32::MAX"},
  };
  // The row with the largest size_t as its row count breaks the u32 limit too, but the wanted
  // message is the overflow of rows * cols: the product has to be proved representable before it
  // is compared with anything.
  for (const Case& c : cases) {
    auto r = wd::check_matrix_input("op", c.values, c.rows, c.cols);
    EXPECT_EQ(error_of(r), c.want) << c.rows << "x" << c.cols;
  }
  // On success the dimensions come back together with their product, 2 x 3 = 6, already narrowed
  // to u32.
  auto ok = wd::check_matrix_input("op", 6, 2, 3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->rows, 2u);
  EXPECT_EQ(ok->cols, 3u);
  EXPECT_EQ(ok->values_u32, 6u);
}

// These checks run before the context is requested, so they hold with or
// without an adapter.
TEST(GpuUtilErrors, ArgumentChecksPrecedeTheDevice) {
  // For a 2 x 3 tensor, six is the right length and five is one short; for a row of 3 columns,
  // three is right and two is one short. Each case below is built from these, so the lengths in
  // its message follow directly.
  const Values six = sample(6, 1), five = sample(5, 2), three = sample(3, 3), two = sample(2, 4);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The call is wrapped in a function so that it runs in the loop at the end, under its case name.
  // Where a case carries two faults, the message pins the order of the checks: row_affine with
  // both rows short reports the scale, and project_to_poincare with five values and curvature 0
  // reports the curvature.
  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"add", [&] { return error_of(wd::add(six, five, 2, 3)); }, "add rhs length mismatch: expected 6 elements, got 5"},
      {"sub", [&] { return error_of(wd::sub(six, five, 2, 3)); }, "sub rhs length mismatch: expected 6 elements, got 5"},
      {"hadamard", [&] { return error_of(wd::hadamard(six, five, 2, 3)); }, "hadamard rhs length mismatch: expected 6 elements, got 5"},
      {"add_scaled", [&] { return error_of(wd::add_scaled(2.0f, six, five, 2, 3)); }, "add_scaled rhs length mismatch: expected 6 elements, got 5"},
      {"mul_row", [&] { return error_of(wd::mul_row(six, two, 2, 3)); }, "mul_row row length mismatch: expected 3 elements, got 2"},
      {"add_row", [&] { return error_of(wd::add_row(six, two, 2, 3)); }, "add_row bias length mismatch: expected 3 elements, got 2"},
      {"row_affine scale first", [&] { return error_of(wd::row_affine(six, two, two, 2, 3)); }, "row_affine scale length mismatch: expected 3 elements, got 2"},
      {"row_affine bias", [&] { return error_of(wd::row_affine(six, three, two, 2, 3)); }, "row_affine bias length mismatch: expected 3 elements, got 2"},
      {"transpose zero", [&] { return error_of(wd::transpose({}, 0, 3)); }, "transpose dimensions must be positive"},
      {"transpose length", [&] { return error_of(wd::transpose(five, 2, 3)); }, "transpose input length mismatch: expected 6 elements, got 5"},
      {"scale length", [&] { return error_of(wd::scale(five, 2, 3, 1.0f)); }, "scale input length mismatch: expected 6 elements, got 5"},
      {"relu zero", [&] { return error_of(wd::relu(six, 6, 0)); }, "relu dimensions must be positive"},
      {"sum_abs length", [&] { return error_of(wd::sum_abs(five, 2, 3)); }, "sum_abs input length mismatch: expected 6 elements, got 5"},
      {"sum_squares zero", [&] { return error_of(wd::sum_squares({}, 0, 0)); }, "sum_squares dimensions must be positive"},
      {"sum_axis0 length", [&] { return error_of(wd::sum_axis0(five, 2, 3)); }, "sum_axis0 input length mismatch: expected 6 elements, got 5"},
      {"sum_axis0_scaled length", [&] { return error_of(wd::sum_axis0_scaled(2.0f, five, 3, 2)); }, "sum_axis0_scaled input length mismatch: expected 6 elements, got 5"},
      // The curvature is checked before the input.
      {"poincare zero curvature", [&] { return error_of(wd::project_to_poincare(five, 2, 3, 0.0f)); }, "project_to_poincare curvature must be negative"},
      {"poincare negative zero", [&] { return error_of(wd::project_to_poincare(six, 2, 3, -0.0f)); }, "project_to_poincare curvature must be negative"},
      {"poincare positive", [&] { return error_of(wd::project_to_poincare(six, 2, 3, 1.0f)); }, "project_to_poincare curvature must be negative"},
      {"poincare length", [&] { return error_of(wd::project_to_poincare(five, 2, 3, -1.0f)); }, "project_to_poincare input length mismatch: expected 6 elements, got 5"},
      {"wave length", [&] { return error_of(wd::hypergrad_accumulate_wave(six, five, 2, 3, -1, 0.1f, 1, 0)); }, "hypergrad_accumulate_wave wave length mismatch: expected 6 elements, got 5"},
      {"wave tolerance zero", [&] { return error_of(wd::hypergrad_accumulate_wave(six, six, 2, 3, -1, 0.0f, 1, 0)); }, "hypergrad_accumulate_wave parameters must be finite and positive where required"},
      {"wave saturation negative", [&] { return error_of(wd::hypergrad_accumulate_wave(six, six, 2, 3, -1, 0.1f, -1, 0)); }, "hypergrad_accumulate_wave parameters must be finite and positive where required"},
      {"wave curvature nan", [&] { return error_of(wd::hypergrad_accumulate_wave(six, six, 2, 3, nan, 0.1f, 1, 0)); }, "hypergrad_accumulate_wave parameters must be finite and positive where required"},
      {"wave porosity inf", [&] { return error_of(wd::hypergrad_accumulate_wave(six, six, 2, 3, -1, 0.1f, 1, INFINITY)); }, "hypergrad_accumulate_wave parameters must be finite and positive where required"},
      {"driver output count", [&] { return error_of(wd::run_tensor_util(six, std::nullopt, 2, 3, 0, {}, "scale", 1, "scale")); }, "scale output dimensions must be positive"},
      {"driver nan scalar", [&] { return error_of(wd::run_tensor_util(six, std::nullopt, 2, 3, 6, {0, 0, 0, nan}, "scale", 1, "scale")); }, "scale scalar parameters must be finite"},
  };
  // EXPECT and not ASSERT, so one changed message does not hide the cases after it.
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
}

// CPU references of the utility operations.
struct UtilOp {
  // Also selects behaviour in check_all_ops: the name decides whether the operation gets the
  // longer second operand and whether its result is judged as a reduction. Renaming an entry means
  // changing those comparisons too.
  std::string name;
  // Both functions of an entry share one signature so that a single loop can drive them all.
  // Operations with one input ignore the second operand, and those that take a row cut it out of
  // the second operand themselves.
  std::function<wd::WgpuResult<Values>(const Values&, const Values&, std::size_t, std::size_t)> gpu;
  std::function<Values(const Values&, const Values&, std::size_t, std::size_t)> cpu;
  // Passed to expect_close as its relative tolerance. It is 0 for relu and transpose, which only
  // select or move input values and so have nothing to round.
  float tolerance;
};

// Each entry pairs a device call with a CPU loop for the same formula. Constants such as -0.75 for
// add_scaled or 3.5 for scale appear on both sides and must be changed together.
std::vector<UtilOp> util_ops() {
  // Turns a function of two floats into a CPU reference with the full signature. The function is
  // captured by value because the returned closure outlives this call.
  auto per_value = [](auto f) {
    return [f](const Values& a, const Values& b, std::size_t, std::size_t) {
      Values out(a.size());
      // b[i] is read even when f ignores its second argument, so the second operand must be at
      // least as long as the first for one-input operations too.
      for (std::size_t i = 0; i < a.size(); ++i) out[i] = f(a[i], b[i]);
      return out;
    };
  };
  // Sums each column in double and narrows once at the end, so the reference carries far less
  // rounding than a float accumulation. The table entries capture this lambda by copy, since it is
  // gone once util_ops returns.
  auto column_sums = [](const Values& a, std::size_t rows, std::size_t cols, float factor) {
    Values out(cols, 0.0f);
    for (std::size_t c = 0; c < cols; ++c) {
      double s = 0;
      for (std::size_t r = 0; r < rows; ++r) s += a[r * cols + c];
      out[c] = static_cast<float>(s) * factor;
    }
    return out;
  };
  return {
      {"add", [](auto& a, auto& b, auto r, auto c) { return wd::add(a, b, r, c); }, per_value([](float x, float y) { return x + y; }), 1e-7f},
      {"sub", [](auto& a, auto& b, auto r, auto c) { return wd::sub(a, b, r, c); }, per_value([](float x, float y) { return x - y; }), 1e-7f},
      {"hadamard", [](auto& a, auto& b, auto r, auto c) { return wd::hadamard(a, b, r, c); }, per_value([](float x, float y) { return x * y; }), 1e-7f},
      {"add_scaled", [](auto& a, auto& b, auto r, auto c) { return wd::add_scaled(-0.75f, a, b, r, c); }, per_value([](float x, float y) { return x + y * -0.75f; }), 1e-6f},
      {"scale", [](auto& a, auto&, auto r, auto c) { return wd::scale(a, r, c, 3.5f); }, per_value([](float x, float) { return x * 3.5f; }), 1e-7f},
      {"relu", [](auto& a, auto&, auto r, auto c) { return wd::relu(a, r, c); }, per_value([](float x, float) { return std::max(x, 0.0f); }), 0.0f},
      {"transpose", [](auto& a, auto&, auto r, auto c) { return wd::transpose(a, r, c); },
       [](const Values& a, const Values&, std::size_t rows, std::size_t cols) {
         // The result has cols rows of length rows, so the value at (r, c) moves to c * rows + r.
         // In a 2 x 3 input, the value at index 1 (row 0, column 1) lands at 1 * 2 + 0 = 2.
         Values out(a.size());
         for (std::size_t r = 0; r < rows; ++r)
           for (std::size_t c = 0; c < cols; ++c) out[c * rows + r] = a[r * cols + c];
         return out;
       }, 0.0f},
      {"mul_row", [](auto& a, auto& b, auto r, auto c) { return wd::mul_row(a, Values(b.begin(), b.begin() + c), r, c); },
       [](const Values& a, const Values& b, std::size_t, std::size_t cols) {
         Values out(a.size());
         // Values are stored row by row, so i % cols is the column of value i and picks the
         // matching entry of the row operand.
         for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] * b[i % cols];
         return out;
       }, 1e-7f},
      {"add_row", [](auto& a, auto& b, auto r, auto c) { return wd::add_row(a, Values(b.begin(), b.begin() + c), r, c); },
       [](const Values& a, const Values& b, std::size_t, std::size_t cols) {
         Values out(a.size());
         for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] + b[i % cols];
         return out;
       }, 1e-7f},
      {"row_affine",
       [](auto& a, auto& b, auto r, auto c) {
         // One operand supplies both rows: the first c values are the scale and the last c values
         // the bias. It has one row more than the tensor, so the two stay apart even for a
         // single-row shape: at 1 x 257 they are values 0 to 256 and 257 to 513.
         return wd::row_affine(a, Values(b.begin(), b.begin() + c), Values(b.end() - c, b.end()), r, c);
       },
       [](const Values& a, const Values& b, std::size_t, std::size_t cols) {
         Values out(a.size());
         // The bias index counts from the end of b to match the slice given to the device. For 2 x
         // 3, b holds 9 values, so the scale is b[0..2] and the bias b[6..8].
         for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] * b[i % cols] + b[b.size() - cols + i % cols];
         return out;
       }, 1e-6f},
      {"sum_axis0", [](auto& a, auto&, auto r, auto c) { return wd::sum_axis0(a, r, c); },
       [column_sums](const Values& a, const Values&, std::size_t r, std::size_t c) { return column_sums(a, r, c, 1.0f); }, 1e-5f},
      {"sum_axis0_scaled", [](auto& a, auto&, auto r, auto c) { return wd::sum_axis0_scaled(0.5f, a, r, c); },
       [column_sums](const Values& a, const Values&, std::size_t r, std::size_t c) { return column_sums(a, r, c, 0.5f); }, 1e-5f},
      {"sum_abs",
       [](auto& a, auto&, auto r, auto c) -> wd::WgpuResult<Values> {
         // The device call returns a single float. It is wrapped in a vector of one so that scalar
         // reductions pass through the same comparison as the others; an error is handed on
         // unchanged.
         auto s = wd::sum_abs(a, r, c);
         if (!s) return std::unexpected(s.error());
         return Values{*s};
       },
       [](const Values& a, const Values&, std::size_t, std::size_t) {
         double s = 0;
         for (float x : a) s += std::fabs(x);
         return Values{static_cast<float>(s)};
       }, 1e-5f},
      {"sum_squares",
       [](auto& a, auto&, auto r, auto c) -> wd::WgpuResult<Values> {
         auto s = wd::sum_squares(a, r, c);
         if (!s) return std::unexpected(s.error());
         return Values{*s};
       },
       [](const Values& a, const Values&, std::size_t, std::size_t) {
         double s = 0;
         // The factor is widened before the multiplication, so the square itself is computed in
         // double and not only the sum.
         for (float x : a) s += double(x) * x;
         return Values{static_cast<float>(s)};
       }, 1e-5f},
      {"project_to_poincare", [](auto& a, auto&, auto r, auto c) { return wd::project_to_poincare(a, r, c, -0.25f); },
       [](const Values& a, const Values&, std::size_t rows, std::size_t cols) {
         Values out(a.size());
         // k is the square root of the negated curvature, and the device call above passes -0.25,
         // so k = 0.5.
         const double k = std::sqrt(0.25);
         for (std::size_t r = 0; r < rows; ++r) {
           double ss = 0;
           for (std::size_t c = 0; c < cols; ++c) ss += double(a[r * cols + c]) * a[r * cols + c];
           const double norm = std::sqrt(ss);
           // A row of zeros would give 0 / 0, so its factor is 1 and it stays zero. Otherwise the
           // row keeps its direction and its norm becomes tanh(norm / k): a row (3, 4) has norm 5,
           // the factor is tanh(10) / 5, about 0.2, and the result is about (0.6, 0.8).
           const double factor = norm > 0 ? std::tanh(norm / k) / norm : 1.0;
           for (std::size_t c = 0; c < cols; ++c) out[r * cols + c] = static_cast<float>(a[r * cols + c] * factor);
         }
         return out;
       }, 1e-5f},
  };
}

struct Shape {
  std::size_t rows, cols;
};

// Shapes chosen around the 256-lane workgroup: single values, sizes that are
// not multiples of 256, rows longer than one workgroup and many short rows.
const Shape kShapes[] = {{1, 1}, {2, 3}, {17, 33}, {1, 257}, {300, 7}, {1000, 3}, {3, 1000}, {64, 256}};

// Runs the whole table on every shape against the CPU loops. The label goes into each message
// because two tests call this with different dispatch limits. A device error ends the helper at
// once, so later operations are then not compared.
void check_all_ops(const char* context_label) {
  for (const UtilOp& op : util_ops()) {
    for (const Shape& s : kShapes) {
      const Values a = sample(s.rows * s.cols, 7);
      // One row longer than the tensor, so that row_affine can take its scale from the front and
      // its bias from the back without overlap.
      const Values b = sample(s.rows * s.cols + s.cols, 9);
      // The same values cut to exactly rows * cols, because the elementwise operations reject a
      // second operand of any other length. For 2 x 3, b has 9 values and bb has 6.
      const Values bb(b.begin(), b.begin() + static_cast<long>(s.rows * s.cols));
      const bool broadcast = op.name == "mul_row" || op.name == "add_row" || op.name == "row_affine";
      const Values& aux = broadcast ? b : bb;
      // The device call and the reference below receive the same operands, so any slicing of aux
      // has to agree between the two functions of the entry.
      auto got = op.gpu(a, aux, s.rows, s.cols);
      const std::string what = std::string(context_label) + " " + op.name + " " + std::to_string(s.rows) + "x" +
                               std::to_string(s.cols);
      ASSERT_TRUE(got) << what << ": " << got.error().message;
      Values want = op.cpu(a, aux, s.rows, s.cols);
      if (op.name == "sum_abs" || op.name == "sum_squares" || op.name.starts_with("sum_axis0")) {
        // Reductions: the tolerance scales with the magnitude summed.
        double mag = 0;
        // Positive and negative values can cancel to a sum near zero while the rounding error
        // still grows with what was added, so the bound follows the magnitudes and not the result.
        // The magnitude is that of the whole input, also for column sums.
        for (float x : a) mag += op.name == "sum_squares" ? double(x) * x : std::fabs(x);
        // The sizes must match before the loop indexes the device result.
        ASSERT_EQ(got->size(), want.size()) << what;
        for (std::size_t i = 0; i < want.size(); ++i) {
          EXPECT_NEAR((*got)[i], want[i], 1e-5 * std::max(1.0, mag)) << what << " at " << i;
        }
      } else {
        expect_close(*got, want, op.tolerance, what);
      }
    }
  }
}

TEST(GpuUtil, MatchesCpuReferenceOnShapeTable) {
  // Uses the device's own workgroup limit; the same table is repeated with a lowered limit in the
  // next test.
  QN_REQUIRE_GPU();
  check_all_ops("device grid");
}

// With the per-dimension workgroup limit lowered to 32, the shapes above
// that need more than 32 workgroups (64 x 256 values; 1000 rows or columns
// for the per-row and per-column kernels) spread them over a two-dimensional
// grid and must give the same values.
TEST(GpuUtil, TiledGridsMatchCpuReference) {
  QN_REQUIRE_GPU();
  // 32 is small enough to force a second grid dimension and large enough for every shape: 1000
  // workgroups fit in 32 x 32 = 1024. A shape needing more than 1024 would be refused instead of
  // compared.
  LimitOverride cap(32);
  check_all_ops("limit 32");
}

TEST(GpuUtil, GridLargerThanTheLimitSquaredFailsBeforeDispatch) {
  QN_REQUIRE_GPU();
  // A limit of 2 leaves room for 2 x 2 = 4 workgroups, so five is the smallest count that cannot
  // be placed.
  LimitOverride cap(2);
  const Values a = sample(5 * 256, 3);  // five workgroups > 2 x 2
  auto r = wd::scale(a, 5, 256, 2.0f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "scale dispatch of 5 workgroups exceeds the device limit of 2 x 2");
  // The same 1280 values seen as 256 rows of 5 columns. This kernel counts workgroups by column
  // and not by value, yet reaches the same five.
  auto cols = wd::sum_axis0(a, 256, 5);  // five column workgroups
  ASSERT_FALSE(cols);
  EXPECT_EQ(cols.error().message, "sum_axis0 dispatch of 5 workgroups exceeds the device limit of 2 x 2");
}

// More values than one dispatch dimension covers with 256-lane workgroups.
TEST(GpuUtil, ElementwisePastTheSingleDispatchLimit) {
  QN_REQUIRE_GPU();
  auto ctx = wd::context();
  const std::size_t limit = (*ctx)->max_workgroups_per_dimension();
  // 1000 values past the limit need four more workgroups (three full ones and one of 232 values),
  // so both the step into a second grid row and a partly filled last workgroup are covered.
  const std::size_t n = limit * 256 + 1000;
  // Four bytes per float; each operand is bound whole, so the limit applies to one buffer of n
  // values.
  if (n * 4 > (*ctx)->limits.maxStorageBufferBindingSize) GTEST_SKIP() << "storage binding limit too small";
  Values a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Both operands are small whole numbers and their sum is at most 1023 + 6 = 1029, so float
    // addition is exact and the results can be compared with ==. The periods 1024 and 7 share no
    // factor, so a pair of operands repeats only after 7168 values.
    a[i] = static_cast<float>(i % 1024);
    b[i] = static_cast<float>(i % 7);
  }
  auto got = wd::add(a, b, 1, n);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), n);
  // The places where a wrong grid offset would show first: both ends of the first workgroup, the
  // last value a single dispatch dimension reaches, the first one beyond it, and the end of the
  // data.
  for (std::size_t i : {std::size_t{0}, std::size_t{255}, limit * 256 - 1, limit * 256, n - 1}) {
    EXPECT_EQ((*got)[i], a[i] + b[i]) << i;
  }
  // The full comparison counts mismatches and asserts once, since a failed expectation per value
  // could print millions of lines.
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < n; ++i) wrong += (*got)[i] != a[i] + b[i];
  EXPECT_EQ(wrong, 0u);
}

// Reductions whose lanes each walk more than 65535 steps: a software adapter
// (llvmpipe) silently ends such loops, which left partial sums. Sums of ones
// are exact, so every value must be counted.
TEST(GpuUtil, ReductionsCountEveryValueOfLongWalks) {
  QN_REQUIRE_GPU();
  // Shared among 256 lanes, this gives each lane 65536 + 1 = 65537 values, just past 65535. The
  // total, 16777472, lies above 2^24, where floats are 2 apart, and is even, so it is still exact.
  // Adding ones to a single float would stall at 2^24.
  const std::size_t n = (std::size_t{1} << 24) + 256;
  auto ctx = wd::context();
  if (n * 4 > (*ctx)->limits.maxStorageBufferBindingSize) GTEST_SKIP() << "storage binding limit too small";
  const Values ones(n, 1.0f);
  const float count = static_cast<float>(n);
  // The scalar reductions are given one long row and one long column; the column sums get n rows
  // of one column, so their single result has to cover every value.
  struct Case {
    const char* what;
    std::function<wd::WgpuResult<float>()> run;
    float want;
  } cases[] = {
      {"sum_abs", [&] { return wd::sum_abs(ones, 1, n); }, count},
      {"sum_squares", [&] { return wd::sum_squares(ones, n, 1); }, count},
      {"sum_axis0", [&]() -> wd::WgpuResult<float> {
         auto r = wd::sum_axis0(ones, n, 1);
         if (!r) return std::unexpected(r.error());
         return r->at(0);
       }, count},
      {"sum_axis0_scaled", [&]() -> wd::WgpuResult<float> {
         auto r = wd::sum_axis0_scaled(0.5f, ones, n, 1);
         if (!r) return std::unexpected(r.error());
         return r->at(0);
       }, count * 0.5f},
  };
  for (const Case& c : cases) {
    auto got = c.run();
    ASSERT_TRUE(got) << c.what << ": " << got.error().message;
    // Exact equality is justified because the count and its half are both representable; a
    // tolerance could hide a few lost values.
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

// A row too wide for one workgroup's walks must not come back with values
// left unwritten: the kernels refuse it (the tensor operations then fall back
// or report the failure), and a width they accept is right everywhere.
TEST(GpuUtil, RowKernelsRefuseOrCompleteRowsTooLongToWalk) {
  QN_REQUIRE_GPU();
  // The lengths are 1048576 and 9437184 values. Either outcome is accepted at each length, because
  // which rows are refused depends on the device.
  for (std::size_t n : {std::size_t{1} << 20, std::size_t{9} << 20}) {
    Values x(n), gamma(n, 1.0f), beta(n, 0.0f), small(n, 1e-4f);
    // An even number of alternating -1 and 1 has mean 0 and variance 1. With gamma all ones and
    // beta all zeros, layer normalisation must therefore return its input, which makes an
    // unwritten value easy to tell.
    for (std::size_t i = 0; i < n; ++i) x[i] = (i % 2) ? 1.0f : -1.0f;
    auto norm = wd::layer_norm(x, std::nullopt, gamma, beta, 0.0f, 1, n);
    if (norm) {
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < n; ++i) wrong += std::fabs((*norm)[i] - x[i]) > 1e-4f;
      EXPECT_EQ(wrong, 0u) << "layer_norm 1x" << n;
    } else {
      // Only this refusal is acceptable; a failure for another reason, such as a storage limit,
      // fails the test.
      EXPECT_NE(norm.error().message.find("exceed what one workgroup can walk"), std::string::npos)
          << norm.error().message;
    }
    // The norm of n equal values 1e-4 is 1e-4 * sqrt(n), so each output is tanh(norm) / sqrt(n).
    // For 2^20 values the norm is 0.1024 and each output about 9.97e-5.
    const float want = static_cast<float>(std::tanh(1e-4 * std::sqrt(double(n))) / std::sqrt(double(n)));
    auto ball = wd::project_to_poincare(small, 1, n, -1.0f);
    if (ball) {
      std::size_t wrong = 0;
      // The bound is relative because the wanted values are themselves small; a fixed bound of
      // 1e-3 would accept zeros.
      for (float v : *ball) wrong += std::fabs(v - want) > 1e-3f * want;
      EXPECT_EQ(wrong, 0u) << "project_to_poincare 1x" << n;
    } else {
      EXPECT_NE(ball.error().message.find("exceed what one workgroup can walk"), std::string::npos)
          << ball.error().message;
    }
  }
}

// Buffers past the device's storage binding limit are refused before any
// GPU object is made, so that callers can fall back.
TEST(GpuUtil, StorageBindingLimitIsCheckedBeforeDispatch) {
  QN_REQUIRE_GPU();
  // Scoped like LimitOverride: the cap is lifted when the test leaves, whichever way it does, so
  // later tests see the device's own limit.
  struct StorageCap {
    StorageCap() { wd::testing::set_storage_binding_limit_override(1024); }
    ~StorageCap() { wd::testing::set_storage_binding_limit_override(0); }
  } cap;
  // 300 floats are 1200 bytes, above the cap of 1024, while the row of 3 values is well below it.
  // The shapes are valid, so the size is the only reason to refuse.
  const Values big = sample(300, 1), row = sample(3, 2);
  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"add", [&] { return error_of(wd::add(big, big, 100, 3)); }, "add buffer of 1200 bytes exceeds the device storage binding limit of 1024 bytes"},
      {"sum_axis0", [&] { return error_of(wd::sum_axis0(big, 100, 3)); }, "sum_axis0 buffer of 1200 bytes exceeds the device storage binding limit of 1024 bytes"},
      {"layer_norm", [&] { return error_of(wd::layer_norm(big, std::nullopt, row, row, 0.0f, 100, 3)); }, "layer norm buffer of 1200 bytes exceeds the device storage binding limit of 1024 bytes"},
      {"gelu", [&] { return error_of(wd::gelu_backward(big, big, std::nullopt, 100, 3)); }, "gelu backward buffer of 1200 bytes exceeds the device storage binding limit of 1024 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
  // 256 floats are exactly 1024 bytes: a buffer equal to the limit is still accepted.
  auto fits = wd::add(Values(256, 1.0f), Values(256, 2.0f), 16, 16);
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(*fits, Values(256, 3.0f));
}

TEST(GpuUtil, TransposeOfTwoByThree) {
  QN_REQUIRE_GPU();
  // The expected order is written out by hand, so this also guards against the table's own
  // transpose loop having the same mistake as the kernel.
  auto t = wd::transpose(Values{1, 2, 3, 4, 5, 6}, 2, 3);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(*t, (Values{1, 4, 2, 5, 3, 6}));
}

TEST(GpuUtil, PoincareKeepsZeroRowsAndRejectsNanCurvatureAsScalar) {
  QN_REQUIRE_GPU();
  // Row 0 is all zeros and must stay exactly zero, not become NaN from a division by its norm. Row
  // 1 has norm 5 and k = 1, so its factor is tanh(5) / 5 and (3, 4) becomes about (0.59995,
  // 0.79993).
  auto p = wd::project_to_poincare(Values{0, 0, 0, 3, 4, 0}, 2, 3, -1.0f);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ((*p)[0], 0.0f);
  EXPECT_EQ((*p)[1], 0.0f);
  EXPECT_EQ((*p)[2], 0.0f);
  const float factor = std::tanh(5.0f) / 5.0f;
  EXPECT_NEAR((*p)[3], 3 * factor, 1e-6);
  EXPECT_NEAR((*p)[4], 4 * factor, 1e-6);
  // NaN is not reported as a curvature that must be negative; it passes that check and is stopped
  // by the finiteness check on the scalars.
  auto nan = wd::project_to_poincare(Values{1, 2}, 1, 2, std::numeric_limits<float>::quiet_NaN());
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message, "project_to_poincare scalar parameters must be finite");
}

// Rows of small norm (whose squares stay normal numbers) keep the factor
// tanh(norm / k) / norm close to 1 / k: the driver's own tanh is off by about
// 3e-8 near 0, which made a row of 1e-20 come back as 3e-8.
TEST(GpuUtil, PoincareOfSmallNormRowsMatchesTheF64Formula) {
  QN_REQUIRE_GPU();
  struct Case {
    float value;
    std::size_t cols;
    float curvature;
  };
  // The smallest values, 1e-18, have squares of 1e-36, still above the smallest normal float of
  // about 1.2e-38. The last case has a tiny k as well: norm / k is about 1, so the curved part of
  // tanh is used and the result is about 0.76.
  const Case cases[] = {{1e-18f, 1, -1.0f}, {1e-18f, 300, -9.0f}, {1e-12f, 7, -0.25f}, {1e-7f, 1, -1.0f},
                        {1e-4f, 3, -4.0f},  {1e-2f, 257, -1.0f}, {0.3f, 2, -1.0f},   {1e-5f, 1, -1e-10f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " x " + std::to_string(c.cols) + " at " + std::to_string(c.curvature));
    Values x(c.cols);
    double squares = 0;
    for (std::size_t i = 0; i < c.cols; ++i) {
      // Signs alternate and magnitudes grow by 1% of the base value per column (v, -1.01v, 1.02v),
      // so a swapped column or a lost sign changes the result.
      x[i] = (i % 2 ? -c.value : c.value) * (1.0f + 0.01f * static_cast<float>(i));
      squares += double(x[i]) * x[i];
    }
    const double norm = std::sqrt(squares), k = std::sqrt(-double(c.curvature));
    auto p = wd::project_to_poincare(x, 1, c.cols, c.curvature);
    ASSERT_TRUE(p) << p.error().message;
    for (std::size_t i = 0; i < c.cols; ++i) {
      const double want = x[i] * (std::tanh(norm / k) / norm);
      // Purely relative, unlike expect_close, whose absolute floor of 1e-6 would accept an error
      // of 3e-8 on a value of 1e-18.
      ASSERT_NEAR((*p)[i], want, 1e-6 * std::fabs(want)) << i;
    }
  }
}

// A NaN anywhere in a row makes its squared norm NaN, and the row must come
// back all NaN (as on the CPU), not with its other values left unprojected;
// the row beside it is projected as usual.
TEST(GpuUtil, PoincareRowHoldingANanBecomesNan) {
  QN_REQUIRE_GPU();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::size_t cols, nan_at;
  };
  // Position 257 of 300 lies beyond the first 256 values, so a NaN met on a lane's second step
  // must spread as well; the row of one value is the smallest case.
  const Case cases[] = {{3, 0}, {3, 2}, {300, 0}, {300, 257}, {1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + " values, NaN at " + std::to_string(c.nan_at));
    // Two rows of 0.5; only the first receives the NaN.
    Values x(2 * c.cols, 0.5f);
    x[c.nan_at] = nan;
    auto p = wd::project_to_poincare(x, 2, c.cols, -1.0f);
    ASSERT_TRUE(p) << p.error().message;
    for (std::size_t i = 0; i < c.cols; ++i) EXPECT_TRUE(std::isnan((*p)[i])) << i << ": " << (*p)[i];
    // The clean row holds equal values, so its norm is 0.5 * sqrt(cols), and k is 1. For 3 columns
    // the norm is about 0.866 and each value becomes about 0.404.
    const double norm = 0.5 * std::sqrt(double(c.cols));
    const double want = 0.5 * std::tanh(norm) / norm;
    for (std::size_t i = c.cols; i < 2 * c.cols; ++i) EXPECT_NEAR((*p)[i], want, 1e-6) << i;
  }
}

TEST(GpuUtil, HypergradWaveClampsAndZeroesNan) {
  QN_REQUIRE_GPU();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // curvature 0 makes update = w / max(1, tolerance) = w.
  const Values grad = {0.5f, 3.0f, -4.0f, nan, 0.25f, 10.0f};
  // Gradient plus wave gives 0.75, 3, -4.5, NaN, 0.25 and 11. The wanted values below start from
  // these sums: the NaN becomes 0, and the two within the saturation of 2 pass unchanged.
  const Values wave = {0.25f, 0.0f, -0.5f, 0.0f, 0.0f, 1.0f};
  // With porosity 2, a magnitude above saturation is pulled below 2, and further the larger it is:
  // 3 gives 2 * (1 - 0.5 * 1/5) = 1.8, while 11 gives 2 * (1 - 0.5 * 9/13), about 1.31. The sign
  // is kept.
  struct Case {
    float porosity;
    Values want;
  } cases[] = {
      // porosity 0: magnitudes above saturation 2 are clamped to ±2.
      {0.0f, {0.75f, 2.0f, -2.0f, 0.0f, 0.25f, 2.0f}},
      // porosity 2: absorb 0.5, bleed (m - 2) / (m + 2).
      {2.0f, {0.75f, 2.0f * (1 - 0.5f * (1.0f / 5.0f)), -2.0f * (1 - 0.5f * (2.5f / 6.5f)), 0.0f, 0.25f,
              2.0f * (1 - 0.5f * (9.0f / 13.0f))}},
  };
  for (const Case& c : cases) {
    auto got = wd::hypergrad_accumulate_wave(grad, wave, 2, 3, 0.0f, 0.5f, 2.0f, c.porosity);
    ASSERT_TRUE(got) << got.error().message;
    expect_close(*got, c.want, 1e-6f, "porosity " + std::to_string(c.porosity));
  }
}

TEST(GpuUtil, ReadbackOfNothingAndOfAnUnreadableBuffer) {
  QN_REQUIRE_GPU();
  auto ctx = *wd::context();
  // Reading zero values succeeds with an empty result even from a buffer that cannot be copied
  // from; the same buffer fails below as soon as one value is asked for.
  auto empty = wd::readback(*ctx, ctx->zeros_buffer(), 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The zeros buffer has no copy-source usage: the copy is a validation
  // error, which must come back as an error and not as a value.
  auto bad = wd::readback(*ctx, ctx->zeros_buffer(), 1);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message.empty());
}

// A bind group built for another kernel's layout is a validation error; the
// error scope around the submission must surface it.
TEST(GpuUtil, ErrorScopeReportsValidationErrorsOfTheSubmission) {
  QN_REQUIRE_GPU();
  auto ctx = *wd::context();
  const float one = 1.0f;
  // Declared outside the block so that the buffers outlive the error scope and the submission that
  // refers to them.
  wd::OwnedBuffer in, out;
  std::optional<std::string> error;
  {
    // Opened before anything else is created, so that errors from the buffers, the bind group and
    // the dispatch all fall inside it.
    wd::ErrorScope scope(*ctx);
    in = wd::create_buffer_init(*ctx, "test.in", &one, 4, wd::api::buffer_usage::Storage);
    out = wd::create_buffer(*ctx, "test.out", 4, wd::api::buffer_usage::Storage);
    // Three buffers suit the reduce_db layout the group is built with, whereas the scale pipeline
    // dispatched below works with the four-buffer tensor_util layout. The conflict therefore
    // arises where the two are combined in the pass.
    const wd::api::Buffer three[] = {in.get(), ctx->zeros_buffer(), out.get()};
    wd::OwnedBindGroup group = wd::make_bind_group(*ctx, "test.bind_group", ctx->reduce_db_bind_group_layout.get(), three);
    wd::OwnedEncoder encoder = wd::create_encoder(*ctx, "test.encoder");
    wd::record_dispatch(*ctx, encoder.get(), "test.pass", ctx->tensor_util_pipeline("scale"), group.get(), {1, 1});
    // Takes over the encoder and closes the work of the scope; a value in the result means
    // failure, an empty one success.
    error = wd::finish_and_submit(*ctx, scope, std::move(encoder), "test");
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
  // The device keeps working afterwards.
  auto after = wd::scale(Values{1, 2}, 1, 2, 2.0f);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(*after, (Values{2, 4}));
}

// An upload buffer the device cannot create (here: larger than its buffer
// limit; out of memory takes the same road) must fail the operation's scope
// with the creation error. Mapping it would end the process, so the check
// runs in a child process whose exit status is the verdict.
TEST(GpuUtil, UploadBufferTheDeviceCannotCreateFailsTheScope) {
  QN_REQUIRE_GPU();
  // The child is this same test binary, restricted to the one disabled test, so a crash there ends
  // the child and not the remaining tests.
  auto [status, output] = qn::test::run_self_child("GpuUploadFailureChild.DISABLED_Run", "");
  EXPECT_EQ(status, 0) << output;
  // The exit status alone is not enough: a filter that matches no test also exits with 0, but
  // reports 0 tests passed.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// The DISABLED_ prefix keeps this out of ordinary runs; the test above starts it by name.
TEST(GpuUploadFailureChild, DISABLED_Run) {
  QN_REQUIRE_GPU();
  auto ctx = *wd::context();
  const std::uint64_t limit = ctx->limits.maxBufferSize;
  // The test needs a finite limit it can exceed. Near the top of the 64-bit range, limit + 4 would
  // wrap round to a small size that can be created.
  if (limit == 0 || limit > (std::uint64_t{1} << 48)) GTEST_SKIP() << "buffer limit " << limit;
  // Never read: the buffer is never created, so nothing is copied in.
  const float one = 1.0f;
  std::optional<std::string> alone, in_use;
  {
    wd::ErrorScope scope(*ctx);
    // Four bytes more than the limit keeps the size a multiple of four when the limit is one, so
    // the excess is the only thing wrong with it.
    wd::OwnedBuffer big = wd::create_buffer_init(*ctx, "test.too_big", &one, limit + 4, wd::api::buffer_usage::Storage);
    // A valid buffer made after the failed one: its success must not clear the error already
    // recorded in the scope.
    wd::OwnedBuffer small = wd::create_buffer_init(*ctx, "test.small", &one, 4, wd::api::buffer_usage::Storage);
    // Ends the scope without any submission, which shows that the creation error is reported on
    // its own.
    alone = scope.finish();
  }
  {
    // Used in a dispatch, the invalid buffer fails the submission with the
    // creation error first, and nothing is submitted.
    wd::ErrorScope scope(*ctx);
    wd::OwnedBuffer big = wd::create_buffer_init(*ctx, "test.too_big", &one, limit + 4, wd::api::buffer_usage::Storage);
    wd::OwnedBuffer out = wd::create_buffer(*ctx, "test.out", 4, wd::api::buffer_usage::Storage);
    wd::OwnedBuffer params = wd::create_buffer_init(*ctx, "test.params", &one, 4, wd::api::buffer_usage::Uniform);
    // These match the four-buffer layout used below, so apart from the first buffer the bind group
    // is well formed.
    const wd::api::Buffer four[] = {big.get(), ctx->zeros_buffer(), out.get(), params.get()};
    wd::OwnedBindGroup group =
        wd::make_bind_group(*ctx, "test.bind_group", ctx->tensor_util_bind_group_layout.get(), four);
    wd::OwnedEncoder encoder = wd::create_encoder(*ctx, "test.encoder");
    wd::record_dispatch(*ctx, encoder.get(), "test.pass", ctx->tensor_util_pipeline("scale"), group.get(), {1, 1});
    in_use = wd::finish_and_submit(*ctx, scope, std::move(encoder), "test");
  }
  for (const auto& error : {alone, in_use}) {
    ASSERT_TRUE(error.has_value());
    // The label has to appear, which ties the message to the buffer that failed and rules out a
    // follow-on error about the bind group or the encoder.
    EXPECT_NE(error->find("test.too_big"), std::string::npos) << *error;
    EXPECT_NE(error->find("maximum buffer size"), std::string::npos) << *error;
  }
  // The failed creation must leave the context usable: the next operation on it has to give
  // correct values.
  auto after = wd::scale(Values{1, 2}, 1, 2, 2.0f);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(*after, (Values{2, 4}));
}

}  // namespace
