/*
 * Checks average and max pooling on flattened batches, where a row holds its channels one after
 * another and each channel is stored row by row. A geometry is refused in two stages: create
 * rejects zero sizes, while a window larger than the padded input only fails in forward. The
 * average layer can run backward on its own, but the max layer routes gradients through the argmax
 * positions kept by its last forward, so there the order of calls matters. Shape checks and op
 * events are tested for both layers through the common Module interface.
 */
#include "nn/layers/conv/pool.h"

#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using tensor::Shape;
using tensor::Tensor;
using tensor::TensorError;
using tensor::optest::OpCapture;

// The lowest finite float, not minus infinity. It is the output expected of a max window in which
// no cell wins.
constexpr float kLowest = -3.4028235e38f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

Tensor t(std::size_t r, std::size_t c, std::vector<float> v) { return Tensor::from_vec(r, c, std::move(v)).value(); }
std::vector<float> values(const Tensor& x) { return {x.data().begin(), x.data().end()}; }
std::vector<float> iota(std::size_t n) {
  std::vector<float> v(n);
  // Counting starts at 1, so element i holds i + 1 and no input cell can be mistaken for zero
  // padding.
  std::iota(v.begin(), v.end(), 1.0f);
  return v;
}

// kernel, stride, pad, input, channels (square windows unless set apart).
PoolGeometry geo(std::size_t k, std::size_t s, std::size_t p, std::size_t h, std::size_t w, std::size_t c = 1) {
  // Height comes before width in each pair, which the non-square cases written out by hand below
  // rely on.
  return {k, k, s, s, p, p, h, w, c};
}

TEST(Pool2d, OutputSizesAndGeometryErrors) {
  struct Case {
    const char* what;
    PoolGeometry g;
    std::size_t out_h, out_w;  // 0 x 0: the error below
    TensorError error;
  };
  const TensorError none = TensorError::invalid_value("unused");
  // Sizes follow (input + 2 * pad - kernel) / stride + 1 per axis. With pad 1, 4x4 k2 s2 gives (4
  // + 2 - 2) / 2 + 1 = 3. In the rect case the width is (7 - 3) / 2 + 1 = 3 and the height (2 - 1)
  // / 1 + 1 = 2.
  const Case cases[] = {
      {"4x4 k2 s2", geo(2, 2, 0, 4, 4), 2, 2, none},
      {"4x4 k2 s2 pad 1", geo(2, 2, 1, 4, 4), 3, 3, none},
      {"2x2 k3 pad 1", geo(3, 1, 1, 2, 2), 2, 2, none},
      {"rect", {1, 3, 1, 2, 0, 0, 2, 7, 1}, 2, 3, none},
      {"kernel too large", geo(3, 1, 0, 2, 2), 0, 0, TensorError::invalid_dimensions(2, 3)},
      {"wide kernel reports padded height", {1, 4, 1, 1, 0, 0, 5, 3, 1}, 0, 0, TensorError::invalid_dimensions(5, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t features = c.g.channels * c.g.input_h * c.g.input_w;
    const Tensor x = t(1, features, iota(features));
    for (int which = 0; which < 2; ++which) {
      // create is dereferenced even for the kernels that do not fit, because that error belongs to
      // forward and not to construction.
      auto y = which == 0 ? AvgPool2d::create(c.g)->forward(x) : MaxPool2d::create(c.g)->forward(x);
      if (c.out_h == 0) {
        ASSERT_FALSE(y.has_value());
        EXPECT_EQ(y.error(), c.error);
      } else {
        ASSERT_TRUE(y.has_value());
        EXPECT_EQ(y->shape(), (Shape{1, c.out_h * c.out_w}));
      }
    }
  }
  // One zero at a time: kernel, stride, input height, channels. The error is the same (1, 0)
  // whichever size is zero, so it does not tell which one was wrong.
  for (PoolGeometry g : {geo(0, 1, 0, 4, 4), geo(2, 0, 0, 4, 4), geo(2, 1, 0, 0, 4), geo(2, 1, 0, 4, 4, 0)}) {
    EXPECT_EQ(AvgPool2d::create(g).error(), TensorError::invalid_dimensions(1, 0));
    EXPECT_EQ(MaxPool2d::create(g).error(), TensorError::invalid_dimensions(1, 0));
  }
}

TEST(Pool2d, AverageDividesByTheWholeKernelArea) {
  // Padding counts in the divisor. The first window covers only the value 1 and gives 1 / 4 =
  // 0.25, the next one holds 2 and 3 and gives 5 / 4 = 1.25, and the centre gives (6 + 7 + 10 +
  // 11) / 4 = 8.5.
  AvgPool2d pool = *AvgPool2d::create(geo(2, 2, 1, 4, 4));
  const Tensor x = t(1, 16, iota(16));
  const Tensor y = *pool.forward(x);
  // Corners see one in-range value; edges two; the centre four.
  EXPECT_EQ(values(y), (std::vector<float>{0.25f, 1.25f, 1.0f, 3.5f, 8.5f, 5.0f, 3.25f, 7.25f, 4.0f}));
  const Tensor g = t(1, 9, std::vector<float>(9, 1.0f));
  const Tensor dx = *pool.backward(x, g);
  // Every cell sits in exactly one window: it receives 1 / 4, so the input
  // gradient sums to less than the output gradient.
  EXPECT_EQ(values(dx), std::vector<float>(16, 0.25f));

  // Overlapping windows add up, and two channels stay apart.
  AvgPool2d overlap = *AvgPool2d::create(geo(2, 1, 0, 2, 3, 2));
  // Each channel is 2x3 with two windows that share the middle column. In channel 0 the columns
  // receive 4 / 4 = 1, (4 + 8) / 4 = 3 and 8 / 4 = 2 in both rows; channel 1 receives 0, 1 and 1.
  const Tensor dx2 = *overlap.backward(*Tensor::zeros(1, 12), t(1, 4, {4, 8, 0, 4}));
  EXPECT_EQ(values(dx2), (std::vector<float>{1, 3, 2, 1, 3, 2, 0, 1, 1, 0, 1, 1}));
}

TEST(Pool2d, MaxPicksTheFirstMaximumAndRoutesItsGradient) {
  MaxPool2d pool = *MaxPool2d::create(geo(2, 2, 0, 2, 2));
  // The 3 appears at positions 1 and 2. The earlier one must win, and it takes the whole gradient
  // rather than sharing it with its equal.
  const Tensor x = t(1, 4, {1, 3, 3, 2});
  EXPECT_EQ(values(*pool.forward(x)), (std::vector<float>{3}));
  EXPECT_EQ(pool.argmax(), (std::vector<std::size_t>{1}));
  EXPECT_EQ(values(*pool.backward(x, t(1, 1, {5}))), (std::vector<float>{0, 5, 0, 0}));

  struct Case {
    const char* what;
    std::vector<float> window;
    float max;
    std::size_t winner;
  };
  // These results fit a search that starts from the lowest finite float at the window's first cell
  // and moves only on a strictly greater value. Comparisons with NaN are false, and minus infinity
  // is not above the start, so the second window keeps both starting values.
  const Case cases[] = {
      {"NaN never wins", {kNaN, 1, kNaN, 0}, 1, 1},
      {"only NaN and -inf", {kNaN, -kInf, -kInf, kNaN}, kLowest, 0},
      {"negative values", {-5, -2, -7, -2}, -2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(values(*pool.forward(t(1, 4, c.window))), (std::vector<float>{c.max}));
    EXPECT_EQ(pool.argmax(), (std::vector<std::size_t>{c.winner}));
  }
}

TEST(Pool2d, MaxWindowsOverPaddingOnlyFallBackToTheChannelsFirstCell) {
  // A 1x1 kernel with pad 2 turns each 2x2 channel into (2 + 4 - 1) / 1 + 1 = 6 rows and columns,
  // so channel 1 starts at output 36. Output row 0 lies wholly in the padding.
  MaxPool2d pool = *MaxPool2d::create(geo(1, 1, 2, 2, 2, 2));
  const Tensor x = t(1, 8, iota(8));
  const Tensor y = *pool.forward(x);
  ASSERT_EQ(y.shape(), (Shape{1, 2 * 6 * 6}));
  for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(y.data()[j], kLowest) << j;
  EXPECT_EQ(pool.argmax()[0], 0u);
  EXPECT_EQ(pool.argmax()[36], 4u);  // channel 1's first cell
  std::vector<float> g(72, 0.0f);
  g[0] = 1.0f;
  g[36] = 2.0f;
  g[14] = 3.0f;  // row 2, column 2: input (0, 0) of channel 0
  // Input cell 0 collects 1 from the padding window and 3 from its real window, which makes 4. The
  // gradient of channel 1's padding window goes to cell 4, so it never leaks into channel 0.
  EXPECT_EQ(values(*pool.backward(x, t(1, 72, g))), (std::vector<float>{4, 0, 0, 0, 2, 0, 0, 0}));
}

TEST(Pool2d, MaxBackwardFollowsTheLastForwardOnly) {
  MaxPool2d pool = *MaxPool2d::create(geo(2, 2, 0, 2, 2));
  const Tensor g1 = t(1, 1, {1});
  // No forward yet, or other rows than the last forward had.
  EXPECT_EQ(pool.backward(*Tensor::zeros(1, 4), g1).error(), TensorError::invalid_value("max_pool2d_argmax_cache"));
  ASSERT_TRUE(pool.forward(t(1, 4, {0, 0, 0, 9})));
  EXPECT_EQ(pool.backward(*Tensor::zeros(2, 4), t(2, 1, {1, 1})).error(),
            TensorError::invalid_value("max_pool2d_argmax_cache"));
  // The values of the input handed to backward are not read.
  EXPECT_EQ(values(*pool.backward(t(1, 4, {9, 0, 0, 0}), g1)), (std::vector<float>{0, 0, 0, 1}));
  // Fewer rows than the last forward had: its positions belong to other rows.
  ASSERT_TRUE(pool.forward(t(2, 4, {0, 0, 0, 9, 9, 0, 0, 0})));
  EXPECT_EQ(pool.backward(*Tensor::zeros(1, 4), g1).error(), TensorError::invalid_value("max_pool2d_argmax_cache"));
}

TEST(Pool2d, BackwardShapeChecks) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    std::unique_ptr<Module> m;
    if (which == 0) m = std::make_unique<AvgPool2d>(*AvgPool2d::create(geo(2, 2, 0, 4, 4, 2)));
    else m = std::make_unique<MaxPool2d>(*MaxPool2d::create(geo(2, 2, 0, 4, 4, 2)));
    // Gives the max layer positions for three rows, so that the backward errors below come from
    // the shapes and not from a missing argmax cache.
    ASSERT_TRUE(m->forward(*Tensor::zeros(3, 32)));
    EXPECT_EQ(m->forward(*Tensor::zeros(3, 31)).error(), TensorError::shape_mismatch({1, 31}, {1, 32}));
    EXPECT_EQ(m->backward(*Tensor::zeros(3, 32), *Tensor::zeros(3, 7)).error(),
              TensorError::shape_mismatch({1, 7}, {1, 8}));
    // The row count wanted of the input is taken from the output gradient, hence 3 x 32 as the
    // expected shape.
    EXPECT_EQ(m->backward(*Tensor::zeros(2, 32), *Tensor::zeros(3, 8)).error(),
              TensorError::shape_mismatch({2, 32}, {3, 32}));
    EXPECT_EQ(m->backward(*Tensor::zeros(3, 30), *Tensor::zeros(3, 8)).error(),
              TensorError::shape_mismatch({3, 30}, {3, 32}));
  }
}

TEST(Pool2d, EveryPassReportsItselfAfterSuccessOnly) {
  struct Case {
    bool max;
    bool backward;
    const char* op;
  };
  const Case cases[] = {{false, false, "avg_pool2d_forward"}, {false, true, "avg_pool2d_backward"},
                        {true, false, "max_pool2d_forward"}, {true, true, "max_pool2d_backward"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // Three 4x6 channels make 72 input columns. Pad 1 gives 3x4 outputs, so 36 output columns; the
    // events carry the unflattened batch, channel, height and width.
    const PoolGeometry g = geo(2, 2, 1, 4, 6, 3);
    std::unique_ptr<Module> m;
    if (c.max) m = std::make_unique<MaxPool2d>(*MaxPool2d::create(g));
    else m = std::make_unique<AvgPool2d>(*AvgPool2d::create(g));
    const Tensor x = *Tensor::zeros(2, 72);
    ASSERT_TRUE(m->forward(x));
    // Opened after the preparing forward, so that pass does not count towards the single event
    // expected here.
    OpCapture capture;
    auto out = c.backward ? m->backward(x, *Tensor::zeros(2, 36)) : m->forward(x);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(capture.ops().size(), 1u);
    EXPECT_EQ(capture.ops()[0].op, c.op);
    EXPECT_EQ(capture.ops()[0].input, (std::vector<std::size_t>{2, 3, 4, 6}));
    EXPECT_EQ(capture.ops()[0].output, (std::vector<std::size_t>{2, 3, 3, 4}));
    OpCapture failed;
    auto bad = c.backward ? m->backward(x, *Tensor::zeros(2, 35)) : m->forward(*Tensor::zeros(2, 71));
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(failed.ops().empty());
  }
}

}  // namespace
}  // namespace qn::nn
