/*
 * These tests drive the autopilot through its cycle: build_context makes a feature vector, suggest
 * picks one arm per group, and report feeds measurements back, updates smoothed statistics,
 * publishes an event and rewrites a profile file under HOME. A report belongs to the suggestion
 * before it, so the tests call suggest first. HOME is pointed at a temporary directory wherever a
 * report is made, which keeps the real profile out of reach. Failures to write the profile must
 * not disturb the results in memory.
 */
#include "runtime/autopilot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <fstream>
#include <sstream>

#include "plugin/bus.h"
#include "plugin/event.h"
#include "plugin/registry.h"
#include "runtime_support.h"

namespace {

using namespace qn::runtime;
using qn::runtime::test::ScopedEnv;
using qn::runtime::test::TempDir;
using qn::tensor::MetaValue;

// The default key contains a space, so its profile is stored as mlp_v2.prof, the name that the
// tests below look for. The single group "tile" has two arms, and the tests expect a fresh runtime
// to pick t256.
Autopilot make(AutopilotMode mode, std::size_t dim = 8, std::string key = "mlp v2") {
  BlackCatConfig c;
  c.groups["tile"] = ArmGroup::make({"t256", "t512"}, dim, false);
  c.dim = 2;
  return Autopilot(BlackCatRuntime(std::move(c)), std::move(key), dim, DeviceCaps::for_backend(BackendKind::Wgpu),
                   mode);
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// home_ has to be declared before home_env_: members are initialized in declaration order, and the
// environment override reads the directory's path.
class AutopilotHome : public ::testing::Test {
 protected:
  AutopilotHome() : home_env_("HOME", home_.path().string()) {}
  std::filesystem::path profile(const char* name) const { return home_.path() / ".quenlith" / "profile.d" / name; }
  TempDir home_;
  ScopedEnv home_env_;
};

// The vector opens with eight fixed features, and the extras fill what is left of the dimension.
// With 10 slots, 7 and 9 fit and 11 is dropped; with 5 slots even the fixed part is cut; without
// extras the rest is padded with 0.
TEST(Autopilot, ContextFromShapeAndDevice) {
  const Autopilot ap = make(AutopilotMode::Auto, 10);
  EXPECT_EQ(ap.build_context(4, 8, 2, {{"a", 7.0}, {"b", 9.0}, {"c", 11.0}}, 0.5),
            (std::vector<double>{1, 4, 8, 2, 32.0 / 1024, 256.0 / 4096, 0.5, 1, 7, 9}));
  const Autopilot small = make(AutopilotMode::Auto, 5);
  EXPECT_EQ(small.build_context(4, 8, 2, {}, 0.5), (std::vector<double>{1, 4, 8, 2, 32.0 / 1024}));
  const Autopilot wide = make(AutopilotMode::Auto, 10);
  EXPECT_EQ(wide.build_context(1, 1, 1, {}, 0.0).size(), 10u);
  EXPECT_EQ(wide.build_context(1, 1, 1, {}, 0.0)[9], 0.0);
}

// Replacement works on bytes, not characters, so the two-byte letter in the third case becomes two
// underscores. Different keys can therefore share a file name.
TEST(Autopilot, ProfileFileNames) {
  EXPECT_EQ(profile_file_name("mlp v2"), "mlp_v2.prof");
  EXPECT_EQ(profile_file_name("!?."), "___.prof");
  EXPECT_EQ(profile_file_name("\xC3\xA9t\xC3\xA9"), "__t__.prof");
  EXPECT_EQ(profile_file_name(""), ".prof");
}

TEST_F(AutopilotHome, ReportsSmoothAndRewriteTheProfile) {
  Autopilot ap = make(AutopilotMode::Auto);
  EXPECT_EQ(ap.suggest(ap.build_context(1, 2, 3, {}, 0.0)), (std::map<std::string, std::string>{{"tile", "t256"}}));
  // All statistics start at 0, and a field that is 0 takes the reported value unsmoothed, so this
  // report sets memory to 100 and the retry rate to 0.5.
  ap.report({0.0, 100.0, 0.5, {}});
  // A step time of exactly 0 keeps the next report raw.
  EXPECT_EQ(ap.step_ms_p50, 0.0f);
  EXPECT_EQ(ap.mem_mb_p95, 100.0f);
  // Each field decides for itself: the step time is still 0 and takes 20 as it is, while memory
  // blends to 0.9 * 100 + 0.1 * 200 = 110 and the retry rate to 0.45.
  ap.report({20.0, 200.0, 0.0, {}});
  EXPECT_EQ(ap.step_ms_p50, 20.0f);
  EXPECT_FLOAT_EQ(ap.mem_mb_p95, 0.9f * 100.0f + 0.1f * 200.0f);
  EXPECT_FLOAT_EQ(ap.retry_rate, 0.9f * 0.5f);
  EXPECT_EQ(ap.chosen, ap.suggestions);
  EXPECT_EQ(read(profile("mlp_v2.prof")),
            "step_ms_p50=20.000000\nmem_mb_p95=110.000000\nretry_rate=0.450000\nchosen.tile=t256\n");
  EXPECT_EQ(ap.runtime.steps, 2u);
  // No temporary file is left beside the profile.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(profile("").parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// The fresh pick for "tile" wins over the earlier t512, while "merge", which the runtime has no
// group for, is carried over from the earlier choices.
TEST_F(AutopilotHome, HintModeFillsMissingGroupsFromEarlierChoices) {
  Autopilot ap = make(AutopilotMode::Hint);
  ap.chosen = {{"tile", "t512"}, {"merge", "warp"}};
  const auto s = ap.suggest(ap.build_context(1, 1, 1, {}, 0.0));
  EXPECT_EQ(s, (std::map<std::string, std::string>{{"merge", "warp"}, {"tile", "t256"}}));
}

// The first suggest runs in Auto mode so that a pick is pending when the mode changes; the report
// must still leave steps, statistics and disk alone.
TEST_F(AutopilotHome, OffModeIsInert) {
  Autopilot ap = make(AutopilotMode::Auto);
  ap.suggest(ap.build_context(1, 1, 1, {}, 0.0));
  ap.mode = AutopilotMode::Off;
  EXPECT_TRUE(ap.suggest(ap.build_context(1, 1, 1, {}, 0.0)).empty());
  ap.report({5.0, 5.0, 5.0, {}});
  EXPECT_EQ(ap.runtime.steps, 0u);
  EXPECT_EQ(ap.step_ms_p50, 0.0f);
  EXPECT_FALSE(std::filesystem::exists(profile("mlp_v2.prof")));
}

// HOME names a regular file, so no profile directory can be created beneath it. The statistics and
// the step count must still advance, and the file must keep its content.
TEST(Autopilot, AnUnwritableHomeKeepsTheInMemoryResults) {
  TempDir dir;
  const auto file = dir.write("not-a-dir", "x");
  ScopedEnv home("HOME", file.string());
  Autopilot ap = make(AutopilotMode::Auto);
  ap.suggest(ap.build_context(1, 1, 1, {}, 0.0));
  ap.report({12.0, 3.0, 0.0, {}});
  EXPECT_EQ(ap.step_ms_p50, 12.0f);
  EXPECT_EQ(ap.runtime.steps, 1u);
  EXPECT_EQ(read(file), "x");
}

TEST_F(AutopilotHome, EventsCarryTheirObjects) {
  auto& bus = qn::plugin::PluginRegistry::global().event_bus();
  std::vector<std::pair<std::string, MetaValue>> seen;
  // The bus is global and the listener holds a reference to the local vector, so it has to be
  // removed before the test returns. Unsubscribing ahead of the first ASSERT ensures this even
  // when that check fails.
  const auto id = bus.subscribe("AutopilotReport", qn::plugin::make_listener([&](const qn::plugin::PluginEvent& e) {
    const auto* custom = std::get_if<qn::plugin::PluginEvent::Custom>(&e.value);
    if (custom && e.json_payload()) seen.push_back({custom->event_type, *e.json_payload()});
  }));
  Autopilot ap = make(AutopilotMode::Hint, 8, "k");
  ap.suggest(ap.build_context(1, 1, 1, {}, 0.0));
  ap.report({10.0, 20.0, 0.0, {{"loss_var", 0.5}}});
  bus.unsubscribe("AutopilotReport", id);
  ASSERT_EQ(seen.size(), 1u);
  const MetaValue& d = seen[0].second;
  EXPECT_EQ(d.find("profile_key")->as_string(), "k");
  EXPECT_EQ(d.find("mode")->as_string(), "Hint");
  EXPECT_EQ(d.find("picks")->dump(), R"({"tile":"t256"})");
  EXPECT_EQ(d.find("metrics")->dump(),
            R"({"extra":{"loss_var":0.5},"mem_peak_mb":20.0,"retry_rate":0.0,"step_time_ms":10.0})");
  EXPECT_EQ(d.find("profile")->dump(), R"({"mem_mb_p95":20.0,"retry_rate":0.0,"step_ms_p50":10.0})");
  EXPECT_DOUBLE_EQ(d.find("reward")->as_float(), ap.runtime.last_reward);
}


// A FIFO or device in the profile's place is left alone: writing a FIFO
// would wait for a reader. The report keeps its results in memory. Each case
// runs in a child process that an alarm ends, so that a blocked write fails
// the test instead of stopping it.
TEST(AutopilotDeathTest, ANodeInTheProfilesPlaceIsLeftAlone) {
  // In this style the child starts the test program afresh and runs this test again up to the
  // death check, instead of continuing from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    mode_t kind;
  } cases[] = {{"fifo", S_IFIFO}, {"null device", S_IFCHR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ScopedEnv home_env("HOME", home.path().string());
    const std::filesystem::path node = autopilot_profile_dir() / "mlp_v2.prof";
    const int made =
        c.kind == S_IFIFO ? ::mkfifo(node.c_str(), 0600) : ::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3));
    // Creating a device node usually needs privileges. The FIFO case comes first, so it has
    // already run when the test is skipped here.
    if (made != 0) GTEST_SKIP() << "mknod not allowed here";
    const auto in_child = [&] {
      ::alarm(20);
      Autopilot ap = make(AutopilotMode::Auto);
      ap.suggest(ap.build_context(1, 1, 1, {}, 0.0));
      ap.report({12.0, 3.0, 0.0, {}});
      struct stat st {};
      // lstat doesn't follow links, so the type check notices if the node was replaced by a
      // regular file or a symbolic link.
      bool ok = ap.step_ms_p50 == 12.0f && ::lstat(node.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == c.kind;
      // Nothing was written into the node: a FIFO holds no bytes for a reader.
      if (c.kind == S_IFIFO) {
        // O_NONBLOCK lets the open return although no writer exists; reading an empty FIFO without
        // a writer then gives 0 rather than waiting.
        const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK);
        char byte;
        ok = ok && fd >= 0 && ::read(fd, &byte, 1) == 0;
        if (fd >= 0) ::close(fd);
      }
      std::size_t entries = 0;
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(node.parent_path())) ++entries;
      // The node must be the sole entry, which also rules out a leftover temporary file.
      ok = ok && entries == 1;
      std::error_code ec;
      std::filesystem::remove_all(home.path(), ec);  // the child's own home (the test re-runs in it)
      // _Exit skips destructors, so TempDir would not clean up in the child; that is why the
      // directory is removed by hand first. The exit code carries the combined result to the
      // parent.
      std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(in_child(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
