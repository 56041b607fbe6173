// The step adapter's "spectral_lr_scale" metadata event: its 28 members and
// the scale decision's cases, read back through a capturing observer.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "nn/events/nn_events.h"
#include "nn/train/spectral_policy.h"
#include "runtime/zspace_round.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using runtime::zspace_round::SegmentProfile;
using tensor::MetaValue;
using namespace tensor::optest;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The arguments feed different members of the event: segment becomes sheet_index, share becomes
// sheet_confidence, and roughness, lag1 and mean_abs drive the curvature, spin and energy figures.
SegmentProfile profile(float share, float roughness, float lag1, float mean_abs, std::size_t segment = 2) {
  SegmentProfile p;
  p.dominant_segment = segment;
  p.dominant_share = share;
  p.roughness = roughness;
  p.lag1_correlation = lag1;
  p.mean_abs = mean_abs;
  return p;
}

// One scale call and its event.
struct Decision {
  float scale;
  MetaValue event;
};
// The capture has to exist before scale runs, since the event is read back from it afterwards. The
// policy comes in by reference, so averages that the call moves stay moved in the caller's
// adapter.
Decision decide(SpectralScaleAdapter& policy, const SegmentProfile& p) {
  OpCapture capture;
  const float s = policy.scale("layer::weight", p);
  return {s, only_with_shape(capture, "spectral_lr_scale")};
}

TEST(SpectralLrScaleEvent, CommittedCallReportsEveryMember) {
  SpectralScaleAdapter policy;
  const Decision d = decide(policy, profile(0.5f, 0.2f, 0.1f, 1.0f, 3));
  const MetaValue& e = d.event;
  EXPECT_EQ(e.size(), 28u) << e.dump();
  EXPECT_EQ(str_of(e, "backend"), "optimizer_control_cpu");
  EXPECT_EQ(str_of(e, "requested_backend"), "host");
  EXPECT_EQ(str_of(e, "kind"), "qn_nn_spectral_lr_scale");
  EXPECT_EQ(str_of(e, "parameter"), "layer::weight");
  EXPECT_EQ(cnt(e, "sheet_hint"), 8u);
  EXPECT_EQ(cnt(e, "sheet_index"), 3u);
  EXPECT_DOUBLE_EQ(num(e, "sheet_confidence"), 0.5);
  // An even share among the 8 hinted sheets is 1 / 8 = 0.125.
  EXPECT_DOUBLE_EQ(num(e, "expected_sheet_confidence"), 0.125);
  // The expected figure is the float 0.2f widened to double. A plain 0.2 is a different double,
  // outside the 4 ULPs that EXPECT_DOUBLE_EQ allows, while 0.5 and 0.125 are exact in binary and
  // need no cast.
  EXPECT_DOUBLE_EQ(num(e, "curvature_delta"), static_cast<double>(0.2f));
  EXPECT_TRUE(flag(e, "features_finite") && flag(e, "config_finite") && flag(e, "state_finite"));
  EXPECT_TRUE(flag(e, "state_committed"));
  // The spin term uses the profile's spin; the energy term the distance from the moved average.
  EXPECT_DOUBLE_EQ(num(e, "spin_term"), static_cast<double>(1.0f + 0.1f * 0.2f));
  EXPECT_DOUBLE_EQ(num(e, "avg_energy"), static_cast<double>(0.2f * 1.0f));
  // With an average that moved from 0 to 0.2, the distance is 1.0 - 0.2 = 0.8 and the term 1 + 0.8
  // * 0.15 = 1.12. The average from before the call would give 1.15 instead.
  EXPECT_DOUBLE_EQ(num(e, "energy_term"), static_cast<double>(1.0f + (1.0f - 0.2f) * 0.15f));
  EXPECT_DOUBLE_EQ(num(e, "scale"), static_cast<double>(d.scale));
  EXPECT_DOUBLE_EQ(num(e, "raw_scale"), static_cast<double>(d.scale));  // inside the bounds
  EXPECT_DOUBLE_EQ(num(e, "min_scale"), 0.25);
  EXPECT_DOUBLE_EQ(num(e, "max_scale"), 4.0);
}

TEST(SpectralLrScaleEvent, DecisionCases) {
  struct Case {
    const char* name;
    SegmentProfile profile;
    void (*configure)(SpectralScaleAdapter&);
    bool features, config, committed;
    double scale;  // negative: "max_scale"
  };
  const auto none = [](SpectralScaleAdapter&) {};
  const Case cases[] = {
      {"NaN profile", profile(0.5f, kNaN, 0.1f, 1.0f), none, false, true, false, 1.0},
      {"infinite energy", profile(0.5f, 0.1f, 0.1f, kInf), none, false, true, false, 1.0},
      {"minimum scale 0", profile(0.5f, 0.1f, 0.1f, 1.0f), [](SpectralScaleAdapter& p) { p.min_scale = 0.0f; }, true,
       false, false, 1.0},
      {"maximum below minimum", profile(0.5f, 0.1f, 0.1f, 1.0f),
       [](SpectralScaleAdapter& p) {
         // Both bounds are finite here, yet config_finite is expected false: the flag also covers
         // bounds in the wrong order, as it covers the minimum of 0 above.
         p.min_scale = 2.0f;
         p.max_scale = 1.0f;
       },
       true, false, false, 1.0},
      {"raw scale above the maximum", profile(0.5f, 5.0f, 0.1f, 1.0f),
       [](SpectralScaleAdapter& p) { p.max_scale = 1.5f; }, true, true, true, -1.0},
      {"raw scale at or below 0", profile(0.5f, -10.0f, 0.1f, 1.0f), none, true, true, false, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpectralScaleAdapter policy;
    // Starting averages other than 0 let the checks below tell an untouched average from one that
    // was reset to 0.
    policy.avg_curvature = 0.5f;
    policy.avg_spin = 0.25f;
    policy.avg_energy = 0.75f;
    c.configure(policy);
    const Decision d = decide(policy, c.profile);
    const MetaValue& e = d.event;
    EXPECT_EQ(e.size(), 28u);
    EXPECT_EQ(flag(e, "features_finite"), c.features);
    EXPECT_EQ(flag(e, "config_finite"), c.config);
    EXPECT_EQ(flag(e, "state_committed"), c.committed);
    // The capped case reads its bound from the event: the raw scale passes 1.5, so the scale must
    // equal max_scale.
    const double want = c.scale < 0 ? num(e, "max_scale") : c.scale;
    EXPECT_DOUBLE_EQ(num(e, "scale"), want);
    EXPECT_FLOAT_EQ(d.scale, static_cast<float>(want));
    // A rejected call answers with the neutral scale 1 and must leave the averages alone. A raw
    // scale at or below 0 belongs here too, though its features and configuration are both good.
    if (!c.committed) {
      EXPECT_DOUBLE_EQ(num(e, "avg_curvature"), 0.5) << "averages unchanged";
      EXPECT_DOUBLE_EQ(num(e, "avg_energy"), 0.75);
    }
    if (!c.features || !c.config) EXPECT_DOUBLE_EQ(num(e, "curvature_delta"), 0.0) << "NaN delta written as 0";
  }
}

TEST(SpectralLrScaleEvent, AveragingRateAtOrBelowZeroTakesTheProfile) {
  for (float rate : {0.0f, -0.5f}) {
    SpectralScaleAdapter policy;
    policy.smoothing = rate;
    const Decision d = decide(policy, profile(0.5f, 0.3f, 0.2f, 0.9f));
    EXPECT_TRUE(flag(d.event, "state_committed"));
    EXPECT_DOUBLE_EQ(num(d.event, "avg_curvature"), static_cast<double>(0.3f));
    EXPECT_DOUBLE_EQ(num(d.event, "avg_spin"), static_cast<double>(0.2f));
    EXPECT_DOUBLE_EQ(num(d.event, "avg_energy"), static_cast<double>(0.9f));
    // The average has become the profile's 0.9, so the distance behind the energy term is 0 and
    // the term is 1.
    EXPECT_DOUBLE_EQ(num(d.event, "energy_term"), 1.0);
  }
}

TEST(SpectralLrScaleEvent, SegmentCountZeroAndNonFiniteFiguresWrittenZero) {
  SpectralScaleAdapter policy;
  // A hint of 0 must not lead to a division by 0: the expected share is then 1, as for a single
  // sheet.
  policy.sheet_hint = 0;
  policy.max_scale = kInf;
  const Decision d = decide(policy, profile(0.5f, 0.1f, 0.1f, 1.0f));
  EXPECT_EQ(cnt(d.event, "sheet_hint"), 0u);
  EXPECT_DOUBLE_EQ(num(d.event, "expected_sheet_confidence"), 1.0);
  EXPECT_FALSE(flag(d.event, "config_finite"));
  EXPECT_DOUBLE_EQ(num(d.event, "max_scale"), 0.0) << "an infinite figure is written 0, not null";
}

}  // namespace
}  // namespace qn::nn
