// The settings classes and the ModuleTrainer switches seen from the records:
// what Python cannot read back (the policy's stored values, the trainer's
// installed copies, the pending text infusion, the shared desire bridges).
#include <Python.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/raised.h"
#include "nn/train/train_support.h"
#include "nn/trace/json.h"
#include "python/nn/language/desire.h"
#include "python/nn/train/module_trainer.h"
#include "python/nn/train/trainer_settings.h"
#include "tensor/op_capture.h"

namespace qn::py {
namespace {

using namespace nb::literals;
using tensor::optest::ScopedEnv;
using test_support::raised;
using Policy = nn::SpectralLearningRatePolicy;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

nb::object nn_module() { return nb::module_::import_("quenlith").attr("nn"); }

// These two overloads let scalars and ready-made tuples stand in the same keyword list: a double
// becomes a Python float, an object passes through as it is.
nb::object py(double v) { return nb::float_(v); }
nb::object py(nb::object v) { return v; }

// Keyword arguments as a dict.
nb::dict kw(std::initializer_list<std::pair<const char*, nb::object>> items) {
  nb::dict d;
  for (const auto& [name, value] : items) d[name] = value;
  return d;
}

// Returns a reference into the record owned by the Python object, not a copy, and takes no borrow.
// What a test writes through it is seen by the Python methods and the other way round. The Python
// trainer must outlive the reference.
nn::ModuleTrainer& record_of(nb::handle trainer) { return nn_trainer_self(trainer).trainer; }

// Every field the Python class writes, for whole-record comparisons.
struct PolicyFields {
  float smoothing, event_smoothing, turnover_smoothing, phase_gain, stuck_phase_gain, max_phase_gain,
      stuck_turnover_threshold, coherence_gain, sheet_gain, spin_gain, radius_gain, energy_gain, max_lr_step;
  std::pair<float, float> lr_bounds, band_bounds;
  // Member-wise equality has two float corners: a stored NaN would make a record differ from
  // itself, and -0.0 equals 0.0, so the "phase gain -0.0" case below does not prove that the sign
  // survives.
  bool operator==(const PolicyFields&) const = default;
};

// The values are matched to the struct by position. Thirteen floats in a row mean that two swapped
// entries still compile, so keep this list in the declaration order when a field is added.
PolicyFields fields_of(const Policy& p) {
  return {p.smoothing(),   p.event_smoothing(), p.turnover_smoothing(), p.phase_gain(),
          p.stuck_phase_gain(), p.max_phase_gain(), p.stuck_turnover_threshold(), p.coherence_gain(),
          p.sheet_gain(),  p.spin_gain(),       p.radius_gain(),        p.energy_gain(),
          p.max_lr_step(), p.lr_bounds(),       p.band_bounds()};
}

// Reads the stored record out of a Python policy object, which offers no way to read these values
// back itself.
PolicyFields fields_of(nb::handle policy) { return fields_of(spectral_policy_arg(policy, "policy")); }

// Each rule is checked through the constructor keyword and through the setter, as both must store
// the same value. Input that is refused does not raise; the field keeps its default.
TEST(SpectralPolicyClass, KeywordsAndSettersStoreByTheirRules) {
  nb::object cls = nn_module().attr("SpectralLearningRatePolicy");
  // The whole record is compared against these defaults, so a case also fails when a setter
  // changes a field other than its own.
  const PolicyFields defaults = fields_of(Policy{});
  struct Case {
    const char* name;
    nb::object kwargs;                       // the keyword form
    // A list, because one case may call several setters in turn on the same object, as the one
    // with four gains does.
    std::vector<std::pair<const char*, nb::object>> setter;  // the setter form (method, args)
    // Plain function pointers suffice because the lambdas in the table capture nothing.
    void (*expect)(PolicyFields&);           // the defaults changed as stored
  };
  auto args = [](auto... a) { return nb::make_tuple(a...); };
  // Positive smoothing values are held within 0.001 and 1, so 0.0005 becomes 0.001 and 3 becomes
  // 1, while zero, negative and NaN are ignored. Bounds are taken as a pair or not at all: the
  // cases with a reversed pair, equal ends, a lower end at or below zero, an infinite end or a NaN
  // keep the old pair. A positive step limit below 1 is raised to 1, so 0.5 is stored as 1.
  const Case cases[] = {
      {"smoothing 0.0005", kw({{"smoothing", py(0.0005)}}), {{"set_smoothing", args(0.0005)}},
       [](PolicyFields& f) { f.smoothing = 0.001f; }},
      {"smoothing 3", kw({{"smoothing", py(3.0)}}), {{"set_smoothing", args(3.0)}},
       [](PolicyFields& f) { f.smoothing = 1.0f; }},
      {"smoothing 0", kw({{"smoothing", py(0.0)}}), {{"set_smoothing", args(0.0)}}, [](PolicyFields&) {}},
      {"smoothing -0.5", kw({{"smoothing", py(-0.5)}}), {{"set_smoothing", args(-0.5)}}, [](PolicyFields&) {}},
      {"smoothing NaN", kw({{"smoothing", py(NAN)}}), {{"set_smoothing", args(NAN)}}, [](PolicyFields&) {}},
      {"event smoothing 0.5", kw({{"event_smoothing", py(0.5)}}), {{"set_event_smoothing", args(0.5)}},
       [](PolicyFields& f) { f.event_smoothing = 0.5f; }},
      {"turnover smoothing 2", kw({{"turnover_smoothing", py(2.0)}}), {{"set_turnover_smoothing", args(2.0)}},
       [](PolicyFields& f) { f.turnover_smoothing = 1.0f; }},
      {"coherence gain -1", kw({{"coherence_gain", py(-1.0)}}), {{"set_coherence_gain", args(-1.0)}},
       [](PolicyFields& f) { f.coherence_gain = 0.0f; }},
      {"coherence gain inf", kw({{"coherence_gain", py(INFINITY)}}), {{"set_coherence_gain", args(INFINITY)}},
       [](PolicyFields&) {}},
      {"coherence gain NaN", kw({{"coherence_gain", py(NAN)}}), {{"set_coherence_gain", args(NAN)}},
       [](PolicyFields&) {}},
      {"sheet, spin, radius, energy gains",
       kw({{"sheet_gain", py(2.0)}, {"spin_gain", py(-3.0)}, {"radius_gain", py(0.0)}, {"energy_gain", py(0.5)}}),
       {{"set_sheet_gain", args(2.0)}, {"set_spin_gain", args(-3.0)}, {"set_radius_gain", args(0.0)},
        {"set_energy_gain", args(0.5)}},
       [](PolicyFields& f) {
         f.sheet_gain = 2.0f;
         // A negative value is stored as 0 for this gain, as for the coherence gain, whereas the
         // phase gain ignores -0.1 and keeps its default.
         f.spin_gain = 0.0f;
         // Zero is a valid gain and must be stored, not taken as "not given".
         f.radius_gain = 0.0f;
         f.energy_gain = 0.5f;
       }},
      {"phase gain -0.0", kw({{"phase_gain", py(-0.0)}}), {{"set_phase_gain", args(-0.0)}},
       [](PolicyFields& f) { f.phase_gain = -0.0f; }},
      {"phase gain -0.1", kw({{"phase_gain", py(-0.1)}}), {{"set_phase_gain", args(-0.1)}}, [](PolicyFields&) {}},
      {"stuck phase gain 1.5", kw({{"stuck_phase_gain", py(1.5)}}), {{"set_stuck_phase_gain", args(1.5)}},
       [](PolicyFields& f) { f.stuck_phase_gain = 1.5f; }},
      {"stuck turnover threshold 5 is not capped", kw({{"stuck_turnover_threshold", py(5.0)}}),
       {{"set_stuck_turnover_threshold", args(5.0)}}, [](PolicyFields& f) { f.stuck_turnover_threshold = 5.0f; }},
      {"stuck turnover threshold -1", kw({{"stuck_turnover_threshold", py(-1.0)}}),
       {{"set_stuck_turnover_threshold", args(-1.0)}}, [](PolicyFields&) {}},
      {"lr bounds (0.2, 8)", kw({{"lr_bounds", py(args(0.2, 8.0))}}), {{"set_lr_bounds", args(0.2, 8.0)}},
       [](PolicyFields& f) { f.lr_bounds = {0.2f, 8.0f}; }},
      {"lr bounds (0.2, 0.1)", kw({{"lr_bounds", py(args(0.2, 0.1))}}), {{"set_lr_bounds", args(0.2, 0.1)}},
       [](PolicyFields&) {}},
      {"lr bounds (0, 1)", kw({{"lr_bounds", py(args(0.0, 1.0))}}), {{"set_lr_bounds", args(0.0, 1.0)}},
       [](PolicyFields&) {}},
      {"lr bounds (-1, 2)", kw({{"lr_bounds", py(args(-1.0, 2.0))}}), {{"set_lr_bounds", args(-1.0, 2.0)}},
       [](PolicyFields&) {}},
      {"lr bounds (0.1, inf)", kw({{"lr_bounds", py(args(0.1, INFINITY))}}),
       {{"set_lr_bounds", args(0.1, INFINITY)}}, [](PolicyFields&) {}},
      {"lr bounds (NaN, 1)", kw({{"lr_bounds", py(args(NAN, 1.0))}}), {{"set_lr_bounds", args(NAN, 1.0)}},
       [](PolicyFields&) {}},
      {"band bounds (1, 3)", kw({{"band_bounds", py(args(1.0, 3.0))}}), {{"set_band_bounds", args(1.0, 3.0)}},
       [](PolicyFields& f) { f.band_bounds = {1.0f, 3.0f}; }},
      {"band bounds (1, 1)", kw({{"band_bounds", py(args(1.0, 1.0))}}), {{"set_band_bounds", args(1.0, 1.0)}},
       [](PolicyFields&) {}},
      {"max lr step 0.5", kw({{"max_lr_step", py(0.5)}}), {{"set_max_lr_step", args(0.5)}},
       [](PolicyFields& f) { f.max_lr_step = 1.0f; }},
      {"max lr step 3", kw({{"max_lr_step", py(3.0)}}), {{"set_max_lr_step", args(3.0)}},
       [](PolicyFields& f) { f.max_lr_step = 3.0f; }},
      {"max lr step 0", kw({{"max_lr_step", py(0.0)}}), {{"set_max_lr_step", args(0.0)}}, [](PolicyFields&) {}},
      {"max lr step -2", kw({{"max_lr_step", py(-2.0)}}), {{"set_max_lr_step", args(-2.0)}}, [](PolicyFields&) {}},
  };
  for (const Case& c : cases) {
    // Start from a fresh copy in each round, since the case function edits it in place.
    PolicyFields want = defaults;
    c.expect(want);
    nb::object by_keyword = cls(**c.kwargs);
    EXPECT_EQ(fields_of(by_keyword), want) << c.name << " (keyword)";
    nb::object by_setter = cls();
    // The star unpacks the stored tuple, so the bounds setters receive two separate arguments
    // while the keyword form takes one pair.
    for (const auto& [method, a] : c.setter) EXPECT_TRUE(by_setter.attr(method)(*a).is_none()) << c.name;
    EXPECT_EQ(fields_of(by_setter), want) << c.name << " (setter)";
  }
}

TEST(SpectralPolicyClass, EnvironmentWinsOnlyWhenAsked) {
  ScopedEnv smoothing("VELLIX_SPECTRAL_POLICY_SMOOTHING", std::string("0.5"));
  ScopedEnv threshold("VELLIX_SPECTRAL_POLICY_STUCK_TURNOVER_THRESHOLD", std::string("5.0"));
  ScopedEnv max_phase("VELLIX_SPECTRAL_POLICY_MAX_PHASE_GAIN", std::string("-1"));
  nb::object cls = nn_module().attr("SpectralLearningRatePolicy");
  // The variables are already set at this point, yet the keyword values must hold because the
  // overrides were not asked for. The threshold of 5 also shows that this path has no cap.
  nb::object plain = cls("smoothing"_a = 0.3, "stuck_turnover_threshold"_a = 5.0);
  EXPECT_EQ(fields_of(plain).smoothing, 0.3f);
  EXPECT_EQ(fields_of(plain).stuck_turnover_threshold, 5.0f);
  // The keyword values are given and then overridden: smoothing goes from 0.3 to 0.5, and the
  // threshold from 0.05 to the variable's 5.0 before its cap.
  nb::object with_env = cls("smoothing"_a = 0.3, "stuck_turnover_threshold"_a = 0.05, "env_overrides"_a = true);
  EXPECT_EQ(fields_of(with_env).smoothing, 0.5f);
  // The environment path caps the threshold at 1; a negative gain is ignored.
  EXPECT_EQ(fields_of(with_env).stuck_turnover_threshold, 1.0f);
  EXPECT_EQ(fields_of(with_env).max_phase_gain, 0.65f);
  // apply_env_overrides on an object reads the variables at that call.
  EXPECT_TRUE(plain.attr("apply_env_overrides")().is_none());
  // The same object held 0.3 a moment ago, so the call overwrites values that were set explicitly.
  EXPECT_EQ(fields_of(plain).smoothing, 0.5f);
  EXPECT_EQ(fields_of(plain).stuck_turnover_threshold, 1.0f);
}

TEST(TrainerSwitches, InstalledPolicyIsACopyWithTheEnvironment) {
  nb::object nn = nn_module();
  nb::object trainer = nn.attr("ModuleTrainer")();
  nn::ModuleTrainer& t = record_of(trainer);
  nb::object policy = nn.attr("SpectralLearningRatePolicy")("stuck_turnover_threshold"_a = 5.0, "smoothing"_a = 0.3);
  {
    ScopedEnv threshold("VELLIX_SPECTRAL_POLICY_STUCK_TURNOVER_THRESHOLD", std::string("2.5"));
    ScopedEnv lr_min("VELLIX_SPECTRAL_POLICY_LR_MIN", std::string("0.25"));
    ScopedEnv lr_max("VELLIX_SPECTRAL_POLICY_LR_MAX", std::string("4"));
    // A new trainer may hold none of these values, so they are planted first; without them the
    // check that enabling clears them would prove nothing.
    t.last_spectral_step = nn::SpectralStep{};
    t.last_coherence_label = nn::CoherenceLabel::DiffuseDrift;
    t.phase_last_turnover = 0.5f;
    t.last_band_sheet = nn::BandEnergy{};
    trainer.attr("enable_spectral_learning_rate")(policy);
  }
  ASSERT_TRUE(t.spectral_policy.has_value());
  // The variable replaces the object's 5.0 with 2.5, and the cap of the environment path then
  // brings it to 1.
  EXPECT_EQ(t.spectral_policy->stuck_turnover_threshold(), 1.0f);
  // No variable is set for smoothing, so the value of the passed object comes through.
  EXPECT_EQ(t.spectral_policy->smoothing(), 0.3f);
  EXPECT_EQ(t.spectral_policy->lr_bounds(), std::make_pair(0.25f, 4.0f));
  EXPECT_EQ(fields_of(policy).stuck_turnover_threshold, 5.0f) << "the Python object keeps its own";
  EXPECT_EQ(fields_of(policy).lr_bounds, std::make_pair(0.1f, 6.0f));
  // These are optionals, so the test is for presence: a turnover of 0 left behind would count as a
  // failure too.
  EXPECT_FALSE(t.last_spectral_step || t.last_coherence_label || t.phase_last_turnover || t.last_band_sheet);
  // Enabling the policy also installs the trace bridge, the path by which coherence measurements
  // reach it.
  EXPECT_TRUE(t.zspace_trace_bridge.has_value());
  // Later changes of the object do not reach the trainer.
  policy.attr("set_smoothing")(0.9);
  EXPECT_EQ(t.spectral_policy->smoothing(), 0.3f);
  // Without an argument: the defaults (then the environment, unset here).
  trainer.attr("enable_spectral_learning_rate")();
  // Calling without an argument replaces the installed policy with a default one; it does not keep
  // the earlier smoothing of 0.3.
  EXPECT_EQ(fields_of(*t.spectral_policy), fields_of(Policy{}));
  // A refused argument keeps the installed policy.
  EXPECT_NE(raised([&] { trainer.attr("enable_spectral_learning_rate")(nn.attr("SoftLogicConfig")()); }), "");
  EXPECT_TRUE(t.spectral_policy.has_value());
  // Disabling drops the policy and the caches; the bridge stays.
  t.last_spectral_step = nn::SpectralStep{};
  t.last_band_sheet = nn::BandEnergy{};
  trainer.attr("disable_spectral_learning_rate")();
  EXPECT_FALSE(t.spectral_policy || t.last_spectral_step || t.last_band_sheet);
  EXPECT_TRUE(t.zspace_trace_bridge.has_value());
  // The bridge has its own switch, so code that wants everything off has to make both calls.
  trainer.attr("disable_zspace_trace_coherence_bridge")();
  EXPECT_FALSE(t.zspace_trace_bridge.has_value());
}

TEST(TrainerSwitches, InstalledSchedulerIsSyncedToTheTrainerWithTheEnvironment) {
  nb::object nn = nn_module();
  nb::object trainer = nn.attr("ModuleTrainer")("curvature"_a = -1.0);
  nn::ModuleTrainer& t = record_of(trainer);
  nb::object scheduler = nn.attr("CurvatureScheduler")("min"_a = -0.5, "max"_a = -0.1);
  // Gives the Python scheduler a pressure history, so that the test can tell a reset installed
  // copy from an original left alone.
  scheduler.attr("observe_pressure")(3.0);
  const float own_current = nb::cast<float>(scheduler.attr("current"));
  t.last_curvature_decision = nn::CurvatureMetrics{1.0f, 1.0f, -0.5f};
  {
    ScopedEnv step("VELLIX_CURVATURE_STEP", std::string("0.2"));
    // The decimal comma must not be read as 1.5; the installed gain is checked to be 1.
    ScopedEnv kp("VELLIX_CURVATURE_KP", std::string("1,5"));
    trainer.attr("enable_curvature_scheduler")(scheduler);
  }
  ASSERT_TRUE(t.curvature_scheduler.has_value());
  const nn::CurvatureScheduler& installed = *t.curvature_scheduler;
  EXPECT_EQ(installed.step(), 0.2f);
  EXPECT_EQ(installed.proportional_gain(), 1.0f);
  // The trainer runs at -1.0, which lies below the scheduler's minimum of -0.5, so the installed
  // copy starts at -0.5.
  EXPECT_EQ(installed.current(), -0.5f) << "the trainer's curvature clamped into the bounds";
  EXPECT_FALSE(installed.last_pressure().has_value()) << "the pressure history starts afresh";
  EXPECT_FALSE(t.last_curvature_decision.has_value());
  // Installing moves neither the trainer's curvature nor the target of its step adapter. Both stay
  // at -1.0, outside the scheduler's bounds, although the scheduler itself now stands at -0.5.
  EXPECT_EQ(t.curvature, -1.0f);
  EXPECT_EQ(t.step_adapter.curvature_target, -1.0f);
  const nn::CurvatureScheduler own = curvature_scheduler_arg(scheduler, "scheduler");
  // The 0.2 from the environment went to the installed copy alone; the Python object keeps its
  // step, position and history.
  EXPECT_EQ(own.step(), 0.05f);
  EXPECT_EQ(own.current(), own_current);
  EXPECT_TRUE(own.last_pressure().has_value());
  // Disabling keeps the trainer's curvature and targets it.
  t.curvature = -0.75f;
  t.last_curvature_decision = nn::CurvatureMetrics{0.1f, 0.1f, -0.75f};
  trainer.attr("disable_curvature_scheduler")();
  EXPECT_FALSE(t.curvature_scheduler || t.last_curvature_decision);
  EXPECT_EQ(t.curvature, -0.75f);
  // The adapter's target was -1.0 after the install, so this proves that the disable sets it to
  // the current curvature.
  EXPECT_EQ(t.step_adapter.curvature_target, -0.75f);
}

TEST(TrainerSwitches, TextInfusionIsStoredUntrimmedAndKeptOnFailure) {
  nb::object trainer = nn_module().attr("ModuleTrainer")();
  nn::ModuleTrainer& t = record_of(trainer);
  struct Case {
    const char* every;
    const char* mode;
    nn::TextInfusionEvery want_every;
    nn::TextInfusionMode want_mode;
  };
  // The mixed spellings show that both words are matched without regard to case.
  const Case cases[] = {{"ONCE", "blend", nn::TextInfusionEvery::Once, nn::TextInfusionMode::Blend},
                        {"Epoch", "SEPARATE", nn::TextInfusionEvery::Epoch, nn::TextInfusionMode::Separate},
                        {"batch", "Blend", nn::TextInfusionEvery::Batch, nn::TextInfusionMode::Blend}};
  for (const Case& c : cases) {
    // The blanks and the newline around the word must survive, since the text is stored as given.
    trainer.attr("set_text_infusion")("  wave \n", "every"_a = c.every, "mode"_a = c.mode);
    ASSERT_TRUE(t.text_infusion.has_value()) << c.every;
    EXPECT_EQ(t.text_infusion->text, "  wave \n");
    EXPECT_EQ(t.text_infusion->every, c.want_every) << c.every;
    EXPECT_EQ(t.text_infusion->mode, c.want_mode) << c.mode;
  }
  // A known good infusion goes in first; each failing call below is then measured against it.
  trainer.attr("set_text_infusion")("keep", "every"_a = "once", "mode"_a = "separate");
  // The plus sign turns each lambda into a function pointer. Lambdas have distinct types, so
  // without it the braced list would have no common element type and the loop would not compile.
  // The three calls fail on an unknown interval, an unknown mode and a text of blanks.
  for (auto fail : {+[](nb::object& tr) { tr.attr("set_text_infusion")("x", "every"_a = "daily"); },
                    +[](nb::object& tr) { tr.attr("set_text_infusion")("x", "mode"_a = "mix"); },
                    +[](nb::object& tr) { tr.attr("set_text_infusion")(" \t"); }}) {
    EXPECT_NE(raised([&] { fail(trainer); }), "");
    ASSERT_TRUE(t.text_infusion.has_value());
    EXPECT_EQ(t.text_infusion->text, "keep");
    // All three members are checked because a call that stored the text before validating the
    // other arguments would leave a mixed record.
    EXPECT_EQ(t.text_infusion->every, nn::TextInfusionEvery::Once);
    EXPECT_EQ(t.text_infusion->mode, nn::TextInfusionMode::Separate);
  }
  trainer.attr("clear_text_infusion")();
  EXPECT_FALSE(t.text_infusion.has_value());
}

TEST(TrainerSwitches, SoftLogicInstallResetsTheLoopState) {
  nb::object nn = nn_module();
  nb::object trainer = nn.attr("ModuleTrainer")();
  nn::ModuleTrainer& t = record_of(trainer);
  // The running state is moved away from its starting values so that the reset done by the install
  // can be seen.
  t.softlogic.inertia = 0.9f;
  t.softlogic.events = {"equalize_on"};
  t.softlogic.normalize_factor = 0.5f;
  trainer.attr("set_softlogic_config")(nn.attr("SoftLogicConfig")("inertia"_a = 0.4, "floor"_a = 2.0));
  EXPECT_EQ(t.softlogic.config.inertia, 0.4f);
  // The floor of 2.0 given above is stored as 1, its upper limit.
  EXPECT_EQ(t.softlogic.config.floor, 1.0f);
  // The running inertia is separate from the configured one and restarts from it, going from 0.9
  // to 0.4.
  EXPECT_EQ(t.softlogic.inertia, 0.4f);
  EXPECT_TRUE(t.softlogic.events.empty());
  EXPECT_EQ(t.softlogic.normalize_factor, 1.0f);
  t.softlogic.weights = {2.0f, 0.5f, 1.5f};
  {
    ScopedEnv inertia("VELLIX_SOFTLOGIC_INERTIA", std::string("0.3"));
    // The reset has to run while the variable is set, because it reads the environment at the time
    // of the call.
    trainer.attr("reset_softlogic")();
  }
  EXPECT_EQ(t.softlogic.config.inertia, 0.3f);
  // The earlier floor of 1 is gone, so the reset builds on the default configuration and not on
  // the installed one; the inertia comes from the variable.
  EXPECT_EQ(t.softlogic.config.floor, 0.25f);
  EXPECT_EQ(t.softlogic.weights, (std::array<float, 3>{1.0f, 1.0f, 1.0f}));
}

TEST(TrainerSwitches, DesireBridgesAreSharedWithTheBundle) {
  nb::object nn = nn_module();
  nb::object cls = nn.attr("DesireTelemetryBundle");
  nb::object trainer = nn.attr("ModuleTrainer")();
  nn::ModuleTrainer& t = record_of(trainer);
  nb::object both = cls();
  // This refers to the record inside the Python bundle, so the bundle must stay alive for as long
  // as the reference is used.
  const nn::DesireTelemetryBundle& b = desire_telemetry_bundle_arg(both, "bundle");
  trainer.attr("enable_desire_telemetry")(both);
  // Equal pointers mean that trainer and bundle hold the very same bridge, so what one side
  // records the other sees.
  EXPECT_EQ(t.desire_trainer_bridge.get(), b.trainer.get());
  // Both sides are dereferenced next, so the test must stop here if either is empty.
  ASSERT_TRUE(t.desire_roundtable_bridge && b.roundtable);
  // The roundtable bridge is not compared by address: what must be common to both is the state
  // behind it, which this call tests.
  EXPECT_TRUE(t.desire_roundtable_bridge->shares_with(*b.roundtable));
  EXPECT_EQ(t.desire_roundtable_bridge->blend(), b.roundtable->blend());

  // Only a roundtable bridge: the earlier trainer bridge stays.
  nb::object roundtable_only = cls("trainer"_a = false, "blend"_a = 0.8);
  const nn::DesireTelemetryBundle& r = desire_telemetry_bundle_arg(roundtable_only, "bundle");
  trainer.attr("enable_desire_telemetry")(roundtable_only);
  EXPECT_EQ(t.desire_trainer_bridge.get(), b.trainer.get());
  EXPECT_TRUE(t.desire_roundtable_bridge->shares_with(*r.roundtable));
  // The new bundle replaces the earlier roundtable bridge outright; the two are not merged.
  EXPECT_FALSE(t.desire_roundtable_bridge->shares_with(*b.roundtable));
  EXPECT_EQ(t.desire_roundtable_bridge->blend(), 0.8f);

  // Neither bridge: nothing changes.
  trainer.attr("enable_desire_telemetry")(cls("trainer"_a = false, "roundtable"_a = false));
  EXPECT_EQ(t.desire_trainer_bridge.get(), b.trainer.get());
  EXPECT_TRUE(t.desire_roundtable_bridge->shares_with(*r.roundtable));

  // Planted so that the disable has a summary to clear along with its bridge.
  t.last_desire_roundtable_summary = nn::DesireRoundtableSummary{};
  trainer.attr("disable_desire_roundtable_bridge")();
  EXPECT_FALSE(t.desire_roundtable_bridge || t.last_desire_roundtable_summary);
  EXPECT_EQ(t.desire_trainer_bridge.get(), b.trainer.get());
  // The bundle keeps its bridges after the trainer lets go.
  EXPECT_TRUE(b.roundtable && r.roundtable);
}

TEST(TrainerSwitches, TheBorrowComesBeforeTheArguments) {
  nb::object nn = nn_module();
  nb::object trainer = nn.attr("ModuleTrainer")();
  PyNnModuleTrainer& obj = nn_trainer_self(trainer);
  // The wording depends on what the refused call wanted. One that needs exclusive access says
  // "Already borrowed" whatever kind of borrow is in the way; one that needs shared access says
  // "Already mutably borrowed".
  const std::string busy = "RuntimeError: Already borrowed";
  const std::string busy_mut = "RuntimeError: Already mutably borrowed";
  {
    // A shared borrow held elsewhere (as during prepare) refuses the switches,
    // even with an argument that would fail its conversion.
    SharedBorrow held(obj.borrow);
    // The text is no valid argument here, so a conversion done before the borrow would show up as
    // a different error.
    EXPECT_EQ(raised([&] { trainer.attr("enable_realgrad")("x"); }), busy);
    EXPECT_EQ(raised([&] { trainer.attr("set_text_infusion")("t", "every"_a = "never"); }), busy);
    EXPECT_EQ(raised([&] { trainer.attr("set_softlogic_config")(1); }), busy);
    EXPECT_EQ(raised([&] { trainer.attr("enable_spectral_learning_rate")(); }), busy);
    EXPECT_EQ(raised([&] { trainer.attr("disable_zspace_trace_coherence_bridge")(); }), busy);
    // Readers share.
    EXPECT_TRUE(trainer.attr("real_learning_rate").is_none());
    EXPECT_TRUE(nb::hasattr(trainer.attr("softlogic_config")(), "inertia"));
  }
  {
    ExclusiveBorrow held(obj.borrow);
    // An attribute accessor is lazy; turning it into an object is what runs the getter. Without
    // the conversion nothing would be read and nothing raised.
    EXPECT_EQ(raised([&] { (void)nb::object(trainer.attr("grad_clip_max_norm")); }), busy_mut);
    EXPECT_EQ(raised([&] { trainer.attr("softlogic_config")(); }), busy_mut);
    // Even under an exclusive borrow a switch reports the shorter text, because it asks for
    // exclusive access itself.
    EXPECT_EQ(raised([&] { trainer.attr("reset_softlogic")(); }), busy);
  }
  // The refused calls must have had no effect: enabling the policy would have installed this
  // bridge, and enabling realgrad would have set the rate.
  EXPECT_FALSE(obj.trainer.zspace_trace_bridge.has_value());
  EXPECT_FALSE(obj.trainer.real_learning_rate.has_value());
}

std::vector<std::string> keys_of(nb::handle dict) {
  std::vector<std::string> out;
  for (nb::handle key : nb::borrow<nb::dict>(dict).keys()) out.emplace_back(nb::str(key).c_str());
  return out;
}

// Publishes an aggregated coherence measurement as a Python publisher does.
void publish_aggregated(const char* label) {
  nn::CoherenceDiagnosticsSummary d;
  d.dominant_channel = 1;
  d.preserved_channels = 3;
  d.mean_coherence = 0.5f;
  d.energy_ratio = 0.75f;
  d.entropy = 0.5f;
  d.label = label;
  const auto json = nn::serialize(nn::ZSpaceTraceEvent::Aggregated{3, {2, 8}, {0.25f, 0.75f}, d});
  // A failure here leaves this helper and not the calling test, which would then run on without a
  // published measurement.
  ASSERT_TRUE(json.has_value());
  // The event goes through JSON text into plain Python objects, so the bus receives the kind of
  // payload a Python publisher would hand over.
  nb::object payload = nb::module_::import_("json").attr("loads")(nb::str(json->dump().c_str()));
  nb::module_::import_("quenlith").attr("plugin").attr("publish")("ZSpaceTrace", payload);
}

// Unlike the flat band keys alone, this list includes the "band" entry, which gives 14 keys.
const std::vector<std::string> kBandKeys = {
    "band", "band_above", "band_here", "band_beneath", "band_drift", "band_l1", "band_sheet_index",
    "band_sheet_confidence", "band_curvature", "band_spin", "band_mean_energy", "band_focus",
    "band_curvature_gate", "band_stability"};
const std::vector<std::string> kAdjustmentKeys = {
    "absolute_lr_scale", "sheet_index", "sheet_count", "spin_alignment", "spectral_radius", "spectral_entropy",
    "spectral_pressure", "energy_ratio", "band_scale", "local_lr"};

// An epoch of the C++ loop on the record of a Python trainer whose scheduler
// and policy the Python switches installed; the metric methods then report it.
TEST(TrainerSwitches, MetricsAfterAnEpochAndNoneAfterTheDisable) {
  using namespace nn::train_test;
  nb::object nn = nn_module();
  nb::object trainer = nn.attr("ModuleTrainer")("curvature"_a = -1.0);
  nn::ModuleTrainer& t = record_of(trainer);
  auto net = mlp();
  const nn::MeanSquaredError mse;
  // The assertion ends the lambda and not the test, so after a failed epoch the checks that follow
  // still run and fail in turn.
  auto epoch = [&](nn::BatchList batches) {
    auto stats = t.train_epoch(*net, mse, std::move(batches), schedule_for());
    ASSERT_TRUE(stats.has_value()) << stats.error().message();
  };
  trainer.attr("enable_curvature_scheduler")(nn.attr("CurvatureScheduler")());
  trainer.attr("enable_spectral_learning_rate")();
  // Installing a scheduler or policy yields no metrics; an epoch has to run first.
  EXPECT_TRUE(trainer.attr("curvature_metrics")().is_none());
  EXPECT_TRUE(trainer.attr("spectral_metrics")().is_none());

  // The policy alone: band samples, no adjustment.
  epoch({batch(0.1f), batch(0.4f)});
  nb::object curvature = trainer.attr("curvature_metrics")();
  ASSERT_FALSE(curvature.is_none());
  EXPECT_EQ(keys_of(curvature), (std::vector<std::string>{"raw_pressure", "smoothed_pressure", "curvature"}));
  // The last decision and the trainer's own curvature must agree once the epoch ends, because the
  // scheduler's result is applied to the trainer.
  EXPECT_TRUE(curvature["curvature"].equal(trainer.attr("curvature"))) << nb::str(curvature).c_str();
  nb::object band_only = trainer.attr("spectral_metrics")();
  ASSERT_FALSE(band_only.is_none());
  std::vector<std::string> want = {"source", "turnover", "label", "label_code", "adjustment"};
  want.insert(want.end(), kBandKeys.begin(), kBandKeys.end());
  EXPECT_EQ(keys_of(band_only), want);
  // Five head keys and 14 band keys make 19.
  EXPECT_EQ(nb::len(band_only), 19u);
  EXPECT_STREQ(nb::str(band_only["source"]).c_str(), "band_energy");

  // A coherence measurement on the bus reaches the policy through the bridge
  // (a later batch without one drops the adjustment again).
  publish_aggregated("cascade_imbalance");
  epoch({batch(0.2f)});
  nb::object combined = trainer.attr("spectral_metrics")();
  ASSERT_FALSE(combined.is_none());
  want = {"source", "turnover", "label", "label_code", "adjustment"};
  want.insert(want.end(), kAdjustmentKeys.begin(), kAdjustmentKeys.end());
  want.insert(want.end(), kBandKeys.begin(), kBandKeys.end());
  EXPECT_EQ(keys_of(combined), want);
  // Five head keys, ten adjustment keys and 14 band keys make 29.
  EXPECT_EQ(nb::len(combined), 29u);
  EXPECT_STREQ(nb::str(combined["source"]).c_str(), "combined");
  EXPECT_STREQ(nb::str(combined["label"]).c_str(), "cascade_imbalance");
  // The label was published as text and comes back as an enum code, so this covers the whole way
  // from bus to policy to report.
  EXPECT_TRUE(combined["label_code"].equal(nb::int_(2))) << nb::str(combined).c_str();

  // Each disable drops its own metrics only.
  trainer.attr("disable_curvature_scheduler")();
  EXPECT_TRUE(trainer.attr("curvature_metrics")().is_none());
  EXPECT_FALSE(trainer.attr("spectral_metrics")().is_none());
  trainer.attr("disable_spectral_learning_rate")();
  EXPECT_TRUE(trainer.attr("spectral_metrics")().is_none());
  // Re-installing starts without metrics until the next epoch.
  trainer.attr("enable_curvature_scheduler")(nn.attr("CurvatureScheduler")());
  EXPECT_TRUE(trainer.attr("curvature_metrics")().is_none());
  epoch({batch(0.3f)});
  EXPECT_FALSE(trainer.attr("curvature_metrics")().is_none());
  // Enabling again without a disable in between must also drop the last decision, which belongs to
  // the scheduler being replaced.
  trainer.attr("enable_curvature_scheduler")(nn.attr("CurvatureScheduler")());
  EXPECT_TRUE(trainer.attr("curvature_metrics")().is_none());
  // Disabling the policy left the bridge installed, so it is taken down separately at the end.
  trainer.attr("disable_zspace_trace_coherence_bridge")();
}

}  // namespace
}  // namespace qn::py
