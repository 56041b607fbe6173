// Parameter accumulation and steps under a context that routes tensor
// utilities to the GPU: large tensors run the GPU kernels (CPU when no adapter
// can be had) and agree with the CPU result; small ones stay on the CPU.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/module/execution.h"
#include "nn/module/parameter.h"
#include "tensor/backend.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using tensor::Tensor;
using tensor::optest::OpCapture;
using tensor::optest::pattern;
using tensor::optest::str_of;

// 1024 by 1024 gives 1048576 values, far above the default routing threshold of 1024 that the last
// test stays below.
constexpr std::size_t kSide = 1024;

// The result is dereferenced without a check, so v must hold exactly side * side values.
Tensor square(std::vector<float> v, std::size_t side) { return *Tensor::from_vec(side, side, std::move(v)); }

// Gives one entry per matching op in capture order, so comparing against a list checks how many
// ops ran as well as where each one ran.
std::vector<std::string> backends_of(const OpCapture& capture, const char* op) {
  std::vector<std::string> out;
  for (const auto& m : capture.metas())
    if (m.op == op) out.push_back(str_of(m.data, "backend"));
  return out;
}

// The tolerance is absolute up to magnitude 1 and relative above it: a wanted 0.5 allows 1e-6, a
// wanted 4 allows 4e-6. Mismatches are counted first, so a bad kernel gives one failure line
// rather than up to a million.
void expect_close(std::span<const float> got, std::span<const float> want) {
  ASSERT_EQ(got.size(), want.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (std::fabs(got[i] - want[i]) > 1e-6f * std::max(1.0f, std::fabs(want[i]))) ++bad;
  EXPECT_EQ(bad, 0u) << "values differing from the CPU result";
}

ExecutionContext gpu_context() {
  ExecutionContext c;
  c.tensor_util = 2;
  return c;
}

TEST(ParameterGpuRoute, PlainAccumulationAndStepOfALargeParameter) {
  tensor::optest::ScopedEnv env("QUENLITH_TENSOR_UTIL_WGPU_MIN_VALUES", std::nullopt);
  const std::size_t n = kSide * kSide;
  const Tensor value = square(pattern(n, 1.0f), kSide);
  std::vector<float> g1 = pattern(n, 0.5f), g2 = pattern(n, 0.25f);
  std::reverse(g2.begin(), g2.end());
  const float lr = 0.125f;

  Parameter cpu("w", value);
  ASSERT_TRUE(cpu.accumulate(square(g1, kSide)));
  ASSERT_TRUE(cpu.accumulate(square(g2, kSide)));
  // Copied out before the step, because apply_step clears the gradient it has used.
  const std::vector<float> cpu_sum(cpu.gradient()->data().begin(), cpu.gradient()->data().end());
  ASSERT_TRUE(cpu.apply_step(lr));

  // The expected backend follows the machine, so the test also holds where no adapter exists.
  const bool gpu = tensor::gpu_context_available();
  const std::string expected = gpu ? "wgpu_dense" : "cpu";
  Parameter routed("w", value);
  OpCapture capture;
  // Entered only after the reference parameter has finished, so the routing applies to the second
  // parameter alone; the guard holds until the test ends.
  auto guard = ExecutionContext::enter(gpu_context());
  ASSERT_TRUE(routed.accumulate(square(g1, kSide)));
  ASSERT_TRUE(routed.accumulate(square(g2, kSide)));
  expect_close(routed.gradient()->data(), cpu_sum);
  ASSERT_TRUE(routed.apply_step(lr));
  expect_close(routed.value().data(), cpu.value().data());
  // Three calls give two events: the first accumulation has no gradient to add to, while the
  // second accumulation and the step each emit one add_scaled.
  EXPECT_EQ(backends_of(capture, "add_scaled"), (std::vector<std::string>{expected, expected}))
      << (gpu ? "adapter present" : "no adapter");
  for (float x : routed.gradient()->data()) ASSERT_EQ(x, 0.0f);
}

TEST(ParameterGpuRoute, HypergradAccumulationOfALargeParameter) {
  tensor::optest::ScopedEnv env("QUENLITH_TENSOR_UTIL_WGPU_MIN_VALUES", std::nullopt);
  const std::size_t n = kSide * kSide;
  const Tensor value = square(std::vector<float>(n, 0.0f), kSide);
  const Tensor g = square(pattern(n, 0.5f), kSide);

  Parameter cpu("w", value);
  // Attached before accumulating, since the hypergradient is filled by the accumulate call itself.
  ASSERT_TRUE(cpu.attach_hypergrad(-1.0f, 0.01f));
  ASSERT_TRUE(cpu.accumulate(g));

  Parameter routed("w", value);
  ASSERT_TRUE(routed.attach_hypergrad(-1.0f, 0.01f));
  OpCapture capture;
  auto guard = ExecutionContext::enter(gpu_context());
  ASSERT_TRUE(routed.accumulate(g));
  expect_close(routed.hypergrad()->gradient(), cpu.hypergrad()->gradient());
  std::vector<std::string> kernels;
  for (const auto& m : capture.metas())
    if (m.op == "hypergrad_accumulate_wave") kernels.push_back(str_of(m.data, "backend"));
  // One accumulation must run the kernel exactly once, so a repeated run fails here too.
  EXPECT_EQ(kernels, (std::vector<std::string>{tensor::gpu_context_available() ? "wgpu_dense" : "cpu"}));
}

TEST(ParameterGpuRoute, SmallParametersStayOnTheCpu) {
  tensor::optest::ScopedEnv env("QUENLITH_TENSOR_UTIL_WGPU_MIN_VALUES", std::nullopt);
  const std::size_t side = 31;  // 961 values, below the default threshold of 1024
  Parameter p("w", square(pattern(side * side, 1.0f), side));
  OpCapture capture;
  auto guard = ExecutionContext::enter(gpu_context());
  ASSERT_TRUE(p.accumulate(square(pattern(side * side, 0.5f), side)));
  ASSERT_TRUE(p.accumulate(square(pattern(side * side, 0.5f), side)));
  ASSERT_TRUE(p.apply_step(0.1f));
  // Expects the CPU with or without an adapter, as size alone decides here.
  EXPECT_EQ(backends_of(capture, "add_scaled"), (std::vector<std::string>{"cpu", "cpu"}));
}

}  // namespace
}  // namespace qn::nn
