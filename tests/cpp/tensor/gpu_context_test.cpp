// The process-wide GPU context: sharing, creation failures (shader and
// pipeline errors, missing optional kernels), the adapter-less road and the
// routing decision for software adapters.
//
// Tests that need a fresh process (no context created yet, or hidden
// drivers) run this executable again with a filter on a DISABLED_ child test;
// the child's exit status is the verdict.
#include <gtest/gtest.h>

#include "tensor/gpu_test_support.h"

#include <cxxabi.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tensor/gpu/context.h"
#include "tensor/gpu/shaders.h"
#include "tensor/gpu/wgpu_dense.h"
#include "tensor/gpu/wgpu_loader.h"
#include "tensor/gpu/wgpu_testing.h"
#include "util/env.h"
#include "util/fork_while_busy.h"
#include "util/temp_dir.h"

namespace {

namespace wd = qn::tensor::wgpu_dense;
using Values = std::vector<float>;

using qn::test::kHideGpuDrivers;
using qn::test::run_self_child;

// ---- forks ---------------------------------------------------------------------

// A child forked after the GPU was opened is marked so, and its exit ends
// before the drivers' exit handlers. The handler that ends it used to be
// registered in the child, by the fork handler: where another thread of the
// parent held the lock of the exit handlers at the fork (registering one, a
// driver loading, say), that registration waited for ever. Here the other
// threads keep that lock busy, scanning a long handler list.
void NoExitHandler(void*) {}
int handler_owner, other_owner;
TEST(GpuFork, AChildForkedWhileTheExitHandlersAreBusyIsMarked) {
  if (!wd::context()) GTEST_SKIP() << "no GPU adapter";
  for (int i = 0; i < 20000; ++i) abi::__cxa_atexit(NoExitHandler, nullptr, &handler_owner);
  const std::string failure = qn::testfs::fork_while_busy([] { abi::__cxa_finalize(&other_owner); },
                                                          [] { return wd::gpu_inherited_across_fork(); });
  EXPECT_EQ(failure, "");
}

// ---- the adapter-less road ----------------------------------------------------

TEST(GpuNoAdapter, HiddenDriversGiveTheUnavailableRoad) {
  auto [status, output] = run_self_child("GpuNoAdapterChild.DISABLED_Run", kHideGpuDrivers);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(GpuNoAdapterChild, DISABLED_Run) {
  wd::testing::set_negative_cache_interval_ms(60000);
  const auto before = wd::testing::adapter_request_count();
  auto first = wd::context();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "no suitable WGPU adapter");
  // High performance, low power, then the forced fallback adapter.
  EXPECT_EQ(wd::testing::adapter_request_count() - before, 3u);

  // Within the interval the answer is reused without new adapter requests.
  EXPECT_FALSE(wd::is_available());
  EXPECT_FALSE(wd::auto_routing_allowed());
  EXPECT_FALSE(wd::supports_layer_norm(2, 2));
  EXPECT_FALSE(wd::supports_fused_attention(1, 2, 2));
  EXPECT_FALSE(wd::supports_row_softmax(2, 2));
  EXPECT_FALSE(wd::adapter_summary().has_value());
  EXPECT_FALSE(wd::softmax_variant_report().has_value());
  auto add = wd::add(Values{1, 2}, Values{3, 4}, 1, 2);
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().message, "no suitable WGPU adapter");
  auto norm = wd::layer_norm(Values{1, 2}, std::nullopt, Values{1, 1}, Values{0, 0}, 1e-5f, 1, 2);
  ASSERT_FALSE(norm);
  EXPECT_EQ(norm.error().message, "no suitable WGPU adapter");
  EXPECT_EQ(wd::testing::adapter_request_count() - before, 3u);

  // Once the interval is over the three requests are made again.
  wd::testing::set_negative_cache_interval_ms(0);
  EXPECT_FALSE(wd::context());
  EXPECT_EQ(wd::testing::adapter_request_count() - before, 6u);
}

TEST(GpuNoAdapter, MissingLibraryReadsAsNoAdapter) {
  auto [status, output] = run_self_child("GpuMissingLibraryChild.DISABLED_Run",
                                    "QUENLITH_WGPU_LIB=/nonexistent/libwgpu_native.so");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(GpuMissingLibraryChild, DISABLED_Run) {
  auto ctx = wd::context();
  ASSERT_FALSE(ctx);
  EXPECT_TRUE(ctx.error().message.starts_with("no suitable WGPU adapter: wgpu-native library not found"))
      << ctx.error().message;
  EXPECT_EQ(wd::testing::adapter_request_count(), 0u);
}

// A library path that names a FIFO (directly, or as the library inside a
// named directory) is refused as not a regular file instead of opened: the
// open would wait for a writer for ever. The child's time limit only bounds
// that wait; the child must finish on its own.
TEST(GpuNoAdapter, LibraryPathThatIsNoRegularFileIsRefused) {
  qn::testfs::TempDir dir;
  const std::string fifo = dir.file("libwgpu_native.so");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir.path().string()}) {
    auto [status, output] = run_self_child("GpuFifoLibraryChild.DISABLED_Run",
                                           "QUENLITH_WGPU_LIB='" + path + "' QN_FIFO_PATH='" + fifo + "' timeout 120");
    EXPECT_EQ(status, 0) << path << "\n" << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << path << "\n" << output;
  }
}

TEST(GpuFifoLibraryChild, DISABLED_Run) {
  auto ctx = wd::context();
  ASSERT_FALSE(ctx);
  const std::string fifo = qn::util::env_get("QN_FIFO_PATH").value_or("");
  EXPECT_EQ(ctx.error().message,
            "no suitable WGPU adapter: wgpu-native library not found (" + fifo + ": not a regular file)");
  EXPECT_EQ(wd::testing::adapter_request_count(), 0u);
}

// ---- sharing --------------------------------------------------------------

TEST(GpuContext, EveryCallerSharesOneContext) {
  QN_REQUIRE_GPU();
  auto a = wd::context();
  auto b = wd::context();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_TRUE(wd::is_available());
  EXPECT_EQ((*a)->tensor_util_pipelines.size(), 43u);
  EXPECT_EQ((*a)->zeros_buffer(), (*b)->zeros_buffer());
  EXPECT_NE((*a)->zeros_buffer(), (*a)->zero_scales_buffer());
  auto summary = wd::adapter_summary();
  ASSERT_TRUE(summary);
  EXPECT_FALSE(summary->name.empty());
}

TEST(GpuContext, ConcurrentFirstUseInAFreshProcess) {
  QN_REQUIRE_GPU();
  auto [status, output] = run_self_child("GpuConcurrentChild.DISABLED_Run", "QN_GPU_CHILD=1");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(GpuConcurrentChild, DISABLED_Run) {
  constexpr int kThreads = 4;
  std::vector<std::shared_ptr<wd::WgpuDenseContext>> seen(kThreads);
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto ctx = wd::context();
      if (!ctx) {
        results[t] = ctx.error().message;
        return;
      }
      seen[t] = *ctx;
      // Keep several kinds of work in flight from every thread at once.
      const float f = static_cast<float>(t + 1);
      for (int round = 0; round < 10; ++round) {
        auto scaled = wd::scale(Values{1, 2, 3}, 1, 3, f);
        auto sums = wd::sum_axis0(Values{1, 2, 3, 4}, 2, 2);
        auto product = wd::matmul_fused(Values{1, 2}, Values{f}, Values{0.5f}, 2, 1, 1, false);
        const bool ok = scaled && *scaled == Values{f, 2 * f, 3 * f} && sums && *sums == Values{4, 6} && product &&
                        *product == Values{f + 0.5f, 2 * f + 0.5f};
        if (!ok) {
          results[t] = "bad";
          return;
        }
      }
      results[t] = "ok";
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], "ok") << t;
  // Afterwards every call receives the one stored context, which is one of
  // those the threads built.
  auto stored = wd::context();
  ASSERT_TRUE(stored);
  EXPECT_EQ(wd::context()->get(), stored->get());
  bool among = false;
  for (auto& s : seen) among |= s.get() == stored->get();
  EXPECT_TRUE(among);
}

// ---- creation failures ------------------------------------------------------

struct SourceOverride {
  std::string label;
  SourceOverride(std::string l, std::string wgsl) : label(std::move(l)) {
    wd::testing::set_shader_source_override(label, std::move(wgsl));
  }
  ~SourceOverride() { wd::testing::set_shader_source_override(label, std::nullopt); }
};

TEST(GpuContext, FreshBuildReportsRequiredKernelFailures) {
  QN_REQUIRE_GPU();
  const std::string broken = "fn main( {";
  // Valid WGSL without the entry point the pipeline asks for.
  const std::string no_entry = "@compute @workgroup_size(1) fn other() {}";
  std::string util_without_last(wd::shaders::tensor_util());
  util_without_last.replace(util_without_last.find("fn wave_gate_backward("), 22, "fn wave_gate_renamed(");
  struct Case {
    std::string label, wgsl, want_prefix;
  } cases[] = {
      {"qn.tensor.wgpu_dense.tensor_util", broken, "WGSL parse error (qn.tensor.wgpu_dense.tensor_util): "},
      {"qn.tensor.wgpu_dense.tensor_util", util_without_last,
       "WGPU pipeline error (qn.tensor.wgpu_dense.tensor_util.wave_gate_backward): "},
      {"qn.tensor.wgpu_dense.layer_norm", broken, "WGSL parse error (qn.tensor.wgpu_dense.layer_norm): "},
      {"qn.tensor.wgpu_dense.layer_norm", no_entry, "WGPU pipeline error (qn.tensor.wgpu_dense.layer_norm): "},
      {"qn.tensor.wgpu_dense.fused_gelu_back", broken, "WGSL parse error (qn.tensor.wgpu_dense.fused_gelu_back): "},
      {"qn.tensor.wgpu_dense.reduce_db", no_entry, "WGPU pipeline error (qn.tensor.wgpu_dense.reduce_db): "},
  };
  for (const Case& c : cases) {
    SourceOverride override_source(c.label, c.wgsl);
    auto report = wd::testing::build_fresh_context();
    ASSERT_TRUE(report.error.has_value()) << c.want_prefix;
    EXPECT_TRUE(report.error->starts_with(c.want_prefix)) << *report.error;
    EXPECT_GT(report.error->size(), c.want_prefix.size()) << "the API's message follows the label";
  }
  // The stored context is untouched by the failed builds.
  auto scaled = wd::scale(Values{1, -2}, 1, 2, 2.0f);
  ASSERT_TRUE(scaled) << scaled.error().message;
  EXPECT_EQ(*scaled, (Values{2, -4}));
}

TEST(GpuContext, FusedAttentionIsOptional) {
  QN_REQUIRE_GPU();
  {
    auto report = wd::testing::build_fresh_context();
    ASSERT_FALSE(report.error) << *report.error;
    EXPECT_EQ(report.tensor_util_pipelines, 43u);
  }
  SourceOverride override_source("qn.tensor.wgpu_dense.fused_attention.shader", "not wgsl at all");
  auto report = wd::testing::build_fresh_context();
  ASSERT_FALSE(report.error) << *report.error;
  EXPECT_FALSE(report.has_fused_attention);
}

TEST(GpuContext, AttentionReportsAMissingKernel) {
  QN_REQUIRE_GPU();
  auto [status, output] = run_self_child("GpuAttentionMissingChild.DISABLED_Run", "QN_GPU_CHILD=1");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(GpuAttentionMissingChild, DISABLED_Run) {
  wd::testing::set_shader_source_override("qn.tensor.wgpu_dense.fused_attention.shader", "not wgsl at all");
  ASSERT_TRUE(wd::is_available());
  EXPECT_FALSE(wd::supports_fused_attention(1, 1, 1));
  const Values one = {1.0f};
  auto r = wd::fused_attention(1.0f, one, one, one, 1, 1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "fused attention kernel unavailable on this device");
}

// ---- routing of software adapters ---------------------------------------------

TEST(GpuContext, SoftwareAdaptersNeedExplicitPermissionForAutoRouting) {
  QN_REQUIRE_GPU();
  auto summary = wd::adapter_summary();
  ASSERT_TRUE(summary);
  const auto saved = qn::util::env_get("QUENLITH_WGPU_ALLOW_SOFTWARE");
  struct Case {
    std::optional<std::string> value;
    bool software_allowed;
  } cases[] = {{std::nullopt, false}, {"0", false}, {"true", false}, {"1", true}};
  for (const Case& c : cases) {
    if (c.value) {
      qn::util::env_set("QUENLITH_WGPU_ALLOW_SOFTWARE", *c.value);
    } else {
      qn::util::env_unset("QUENLITH_WGPU_ALLOW_SOFTWARE");
    }
    const bool want = summary->is_software ? c.software_allowed : true;
    EXPECT_EQ(wd::auto_routing_allowed(), want) << (c.value ? *c.value : "<unset>");
    // Explicit requests use the adapter either way.
    EXPECT_TRUE(wd::is_available());
  }
  if (saved) {
    qn::util::env_set("QUENLITH_WGPU_ALLOW_SOFTWARE", *saved);
  } else {
    qn::util::env_unset("QUENLITH_WGPU_ALLOW_SOFTWARE");
  }
}

}  // namespace
