/*
 * Runs the element-wise tensor operations, the row broadcasts and the projection to the Poincaré
 * ball, and compares their values, errors and recorded metadata with expected ones. Tests build
 * tensors with make, call an operation and read the result back with values or, for other layouts,
 * logical. Where events matter, an OpCapture is created before the call under test, and its scope
 * decides which calls it sees. Failed operations are expected to leave the receiver unchanged and
 * to record no metadata. Many tests are tables of named cases whose lambdas run inside the loop,
 * so a failure is reported with its case name.
 */
#include "tensor/elementwise.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "op_capture.h"
#include "tensor/gpu/wgpu_dense.h"

namespace {

using namespace qn::tensor;
using namespace optest;

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// Finite but close to the float maximum of about 3.4e38, so adding it to itself overflows to
// infinity.
const float kBig = 3e38f;

// Checks the error's kind, the label of the stage that failed and the offending value. NaN is
// unequal to itself, so it needs its own branch; infinities compare with their sign.
void expect_non_finite(const TensorError& e, const char* label, float value) {
  EXPECT_EQ(e.kind(), TensorError::Kind::NonFiniteValue) << e.message();
  EXPECT_STREQ(e.label(), label);
  if (std::isnan(value)) {
    EXPECT_TRUE(std::isnan(e.f0()));
  } else {
    EXPECT_EQ(e.f0(), value);
  }
}

TEST(Elementwise, BinaryAndUnaryValues) {
  const Tensor a = make(2, 3, {1, -2, 3, -4, 5, 0.5f});
  const Tensor b = make(2, 3, {4, 4, -1, 0.25f, 5, 2});
  struct Case {
    const char* name;
    std::function<Result<Tensor>()> run;
    std::vector<float> expected;
  };
  // Expected values are compared with ==, so the -0.0f that scale_zero produces from -2 x 0
  // matches 0. The ReLU case shows that NaN and -infinity inputs are no error: both become 0.
  const Case cases[] = {
      {"add", [&] { return add(a, b); }, {5, 2, 2, -3.75f, 10, 2.5f}},
      {"sub", [&] { return sub(a, b); }, {-3, -6, 4, -4.25f, 0, -1.5f}},
      {"hadamard", [&] { return hadamard(a, b); }, {4, -8, -3, -1, 25, 1}},
      {"scale", [&] { return scale(a, -2.0f); }, {-2, 4, -6, 8, -10, -1}},
      {"scale_zero", [&] { return scale(a, 0.0f); }, {0, 0, 0, 0, 0, 0}},
      {"relu", [&] { return relu_with_backend(make(1, 4, {kNaN, -1, 2, -kInf}), TensorBackend::Cpu); },
       {0, 0, 2, 0}},
      {"mul_row", [&] { return mul_row_with_backend(a, std::vector<float>{2, 0, -1}, TensorBackend::Auto); },
       {2, 0, -3, -8, 0, -0.5f}},
      {"row_affine",
       [&] {
         // Each column is multiplied by its scale and then gets its bias: -4 x 2 + 1 = -7 in the
         // second row, and 3 x 0 + 1 = 1 in the third column.
         return row_affine_with_backend(a, std::vector<float>{2, 1, 0}, std::vector<float>{1, 1, 1},
                                        TensorBackend::Auto);
       },
       {3, -1, 1, -7, 6, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->layout().is_row_major());
    // The ReLU case is the only one with four values and has one row; the others are 2 x 3. A new
    // case with another shape needs this line changed.
    EXPECT_EQ(r->rows(), c.expected.size() == 4 ? 1u : 2u);
    EXPECT_EQ(values(*r), c.expected);
  }
}

TEST(Elementwise, LargeInputsMatchAScalarReference) {
  // Several kernel blocks plus a ragged tail.
  const std::size_t rows = 7, cols = 1031;
  const Tensor a = make(rows, cols, pattern(rows * cols));
  const Tensor b = make(rows, cols, pattern(rows * cols, 3.0f));
  auto sum = add(a, b).value(), diff = sub(a, b).value(), prod = hadamard(a, b).value();
  auto sc = scale(a, 0.75f).value();
  auto rl = relu_with_backend(a, TensorBackend::Auto).value();
  // Compares storage by flat index, which relies on the inputs and the results having the same
  // layout.
  for (std::size_t i = 0; i < rows * cols; ++i) {
    const float x = a.data()[i], y = b.data()[i];
    ASSERT_EQ(sum.data()[i], x + y);
    ASSERT_EQ(diff.data()[i], x - y);
    ASSERT_EQ(prod.data()[i], x * y);
    ASSERT_EQ(sc.data()[i], x * 0.75f);
    ASSERT_EQ(rl.data()[i], x > 0 ? x : 0.0f);
  }
}

// Both tensors hold six values, so a check of the element count alone would let them through. The
// error carries the left shape first.
TEST(Elementwise, ShapeMismatch) {
  const Tensor a = make(2, 3, pattern(6));
  const Tensor b = make(3, 2, pattern(6));
  const TensorError expected = TensorError::shape_mismatch({2, 3}, {3, 2});
  OpCapture capture;
  EXPECT_EQ(add(a, b).error(), expected);
  EXPECT_EQ(sub(a, b).error(), expected);
  EXPECT_EQ(hadamard(a, b).error(), expected);
  Tensor self = a;
  EXPECT_EQ(add_scaled(self, b, 1.0f).error(), expected);
  // The shape check comes before any event is recorded, for the in-place operation too.
  EXPECT_TRUE(capture.ops().empty());
  EXPECT_TRUE(capture.metas().empty());
}

TEST(Elementwise, NonFiniteInputsAndOutputsFailWithTheFirstOffender) {
  std::vector<float> big(3000, 1.0f);
  // The infinity at 2500 comes before the NaN at 2900, so the error must report infinity.
  // Reporting whichever bad value a block finds last would fail here.
  big[2500] = kInf;  // a later block
  big[2900] = kNaN;
  const Tensor finite = make(1, 3000, std::vector<float>(3000, 1.0f));
  const Tensor late = make(1, 3000, big);
  const std::vector<float> row3{1, 1, 1};
  struct Case {
    const char* name;
    std::function<Result<Tensor>()> run;
    const char* label;
    float value;
  };
  // Operands of scale and the row broadcasts are checked before any output is computed, and they
  // have their own labels. In the row_affine scale case, infinity precedes NaN and is the value
  // reported. Output cases overflow from finite inputs: 1e20 x 1e20 = 1e40 and -3e38 - 3e38 =
  // -6e38, which becomes -infinity.
  const Case cases[] = {
      {"add overflow", [] { return add(make(1, 2, {1, kBig}), make(1, 2, {1, kBig})); }, "add_output", kInf},
      {"add later block", [&] { return add(finite, late); }, "add_output", kInf},
      {"add nan input", [] { return add(make(1, 2, {kNaN, 1}), make(1, 2, {1, 1})); }, "add_output", kNaN},
      {"sub", [] { return sub(make(1, 1, {-kBig}), make(1, 1, {kBig})); }, "sub_output", -kInf},
      {"hadamard", [] { return hadamard(make(1, 1, {1e20f}), make(1, 1, {1e20f})); }, "hadamard_output", kInf},
      {"scale factor", [] { return scale(make(1, 1, {1}), kNaN); }, "scale_factor", kNaN},
      {"scale factor inf", [] { return scale(make(1, 1, {1}), -kInf); }, "scale_factor", -kInf},
      {"scale output", [] { return scale(make(1, 2, {1, kBig}), 10.0f); }, "scale_output", kInf},
      {"relu inf", [] { return relu_with_backend(make(1, 2, {-1, kInf}), TensorBackend::Auto); }, "relu_output", kInf},
      {"mul_row rhs", [] { return mul_row_with_backend(make(1, 2, {1, 1}), std::vector<float>{1, kNaN}, TensorBackend::Auto); },
       "mul_row_rhs", kNaN},
      {"mul_row output", [] { return mul_row_with_backend(make(2, 1, {1, kBig}), std::vector<float>{10}, TensorBackend::Auto); },
       "mul_row_output", kInf},
      {"row_affine scale", [&] { return row_affine_with_backend(make(1, 3, {1, 1, 1}), std::vector<float>{1, kInf, kNaN}, row3, TensorBackend::Auto); },
       "row_affine_scale", kInf},
      {"row_affine bias", [&] { return row_affine_with_backend(make(1, 3, {1, 1, 1}), row3, std::vector<float>{0, 0, kNaN}, TensorBackend::Auto); },
       "row_affine_bias", kNaN},
      {"row_affine output", [] { return row_affine_with_backend(make(1, 1, {kBig}), std::vector<float>{1}, std::vector<float>{kBig}, TensorBackend::Auto); },
       "row_affine_output", kInf},
      {"row_affine output gpu request", [] {
         // Asking for the GPU must not change the outcome: the same label and value as in the case
         // above.
         return row_affine_with_backend(make(1, 1, {kBig}), std::vector<float>{1}, std::vector<float>{kBig}, TensorBackend::Wgpu); },
       "row_affine_output", kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpCapture capture;
    auto r = c.run();
    ASSERT_FALSE(r.has_value());
    expect_non_finite(r.error(), c.label, c.value);
    // An operation that fails must leave neither an op event nor metadata behind.
    EXPECT_TRUE(capture.ops().empty());
    EXPECT_TRUE(capture.metas().empty());
  }
}

// A broadcast row must have exactly as many values as the tensor has columns. The error holds the
// column count first, then the length given; row_affine checks its scale and its bias separately.
TEST(Elementwise, BroadcastLengthChecks) {
  const Tensor a = make(2, 3, pattern(6));
  const std::vector<float> three{1, 2, 3}, four{1, 2, 3, 4}, two{1, 2};
  EXPECT_EQ(mul_row_with_backend(a, four, TensorBackend::Auto).error(), TensorError::data_length(3, 4));
  EXPECT_EQ(row_affine_with_backend(a, two, three, TensorBackend::Auto).error(), TensorError::data_length(3, 2));
  EXPECT_EQ(row_affine_with_backend(a, three, two, TensorBackend::Auto).error(), TensorError::data_length(3, 2));
  Tensor self = a;
  EXPECT_EQ(add_row_inplace(self, four).error(), TensorError::data_length(3, 4));
}

// Copies of a tensor share storage until one is written. add_scaled must detach the receiver
// first, or the copy would change with it.
TEST(AddScaled, UpdatesInPlaceAndLeavesSharersAlone) {
  Tensor self = make(2, 2, {1, 2, 3, 4});
  const Tensor shared = self;
  ASSERT_TRUE(add_scaled(self, make(2, 2, {1, 1, 1, 1}), 0.5f).has_value());
  EXPECT_EQ(values(self), (std::vector<float>{1.5f, 2.5f, 3.5f, 4.5f}));
  EXPECT_EQ(values(shared), (std::vector<float>{1, 2, 3, 4}));
  // Different tokens show that the receiver now has storage of its own.
  EXPECT_NE(self.storage_token(), shared.storage_token());
  // The receiver as its own operand.
  ASSERT_TRUE(add_scaled(self, self, 2.0f).has_value());
  // With itself as operand the receiver becomes x + 2x = 3x, for example 1.5 to 4.5. Each position
  // must read both operands before it is written.
  EXPECT_EQ(values(self), (std::vector<float>{4.5f, 7.5f, 10.5f, 13.5f}));
}

TEST(AddScaled, FailuresWriteNothing) {
  struct Case {
    const char* name;
    std::vector<float> self, other;
    float factor;
    const char* label;
    float value;
  };
  // The delta, other x factor, is checked before the sum. In the second case position 0 is fine
  // and position 1 gives 1e30 x 1e10 = 1e40, so code that wrote as it went would already have
  // changed position 0. In the third the delta stays finite and only 3e38 + 3e38 overflows.
  const Case cases[] = {
      {"factor", {1, 2}, {1, 2}, kInf, "add_scaled_factor", kInf},
      {"delta overflows after a good position", {1, 2}, {1, 1e30f}, 1e10f, "add_scaled_delta", kInf},
      {"sum overflows", {1, kBig}, {1, kBig}, 1.0f, "add_scaled_output", kInf},
      {"nan receiver", {kNaN, 0}, {1, 1}, 1.0f, "add_scaled_output", kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tensor self = make(1, 2, c.self);
    // Kept to show that a failed call does not even replace the receiver's storage.
    const auto token = self.storage_token();
    OpCapture capture;
    auto s = add_scaled(self, make(1, 2, c.other), c.factor);
    ASSERT_FALSE(s.has_value());
    expect_non_finite(s.error(), c.label, c.value);
    EXPECT_EQ(self.storage_token(), token);
    for (std::size_t i = 0; i < 2; ++i) {
      // A NaN receiver value must still be NaN, which == can't confirm.
      if (std::isnan(c.self[i])) EXPECT_TRUE(std::isnan(self.data()[i]));
      else EXPECT_EQ(self.data()[i], c.self[i]);
    }
    EXPECT_TRUE(capture.metas().empty());
  }
}

// Large enough to run in blocks on the pool: every value is the one-pass sum,
// and a failure names the first failing position in storage order (its delta
// before its sum) and writes nothing.
TEST(AddScaled, LargeTensorsKeepTheOnePassResultAndError) {
  // 600009 values in total; rows start at 0, 200003 and 400006.
  const std::size_t rows = 3, cols = 200003, n = rows * cols;
  const std::vector<float> a = pattern(n), b = pattern(n, 3.0f);
  Tensor self = make(rows, cols, a);
  ASSERT_TRUE(add_scaled(self, make(rows, cols, b), 0.7f).has_value());
  for (std::size_t i = 0; i < n; ++i) {
    // The delta is rounded to float before the addition. The bit comparison therefore needs the
    // same two roundings, whatever blocks the work is split into.
    const float delta = b[i] * 0.7f;
    const float want = a[i] + delta;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(self.data()[i]), std::bit_cast<std::uint32_t>(want)) << i;
  }
  struct Case {
    const char* name;
    std::size_t sum_at, delta_at;
    const char* label;
  };
  // The lower position wins, whichever block finishes first: 300001 comes before 500000, so the
  // sum is reported, and 420017 before 450000, so the delta is. At one shared position the delta
  // is checked first.
  const Case cases[] = {
      {"sum first", 300001, 500000, "add_scaled_output"},
      {"delta first", 450000, 420017, "add_scaled_delta"},
      {"both at one position", 599999, 599999, "add_scaled_delta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> s_vals = a, o_vals = b;
    s_vals[c.sum_at] = kBig;  // kBig + kBig x 0.5 overflows in the sum
    // Must stay before the assignment of infinity: in the third case both use position 599999, and
    // the infinity has to replace this value.
    o_vals[c.sum_at] = kBig;
    o_vals[c.delta_at] = kInf;  // the delta itself is infinite
    Tensor target = make(rows, cols, s_vals);
    OpCapture capture;
    auto st = add_scaled(target, make(rows, cols, o_vals), 0.5f);
    ASSERT_FALSE(st.has_value());
    expect_non_finite(st.error(), c.label, kInf);
    // Compares the whole tensor, including the positions before the failure that had valid
    // results. s_vals has only finite values at the changed places, so == works there.
    EXPECT_EQ(values(target), s_vals);
    EXPECT_TRUE(capture.metas().empty());
  }
}

TEST(AddRowInplace, AddsTheBiasAndChecksFirst) {
  Tensor self = make(2, 2, {1, 2, 3, 4});
  ASSERT_TRUE(add_row_inplace(self, std::vector<float>{10, 20}).has_value());
  EXPECT_EQ(values(self), (std::vector<float>{11, 22, 13, 24}));

  // Row 0 gives 1 + 3e38, which is finite, and row 1 overflows. If the first row were written
  // before the second was checked, the comparison with the old values would fail.
  Tensor bad = make(2, 1, {1, kBig});
  auto s = add_row_inplace(bad, std::vector<float>{kBig});
  ASSERT_FALSE(s.has_value());
  expect_non_finite(s.error(), "add_row_output", kInf);
  EXPECT_EQ(values(bad), (std::vector<float>{1, kBig}));

  // The bias is checked before the sums, so the label names the bias and not the output.
  auto nan_bias = add_row_inplace(self, std::vector<float>{kNaN, 0});
  ASSERT_FALSE(nan_bias.has_value());
  expect_non_finite(nan_bias.error(), "add_row_bias", kNaN);

  // Zero rows with three columns: the bias length still has to match, nothing is added, and the
  // call succeeds.
  Tensor empty = Tensor::zeros(0, 3).value();
  // Created only now, so that single_meta sees just the call on the empty tensor.
  OpCapture capture;
  ASSERT_TRUE(add_row_inplace(empty, std::vector<float>{1, 2, 3}).has_value());
  EXPECT_EQ(empty.rows(), 0u);
  EXPECT_TRUE(capture.single_meta().find("empty")->as_bool());
}

// The same logical matrix stored in another order must give the same results. Code that combined
// raw storage by flat index would pair the wrong elements, since b stays as make built it.
TEST(Elementwise, NonRowMajorInputsCombineByLogicalPosition) {
  const Tensor a = make(2, 6, pattern(12));
  const Tensor b = make(2, 6, pattern(12, 2.0f));
  const std::vector<float> row = pattern(6, 1.0f);
  const std::vector<Layout> layouts{Layout::col_major(), Layout::chimera(2, 3)};
  for (const Layout& la : layouts) {
    SCOPED_TRACE(layout_name(la));
    const Tensor ta = in_layout(a, la);
    EXPECT_EQ(values(add(ta, b).value()), values(add(a, b).value()));
    // Here the reordered tensor is the right operand, so both sides of a binary operation are
    // covered.
    EXPECT_EQ(values(hadamard(b, ta).value()), values(hadamard(b, a).value()));
    EXPECT_EQ(values(scale(ta, 3.0f).value()), values(scale(a, 3.0f).value()));
    EXPECT_EQ(values(mul_row_with_backend(ta, row, TensorBackend::Cpu).value()),
              values(mul_row_with_backend(a, row, TensorBackend::Cpu).value()));
    EXPECT_EQ(values(row_affine_with_backend(ta, row, row, TensorBackend::Cpu).value()),
              values(row_affine_with_backend(a, row, row, TensorBackend::Cpu).value()));
    EXPECT_EQ(values(project_to_poincare(ta, -1.0f).value()), values(project_to_poincare(a, -1.0f).value()));

    // In place: the receiver keeps its layout and gets the logical result.
    Tensor expected = a;
    ASSERT_TRUE(add_scaled(expected, b, 2.0f).has_value());
    // Works on a copy, so ta still has its original values for the row addition below.
    Tensor recv = ta;
    ASSERT_TRUE(add_scaled(recv, b, 2.0f).has_value());
    EXPECT_EQ(recv.layout(), la);
    // The receiver's storage order differs from that of the expected tensor, so it is read by
    // logical position.
    EXPECT_EQ(logical(recv), values(expected));

    Tensor expected_row = a;
    ASSERT_TRUE(add_row_inplace(expected_row, row).has_value());
    Tensor recv_row = ta;
    // Starts after the reference call, so the single metadata record belongs to the receiver in
    // layout la.
    OpCapture capture;
    ASSERT_TRUE(add_row_inplace(recv_row, row).has_value());
    EXPECT_EQ(recv_row.layout(), la);
    EXPECT_EQ(logical(recv_row), values(expected_row));
    EXPECT_EQ(optest::str_of(capture.single_meta(), "layout"), layout_name(la));
  }
}

// At curvature -1 a row keeps its direction and its norm becomes tanh of the old norm: (3, 4) has
// norm 5 and gives (0.6, 0.8) x tanh(5). A zero row must stay zero instead of being divided by its
// zero norm.
TEST(ProjectToPoincare, ProjectsEveryRow) {
  const float t5 = std::tanh(5.0f);
  auto r = project_to_poincare(make(3, 2, {3, 4, 0, 0, -3, 4}), -1.0f);
  ASSERT_TRUE(r.has_value());
  const std::vector<float> got = values(*r);
  const std::vector<float> want{0.6f * t5, 0.8f * t5, 0, 0, -0.6f * t5, 0.8f * t5};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6f) << i;

  // The norm is divided by the radius scale: curvature -4 gives tanh(5 / 2).
  auto r4 = project_to_poincare(make(1, 2, {3, 4}), -4.0f).value();
  EXPECT_NEAR(std::hypot(r4.data()[0], r4.data()[1]), std::tanh(2.5f), 1e-6f);

  // Overflowing squared norm gives zeros; a NaN row stays NaN; no error either way.
  auto odd = project_to_poincare(make(2, 2, {1e30f, 1e30f, kNaN, 1}), -1.0f);
  // 1e30 squared is 1e60, infinite as a float. In the other row the norm is NaN, so the second
  // value becomes NaN although its input was 1.
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->data()[0], 0.0f);
  EXPECT_EQ(odd->data()[1], 0.0f);
  EXPECT_TRUE(std::isnan(odd->data()[2]));
  EXPECT_TRUE(std::isnan(odd->data()[3]));
}

TEST(ProjectToPoincare, CurvatureMustBeNegative) {
  // Zero of either sign is not below zero, and NaN fails any ordered comparison, so the check has
  // to reject whatever is not known to be negative.
  for (float c : {0.0f, 1.0f, -0.0f, kNaN, kInf}) {
    SCOPED_TRACE(c);
    auto r = project_to_poincare(make(1, 2, {1, 1}), c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TensorError::Kind::NonHyperbolicCurvature);
  }
}

TEST(ProjectToPoincare, MetadataRowStatistics) {
  OpCapture capture;
  // The rows have norms 5, NaN and 0. Two of them count as nonzero, because NaN is unequal to
  // zero.
  ASSERT_TRUE(project_to_poincare(make(3, 2, {3, 4, kNaN, 0, 0, 0}), -1.0f).has_value());
  MetaValue m = capture.single_meta();
  EXPECT_EQ(m.find("max_row_l2")->as_float(), 5.0);   // the NaN row does not count
  EXPECT_EQ(m.find("nonzero_rows")->as_uint(), 2u);   // a NaN squared norm is projected
  EXPECT_EQ(m.find("curvature")->as_float(), -1.0);
  EXPECT_EQ(m.find("scale")->as_float(), 1.0);
  EXPECT_EQ(optest::str_of(m, "kind"), "hyperbolic_projection");

  // Drops the first record; single_meta below expects exactly one.
  capture.clear();
  // With no rows both statistics are zero. The call succeeds on the CPU although the GPU was
  // requested, and the metadata records the fallback.
  ASSERT_TRUE(project_to_poincare_with_backend(Tensor::zeros(0, 4).value(), TensorBackend::Wgpu, -2.0f).has_value());
  m = capture.single_meta();
  EXPECT_EQ(m.find("nonzero_rows")->as_uint(), 0u);
  EXPECT_EQ(m.find("max_row_l2")->as_float(), 0.0);
  EXPECT_EQ(m.find("fallback")->dump(), R"({"from":"wgpu","reason":"runtime_unavailable","to":"cpu"})");

  // Squared norms are 25, NaN and 0. Unlike nonzero_rows above, positive_rows leaves out the NaN
  // row, so the count is 1 and not 2.
  RowNormStats stats = row_norm_stats(std::vector<float>{3, 4, kNaN, 1, 0, 0}, 3, 2);
  EXPECT_EQ(stats.positive_rows, 1u);  // q > 0 only
  EXPECT_EQ(stats.max_norm, 5.0f);
}

TEST(Elementwise, AutoAndCpuAgreeAndOnlyTheLabelDiffers) {
  const Tensor a = make(3, 4, pattern(12));
  const Tensor b = make(3, 4, pattern(12, 2.0f));
  const std::vector<float> row = pattern(4, 1.0f);
  // Each entry takes the backend as its argument, so the same inputs run once with Auto and once
  // with Cpu.
  std::vector<std::pair<const char*, std::function<Result<Tensor>(TensorBackend)>>> ops{
      {"add", [&](TensorBackend be) { return add_with_backend(a, b, be); }},
      {"relu", [&](TensorBackend be) { return relu_with_backend(a, be); }},
      {"mul_row", [&](TensorBackend be) { return mul_row_with_backend(a, row, be); }},
      {"project_to_poincare", [&](TensorBackend be) { return project_to_poincare_with_backend(a, be, -0.5f); }},
  };
  for (auto& [name, run] : ops) {
    SCOPED_TRACE(name);
    // A new capture per operation, so exactly two records are expected, in call order: Auto first,
    // then Cpu.
    OpCapture capture;
    auto auto_result = run(TensorBackend::Auto).value();
    auto cpu_result = run(TensorBackend::Cpu).value();
    EXPECT_EQ(values(auto_result), values(cpu_result));
    auto metas = capture.metas();
    ASSERT_EQ(metas.size(), 2u);
    EXPECT_EQ(optest::str_of(metas[0].data, "requested_backend"), "auto");
    EXPECT_EQ(optest::str_of(metas[1].data, "requested_backend"), "cpu");
    // Levels the one field that may differ, so the next line can compare the complete records; a
    // difference in any other field fails.
    metas[1].data.put_str("requested_backend", "auto");
    EXPECT_EQ(metas[0].data, metas[1].data);
  }
}

TEST(Elementwise, EventsOfEachOperation) {
  const Tensor a = make(2, 3, pattern(6));
  // Column-major on purpose: the records must show the layout of each operand, as rhs_layout in
  // add and as layout in mul_row.
  const Tensor b = in_layout(make(2, 3, pattern(6, 2.0f)), Layout::col_major());
  const std::vector<float> row = pattern(3, 1.0f);
  struct Case {
    const char* op;
    std::function<bool()> run;
    // Operand shapes one after another as rows and columns; a broadcast row counts as 1 x 3, so
    // row_affine lists 2, 3, 1, 3, 1, 3.
    std::vector<std::size_t> input;
    const char* json;
  };
  // The JSON is compared as exact text with its keys in alphabetical order, so adding, renaming or
  // dropping a field breaks these cases. The scale 0.1f appears as 0.10000000149011612, the
  // float's value printed as a double. In-place cases work on a copy, because a is const.
  const Case cases[] = {
      {"add", [&] { return add(a, b).has_value(); }, {2, 3, 2, 3},
       R"({"backend":"cpu","cols":3,"empty":false,"kernel":"scalar","kind":"elementwise","layout":"row_major","output_cols":3,"output_rows":2,"output_values":6,"requested_backend":"auto","rhs_cols":3,"rhs_layout":"col_major","rhs_rows":2,"rows":2,"values":6})"},
      {"scale", [&] { return scale_with_backend(a, TensorBackend::Cpu, 0.5f).has_value(); }, {2, 3},
       R"({"backend":"cpu","cols":3,"empty":false,"kernel":"scalar","kind":"elementwise","layout":"row_major","output_cols":3,"output_rows":2,"output_values":6,"requested_backend":"cpu","rows":2,"scale":0.5,"values":6})"},
      {"add_scaled", [&] { Tensor s = a; return add_scaled(s, b, 0.1f).has_value(); }, {2, 3, 2, 3},
       R"({"backend":"cpu","cols":3,"empty":false,"kernel":"scalar","kind":"elementwise_inplace","layout":"row_major","output_cols":3,"output_rows":2,"output_values":6,"requested_backend":"auto","rhs_cols":3,"rhs_layout":"col_major","rhs_rows":2,"rows":2,"scale":0.10000000149011612,"values":6})"},
      {"mul_row", [&] { return mul_row_with_backend(b, row, TensorBackend::Auto).has_value(); }, {2, 3, 1, 3},
       R"({"backend":"cpu","cols":3,"empty":false,"kernel":"scalar","kind":"broadcast","layout":"col_major","output_cols":3,"output_rows":2,"output_values":6,"requested_backend":"auto","rhs_cols":3,"rows":2,"values":6})"},
      {"row_affine", [&] { return row_affine_with_backend(a, row, row, TensorBackend::Auto).has_value(); }, {2, 3, 1, 3, 1, 3},
       R"({"backend":"cpu","bias_cols":3,"cols":3,"empty":false,"kernel":"scalar","kind":"broadcast","layout":"row_major","output_cols":3,"output_rows":2,"output_values":6,"requested_backend":"auto","rows":2,"scale_cols":3,"values":6})"},
      {"add_row_inplace", [&] { Tensor s = a; return add_row_inplace(s, row).has_value(); }, {2, 3, 1, 3},
       R"({"backend":"cpu","bias_cols":3,"cols":3,"empty":false,"kernel":"scalar","kind":"broadcast_inplace","layout":"row_major","output_cols":3,"output_rows":2,"output_values":6,"requested_backend":"auto","rows":2,"values":6})"},
      {"relu", [&] { return relu_with_backend(a, TensorBackend::Auto).has_value(); }, {2, 3},
       R"({"backend":"cpu","cols":3,"empty":false,"kernel":"scalar","kind":"activation","layout":"row_major","output_cols":3,"output_rows":2,"output_values":6,"requested_backend":"auto","rows":2,"values":6})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    OpCapture capture;
    ASSERT_TRUE(c.run());
    auto ops = capture.ops();
    // One call gives one op event and one metadata record, both under the same operation name.
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].op, c.op);
    EXPECT_EQ(ops[0].input, c.input);
    // In-place operations report an output shape too, that of their receiver.
    EXPECT_EQ(ops[0].output, (std::vector<std::size_t>{2, 3}));
    auto metas = capture.metas();
    ASSERT_EQ(metas.size(), 1u);
    EXPECT_EQ(metas[0].op, c.op);
    EXPECT_EQ(metas[0].data.dump(), c.json);
  }
}

// Strict GPU mode and a GPU failure are both in force until the test ends, yet a request on a 0 x
// 5 tensor must succeed. The record keeps the requested backend, names the CPU as the one used and
// gives runtime_unavailable as the reason, not the text passed to ScopedGpuFailure.
TEST(Elementwise, GpuRequestOnAnEmptyTensorRunsOnTheCpu) {
  optest::ScopedEnv strict("QUENLITH_STRICT_GPU", "1");
  ScopedGpuFailure failure("not reached");
  OpCapture capture;
  auto r = add_with_backend(Tensor::zeros(0, 5).value(), Tensor::zeros(0, 5).value(), TensorBackend::Wgpu);
  ASSERT_TRUE(r.has_value());
  MetaValue m = capture.single_meta();
  EXPECT_EQ(optest::str_of(m, "requested_backend"), "wgpu");
  EXPECT_EQ(optest::str_of(m, "backend"), "cpu");
  EXPECT_TRUE(m.find("empty")->as_bool());
  EXPECT_EQ(m.find("fallback")->dump(), R"({"from":"wgpu","reason":"runtime_unavailable","to":"cpu"})");
}

}  // namespace
