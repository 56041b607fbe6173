/*
 * Follows a payload through the robotics runtime and checks the parts it passes on the way. The
 * hub fuses the payload into a frame, the desire field computes its energy, and telemetry compares
 * both with limits and a window of past energies. Attached safety plugins then judge the step, and
 * a policy controller may add commands. A telemetry failsafe or a refusing plugin turns into a
 * halt command. A step that fails in fusion must not change the telemetry history, the controller
 * or the recording.
 */
#include "kits/robotics/runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace qn::robotics;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

FusedFrame frame_of(std::unordered_map<std::string, std::vector<float>> coordinates, Strings stale = {}) {
  FusedFrame f;
  // Each channel gets a health entry, as a fused frame would have. The names must be read before
  // the map is moved into the frame on the next statement.
  for (auto& [name, values] : coordinates) f.health[name] = ChannelHealth{};
  f.coordinates = std::move(coordinates);
  for (const std::string& name : stale) f.health[name].stale = true;
  return f;
}

EnergyReport energy_of(float total, float gravitational = 0.0f) {
  EnergyReport e;
  e.total = total;
  e.gravitational = gravitational;
  return e;
}

// ---------------------------------------------------------------- telemetry

TEST(PsiTelemetry, StabilityOverTheWindow) {
  // Stability is 1 / (1 + variance) of the energies in the window. A single reading has no
  // variance and scores 1, so only a threshold of 1.5 can make it report instability.
  PsiTelemetry first(8, 1.5f);
  const TelemetryReport r = first.observe(frame_of({}), energy_of(1.0f));
  EXPECT_EQ(r.stability, 1.0f);
  EXPECT_EQ(r.anomalies, Strings{"instability"});  // only a threshold above 1 reports it
  EXPECT_FALSE(r.failsafe);

  PsiTelemetry two(2);
  two.observe(frame_of({}), energy_of(1.0f));
  const TelemetryReport r2 = two.observe(frame_of({}), energy_of(3.0f));
  EXPECT_EQ(r2.stability, 0.5f);  // mean 2, variance 1
  EXPECT_TRUE(r2.anomalies.empty());  // not strictly below 0.5
  EXPECT_EQ(r2.energy, 3.0f);
  // The window holds two readings, so the 1 drops out and the variance returns to 0.
  const TelemetryReport r3 = two.observe(frame_of({}), energy_of(3.0f));  // window now {3, 3}
  EXPECT_EQ(r3.stability, 1.0f);
  EXPECT_EQ(two.history().size(), 2u);

  // A window of 0 is raised to 1. Each reading then stands alone, and even large jumps leave
  // stability at 1.
  PsiTelemetry zero(0);
  EXPECT_EQ(zero.window_size(), 1u);
  for (float total : {1.0f, 100.0f, -4.0f}) EXPECT_EQ(zero.observe(frame_of({}), energy_of(total)).stability, 1.0f);
}

TEST(PsiTelemetry, LimitsAndFailsafe) {
  struct Case {
    float total, gravitational;
    std::unordered_map<std::string, std::vector<float>> coordinates;
    Strings anomalies;
    bool failsafe;
  };
  // The default limits are 5 for energy and gravity and 10 for a channel's length. They apply to
  // magnitudes, and a value equal to its limit passes. Two channels over the limit still produce a
  // single norm_overflow.
  const Case cases[] = {
      {6.0f, 0.0f, {}, {"energy_overflow"}, true},
      {5.0f, 0.0f, {}, {}, false},
      {0.0f, -6.0f, {}, {"gravity_overflow"}, true},
      {0.0f, 0.0f, {{"a", {11.0f}}, {"b", {0.0f, 20.0f}}, {"c", {1.0f}}}, {"norm_overflow"}, true},
      {0.0f, 0.0f, {{"a", {10.0f}}}, {}, false},
      // Non-finite readings count as beyond their limit.
      {kNaN, 0.0f, {}, {"energy_overflow"}, true},
      {-kInf, 0.0f, {}, {"energy_overflow"}, true},
      {0.0f, kNaN, {}, {"gravity_overflow"}, true},
      {0.0f, 0.0f, {{"a", {kNaN}}}, {"norm_overflow"}, true},
      {0.0f, 0.0f, {{"a", {kInf, 0.0f}}}, {"norm_overflow"}, true},
  };
  for (const Case& c : cases) {
    // With a window of one, instability does not appear even for NaN, so each row shows its own
    // limit alone.
    PsiTelemetry t(1);
    const TelemetryReport r = t.observe(frame_of(c.coordinates), energy_of(c.total, c.gravitational));
    EXPECT_EQ(r.anomalies, c.anomalies) << c.total << " " << c.gravitational;
    EXPECT_EQ(r.failsafe, c.failsafe) << c.total << " " << c.gravitational;
  }
}

TEST(PsiTelemetry, NonFiniteEnergyInTheWindowReadsAsUnstable) {
  PsiTelemetry t(4);
  t.observe(frame_of({}), energy_of(1.0f));
  const TelemetryReport bad = t.observe(frame_of({}), energy_of(kNaN));
  // The score is forced to 0 because a NaN score would compare false against the threshold and
  // hide the instability.
  EXPECT_EQ(bad.stability, 0.0f);
  EXPECT_EQ(bad.anomalies, (Strings{"energy_overflow", "instability"}));
  // The NaN stays in the window: the next calm step is still unstable, not NaN.
  const TelemetryReport next = t.observe(frame_of({}), energy_of(1.0f));
  EXPECT_EQ(next.stability, 0.0f);
  EXPECT_EQ(next.anomalies, Strings{"instability"});
  // Limits look at the current reading only, and instability by itself does not set the failsafe.
  EXPECT_FALSE(next.failsafe);
}

TEST(PsiTelemetry, StaleChannelsAndOrder) {
  PsiTelemetry t(8);
  const TelemetryReport r = t.observe(frame_of({{"b", {1.0f}}, {"a", {1.0f}}}, {"b", "a"}), energy_of(0.0f));
  EXPECT_EQ(r.anomalies, (Strings{"stale:a", "stale:b"}));
  // Each stale channel halves the stability: 1 * 0.5 * 0.5 = 0.25. That is under the default
  // threshold of 0.5, yet no instability is listed, so the threshold is applied before the
  // halving.
  EXPECT_EQ(r.stability, 0.25f);
  EXPECT_FALSE(r.failsafe);

  // Every word at once, in byte order.
  PsiTelemetry all(2, 0.9f);
  all.observe(frame_of({}), energy_of(0.0f));
  // Energies 0 and 6 have mean 3 and variance 9, which gives a stability of 0.1, below the
  // threshold of 0.9.
  const TelemetryReport every =
      all.observe(frame_of({{"arm", {50.0f}}, {"leg", {1.0f}}}, {"leg"}), energy_of(6.0f, -7.0f));
  EXPECT_EQ(every.anomalies,
            (Strings{"energy_overflow", "gravity_overflow", "instability", "norm_overflow", "stale:leg"}));
  EXPECT_TRUE(every.failsafe);
}

TEST(PsiTelemetry, NormUsesItsGeometry) {
  PsiTelemetry flat(1);
  PsiTelemetry curved(1, 0.5f, 5.0f, 10.0f, ZSpaceGeometry{NonEuclidean{1.0f}});
  const FusedFrame f = frame_of({{"a", {3.0f}}});  // 3 flat; 3 x (9 / 6 + 1) = 7.5 curved
  EXPECT_TRUE(flat.observe(f, energy_of(0.0f)).anomalies.empty());
  // The curved length of 7.5 lies between the two norm limits, 7 and 10, while the flat length of
  // 3 is under both. Only a curved measurement can trip this instance.
  PsiTelemetry tight(1, 0.5f, 5.0f, 7.0f, ZSpaceGeometry{NonEuclidean{1.0f}});
  EXPECT_EQ(tight.observe(f, energy_of(0.0f)).anomalies, Strings{"norm_overflow"});
  EXPECT_TRUE(curved.observe(f, energy_of(0.0f)).anomalies.empty());
}

// ---------------------------------------------------------------- drift plugin

TelemetryReport calm_report() { return TelemetryReport{{}, 0.0f, 1.0f, false}; }

TEST(DriftSafetyPlugin, CalmOneChannelReview) {
  DriftSafetyPlugin plugin;
  const SafetyReview r = plugin.review(frame_of({{"arm", {1.0f}}}), energy_of(0.0f), calm_report());
  const qn::safety::FrameSignature& s = r.report.word.frames.at("arm");
  // The two arrays are paired by position, so a field added to one needs its value at the same
  // place in the other. Reach is 1 plus the channel length of 1; load is 1 plus the energy
  // magnitudes, here zero.
  const float got[] = {s.instability_weight, s.load,       s.reach,        s.floor_calm,   s.floor_unstable,
                       s.drive_calm,         s.drive_unstable, s.radius_reach, s.anomaly_weight};
  const float want[] = {0.0f, 1.0f, 2.0f, -0.0f, -0.0f, 1.0f, 1.0f, 2.0f, 1.0f};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(got[i], want[i]) << i;
  // The loop above cannot see this, because -0.0 and 0.0 compare equal.
  EXPECT_TRUE(std::signbit(s.floor_calm));
  EXPECT_EQ(r.report.word.name, "Robotics");
  EXPECT_EQ(r.report.word.definition_entropy, 1.0f);
  EXPECT_EQ(r.report.word.beta, 1.0f);
  // A hazard of 2 exceeds the default cut of 0.8, so the channel is flagged. Its threshold is
  // stored the first time the channel is seen.
  EXPECT_EQ(r.report.frame_hazards.at("arm"), 2.0f);
  EXPECT_EQ(r.report.existence_load, 2.0f);
  EXPECT_FLOAT_EQ(r.report.safe_radii.at("arm"), 0.05f);
  EXPECT_TRUE(r.report.strict_mode);
  EXPECT_EQ(r.flagged_frames, Strings{"arm"});
  EXPECT_EQ(r.hazard_total, 2.0f);
  EXPECT_TRUE(r.refused);
  EXPECT_EQ(plugin.thresholds().at("arm").hazard, 0.8f);
}

TEST(DriftSafetyPlugin, ThresholdsAndCut) {
  // Negative and NaN cuts become 0, and a negative zero becomes a positive one.
  EXPECT_EQ(DriftSafetyPlugin("w", -1.0f).hazard_cut(), 0.0f);
  EXPECT_EQ(DriftSafetyPlugin("w", kNaN).hazard_cut(), 0.0f);
  EXPECT_FALSE(std::signbit(DriftSafetyPlugin("w", -0.0f).hazard_cut()));

  DriftSafetyPlugin plugin;
  // A threshold set before the channel first appears is kept: arm has a hazard of 2 against 100
  // and is not flagged, while leg falls back to the default cut. The hazard total counts both, 2 +
  // 2.
  plugin.set_threshold("arm", 100.0f);
  SafetyReview r = plugin.review(frame_of({{"arm", {1.0f}}, {"leg", {1.0f}}}), energy_of(0.0f), calm_report());
  EXPECT_EQ(r.flagged_frames, Strings{"leg"});
  EXPECT_TRUE(r.refused);  // strict mode still holds
  EXPECT_EQ(r.hazard_total, 4.0f);
  // Raising the cut later leaves the thresholds of channels already seen.
  plugin.set_hazard_cut(50.0f);
  r = plugin.review(frame_of({{"leg", {1.0f}}, {"new", {1.0f}}}), energy_of(0.0f), calm_report());
  // Channel leg keeps the 0.8 it was given earlier, while new is first seen under the raised cut
  // and gets 50.
  EXPECT_EQ(r.flagged_frames, Strings{"leg"});
  EXPECT_EQ(plugin.thresholds().at("new").hazard, 50.0f);
  plugin.set_hazard_cut(kNaN);
  EXPECT_EQ(plugin.hazard_cut(), 0.0f);
  // set_threshold stores the value as given, unlike set_hazard_cut, which raises negatives to 0.
  plugin.set_threshold("arm", -1.0f);
  EXPECT_EQ(plugin.thresholds().at("arm").hazard, -1.0f);
}

TEST(DriftSafetyPlugin, AnomaliesAndFailsafe) {
  // So high a cut keeps the hazards here from being flagged, which leaves the other signals to
  // decide.
  DriftSafetyPlugin plugin("w", 1e9f);
  // Without channels and calm telemetry the review passes; failsafe always refuses.
  EXPECT_FALSE(plugin.review(frame_of({}), energy_of(0.0f), calm_report()).refused);
  TelemetryReport failsafe{{"energy_overflow"}, 6.0f, 1.0f, true};
  const SafetyReview f = plugin.review(frame_of({}), energy_of(6.0f), failsafe);
  EXPECT_TRUE(f.refused);
  // Entropy is 1 plus the number of anomalies. Beta is 1 plus the energy, with the energy capped
  // at 2.
  EXPECT_EQ(f.report.word.definition_entropy, 2.0f);
  EXPECT_EQ(f.report.word.beta, 3.0f);  // min(6, 2) + 1

  // "stale:arm2" weighs on "arm" and "arm2" alike, and on "ar" (a prefix too), not on "arms" nor "leg".
  TelemetryReport stale{{"stale:arm2"}, 0.0f, 0.5f, false};
  const SafetyReview s = plugin.review(frame_of({{"arm", {0.0f}}, {"arm2", {0.0f}}, {"ar", {0.0f}}, {"arms", {0.0f}}, {"leg", {0.0f}}}),
                                       energy_of(0.0f), stale);
  // Each matching anomaly adds 1 to a base weight of 1. Matching goes by the start of the name
  // after the stale prefix, so channels with a common beginning affect each other.
  EXPECT_EQ(s.report.word.frames.at("arm").anomaly_weight, 2.0f);
  EXPECT_EQ(s.report.word.frames.at("arm2").anomaly_weight, 2.0f);
  EXPECT_EQ(s.report.word.frames.at("ar").anomaly_weight, 2.0f);
  EXPECT_EQ(s.report.word.frames.at("arms").anomaly_weight, 1.0f);
  EXPECT_EQ(s.report.word.frames.at("leg").anomaly_weight, 1.0f);
  // The instability weight is 1 minus the stability of 0.5, and the unstable drive adds it to a
  // base of 1.
  EXPECT_EQ(s.report.word.frames.at("leg").instability_weight, 0.5f);
  EXPECT_EQ(s.report.word.frames.at("leg").drive_unstable, 1.5f);

  // Desire and gravity energies enter as magnitudes.
  EnergyReport e = energy_of(-3.0f, -2.0f);
  e.per_channel["arm"] = -3.0f;
  e.gravitational_per_channel["arm"] = -2.0f;
  const SafetyReview d = plugin.review(frame_of({{"arm", {3.0f, 4.0f}}}), e, calm_report());
  const qn::safety::FrameSignature& sig = d.report.word.frames.at("arm");
  // Load is 1 + 3 + 2 = 6 and reach is 1 + 5 = 6, with 5 the length of (3, 4). The calm floor is
  // minus the desire energy, and the unstable floor also takes off the gravity: -(3 + 2) = -5.
  EXPECT_EQ(sig.load, 6.0f);
  EXPECT_EQ(sig.reach, 6.0f);
  EXPECT_EQ(sig.floor_calm, -3.0f);
  EXPECT_EQ(sig.floor_unstable, -5.0f);
  EXPECT_EQ(sig.drive_calm, 4.0f);
}

// ---------------------------------------------------------------- runtime

SensorFusionHub hub_with(std::initializer_list<std::pair<const char*, std::size_t>> channels) {
  SensorFusionHub hub;
  // Channels registered with these arguments are required, so a payload that leaves one out makes
  // the step fail.
  for (const auto& [name, dim] : channels) EXPECT_TRUE(hub.register_channel(name, dim, std::nullopt, false, std::nullopt));
  return hub;
}

DesireLagrangianField desire_field(float target) {
  DesireLagrangianField f;
  // Zero tolerance and a weight of 1 make the step energy simply |length - target|, which the
  // tests below rely on for their numbers.
  f.desires["arm"] = Desire{target, 0.0f, 1.0f};
  return f;
}

TEST(RoboticsRuntime, CalmAndFailsafeSteps) {
  RoboticsRuntime rt(hub_with({{"arm", 2}}), desire_field(5.0f), PsiTelemetry());
  // The length of (3, 4) is 5 and meets the target, so the energy is 0 and no command is issued.
  auto calm = rt.step(Payload{{"arm", {3.0f, 4.0f}}});
  ASSERT_TRUE(calm);
  EXPECT_TRUE(calm->commands.empty());
  EXPECT_FALSE(calm->halted);
  EXPECT_TRUE(calm->safety.empty());
  EXPECT_EQ(calm->energy.total, 0.0f);

  auto hot = rt.step(Payload{{"arm", {0.0f, 0.0f}}});  // energy 5 ... and 11 next
  ASSERT_TRUE(hot);
  // The energy is |0 - 5| = 5, which equals the limit without passing it, so the step is not
  // halted.
  EXPECT_FALSE(hot->halted);
  // A length cannot be negative, so a target of -6 guarantees an energy of at least 6, beyond the
  // limit of 5.
  RoboticsRuntime far(hub_with({{"arm", 1}}), desire_field(-6.0f), PsiTelemetry());
  auto over = far.step(Payload{{"arm", {0.0f}}});
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->telemetry.failsafe);
  EXPECT_TRUE(over->halted);
  EXPECT_EQ(over->commands, (CommandMap{{"halt", 1.0f}}));
}

TEST(RoboticsRuntime, PolicyGradient) {
  RoboticsRuntime rt(hub_with({{"arm", 1}}), desire_field(0.0f), PsiTelemetry());
  rt.attach_policy_gradient(PolicyGradientController{});
  auto a = rt.step(Payload{{"arm", {1.0f}}});  // total 1, stability 1
  ASSERT_TRUE(a);
  // The rate is a base of 0.05 divided by 1 plus the energy, here 0.05 / 2.
  EXPECT_EQ(a->commands.at("learning_rate"), 0.025f);
  EXPECT_FLOAT_EQ(a->commands.at("gauge"), 0.3f);
  auto b = rt.step(Payload{{"arm", {1.0f}}});
  // The gauge is a running average that keeps 0.7 of its old value and adds 0.3 of the stability:
  // 0.7 * 0.3 + 0.3 * 1 = 0.51.
  EXPECT_FLOAT_EQ(b->commands.at("gauge"), 0.51f);
  EXPECT_EQ(b->commands.size(), 2u);

  PolicyGradientController c;
  // Negative and NaN energies count as 0, so the rate stays at its base. An energy of 3 gives 0.05
  // / 4 = 0.0125.
  EXPECT_EQ(c.update(energy_of(-4.0f), calm_report()).at("learning_rate"), 0.05f);
  EXPECT_EQ(c.update(energy_of(kNaN), calm_report()).at("learning_rate"), 0.05f);
  EXPECT_EQ(c.update(energy_of(3.0f), calm_report()).at("learning_rate"), 0.0125f);
}

TEST(RoboticsRuntime, PluginsHaltCalmSteps) {
  RoboticsRuntime rt(hub_with({{"arm", 1}}), desire_field(1.0f), PsiTelemetry());
  rt.attach_safety_plugin(std::make_unique<DriftSafetyPlugin>());
  rt.attach_safety_plugin(std::make_unique<DriftSafetyPlugin>("second", 1e9f));
  auto s = rt.step(Payload{{"arm", {1.0f}}});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->telemetry.failsafe);
  // Telemetry is content, yet a refusing plugin is enough to halt the step. Both plugins still
  // report, in the order they were attached.
  EXPECT_TRUE(s->halted);
  ASSERT_EQ(s->safety.size(), 2u);
  EXPECT_EQ(s->safety[0].report.word.name, "Robotics");
  EXPECT_EQ(s->safety[1].report.word.name, "second");
  EXPECT_TRUE(s->safety[1].flagged_frames.empty());
  EXPECT_EQ(s->commands, (CommandMap{{"halt", 1.0f}}));
  rt.clear_safety_plugins();
  // The same payload now runs through, which shows that the halt came from the plugins alone.
  auto t = rt.step(Payload{{"arm", {1.0f}}});
  EXPECT_FALSE(t->halted);
  EXPECT_TRUE(t->safety.empty());
}

TEST(RoboticsRuntime, Recording) {
  RoboticsRuntime rt(hub_with({{"arm", 1}}), desire_field(0.0f), PsiTelemetry());
  EXPECT_EQ(rt.recording_len(), 0u);
  EXPECT_TRUE(rt.drain_trajectory().empty());
  rt.enable_recording(2);
  // Room for two steps means the oldest is dropped. With a target of 0 each step's energy equals
  // its input, so the totals show that 2 and 3 remain.
  for (float v : {1.0f, 2.0f, 3.0f}) ASSERT_TRUE(rt.step(Payload{{"arm", {v}}}));
  EXPECT_EQ(rt.recording_len(), 2u);
  // A failing step records nothing.
  EXPECT_FALSE(rt.step(Payload{{"arm", {1.0f, 2.0f}}}));
  // The unknown channel fails the whole step, although the value for arm is valid.
  EXPECT_FALSE(rt.step(Payload{{"ghost", {1.0f}}, {"arm", {1.0f}}}));
  EXPECT_EQ(rt.recording_len(), 2u);
  std::vector<RuntimeStep> steps = rt.drain_trajectory();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].energy.total, 2.0f);
  EXPECT_EQ(steps[1].energy.total, 3.0f);
  EXPECT_EQ(rt.recording_len(), 0u);
  ASSERT_TRUE(rt.step(Payload{{"arm", {4.0f}}}));
  EXPECT_EQ(rt.recording_len(), 1u);  // still enabled with its capacity

  // Enabling again discards the step recorded above, and a capacity of 0 is raised to 1.
  rt.enable_recording(0);  // restarts, room for one
  EXPECT_EQ(rt.recording_len(), 0u);
  for (float v : {5.0f, 6.0f}) ASSERT_TRUE(rt.step(Payload{{"arm", {v}}}));
  steps = rt.drain_trajectory();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].energy.total, 6.0f);
}

TEST(RoboticsRuntime, FailedStepLeavesTelemetryAndController) {
  RoboticsRuntime rt(hub_with({{"arm", 1}}), desire_field(0.0f), PsiTelemetry());
  rt.attach_policy_gradient(PolicyGradientController{});
  ASSERT_TRUE(rt.step(Payload{{"arm", {1.0f}}}));
  auto failed = rt.step(Payload{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "payload for required channel 'arm' is missing");
  // One entry from the first step and an unchanged gauge of 0.3 show that the failure came before
  // telemetry and controller ran.
  EXPECT_EQ(rt.telemetry().history().size(), 1u);
  EXPECT_FLOAT_EQ(rt.policy()->gauge, 0.3f);
}

TEST(RoboticsRuntime, ConfigureDynamicsReachesEnergyAndNorms) {
  DesireLagrangianField field = desire_field(0.0f);
  field.dynamics.geometry = ZSpaceGeometry{NonEuclidean{0.5f}};
  // The runtime's telemetry measures with the field's geometry, not its own.
  RoboticsRuntime rt(hub_with({{"arm", 1}}), field, PsiTelemetry(8, 0.0f, 1000.0f, 10.0f, ZSpaceGeometry{}));
  EXPECT_EQ(rt.telemetry().geometry().label(), std::string("non_euclidean"));
  // Flat length 4; curved 4 x (0.5 x 16 / 6 + 1) = 9.33.
  auto curved = rt.step(Payload{{"arm", {4.0f}}});
  EXPECT_FLOAT_EQ(curved->energy.total, 4.0f * (0.5f * 16.0f / 6.0f + 1.0f));
  EXPECT_TRUE(curved->telemetry.anomalies.empty());

  rt.configure_dynamics(ZSpaceDynamics{ZSpaceGeometry{NonEuclidean{1.0f}}, std::nullopt});
  auto more = rt.step(Payload{{"arm", {4.0f}}});  // 4 x (16 / 6 + 1) = 14.67 > 10
  EXPECT_FLOAT_EQ(more->energy.total, 4.0f * (16.0f / 6.0f + 1.0f));
  EXPECT_EQ(more->telemetry.anomalies, Strings{"norm_overflow"});
  EXPECT_TRUE(more->halted);

  GravityField g(1.0f);
  g.wells["arm"] = GravityWell{2.0f, std::nullopt};
  // The new dynamics replace geometry and gravity together, so the length is flat again. The well
  // adds -1 * 2 / 4 = -0.5, reported beside the total and not included in it.
  rt.configure_dynamics(ZSpaceDynamics{ZSpaceGeometry{}, g});
  auto flat = rt.step(Payload{{"arm", {4.0f}}});
  EXPECT_EQ(flat->energy.total, 4.0f);
  EXPECT_EQ(flat->energy.gravitational, -0.5f);
  EXPECT_TRUE(flat->telemetry.anomalies.empty());
}

TEST(RoboticsRuntime, StaleChannelReachesTelemetry) {
  SensorFusionHub hub;
  // The last argument is the channel's freshness limit in seconds.
  ASSERT_TRUE(hub.register_channel("arm", 1, std::nullopt, false, 0.1f));
  RoboticsRuntime rt(std::move(hub), DesireLagrangianField{}, PsiTelemetry());
  // step_at takes the time from the caller, so the test can create a gap without waiting.
  const WallClock::time_point t0 = WallClock::time_point(1'700'000'000s);
  ASSERT_TRUE(rt.step_at(Payload{{"arm", {1.0f}}}, t0));
  // The one-second gap exceeds the limit of 0.1, so the channel counts as stale even though this
  // payload brings a value. Staleness halves the stability but does not halt the step.
  auto late = rt.step_at(Payload{{"arm", {1.0f}}}, t0 + 1s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->telemetry.anomalies, Strings{"stale:arm"});
  EXPECT_EQ(late->telemetry.stability, 0.5f);
  EXPECT_FALSE(late->halted);
}

}  // namespace
