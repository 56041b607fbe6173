/*
 * Checks a linear layer made of a fixed base, weight and bias, plus a low-rank adapter of two
 * factors scaled by alpha / rank. The base and the adapter have separate state dictionaries, and
 * backward gives gradients to the adapter factors only as far as these tests look. References are
 * built in double with small row-major helpers and compared within a tolerance, while starting
 * values and loaded tensors are compared exactly. The failure tests also confirm that a refused
 * call leaves the base weight or the gradients as they were.
 */
#include "nn/layers/lora.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace qn::nn {
namespace {

using tensor::Shape;
using tensor::Tensor;
using tensor::TensorError;

// Errors holding this value are compared through their message, since NaN is unequal to itself.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

Tensor t(std::size_t r, std::size_t c, std::vector<float> v) { return Tensor::from_vec(r, c, std::move(v)).value(); }
std::vector<float> values(const Tensor& x) { return {x.data().begin(), x.data().end()}; }

// Plain row-major reference product in double.
std::vector<double> mm(const std::vector<double>& a, const std::vector<double>& b, std::size_t n, std::size_t k,
                       std::size_t m) {
  // a is n by k and b is k by m. The output has to start at zero because the innermost loop only
  // adds to it.
  std::vector<double> out(n * m, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < m; ++j)
      for (std::size_t p = 0; p < k; ++p) out[i * m + j] += a[i * k + p] * b[p * m + j];
  return out;
}
// Takes an r by c matrix and returns it as c by r. In a 2 by 3 input, the entry at row 0, column 1
// moves from index 1 to index 2.
std::vector<double> tr(const std::vector<double>& a, std::size_t r, std::size_t c) {
  std::vector<double> out(r * c);
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t j = 0; j < c; ++j) out[j * r + i] = a[i * c + j];
  return out;
}
// Widening f32 to double is exact, so the references start from the very values the layer holds
// and not from the decimal literals.
std::vector<double> wide(const Tensor& x) { return {x.data().begin(), x.data().end()}; }

// The size check comes first because the loop indexes both sides by the reference's length.
void expect_near(const Tensor& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.data().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got.data()[i], want[i], tol) << i;
}

TEST(LoraLinear, ConstructionChecksAndStartingValues) {
  struct Case {
    std::size_t in, out, rank;
    float alpha;
    TensorError error;
  };
  // A rank of 0 is reported as (0, 3), the rank by output shape of the second factor, while a zero
  // input or output size is reported as (in, out).
  const Case cases[] = {
      {0, 3, 2, 1.0f, TensorError::invalid_dimensions(0, 3)},
      {2, 0, 2, 1.0f, TensorError::invalid_dimensions(2, 0)},
      {2, 3, 0, 1.0f, TensorError::invalid_dimensions(0, 3)},
      {2, 3, 2, kNaN, TensorError::non_finite_value("lora_alpha", kNaN)},
      {2, 3, 2, -kInf, TensorError::non_finite_value("lora_alpha", -kInf)},
  };
  for (const Case& c : cases) {
    auto l = LoraLinear::create("l", c.in, c.out, c.rank, c.alpha);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().message(), c.error.message());
  }
  const LoraLinear l = *LoraLinear::create("l", 2, 3, 2, 4.0f);
  // Running f32 sums, not k * 0.01 afresh.
  EXPECT_EQ(values(l.base_weight()), (std::vector<float>{0.01f, 0.02f, 0.03f, 0.04f, 0.049999997f, 0.059999995f}));
  EXPECT_EQ(values(l.base_bias()), (std::vector<float>{0, 0, 0}));
  // The first factor starts nonzero, with entries rising by 0.001 per row and per column, while
  // the second starts at zero. Their product is therefore zero and a new layer computes just its
  // base, yet the second factor can still receive a gradient through the first.
  EXPECT_EQ(values(l.lora_a().value()), (std::vector<float>{0.001f, 0.002f, 0.002f, 0.003f}));
  EXPECT_EQ(values(l.lora_b().value()), std::vector<float>(6, 0.0f));
  // alpha / rank is 4 / 2.
  EXPECT_EQ(l.scale(), 2.0f);
  // Zero is a finite alpha and is accepted; it just switches the adapter's contribution off.
  EXPECT_TRUE(LoraLinear::create("l", 2, 3, 2, 0.0f).has_value());
}

TEST(LoraLinear, StateDictsSeparateAdapterAndBase) {
  const LoraLinear l = *LoraLinear::create("l", 2, 3, 2, 1.0f);
  const StateDict adapter = *l.state_dict();
  ASSERT_EQ(adapter.size(), 2u);
  EXPECT_TRUE(adapter.contains("l::lora_a") && adapter.contains("l::lora_b"));
  const StateDict base = l.base_state_dict();
  ASSERT_EQ(base.size(), 2u);
  // Equal storage ids show that the base dictionary hands out the layer's own tensors and not
  // copies of them.
  EXPECT_EQ(base.at("l::weight").storage_id(), l.base_weight().storage_id());
  EXPECT_EQ(base.at("l::bias").storage_id(), l.base_bias().storage_id());
}

TEST(LoraLinear, LoadBaseChecksEverythingBeforeChanging) {
  LoraLinear l = *LoraLinear::create("l", 2, 3, 2, 1.0f);
  const Tensor w = t(2, 3, {1, 2, 3, 4, 5, 6});
  const Tensor b = t(1, 3, {7, 8, 9});
  struct Case {
    const char* what;
    StateDict state;
    TensorError error;
  };
  // Several cases pair a good weight with a missing or bad bias. They would catch a loader that
  // stores the weight before it has looked at the bias.
  const Case cases[] = {
      {"empty", {}, TensorError::missing_parameter("l::weight")},
      {"weight only", {{"l::weight", w}}, TensorError::missing_parameter("l::bias")},
      {"wide bias", {{"l::weight", w}, {"l::bias", t(1, 4, {0, 0, 0, 0})}}, TensorError::shape_mismatch({1, 3}, {1, 4})},
      {"tall weight", {{"l::weight", t(3, 2, {0, 0, 0, 0, 0, 0})}, {"l::bias", b}},
       TensorError::shape_mismatch({2, 3}, {3, 2})},
      {"non-finite weight", {{"l::weight", t(2, 3, {0, kInf, 0, 0, 0, 0})}, {"l::bias", b}},
       TensorError::non_finite_value("lora_base_weight", kInf)},
      {"non-finite bias", {{"l::weight", w}, {"l::bias", t(1, 3, {0, 0, kNaN})}},
       TensorError::non_finite_value("lora_base_bias", kNaN)},
  };
  const std::vector<float> before = values(l.base_weight());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ok = l.load_base_state_dict(c.state);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().message(), c.error.message());
    EXPECT_EQ(values(l.base_weight()), before);
  }
  // The unknown key is ignored. The storage ids below show that the layer takes over the given
  // tensors without copying their values.
  ASSERT_TRUE(l.load_base_state_dict({{"l::weight", w}, {"l::bias", b}, {"other", b}}));
  EXPECT_EQ(l.base_weight().storage_id(), w.storage_id());
  EXPECT_EQ(l.base_bias().storage_id(), b.storage_id());
  // The adapter is untouched and still contributes nothing.
  EXPECT_EQ(values(l.lora_b().value()), std::vector<float>(6, 0.0f));
  // {1, 1} times the new weight is {5, 7, 9}, and adding the bias {7, 8, 9} gives the expected
  // row.
  EXPECT_EQ(values(*l.forward(t(1, 2, {1, 1}))), (std::vector<float>{12, 15, 18}));
}

TEST(LoraLinear, ForwardAndBackwardMatchTheLowRankFormula) {
  LoraLinear l = *LoraLinear::create("l", 3, 2, 2, 3.0f);
  // The second factor must be nonzero here. At its starting value of zero, the adapter's output
  // and the first factor's gradient would vanish and hide mistakes in either.
  const Tensor b_new = t(2, 2, {0.5f, -1.0f, 0.25f, 2.0f});
  ASSERT_TRUE(l.load_state_dict({{"l::lora_a", l.lora_a().value()}, {"l::lora_b", b_new}}));
  ASSERT_TRUE(l.load_base_state_dict({{"l::weight", l.base_weight()}, {"l::bias", t(1, 2, {0.1f, -0.2f})}}));
  const Tensor x = t(2, 3, {1, 2, 3, -1, 0.5f, 2});
  const Tensor g = t(2, 2, {1, -2, 0.5f, 3});
  const double s = 1.5;  // alpha / rank
  const auto X = wide(x), W = wide(l.base_weight()), A = wide(l.lora_a().value()), B = wide(b_new), G = wide(g);

  std::vector<double> y = mm(X, W, 2, 3, 2);
  const auto xab = mm(mm(X, A, 2, 3, 2), B, 2, 2, 2);
  // i % 2 picks the bias of the column, and the scaled adapter product is added on top of the base
  // product.
  for (std::size_t i = 0; i < y.size(); ++i) y[i] += (i % 2 == 0 ? 0.1 : -0.2) + s * xab[i];
  expect_near(*l.forward(x), y, 1e-5);

  auto dx = l.backward(x, g);
  ASSERT_TRUE(dx.has_value());
  // dX = G W^T + s G B^T A^T; dA = X^T (s G B^T) / n; dB = s (XA)^T G / n.
  std::vector<double> want_dx = mm(G, tr(W, 3, 2), 2, 2, 3);
  // g times the transposed second factor appears in both the input gradient and the first factor's
  // gradient, so it is computed once.
  const auto gbt = mm(G, tr(B, 2, 2), 2, 2, 2);
  const auto extra = mm(gbt, tr(A, 3, 2), 2, 2, 3);
  for (std::size_t i = 0; i < want_dx.size(); ++i) want_dx[i] += s * extra[i];
  expect_near(*dx, want_dx, 1e-5);
  std::vector<double> da = mm(tr(X, 2, 3), gbt, 3, 2, 2);
  // The 2 is the number of rows in the batch, which happens to equal the rank, so the factor is
  // 1.5 / 2 = 0.75. The input gradient above carries the scale but no division by the batch.
  for (double& v : da) v *= s / 2.0;
  std::vector<double> db = mm(tr(mm(X, A, 2, 3, 2), 2, 2), G, 2, 2, 2);
  for (double& v : db) v *= s / 2.0;
  expect_near(*l.lora_a().gradient(), da, 1e-6);
  expect_near(*l.lora_b().gradient(), db, 1e-6);
}

TEST(LoraLinear, ShapeAndFinitenessFailuresLeaveTheGradients) {
  LoraLinear l = *LoraLinear::create("l", 2, 3, 1, 1.0f);
  struct Case {
    const char* what;
    Tensor x, g;
    TensorError error;
  };
  // The cases all run against the same layer, so a gradient left by even one of them would show in
  // the checks after the loop.
  const Case cases[] = {
      {"rows differ", t(2, 2, {0, 0, 0, 0}), t(1, 3, {0, 0, 0}), TensorError::shape_mismatch({2, 2}, {1, 3})},
      {"grad columns", t(2, 2, {0, 0, 0, 0}), t(2, 4, std::vector<float>(8, 0)), TensorError::shape_mismatch({2, 4}, {2, 3})},
      // A wrong input width reports the same shape twice.
      {"input columns", t(2, 3, std::vector<float>(6, 0)), t(2, 3, std::vector<float>(6, 0)),
       TensorError::shape_mismatch({2, 3}, {2, 3})},
      {"input", t(1, 2, {kNaN, 0}), t(1, 3, {0, 0, 0}), TensorError::non_finite_value("lora_linear_input", kNaN)},
      {"grad", t(1, 2, {0, 0}), t(1, 3, {0, kInf, 0}), TensorError::non_finite_value("lora_linear_grad_output", kInf)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto dx = l.backward(c.x, c.g);
    ASSERT_FALSE(dx.has_value());
    EXPECT_EQ(dx.error().message(), c.error.message());
  }
  EXPECT_FALSE(l.lora_a().gradient().has_value());
  EXPECT_FALSE(l.lora_b().gradient().has_value());
  EXPECT_EQ(l.forward(t(1, 3, {0, 0, 0})).error(), TensorError::shape_mismatch({1, 3}, {2, 3}));

  // An empty batch succeeds with an empty input gradient and creates no parameter gradient.
  auto empty = l.backward(*Tensor::zeros(0, 2), *Tensor::zeros(0, 3));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->shape(), (Shape{0, 2}));
  EXPECT_FALSE(l.lora_a().gradient().has_value());
}

}  // namespace
}  // namespace qn::nn
