/*
 * Checks two families of weight initializers. The orbit fills produce each value from the one
 * before and carry their state in a float passed by reference; the closed forms compute an element
 * from its row and column alone. The orbit tests walk the shared table in orbit_cases, so the
 * rules on first values, continuation, range, empty shapes and repeatability are held against each
 * generator in it. Both families return an error for a shape whose element count overflows.
 */
#include "nn/module/initializers.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qn::nn {
namespace {

using tensor::Result;
using tensor::Tensor;

using Orbit = std::function<Result<Tensor>(std::size_t, std::size_t, float&)>;

struct OrbitCase {
  const char* name;
  Orbit fill;
  // floor and modulus bound the values after the first; the seed itself may lie outside them.
  float seed, modulus, floor;
  std::vector<float> first;  // first values of a 1 x n fill from the seed
};

const std::vector<OrbitCase>& orbit_cases() {
  // The rows run far enough to show how a sequence goes on, and two of them wrap. In the zconv row
  // each value is 1.57 times the last: 0.121515 * 1.57 = 0.190778 passes 0.15, and taking 0.15
  // away leaves 0.040778. The embedding row adds 0.013: 0.049 + 0.013 = 0.062 wraps at 0.05 to
  // 0.012.
  static const std::vector<OrbitCase> cases = {
      {"zconv", init_zconv_weight, 0.02f, 0.15f, 0.005f, {0.02f, 0.0314f, 0.049298f, 0.0773979f, 0.121515f, 0.040778f}},
      {"embedding", init_embedding_weight, 0.01f, 0.05f, 0.0001f, {0.01f, 0.023f, 0.036f, 0.049f, 0.012f, 0.025f}},
      {"zconv6da", init_zconv6da_weight, 0.01f, 0.2f, 0.001f, {0.01f, 0.0131f, 0.017161f, 0.0224809f}},
      {"wave_rnn_readout", init_wave_rnn_readout, 0.005f, 0.2f, 0.001f, {0.005f, 0.00805f, 0.0129605f}},
      {"wave_rnn_conv", init_wave_rnn_conv_weight, 0.01f, 0.1f, 0.001f, {0.01f, 0.0137f, 0.018769f}},
      {"vellix_state", init_vellix_rnn_state_kernel, 0.0013f, 0.04f, 0.0001f, {0.0013f, 0.0021047f, 0.0034075f}},
      {"vellix_input", init_vellix_rnn_input_kernel, 0.0027f, 0.05f, 0.0001f, {0.0027f, 0.0050571f, 0.0094719f}},
  };
  return cases;
}

std::vector<float> values(const Tensor& t) { return {t.data().begin(), t.data().end()}; }

bool same_bits(const Tensor& a, const Tensor& b) {
  // The shapes are compared first, so memcmp reads the same number of elements from both.
  return a.shape() == b.shape() && std::memcmp(a.data().data(), b.data().data(), a.data().size() * sizeof(float)) == 0;
}

TEST(Initializers, OrbitsBeginWithTheirKnownValues) {
  for (const OrbitCase& c : orbit_cases()) {
    SCOPED_TRACE(c.name);
    float state = c.seed;
    auto t = c.fill(1, c.first.size(), state);
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->shape(), (tensor::Shape{1, c.first.size()}));
    // The tests index data() directly as r * cols + c, which holds only for a row-major layout.
    EXPECT_TRUE(t->layout().is_row_major());
    EXPECT_EQ(t->data()[0], c.seed);  // the seed itself comes first
    // The table holds rounded decimals, so these are compared with a tolerance, unlike the seed.
    for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_NEAR(t->data()[i], c.first[i], 5e-7f) << i;
  }
}

TEST(Initializers, OrbitStateContinuesAcrossCallsAndRows) {
  for (const OrbitCase& c : orbit_cases()) {
    SCOPED_TRACE(c.name);
    float whole_state = c.seed;
    const Tensor whole = *c.fill(3, 4, whole_state);
    // The state after a fill is the state of the next value: two half fills
    // give the whole fill, bit for bit.
    float state = c.seed;
    const Tensor top = *c.fill(1, 4, state);
    // Takes up the state left by top, so its first value is the fifth of the whole fill.
    const Tensor rest = *c.fill(2, 4, state);
    std::vector<float> joined = values(top);
    for (float v : values(rest)) joined.push_back(v);
    ASSERT_EQ(joined.size(), 12u);
    EXPECT_EQ(std::memcmp(joined.data(), whole.data().data(), 12 * sizeof(float)), 0);
    EXPECT_EQ(state, whole_state);
    float next_state = whole_state;
    // After 12 values the state is the thirteenth, which is element 12 of a single fill of 13.
    const Tensor next = *c.fill(1, 1, next_state);
    float longer_state = c.seed;
    EXPECT_EQ(c.fill(1, 13, longer_state)->data()[12], next.data()[0]);
  }
}

TEST(Initializers, OrbitValuesStayInsideFloorAndModulus) {
  for (const OrbitCase& c : orbit_cases()) {
    SCOPED_TRACE(c.name);
    // A negative seed, a negative zero, one above each modulus and two that are not finite: from
    // the second value on the sequence must be back in range.
    for (float seed : {-0.7f, -0.0f, 5.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
      float state = seed;
      const Tensor t = *c.fill(8, 16, state);
      // The first value is the seed unchanged, even when it is out of range.
      EXPECT_TRUE(std::memcmp(&t.data()[0], &seed, sizeof(float)) == 0) << seed;
      for (std::size_t i = 1; i < t.data().size(); ++i) {
        // A NaN fails both comparisons, so this also proves that a bad seed does not spread.
        EXPECT_GE(t.data()[i], c.floor) << seed << " at " << i;
        EXPECT_LE(t.data()[i], c.modulus) << seed << " at " << i;
      }
    }
  }
}

TEST(Initializers, EmptyShapesLeaveTheStateAlone) {
  for (const OrbitCase& c : orbit_cases()) {
    SCOPED_TRACE(c.name);
    for (auto [r, k] : {std::pair<std::size_t, std::size_t>{0, 5}, {5, 0}, {0, 0}}) {
      float state = c.seed;
      auto t = c.fill(r, k, state);
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(t->shape(), (tensor::Shape{r, k}));
      // No value was handed out, so the next fill must still begin with the seed.
      EXPECT_EQ(state, c.seed);
    }
  }
  for (auto fill : {init_lora_a, init_wave_gate_weight, init_vellix_rnn_phase_kernel, init_vellix_rnn_anchor}) {
    auto t = fill(0, 3);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->shape(), (tensor::Shape{0, 3}));
  }
}

TEST(Initializers, OverflowingShapeIsRefused) {
  const std::size_t big = std::numeric_limits<std::size_t>::max();
  float state = 0.01f;
  // big * 2 wraps to big - 1, which looks like an ordinary count; the overflow has to be caught
  // before the product is used. The refusal must also leave the state as it was.
  auto orbit = init_embedding_weight(big, 2, state);
  ASSERT_FALSE(orbit.has_value());
  EXPECT_EQ(orbit.error(), tensor::TensorError::invalid_dimensions(big, 2));
  EXPECT_EQ(state, 0.01f);
  auto closed = init_lora_a(2, big);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), tensor::TensorError::invalid_dimensions(2, big));
}

TEST(Initializers, ClosedForms) {
  // Each element is (row + column + 1) / 1000, so row 1, column 2 gives 0.004.
  EXPECT_EQ(values(*init_lora_a(2, 3)), (std::vector<float>{0.001f, 0.002f, 0.003f, 0.002f, 0.003f, 0.004f}));

  const Tensor phase = *init_vellix_rnn_phase_kernel(3, 3);
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      const float v = phase.data()[r * 3 + c];
      if (r == c) {
        EXPECT_EQ(v, 0.5f);
      } else {
        // Off the diagonal the matrix is antisymmetric: sin is odd, so swapping row and column
        // only flips the sign.
        EXPECT_EQ(v, -phase.data()[c * 3 + r]);
        EXPECT_EQ(v, std::sin(float(r) - float(c)) * 0.01f);
      }
    }
  }

  const Tensor gate = *init_wave_gate_weight(2, 4);
  const Tensor anchor = *init_vellix_rnn_anchor(2, 4);
  for (std::size_t c = 0; c < 4; ++c) {
    EXPECT_EQ(gate.data()[c], std::sin((float(c) + 1.0f) * 0.01f) * 0.1f);
    // Index 4 + c is the same column one row down; these two kernels depend on the column alone.
    EXPECT_EQ(gate.data()[4 + c], gate.data()[c]);
    EXPECT_EQ(anchor.data()[c], std::sin(std::log(float(c) + 1.0f)) * 0.05f);
    EXPECT_EQ(anchor.data()[4 + c], anchor.data()[c]);
  }
  EXPECT_EQ(anchor.data()[0], 0.0f);  // sin(ln 1)
  EXPECT_NEAR(gate.data()[0], 0.000999983f, 1e-9f);
}

TEST(Initializers, SameArgumentsGiveBitIdenticalTensors) {
  for (const OrbitCase& c : orbit_cases()) {
    SCOPED_TRACE(c.name);
    // Two separate states, because a fill advances the one it is given and a shared state would
    // make the second fill continue the first.
    float s1 = c.seed, s2 = c.seed;
    EXPECT_TRUE(same_bits(*c.fill(17, 9, s1), *c.fill(17, 9, s2)));
  }
  for (auto fill : {init_lora_a, init_wave_gate_weight, init_vellix_rnn_phase_kernel, init_vellix_rnn_anchor}) {
    EXPECT_TRUE(same_bits(*fill(17, 9), *fill(17, 9)));
  }
}

}  // namespace
}  // namespace qn::nn
