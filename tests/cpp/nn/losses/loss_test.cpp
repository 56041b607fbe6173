/*
 * Checks the input tests the losses share, the reduction of loss terms to one number, and the mean
 * squared error. That loss sums the squared differences per column, scales by 1 / (rows * cols)
 * and adds up the columns; its gradient is 2 * difference / (rows * cols). An OpCapture records
 * the events emitted while it is alive, so the place of its declaration decides which calls are
 * counted. The entered ExecutionContext sets the route of the tensor utilities, and results must
 * not depend on it.
 */
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/layer_test_support.h"
#include "nn/module/execution.h"
#include "nn/losses/loss.h"
#include "nn/losses/mse.h"
#include "tensor/elementwise.h"
#include "tensor/op_capture.h"
#include "tensor/random.h"
#include "tensor/reduce.h"

namespace qn::nn {
namespace {

using namespace test;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using Dims = std::vector<std::size_t>;
using Events = std::vector<std::pair<Dims, Dims>>;

// The op events named op, as (input dims, output dims).
Events events_of(const OpCapture& c, const std::string& op) {
  // Keeps the order of emission and any repeats, so comparing with a one-element list also shows
  // that the event fired just once.
  Events out;
  for (const auto& e : c.ops())
    if (e.op == op) out.emplace_back(e.input, e.output);
  return out;
}

TEST(LossInputs, ShapesThenPredictionThenTargetAreChecked) {
  const MeanSquaredError mse;
  struct Case {
    const char* name;
    Tensor prediction, target;
    std::string expected;
  };
  // In the first case the predictions are all NaN, yet the shape error is expected, so shapes are
  // compared before values are judged. In the last the target fails at position 0 and the
  // prediction at 2; the prediction is still the one reported, so position does not decide between
  // the two tensors.
  const Case cases[] = {
      {"shapes", t(2, 3, std::vector<float>(6, kNan)), t(3, 2, std::vector<float>(6, 0)),
       TensorError::shape_mismatch({2, 3}, {3, 2}).message()},
      {"target", t(1, 3, {1, 2, 3}), t(1, 3, {0, kNan, 0}), TensorError::non_finite_value("loss_target", kNan).message()},
      {"both: the prediction is reported", t(1, 3, {1, 2, -kInf}), t(1, 3, {kNan, 0, 0}),
       TensorError::non_finite_value("loss_prediction", -kInf).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpCapture capture;
    auto f = mse.forward(c.prediction, c.target);
    auto b = mse.backward(c.prediction, c.target);
    ASSERT_FALSE(f.has_value());
    ASSERT_FALSE(b.has_value());
    // Comparing the text lets a reported NaN match, since a NaN value is not equal to itself.
    EXPECT_EQ(f.error().message(), c.expected);
    EXPECT_EQ(b.error().message(), c.expected);
    EXPECT_TRUE(capture.ops().empty()) << "a failed pass emits no loss event";
  }
}

TEST(ReduceLossTerms, ScaledColumnSumsAndTheirLabels) {
  // The columns sum to 4 and 6, become 2 and 3 with the factor 0.5, and total 5.
  auto r = reduce_loss_terms(t(2, 2, {1, 2, 3, 4}), "terms", "column", "total", 0.5f);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5.0f);
  struct Case {
    const char* name;
    Tensor terms;
    std::string expected;
  };
  // The infinity at position 1 is reported and not the NaN after it. In the column case 3e38 +
  // 3e38 passes the float limit of about 3.4e38 within one column; in the total case each column
  // stays finite and the limit is passed when the two are added.
  const Case cases[] = {
      {"non-finite term", t(1, 3, {1, kInf, kNan}), TensorError::non_finite_value("terms", kInf).message()},
      {"column overflows", t(2, 1, {3e38f, 3e38f}), TensorError::non_finite_value("column", kInf).message()},
      {"total overflows", t(1, 2, {3e38f, 3e38f}), TensorError::non_finite_value("total", kInf).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = reduce_loss_terms(c.terms, "terms", "column", "total", 1.0f);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), c.expected);
  }
}

TEST(MeanSquaredError, ValuesGradientsAndEvents) {
  const MeanSquaredError mse;
  struct Case {
    const char* name;
    Tensor prediction, target;
    float loss;
    std::vector<float> gradient;
  };
  // The divisor is the number of values, not of rows: (1 + 4 + 9 + 16) / 4 = 7.5, and the first
  // gradient entry is 2 * 1 / 4 = 0.5.
  const Case cases[] = {
      {"against zeros", t(2, 2, {1, 2, 3, 4}), t(2, 2, {0, 0, 0, 0}), 7.5f, {0.5f, 1.0f, 1.5f, 2.0f}},
      {"equal", t(1, 3, {1, -2, 3}), t(1, 3, {1, -2, 3}), 0.0f, {0, 0, 0}},
      {"one column", t(3, 1, {1, 0, -1}), t(3, 1, {0, 0, 0}), 2.0f / 3.0f, {2.0f / 3.0f, 0, -2.0f / 3.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpCapture capture;
    auto f = mse.forward(c.prediction, c.target);
    auto b = mse.backward(c.prediction, c.target);
    ASSERT_TRUE(f && b);
    EXPECT_EQ(f->shape(), (tensor::Shape{1, 1}));
    EXPECT_FLOAT_EQ(f->data()[0], c.loss);
    EXPECT_EQ(b->shape(), c.prediction.shape());
    const auto g = values(*b);
    for (std::size_t i = 0; i < g.size(); ++i) EXPECT_FLOAT_EQ(g[i], c.gradient[i]) << i;
    const std::vector<std::size_t> dims{c.prediction.rows(), c.prediction.cols()};
    const Events forward_events{{dims, Dims{1, 1}}};
    const Events backward_events{{dims, dims}};
    EXPECT_EQ(events_of(capture, "mse_loss_forward"), forward_events);
    EXPECT_EQ(events_of(capture, "mse_loss_backward"), backward_events);
    // The loss event comes after the tensor utilities it used.
    const auto ops = capture.ops();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back().op, "mse_loss_backward");
  }
}

TEST(MeanSquaredError, OverflowsAreReportedUnderItsLabels) {
  const MeanSquaredError mse;
  // Large inputs, whose sweeps are split over the pool, with values changed
  // at flat positions: the first failure in storage order is still reported.
  const Tensor base = *tensor::randn(600, 300, 0.0f, 1.0f, 5);
  // Copies base and overwrites the listed flat positions, which must lie below 600 * 300 = 180000;
  // position 90000 is the start of row 300.
  auto with = [&](std::vector<std::pair<std::size_t, float>> changes) {
    std::vector<float> v = values(base);
    for (auto [i, x] : changes) v[i] = x;
    return t(600, 300, std::move(v));
  };
  struct Case {
    const char* name;
    Tensor prediction, target;
    std::string forward, backward;
  };
  // The backward pass forms no square, so 2e19 breaks only the forward pass: its square is 4e38,
  // but the gradient is 2 * 2e19 / 2. With a single value, 3e38 breaks the gradient too, as 2 *
  // 3e38 is too large. In the column case the mean of the squares, 2.25e38, would fit; the failure
  // shows that the column is summed to 4.5e38 before it is scaled. In the last case position
  // 120001 has a finite difference with an overflowing square, yet the difference at 120000 is
  // reported.
  const Case cases[] = {
      {"square", t(1, 2, {2e19f, 0}), t(1, 2, {0, 0}), TensorError::non_finite_value("mse_squared_diff", kInf).message(),
       ""},
      {"difference", t(1, 2, {3e38f, 0}), t(1, 2, {-3e38f, 0}), TensorError::non_finite_value("mse_diff", kInf).message(),
       TensorError::non_finite_value("mse_diff", kInf).message()},
      {"gradient", t(1, 1, {3e38f}), t(1, 1, {0}), TensorError::non_finite_value("mse_squared_diff", kInf).message(),
       TensorError::non_finite_value("mse_gradient", kInf).message()},
      {"column mean", t(2, 1, {1.5e19f, 1.5e19f}), t(2, 1, {0, 0}),
       TensorError::non_finite_value("mse_loss_column_mean", kInf).message(), ""},
      {"square overflows late", with({{170000, 2e19f}}), base,
       TensorError::non_finite_value("mse_squared_diff", kInf).message(), ""},
      {"difference overflows before a later NaN target", with({{90000, 3e38f}}), with({{90000, -3e38f}, {150000, kNan}}),
       TensorError::non_finite_value("loss_target", kNan).message(),
       TensorError::non_finite_value("loss_target", kNan).message()},
      {"a late prediction wins over an early target", with({{179999, -kInf}}), with({{3, kNan}}),
       TensorError::non_finite_value("loss_prediction", -kInf).message(),
       TensorError::non_finite_value("loss_prediction", -kInf).message()},
      {"difference overflows", with({{120000, 3e38f}, {120001, 3e38f}}), with({{120000, -3e38f}}),
       TensorError::non_finite_value("mse_diff", kInf).message(),
       TensorError::non_finite_value("mse_diff", kInf).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpCapture capture;
    auto f = mse.forward(c.prediction, c.target);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(), c.forward);
    auto b = mse.backward(c.prediction, c.target);
    if (c.backward.empty()) {
      EXPECT_TRUE(b.has_value());
    } else {
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(b.error().message(), c.backward);
    }
    EXPECT_TRUE(events_of(capture, "mse_loss_forward").empty());
  }
}

// What the routed utilities give step by step, and the events they emit
// (those of the loss itself left out).
struct Stepwise {
  float loss = 0.0f;
  std::vector<float> gradient;
  // Each entry is the op name followed by its input dimensions, or by its metadata as text. The
  // order of emission is part of the comparison.
  std::vector<std::string> ops, metas;
};

// rfind with start 0 can match only at the front, so this is a prefix test that drops the events
// of the loss. New entries are appended to what the struct already holds.
void keep_utility_events(const OpCapture& capture, Stepwise& into) {
  for (const auto& e : capture.ops())
    if (e.op.rfind("mse_loss", 0) != 0) into.ops.push_back(e.op + " " + ::testing::PrintToString(e.input));
  for (const auto& m : capture.metas())
    if (m.op.rfind("mse_loss", 0) != 0) into.metas.push_back(m.op + " " + m.data.dump());
}

// Repeats both passes with explicit calls in the order the loss is expected to make them;
// reordering them would break the comparison of events. Needs a non-empty input because it divides
// by the number of values.
Stepwise stepwise(const Tensor& p, const Tensor& t, tensor::TensorBackend backend) {
  Stepwise s;
  OpCapture capture;
  const float n = static_cast<float>(p.rows() * p.cols());
  const Tensor diff = *tensor::sub_with_backend(p, t, backend);
  const Tensor squared = *tensor::hadamard_with_backend(diff, diff, backend);
  const std::vector<float> columns = *tensor::sum_axis0_scaled_with_backend(squared, backend, 1.0f / n);
  // Added from left to right in float, since another order could round differently and the results
  // are compared bit by bit.
  for (float c : columns) s.loss += c;
  // The backward pass forms the difference again.
  const Tensor again = *tensor::sub_with_backend(p, t, backend);
  s.gradient = values(*tensor::scale_with_backend(again, backend, 2.0f / n));
  keep_utility_events(capture, s);
  return s;
}

TEST(MeanSquaredError, EqualsTheRoutedUtilitiesBitForBitWithTheirEvents) {
  const MeanSquaredError mse;
  struct Case {
    std::size_t rows, cols;
  };
  // Wide and tall inputs large enough to be split over the pool, odd widths
  // with ragged column blocks, and a single value.
  const Case cases[] = {{513, 257}, {4096, 3}, {2, 2049}, {7, 5}, {1, 1}};
  for (std::uint8_t route : {std::uint8_t{0}, std::uint8_t{1}}) {
    ExecutionContext context;
    context.tensor_util = route;
    // Has to stay alive for the whole inner loop, so that the loss runs under this route; the
    // reference gets the same route as an explicit backend.
    auto guard = ExecutionContext::enter(context);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols) + " route " + std::to_string(route));
      const Tensor p = *tensor::randn(c.rows, c.cols, 0.5f, 3.0f, 11);
      const Tensor t = *tensor::randn(c.rows, c.cols, -0.25f, 2.0f, 12);
      const Stepwise want = stepwise(p, t, route_backend(route));
      // Declared after the reference has run, so the reference's events are not mixed in.
      OpCapture capture;
      auto f = mse.forward(p, t);
      auto b = mse.backward(p, t);
      ASSERT_TRUE(f && b);
      // Bits and not values: a difference in the last place, or in the sign of a zero, has to
      // show.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(f->data()[0]), std::bit_cast<std::uint32_t>(want.loss));
      EXPECT_EQ(values(*b), want.gradient);
      Stepwise got;
      keep_utility_events(capture, got);
      // sub, hadamard, sum_axis0_scaled of the forward pass, sub and scale of
      // the backward pass, with the utilities' own metadata.
      EXPECT_EQ(got.ops, want.ops);
      EXPECT_EQ(got.metas, want.metas);
    }
  }
}

TEST(MeanSquaredError, EmptyInputsAnswerZeroWithTheirEvents) {
  const MeanSquaredError mse;
  // Neither shape holds a value, so dividing by their number would give no usable loss; the answer
  // has to be 0, still as a 1 x 1 tensor and with both events.
  for (auto [rows, cols] : {std::pair{std::size_t{0}, std::size_t{3}}, std::pair{std::size_t{3}, std::size_t{0}}}) {
    SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
    const Tensor p = *Tensor::zeros(rows, cols);
    OpCapture capture;
    auto f = mse.forward(p, p);
    auto b = mse.backward(p, p);
    ASSERT_TRUE(f && b);
    EXPECT_EQ(values(*f), (std::vector<float>{0.0f}));
    EXPECT_EQ(b->shape(), (tensor::Shape{rows, cols}));
    const std::vector<std::size_t> dims{rows, cols};
    const auto ops = capture.ops();
    ASSERT_EQ(ops.size(), 2u) << "the empty path runs no tensor operation";
    EXPECT_EQ(ops[0].op, "mse_loss_forward");
    EXPECT_EQ(ops[0].input, dims);
    EXPECT_EQ(ops[0].output, (std::vector<std::size_t>{1, 1}));
    EXPECT_EQ(ops[1].op, "mse_loss_backward");
    EXPECT_EQ(ops[1].output, dims);
  }
}

TEST(MeanSquaredError, OneRoutingDecisionServesThePass) {
  // Under a CPU route every utility of the pass runs on the CPU even for a
  // large tensor; the result equals the unrouted one.
  const MeanSquaredError mse;
  const Tensor p = t(64, 32, tensor::optest::pattern(2048, 2.0f));
  const Tensor z = *Tensor::zeros(64, 32);
  // Taken before the CPU route is entered, so it is the result of the default routing.
  const float plain = (*mse.forward(p, z)).data()[0];
  ExecutionContext cpu;
  cpu.tensor_util = 1;
  auto guard = ExecutionContext::enter(cpu);
  OpCapture capture;
  EXPECT_EQ((*mse.forward(p, z)).data()[0], plain);
  std::vector<std::string> seen;
  for (const auto& m : capture.metas()) {
    if (m.op == "mse_loss_forward") continue;
    seen.push_back(m.op);
    EXPECT_EQ(tensor::optest::str_of(m.data, "requested_backend"), "cpu") << m.op;
  }
  EXPECT_EQ(seen.size(), 3u) << "difference, square and column sums";
}

}  // namespace
}  // namespace qn::nn
