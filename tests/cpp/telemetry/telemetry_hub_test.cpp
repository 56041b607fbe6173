/*
 * Checks the feedback slot shared by the whole process, the mapping from an elliptic sample to a
 * spin and radius region, and the arithmetic of the band energy detail. A region descriptor holds
 * clamped copies of the sample's values, and building one reports one op event and one metadata
 * event. The slot and the tensor observers are global state, so the slot test skips when something
 * has already been published, and the descriptor test puts the earlier observers back before it
 * asserts. The energy tests are tables of hand-computed results, with NaN, tiny sums and sums too
 * large for a float among them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/band_energy.h"
#include "telemetry/telemetry_hub.h"
#include "telemetry/zspace/zspace_region.h"
#include "tensor/observe.h"

namespace qn::telemetry {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Nothing is published before this test runs in its process; the slot then
// holds exactly the latest record, and readers own independent copies.
TEST(TelemetryHub, SoftlogicSlotStartsEmptyThenKeepsLatestCopy) {
  // The slot outlives a test, so a repeated or reordered run in one process finds it filled and
  // skips instead of failing.
  if (latest_softlogic_feedback().has_value()) GTEST_SKIP() << "slot already written in this process";
  SoftlogicZFeedback first;
  first.events = {"a"};
  first.psi_total = 1.0f;
  publish_softlogic_feedback(first);
  std::optional<SoftlogicZFeedback> got = latest_softlogic_feedback();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->events, std::vector<std::string>{"a"});

  SoftlogicZFeedback second;
  second.events = {"b", "c"};
  second.attributions = {{ZSource::of(ZSource::Kind::Maxwell), 0.25f}};
  second.scale = std::make_pair(2.0f, 0.5f);
  second.psi_total = 3.0f;
  // Publishing from another thread shows that the slot is not per thread; the join orders the
  // write before the read below.
  std::thread([&] { publish_softlogic_feedback(second); }).join();

  // The copy taken before the second publish is unchanged.
  EXPECT_EQ(got->psi_total, 1.0f);
  auto latest = latest_softlogic_feedback();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->events, (std::vector<std::string>{"b", "c"}));
  ASSERT_EQ(latest->attributions.size(), 1u);
  EXPECT_EQ(zsource_name(latest->attributions[0].source), "maxwell");
  EXPECT_EQ(latest->scale, std::make_pair(2.0f, 0.5f));
  EXPECT_EQ(latest->psi_total, 3.0f);
}

TEST(SoftlogicFeedback, HasEventComparesExactly) {
  SoftlogicZFeedback f;
  EXPECT_FALSE(f.has_event(""));
  f.events = {"Collapse", "spin"};
  EXPECT_TRUE(f.has_event("spin"));
  // A difference in case does not match, and neither does the prefix "spi": whole strings are
  // compared.
  EXPECT_FALSE(f.has_event("collapse"));
  EXPECT_FALSE(f.has_event("spi"));
}

TEST(ZSpaceRegion, BandBoundaries) {
  struct SpinCase {
    float a;
    ZSpaceSpinBand band;
  };
  // A value of 0.33 on either side is still Neutral and 0.34 is not. NaN fails every ordered
  // comparison and ends up Neutral.
  for (const SpinCase c : std::vector<SpinCase>{{0.33f, ZSpaceSpinBand::Neutral},
                                                {-0.33f, ZSpaceSpinBand::Neutral},
                                                {0.34f, ZSpaceSpinBand::Leading},
                                                {-0.34f, ZSpaceSpinBand::Trailing},
                                                {kNaN, ZSpaceSpinBand::Neutral}}) {
    EXPECT_EQ(spin_band_of(c.a), c.band) << c.a;
  }
  struct RadiusCase {
    float r;
    ZSpaceRadiusBand band;
  };
  // The radius limits belong to the outer band: 0.33 is already Mantle and 0.66 already Edge. NaN
  // lands in Edge, not in the middle band as the spin does.
  for (const RadiusCase c : std::vector<RadiusCase>{{0.32f, ZSpaceRadiusBand::Core},
                                                    {0.33f, ZSpaceRadiusBand::Mantle},
                                                    {0.65f, ZSpaceRadiusBand::Mantle},
                                                    {0.66f, ZSpaceRadiusBand::Edge},
                                                    {kNaN, ZSpaceRadiusBand::Edge}}) {
    EXPECT_EQ(radius_band_of(c.r), c.band) << c.r;
  }
}

TEST(ZSpaceRegion, KeyLabels) {
  // The extra parentheses are needed because braces do not stop the preprocessor from splitting
  // macro arguments at the comma.
  EXPECT_EQ((ZSpaceRegionKey{ZSpaceSpinBand::Leading, ZSpaceRadiusBand::Core}).label(), "spin.leading.radius.core");
  EXPECT_EQ((ZSpaceRegionKey{ZSpaceSpinBand::Trailing, ZSpaceRadiusBand::Mantle}).label(),
            "spin.trailing.radius.mantle");
  EXPECT_EQ(spin_band_name(ZSpaceSpinBand::Neutral), "neutral");
  EXPECT_EQ(radius_band_name(ZSpaceRadiusBand::Edge), "edge");
}

TEST(ZSpaceRegion, DescriptorClampsSampleAndReportsItself) {
  std::vector<std::string> ops;
  std::vector<std::string> metadata;
  // The earlier observers are kept so that they can be put back; the new ones write into the two
  // local vectors by reference.
  auto prev_op = tensor::install_op_observer(
      tensor::make_op_observer([&](const tensor::OpEvent& e) { ops.emplace_back(e.op_name); }));
  auto prev_meta = tensor::install_op_metadata_observer(tensor::make_op_metadata_observer(
      [&](const tensor::OpMetadataEvent& e) { metadata.push_back(std::string(e.op_name) + " " + e.data.dump()); }));

  // Three values lie outside their range and one is NaN: spin 4 becomes 1, both negative radii
  // become 0, and the NaN geodesic radius is passed on unchanged. The sheet and sector integers
  // are copied as they are.
  SoftlogicEllipticSample s;
  s.spin_alignment = 4.0f;
  s.normalized_radius = -0.5f;
  s.curvature_radius = -2.0f;
  s.geodesic_radius = kNaN;
  s.sheet_index = 7;
  s.sheet_count = 9;
  s.topological_sector = 3;
  const ZSpaceRegionDescriptor d = region_descriptor(s);

  SoftlogicZFeedback without;
  // This call runs while the observers are still installed, so an event wrongly sent for a missing
  // sample would show up in the vectors.
  const auto none = zspace_region_descriptor(without);

  // Restoring comes before the first ASSERT, since a fatal failure returns from the test and would
  // leave observers that refer to dead locals.
  tensor::install_op_observer(prev_op);
  tensor::install_op_metadata_observer(prev_meta);

  EXPECT_EQ(d.spin_alignment, 1.0f);
  EXPECT_EQ(d.normalized_radius, 0.0f);
  EXPECT_EQ(d.curvature_radius, 0.0f);
  EXPECT_TRUE(std::isnan(d.geodesic_radius));
  EXPECT_EQ(d.sheet_index, 7u);
  EXPECT_EQ(d.sheet_count, 9u);
  EXPECT_EQ(d.topological_sector, 3u);
  EXPECT_EQ(d.label(), "spin.leading.radius.core");
  EXPECT_FALSE(none.has_value());

  // One pair of events for the sample; none for the feedback without one.
  ASSERT_EQ(ops, std::vector<std::string>{"zspace_region_descriptor"});
  ASSERT_EQ(metadata.size(), 1u);
  // The dump lists its keys in alphabetical order and writes the NaN geodesic radius as null. A
  // renamed, added or retyped field breaks this exact string.
  EXPECT_EQ(metadata[0],
            "zspace_region_descriptor {\"backend\":\"cpu\",\"curvature_radius\":0.0,\"geodesic_radius\":null,"
            "\"kind\":\"qn_core_zspace_region_descriptor\",\"normalized_radius\":0.0,\"radius_band\":"
            "\"radius.core\",\"region_label\":\"spin.leading.radius.core\",\"requested_backend\":\"auto\","
            "\"sheet_count\":9,\"sheet_index\":7,\"spin_alignment\":1.0,\"spin_band\":\"spin.leading\","
            "\"topological_sector\":3}");
}

TEST(ZSpaceRegion, FeedbackDescriptorUsesItsSample) {
  SoftlogicZFeedback f;
  SoftlogicEllipticSample s;
  s.spin_alignment = -0.5f;
  s.normalized_radius = 0.5f;
  f.elliptic = s;
  // Spin -0.5 is past -0.33 and gives Trailing; radius 0.5 lies between 0.33 and 0.66 and gives
  // Mantle.
  auto d = zspace_region_descriptor(f);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->key(), (ZSpaceRegionKey{ZSpaceSpinBand::Trailing, ZSpaceRadiusBand::Mantle}));
}

TEST(BandEnergyDetail, TableOfTriples) {
  struct Case {
    std::array<float, 3> energy;
    float l1;
    float asymmetry;
    std::array<float, 3> normalized;
  };
  const float third = 1.0f / 3.0f;
  // The asymmetry is (first - last) / l1, so the first row gives (3 - 0) / 4 = 0.75. In the third
  // row l1 = 2 + 0 + 2 = 4 and the asymmetry is -4 / 4 = -1; the share -2 / 4 is clamped to 0, so
  // shares need not add up to 1. The zero row avoids 0 / 0 by taking even shares and no asymmetry.
  for (const Case& c : std::vector<Case>{
           {{3.0f, 1.0f, 0.0f}, 4.0f, 0.75f, {0.75f, 0.25f, 0.0f}},
           {{0.0f, 0.0f, 0.0f}, 0.0f, 0.0f, {third, third, third}},
           {{-2.0f, 0.0f, 2.0f}, 4.0f, -1.0f, {0.0f, 0.0f, 0.5f}},
           // Below the f32 epsilon the shares are even.
           {{1e-8f, 0.0f, 0.0f}, 1e-8f, 0.0f, {third, third, third}},
       }) {
    const BandEnergyDetail d = band_energy_detail(c.energy, 0.5f, std::nullopt);
    EXPECT_EQ(d.energy, c.energy);
    EXPECT_FLOAT_EQ(d.l1, c.l1);
    EXPECT_EQ(d.asymmetry, c.asymmetry);
    EXPECT_EQ(d.normalized, c.normalized);
    EXPECT_EQ(d.drift, 0.5f);
    EXPECT_FALSE(d.spectral.has_value());
  }
  // Widening to double shows the rounded float value of one third, which pins the exact number the
  // even shares carry.
  EXPECT_EQ(static_cast<double>(third), 0.3333333432674408);
}

// Finite energies whose l1 passes the float range keep l1 = inf but have the
// shares and asymmetry of the float64 quotients (all 0 before).
TEST(BandEnergyDetail, SharesOfEnergiesWhoseL1Overflows) {
  // The largest float is about 3.4e38. The sums here are about 3.5e38, 6e38 and 5.4e38, although
  // each single energy still fits.
  for (const std::array<float, 3> e : std::vector<std::array<float, 3>>{
           {2e38f, 1.5e38f, 0.25f}, {3e38f, 0.0f, -3e38f}, {1e38f, 3.4e38f, 1e38f}}) {
    const BandEnergyDetail d = band_energy_detail(e, std::nullopt, std::nullopt);
    // Widening each term before adding keeps the sum finite; adding as floats would give infinity
    // and turn the quotients into 0.
    const double l1 = std::fabs(double{e[0]}) + std::fabs(double{e[1]}) + std::fabs(double{e[2]});
    EXPECT_TRUE(std::isinf(d.l1));
    EXPECT_NEAR(d.asymmetry, (double{e[0]} - double{e[2]}) / l1, 1e-6);
    // The clamp matters for the second triple, where -3e38 / 6e38 = -0.5 must become a share of 0.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(d.normalized[i], std::clamp(e[i] / l1, 0.0, 1.0), 1e-6);
  }
}

TEST(BandEnergyDetail, NaNPassesThrough) {
  // One NaN makes l1 NaN, which then reaches the share of the finite band too. It must not be
  // taken for a tiny sum, which would hide it behind even shares.
  const BandEnergyDetail d = band_energy_detail({kNaN, 1.0f, 0.0f}, std::nullopt, std::nullopt);
  EXPECT_TRUE(std::isnan(d.l1));
  EXPECT_TRUE(std::isnan(d.asymmetry));
  EXPECT_TRUE(std::isnan(d.normalized[0]));
  EXPECT_TRUE(std::isnan(d.normalized[1]));
  EXPECT_FALSE(d.drift.has_value());
}

TEST(BandEnergyDetail, SpectralGates) {
  struct Case {
    SpectralBandSample s;
    float focus;
    float gate;
    float stability;
  };
  // The second and third rows feed values out of range and expect results held within 0 and 1: 1.5
  // gives a focus of 1, and -1 gives 0.
  for (const Case& c : std::vector<Case>{
           {{2, 0.5f, 2.0f, -0.8f, 1.0f}, 0.5f, 0.5f, 0.4f},
           {{0, 1.5f, 8.0f, 3.0f, 0.0f}, 1.0f, 1.0f, 0.0f},
           {{1, -1.0f, -4.0f, 3.0f, 0.0f}, 0.0f, 0.0f, 1.0f},
       }) {
    // The energies stay equal in every row, so differences in the result come from the spectral
    // sample alone.
    const BandEnergyDetail d = band_energy_detail({1.0f, 1.0f, 1.0f}, std::nullopt, c.s);
    ASSERT_TRUE(d.spectral.has_value());
    EXPECT_EQ(d.spectral->sample.sheet_index, c.s.sheet_index);
    EXPECT_FLOAT_EQ(d.spectral->focus, c.focus);
    EXPECT_FLOAT_EQ(d.spectral->curvature_gate, c.gate);
    EXPECT_FLOAT_EQ(d.spectral->stability, c.stability);
  }
}

}  // namespace
}  // namespace qn::telemetry
