/*
 * Checks the forward and backward passes of Relu and Gelu, together with the events they send.
 * Expected results come from hand-worked numbers, from the scalar functions gelu_value and
 * gelu_backward_value, or from the tensor operation whose result a layer has to match. Large
 * inputs exceed 100000 values so that the work is split over the pool, and bad values placed far
 * apart show which failure is reported. An OpCapture has to be opened before the call it observes,
 * and contexts and environment settings last as long as their scoped objects.
 */
#include "nn/layer_test_support.h"
#include "nn/layers/activations.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/module/execution.h"
#include "tensor/backend.h"
#include "tensor/elementwise.h"
#include "tensor/gpu/gpu_route.h"
#include "tensor/norm.h"
#include "tensor/op_capture.h"
#include "tensor/random.h"

namespace qn::nn {
namespace {

using namespace test;
using tensor::optest::ScopedEnv;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<std::string> op_names(const OpCapture& c) {
  std::vector<std::string> out;
  for (const auto& e : c.ops()) out.push_back(e.op);
  return out;
}

TEST(Relu, ForwardAndBackwardMaskAtZero) {
  Relu relu;
  OpCapture capture;
  auto y = relu.forward(t(1, 4, {-1, 0, 2.5f, -0.0f}));
  ASSERT_TRUE(y);
  EXPECT_EQ(values(*y), (std::vector<float>{0, 0, 2.5f, 0}));
  // The vector comparison above can't see the sign, as -0 equals +0 in floating point; signbit
  // tells the two apart.
  for (float v : y->data()) EXPECT_FALSE(std::signbit(v)) << "every non-positive value gives +0";
  // The tiny positive input 1e-30 counts as active, so its gradient 8 passes, while the gradient
  // at exactly 0 is dropped.
  auto dx = relu.backward(t(1, 4, {-1, 0, 2.5f, 1e-30f}), t(1, 4, {5, 6, 7, 8}));
  ASSERT_TRUE(dx);
  EXPECT_EQ(values(*dx), (std::vector<float>{0, 0, 7, 8}));
  const auto ops = capture.ops();
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(ops.front().op, "relu_forward");
  EXPECT_EQ(ops.back().op, "relu_backward");
  EXPECT_EQ(ops.back().input, (std::vector<std::size_t>{1, 4, 1, 4}));
}

// Inputs large enough to be split into blocks across the pool: every value,
// the active count of the event and the first non-finite input in storage
// order (later blocks may finish first).
TEST(Relu, ForwardOverManyBlocks) {
  Relu relu;
  const std::size_t rows = 3, cols = 50001;
  std::vector<float> x = tensor::optest::pattern(rows * cols);
  // Edge values around the threshold: -0 must come out as +0, the positive denormal 1e-42 must
  // survive unflushed and count as active, and its negative twin must give +0.
  x[7] = -0.0f;
  x[8] = 1e-42f;
  x[9] = -1e-42f;
  std::uint64_t active = 0;
  for (float v : x) active += v > 0.0f ? 1 : 0;
  OpCapture capture;
  auto y = relu.forward(t(rows, cols, x));
  ASSERT_TRUE(y);
  ASSERT_EQ(y->data().size(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float want = x[i] > 0.0f ? x[i] : 0.0f;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(y->data()[i]), std::bit_cast<std::uint32_t>(want)) << i;
  }
  const auto meta = tensor::optest::only_with_shape(capture, "relu_forward");
  EXPECT_EQ(tensor::optest::cnt(meta, "active_values"), active);
  EXPECT_EQ(tensor::optest::cnt(meta, "inactive_values"), x.size() - active);

  std::vector<float> bad = x;
  // With 50001 columns, index 100001 is the last value of the second row and 120000 lies in the
  // third, so -inf comes first in storage order although it is written second here.
  bad[120000] = kNan;
  bad[100001] = -kInf;
  OpCapture failed;
  auto r = relu.forward(t(rows, cols, bad));
  ASSERT_FALSE(r.has_value());
  // Messages are compared as text, which also works when the reported value is NaN, a value that
  // never equals itself.
  EXPECT_EQ(r.error().message(), TensorError::non_finite_value("relu_input", -kInf).message());
  EXPECT_TRUE(failed.ops().empty());
  EXPECT_TRUE(failed.metas().empty());
}

// Backward over many blocks of the pool: every value is the mask product
// (a negative gradient beside an inactive input gives -0), the product's
// metadata is the one the routed product sends for the same operands, and a
// non-finite input is reported before any non-finite gradient, each the first
// in storage order.
TEST(Relu, BackwardOverManyBlocks) {
  Relu relu;
  const std::size_t rows = 3, cols = 50001;
  std::vector<float> x = tensor::optest::pattern(rows * cols);
  std::vector<float> g = tensor::optest::pattern(rows * cols, 3.0f);
  std::rotate(g.begin(), g.begin() + 17, g.end());
  // Indices 7 to 11 pair edge inputs with edge gradients. At 7 the input -0 is inactive, so -1 x 0
  // gives -0; at 8 both denormals are positive and 1e-41 must pass unchanged; at 10 the gradient
  // -0 times 0 stays -0; at 11 the input 0 turns -3 into -0.
  x[7] = -0.0f, x[8] = 1e-42f, x[9] = -1e-42f, x[10] = -2.0f, x[11] = 0.0f;
  g[7] = -1.0f, g[8] = 1e-41f, g[9] = -1e-41f, g[10] = -0.0f, g[11] = -3.0f;
  std::vector<float> mask(x.size());
  std::uint64_t active = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The explicit 0/1 mask makes the reference a true multiplication; selecting 0 for inactive
    // inputs would lose the sign of a negative gradient.
    mask[i] = x[i] > 0.0f ? 1.0f : 0.0f;
    active += x[i] > 0.0f ? 1 : 0;
  }
  OpCapture reference;
  auto routed = tensor::hadamard_with_backend(t(rows, cols, g), t(rows, cols, mask), tensor::TensorBackend::Auto);
  ASSERT_TRUE(routed);
  const tensor::MetaValue routed_meta = tensor::optest::only_meta(reference, "hadamard");
  reference.clear();

  OpCapture capture;
  auto dx = relu.backward(t(rows, cols, x), t(rows, cols, g));
  ASSERT_TRUE(dx);
  ASSERT_EQ(dx->data().size(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(dx->data()[i]), std::bit_cast<std::uint32_t>(routed->data()[i])) << i;
  EXPECT_TRUE(std::signbit(dx->data()[7]) && std::signbit(dx->data()[11]) && dx->data()[11] == 0.0f);
  EXPECT_EQ(op_names(capture), (std::vector<std::string>{"hadamard", "relu_backward"}));
  EXPECT_EQ(tensor::optest::only_meta(capture, "hadamard"), routed_meta);
  const auto meta = tensor::optest::only_with_shape(capture, "relu_backward");
  EXPECT_EQ(tensor::optest::cnt(meta, "active_values"), active);
  EXPECT_EQ(tensor::optest::cnt(meta, "inactive_values"), x.size() - active);
  EXPECT_EQ(tensor::optest::str_of(meta, "mask_backend"), "auto");

  struct Bad {
    const char* name;
    std::vector<std::pair<std::size_t, float>> input, gradient;
    std::string expected;
  };
  // In the first case the gradient's NaN sits at index 3 and the input's inf at 140000, yet the
  // input is reported: all inputs are checked before a gradient failure counts. The second case
  // lists NaN first, but 100001 precedes 120000, so -inf is the answer; the third likewise expects
  // the inf at 60000 over the NaN at 149000.
  const Bad cases[] = {
      {"input after a gradient", {{140000, kInf}}, {{3, kNan}},
       TensorError::non_finite_value("relu_backward_input", kInf).message()},
      {"first input in storage order", {{120000, kNan}, {100001, -kInf}}, {},
       TensorError::non_finite_value("relu_backward_input", -kInf).message()},
      {"first gradient in storage order", {}, {{149000, kNan}, {60000, kInf}},
       TensorError::non_finite_value("relu_backward_grad_output", kInf).message()},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> bx = x, bg = g;
    for (auto [i, v] : c.input) bx[i] = v;
    for (auto [i, v] : c.gradient) bg[i] = v;
    OpCapture failed;
    auto r = relu.backward(t(rows, cols, bx), t(rows, cols, bg));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.expected);
    EXPECT_TRUE(failed.ops().empty());
    EXPECT_TRUE(failed.metas().empty());
  }
}

TEST(Relu, ErrorsComeBeforeAnyEvent) {
  Relu relu;
  struct Case {
    const char* name;
    // Held as a callable so that the layer runs inside the loop, after the capture there has been
    // opened.
    std::function<tensor::Result<Tensor>()> run;
    std::string expected;
  };
  // Two of the backward cases hold several faults to pin the order of the checks: the shape pair
  // carries NaN in both tensors, so shapes are compared before values, and inf in the input wins
  // over NaN in the gradient.
  const Case cases[] = {
      {"forward input", [&] { return relu.forward(t(1, 2, {1, kNan})); },
       TensorError::non_finite_value("relu_input", kNan).message()},
      {"backward shapes", [&] { return relu.backward(t(1, 2, {kNan, 1}), t(2, 1, {kNan, 1})); },
       TensorError::shape_mismatch({1, 2}, {2, 1}).message()},
      {"backward input", [&] { return relu.backward(t(1, 2, {kInf, 1}), t(1, 2, {kNan, 1})); },
       TensorError::non_finite_value("relu_backward_input", kInf).message()},
      {"backward gradient", [&] { return relu.backward(t(1, 2, {1, 1}), t(1, 2, {1, kNan})); },
       TensorError::non_finite_value("relu_backward_grad_output", kNan).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpCapture capture;
    auto r = c.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.expected);
    EXPECT_TRUE(capture.ops().empty());
  }
}

TEST(Gelu, ForwardValuesAndStageLabels) {
  Gelu gelu;
  auto y = gelu.forward(t(1, 3, {0, 1, -1}));
  ASSERT_TRUE(y);
  EXPECT_EQ(y->data()[0], 0.0f);
  // x = 1 gives 0.5 x (1 + tanh(0.79788 x 1.044715)) = 0.841192. For -1 the result is that value
  // minus 1, or -0.158808, since tanh is odd.
  EXPECT_NEAR(y->data()[1], 0.841192f, 1e-6f);
  EXPECT_NEAR(y->data()[2], -0.158808f, 1e-6f);
  struct Case {
    float x;
    std::string expected;
  };
  // The label names the first stage that overflows. 1e20 squared is 1e40, past the
  // single-precision limit of about 3.4e38, and a negative input gives the same +inf; 1e13 squared
  // is 1e26 and still fits, but its cube 1e39 does not.
  const Case cases[] = {
      {1e20f, TensorError::non_finite_value("gelu_square", kInf).message()},
      {-1e20f, TensorError::non_finite_value("gelu_square", kInf).message()},
      {1e13f, TensorError::non_finite_value("gelu_cubic", kInf).message()},
      {kNan, TensorError::non_finite_value("gelu_input", kNan).message()},
  };
  for (const Case& c : cases) {
    auto r = gelu.forward(t(1, 2, {0.5f, c.x}));
    ASSERT_FALSE(r.has_value()) << c.x;
    EXPECT_EQ(r.error().message(), c.expected);
  }
  OpCapture capture;
  // An input without rows succeeds, keeps its 0 x 5 shape and sends no op event, unlike the empty
  // backward pass, which sends one.
  auto empty = gelu.forward(*Tensor::zeros(0, 5));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->shape(), (tensor::Shape{0, 5}));
  EXPECT_TRUE(capture.ops().empty());
}

TEST(Gelu, FallbackDerivativeValues) {
  // At x = 0 the tanh is 0 and the slope's second term has x as a factor, so exactly 0.5 is left.
  EXPECT_EQ(*gelu_backward_value(0.0f, 1.0f), 0.5f);
  EXPECT_NEAR(*gelu_backward_value(1.0f, 1.0f), 1.082964f, 1e-6f);
  EXPECT_NEAR(*gelu_backward_value(1.0f, 2.0f), 2.0f * 1.082964f, 2e-6f);
  // The slope constant is 3 x 0.044715 rounded in single precision.
  EXPECT_EQ(3.0f * 0.044715f, 0.13414499f);
  auto big = gelu_backward_value(1e20f, 1.0f);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), TensorError::non_finite_value("gelu_derivative_square", kInf).message());
}

TEST(Gelu, BackwardOnEveryRouteAndItsFallbacks) {
  Gelu gelu;
  const Tensor x = t(2, 3, {-2, -0.5f, 0, 0.25f, 1, 3});
  const Tensor g = t(2, 3, {1, -1, 0.5f, 2, 1, -0.25f});
  std::vector<float> reference(6);
  for (std::size_t i = 0; i < 6; ++i) reference[i] = *gelu_backward_value(x.data()[i], g.data()[i]);
  // Cleared for the part below, so that a strict setting inherited from the environment can't turn
  // a GPU fallback into an error.
  ScopedEnv strict_off("QUENLITH_STRICT_GPU", std::nullopt);

  for (std::uint8_t route : {std::uint8_t{1}, std::uint8_t{2}}) {
    SCOPED_TRACE(int(route));
    ExecutionContext c;
    c.tensor_util = route;
    // A minimum of 0 keeps the six values here from being too few for the GPU route.
    ScopedEnv threshold("QUENLITH_TENSOR_UTIL_WGPU_MIN_VALUES", "0");
    auto guard = ExecutionContext::enter(c);
    auto dx = gelu.backward(x, g);
    ASSERT_TRUE(dx) << dx.error().message();
    // The tolerance leaves room for a kernel that rounds differently from the scalar function; the
    // CPU fallback further down has to match exactly.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(dx->data()[i], reference[i], 1e-5f) << i;
  }

  // The GPU kernel made to fail: the layer's own CPU derivative, or the
  // failure under strict mode.
  ExecutionContext gpu;
  gpu.tensor_util = 2;
  ScopedEnv threshold("QUENLITH_TENSOR_UTIL_WGPU_MIN_VALUES", "0");
  auto guard = ExecutionContext::enter(gpu);
  // Stays in force to the end of the test, as do the GPU context and the threshold, so the strict
  // and non-strict calls below meet the same failure.
  tensor::ScopedGpuFailure broken("injected kernel failure");
  {
    OpCapture capture;
    auto dx = gelu.backward(x, g);
    ASSERT_TRUE(dx) << dx.error().message();
    EXPECT_EQ(values(*dx), reference);
    EXPECT_EQ(op_names(capture).back(), "gelu_backward");
  }
  for (const char* strict : {"1", "true", "TRUE"}) {
    ScopedEnv on("QUENLITH_STRICT_GPU", strict);
    auto dx = gelu.backward(x, g);
    ASSERT_FALSE(dx.has_value()) << strict;
    EXPECT_EQ(dx.error().kind(), TensorError::Kind::BackendFailure);
  }
  ScopedEnv other("QUENLITH_STRICT_GPU", "yes");
  EXPECT_TRUE(gelu.backward(x, g)) << "only 1, true and TRUE are strict";
}

// The op events and the metadata events (as text) of a capture.
std::vector<std::string> event_texts(const OpCapture& capture) {
  // Op events come first and metadata events after them, so comparing two lists checks the order
  // within each kind but not how the two kinds interleave.
  std::vector<std::string> out;
  for (const auto& e : capture.ops()) out.push_back(e.op + " " + ::testing::PrintToString(e.input));
  for (const auto& m : capture.metas()) out.push_back(m.op + " " + m.data.dump());
  return out;
}

TEST(Gelu, LargeInputsEqualTheStagedFormulaAndTheTanhForm) {
  Gelu gelu;
  // Split over the pool, with a ragged end; every value the staged scalar
  // formula gives, bit for bit, and within 2e-6 (relative above 1) of the
  // tanh form in double precision.
  const Tensor x = *tensor::randn(333, 1001, 0.0f, 4.0f, 3);
  auto y = gelu.forward(x);
  ASSERT_TRUE(y);
  double worst = 0.0;
  for (std::size_t i = 0; i < x.data().size(); ++i) {
    const float v = x.data()[i];
    ASSERT_EQ(std::bit_cast<std::uint32_t>(y->data()[i]), std::bit_cast<std::uint32_t>(*gelu_value(v))) << v;
    const double d = v;
    const double exact = 0.5 * d * (1.0 + std::tanh(0.7978845608028654 * (d + 0.044715 * d * d * d)));
    // Dividing by at least 1 makes the error absolute for small results and relative for large
    // ones: near 8, an error of 8e-6 counts as 1e-6.
    worst = std::max(worst, std::fabs(y->data()[i] - exact) / std::max(1.0, std::fabs(exact)));
  }
  EXPECT_LT(worst, 2e-6);
}

TEST(Gelu, BackwardOnTheCpuRoadEqualsTheTensorOperationWithItsEvents) {
  Gelu gelu;
  const Tensor x = *tensor::randn(257, 1030, 0.0f, 3.0f, 4);
  const Tensor g = *tensor::randn(257, 1030, 0.0f, 1.0f, 5);
  std::vector<std::uint8_t> routes{1};
  // Route 0 leaves the choice of backend open. It joins the comparison only when the automatic GPU
  // route is closed, because this test is about the CPU results and events.
  if (!tensor::detail::gpu_auto_route_open()) routes.push_back(0);
  for (std::uint8_t route : routes) {
    SCOPED_TRACE(int(route));
    ExecutionContext c;
    c.tensor_util = route;
    auto guard = ExecutionContext::enter(c);
    OpCapture want_capture;
    auto want = tensor::gelu_backward_with_backend(x, g, route_backend(route));
    ASSERT_TRUE(want);
    // Turned into text before the layer runs, so the list can't pick up events of the second call.
    const auto want_events = event_texts(want_capture);
    OpCapture capture;
    auto got = gelu.backward(x, g);
    ASSERT_TRUE(got);
    EXPECT_EQ(values(*got), values(*want));
    EXPECT_EQ(event_texts(capture), want_events);
  }
}

TEST(Gelu, TheFirstFailureOfALargeInputIsReported) {
  Gelu gelu;
  const Tensor base = *tensor::randn(500, 300, 0.0f, 1.0f, 6);
  auto with = [&](std::vector<std::pair<std::size_t, float>> changes) {
    std::vector<float> v = values(base);
    for (auto [i, x] : changes) v[i] = x;
    return t(500, 300, std::move(v));
  };
  struct Case {
    const char* name;
    std::function<tensor::Result<Tensor>()> run;
    std::string expected;
  };
  // Input checks cover the whole tensor before a stage result counts, so the NaN at 140000 beats
  // the cubic overflow at index 10, and a bad input at the last index beats a bad gradient at the
  // first. In the last case x = 1 has slope 1.082964, and 1.082964 x 3.3e38 is about 3.57e38,
  // which overflows although both operands are finite.
  const Case cases[] = {
      {"forward: a late square overflows", [&] { return gelu.forward(with({{149000, 1e20f}})); },
       TensorError::non_finite_value("gelu_square", kInf).message()},
      {"forward: an early cubic, a later NaN input", [&] { return gelu.forward(with({{10, 1e13f}, {140000, kNan}})); },
       TensorError::non_finite_value("gelu_input", kNan).message()},
      {"backward: a late input before an early gradient",
       [&] { return gelu.backward(with({{149999, -kInf}}), with({{0, kNan}})); },
       TensorError::non_finite_value("gelu_backward_input", -kInf).message()},
      {"backward: the gradient", [&] { return gelu.backward(base, with({{77000, kInf}})); },
       TensorError::non_finite_value("gelu_backward_grad_output", kInf).message()},
      {"backward: the product overflows", [&] { return gelu.backward(with({{12345, 1.0f}}), with({{12345, 3.3e38f}})); },
       TensorError::non_finite_value("gelu_backward_output", kInf).message()},
  };
  for (std::uint8_t route : {std::uint8_t{0}, std::uint8_t{1}}) {
    ExecutionContext c;
    c.tensor_util = route;
    auto guard = ExecutionContext::enter(c);
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + " route " + std::to_string(route));
      auto r = k.run();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), k.expected);
    }
  }
}

TEST(Gelu, BackwardChecksAndTheEmptyPair) {
  Gelu gelu;
  // The NaN in the input shows that shapes are compared before values.
  auto shapes = gelu.backward(t(1, 2, {kNan, 0}), t(2, 1, {0, 0}));
  ASSERT_FALSE(shapes.has_value());
  EXPECT_EQ(shapes.error(), TensorError::shape_mismatch({1, 2}, {2, 1}));
  auto bad = gelu.backward(t(1, 2, {0, 0}), t(1, 2, {kInf, 0}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), TensorError::non_finite_value("gelu_backward_grad_output", kInf).message());
  OpCapture capture;
  auto empty = gelu.backward(*Tensor::zeros(0, 5), *Tensor::zeros(0, 5));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->shape(), (tensor::Shape{0, 5}));
  EXPECT_EQ(op_names(capture), (std::vector<std::string>{"gelu_backward"}));
}

}  // namespace
}  // namespace qn::nn
