/*
 * Builds small routes of telemetry frames, folds each into a summary and checks the figures and
 * texts derived from it. Most tests describe their frames as FrameSpec values, which frame_of
 * turns into a frame through a fragment and route_of pushes in the order given. That order
 * matters, because trends, deltas and latest values compare the first and last frames. Flux,
 * beacons, perspectives and concept counts are then read from the summary, not from the route.
 * Expected numbers are worked out by hand or by a float64 reference inside the test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "telemetry/atlas_route.h"
#include "tensor/op_capture.h"

namespace qn::telemetry {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The default timestamp is 1 because push_bounded ignores a frame at time 0. Designated
// initializers must name the fields in the order they are declared here.
struct FrameSpec {
  float timestamp = 1.0f;
  float loop_support = 0.0f;
  std::vector<std::pair<std::string, float>> metrics = {};
  std::vector<std::string> notes = {};
  std::optional<float> collapse = std::nullopt;
  std::optional<MaintainerStatus> status = std::nullopt;
};

// All metrics go into the one district "Core", so tests can take the first district without
// searching. The result of from_fragment is dereferenced unchecked, so a spec has to describe a
// fragment that yields a frame.
AtlasFrame frame_of(const FrameSpec& spec) {
  AtlasFragment f;
  f.timestamp = spec.timestamp;
  f.loop_support = spec.loop_support;
  f.collapse_total = spec.collapse;
  f.maintainer_status = spec.status;
  for (const auto& [name, value] : spec.metrics) f.push_metric(name, value, std::optional<std::string_view>("Core"));
  for (const std::string& note : spec.notes) f.push_note(note);
  return *AtlasFrame::from_fragment(std::move(f));
}

// A bound of 0 keeps every frame, unlike the bound of 3 in the push test below, so long series
// reach the summary whole.
AtlasRoute route_of(const std::vector<FrameSpec>& specs) {
  AtlasRoute route;
  for (const FrameSpec& s : specs) route.push_bounded(frame_of(s), 0);
  return route;
}

TEST(AtlasRoute, BoundedPushDropsOldFramesAndUntimedOnes) {
  AtlasRoute route;
  // Five pushes under a bound of 3 leave the frames at 3, 4 and 5.
  for (int i = 1; i <= 5; ++i) route.push_bounded(frame_of({.timestamp = float(i)}), 3);
  ASSERT_EQ(route.len(), 3u);
  EXPECT_EQ(route.frames().front().timestamp, 3.0f);
  EXPECT_EQ(route.latest_timestamp(), 5.0f);
  AtlasFrame untimed = frame_of({});
  // The time is cleared on the finished frame, so it is push_bounded itself that has to turn the
  // frame away.
  untimed.timestamp = 0.0f;
  route.push_bounded(untimed, 3);
  EXPECT_EQ(route.latest_timestamp(), 5.0f);
  EXPECT_FALSE(AtlasRoute().latest_timestamp().has_value());
}

TEST(AtlasRoute, EmptySummaryHasNoFlux) {
  // The capture has to exist before summary() runs, or the operation is not recorded. The count
  // below comes after flux() and beacons(), which shows that those two record nothing.
  tensor::optest::OpCapture capture;
  const AtlasRouteSummary s = AtlasRoute().summary();
  EXPECT_EQ(s.frames, 0u);
  EXPECT_EQ(s.loop_min, 0.0f);
  EXPECT_FALSE(s.loop_trend.has_value());
  EXPECT_FALSE(s.flux().has_value());
  EXPECT_TRUE(s.beacons(0).empty());
  ASSERT_EQ(capture.ops().size(), 1u);
  EXPECT_EQ(capture.ops()[0].op, "atlas_route_summary");
  EXPECT_EQ(capture.ops()[0].input, (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_EQ(capture.ops()[0].output, (std::vector<std::size_t>{1, 1}));
}

TEST(AtlasRoute, LoopSupportAndTrends) {
  // With a single frame the trends are present and 0, whereas the empty route has no loop trend at
  // all.
  const AtlasRouteSummary one = route_of({{.loop_support = 2.5f, .collapse = 0.75f}}).summary();
  EXPECT_EQ(one.loop_std, 0.0f);
  EXPECT_EQ(one.loop_trend, 0.0f);
  EXPECT_EQ(one.loop_min, 2.5f);
  EXPECT_EQ(one.loop_max, 2.5f);
  EXPECT_EQ(one.collapse_trend, 0.0f);
  EXPECT_EQ(one.latest_collapse_total, 0.75f);

  const AtlasRouteSummary s = route_of({{.timestamp = 1, .loop_support = 1.0f, .collapse = 1.0f},
                                        {.timestamp = 2, .loop_support = -4.0f, .collapse = kNaN},
                                        {.timestamp = 3, .loop_support = 3.0f, .collapse = 4.0f,
                                         .status = MaintainerStatus::Clamp}})
                                  .summary();
  EXPECT_EQ(s.frames, 3u);
  EXPECT_EQ(s.latest_timestamp, 3.0f);
  // The supports count as 1, 0 and 3. The total is therefore 4, the minimum 0, and the trend is
  // last less first, 3 - 1 = 2.
  EXPECT_EQ(s.loop_total, 4.0f);  // the negative support counts as 0
  EXPECT_EQ(s.loop_min, 0.0f);
  EXPECT_EQ(s.loop_max, 3.0f);
  EXPECT_EQ(s.loop_trend, 2.0f);
  // Mean of squares less squared mean: (1 + 0 + 9) / 3 - (4 / 3)^2 = 14 / 9, a deviation of about
  // 1.247. The divisor is the number of frames, not one less.
  EXPECT_NEAR(s.loop_std, std::sqrt(10.0f / 3.0f - (4.0f / 3.0f) * (4.0f / 3.0f)), 1e-6f);
  EXPECT_EQ(s.collapse_trend, 3.0f);  // NaN skipped
  EXPECT_EQ(s.maintainer_status, MaintainerStatus::Clamp);
  const auto flux = s.flux();
  ASSERT_TRUE(flux.has_value());
  EXPECT_EQ(flux->loop_range, 3.0f);
  EXPECT_EQ(flux->collapse_drift, 3.0f);
  // No frame carried a Z signal, and the drift is then reported as 0.
  EXPECT_EQ(flux->z_signal_drift, 0.0f);
}

TEST(AtlasRoute, KeepsTheSixteenLatestNotes) {
  std::vector<FrameSpec> specs;
  for (int i = 0; i < 20; ++i) specs.push_back({.timestamp = float(i + 1), .notes = {"note " + std::to_string(i)}});
  // The text already occurs in the eleventh frame. The repeat takes its place behind "note 19",
  // which leaves notes 4 to 9, then 11 to 19, then 10: sixteen in all.
  specs.back().notes.push_back("note 10");
  const AtlasRouteSummary s = route_of(specs).summary();
  ASSERT_EQ(s.latest_notes.size(), 16u);
  EXPECT_EQ(s.latest_notes.front(), "note 4");
  EXPECT_EQ(s.latest_notes.back(), "note 10");  // repeated last: moved to the end
  EXPECT_EQ(s.latest_notes[s.latest_notes.size() - 2], "note 19");
  // Counts every note pushed, including the repeat and those no longer kept; the density below
  // divides the same 21 by the 20 frames.
  EXPECT_EQ(s.total_notes, 21u);
  EXPECT_NEAR(s.flux()->note_density, 21.0f / 20.0f, 1e-6f);
}

TEST(AtlasRoute, DistrictAndFocusStatistics) {
  const AtlasRouteSummary s =
      route_of({{.timestamp = 1, .metrics = {{"a", 2.0f}, {"b", 5.0f}}}, {.timestamp = 2, .metrics = {{"a", 3.0f}}}})
          .summary();
  ASSERT_EQ(s.districts.size(), 1u);
  const AtlasDistrictSummary& d = s.districts[0];
  EXPECT_EQ(d.name, "Core");
  EXPECT_EQ(d.coverage, 2u);
  // Each frame weighs the same, however many metrics it has: (3.5 + 3.0) / 2 = 3.25, where
  // averaging the three metric values would give 10 / 3.
  EXPECT_EQ(d.mean, 3.25f);  // the district means 3.5 and 3.0
  ASSERT_EQ(d.focus.size(), 2u);
  EXPECT_EQ(d.focus[0].name, "a");  // more coverage first
  EXPECT_EQ(d.focus[0].coverage, 2u);
  EXPECT_EQ(d.focus[0].delta, 1.0f);
  // The change of 1 spread over the two observations of "a". Its values 2 and 3 lie 0.5 from their
  // mean, hence the deviation checked next.
  EXPECT_EQ(d.focus[0].momentum, 0.5f);
  EXPECT_EQ(d.focus[0].std_dev, 0.5f);
  EXPECT_EQ(d.focus[1].name, "b");
}

TEST(AtlasRoute, DistrictOfTwoMeans) {
  const AtlasRouteSummary s =
      route_of({{.timestamp = 1, .metrics = {{"a", 2.0f}}}, {.timestamp = 2, .metrics = {{"a", 3.0f}}}}).summary();
  // at() throws on an empty list, which fails the test instead of reading past the end.
  const AtlasDistrictSummary& d = s.districts.at(0);
  EXPECT_EQ(d.coverage, 2u);
  EXPECT_EQ(d.mean, 2.5f);
  EXPECT_EQ(d.latest, 3.0f);
  EXPECT_EQ(d.delta, 1.0f);
  EXPECT_EQ(d.min, 0.0f);  // running minimum starts at 0
  EXPECT_EQ(d.max, 3.0f);
  EXPECT_EQ(d.std_dev, 0.5f);
}

// Means and deviations of offset or very large values match a float64
// reference (population deviation) to f32 rounding: the loop support, the
// district means and the focus metric all see the same series.
TEST(AtlasRoute, StatisticsOfOffsetAndLargeValues) {
  struct Case {
    const char* name;
    std::vector<float> values;
  };
  // In the last two cases single precision is too narrow for intermediate results: 2e19 squared is
  // 4e38, and 3e38 + 3e38 + 2e38 is 8e38, both above the largest float of about 3.4e38.
  const std::vector<Case> cases = {
      {"alternating near 4096", {4096.0f, 4097.0f, 4096.0f, 4097.0f}},
      {"alternating near 1e5", {100000.0f, 100001.0f, 100000.0f, 100001.0f}},
      {"small spread near 3e4", {30000.0f, 30000.25f, 30000.5f, 30000.75f, 30001.0f}},
      {"squares beyond f32", {2e19f, 4e19f}},
      {"near the f32 limit", {3e38f, 3e38f, 2e38f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FrameSpec> specs;
    // "a" is the only metric in its frame, so the district mean of a frame is the value itself and
    // one reference serves all three statistics.
    for (std::size_t i = 0; i < c.values.size(); ++i)
      specs.push_back({.timestamp = float(i + 1), .loop_support = c.values[i], .metrics = {{"a", c.values[i]}}});
    const AtlasRouteSummary s = route_of(specs).summary();
    double mean = 0.0;
    for (float v : c.values) mean += v;
    mean /= static_cast<double>(c.values.size());
    double var = 0.0;
    for (float v : c.values) var += (v - mean) * (v - mean);
    const double std_dev = std::sqrt(var / static_cast<double>(c.values.size()));
    // The tolerance follows the size of the mean, also for the deviations: near 4096 it is about
    // 0.004 against a deviation of 0.5. The small constant keeps it above zero for a mean of 0.
    const auto near = [](double want) { return std::fabs(want) * 1e-6 + 1e-30; };
    EXPECT_NEAR(s.mean_loop_support, mean, near(mean));
    EXPECT_NEAR(s.loop_std, std_dev, near(mean));
    const AtlasDistrictSummary& d = s.districts.at(0);
    EXPECT_NEAR(d.mean, mean, near(mean));
    EXPECT_NEAR(d.std_dev, std_dev, near(mean));
    EXPECT_NEAR(d.focus.at(0).mean, mean, near(mean));
    EXPECT_NEAR(d.focus.at(0).std_dev, std_dev, near(mean));
  }
}

// Long series whose spread is a float step against values of 1e6 and more:
// the deviations match a float64 reference to f32 rounding of the deviation
// itself (the sum of squares less the squared mean cancelled to 0, or left a
// residue 30 times the deviation).
TEST(AtlasRoute, DeviationsOfLongSeriesWithATinySpread) {
  struct Case {
    const char* name;
    float base;
    std::size_t count;
  };
  const Case cases[] = {
      {"1e6, 1000 frames", 1e6f, 1000},
      {"1e6, 100000 frames", 1e6f, 100000},
      {"3e7, 1000 frames", 3e7f, 1000},
      {"7e12, 20000 frames", 7e12f, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The next float upward, so the spread is the smallest one possible at this size: 0.0625 at
    // 1e6, 2 at 3e7 and 524288 at 7e12.
    const float next = std::nextafter(c.base, INFINITY);
    std::vector<float> values(c.count);
    // The counts are even, so both values occur equally often. The mean is the midpoint and the
    // deviation is half a step, 0.03125 at 1e6.
    for (std::size_t i = 0; i < c.count; ++i) values[i] = i % 2 == 0 ? c.base : next;
    std::vector<FrameSpec> specs;
    specs.reserve(c.count);
    // Timestamps up to 100000 are exact in a float, so no two frames share a time.
    for (std::size_t i = 0; i < c.count; ++i)
      specs.push_back({.timestamp = float(i + 1), .loop_support = values[i], .metrics = {{"a", values[i]}}});
    const AtlasRouteSummary s = route_of(specs).summary();
    double mean = 0.0;
    for (float v : values) mean += v;
    mean /= static_cast<double>(c.count);
    double var = 0.0;
    for (float v : values) var += (v - mean) * (v - mean);
    const double std_dev = std::sqrt(var / static_cast<double>(c.count));
    // Relative to the deviation, not the mean: about 3e-8 for the series at 1e6.
    const double tolerance = std_dev * 1e-6;
    EXPECT_NEAR(s.loop_std, std_dev, tolerance);
    const AtlasDistrictSummary& d = s.districts.at(0);
    EXPECT_NEAR(d.std_dev, std_dev, tolerance);
    EXPECT_NEAR(d.focus.at(0).std_dev, std_dev, tolerance);
    // The midpoint of two neighbouring floats is not a float. Rounding it to one moves it by half
    // a step, which is exactly std_dev, so the mean gets that much room.
    EXPECT_NEAR(s.mean_loop_support, mean, std_dev);
  }
}

TEST(AtlasRoute, BeaconsRankByIntensity) {
  const AtlasRouteSummary s = route_of({{.timestamp = 1, .metrics = {{"flat", 1.0f}, {"up", 1.0f}, {"down", 4.0f}}},
                                        {.timestamp = 2, .metrics = {{"flat", 1.0f}, {"up", 2.0f}, {"down", 1.0f}}}})
                                  .summary();
  // 0 asks for all beacons, while the 1 further down keeps only the strongest. "down" changes by
  // -3 and "up" by +1, so the fall ranks first: the sign does not count towards the intensity.
  const std::vector<AtlasBeacon> all = s.beacons(0);
  ASSERT_EQ(all.size(), 2u);  // the unchanged metric gives none
  EXPECT_EQ(all[0].metric, "down");
  EXPECT_EQ(all[0].trend, AtlasTrend::Falling);
  EXPECT_EQ(all[0].intensity, 3.0f);
  // The numbers carry three decimals, and the change and momentum always show a sign. A deviation
  // of 1.5 is worded as turbulent, and the 0.5 of "up" as adaptive.
  EXPECT_EQ(all[0].narrative,
            "Core::down is easing (\u0394 -3.000, momentum -1.500, \u03c3 1.500) with turbulent variance.");
  EXPECT_EQ(all[1].metric, "up");
  EXPECT_EQ(all[1].trend, AtlasTrend::Rising);
  EXPECT_EQ(all[1].narrative,
            "Core::up is surging (\u0394 +1.000, momentum +0.500, \u03c3 0.500) with adaptive variance.");
  ASSERT_EQ(s.beacons(1).size(), 1u);
  EXPECT_EQ(s.beacons(1)[0].metric, "down");

  // Equal intensities rank by metric name.
  const AtlasRouteSummary tie = route_of({{.timestamp = 1, .metrics = {{"zeta", 1.0f}, {"alpha", 1.0f}}},
                                          {.timestamp = 2, .metrics = {{"zeta", 2.0f}, {"alpha", 2.0f}}}})
                                    .summary();
  // "zeta" comes first in both frames, so the order of input cannot explain this result.
  EXPECT_EQ(tie.beacons(1)[0].metric, "alpha");
}

TEST(AtlasRoute, PerspectiveGuidanceAndPrefixes) {
  const AtlasRouteSummary s =
      route_of({{.timestamp = 1, .metrics = {{"psi.a", 1.0f}, {"psi.b", 1.0f}, {"z.c", 1.0f}, {"z.d", 1.0f}}},
                {.timestamp = 2, .metrics = {{"psi.a", 1.0f}, {"psi.b", 1.0f}, {"z.c", 1.0f}, {"z.d", 1.0f}}}})
          .summary();
  const auto all = s.perspective_for("Core");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->focus.size(), 4u);
  // No metric changes between the two frames, so momentum and volatility are 0 and stability is at
  // 1.
  EXPECT_EQ(all->stability, 1.0f);
  // The text names only the first three of the four focus metrics, although the focus list itself
  // holds them all.
  EXPECT_EQ(all->guidance,
            "Core district is steady with stable stability (momentum +0.000, volatility 0.000); focus on psi.a, "
            "psi.b, z.c.");
  const auto z = s.perspective_for("Core", {"z."});
  ASSERT_EQ(z->focus.size(), 2u);
  EXPECT_EQ(z->guidance.substr(z->guidance.find("focus on")), "focus on z.c, z.d.");
  EXPECT_EQ(s.perspective_for("Core", {"nothing"})->focus.size(), 4u);  // no match keeps the whole focus
  EXPECT_FALSE(s.perspective_for("core").has_value());                 // exact names only

  const AtlasRouteSummary bare = route_of({{.timestamp = 1}}).summary();
  EXPECT_TRUE(bare.districts.empty());
  // A frame without metrics produces no district, so a district with an empty focus is put
  // together by hand to reach the fallback wording.
  AtlasRouteSummary empty_focus;
  empty_focus.districts.push_back(AtlasDistrictSummary{"Quiet", {}, 1, 0, 0, 0, 0, 0, 0});
  const std::string guidance = empty_focus.perspective_for("Quiet")->guidance;
  // 23 is the length of the expected ending; a change to that text needs a change here too.
  EXPECT_EQ(guidance.substr(guidance.size() - 23), "focus on baseline flow.");
}

TEST(AtlasRoute, ConceptPulsesAndMentions) {
  AtlasRoute route;
  for (int i = 0; i < 3; ++i) {
    AtlasFragment f;
    f.timestamp = float(i + 1);
    // Only the middle frame gives a rationale, so the last "qualia" arrives without one and must
    // not erase it. The fragment is filled directly because FrameSpec has no concepts.
    f.concepts.push_back(AtlasConcept{"qualia", i == 1 ? std::optional<std::string>("why") : std::nullopt,
                                      ConceptSense::GeneralDiscourse});
    if (i == 2) f.concepts.push_back(AtlasConcept{"aware", std::nullopt, ConceptSense::VastrelIit});
    route.push_bounded(*AtlasFrame::from_fragment(std::move(f)), 0);
  }
  const AtlasRouteSummary s = route.summary();
  ASSERT_EQ(s.concept_pulses.size(), 2u);
  EXPECT_EQ(s.concept_pulses[0].term, "qualia");
  EXPECT_EQ(s.concept_pulses[0].mentions, 3u);
  EXPECT_EQ(s.concept_pulses[0].last_rationale, "why");  // an absent rationale keeps the earlier one
  const ConceptMentionStats stats = s.concept_mentions();
  // Three mentions of "qualia" and one of "aware". The total counts mentions and distinct_terms
  // counts words; the density below is 4 mentions over 3 frames.
  EXPECT_EQ(stats.total, 4u);
  EXPECT_EQ(stats.distinct_terms, 2u);
  EXPECT_EQ(stats.by_sense.at(ConceptSense::GeneralDiscourse), 3u);
  EXPECT_NEAR(s.flux()->concept_density, 4.0f / 3.0f, 1e-6f);
}

}  // namespace
}  // namespace qn::telemetry
