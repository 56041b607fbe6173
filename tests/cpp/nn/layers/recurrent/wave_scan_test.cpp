/*
 * Checks a scan layer, a sequence convolution whose output passes through a wave gate and yields
 * its last gated group, and a stack that averages several scans. The scan is compared with the
 * shared float64 reference. Its forward stores what backward needs, and one backward, even a
 * failed one, uses that up, so calls must come in pairs. The stack is compared with separately
 * built scans of equal parameters, and its events are checked for order.
 */
#include "nn/layer_test_support.h"
#include "nn/layers/recurrent/wave_scan.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/layers/recurrent/wave_reference.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using namespace test;
using tensor::optest::pattern;

WaveScan scan(const char* name, std::size_t dilation = 1, std::size_t hidden = 3) {
  // As the reference assumes, the curvature is -1. Kernel 2, stride 1 and padding 1 are fixed,
  // leaving the dilation and hidden size to vary.
  auto s = WaveScan::create(name, 2, hidden, 2, 1, -1.0f, 1.0f, 1, dilation);
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

std::vector<double> scan_reference(const WaveScan& s, const std::vector<double>& x, std::size_t batch) {
  return test::gated_last_position(s.conv(), s.gate(), s.hidden(), x, batch);
}

TEST(WaveScan, ForwardRegroupsWithoutTransposeAndTheGradientMatches) {
  WaveScan s = scan("ws");
  const std::size_t batch = 2, len = 4;
  const Tensor x = t(batch, 2 * len, pattern(batch * 2 * len, 2.0f));
  auto h = s.forward(x);
  ASSERT_TRUE(h);
  std::vector<double> xd(x.data().begin(), x.data().end());
  // Three channels of 5 steps form a row of 15 values, cut into 5 groups of 3 as they lie. The
  // last group is entries 12 to 14, which are steps 2 to 4 of the last channel, not the last step
  // of each channel; a transpose would give different numbers.
  const auto want = scan_reference(s, xd, batch);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(h->data()[i], want[i], 1e-6) << i;

  const std::vector<float> gf = pattern(batch * 3, 0.5f);
  // Backward takes no input tensor and relies on what forward stored.
  auto dx = s.backward(t(batch, 3, gf), 1.0f);
  ASSERT_TRUE(dx);
  const auto numeric = test::central_gradient([&](const std::vector<double>& v) { return scan_reference(s, v, batch); },
                                              xd, gf);
  test::expect_gradient_matches(dx->data(), numeric);
  // The cache was consumed.
  auto again = s.backward(t(batch, 3, gf), 1.0f);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), TensorError::empty_input("wave_scan_cache"));
}

TEST(WaveScan, ConstructionAndShapeErrors) {
  EXPECT_EQ(WaveScan::create("w", 0, 3, 2, 1, -1, 1, 0, 1).error(), TensorError::invalid_dimensions(1, 3));
  EXPECT_EQ(WaveScan::create("w", 2, 0, 2, 1, -1, 1, 0, 1).error(), TensorError::invalid_dimensions(2, 1));
  // Kernel, stride and dilation are zeroed one at a time and share one error, unlike the two sizes
  // above, whose errors keep the other size.
  for (auto [k, stride, dil] : {std::tuple{0, 1, 1}, std::tuple{2, 0, 1}, std::tuple{2, 1, 0}})
    EXPECT_EQ(WaveScan::create("w", 2, 3, k, stride, -1, 1, 0, dil).error(), TensorError::invalid_dimensions(1, 0));
  EXPECT_EQ(WaveScan::create("w", 2, 3, 2, 1, 1.0f, 1, 0, 1).error().kind(), TensorError::Kind::NonHyperbolicCurvature);
  WaveScan s = scan("ws");
  EXPECT_EQ(s.conv().weight().name(), "ws::conv::weight");
  EXPECT_EQ(s.gate().gate().name(), "ws::gate::gate");
  EXPECT_EQ(s.forward(t(1, 3, {1, 2, 3})).error(), TensorError::shape_mismatch({1, 3}, {1, 2}));
  // Zero columns divide evenly by two channels, so the check for whole channels would accept them;
  // an empty sequence needs its own refusal.
  EXPECT_EQ(s.forward(*Tensor::zeros(2, 0)).error(), TensorError::invalid_dimensions(2, 0));
  // batch x steps above 1024 reaches the gate's guard.
  auto big = s.forward(*Tensor::zeros(300, 2 * 4));
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().message().find("wave_gate_forward_in"), std::string::npos);
  ASSERT_TRUE(s.forward(t(1, 4, {1, 2, 3, 4})));
  EXPECT_EQ(s.backward(t(2, 3, std::vector<float>(6, 0)), 1.0f).error(), TensorError::shape_mismatch({2, 3}, {1, 3}));
  EXPECT_FALSE(s.has_cache()) << "a failed backward loses the cache";
  // The cache is already gone, yet the error is about the NaN scale, so the scale is checked
  // before the cache.
  EXPECT_EQ(s.backward(t(1, 3, {0, 0, 0}), NAN).error().kind(), TensorError::Kind::NonFiniteValue);
}

TEST(WaveScanStack, MeansForwardAndSumsScaledBackward) {
  EXPECT_EQ(WaveScanStack::create({}).error(), TensorError::empty_input("wave_scan_stack"));
  {
    std::vector<WaveScan> mixed;
    mixed.push_back(scan("a", 1, 8));
    mixed.push_back(scan("b", 1, 6));
    // The error carries the hidden size of the first scan, 8, which the others must share.
    EXPECT_EQ(WaveScanStack::create(std::move(mixed)).error(), TensorError::invalid_dimensions(8, 0));
  }
  const Tensor x = t(2, 8, pattern(16, 1.5f));
  const Tensor g = t(2, 3, pattern(6, 0.5f));
  std::vector<WaveScan> four, singles;
  // With 4 inputs and padding 1, dilations 1 to 4 leave 5, 4, 3 and 2 steps. Every scan still
  // returns 2 x 3 values, so they can be averaged.
  for (std::size_t d = 1; d <= 4; ++d) {
    four.push_back(scan("s", d));
    singles.push_back(scan("s", d));
  }
  WaveScanStack stack = *WaveScanStack::create(std::move(four));
  std::vector<std::string> order;
  // The results must outlive the capture's block, so they start as failures and are assigned
  // inside it.
  tensor::Result<Tensor> mean = tensor::fail(TensorError::generic("not run"));
  tensor::Result<Tensor> grad = mean;
  {
    // The block ends the capture before the single scans run; their events would otherwise mix
    // with the stack's.
    OpCapture capture;
    mean = stack.forward(x);
    grad = stack.backward(x, g);
    for (const auto& e : capture.ops())
      if (e.op.rfind("wave_", 0) == 0) order.push_back(e.op);
  }
  ASSERT_TRUE(mean && grad);
  std::vector<float> want(6, 0.0f);
  std::vector<float> sum(16, 0.0f);
  for (WaveScan& s : singles) {
    auto h = s.forward(x);
    ASSERT_TRUE(h);
    // A quarter is 1 / 4 for the four scans. The same factor is handed to each single backward,
    // whose results are then summed without further scaling.
    for (std::size_t i = 0; i < 6; ++i) want[i] += 0.25f * h->data()[i];
    auto d = s.backward(g, 0.25f);
    ASSERT_TRUE(d);
    for (std::size_t i = 0; i < 16; ++i) sum[i] += d->data()[i];
  }
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(mean->data()[i], want[i], 1e-6f) << i;
  for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR(grad->data()[i], sum[i], 1e-6f) << i;
  // Scan events in scan order before the stack's, each gate's before its scan's.
  std::vector<std::string> expected;
  // Each pass gives 4 * 2 + 1 = 9 events.
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), {"wave_gate_forward", "wave_scan_forward"});
  expected.push_back("wave_scan_stack_forward");
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), {"wave_gate_backward", "wave_scan_backward"});
  expected.push_back("wave_scan_stack_backward");
  EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace qn::nn
