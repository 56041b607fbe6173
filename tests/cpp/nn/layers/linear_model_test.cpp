/*
 * Checks a linear model with a weight matrix, a bias vector and a built-in gradient step. forward
 * computes X W + b; train_batch computes the same prediction, returns its mean squared error and
 * then moves weights and bias against the gradient. The returned loss therefore describes the
 * model before the step. A step is all or nothing: whichever check or update fails, both
 * parameters keep their old values.
 */
#include "nn/layers/linear_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "util/fmt_float.h"

namespace {

using qn::nn::LinearModel;
using qn::tensor::Tensor;
using qn::tensor::TensorError;

Tensor mat(size_t rows, size_t cols, std::vector<float> v) {
  auto t = Tensor::from_vec(rows, cols, std::move(v));
  EXPECT_TRUE(t.has_value());
  // Falls back to an empty tensor so that a bad shape is recorded as a failure without
  // dereferencing a missing value.
  return t ? *t : Tensor();
}

std::vector<float> values(const Tensor& t) { return {t.data().begin(), t.data().end()}; }

LinearModel model(size_t in, size_t out) {
  auto m = LinearModel::create(in, out);
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

// Unlike a kernel or vocabulary default, the sizes are reported exactly as they were passed in,
// zeros included.
TEST(LinearModel, CreateRejectsEmptyShapes) {
  const std::pair<size_t, size_t> shapes[] = {{0, 3}, {3, 0}, {0, 0}};
  for (const auto& [in, out] : shapes) {
    SCOPED_TRACE(std::to_string(in) + "x" + std::to_string(out));
    auto m = LinearModel::create(in, out);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), TensorError::invalid_dimensions(in, out).message());
  }
}

TEST(LinearModel, CreateFillsAccumulatedRampAndZeroBias) {
  LinearModel m = model(2, 3);
  EXPECT_EQ(m.input_dim(), 2u);
  EXPECT_EQ(m.output_dim(), 3u);
  std::vector<std::string> texts;
  // The shortest text that reads back as the same float makes single-bit differences visible, such
  // as 0.049999997 against 0.05.
  for (float w : m.weights().data()) texts.push_back(qn::util::format_f32_shortest(w));
  // Running single-precision sums, not k * 0.01.
  EXPECT_EQ(texts, (std::vector<std::string>{"0.01", "0.02", "0.03", "0.04", "0.049999997",
                                             "0.059999995"}));
  EXPECT_EQ(m.bias(), (std::vector<float>{0, 0, 0}));
}

TEST(LinearModel, ForwardAddsBiasToEveryRow) {
  LinearModel m = model(2, 2);
  // The weights are [0.01 0.02; 0.03 0.04]. Row (1, 1) adds both weight rows, and row (2, 0)
  // doubles the first. The bias is still zero at this point.
  auto y = m.forward(mat(2, 2, {1, 1, 2, 0}));
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(y->rows(), 2u);
  EXPECT_EQ(y->cols(), 2u);
  const std::vector<float> got = values(*y);
  const std::vector<float> expected = {0.01f + 0.03f, 0.02f + 0.04f, 0.02f, 0.04f};
  for (size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(got[i], expected[i]) << i;

  // The mismatch names the whole weight shape, 2 x 2, and not just the expected number of columns.
  auto bad = m.forward(mat(1, 3, {1, 1, 1}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            TensorError::shape_mismatch({1, 3}, {2, 2}).message());
}

TEST(LinearModel, TrainBatchTakesOneGradientStep) {
  // W = [0.01; 0.02], b = 0; X = [1 2; 3 4], Y = [1; 2]
  // D = X W + b - Y = [-0.95; -1.89], loss = mean(D^2),
  // W -= lr * X^T D / 2, b -= lr * sum(D) / 2.
  LinearModel m = model(2, 1);
  const Tensor x = mat(2, 2, {1, 2, 3, 4});
  const Tensor y = mat(2, 1, {1, 2});
  const Tensor before = m.weights();
  // Traced by hand, the loss is (0.9025 + 3.5721) / 2 = 2.2373. The weight gradients are -(0.95 +
  // 5.67) / 2 = -3.31 and -(1.9 + 7.56) / 2 = -4.73, so at rate 0.1 the weights become 0.341 and
  // 0.493, and the bias becomes 0.142.
  auto loss = m.train_batch(x, y, 0.1f);
  ASSERT_TRUE(loss.has_value());
  EXPECT_NEAR(*loss, (0.95 * 0.95 + 1.89 * 1.89) / 2, 1e-5);
  const std::vector<float> w = values(m.weights());
  EXPECT_NEAR(w[0], 0.01 + 0.1 * (0.95 + 3 * 1.89) / 2, 1e-5);
  EXPECT_NEAR(w[1], 0.02 + 0.1 * (2 * 0.95 + 4 * 1.89) / 2, 1e-5);
  EXPECT_NEAR(m.bias()[0], 0.1 * (0.95 + 1.89) / 2, 1e-6);
  // A tensor taken before the step keeps its values.
  EXPECT_EQ(values(before), (std::vector<float>{0.01f, 0.02f}));

  // forward sees the new weights (the packed copy was dropped).
  auto p = m.forward(mat(1, 2, {1, 2}));
  ASSERT_TRUE(p.has_value());
  EXPECT_FLOAT_EQ(p->data()[0], w[0] + 2 * w[1] + m.bias()[0]);

  // With the new parameters the predictions are about 1.469 and 3.137 for targets 1 and 2, so the
  // loss falls to about 0.76.
  auto second = m.train_batch(x, y, 0.1f);
  ASSERT_TRUE(second.has_value());
  EXPECT_LT(*second, *loss);
}

TEST(LinearModel, LossIsTheMeanSquaredErrorOfThePredictionsBeforeTheStep) {
  struct Case {
    const char* name;
    size_t in, out;
    Tensor x, y;
    float expected;
  };
  // Zero inputs predict the zero bias, so the loss is the mean of the squared targets.
  const std::vector<Case> cases = {
      {"one_column", 2, 1, mat(1, 2, {1, 1}), mat(1, 1, {1}), (1 - 0.03f) * (1 - 0.03f)},
      {"two_columns_one_row", 1, 2, mat(1, 1, {1}), mat(1, 2, {0, 0}), (0.0001f + 0.0004f) / 2},
      {"two_columns_two_rows", 1, 2, mat(2, 1, {0, 0}), mat(2, 2, {1, 2, 3, 4}), (1 + 4 + 9 + 16) / 4.0f},
      {"three_columns", 2, 3, mat(2, 2, {0, 0, 0, 0}), mat(2, 3, {1, 1, 1, 2, 2, 2}), 2.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinearModel m = model(c.in, c.out);
    // Must run before train_batch, which replaces the parameters this prediction depends on.
    auto before = m.forward(c.x);
    ASSERT_TRUE(before.has_value());
    auto mse = qn::nn::tensor_mean_squared_error(*before, c.y);
    ASSERT_TRUE(mse.has_value());
    auto loss = m.train_batch(c.x, c.y, 0.1f);
    ASSERT_TRUE(loss.has_value());
    // The mean is taken over rows times columns, not over rows alone: two_columns_two_rows gives
    // 30 / 4 = 7.5 and three_columns gives (3 + 12) / 6 = 2.5.
    EXPECT_FLOAT_EQ(*loss, c.expected);
    // Exact equality is intended: the training loss and the separate function must agree to the
    // last bit, not just within a tolerance.
    EXPECT_EQ(*loss, *mse);
  }
}

TEST(LinearModel, TrainOnOwnPredictionsChangesNothing) {
  LinearModel m = model(3, 2);
  const Tensor x = mat(2, 3, {1, -2, 0.5f, 4, 0, -1});
  auto y = m.forward(x);
  ASSERT_TRUE(y.has_value());
  const std::vector<float> w = values(m.weights());
  // The loss can only be exactly zero if training predicts the same bits as forward. Any rounding
  // difference between the two would leave a residual and move the weights.
  auto loss = m.train_batch(x, *y, 0.5f);
  ASSERT_TRUE(loss.has_value());
  EXPECT_EQ(*loss, 0.0f);
  EXPECT_EQ(values(m.weights()), w);
  EXPECT_EQ(m.bias(), (std::vector<float>{0, 0}));
}

TEST(LinearModel, ZeroLearningRateKeepsParametersAndReportsLoss) {
  LinearModel m = model(2, 1);
  // A rate of 0 is a valid input, unlike NaN or infinity. The prediction is 0.01 + 0.02 = 0.03, so
  // the loss is 0.97 squared.
  auto loss = m.train_batch(mat(1, 2, {1, 1}), mat(1, 1, {1}), 0.0f);
  ASSERT_TRUE(loss.has_value());
  EXPECT_FLOAT_EQ(*loss, (1 - 0.03f) * (1 - 0.03f));
  EXPECT_EQ(values(m.weights()), (std::vector<float>{0.01f, 0.02f}));
  EXPECT_EQ(m.bias(), (std::vector<float>{0}));
}

TEST(LinearModel, TrainBatchErrorsLeaveTheModelUnchanged) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    Tensor x, y;
    float lr;
    std::string message;
  };
  const Tensor x2 = mat(2, 2, {1, 2, 3, 4});
  const Tensor y2 = mat(2, 1, {1, 2});
  // The cases fail at different depths: shapes, learning rate, target values and the update
  // itself. With zero rows the division by the row count makes the scale factor infinite, so an
  // empty batch is an error here. In bias_delta_overflow 3e38 * -1.42 is about -4.26e38, beyond
  // the float range.
  const std::vector<Case> cases = {
      {"row_mismatch", x2, mat(1, 1, {1}), 0.1f,
       TensorError::shape_mismatch({2, 2}, {1, 1}).message()},
      {"target_cols", x2, mat(2, 2, {1, 2, 3, 4}), 0.1f,
       TensorError::shape_mismatch({2, 2}, {2, 1}).message()},
      {"nan_rate", x2, y2, nan,
       TensorError::non_finite_value("linear_model_learning_rate", nan).message()},
      {"infinite_rate", x2, y2, inf,
       TensorError::non_finite_value("linear_model_learning_rate", inf).message()},
      {"zero_rows", mat(0, 2, {}), mat(0, 1, {}), 0.1f,
       TensorError::non_finite_value("matmul_lhs_transpose_scaled_factor", inf).message()},
      // Bias gradient -1.42: lr * g overflows f32.
      {"bias_delta_overflow", x2, y2, 3e38f,
       TensorError::non_finite_value("linear_model_bias_delta", -inf).message()},
      {"nan_target", x2, mat(2, 1, {nan, 1}), 0.1f,
       TensorError::non_finite_value("linear_model_mse_diff", nan).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinearModel m = model(2, 1);
    auto loss = m.train_batch(c.x, c.y, c.lr);
    ASSERT_FALSE(loss.has_value());
    EXPECT_EQ(loss.error().message(), c.message);
    // The initial ramp and the zero bias are compared exactly, so even a tiny partial update would
    // show.
    EXPECT_EQ(values(m.weights()), (std::vector<float>{0.01f, 0.02f}));
    EXPECT_EQ(m.bias(), (std::vector<float>{0}));
  }
}

TEST(LinearModel, FailedWeightUpdateKeepsBias) {
  // lr 1e38: the bias delta (1.42e38) is finite, the weight step (4.73e38) is not.
  LinearModel m = model(2, 1);
  // The first weight's step, 3.31e38, still fits below the float limit of about 3.4e38; only the
  // second overflows. The bias delta is valid by itself, so the bias may not be stored until the
  // weight update has succeeded.
  auto loss = m.train_batch(mat(2, 2, {1, 2, 3, 4}), mat(2, 1, {1, 2}), 1e38f);
  ASSERT_FALSE(loss.has_value());
  EXPECT_EQ(loss.error().kind(), TensorError::Kind::NonFiniteValue);
  EXPECT_EQ(values(m.weights()), (std::vector<float>{0.01f, 0.02f}));
  EXPECT_EQ(m.bias(), (std::vector<float>{0}));
}

TEST(TensorMeanSquaredError, MeanOverElements) {
  // (1 + 4) / 2 = 2.5, without the factor one half that some definitions of a squared loss
  // include.
  auto v = qn::nn::tensor_mean_squared_error(mat(1, 2, {1, 2}), mat(1, 2, {0, 0}));
  ASSERT_TRUE(v.has_value());
  EXPECT_FLOAT_EQ(*v, 2.5f);

  // An empty pair of equal shape gives 0, where a plain division by the element count would give
  // NaN.
  auto empty = qn::nn::tensor_mean_squared_error(mat(0, 3, {}), mat(0, 3, {}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0.0f);

  // Both tensors hold two elements, but the shapes must match exactly; a row is not compared with
  // a column.
  auto bad = qn::nn::tensor_mean_squared_error(mat(1, 2, {1, 2}), mat(2, 1, {1, 2}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), TensorError::shape_mismatch({1, 2}, {2, 1}).message());
}

}  // namespace
