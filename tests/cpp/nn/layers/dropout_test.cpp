/*
 * Checks the dropout layer against a mask generator written independently in this test. A training
 * forward draws a mask from the layer's seeded stream, multiplies the input by it and keeps it,
 * and backward multiplies the gradient by that same mask. Since the stream runs on from pass to
 * pass, the tests count the words drawn: identity passes, mode switches and refused inputs must
 * use none. Large inputs are also compared with the elementwise product utility, both in values
 * and in emitted events.
 */
#include "nn/layer_test_support.h"
#include "nn/layers/dropout.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/module/execution.h"
#include "tensor/elementwise.h"
#include "tensor/op_capture.h"
#include "tensor/random.h"
#include "util/rng.h"

namespace qn::nn {
namespace {

using namespace test;

Tensor ones(std::size_t r, std::size_t c) { return t(r, c, std::vector<float>(r * c, 1.0f)); }

// p must be a probability that create accepts: 0 is allowed and gives an identity layer, 1 is
// refused.
Dropout make(float p, std::uint64_t seed) {
  auto d = Dropout::create(p, seed);
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

// The masks of one seed, derived here from the ChaCha12 stream: one word per
// element, u = (word >> 8) x 2^-24, kept (1 / keep) when u < keep.
std::vector<float> reference_mask(util::ChaCha12Rng& rng, std::size_t n, float p) {
  // The subtraction is done in single precision, and the rounded result serves both as the
  // threshold and as the divisor of the scale. Computing it in double could flip a borderline
  // element.
  const float keep = 1.0f - p;
  std::vector<float> out(n);
  for (float& m : out) {
    // The generator is taken by reference and moves on by n words, so successive calls give the
    // masks of successive forwards.
    const std::uint32_t word = rng.next_u32();
    // Dropping the low 8 bits leaves 24, so u runs from 0 to 1 - 2^-24 and never reaches 1.
    const double u = static_cast<double>(word >> 8) / 16777216.0;
    // With p = 0.3 about 70 percent of the elements are kept, each scaled by 1 / 0.7, or about
    // 1.43, which leaves the expected sum of the input unchanged.
    m = u < static_cast<double>(keep) ? 1.0f / keep : 0.0f;
  }
  return out;
}

TEST(Dropout, ConstructionValidatesTheProbability) {
  // The upper bound is exclusive: at p = 1 nothing would be kept and the scale 1 / keep would
  // divide by zero.
  for (float p : {1.0f, -0.1f, std::numeric_limits<float>::quiet_NaN(), 2.0f}) {
    auto d = Dropout::create(p, 1);
    ASSERT_FALSE(d.has_value()) << p;
    EXPECT_EQ(d.error(), TensorError::invalid_value("dropout_probability"));
  }
  Dropout d = make(0.25f, 1);
  EXPECT_EQ(d.probability(), 0.25f);
  EXPECT_TRUE(d.training());
  EXPECT_FALSE(d.mask().has_value());
  EXPECT_TRUE(d.state_dict()->empty());
  // The layer has no parameters to save, and loading a dictionary with an unknown key still
  // succeeds.
  EXPECT_TRUE(d.load_state_dict({{"x", ones(1, 1)}}));
}

TEST(Dropout, MasksFollowTheSeededStreamBitForBit) {
  const std::uint64_t seed = 20240613;
  const float p = 0.3f;
  Dropout a = make(p, seed), b = make(p, seed);
  // One generator serves all the shapes, so any pass that draws a word too many or too few breaks
  // every later comparison. The 301 x 517 pass, for example, starts at word 6 + 35 + 64 + 144 =
  // 249, which is 57 words into a 64-word block.
  util::ChaCha12Rng stream = util::ChaCha12Rng::from_u64(seed);
  // Small shapes, then large ones whose draws are split over the pool, with
  // stream offsets off the 64-word refills of the generator.
  const std::pair<std::size_t, std::size_t> shapes[] = {{2, 3}, {7, 5}, {1, 64}, {16, 9}, {301, 517}, {1, 3}, {1024, 1031}, {5, 7}};
  std::vector<float> previous;
  for (auto [rows, cols] : shapes) {
    SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
    const Tensor x = ones(rows, cols);
    auto ya = a.forward(x);
    auto yb = b.forward(x);
    ASSERT_TRUE(ya && yb);
    EXPECT_EQ(values(*a.mask()), values(*b.mask()));
    EXPECT_EQ(values(*a.mask()), reference_mask(stream, rows * cols, p));
    EXPECT_EQ(values(*ya), values(*a.mask())) << "ones times the mask";
  }
  // A second forward of one shape continues the stream: another mask.
  Dropout c = make(p, seed);
  ASSERT_TRUE(c.forward(ones(4, 8)));
  const auto first = values(*c.mask());
  ASSERT_TRUE(c.forward(ones(4, 8)));
  EXPECT_NE(values(*c.mask()), first);
}

TEST(Dropout, HalfProbabilityDoublesTheKeptValues) {
  Dropout d = make(0.5f, 7);
  const Tensor x = t(2, 3, {1, -2, 3, 4, -5, 6});
  auto y = d.forward(x);
  ASSERT_TRUE(y);
  for (std::size_t i = 0; i < 6; ++i) {
    const float m = d.mask()->data()[i];
    EXPECT_TRUE(m == 2.0f || m == 0.0f) << m;
    // A dropped negative value becomes -0, which compares equal to 0, so the check holds for
    // either sign.
    EXPECT_EQ(y->data()[i], m == 2.0f ? 2.0f * x.data()[i] : 0.0f);
  }
  auto dx = d.backward(x, t(2, 3, {1, 1, 1, 1, 1, 1}));
  ASSERT_TRUE(dx);
  // With a gradient of ones the product is the mask itself, so this shows that backward reuses the
  // forward's mask and draws no new one.
  EXPECT_EQ(values(*dx), values(*d.mask()));
  EXPECT_TRUE(d.backward(x, t(2, 3, {1, 1, 1, 1, 1, 1}))) << "the mask stays for a repeated backward";
}

TEST(Dropout, IdentityPathsShareStorageAndLeaveTheStreamAlone) {
  // 1e-9 is far below the float spacing next to 1, so 1 - p rounds to exactly 1 and the layer must
  // act as if p were 0.
  for (float p : {0.0f, 1e-9f}) {
    SCOPED_TRACE(p);
    Dropout d = make(p, 3);
    const Tensor x = t(2, 2, {1, 2, 3, 4});
    const Tensor g = t(2, 2, {5, 6, 7, 8});
    EXPECT_EQ(d.forward(x)->storage_id(), x.storage_id());
    // No mask exists here, yet backward hands the gradient through instead of reporting a missing
    // mask. Equal storage ids show that nothing was copied.
    EXPECT_EQ(d.backward(x, g)->storage_id(), g.storage_id());
    EXPECT_FALSE(d.mask().has_value());
  }
  // Evaluation: identity, mask dropped, stream untouched.
  Dropout d = make(0.4f, 11), fresh = make(0.4f, 11);
  ASSERT_TRUE(d.forward(ones(3, 3)));
  ASSERT_TRUE(d.eval());
  EXPECT_FALSE(d.mask().has_value());
  const Tensor x = t(1, 2, {1, 2});
  EXPECT_EQ(d.forward(x)->storage_id(), x.storage_id());
  // Brings the second layer to the same point: both have now drawn 9 words. The evaluation forward
  // of d must have drawn none, or the 10-word masks below would differ.
  ASSERT_TRUE(fresh.forward(ones(3, 3)));
  ASSERT_TRUE(d.train());
  ASSERT_TRUE(fresh.forward(ones(2, 5)));
  ASSERT_TRUE(d.forward(ones(2, 5)));
  EXPECT_EQ(values(*d.mask()), values(*fresh.mask())) << "mode switches never advance the generator";
  // Switching to training keeps a kept mask; switching to evaluation drops it.
  Dropout e = make(0.4f, 11);
  ASSERT_TRUE(e.forward(ones(2, 2)));
  e.set_training_flag(true);
  EXPECT_TRUE(e.mask().has_value()) << "train keeps the mask";
  ASSERT_TRUE(e.set_training(false));
  EXPECT_FALSE(e.mask().has_value());
}

// The op events and the metadata events (as text) of a capture.
std::vector<std::string> event_texts(const OpCapture& capture) {
  // Op events come first and metadata events after them, whatever order they were emitted in. The
  // index checks in the next test depend on this layout.
  std::vector<std::string> out;
  for (const auto& e : capture.ops()) out.push_back(e.op + " " + ::testing::PrintToString(e.input));
  for (const auto& m : capture.metas()) out.push_back(m.op + " " + m.data.dump());
  return out;
}

std::uint64_t nonzero(const Tensor& mask) {
  std::uint64_t n = 0;
  for (float m : mask.data()) n += m != 0.0f ? 1 : 0;
  return n;
}

TEST(Dropout, LargeInputsGiveTheRoutedProductsAndTheirEvents) {
  for (std::uint8_t route : {std::uint8_t{0}, std::uint8_t{1}}) {
    SCOPED_TRACE(int(route));
    // The guard keeps the chosen route active until the end of the iteration, and the direct
    // utility calls below are given the backend of the same route, so both sides compute the
    // product in the same way.
    ExecutionContext context;
    context.tensor_util = route;
    auto guard = ExecutionContext::enter(context);
    const tensor::TensorBackend backend = route_backend(route);
    Dropout d = make(0.3f, 99);
    const Tensor x = *tensor::randn(700, 333, 0.0f, 2.0f, 1);
    const Tensor g = *tensor::randn(700, 333, 0.0f, 2.0f, 2);
    OpCapture forward_capture;
    auto y = d.forward(x);
    ASSERT_TRUE(y);
    const auto forward_events = event_texts(forward_capture);
    OpCapture backward_capture;
    auto dx = d.backward(x, g);
    ASSERT_TRUE(dx);
    const auto backward_events = event_texts(backward_capture);
    const Tensor mask = *d.mask();
    // The products and events of the utility itself, then the layer's own.
    OpCapture want_forward;
    EXPECT_EQ(values(*y), values(*tensor::hadamard_with_backend(x, mask, backend)));
    auto want = event_texts(want_forward);
    // The utility alone yields one op text and one metadata text. The layer adds one of each after
    // them, so the utility's texts sit at 0 and 2 among the layer's four.
    ASSERT_EQ(want.size(), 2u);
    ASSERT_EQ(forward_events.size(), 4u);
    EXPECT_EQ(forward_events[0], want[0]);
    EXPECT_EQ(forward_events[2], want[1]);
    OpCapture want_backward;
    EXPECT_EQ(values(*dx), values(*tensor::hadamard_with_backend(g, mask, backend)));
    want = event_texts(want_backward);
    ASSERT_EQ(want.size(), 2u);
    ASSERT_EQ(backward_events.size(), 4u);
    EXPECT_EQ(backward_events[0], want[0]);
    EXPECT_EQ(backward_events[2], want[1]);
    const auto metas = backward_capture.metas();
    ASSERT_EQ(metas.back().op, "dropout_backward");
    // Counting nonzero mask entries works because a kept entry is 1 / keep, which is at least 1,
    // and a dropped one is exactly 0.
    EXPECT_EQ(metas.back().data.find("retained_values")->as_uint(), nonzero(mask));
    EXPECT_EQ(forward_capture.metas().back().data.find("retained_values")->as_uint(), nonzero(mask));
  }
}

TEST(Dropout, AFailedForwardKeepsTheMaskAndAdvancesTheStreamOnlyAfterTheInputCheck) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::size_t rows = 400, cols = 300;
  std::vector<float> late_nan(rows * cols, 1.0f);
  // Placed near the end so that a layer drawing its mask while still checking the input would
  // already have used up words.
  late_nan[rows * cols - 5] = nan;
  // Every kept value is doubled past the largest float.
  const std::vector<float> huge(rows * cols, 3e38f);
  struct Case {
    const char* name;
    Tensor input;
    std::string expected;
    std::size_t words;  // of the failed pass
  };
  const Case cases[] = {
      {"a non-finite input draws nothing", t(rows, cols, late_nan),
       TensorError::non_finite_value("dropout_input", nan).message(), 0},
      {"an overflowing product has drawn its mask", t(rows, cols, huge),
       TensorError::non_finite_value("hadamard_output", inf).message(), rows * cols},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dropout d = make(0.5f, 8);
    ASSERT_TRUE(d.forward(ones(2, 3)));
    const auto kept = values(*d.mask());
    auto r = d.forward(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.expected);
    EXPECT_EQ(values(*d.mask()), kept) << "the previous mask stays";
    util::ChaCha12Rng stream = util::ChaCha12Rng::from_u64(8);
    // Skips the 6 words of the first 2 x 3 forward and those of the failed pass: none for the
    // refused input, 400 * 300 = 120000 for the overflow. The next mask of 3 * 70 = 210 elements
    // must start exactly there.
    for (std::size_t i = 0; i < 6 + c.words; ++i) stream.next_u32();
    ASSERT_TRUE(d.forward(ones(3, 70)));
    EXPECT_EQ(values(*d.mask()), reference_mask(stream, 210, 0.5f));
  }
}

TEST(Dropout, ErrorsOfBothPasses) {
  struct Case {
    const char* name;
    std::function<tensor::Result<Tensor>(Dropout&)> run;
    std::string expected;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The cases also fix the order of the checks. Mismatched shapes and an infinite gradient are
  // reported although no forward has run, so both are tested before the missing mask.
  const Case cases[] = {
      {"backward before any forward", [](Dropout& d) { return d.backward(ones(2, 2), ones(2, 2)); },
       TensorError::invalid_value("dropout_mask_missing").message()},
      {"eval then train discards the mask",
       [](Dropout& d) {
         EXPECT_TRUE(d.forward(ones(2, 2)));
         EXPECT_TRUE(d.eval());
         EXPECT_TRUE(d.train());
         return d.backward(ones(2, 2), ones(2, 2));
       },
       TensorError::invalid_value("dropout_mask_missing").message()},
      {"mask of another shape",
       [](Dropout& d) {
         EXPECT_TRUE(d.forward(ones(2, 2)));
         // Both shapes hold four elements, so the mask has to be compared by shape; an element
         // count would let this through.
         return d.backward(ones(1, 4), ones(1, 4));
       },
       TensorError::shape_mismatch({2, 2}, {1, 4}).message()},
      {"input and gradient shapes", [](Dropout& d) { return d.backward(ones(2, 2), ones(1, 4)); },
       TensorError::shape_mismatch({2, 2}, {1, 4}).message()},
      {"empty input in training", [](Dropout& d) { return d.forward(*Tensor::zeros(0, 4)); },
       TensorError::empty_input("dropout forward input").message()},
      {"infinite input in evaluation",
       [&](Dropout& d) {
         EXPECT_TRUE(d.eval());
         return d.forward(t(1, 2, {1, inf}));
       },
       TensorError::non_finite_value("dropout_input", inf).message()},
      {"infinite gradient", [&](Dropout& d) { return d.backward(ones(1, 2), t(1, 2, {inf, 0})); },
       TensorError::non_finite_value("dropout_backward_grad_output", inf).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new layer for each case, since several of them leave a mask behind or switch the mode.
    Dropout d = make(0.5f, 5);
    auto r = c.run(d);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.expected);
  }
  Dropout d = make(0.5f, 5);
  ASSERT_TRUE(d.eval());
  EXPECT_EQ(d.forward(*Tensor::zeros(0, 4))->shape(), (tensor::Shape{0, 4})) << "evaluation passes an empty input";
}

}  // namespace
}  // namespace qn::nn
