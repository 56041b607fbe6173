/*
 * Checks a token embedding whose ids arrive as floats. sanitize_token_ids turns them into valid
 * row numbers and counts what it had to change; forward then copies the chosen weight rows side by
 * side, and backward adds gradient slices into those same rows, divided by the batch size.
 * Backward takes the ids again as an argument, so it needs no earlier forward. Failed passes must
 * leave no op event and no gradient behind.
 */
#include "nn/layers/embedding.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using tensor::Tensor;
using tensor::TensorError;
using tensor::optest::OpCapture;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

Tensor t(std::size_t r, std::size_t c, std::vector<float> v) { return Tensor::from_vec(r, c, std::move(v)).value(); }
std::vector<float> values(const Tensor& x) { return {x.data().begin(), x.data().end()}; }

TEST(EmbeddingIds, SanitisedAndCounted) {
  struct Case {
    const char* what;
    std::vector<float> ids;
    std::uint64_t vocab;
    std::vector<std::uint64_t> want;
    EmbeddingTokenCounts counts;  // tokens, unique, repeated, non-finite, rounded, low, high
  };
  const float huge = 1e30f;
  // In the mixed case 2.4 rounds to 2, -3 is raised to 0 and 7 is lowered to the last row, 4. The
  // rows 0, 2, 0, 4 hold three distinct values, so one of the four tokens counts as repeated.
  // Counts are taken on the final rows, which is why three non-finite ids and a 1 give two unique
  // and two repeated tokens. -0.4 counts as rounded, not as clamped, because it becomes 0 before
  // the range is applied.
  const Case cases[] = {
      {"mixed", {0, 2.4f, -3, 7.0f}, 5, {0, 2, 0, 4}, {4, 3, 1, 0, 1, 1, 1}},
      {"halves away from zero", {2.5f, -0.4f, 0.5f}, 5, {3, 0, 1}, {3, 3, 0, 0, 3, 0, 0}},
      {"non-finite read row 0", {kNaN, kInf, -kInf, 1}, 3, {0, 0, 0, 1}, {4, 2, 2, 3, 0, 0, 0}},
      // Beyond the i64 range the value is clamped before conversion.
      {"huge", {huge, -huge, 2}, 3, {2, 0, 2}, {3, 2, 1, 0, 0, 1, 1}},
      {"within epsilon of an integer", {1.0000001f, 3}, 4, {1, 3}, {2, 2, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint64_t> out;
    const EmbeddingTokenCounts n = sanitize_token_ids(t(1, c.ids.size(), c.ids), c.vocab, out);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(n.tokens, c.counts.tokens);
    EXPECT_EQ(n.unique, c.counts.unique);
    EXPECT_EQ(n.repeated, c.counts.repeated);
    EXPECT_EQ(n.non_finite, c.counts.non_finite);
    EXPECT_EQ(n.rounded, c.counts.rounded);
    EXPECT_EQ(n.clamped_low, c.counts.clamped_low);
    EXPECT_EQ(n.clamped_high, c.counts.clamped_high);
  }
}

TEST(Embedding, ConstructionAndWeight) {
  struct Case {
    std::uint64_t vocab, dim;
    std::uint64_t r0, r1;
  };
  // A zero size is reported as 1 in the error while the other size keeps its value, so 0 x 8 reads
  // 1 x 8.
  for (const Case& c : {Case{0, 8, 1, 8}, Case{4, 0, 4, 1}, Case{0, 0, 1, 1}}) {
    auto e = Embedding::create("emb", c.vocab, c.dim);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), TensorError::invalid_dimensions(c.r0, c.r1));
  }
  const Embedding e = *Embedding::create("emb", 3, 2);
  EXPECT_EQ(e.weight().name(), "emb::weight");
  EXPECT_EQ(e.weight().value().shape(), (tensor::Shape{3, 2}));
  EXPECT_EQ(e.weight().value().data()[0], 0.01f);
  auto state = e.state_dict();
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->size(), 1u);
  EXPECT_TRUE(state->contains("emb::weight"));
}

TEST(Embedding, ForwardGathersRowsSideBySide) {
  const Embedding e = *Embedding::create("emb", 5, 2);
  const std::vector<float> w = values(e.weight().value());
  OpCapture capture;
  // With vocab 5 the ids become rows 0, 2, 0 and 4. Row r of the two-column weight starts at
  // element 2 * r, which gives the pairs w[0], w[4], w[0] and w[8] below.
  auto y = e.forward(t(2, 2, {0, 2.4f, kNaN, 9}));
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(y->shape(), (tensor::Shape{2, 4}));
  EXPECT_EQ(values(*y), (std::vector<float>{w[0], w[1], w[4], w[5], w[0], w[1], w[8], w[9]}));
  ASSERT_FALSE(capture.ops().empty());
  // Only the last event is examined, so steps inside the pass may report events of their own
  // before it. Its input lists batch, steps, vocab and embedding width.
  const auto last = capture.ops().back();
  EXPECT_EQ(last.op, "embedding_forward");
  EXPECT_EQ(last.input, (std::vector<std::size_t>{2, 2, 5, 2}));
  EXPECT_EQ(last.output, (std::vector<std::size_t>{2, 4}));
}

// Past 2^24 not every id is an f32: with vocab 2^25 + 4 the clamped id
// 2^25 + 3 would round to 2^25 + 4, one row past the weight. Both passes must
// use the last row itself.
TEST(Embedding, ClampedIdsBeyondF32PrecisionUseTheLastRow) {
  // Floats between 2^25 and 2^26 are 4 apart, so the last id, 33554435, has no float of its own.
  // Clamping therefore has to happen on integers. The weight alone takes about 134 MB.
  constexpr std::uint64_t kVocab = (std::uint64_t{1} << 25) + 4;
  Embedding e = *Embedding::create("emb", kVocab, 1);
  const float last = e.weight().value().data()[kVocab - 1];
  auto y = e.forward(t(1, 2, {1e30f, 0}));
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(values(*y), (std::vector<float>{last, e.weight().value().data()[0]}));

  ASSERT_TRUE(e.backward(t(1, 1, {1e30f}), t(1, 1, {2})));
  ASSERT_TRUE(e.weight().gradient().has_value());
  const auto grad = e.weight().gradient()->data();
  EXPECT_EQ(grad[kVocab - 1], 2.0f);
  // The row before the last must stay at zero, which rules out an id that was rounded down instead
  // of up.
  EXPECT_EQ(grad[kVocab - 2], 0.0f);
}

TEST(Embedding, EmptyStepsGiveAnEmptyOutput) {
  const Embedding e = *Embedding::create("emb", 5, 2);
  OpCapture capture;
  auto y = e.forward(*Tensor::zeros(3, 0));
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(y->shape(), (tensor::Shape{3, 0}));
  ASSERT_EQ(capture.ops().size(), 1u);
  EXPECT_EQ(capture.ops()[0].op, "embedding_forward");
}

// An empty batch still has a shape: steps * embed_dim past 64 bits has no
// column count to give it.
TEST(Embedding, OutputWidthBeyond64BitsIsRefused) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t steps, dim;
  };
  // Wrapped to 64 bits these products would look like usable widths: 2^63 * 2 becomes 0 and (2^62
  // + 1) * 4 becomes 4. The error reports the largest 64-bit value in place of the true width.
  // Zero rows let such shapes exist without any storage.
  for (const Case& c : {Case{std::uint64_t{1} << 63, 2}, Case{(std::uint64_t{1} << 62) + 1, 4}, Case{kTop, 3}}) {
    SCOPED_TRACE(c.steps);
    const Embedding e = *Embedding::create("emb", 4, c.dim);
    OpCapture capture;
    auto y = e.forward(*Tensor::zeros(0, c.steps));
    ASSERT_FALSE(y.has_value());
    EXPECT_EQ(y.error(), TensorError::invalid_dimensions(0, kTop));
    EXPECT_TRUE(capture.ops().empty());
  }
}

TEST(Embedding, BackwardScatterAddsTheBatchMean) {
  Embedding e = *Embedding::create("emb", 3, 2);
  OpCapture capture;
  // Both rows of the batch name id 1, so its row sums to {2, 2} and the batch size 2 brings it to
  // {1, 1}. The returned gradient has the shape of the ids and is all zero.
  auto dx = e.backward(t(2, 1, {1, 1}), t(2, 2, {1, 1, 1, 1}));
  ASSERT_TRUE(dx.has_value());
  EXPECT_EQ(dx->shape(), (tensor::Shape{2, 1}));
  EXPECT_EQ(values(*dx), (std::vector<float>{0, 0}));
  ASSERT_TRUE(e.weight().gradient().has_value());
  EXPECT_EQ(values(*e.weight().gradient()), (std::vector<float>{0, 0, 1, 1, 0, 0}));
  EXPECT_EQ(capture.ops().back().op, "embedding_backward");
  EXPECT_EQ(capture.ops().back().output, (std::vector<std::size_t>{2, 1}));

  // Distinct ids and steps: each gradient slice lands in its id's row.
  Embedding f = *Embedding::create("emb", 4, 1);
  // The divisor is the batch size 1, not the three steps: row 3 collects 1 + 4 = 5 and row 0 gets
  // 2.
  ASSERT_TRUE(f.backward(t(1, 3, {3, 0, 3}), t(1, 3, {1, 2, 4})));
  EXPECT_EQ(values(*f.weight().gradient()), (std::vector<float>{2, 0, 0, 5}));
}

TEST(Embedding, BackwardEmptyBatchAccumulatesNothing) {
  Embedding e = *Embedding::create("emb", 3, 2);
  // First no rows, then no steps. In both cases the weight gradient must stay unset, which differs
  // from a gradient full of zeros.
  for (auto [rows, cols] : {std::pair<std::size_t, std::size_t>{0, 2}, {2, 0}}) {
    auto dx = e.backward(*Tensor::zeros(rows, cols), *Tensor::zeros(rows, cols * 2));
    ASSERT_TRUE(dx.has_value());
    EXPECT_EQ(dx->shape(), (tensor::Shape{rows, cols}));
  }
  EXPECT_FALSE(e.weight().gradient().has_value());
}

TEST(Embedding, FailuresEmitNothingAndLeaveTheGradient) {
  Embedding e = *Embedding::create("emb", 3, 2);
  struct Case {
    const char* what;
    Tensor ids, grad;
    TensorError error;
  };
  // Two ids with embedding width 2 need four gradient columns, so three are refused. In the last
  // case each value is finite, but 3e38 + 3e38 exceeds the largest float, about 3.4e38, so the sum
  // has to be checked as well as the input.
  const Case cases[] = {
      {"shape", t(1, 2, {0, 1}), t(1, 3, {1, 1, 1}), TensorError::shape_mismatch({1, 3}, {1, 4})},
      {"non-finite gradient", t(1, 2, {0, 1}), t(1, 4, {1, kNaN, 1, 1}),
       TensorError::non_finite_value("embedding_grad_output", kNaN)},
      // Two steps of one id: their sum overflows.
      {"sum overflows", t(1, 2, {0, 0}), t(1, 4, {3e38f, 0, 3e38f, 0}),
       TensorError::non_finite_value("embedding_grad_weight_sum", kInf)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpCapture capture;
    auto dx = e.backward(c.ids, c.grad);
    ASSERT_FALSE(dx.has_value());
    EXPECT_EQ(dx.error().kind(), c.error.kind());
    // Kind and text are compared because one of these errors is built from NaN, which is not equal
    // to itself.
    EXPECT_EQ(dx.error().message(), c.error.message());
    EXPECT_TRUE(capture.ops().empty());
    // The layer is shared by all the cases, so a gradient left by one failure would also show up
    // in the next.
    EXPECT_FALSE(e.weight().gradient().has_value());
  }
  const Tensor ids = t(1, 2, {0, 1});
  // A non-finite weight stops the forward before any gather.
  Embedding bad = *Embedding::create("emb", 2, 1);
  // Loading accepts the infinite weight; it is forward that refuses it.
  ASSERT_TRUE(bad.load_state_dict({{"emb::weight", t(2, 1, {0, kInf})}}));
  OpCapture capture;
  auto y = bad.forward(ids);
  ASSERT_FALSE(y.has_value());
  EXPECT_EQ(y.error(), TensorError::non_finite_value("embedding_weight", kInf));
  EXPECT_TRUE(capture.ops().empty());
}

}  // namespace
}  // namespace qn::nn
