// The cost of choosing a GPU matmul tile: the measurement sweep must not run
// full 1024 x 1024 x 1024 sample products on a device that needs seconds
// for each (a software adapter), or the first large product waits for
// dozens of them.
#include <gtest/gtest.h>

#include "tensor/gpu_test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tensor/gpu/matmul.h"
#include "tensor/gpu/tile_store.h"
#include "tensor/gpu/wgpu_dense.h"
#include "util/env.h"

namespace {

namespace wd = qn::tensor::wgpu_dense;
using wd::MatmulTileConfig;

// On a software adapter one 256 x 256 x 256 product takes a tenth of a
// second or more, so the sweep over 1024-sized tuning samples measures on
// smaller samples: each dimension divided by the same power of two.
TEST(GpuTuningCost, SlowDeviceMeasuresOnSmallerSamples) {
  QN_REQUIRE_GPU();
  auto ctx = *wd::context();
  if (!ctx->adapter_info.is_software) GTEST_SKIP() << "not a software adapter";
  struct Case {
    std::size_t rows, inner, cols;
  } cases[] = {{1024, 1024, 1024}, {2000, 1024, 1500}, {1024, 4096, 64}};
  for (const Case& c : cases) {
    const auto tune = wd::matmul_tune_context(c.rows, c.inner, c.cols);
    const wd::TuningSample full{tune.sample_rows, tune.sample_inner, tune.sample_cols};
    const wd::TuningSample got = wd::matmul_tuning_sample(*ctx, tune, MatmulTileConfig{16, 16, 16});
    const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.inner) + "x" + std::to_string(c.cols);
    EXPECT_LE(got.rows * 2, full.rows) << what;
    EXPECT_LE(got.inner * 2, full.inner) << what;
    std::uint64_t divisor = 1;
    while (divisor < 16 && (full.rows + divisor - 1) / divisor != got.rows) divisor *= 2;
    EXPECT_EQ(got, (wd::TuningSample{(full.rows + divisor - 1) / divisor, (full.inner + divisor - 1) / divisor,
                                     std::max<std::uint64_t>(1, (full.cols + divisor - 1) / divisor)}))
        << what << ": every dimension divided by " << divisor;
  }
}

// Run in a child process by the next test: tunes the tile of a
// 1024 x 1024 x 1024 product into an empty store.
TEST(GpuTuningCost, DISABLED_TuneLargestBucket) {
  QN_REQUIRE_GPU();
  auto ctx = *wd::context();
  const MatmulTileConfig tile = wd::select_matmul_tile(*ctx, 1024, 1024, 1024);
  EXPECT_TRUE(wd::tile_fits_device(*ctx, tile));
  const auto path = qn::util::env_get("QUENLITH_AUTOTUNE_STORE");
  ASSERT_TRUE(path);
  auto stored = qn::tensor::kernel_store::best_tile_config(*path, wd::gpu_matmul_key(*ctx, 1024, 1024, 1024),
                                                           wd::matmul_tune_context(1024, 1024, 1024), std::nullopt);
  ASSERT_TRUE(stored) << "the winner is recorded";
  EXPECT_EQ(*stored, tile);
}

// Tuning the largest sample bucket returns in bounded time. Before, a
// software adapter ran 48 full-size sample products (about a quarter of an
// hour); the child is stopped after two minutes.
TEST(GpuTuningCost, LargestBucketTunesWithoutHanging) {
  QN_REQUIRE_GPU();
  char buf[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  const auto dir = std::filesystem::temp_directory_path() / ("qn_tuning_cost_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string log = (dir / "child.log").string();
  const std::string cmd = "env -u QUENLITH_AUTOTUNE QUENLITH_AUTOTUNE_STORE=" +
                          qn::test::shell_quote((dir / "kernels.json").string()) + " timeout -s KILL 120 " +
                          qn::test::shell_quote(std::string(buf, static_cast<std::size_t>(n))) +
                          " --gtest_also_run_disabled_tests --gtest_filter='GpuTuningCost.DISABLED_TuneLargestBucket'"
                          " > " + qn::test::shell_quote(log) + " 2>&1";
  const int status = std::system(cmd.c_str());
  std::string out;
  if (FILE* f = std::fopen(log.c_str(), "r")) {
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, got);
    std::fclose(f);
  }
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was stopped (status " << status << "):\n" << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("[autotune] key="), std::string::npos) << "the shape was tuned:\n" << out;
}

}  // namespace
