/*
 * Checks backend selection around the GPU: labels, the strict flag, error classification, the
 * finite-value search, and what each operation does when its GPU path fails, is absent or works.
 * The operation tests share one table of closures that run an operation on a requested backend and
 * flatten the result, so one loop covers matrices, in-place updates and scalars. Scoped objects
 * set the environment variable, override strictness, inject a GPU failure or capture the reported
 * operations, and their nesting decides what each run sees. An injected failure makes the GPU look
 * available, which lets the fallback tests run on machines without one.
 */
#include "tensor/backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "op_capture.h"
#include "tensor/elementwise.h"
#include "tensor/gpu/wgpu_dense.h"
#include "tensor/layout_ops.h"
#include "tensor/reduce.h"

namespace {

using namespace qn::tensor;
using namespace optest;

constexpr const char* kStrict = "QUENLITH_STRICT_GPU";

TEST(Backend, RequestLabels) {
  EXPECT_STREQ(tensor_backend_label(TensorBackend::Auto), "auto");
  EXPECT_STREQ(tensor_backend_label(TensorBackend::Cpu), "cpu");
  EXPECT_STREQ(tensor_backend_label(TensorBackend::Wgpu), "wgpu");
  EXPECT_STREQ(matmul_backend_label(MatmulBackend::Auto), "auto");
  EXPECT_STREQ(matmul_backend_label(MatmulBackend::Dense), "faer");
  EXPECT_STREQ(matmul_backend_label(MatmulBackend::CpuSimd), "simd");
  EXPECT_STREQ(matmul_backend_label(MatmulBackend::Naive), "naive");
  EXPECT_STREQ(matmul_backend_label(MatmulBackend::Wgpu), "wgpu");
}

TEST(Backend, StrictFlagAcceptsExactlyThreeSpellings) {
  struct Case {
    std::optional<std::string> value;
    bool strict;
  };
  // Only "1", "true" and "TRUE" switch strictness on. Mixed case, surrounding spaces, longer
  // numbers, an empty value and an unset variable all leave it off, with no trimming or case
  // folding.
  const Case cases[] = {
      {"1", true},       {"true", true},   {"TRUE", true},  {"True", false}, {"tRUE", false},
      {" 1", false},     {"true ", false}, {"0", false},    {"", false},     {"yes", false},
      {"false", false},  {"11", false},    {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "'" + *c.value + "'" : std::string("unset"));
    ScopedEnv env(kStrict, c.value);
    EXPECT_EQ(strict_gpu_flag(), c.strict);
  }
}

// The environment says strict throughout, so each false reading below can only come from a scoped
// override. Overrides nest: the inner one wins, and its end brings back the outer one rather than
// the environment value.
TEST(Backend, ScopedStrictnessHoldsOnTheCallingThreadOnly) {
  ScopedEnv env(kStrict, "1");
  {
    ScopedStrictGpu relaxed(false);
    EXPECT_FALSE(strict_gpu_flag());
    bool other_thread_strict = false;
    // The new thread has no override of its own and reads the variable, which is "1". Joining
    // before the check makes the plain bool safe to read.
    std::thread([&] { other_thread_strict = strict_gpu_flag(); }).join();
    EXPECT_TRUE(other_thread_strict);
    {
      ScopedStrictGpu strict(true);
      EXPECT_TRUE(strict_gpu_flag());
    }
    EXPECT_FALSE(strict_gpu_flag());
  }
  EXPECT_TRUE(strict_gpu_flag());
  // The overrides sit on top of the variable and leave its value as it was.
  EXPECT_EQ(qn::util::env_get(kStrict), "1");
}

TEST(Backend, StrictFallbackErrorText) {
  // The detail goes in parentheses inside the text, and message() then puts the backend label in
  // front of that text.
  TensorError e = strict_fallback_error("scale", "device lost");
  EXPECT_EQ(e.kind(), TensorError::Kind::BackendFailure);
  EXPECT_STREQ(e.label(), "wgpu");
  EXPECT_EQ(e.text(), "scale wgpu path failed (device lost); fallback disabled");
  EXPECT_EQ(e.message(), "wgpu backend failure: scale wgpu path failed (device lost); fallback disabled");
}

TEST(Backend, GpuUnavailableTests) {
  struct Case {
    const char* text;
    bool unavailable;
  };
  // The marker phrases are found anywhere in the text, as the "context:" and "prefix" rows show,
  // and letter case matters: "No suitable" with a capital does not match.
  const Case cases[] = {
      {"no suitable WGPU adapter", true},
      {"context: failed to initialize WGPU (vulkan)", true},
      {"prefix WGPU backend not available", true},
      {"No suitable WGPU adapter", false},
      {"device lost", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_gpu_unavailable_message(c.text), c.unavailable);
    EXPECT_EQ(is_gpu_unavailable_error(TensorError::backend_failure("wgpu", c.text)), c.unavailable);
    // The phrase alone is not enough. The error must also be a backend failure whose label is
    // exactly "wgpu", so the same text under "cpu", as a generic error, or under "wgpu_dense"
    // below does not count as an unavailable GPU.
    EXPECT_FALSE(is_gpu_unavailable_error(TensorError::backend_failure("cpu", c.text)));
    EXPECT_FALSE(is_gpu_unavailable_error(TensorError::generic(c.text)));
  }
  EXPECT_FALSE(is_gpu_unavailable_error(TensorError::backend_failure("wgpu_dense", "no suitable WGPU adapter")));
}

TEST(Backend, FirstNonFiniteFindsTheEarliestOffender) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float fmax = std::numeric_limits<float>::max();
  const float denorm = std::numeric_limits<float>::denorm_min();
  struct Case {
    std::size_t n;
    std::vector<std::pair<std::size_t, float>> bad;  // position, value
    std::optional<std::size_t> first;
  };
  const Case cases[] = {
      {0, {}, std::nullopt},
      {5, {}, std::nullopt},
      {3000, {}, std::nullopt},
      {3, {{0, inf}}, 0},
      {3, {{2, -inf}}, 2},
      {3000, {{1500, nan}, {2900, inf}}, 1500},
      {3000, {{2999, -nan}}, 2999},
      // Large spans are searched in blocks on the pool: the earliest of
      // several offending blocks wins, also when a later block is found first.
      {300001, {}, std::nullopt},
      {300001, {{300000, inf}}, 300000},
      {300001, {{290000, nan}, {20000, -inf}, {16385, inf}}, 16385},
      {1 << 20, {{(1 << 20) - 1, nan}, {5, inf}}, 5},
  };
  for (const auto& c : cases) {
    // The background uses the largest finite values, of both signs, and the smallest denormals.
    // They must all pass as finite: a shortcut that added values up would overflow to infinity and
    // report an offender that isn't there.
    std::vector<float> v(c.n, fmax);
    for (std::size_t i = 0; i < c.n; i += 7) v[i] = (i % 2) ? -denorm : -fmax;
    // Written after the background so that the bad values survive. The pairs need not be in
    // ascending order: {290000, 20000, 16385} must still give 16385.
    for (auto [pos, value] : c.bad) v[pos] = value;
    SCOPED_TRACE(c.n);
    EXPECT_EQ(first_non_finite_index(v), c.first);
    auto status = check_finite("label_x", v);
    // A status with a value means success, so it must be present exactly when no offender is
    // expected.
    EXPECT_EQ(status.has_value(), !c.first.has_value());
    if (!status) {
      EXPECT_STREQ(status.error().label(), "label_x");
      // f0() carries the offending value. Only its NaN-ness is compared, because a NaN never
      // equals itself.
      EXPECT_EQ(std::isnan(status.error().f0()), std::isnan(v[*c.first]));
    }
  }
  EXPECT_FALSE(check_finite("f", nan).has_value());
  EXPECT_TRUE(check_finite("f", -fmax).has_value());
}

TEST(Backend, InjectedFailureIsScopedAndNests) {
  EXPECT_FALSE(injected_gpu_failure().has_value());
  // With nothing injected, availability is simply that of the real GPU context, whichever way that
  // turns out on this machine.
  EXPECT_EQ(gpu_context_available(), wgpu_dense::is_available());
  {
    ScopedGpuFailure outer("outer");
    // An injected failure counts as an available context, so operations go on to try the GPU path
    // and hit the failure there.
    EXPECT_TRUE(gpu_context_available());
    {
      ScopedGpuFailure inner("inner");
      EXPECT_EQ(injected_gpu_failure(), "inner");
    }
    // Ending the inner scope restores the outer message instead of clearing the injection.
    EXPECT_EQ(injected_gpu_failure(), "outer");
  }
  EXPECT_FALSE(injected_gpu_failure().has_value());
}

// Every operation with a GPU path, run with one request; the result flattened.
struct GpuOpCase {
  // The name used in the strict error text and in the captured operation. It can differ from the
  // kernel's suffix: "squared_l2_norm" runs the "sum_squares" kernel.
  const char* op;
  const char* kernel;  // GPU kernel label of the op's GPU metadata
  std::function<Result<std::vector<float>>(TensorBackend)> run;
};

std::vector<float> flat(const Tensor& t) { return optest::values(t); }

// The closures capture the inputs by value, so the returned cases stay valid after the local
// tensors here are gone, and every run starts from the same data.
std::vector<GpuOpCase> gpu_op_cases() {
  // Mixed signs make relu and sum_abs change the data; with only positive values both could pass
  // by doing nothing special.
  const Tensor a = make(2, 3, {1, -2, 3, -4, 5, -6});
  const Tensor b = make(2, 3, {0.5f, 0.25f, 2, 4, -1, 1});
  const std::vector<float> row{1, 2, 3};
  auto tensor_result = [](Result<Tensor> r) -> Result<std::vector<float>> {
    if (!r) return fail(r.error());
    return flat(*r);
  };
  return {
      {"add", "tensor_util.add", [=](TensorBackend be) { return tensor_result(add_with_backend(a, b, be)); }},
      {"sub", "tensor_util.sub", [=](TensorBackend be) { return tensor_result(sub_with_backend(a, b, be)); }},
      {"hadamard", "tensor_util.hadamard", [=](TensorBackend be) { return tensor_result(hadamard_with_backend(a, b, be)); }},
      {"scale", "tensor_util.scale", [=](TensorBackend be) { return tensor_result(scale_with_backend(a, be, 1.5f)); }},
      {"relu", "tensor_util.relu", [=](TensorBackend be) { return tensor_result(relu_with_backend(a, be)); }},
      {"mul_row", "tensor_util.mul_row", [=](TensorBackend be) { return tensor_result(mul_row_with_backend(a, row, be)); }},
      {"row_affine", "tensor_util.row_affine",
       [=](TensorBackend be) { return tensor_result(row_affine_with_backend(a, row, row, be)); }},
      {"project_to_poincare", "tensor_util.project_to_poincare",
       [=](TensorBackend be) { return tensor_result(project_to_poincare_with_backend(a, be, -1.0f)); }},
      {"transpose", "tensor_util.transpose", [=](TensorBackend be) { return tensor_result(transpose_with_backend(a, be)); }},
      {"add_scaled", "tensor_util.add_scaled",
       [=](TensorBackend be) -> Result<std::vector<float>> {
         // The in-place operations write to their first argument, so each run works on a fresh
         // copy and the captured input stays the same for the next backend.
         Tensor self = a;
         if (auto s = add_scaled_with_backend(self, b, be, 2.0f); !s) return fail(s.error());
         return flat(self);
       }},
      {"add_row_inplace", "tensor_util.add_row",
       [=](TensorBackend be) -> Result<std::vector<float>> {
         Tensor self = a;
         if (auto s = add_row_inplace_with_backend(self, row, be); !s) return fail(s.error());
         return flat(self);
       }},
      {"sum_axis0", "tensor_util.sum_axis0", [=](TensorBackend be) { return sum_axis0_with_backend(a, be); }},
      {"sum_axis0_scaled", "tensor_util.sum_axis0_scaled", [=](TensorBackend be) { return sum_axis0_scaled_with_backend(a, be, 0.5f); }},
      {"sum_abs", "tensor_util.sum_abs",
       [=](TensorBackend be) -> Result<std::vector<float>> {
         auto r = sum_abs_with_backend(a, be);
         if (!r) return fail(r.error());
         // Scalars become a one-element vector so that the loops can compare every operation in
         // the same way.
         return std::vector<float>{*r};
       }},
      {"squared_l2_norm", "tensor_util.sum_squares",
       [=](TensorBackend be) -> Result<std::vector<float>> {
         auto r = squared_l2_norm_with_backend(a, be);
         if (!r) return fail(r.error());
         return std::vector<float>{*r};
       }},
  };
}

// In strict mode the error must reach the caller with the operation's name and the injected text,
// and the failed attempt must leave neither an operation nor metadata behind. All three accepted
// spellings are tried against every operation.
TEST(GpuFallback, StrictModeTurnsAGpuFailureIntoABackendFailure) {
  const char* kError = "injected dispatch failure";
  for (const char* value : {"1", "true", "TRUE"}) {
    ScopedEnv env(kStrict, value);
    for (const auto& c : gpu_op_cases()) {
      SCOPED_TRACE(std::string(c.op) + " strict=" + value);
      OpCapture capture;
      ScopedGpuFailure failure(kError);
      auto r = c.run(TensorBackend::Wgpu);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), strict_fallback_error(c.op, kError));
      EXPECT_TRUE(capture.ops().empty());
      EXPECT_TRUE(capture.metas().empty());
    }
  }
}

TEST(GpuFallback, WithoutStrictModeTheCpuResultCarriesTheFallback) {
  const char* kError = "injected dispatch failure";
  for (const char* value : {"0", "True", "yes"}) {
    ScopedEnv env(kStrict, std::string(value));
    for (const auto& c : gpu_op_cases()) {
      SCOPED_TRACE(std::string(c.op) + " strict=" + value);
      // The reference run comes before the capture opens, so the count of one below belongs to the
      // Wgpu request alone.
      auto cpu = c.run(TensorBackend::Cpu);
      ASSERT_TRUE(cpu.has_value());
      OpCapture capture;
      // The immediately called lambda limits the injection to this one run, while the capture
      // outside it stays open for the checks.
      Result<std::vector<float>> r = [&] {
        ScopedGpuFailure failure(kError);
        return c.run(TensorBackend::Wgpu);
      }();
      ASSERT_TRUE(r.has_value());
      // Compared without a tolerance: the fallback must give exactly the values of a direct CPU
      // request.
      EXPECT_EQ(*r, *cpu);
      ASSERT_EQ(capture.ops().size(), 1u);
      EXPECT_EQ(capture.ops()[0].op, c.op);
      MetaValue meta = capture.single_meta();
      // "backend" names what did the work and "requested_backend" what the caller asked for, so a
      // fallback shows up as the two differing.
      EXPECT_EQ(optest::str_of(meta, "backend"), "cpu");
      EXPECT_EQ(optest::str_of(meta, "requested_backend"), "wgpu");
      const MetaValue* fb = meta.find("fallback");
      ASSERT_NE(fb, nullptr);
      // The comparison is on the dumped text, so key order counts too: from, message, reason, to.
      EXPECT_EQ(fb->dump(), std::string(R"({"from":"wgpu","message":")") + kError +
                                R"(","reason":"runtime_unavailable","to":"cpu"})");
    }
  }
}

// Strictness plus an injected failure acts as a tripwire: an operation that touched the GPU path
// would return an error instead of a result. Auto therefore has to resolve to the CPU for these
// small inputs, and no fallback entry may appear, since nothing was tried and failed.
TEST(GpuFallback, AutoAndCpuNeverTryTheGpu) {
  ScopedEnv env(kStrict, "1");
  for (const auto& c : gpu_op_cases()) {
    SCOPED_TRACE(c.op);
    ScopedGpuFailure failure("must not be reached");
    for (TensorBackend be : {TensorBackend::Auto, TensorBackend::Cpu}) {
      OpCapture capture;
      auto r = c.run(be);
      ASSERT_TRUE(r.has_value());
      MetaValue meta = capture.single_meta();
      EXPECT_EQ(optest::str_of(meta, "requested_backend"), tensor_backend_label(be));
      EXPECT_FALSE(meta.contains("fallback"));
    }
  }
}

TEST(GpuFallback, StrictModeWithoutAGpuStillComputesOnTheCpu) {
  // No failure is injected in this test because an injection would make a context look available.
  // The case needs a machine that really has none.
  if (wgpu_dense::is_available()) GTEST_SKIP() << "a GPU context is available here";
  ScopedEnv env(kStrict, "1");
  for (const auto& c : gpu_op_cases()) {
    SCOPED_TRACE(c.op);
    auto cpu = c.run(TensorBackend::Cpu);
    auto r = c.run(TensorBackend::Wgpu);
    // Strict mode rejects a GPU run that failed, not a GPU that is absent: the request is served
    // by the CPU and succeeds.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, *cpu);
  }
}

TEST(GpuPath, ResultsMatchTheCpuAndReportTheKernel) {
  if (!wgpu_dense::is_available()) GTEST_SKIP() << "no GPU context on this machine";
  // Strict mode keeps this test honest: a failing kernel gives an error here, where otherwise the
  // CPU fallback would match the reference trivially.
  ScopedEnv env(kStrict, "1");
  for (const auto& c : gpu_op_cases()) {
    SCOPED_TRACE(c.op);
    auto cpu = c.run(TensorBackend::Cpu);
    OpCapture capture;
    auto gpu = c.run(TensorBackend::Wgpu);
    ASSERT_TRUE(gpu.has_value()) << gpu.error().message();
    ASSERT_EQ(gpu->size(), cpu->size());
    // GPU arithmetic may round differently, so values are compared within 1e-5 rather than exactly
    // as in the fallback tests.
    for (std::size_t i = 0; i < cpu->size(); ++i) EXPECT_NEAR((*gpu)[i], (*cpu)[i], 1e-5f) << i;
    ASSERT_EQ(capture.ops().size(), 1u);
    MetaValue meta = capture.single_meta();
    // The backend that ran is reported as "wgpu_dense", while the request keeps its own label
    // "wgpu".
    EXPECT_EQ(optest::str_of(meta, "backend"), "wgpu_dense");
    EXPECT_EQ(optest::str_of(meta, "requested_backend"), "wgpu");
    EXPECT_EQ(optest::str_of(meta, "kernel"), c.kernel);
    EXPECT_FALSE(meta.contains("fallback"));
  }
}

}  // namespace
