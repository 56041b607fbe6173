#include "runtime/tuner_table.h"
#include "util/child_limits.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "runtime_support.h"

namespace {

using namespace qn::runtime;
using qn::runtime::test::OpCapture;
using qn::runtime::test::PlannerEnv;

TEST(TunerTable, BuiltInTableIsSortedWithSubgroupRowsFirst) {
  const auto& table = generated_tuner_table();
  ASSERT_EQ(table.size(), 5u);
  const std::uint64_t rows_min[] = {0, 256, 512, 512, 1024};
  const bool subgroup[] = {true, true, true, false, false};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(table[i].rows_min, rows_min[i]) << i;
    EXPECT_EQ(table[i].subgroup, subgroup[i]) << i;
  }
  EXPECT_EQ(table[0].rows_max, 255u);
  EXPECT_EQ(table[0].ctile, 128u);  // written under the alternative key "tile"
  EXPECT_EQ(table[4].mode_bottomk, 2u);
  EXPECT_FALSE(table[1].kl.has_value());
  EXPECT_EQ(table[1].k_min, 0u);
  EXPECT_FALSE(table[2].ch.has_value());
}

TEST(TunerTable, ChoosesTheFirstCoveringRow) {
  struct Case {
    std::uint64_t rows, cols, k;
    bool subgroup;
    std::optional<RankOverrides> expected;
  };
  const Case cases[] = {
      // Row 2: its values over the defaults (lanes 8 for k <= 64).
      {300, 2000, 64, true, RankOverrides{128, 8, 0, 512, 512, 2, 1, 0, 0, 0, false}},
      {100, 2000, 200, true, std::nullopt},
      {2000, 100000, 4096, false, RankOverrides{128, 32, 8192, 4096, 4096, 4, 4, 0, 0, 2, true}},
      {2000, 100000, 4096, true, std::nullopt},
      // Row 1 at both ends of its ranges.
      {0, 0, 0, true, RankOverrides{64, 8, 0, 128, 1024, 4, 1, 0, 0, 0, false}},
      {255, 4095, 128, true, RankOverrides{64, 8, 0, 128, 1024, 4, 1, 0, 0, 0, false}},
      {255, 4096, 128, true, std::nullopt},
      {0, 0, 129, true, std::nullopt},
      {1, 1, 1, false, std::nullopt},
      // Row 3 and row 4 with the defaults they leave: kl, ch and use_2ce.
      {512, 4096, 256, true, RankOverrides{256, 32, 0, 1024, 1024, 4, 2, 0, 0, 0, true}},
      {600, 40000, 100, false, RankOverrides{128, 16, 8192, 2048, 2048, 4, 4, 0, 0, 0, true}},
  };
  OpCapture capture;
  for (const auto& c : cases) {
    EXPECT_EQ(wasm_tuner_choice(c.rows, c.cols, c.k, c.subgroup), c.expected)
        << c.rows << " " << c.cols << " " << c.k << " " << c.subgroup;
  }
  const auto ops = capture.ops();
  ASSERT_EQ(ops.size(), std::size(cases));
  EXPECT_EQ(ops[0].op, "wasm_tuner_choice");
  EXPECT_EQ(ops[0].input, (std::vector<std::size_t>{300, 2000, 64}));
  EXPECT_EQ(ops[0].output, (std::vector<std::size_t>{1, 5}));
  EXPECT_EQ(ops[1].output, (std::vector<std::size_t>{0, 5}));
}

TEST(TunerTable, ParsesObjectAndArrayRowsAndRefusesBadOnes) {
  const auto parsed = parse_tuner_table(
      R"([{"sg": false, "rows_min": 5, "cols_max": 10},)"
      R"( [3, null, 1, 2, 0, 9, true, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, false], {"cols_min": 7}]  )");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  ASSERT_EQ(parsed->size(), 3u);
  // Subgroup true before false; the row without a subgroup is compared with
  // the others by rows_min alone (absent counts as 0), so it moves first.
  EXPECT_FALSE((*parsed)[0].rows_min.has_value());
  EXPECT_EQ((*parsed)[0].cols_min, 7u);
  EXPECT_EQ((*parsed)[0].cols_max, UINT64_MAX);
  EXPECT_EQ((*parsed)[1].rows_min, 3u);
  EXPECT_EQ((*parsed)[1].use_2ce, false);
  EXPECT_EQ((*parsed)[1].segments, 10u);
  EXPECT_EQ((*parsed)[1].mode_bottomk, 7u);
  EXPECT_EQ((*parsed)[2].rows_min, 5u);

  const std::string bad[] = {
      R"([{"rows": 1, "rows_min": 2}])",   // one field under both keys
      R"([{"wg": 1, "wg": 2}])",           // a key twice
      R"([{"wg": 4294967296}])",           // outside u32
      R"([{"mk": 256}])",                  // outside a byte
      R"([{"sg": 1}])",                    // not a bool
      R"([{"cols_min": null}])",           // a required bound as null
      R"([[1, 2, 3]])",                    // a short array row
      R"({"rows": 1})",                    // not an array
      R"([] x)",                           // trailing text
      std::string("[]\0 x", 5),            // trailing text after a NUL byte
  };
  for (const std::string& text : bad) {
    const auto r = parse_tuner_table(text);
    EXPECT_FALSE(r.has_value()) << text;
    if (!r) {
      EXPECT_EQ(r.error().display().rfind("WasmTunerError", 0), 0u);
    }
  }
}

TEST(SweetBands, FixedThresholdsWithoutAFile) {
  PlannerEnv env;
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 1}, {1024, 1}, {1025, 2}, {16384, 2}, {16385, 3}};
  for (const auto& [k, band] : cases) EXPECT_EQ(load_sweet_bands("topk", k), band) << k;
}

TEST(SweetBands, FileBandsPerKind) {
  PlannerEnv env;
  env.write_sweet(R"({"topk": {"small": 64, "mid": 512, "large": 4096}, "bottomk": [8, 16, 32], "other": 1})");
  struct Case {
    const char* kind;
    std::uint32_t k, band;
  };
  const Case cases[] = {
      {"topk", 64, 1},     {"topk", 65, 2},       {"topk", 512, 2},    {"topk", 600, 3},
      {"midk", 1025, 2},   {"bottomk", 8, 1},     {"bottomk", 17, 3},  {"TOPK", 600, 1},
      {"fft", 20000, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(load_sweet_bands(c.kind, c.k), c.band) << c.kind << " " << c.k;
  // The file is read afresh on every call.
  env.write_sweet(R"({"topk": {"small": 1000000, "mid": 2000000, "large": 3000000}})");
  EXPECT_EQ(load_sweet_bands("topk", 600), 1u);
}

TEST(SweetBands, AnyProblemFallsBackToTheFixedThresholds) {
  PlannerEnv env;
  const std::string broken[] = {
      "not json",
      R"({"topk": {"small": 64, "mid": 512}})",
      R"({"topk": {"small": 64, "mid": 512, "large": 4294967296}})",
      R"({"topk": {"small": 64, "mid": 512, "large": 4096}, "midk": [1, 2]})",
      R"([1, 2, 3])",
      // Valid bands, then a NUL byte and text that is not JSON.
      std::string(R"({"topk": {"small": 1, "mid": 2, "large": 3}})") + '\0' + "not json",
      std::string(R"({"topk": {"small": 1, "mid": 2, "large": 3}})") + '\0',
  };
  for (const std::string& text : broken) {
    env.write_sweet(text);
    EXPECT_EQ(load_sweet_bands("topk", 600), 1u) << text;
    EXPECT_EQ(load_sweet_bands("topk", 2000), 2u) << text;
  }
  env.write_sweet(R"({"topk": null})");
  EXPECT_EQ(load_sweet_bands("topk", 2000), 2u);
}


// A FIFO or device in the file's place selects the fixed thresholds without
// reading it. Each case runs in a child process that an alarm ends and whose
// memory is bounded, so that a read blocked on the FIFO or never ending on
// the full device fails the test instead of stopping it.
TEST(SweetBandsDeathTest, ANodeInTheFilesPlaceFallsBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    mode_t kind;
    unsigned minor;
  } cases[] = {{"fifo", S_IFIFO, 0}, {"full device", S_IFCHR, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlannerEnv env;
    const std::filesystem::path dir = env.home().path() / ".quenlith";
    std::filesystem::create_directories(dir);
    const std::filesystem::path node = dir / "sweet.json";
    const int made = c.kind == S_IFIFO ? ::mkfifo(node.c_str(), 0600)
                                       : ::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, c.minor));
    if (made != 0) GTEST_SKIP() << "mknod not allowed here";
    const auto in_child = [&] {
      qn::testfs::bound_child_process(20, rlim_t{2} << 30);
      const bool ok = load_sweet_bands("topk", 600) == 1 && load_sweet_bands("topk", 2000) == 2;
      std::error_code ec;
      std::filesystem::remove_all(env.home().path(), ec);  // the child's own home (the test re-runs in it)
      std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(in_child(), ::testing::ExitedWithCode(0), "");
  }
}

// A file larger than the memory the process may take (a sparse file of 3 GiB
// under a 2 GiB address space) selects the fixed thresholds, as any file that
// cannot be used does, instead of failing for lack of memory.
TEST(SweetBandsDeathTest, AFileLargerThanMemoryFallsBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs an address-space cap, which the sanitizers' shadow memory does not allow";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PlannerEnv env;
  env.write_sweet("");
  const std::filesystem::path file = env.home().path() / ".quenlith" / "sweet.json";
  std::filesystem::resize_file(file, std::uintmax_t{3} << 30);
  const auto in_child = [&] {
    qn::testfs::bound_child_process(20, rlim_t{2} << 30);
    bool ok = false;
    try {
      ok = load_sweet_bands("topk", 600) == 1 && load_sweet_bands("topk", 2000) == 2;
    } catch (...) {
    }
    std::error_code ec;
    std::filesystem::remove_all(env.home().path(), ec);  // the child's own home (the test re-runs in it)
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(in_child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
