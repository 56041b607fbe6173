/*
 * Drives a sensor hub through registration, calibration, smoothing and fusing, and compares
 * results, stored channel state and exact error texts. The hub remembers filter values and last
 * readings between calls, so the order of calls within a test is part of what it checks. Times are
 * passed in as offsets from one fixed instant, which makes ages exact and spares the tests any
 * waiting. Several failure cases also look at the channel map afterwards, because a rejected call
 * must leave it as it was.
 */
#include "kits/robotics/sensor_fusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qn::robotics::Payload;
using qn::robotics::RoboticsError;
using qn::robotics::SensorFusionHub;
using qn::robotics::WallClock;

// NaN fails every ordered comparison, so a range check written as x <= 0 || x > 1 would let it
// through; the smoothing row below pins its rejection.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const WallClock::time_point kT0 = WallClock::time_point(1'700'000'000s);

TEST(SensorFusionHub, RegistrationChecksInOrder) {
  SensorFusionHub hub;
  ASSERT_TRUE(hub.register_channel("imu", 3, std::nullopt, false, std::nullopt).has_value());
  struct Case {
    std::string name;
    std::size_t dim;
    std::optional<float> smoothing, staleness;
    std::string message;
  };
  // Rows with two faults fix the order of the checks: the first is both a duplicate and
  // zero-dimensional and reports the dimension, and the row with 2 and -1 reports smoothing before
  // staleness. Reusing 'cam' works only while a rejected registration stores nothing; otherwise a
  // later row would fail as already registered.
  const Case cases[] = {
      {"imu", 0, std::nullopt, std::nullopt, "sensor channel 'imu' must have a non-zero dimension"},
      {"imu", 2, 0.5f, std::nullopt, "sensor channel 'imu' already registered"},
      {"cam", 2, 0.0f, std::nullopt, "smoothing coefficient for channel 'cam' must be in the range (0, 1]; got 0"},
      {"cam", 2, -0.5f, std::nullopt, "smoothing coefficient for channel 'cam' must be in the range (0, 1]; got -0.5"},
      {"cam", 2, 1.5f, std::nullopt, "smoothing coefficient for channel 'cam' must be in the range (0, 1]; got 1.5"},
      {"cam", 2, kNaN, std::nullopt, "smoothing coefficient for channel 'cam' must be in the range (0, 1]; got NaN"},
      {"cam", 2, 2.0f, -1.0f, "smoothing coefficient for channel 'cam' must be in the range (0, 1]; got 2"},
      {"cam", 2, 1.0f, 0.0f, "staleness threshold for channel 'cam' must be positive; got 0"},
      {"cam", 2, std::nullopt, -1.0f, "staleness threshold for channel 'cam' must be positive; got -1"},
  };
  for (const Case& c : cases) {
    auto r = hub.register_channel(c.name, c.dim, c.smoothing, false, c.staleness);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(hub.channels().size(), 1u);
  // Still 3, not the 2 that the rejected duplicate asked for.
  EXPECT_EQ(hub.channels().at("imu").dimension, 3u);
  EXPECT_FALSE(hub.channels().at("imu").smoothing.has_value());
}

TEST(SensorFusionHub, StalenessBecomesWholeMilliseconds) {
  struct Case {
    float seconds;
    uint64_t ms;
  };
  // Results saturate at both ends. 0.0004 s is 0.4 ms and becomes 1 instead of 0, while 1e30 s is
  // far beyond 64 bits and becomes the maximum. NaN is accepted here, unlike for smoothing, and
  // gives the shortest limit. Converting such floats to an integer without a prior range check
  // would be undefined behaviour.
  const Case cases[] = {{0.0004f, 1}, {2.5f, 2500}, {kNaN, 1}, {1e-30f, 1},
                        {std::numeric_limits<float>::infinity(), std::numeric_limits<uint64_t>::max()},
                        {1e30f, std::numeric_limits<uint64_t>::max()}};
  for (const Case& c : cases) {
    SensorFusionHub hub;
    ASSERT_TRUE(hub.register_channel("c", 1, std::nullopt, false, c.seconds).has_value());
    EXPECT_EQ(*hub.channels().at("c").max_staleness_ms, c.ms) << c.seconds;
  }
}

TEST(SensorFusionHub, CalibrationBiasThenScale) {
  SensorFusionHub hub;
  ASSERT_TRUE(hub.register_channel("arm", 2, std::nullopt, false, std::nullopt).has_value());
  const std::vector<float> bias{1.0f, 1.0f};
  ASSERT_TRUE(hub.calibrate("arm", std::span<const float>(bias), 2.0f).has_value());
  auto frame = hub.fuse_at(Payload{{"arm", {3.0f, 5.0f}}}, kT0);
  ASSERT_TRUE(frame.has_value());
  // (3 - 1) * 2 = 4 and (5 - 1) * 2 = 8; scaling before the bias would give 5 and 9.
  EXPECT_EQ(frame->coordinates.at("arm"), (std::vector<float>{4.0f, 8.0f}));

  ASSERT_TRUE(hub.register_channel("leg", 3, std::nullopt, false, std::nullopt).has_value());
  const std::vector<float> short_bias{1.0f, 2.0f};
  auto r = hub.calibrate("leg", std::span<const float>(short_bias), 5.0f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "bias for channel 'leg' must contain 3 values (got 2)");
  // The scale of 5 came with a bias of the wrong length, so neither may be stored: validation has
  // to finish before the first write.
  EXPECT_EQ(hub.channels().at("leg").scale, 1.0f);
  EXPECT_EQ(hub.calibrate("nope", std::nullopt, 1.0f).error().message(), "sensor channel 'nope' is not registered");
  EXPECT_EQ(hub.configure_smoothing("nope", 0.5f).error().message(), "sensor channel 'nope' is not registered");
  ASSERT_TRUE(hub.calibrate("leg", std::nullopt, -3.0f).has_value());
  EXPECT_EQ(hub.channels().at("leg").scale, -3.0f);
}

TEST(SensorFusionHub, SmoothingPrimesAndRestarts) {
  SensorFusionHub hub;
  ASSERT_TRUE(hub.register_channel("s", 1, 0.5f, false, std::nullopt).has_value());
  ASSERT_TRUE(hub.register_channel("one", 1, 1.0f, false, std::nullopt).has_value());
  // Both channels are required, so each call must feed both even where a check reads just one.
  auto fuse = [&](float s, float one) {
    auto f = hub.fuse_at(Payload{{"s", {s}}, {"one", {one}}}, kT0);
    EXPECT_TRUE(f.has_value());
    return std::pair{f->coordinates.at("s")[0], f->coordinates.at("one")[0]};
  };
  EXPECT_EQ(fuse(0.0f, 7.0f), (std::pair{0.0f, 7.0f}));
  // 0.5 * 10 + 0.5 * 0 = 5, whereas a coefficient of 1 gives the old value no weight and passes 9
  // through.
  EXPECT_EQ(fuse(10.0f, 9.0f), (std::pair{5.0f, 9.0f}));
  // Setting the same coefficient again still discards the filter state; without the restart the
  // next result would be 0.5 * 20 + 0.5 * 5 = 12.5.
  ASSERT_TRUE(hub.configure_smoothing("s", 0.5f).has_value());
  EXPECT_EQ(fuse(20.0f, 1.0f).first, 20.0f);  // restarted: taken unsmoothed
  EXPECT_EQ(fuse(0.0f, 1.0f).first, 10.0f);
  // Removing the coefficient turns the filter off: 3 comes back as it is, not as 0.5 * 3 + 0.5 *
  // 10 = 6.5.
  ASSERT_TRUE(hub.configure_smoothing("s", std::nullopt).has_value());
  EXPECT_EQ(fuse(3.0f, 1.0f).first, 3.0f);
  auto bad = hub.configure_smoothing("s", 1.5f);
  EXPECT_EQ(bad.error().message(), "smoothing coefficient for channel 's' must be in the range (0, 1]; got 1.5");
}

TEST(SensorFusionHub, FailingFuseChangesNothing) {
  struct Case {
    Payload payload;
    std::string message;
  };
  // In the last two rows 'a' is valid, so a hub that updated channels while still checking would
  // have primed 'a' before it met the error. The whole payload has to be validated first.
  const Case cases[] = {
      {Payload{{"a", {1.0f, 2.0f}}, {"b", {1.0f}}}, "payload for channel 'a' must contain 3 values (got 2)"},
      {Payload{{"a", {1.0f, 2.0f, 3.0f}}}, "payload for required channel 'b' is missing"},
      {Payload{{"a", {1.0f, 2.0f, 3.0f}}, {"b", {1.0f}}, {"zzz", {1.0f}}}, "sensor channel 'zzz' is not registered"},
  };
  for (const Case& c : cases) {
    // A new hub for each row keeps state left by one failure from being blamed on another.
    SensorFusionHub hub;
    ASSERT_TRUE(hub.register_channel("a", 3, 0.5f, false, 1.0f).has_value());
    ASSERT_TRUE(hub.register_channel("b", 1, 0.5f, false, 1.0f).has_value());
    ASSERT_TRUE(hub.register_channel("opt", 1, std::nullopt, true, 1.0f).has_value());
    auto r = hub.fuse_at(c.payload, kT0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    for (const auto& [name, ch] : hub.channels()) {
      EXPECT_FALSE(ch.last_update.has_value()) << name;
      if (ch.smoothing) {
        for (const auto& s : *ch.smoothing) EXPECT_FALSE(s.primed) << name;
      }
    }
  }
}

TEST(SensorFusionHub, OptionalChannelsAndStaleness) {
  SensorFusionHub hub;
  ASSERT_TRUE(hub.register_channel("req", 1, std::nullopt, false, 0.1f).has_value());
  ASSERT_TRUE(hub.register_channel("lim", 1, std::nullopt, true, 0.1f).has_value());
  ASSERT_TRUE(hub.register_channel("free", 1, std::nullopt, true, std::nullopt).has_value());
  auto f = hub.fuse_at(Payload{{"req", {1.0f}}}, kT0);
  ASSERT_TRUE(f.has_value());
  // A missing optional channel has no coordinates but keeps its health entry, hence three entries
  // for one reading.
  EXPECT_FALSE(f->coordinates.contains("lim"));
  EXPECT_TRUE(f->health.at("lim").stale);  // never seen, with a limit
  EXPECT_TRUE(f->health.at("lim").optional);
  EXPECT_FALSE(f->health.at("free").stale);
  EXPECT_FALSE(f->health.at("req").stale);
  EXPECT_FALSE(f->health.at("req").optional);
  EXPECT_EQ(f->health.size(), 3u);

  struct Step {
    WallClock::duration at;
    bool stale;
  };
  // 100 ms limit: exactly 100 ms is not beyond it; 100.000001 ms is.
  const Step steps[] = {{50ms, false}, {150ms, false}, {400ms, true}, {410ms, false},
                        {510ms, false}, {510ms + 100ms + 1ns, true}, {500ms, false}};
  // Each reading is judged by its distance from the previous one, and a stale reading still
  // becomes the new reference: 400 ms comes 250 ms after 150 ms and is stale, then 410 ms is fresh
  // again. The last step goes back in time, which must count as fresh and not wrap round to a huge
  // age.
  for (const Step& s : steps) {
    auto g = hub.fuse_at(Payload{{"req", {1.0f}}, {"lim", {2.0f}}}, kT0 + s.at);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->health.at("req").stale, s.stale) << s.at.count();
    EXPECT_EQ(g->health.at("lim").stale, s.stale) << s.at.count();
  }
  // A missing optional channel is stale once its last reading is too old.
  auto late = hub.fuse_at(Payload{{"req", {1.0f}}}, kT0 + 2s);
  EXPECT_TRUE(late->health.at("lim").stale);
}

TEST(FusedFrame, NormAndTimestamp) {
  SensorFusionHub hub;
  ASSERT_TRUE(hub.register_channel("v", 2, std::nullopt, false, std::nullopt).has_value());
  auto f = hub.fuse_at(Payload{{"v", {3.0f, 4.0f}}}, kT0 + 250ms);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->norm("v"), 5.0f);
  // An unknown channel gives an empty result, so it can't be mistaken for a zero vector.
  EXPECT_FALSE(f->norm("w").has_value());
  EXPECT_DOUBLE_EQ(f->timestamp_seconds(), 1'700'000'000.25);
  qn::robotics::FusedFrame before_epoch;
  before_epoch.timestamp = WallClock::time_point(-5s);
  // Times before the epoch are clamped to zero, not returned as -5.
  EXPECT_EQ(before_epoch.timestamp_seconds(), 0.0);
}

}  // namespace
