/*
 * Exercises the execution context of a thread: what the static readers answer with and without
 * one, how entering and leaving contexts nests, and how tensor_util_route turns a requested code
 * and an element count into a final code. Codes 0 and 1 pass through unchanged, while code 2 is
 * weighed against a threshold read from an environment variable and falls back to 1 below it. A
 * guard returned by enter keeps its context installed, so each test holds its guard for as long as
 * its expectations need it. The last test checks the codes chosen for a device kind.
 */
#include "nn/module/execution.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tensor/kernels/cpu_pool.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using tensor::optest::ScopedEnv;

constexpr const char* kVar = "QUENLITH_TENSOR_UTIL_WGPU_MIN_VALUES";

ExecutionContext with_route(std::uint8_t tensor_util) {
  ExecutionContext c;
  c.tensor_util = tensor_util;
  return c;
}

TEST(ExecutionContext, ReadersAnswerNeutrallyWithoutAContext) {
  // The test needs a bare thread: a context left installed by an earlier test would change the
  // answers below, so it stops here.
  ASSERT_FALSE(ExecutionContext::current().has_value());
  EXPECT_EQ(ExecutionContext::backend_label(), "auto");
  EXPECT_EQ(ExecutionContext::route(), 0);
  EXPECT_EQ(ExecutionContext::lhs_transpose_hint(), 0);
  EXPECT_EQ(ExecutionContext::prepacked_matmul_hint(), 0);
  ScopedEnv env(kVar, "0");  // would send everything to the GPU if it were read
  for (std::size_t count : {std::size_t{0}, std::size_t{1023}, std::size_t{1024}, std::numeric_limits<std::size_t>::max()})
    EXPECT_EQ(tensor_util_route(count), 0) << count;
}

TEST(ExecutionContext, ReadersReturnTheInstalledFields) {
  ExecutionContext c;
  // The four fields get different values, so a reader that returned the wrong field would be
  // noticed.
  c.layer_norm = 2;
  c.tensor_util = 1;
  c.matmul = 3;
  c.prepacked_matmul = 4;
  auto guard = ExecutionContext::enter(c);
  EXPECT_EQ(ExecutionContext::backend_label(), "wgpu");
  EXPECT_EQ(ExecutionContext::route(), 1);
  EXPECT_EQ(ExecutionContext::lhs_transpose_hint(), 3);
  EXPECT_EQ(ExecutionContext::prepacked_matmul_hint(), 4);
  EXPECT_EQ(ExecutionContext::current(), c);
  c.layer_norm = 1;
  // A second context on top of the first. The guards are destroyed in reverse order of
  // declaration, which unwinds the contexts from the inside out.
  auto inner = ExecutionContext::enter(c);
  EXPECT_EQ(ExecutionContext::backend_label(), "cpu");
}

TEST(ExecutionContext, CpuAndAutoRequestsPassThroughForEveryCount) {
  ScopedEnv env(kVar, "0");
  for (std::uint8_t code : {std::uint8_t{0}, std::uint8_t{1}}) {
    // The guard ends with the loop body, so code 1 is tested on its own and not nested inside code
    // 0.
    auto guard = ExecutionContext::enter(with_route(code));
    for (std::size_t count : {std::size_t{0}, std::size_t{5}, std::size_t{1} << 30})
      EXPECT_EQ(tensor_util_route(count), code) << int(code) << " " << count;
  }
}

TEST(ExecutionContext, GpuRequestsFollowTheThresholdVariable) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t threshold;
  };
  // Accepted is one optional plus followed by decimal digits whose value fits 64 bits; leading
  // zeros do no harm, so 27 zeros and "12" give 12. Anything else falls back to 1024, including
  // spaces, signs alone and 18446744073709551616, which is one too large and is neither wrapped
  // nor clamped.
  const Case cases[] = {
      {std::nullopt, 1024},
      {"", 1024},
      {"+2048", 2048},
      {"2048", 2048},
      {"0", 0},
      {"-5", 1024},
      {"+", 1024},
      {"-", 1024},
      {"++5", 1024},
      {" 64", 1024},
      {"64 ", 1024},
      {"1e3", 1024},
      {"0x10", 1024},
      {"99999999999999999999", 1024},
      {"18446744073709551616", 1024},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {std::string(27, '0') + "12", 12},
      {"\xff\xfe", 1024},
  };
  auto guard = ExecutionContext::enter(with_route(2));
  for (const Case& c : cases) {
    const std::string label = c.value ? "'" + *c.value + "'" : "unset";
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(tensor_util_wgpu_min_values(), c.threshold) << label;
    // No count lies below a threshold of 0, and 0 - 1 would wrap to the largest value. For 1024,
    // the count 1023 gives 1 and 1024 itself gives 2.
    if (c.threshold > 0) {
      EXPECT_EQ(tensor_util_route(static_cast<std::size_t>(c.threshold - 1)), 1) << label;
    }
    // Where size_t is narrower than 64 bits, the cast would cut the largest threshold down to
    // another number.
    if (c.threshold <= std::numeric_limits<std::size_t>::max()) {
      EXPECT_EQ(tensor_util_route(static_cast<std::size_t>(c.threshold)), 2) << label;
    }
  }
}

TEST(ExecutionContext, ThresholdIsReadAnewOnEveryCall) {
  auto guard = ExecutionContext::enter(with_route(2));
  ScopedEnv env(kVar, "100");
  EXPECT_EQ(tensor_util_route(99), 1);
  // The same count crosses over under the same guard: 99 is below 100 but not below 50. A
  // threshold cached at the first call or on entering would still answer 1.
  qn::util::env_set(kVar, "50");
  EXPECT_EQ(tensor_util_route(99), 2);
}

TEST(ExecutionContext, GuardsRestoreLikeAStackAndExactlyOnce) {
  ExecutionContext a = with_route(1);
  ExecutionContext b = with_route(2);
  {
    auto ga = ExecutionContext::enter(a);
    auto gb = ExecutionContext::enter(b);
    EXPECT_EQ(ExecutionContext::route(), 2);
    // Guards are handed back innermost first, so each restore uncovers the context entered just
    // before it.
    ExecutionContext::restore(std::move(gb));
    EXPECT_EQ(ExecutionContext::route(), 1);
    ExecutionContext::restore(std::move(ga));
    EXPECT_FALSE(ExecutionContext::current().has_value());
  }
  // Destroying spent or moved-from guards restores nothing more.
  EXPECT_FALSE(ExecutionContext::current().has_value());

  // The optional lets the test choose the moment at which this guard is destroyed.
  std::optional<ExecutionContextGuard> outer(ExecutionContext::enter(a));
  {
    auto gb = ExecutionContext::enter(b);
    // The duty to restore moves along with the guard; gb still reaches its destructor at the end
    // of the block but has nothing left to undo.
    ExecutionContextGuard moved(std::move(gb));
    moved.release();
    EXPECT_EQ(ExecutionContext::route(), 1);
    auto gc = ExecutionContext::enter(with_route(0));
    gc.release();
    gc.release();  // a second release must not restore a stale context
    EXPECT_EQ(ExecutionContext::route(), 1);
  }
  EXPECT_EQ(ExecutionContext::route(), 1);
  outer.reset();  // unrestored guard: destruction restores
  EXPECT_FALSE(ExecutionContext::current().has_value());
}

TEST(ExecutionContext, AContextIsInvisibleOnOtherThreads) {
  ScopedEnv env(kVar, "0");
  auto guard = ExecutionContext::enter(with_route(2));
  // 99 is not a route used here, so it would show that the thread never wrote its answer.
  std::uint8_t seen = 99;
  std::string label;
  std::thread([&] {
    seen = tensor_util_route(4096);
    label = std::string(ExecutionContext::backend_label());
  }).join();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(label, "auto");

  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::pair<bool, std::uint8_t>> answers;  // (on the caller, route)
  // Chunks may run on the caller or on pool threads at the same time, hence the lock around the
  // vector. Which thread gets which chunk is not fixed, so each answer is judged by the thread
  // that gave it.
  tensor::for_each_chunk(64, 1 << 20, 1, [&](std::size_t, std::size_t) {
    const std::uint8_t r = tensor_util_route(4096);
    std::lock_guard lock(mutex);
    answers.emplace_back(std::this_thread::get_id() == caller, r);
  });
  ASSERT_FALSE(answers.empty());
  for (const auto& [on_caller, r] : answers) EXPECT_EQ(r, on_caller ? 2 : 0);
}

TEST(ExecutionContext, TrainerContextsFollowTheDeviceKind) {
  struct Case {
    runtime::BackendKind kind;
    // The expected layer_norm code also serves for attention and softmax below.
    std::uint8_t layer_norm, tensor_util;
  };
  const Case cases[] = {
      {runtime::BackendKind::Cpu, 1, 1},
      {runtime::BackendKind::Wgpu, 0, 2},
      {runtime::BackendKind::Cuda, 0, 0},
      {runtime::BackendKind::Hip, 0, 0},
      {runtime::BackendKind::Mps, 0, 0},
  };
  for (const Case& c : cases) {
    const runtime::DeviceCaps caps = runtime::DeviceCaps::for_backend(c.kind);
    const ExecutionContext ctx = ExecutionContext::for_device(caps);
    const char* label = runtime::backend_label(c.kind).data();
    EXPECT_EQ(ctx.device, caps) << label;
    EXPECT_EQ(ctx.layer_norm, c.layer_norm) << label;
    EXPECT_EQ(ctx.attention, c.layer_norm) << label;
    EXPECT_EQ(ctx.softmax, c.layer_norm) << label;
    EXPECT_EQ(ctx.tensor_util, c.tensor_util) << label;
    EXPECT_EQ(ctx.matmul, 0) << label;
    EXPECT_EQ(ctx.prepacked_matmul, 0) << label;
  }
}

}  // namespace
}  // namespace qn::nn
