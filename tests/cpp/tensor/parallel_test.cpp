// Row-wise and elementwise kernels split their work over the pool once it is
// large; every value must equal the one-row-at-a-time result, and a
// failure must be the one of the earliest failing row.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tensor/norm.h"
#include "tensor/random.h"
#include "tensor/softmax.h"

namespace {

using namespace qn::tensor;

Tensor random_tensor(size_t rows, size_t cols, uint64_t seed) { return randn(rows, cols, 0.0f, 3.0f, seed).value(); }

Tensor row_of(const Tensor& t, size_t r) {
  auto d = t.data();
  return Tensor::from_span(1, t.cols(), d.subspan(r * t.cols(), t.cols())).value();
}

TEST(RowwiseParallel, SoftmaxAndLayerNormMatchRowByRow) {
  const Tensor x = random_tensor(300, 517, 1);  // above the parallel threshold
  const Tensor gamma = randn(1, 517, 1.0f, 0.1f, 2).value();
  const Tensor beta = randn(1, 517, 0.0f, 0.1f, 3).value();
  auto soft = row_softmax_with_backend(x, TensorBackend::Cpu);
  auto norm = layer_norm_affine(x, gamma, beta, 1e-5f);
  ASSERT_TRUE(soft && norm);
  for (size_t r = 0; r < x.rows(); r += 37) {
    const Tensor row = row_of(x, r);
    auto s1 = row_softmax_with_backend(row, TensorBackend::Cpu);
    auto n1 = layer_norm_affine(row, gamma, beta, 1e-5f);
    ASSERT_TRUE(s1 && n1);
    for (size_t c = 0; c < x.cols(); ++c) {
      ASSERT_EQ(soft->data()[r * x.cols() + c], s1->data()[c]) << r << "," << c;
      ASSERT_EQ(norm->data()[r * x.cols() + c], n1->data()[c]) << r << "," << c;
    }
  }
}

TEST(RowwiseParallel, LayerNormReportsTheEarliestFailingRow) {
  Tensor x = random_tensor(400, 300, 4);
  const Tensor gamma = Tensor::from_vec(1, 300, std::vector<float>(300, 1.0f)).value();
  const Tensor beta = Tensor::zeros(1, 300).value();
  auto values = x.make_data_mut();
  const float inf = std::numeric_limits<float>::infinity();
  values[390 * 300 + 5] = -inf;  // a late row
  values[120 * 300 + 7] = inf;   // the earliest failing row
  auto r = layer_norm_affine(x, gamma, beta, 1e-5f);
  ASSERT_FALSE(r);
  auto sequential = layer_norm_affine(row_of(x, 120), gamma, beta, 1e-5f);
  ASSERT_FALSE(sequential);
  EXPECT_EQ(r.error(), sequential.error());
}

TEST(RowwiseParallel, AttentionContextsMatchOneContextAtATime) {
  const size_t contexts = 8, seq = 64, d = 32;
  const Tensor q = random_tensor(contexts * seq, d, 5), k = random_tensor(contexts * seq, d, 6),
               v = random_tensor(contexts * seq, d, 7);
  auto all = scaled_dot_attention_with_backend(q, k, v, contexts, seq, 0.125f, nullptr, nullptr, TensorBackend::Cpu);
  ASSERT_TRUE(all);
  for (size_t c = 0; c < contexts; c += 3) {
    auto slice = [&](const Tensor& t) {
      return Tensor::from_span(seq, d, t.data().subspan(c * seq * d, seq * d)).value();
    };
    auto one = scaled_dot_attention_with_backend(slice(q), slice(k), slice(v), 1, seq, 0.125f, nullptr, nullptr,
                                                 TensorBackend::Cpu);
    ASSERT_TRUE(one);
    for (size_t i = 0; i < seq * d; ++i) ASSERT_EQ(all->data()[c * seq * d + i], one->data()[i]) << c << "," << i;
  }
}

}  // namespace

#include "tensor/elementwise.h"
#include "tensor/reduce.h"

namespace {

TEST(ElementwiseParallel, LargeResultsMatchSmallPiecesAndReportTheFirstBadValue) {
  const size_t rows = 1024, cols = 700;  // above the parallel threshold
  Tensor a = random_tensor(rows, cols, 8), b = random_tensor(rows, cols, 9);
  auto sum = add(a, b);
  auto sums = try_sum_axis1(a);
  ASSERT_TRUE(sum && sums);
  for (size_t r = 0; r < rows; r += 101) {
    auto one = add(row_of(a, r), row_of(b, r));
    auto one_sum = try_sum_axis1(row_of(a, r));
    ASSERT_TRUE(one && one_sum);
    EXPECT_EQ((*sums)[r], (*one_sum)[0]) << r;
    for (size_t c = 0; c < cols; ++c) ASSERT_EQ(sum->data()[r * cols + c], one->data()[c]) << r << "," << c;
  }
  // Two overflowing sums far apart: the error carries the first in storage order.
  auto av = a.make_data_mut();
  auto bv = b.make_data_mut();
  av[900 * cols + 3] = 3e38f;
  bv[900 * cols + 3] = 3e38f;
  av[200 * cols + 5] = -3e38f;
  bv[200 * cols + 5] = -3e38f;
  auto bad = add(a, b);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), TensorError::non_finite_value("add_output", -std::numeric_limits<float>::infinity()));
  av[950 * cols] = std::numeric_limits<float>::quiet_NaN();
  av[300 * cols + 1] = std::numeric_limits<float>::infinity();
  auto bad_sums = try_sum_axis1(a);
  ASSERT_FALSE(bad_sums);
  auto first_bad_row = try_sum_axis1(row_of(a, 300));
  ASSERT_FALSE(first_bad_row);
  EXPECT_EQ(bad_sums.error(), first_bad_row.error());
}

}  // namespace
