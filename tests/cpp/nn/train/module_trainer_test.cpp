// The module trainer record: construction from the environment, its
// settings, the optimizer operations, the optimizer metric maps and the
// spectral stage of a training step.
#include "nn/train/module_trainer.h"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nn/trace/json.h"
#include "nn/trace/publish.h"
#include "nn/trace/record.h"
#include "plugin/registry.h"
#include "tensor/meta_json.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using tensor::Tensor;
using tensor::TensorError;
using tensor::optest::ScopedEnv;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

Tensor row(std::vector<float> v) {
  // Taken before the move for the same reason as any size read next to a moved argument: the order
  // of evaluating the arguments is not fixed.
  const std::size_t n = v.size();
  return *Tensor::from_vec(1, n, std::move(v));
}
// Copies the data into a vector, so two tensors can be compared element by element with a readable
// failure message.
std::vector<float> values(const Tensor& x) { return {x.data().begin(), x.data().end()}; }

using Rows = std::vector<std::vector<float>>;

// One 1 x n parameter per given row; forward and backward pass through.
class Params final : public Module {
 public:
  explicit Params(std::vector<std::vector<float>> rows) {
    // The names follow the index (p0, p1 and so on), and the tests address parameters by that
    // index.
    for (std::size_t i = 0; i < rows.size(); ++i) params.emplace_back("p" + std::to_string(i), row(rows[i]));
  }
  tensor::Result<Tensor> forward(const Tensor& x) const override { return x; }
  tensor::Result<Tensor> backward(const Tensor&, const Tensor& g) override { return g; }
  tensor::Status visit_parameters(const ParameterVisitor& visit) const override {
    for (const auto& p : params)
      if (auto ok = visit(p); !ok) return ok;
    return {};
  }
  // Goes through the parameters in index order and returns at the first failure, so parameters
  // visited earlier keep their change and later ones are untouched. RetuneAndScaleEveryParameter
  // relies on this order.
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit) override {
    for (auto& p : params)
      if (auto ok = visit(p); !ok) return ok;
    return {};
  }
  // A failed assertion in here returns from this helper and not from the test that called it,
  // which then continues with the gradient missing.
  void accumulate(std::size_t i, std::vector<float> g) { ASSERT_TRUE(params[i].accumulate(row(std::move(g)))); }
  // Looks for the accumulator in the order hypergrad tape, realgrad tape, plain gradient. With
  // both tapes attached just the hypergrad one is seen. Without a tape the plain gradient is
  // dereferenced unchecked, so something must have been accumulated first.
  std::vector<float> grad(std::size_t i) const {
    const Parameter& p = params[i];
    if (p.hypergrad()) return {p.hypergrad()->gradient().begin(), p.hypergrad()->gradient().end()};
    if (p.realgrad()) return {p.realgrad()->gradient().begin(), p.realgrad()->gradient().end()};
    return values(*p.gradient());
  }
  // Public so that the tests can inspect the tapes and values of single parameters directly.
  std::vector<Parameter> params;
};

// The trainer reads its environment variables while it is constructed, so a test that overrides
// one must have its ScopedEnv alive before calling this.
ModuleTrainer make_trainer(float curvature = -1.0f, float hyper = 0.01f, float fallback = 0.01f) {
  return ModuleTrainer(runtime::DeviceCaps{}, curvature, hyper, fallback);
}

TEST(ModuleTrainerRecord, ConstructionDefaults) {
  const ModuleTrainer t = make_trainer(-0.5f, 0.02f, 0.03f);
  EXPECT_EQ(t.curvature, -0.5f);
  EXPECT_EQ(t.hyper_learning_rate, 0.02f);
  EXPECT_EQ(t.fallback_learning_rate, 0.03f);
  // One expression covers all these optional members, so it fails as soon as any of them is set at
  // construction. The failure message does not tell which one.
  EXPECT_FALSE(t.real_learning_rate || t.grad_clip_max_norm || t.curvature_scheduler || t.spectral_policy ||
               t.zspace_trace_bridge || t.text_infusion || t.pending_coherence_observation);
  EXPECT_EQ(t.epoch, 0u);
  EXPECT_EQ(t.softlogic.weights, (std::array<float, 3>{1.0f, 1.0f, 1.0f}));
  // The working inertia starts as a copy of the configured one, so the comparison holds whatever
  // default the configuration has.
  EXPECT_EQ(t.softlogic.inertia, t.softlogic.config.inertia);
  const SpectralScaleAdapter& a = t.step_adapter;
  EXPECT_EQ(a.sheet_hint, 8u);
  EXPECT_EQ(a.smoothing, 0.2f);
  // The adapter's target follows the curvature handed to the constructor and is not a fixed
  // default like the gains around it.
  EXPECT_EQ(a.curvature_target, -0.5f);
  EXPECT_EQ(a.curvature_gain, 0.3f);
  EXPECT_EQ(a.spin_gain, 0.2f);
  EXPECT_EQ(a.energy_gain, 0.15f);
  EXPECT_EQ(a.sheet_gain, 0.1f);
  EXPECT_EQ(a.min_scale, 0.25f);
  EXPECT_EQ(a.max_scale, 4.0f);
  EXPECT_EQ(t.accumulator, AccumulatorSyncState{});
  // The four phase values can be overridden from the environment, so these defaults hold as long
  // as the process runs without the corresponding variables.
  EXPECT_EQ(t.phase_turnover_spike_threshold, 0.35f);
  EXPECT_EQ(t.phase_loss_ema_alpha, 0.12f);
  EXPECT_EQ(t.phase_loss_spike_ratio, 0.25f);
  EXPECT_EQ(t.phase_drift_spike_threshold, 0.6f);
}

TEST(ModuleTrainerRecord, NonFiniteCurvatureIsKeptWhileTheAdapterTargetsZero) {
  for (float c : {kNan, kInf, -kInf}) {
    const ModuleTrainer t = make_trainer(c);
    // The trainer's own curvature is stored unchanged. NaN cannot be compared for equality, so it
    // is checked through isnan and the two infinities by value.
    EXPECT_EQ(std::isnan(t.curvature), std::isnan(c));
    if (!std::isnan(c)) EXPECT_EQ(t.curvature, c);
    EXPECT_EQ(t.step_adapter.curvature_target, 0.0f) << c;
  }
}

TEST(ModuleTrainerRecord, PhaseVariables) {
  struct Case {
    const char* variable;
    std::optional<std::string> value;
    // A pointer to member lets one loop check four different fields, so a variable wired to the
    // wrong field shows up as an unchanged default.
    float ModuleTrainer::*field;
    float expected;
  };
  const char* kTurnover = "VELLIX_TRAINER_PHASE_TURNOVER_SPIKE_THRESHOLD";
  const char* kAlpha = "VELLIX_TRAINER_PHASE_LOSS_EMA_ALPHA";
  const char* kRatio = "VELLIX_TRAINER_PHASE_LOSS_SPIKE_RATIO";
  const char* kDrift = "VELLIX_TRAINER_PHASE_DRIFT_SPIKE_THRESHOLD";
  const auto turnover = &ModuleTrainer::phase_turnover_spike_threshold;
  const auto alpha = &ModuleTrainer::phase_loss_ema_alpha;
  const auto ratio = &ModuleTrainer::phase_loss_spike_ratio;
  const auto drift = &ModuleTrainer::phase_drift_spike_threshold;
  // Alpha accepts values above 0 up to 1, and turnover 0 to 1 with both ends included. Outside
  // that range the default returns instead of a clamped value: 1.5 gives 0.12 for alpha. The ratio
  // differs, since 25 is cut to 10 while a negative or non-finite value gives the default. Drift
  // takes 25 as it is. Text that is not entirely a number, such as " 0.5" with its leading space,
  // also falls back to the default.
  const Case cases[] = {
      {kAlpha, "0", alpha, 0.12f},        {kAlpha, "1", alpha, 1.0f},          {kAlpha, "1.5", alpha, 0.12f},
      {kAlpha, "0.5", alpha, 0.5f},       {kAlpha, "nan", alpha, 0.12f},       {kAlpha, "abc", alpha, 0.12f},
      {kRatio, "25", ratio, 10.0f},       {kRatio, "-1", ratio, 0.25f},        {kRatio, "0", ratio, 0.0f},
      {kRatio, "inf", ratio, 0.25f},      {kRatio, "2.5", ratio, 2.5f},        {kTurnover, "1.2", turnover, 0.35f},
      {kTurnover, " 0.5", turnover, 0.35f}, {kTurnover, "0.5", turnover, 0.5f}, {kTurnover, "0", turnover, 0.0f},
      {kTurnover, "1", turnover, 1.0f},   {kTurnover, "-0.1", turnover, 0.35f}, {kDrift, "0", drift, 0.0f},
      {kDrift, "25", drift, 25.0f},       {kDrift, "-1", drift, 0.6f},         {kDrift, "INFINITY", drift, 0.6f},
      {kDrift, "1e-1", drift, 0.1f},      {kDrift, "", drift, 0.6f},           {kDrift, std::nullopt, drift, 0.6f},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.variable, c.value);
    const ModuleTrainer t = make_trainer();
    EXPECT_EQ(t.*c.field, c.expected) << c.variable << "=" << c.value.value_or("<unset>");
  }
}

TEST(ModuleTrainerRecord, PsiFromTheEnvironment) {
  // The value is trimmed and compared without regard to case, so " TRUE " switches the meter on.
  // Other plausible words such as "yes" count as off.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {" TRUE ", true}, {"on", true}, {"1", true}, {"yes", false}, {"2", false}, {"", false}, {std::nullopt, false}};
  for (const auto& [value, on] : cases) {
    ScopedEnv env("VELLIX_PSI", value);
    EXPECT_EQ(make_trainer().psi_meter.has_value(), on) << value.value_or("<unset>");
  }
}

TEST(ModuleTrainerRecord, SoftlogicOverridesAreReadAtConstruction) {
  // Stays set for the whole test, because reset_softlogic below is expected to arrive at this
  // value again.
  ScopedEnv env("VELLIX_SOFTLOGIC_INERTIA", std::string("0.5"));
  ModuleTrainer t = make_trainer();
  EXPECT_EQ(t.softlogic_config().inertia, 0.5f);
  EXPECT_EQ(t.softlogic.inertia, 0.5f);

  SoftLogicConfig config;
  config.inertia = 0.3f;
  config.floor = kNan;  // sanitized to its default
  // Weights that differ from the default 1, 1, 1, so that keeping them and resetting them give
  // different results below.
  t.softlogic.weights = {2.0f, 1.0f, 0.5f};
  t.set_softlogic_config(config);
  EXPECT_EQ(t.softlogic_config().inertia, 0.3f);
  EXPECT_EQ(t.softlogic_config().floor, SoftLogicConfig{}.floor);
  EXPECT_EQ(t.softlogic.weights, (std::array<float, 3>{2.0f, 1.0f, 0.5f})) << "installing keeps the weights";
  t.reset_softlogic();
  // The inertia goes from the installed 0.3 back to 0.5 and not to the built-in default, so the
  // environment's configuration outlasts set_softlogic_config.
  EXPECT_EQ(t.softlogic_config().inertia, 0.5f) << "reset returns to the environment's configuration";
  EXPECT_EQ(t.softlogic.weights, (std::array<float, 3>{1.0f, 1.0f, 1.0f}));
}

TEST(ModuleTrainerRecord, Settings) {
  struct Case {
    const char* name;
    // Plain function pointers, so the lambdas in the table cannot capture anything. State has to
    // travel through the trainer that is passed to both run and check.
    void (*run)(ModuleTrainer&);
    void (*check)(const ModuleTrainer&);
  };
  const Case cases[] = {
      {"enable_realgrad 0.5", [](ModuleTrainer& t) { t.enable_realgrad(0.5f); },
       [](const ModuleTrainer& t) { EXPECT_EQ(t.real_learning_rate, 0.5f); }},
      {"enable_realgrad 0 when off", [](ModuleTrainer& t) { t.enable_realgrad(0.0f); },
       [](const ModuleTrainer& t) { EXPECT_FALSE(t.real_learning_rate); }},
      {"enable_realgrad 0 when on",
       [](ModuleTrainer& t) {
         t.enable_realgrad(0.5f);
         // A rate of 0 is ignored and does not switch the real gradient off. Turning it off takes
         // disable_realgrad.
         t.enable_realgrad(0.0f);
       },
       [](const ModuleTrainer& t) { EXPECT_EQ(t.real_learning_rate, 0.5f); }},
      {"enable_realgrad NaN, inf, -1",
       [](ModuleTrainer& t) {
         t.enable_realgrad(0.25f);
         // Each bad value is ignored in turn, so the earlier 0.25 must survive all three.
         for (float v : {kNan, kInf, -1.0f}) t.enable_realgrad(v);
       },
       [](const ModuleTrainer& t) { EXPECT_EQ(t.real_learning_rate, 0.25f); }},
      {"disable_realgrad",
       [](ModuleTrainer& t) {
         t.enable_realgrad(0.5f);
         t.disable_realgrad();
       },
       [](const ModuleTrainer& t) { EXPECT_FALSE(t.real_learning_rate); }},
      {"set_grad_clip_max_norm 2", [](ModuleTrainer& t) { t.set_grad_clip_max_norm(2.0f); },
       [](const ModuleTrainer& t) { EXPECT_EQ(t.grad_clip_max_norm, 2.0f); }},
      {"set_grad_clip_max_norm -1 turns it off",
       [](ModuleTrainer& t) {
         t.set_grad_clip_max_norm(2.0f);
         // Unlike the learning rate above, an unusable clip norm is not ignored: it removes the
         // norm that was set before.
         t.set_grad_clip_max_norm(-1.0f);
       },
       [](const ModuleTrainer& t) { EXPECT_FALSE(t.grad_clip_max_norm); }},
      {"set_grad_clip_max_norm NaN turns it off",
       [](ModuleTrainer& t) {
         t.set_grad_clip_max_norm(2.0f);
         t.set_grad_clip_max_norm(kNan);
       },
       [](const ModuleTrainer& t) { EXPECT_FALSE(t.grad_clip_max_norm); }},
      {"clear_grad_clip_max_norm",
       [](ModuleTrainer& t) {
         t.set_grad_clip_max_norm(2.0f);
         t.clear_grad_clip_max_norm();
       },
       [](const ModuleTrainer& t) { EXPECT_FALSE(t.grad_clip_max_norm); }},
      {"set_text_infusion",
       [](ModuleTrainer& t) {
         // The text is stored with its surrounding spaces. Trimming matters just for deciding
         // whether it is blank, as the next case shows.
         EXPECT_TRUE(t.set_text_infusion(" wave ", TextInfusionEvery::Batch, TextInfusionMode::Separate));
       },
       [](const ModuleTrainer& t) {
         ASSERT_TRUE(t.text_infusion);
         EXPECT_EQ(t.text_infusion->text, " wave ");
         EXPECT_EQ(t.text_infusion->every, TextInfusionEvery::Batch);
         EXPECT_EQ(t.text_infusion->mode, TextInfusionMode::Separate);
       }},
      {"set_text_infusion with blanks keeps the earlier text",
       [](ModuleTrainer& t) {
         ASSERT_TRUE(t.set_text_infusion("first", TextInfusionEvery::Once, TextInfusionMode::Blend));
         // The last entry is the ideographic space, so blank is judged by Unicode whitespace and
         // not by ASCII alone.
         for (const char* blank : {"   ", "", "\t\n", "\u3000"}) {
           // Passes another cadence and mode along with the blank text, so a partial update made
           // before the text is refused would be noticed by the check.
           auto s = t.set_text_infusion(blank, TextInfusionEvery::Epoch, TextInfusionMode::Separate);
           ASSERT_FALSE(s.has_value());
           EXPECT_EQ(s.error().kind(), TensorError::Kind::EmptyInput);
           EXPECT_EQ(s.error(), TensorError::empty_input("text_infusion"));
         }
       },
       [](const ModuleTrainer& t) {
         ASSERT_TRUE(t.text_infusion);
         EXPECT_EQ(t.text_infusion->text, "first");
         EXPECT_EQ(t.text_infusion->every, TextInfusionEvery::Once);
       }},
      {"clear_text_infusion",
       [](ModuleTrainer& t) {
         ASSERT_TRUE(t.set_text_infusion("x", TextInfusionEvery::Once, TextInfusionMode::Blend));
         t.clear_text_infusion();
       },
       [](const ModuleTrainer& t) { EXPECT_FALSE(t.text_infusion); }},
      {"removing what is not installed",
       [](ModuleTrainer& t) {
         // Removing something that is absent is harmless, so callers need not test for it first.
         // Disabling the scheduler also sets the adapter's target from the curvature, which is -1
         // here and so leaves it unchanged.
         t.disable_curvature_scheduler();
         t.disable_spectral_learning_rate();
         t.disable_zspace_trace_coherence_bridge();
         t.clear_text_infusion();
       },
       [](const ModuleTrainer& t) {
         EXPECT_FALSE(t.curvature_scheduler || t.spectral_policy || t.zspace_trace_bridge || t.text_infusion);
         EXPECT_EQ(t.step_adapter.curvature_target, -1.0f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new trainer per case keeps the settings of one case from reaching the next.
    ModuleTrainer t = make_trainer();
    c.run(t);
    c.check(t);
  }
}

TEST(ModuleTrainerRecord, DesireBridges) {
  ModuleTrainer t = make_trainer();
  EXPECT_FALSE(t.desire_trainer_bridge || t.desire_roundtable_bridge || t.desire_roundtable_summary());
  // The first flag asks for the trainer bridge and the second for the roundtable bridge, as the
  // one-sided bundle further down shows.
  const DesireTelemetryBundle both = DesireTelemetryBundle::create(true, true);
  t.enable_desire_telemetry(both);
  EXPECT_EQ(t.desire_trainer_bridge, both.trainer) << "the same shared bridge, not a copy";
  ASSERT_TRUE(t.desire_roundtable_bridge);
  // The roundtable bridge is compared by shared state and not by identity, because the trainer
  // holds its own handle with its own blend.
  EXPECT_TRUE(t.desire_roundtable_bridge->shares_with(*both.roundtable));

  // A bundle with only a roundtable bridge keeps the attached trainer bridge.
  const DesireTelemetryBundle roundtable_only = DesireTelemetryBundle::create(false, true, 0.5f, 0.25f);
  // Attaching a bundle merges it: a bridge that the bundle has replaces the attached one, and a
  // bridge it lacks leaves the attached one alone.
  t.enable_desire_telemetry(roundtable_only);
  EXPECT_EQ(t.desire_trainer_bridge, both.trainer);
  EXPECT_TRUE(t.desire_roundtable_bridge->shares_with(*roundtable_only.roundtable));
  EXPECT_EQ(t.desire_roundtable_bridge->blend(), 0.5f);
  // The trainer's handle keeps the blend it copied.
  roundtable_only.roundtable->set_blend(0.0f);
  EXPECT_EQ(t.desire_roundtable_bridge->blend(), 0.5f);
  const auto held = t.desire_roundtable_bridge;
  t.enable_desire_telemetry(DesireTelemetryBundle::create(false, false));
  EXPECT_EQ(t.desire_roundtable_bridge, held) << "an empty bundle changes nothing";

  DesireRoundtableSummary summary;
  summary.steps = 3;
  // Placed directly in the trainer, so the test needs no desire steps to have a summary to read
  // and clear.
  t.last_desire_roundtable_summary = summary;
  ASSERT_TRUE(t.desire_roundtable_summary());
  EXPECT_EQ(t.desire_roundtable_summary()->steps, 3u);
  t.disable_desire_roundtable_bridge();
  EXPECT_FALSE(t.desire_roundtable_bridge);
  // Disabling drops the stored summary together with the bridge, so no figures from a detached
  // bridge remain readable.
  EXPECT_FALSE(t.desire_roundtable_summary());
  EXPECT_EQ(t.desire_trainer_bridge, both.trainer) << "the trainer bridge stays";
  // The variable held is still alive at this point, so a count of one also shows that the handle
  // copied from the trainer does not own this pointer.
  EXPECT_EQ(roundtable_only.roundtable.use_count(), 1) << "the trainer let go of its handle";
}

TEST(ModuleTrainerRecord, CurvatureScheduler) {
  ModuleTrainer t = make_trainer(-0.5f);
  // A decision left over from an earlier scheduler. Enabling a new one must discard it, or
  // curvature_metrics would report a decision the new scheduler did not make.
  t.last_curvature_decision = CurvatureMetrics{1.0f, 2.0f, -0.5f};
  EXPECT_EQ(t.curvature_metrics(), (CurvatureMetrics{1.0f, 2.0f, -0.5f}));
  // An unlikely value, so the test can see that enabling really writes the target back to the
  // trainer's curvature.
  t.step_adapter.curvature_target = 3.0f;
  // The trainer's curvature of -0.5 lies between the -4 and -0.01 given here, so synchronising can
  // take it over unchanged.
  CurvatureScheduler scheduler(-2.0f, -4.0f, -0.01f, 1.0f);
  // Gives the scheduler a pressure history, which the line below confirms. Otherwise the later
  // check for a reset would pass without any reset.
  scheduler.observe_pressure(5.0f);
  ASSERT_TRUE(scheduler.last_pressure());
  {
    // Set just around the call, which shows that the override is read when the scheduler is
    // enabled and not when the trainer or the scheduler is built.
    ScopedEnv env("VELLIX_CURVATURE_STEP", std::string("0.2"));
    t.enable_curvature_scheduler(scheduler);
  }
  ASSERT_TRUE(t.curvature_scheduler);
  EXPECT_EQ(t.curvature_scheduler->current(), -0.5f) << "synchronised to the trainer's curvature";
  EXPECT_EQ(t.curvature_scheduler->step(), 0.2f) << "environment overrides applied";
  EXPECT_FALSE(t.curvature_scheduler->last_pressure()) << "pressure statistics reset";
  // The override goes into the trainer's own copy: 0.2 there, still 0.05 here. The same scheduler
  // can therefore be given to another trainer, as happens below.
  EXPECT_EQ(scheduler.step(), 0.05f) << "the caller's scheduler is not changed";
  EXPECT_FALSE(t.curvature_metrics());
  EXPECT_EQ(t.step_adapter.curvature_target, -0.5f);

  t.last_curvature_decision = CurvatureMetrics{};
  // Moved away from the value at construction, so the target after disabling must come from the
  // current curvature and not from a remembered one.
  t.curvature = -0.75f;
  t.step_adapter.curvature_target = 3.0f;
  t.disable_curvature_scheduler();
  EXPECT_FALSE(t.curvature_scheduler || t.last_curvature_decision);
  EXPECT_EQ(t.step_adapter.curvature_target, -0.75f);

  // A trainer with a NaN curvature: enabling leaves the target, disabling
  // uses the construction rule.
  ModuleTrainer nan_trainer = make_trainer(kNan);
  nan_trainer.step_adapter.curvature_target = 3.0f;
  nan_trainer.enable_curvature_scheduler(scheduler);
  // The 3 survives because a NaN is not written into the adapter. Disabling then replaces it by 0,
  // the same target that construction gives for a non-finite curvature.
  EXPECT_EQ(nan_trainer.step_adapter.curvature_target, 3.0f);
  nan_trainer.disable_curvature_scheduler();
  EXPECT_EQ(nan_trainer.step_adapter.curvature_target, 0.0f);
}

TEST(ModuleTrainerRecord, SpectralPolicyAndBridge) {
  ModuleTrainer t = make_trainer();
  // Sets the four spectral caches and also phase_last_drift, which must survive. A clearing step
  // that is too broad is caught by the fifth value.
  auto fill_caches = [](ModuleTrainer& x) {
    x.last_spectral_step = SpectralStep{};
    x.last_band_sheet = BandEnergy{};
    x.last_coherence_label = CoherenceLabel::DiffuseDrift;
    x.phase_last_turnover = 0.5f;
    x.phase_last_drift = 0.25f;
  };
  auto caches_cleared = [](const ModuleTrainer& x) {
    return !x.last_spectral_step && !x.last_band_sheet && !x.last_coherence_label && !x.phase_last_turnover;
  };
  fill_caches(t);
  SpectralLearningRatePolicy given;
  // A gain other than the default 0.5 shows that the given policy is installed, while the
  // smoothing below shows that the environment is applied on top of it.
  given.set_coherence_gain(2.0f);
  {
    ScopedEnv env("VELLIX_SPECTRAL_POLICY_SMOOTHING", std::string("0.5"));
    t.enable_spectral_learning_rate(given);
  }
  ASSERT_TRUE(t.spectral_policy);
  EXPECT_EQ(t.spectral_policy->coherence_gain(), 2.0f);
  EXPECT_EQ(t.spectral_policy->smoothing(), 0.5f) << "the environment always applies";
  // The override is applied to a copy, so the caller's policy keeps its smoothing of 0.2.
  EXPECT_EQ(given.smoothing(), 0.2f);
  EXPECT_TRUE(caches_cleared(t));
  EXPECT_EQ(t.phase_last_drift, 0.25f) << "only the four spectral caches are cleared";
  ASSERT_TRUE(t.zspace_trace_bridge);
  // Enabling a policy also opens the trace bridge. The subscription number is kept to recognise
  // whether later calls reuse this subscription or open another.
  const auto first = t.zspace_trace_bridge->subscription();

  t.enable_spectral_learning_rate();
  // Calling without a policy replaces the installed one: the gain of 2 is gone and the default 0.5
  // is back.
  EXPECT_EQ(t.spectral_policy->coherence_gain(), 0.5f) << "none installs a default policy";
  ASSERT_TRUE(t.zspace_trace_bridge);
  EXPECT_EQ(t.zspace_trace_bridge->subscription(), first) << "the first subscription stays";
  t.enable_zspace_trace_coherence_bridge();
  EXPECT_EQ(t.zspace_trace_bridge->subscription(), first);

  fill_caches(t);
  t.disable_spectral_learning_rate();
  // Removing the policy clears the same four caches as installing one, so no step or label
  // computed under the old policy is left behind.
  EXPECT_FALSE(t.spectral_policy);
  EXPECT_TRUE(caches_cleared(t));
  ASSERT_TRUE(t.zspace_trace_bridge) << "the bridge stays";
  t.disable_zspace_trace_coherence_bridge();
  EXPECT_FALSE(t.zspace_trace_bridge);
  t.enable_zspace_trace_coherence_bridge();
  ASSERT_TRUE(t.zspace_trace_bridge);
  // A larger number means that a new subscription was opened, since the old one ended when the
  // bridge was disabled.
  EXPECT_GT(t.zspace_trace_bridge->subscription(), first);
}

// ---------------------------------------------------------------------------
// Optimizer operations

TEST(ModuleTrainerOptimizer, PrepareAttachesTheTapes) {
  {
    ModuleTrainer t = make_trainer(-1.0f, 0.05f);
    t.enable_realgrad(0.02f);
    Params m({{1, 2}, {3}});
    ASSERT_TRUE(t.prepare(m));
    // Both tapes are attached to each parameter, and each takes its own rate from the trainer:
    // 0.05 for hypergrad and 0.02 for realgrad.
    for (const Parameter& p : m.params) {
      ASSERT_TRUE(p.hypergrad() && p.realgrad());
      EXPECT_EQ(p.hypergrad()->learning_rate(), 0.05f);
      EXPECT_EQ(p.hypergrad()->curvature(), -1.0f);
      EXPECT_EQ(p.realgrad()->learning_rate(), 0.02f);
    }
  }
  {
    ModuleTrainer t = make_trainer(-0.5f);
    Params m({{1, 2}});
    // Its curvature equals the trainer's -0.5, and the saturation of 5 serves as a marker by which
    // the tape's topos is recognised below.
    auto topos = pure::OpenCartesianTopos::create(-0.5f, 1e-3f, 5.0f, 8, 64);
    ASSERT_TRUE(topos);
    ASSERT_TRUE(t.prepare(m, *topos));
    ASSERT_TRUE(m.params[0].hypergrad());
    EXPECT_EQ(m.params[0].hypergrad()->topos().saturation(), 5.0f);
    // No real learning rate is set on this trainer, so prepare attaches just the hypergrad tape.
    EXPECT_FALSE(m.params[0].realgrad());
  }
  {
    // A positive curvature is accepted by the constructor and refused when prepare builds the
    // hypergrad tape from it.
    ModuleTrainer t = make_trainer(1.0f);
    t.enable_realgrad(0.02f);
    Params m({{1, 2}});
    auto s = t.prepare(m);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), TensorError::Kind::NonHyperbolicCurvature);
    EXPECT_FALSE(m.params[0].realgrad()) << "no realgrad after a hypergrad error";
  }
  {
    Params m(Rows{{1}});
    m.accumulate(0, {2});
    ASSERT_TRUE(ModuleTrainer::zero(m));
    // The accumulator is still there after zeroing and holds 0, so grad can read it.
    EXPECT_EQ(m.grad(0), (std::vector<float>{0}));
  }
}

TEST(ModuleTrainerOptimizer, GlobalNormClipping) {
  struct Case {
    const char* name;
    std::vector<float> g0, g1;
    float max_norm;
    // Both parameters share this one factor, since clipping goes by the norm of the whole module
    // and keeps the direction of the gradient.
    float scale;  // expected factor on every accumulator value
  };
  // Four ones have norm 2, so a limit of 1 gives the factor 0.5. In the last row the norms 3 and 4
  // combine to 5 and both are scaled by 2 / 5 = 0.4, where clipping each parameter alone would
  // give 2/3 and 1/2. A limit that is zero, negative or NaN changes nothing and still returns
  // success, and a zero gradient does not lead to a division by zero.
  const Case cases[] = {
      {"norm 2 clipped to 1", {1, 1}, {1, 1}, 1.0f, 0.5f},
      {"norm 0.9 untouched", {0.3f, 0.6f}, {0.6f, 0.0f}, 1.0f, 1.0f},
      {"norm equal to max", {0.6f, 0.8f}, {0, 0}, 1.0f, 1.0f},
      {"max 0", {1, 1}, {1, 1}, 0.0f, 1.0f},
      {"max negative", {1, 1}, {1, 1}, -1.0f, 1.0f},
      {"max NaN", {1, 1}, {1, 1}, kNan, 1.0f},
      {"all zero", {0, 0}, {0, 0}, 1.0f, 1.0f},
      {"norm 5 clipped to 2", {3, 0}, {0, 4}, 2.0f, 0.4f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Params m({{0, 0}, {0, 0}});
    m.accumulate(0, c.g0);
    m.accumulate(1, c.g1);
    ASSERT_TRUE(clip_gradients_by_global_norm(m, c.max_norm));
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_FLOAT_EQ(m.grad(0)[k], c.g0[k] * c.scale);
      EXPECT_FLOAT_EQ(m.grad(1)[k], c.g1[k] * c.scale);
    }
  }
  // Tapes are what is clipped when attached.
  ModuleTrainer t = make_trainer();
  t.enable_realgrad(0.1f);
  Params m({{0, 0}});
  ASSERT_TRUE(t.prepare(m));
  m.accumulate(0, {2, 0});
  // Confirms that the norm is above the limit before clipping, as 0.25 is 0.5 squared. Without
  // this the check after clipping could hold for a gradient that was small from the start.
  ASSERT_GT(m.params[0].accumulator_squared_norm(), 0.25);
  ASSERT_TRUE(clip_gradients_by_global_norm(m, 0.5f));
  EXPECT_NEAR(m.params[0].accumulator_squared_norm(), 0.25, 1e-6) << "both tapes count and both are scaled";
}

TEST(ModuleTrainerOptimizer, StepClipsThenStepsThroughTheAdapter) {
  // Builds the same module with the same gradients each time, so one copy can go through the
  // trainer and the other through the reference steps.
  auto fresh = [] {
    auto m = std::make_unique<Params>(std::vector<std::vector<float>>{{1, 2, 3, 4}, {0.5f, -0.5f}});
    m->accumulate(0, {1, -1, 1, 1});
    m->accumulate(1, {1, 1});
    return m;
  };
  struct Case {
    const char* name;
    std::optional<float> clip;
    bool expect_clipping;
  };
  const Case cases[] = {{"no clipping", std::nullopt, false}, {"clip 1", 1.0f, true}, {"clip present but 0", 0.0f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleTrainer t = make_trainer(-1.0f, 0.01f, 0.1f);
    t.grad_clip_max_norm = c.clip;
    // Values from an imagined earlier synchronisation. The step has to put them back to the
    // default state, so that old figures are not reported for a new step.
    t.accumulator = AccumulatorSyncState{3, 4, 5, 6, true};
    auto m = fresh();
    auto reference = fresh();
    // Copied before the trainer steps, so both paths start from the same adapter averages. A copy
    // taken afterwards would already include this step.
    SpectralScaleAdapter adapter = t.step_adapter;
    // Clipping has to come before the update in the reference too. A limit of 0 is present but has
    // no effect, which is why the flag and not the optional decides here.
    if (c.expect_clipping) ASSERT_TRUE(clip_gradients_by_global_norm(*reference, *c.clip));
    // The modules were not prepared and have no tapes, so the fallback rate of 0.1 is the one that
    // applies.
    ASSERT_TRUE(reference->apply_step_with_policy(&adapter, 0.1f));

    ASSERT_TRUE(t.step(*m));
    EXPECT_EQ(t.accumulator, AccumulatorSyncState{});
    // Exact equality is intended: both sides perform the same operations in the same order, so
    // even rounding must agree.
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(values(m->params[i].value()), values(reference->params[i].value()));
    EXPECT_EQ(t.step_adapter.avg_energy, adapter.avg_energy);
    // Guards the comparison above, which would also hold if neither adapter had been updated at
    // all.
    EXPECT_NE(t.step_adapter.avg_energy, 0.0f) << "the adapter learnt from the step";
  }
  // The fallback rate is checked by the step.
  ModuleTrainer bad = make_trainer(-1.0f, 0.01f, 0.0f);
  auto m = fresh();
  auto s = bad.step(*m);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), TensorError::Kind::NonPositiveLearningRate);
}

TEST(ModuleTrainerOptimizer, MulLearningRate) {
  auto prepared = [](ModuleTrainer& t, Params& m) {
    t.enable_realgrad(0.2f);
    ASSERT_TRUE(t.prepare(m));
    // Averages other than 0 make it visible whether a call restarted the adapter.
    t.step_adapter.avg_curvature = t.step_adapter.avg_spin = t.step_adapter.avg_energy = 0.5f;
  };
  // Ignored factors.
  for (float f : {0.0f, -0.0f, -2.0f, kNan, kInf}) {
    ModuleTrainer t = make_trainer(-1.0f, 0.1f, 0.3f);
    Params m({{1, 2}});
    prepared(t, m);
    // An ignored factor is reported as success and not as an error, so a caller cannot tell from
    // the status whether the rates changed.
    ASSERT_TRUE(t.mul_learning_rate(m, f)) << f;
    EXPECT_EQ(t.fallback_learning_rate, 0.3f);
    EXPECT_EQ(t.hyper_learning_rate, 0.1f);
    EXPECT_EQ(t.real_learning_rate, 0.2f);
    EXPECT_EQ(t.step_adapter.avg_spin, 0.5f) << "an ignored factor keeps the averages";
    EXPECT_EQ(m.params[0].hypergrad()->learning_rate(), 0.1f);
  }
  // 0.5 halves everything and restarts the adapter's averages.
  {
    ModuleTrainer t = make_trainer(-1.0f, 0.1f, 0.3f);
    Params m({{1, 2}, {3}});
    prepared(t, m);
    ASSERT_TRUE(t.mul_learning_rate(m, 0.5f));
    // Halving changes just the exponent of a float, so the results equal the literals exactly and
    // no tolerance is needed.
    EXPECT_EQ(t.fallback_learning_rate, 0.15f);
    EXPECT_EQ(t.hyper_learning_rate, 0.05f);
    EXPECT_EQ(t.real_learning_rate, 0.1f);
    for (const Parameter& p : m.params) {
      // The tapes hold their own copy of the rate, so the factor has to reach them as well as the
      // trainer's fields, or the two would drift apart.
      EXPECT_EQ(p.hypergrad()->learning_rate(), 0.05f);
      EXPECT_EQ(p.realgrad()->learning_rate(), 0.1f);
    }
    // The averages were gathered under the old rates, and an applied factor sets the three of them
    // back to 0.
    EXPECT_EQ(t.step_adapter.avg_curvature, 0.0f);
    EXPECT_EQ(t.step_adapter.avg_spin, 0.0f);
    EXPECT_EQ(t.step_adapter.avg_energy, 0.0f);
  }
  // A product that leaves the f32 range fails with the first offending rate
  // and changes nothing.
  struct Overflow {
    const char* name;
    float hyper, fallback, real;
    float factor;
    float reported;
  };
  const float big = std::numeric_limits<float>::max();
  // One rate per row leaves the range. The largest float times 4 is infinite, and so is half of it
  // times 4. In the last row 1e-30 x 1e-20 is 1e-50, below the smallest subnormal, which gives 0.
  // The error carries the product and not the factor.
  const Overflow overflows[] = {
      {"fallback", 0.1f, big, 0.2f, 4.0f, kInf},
      {"hyper", big, 0.1f, 0.2f, 4.0f, kInf},
      {"real", 0.1f, 0.1f, big / 2, 4.0f, kInf},
      {"underflow to 0", 1e-30f, 0.5f, 0.2f, 1e-20f, 0.0f},
  };
  for (const Overflow& o : overflows) {
    SCOPED_TRACE(o.name);
    ModuleTrainer t = make_trainer(-1.0f, o.hyper, o.fallback);
    t.enable_realgrad(o.real);
    Params m({{1, 2}});
    ASSERT_TRUE(t.prepare(m));
    t.step_adapter.avg_spin = 0.5f;
    auto s = t.mul_learning_rate(m, o.factor);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), TensorError::non_positive_learning_rate(o.reported));
    // Nothing may be changed on failure, so the three products have to be checked before the first
    // of them is stored. Otherwise the fallback rate would already be scaled when the real rate
    // fails.
    EXPECT_EQ(t.fallback_learning_rate, o.fallback);
    EXPECT_EQ(t.hyper_learning_rate, o.hyper);
    EXPECT_EQ(t.real_learning_rate, o.real);
    EXPECT_EQ(t.step_adapter.avg_spin, 0.5f);
    EXPECT_EQ(m.params[0].hypergrad()->learning_rate(), o.hyper);
  }
  // Subnormal results are positive and finite: accepted.
  ModuleTrainer t = make_trainer(-1.0f, 1e-37f, 1e-37f);
  Params m(Rows{{1}});
  ASSERT_TRUE(t.mul_learning_rate(m, 1e-3f));
  EXPECT_GT(t.fallback_learning_rate, 0.0f);
  EXPECT_LT(t.fallback_learning_rate, std::numeric_limits<float>::min());
}

TEST(ModuleTrainerOptimizer, RetuneAndScaleEveryParameter) {
  ModuleTrainer t = make_trainer(-1.0f, 0.1f, 0.1f);
  Params m({{1, 2}, {3}});
  ASSERT_TRUE(t.prepare(m));
  m.accumulate(0, {1, 1});
  m.accumulate(1, {2});
  // Read before scaling and through the hypergrad tape, since the module is prepared. The expected
  // value is relative to what the tape holds, which need not be the accumulated number.
  const auto g0 = m.grad(0);
  ASSERT_TRUE(scale_module_gradients(m, 2.0f));
  EXPECT_FLOAT_EQ(m.grad(0)[0], 2.0f * g0[0]);
  // Not prepared, so the accumulated numbers are the stored ones and the overflow can be computed
  // by hand.
  Params plain_grads({{1, 2}, {3}});
  plain_grads.accumulate(0, {1, 1});
  plain_grads.accumulate(1, {4});
  // Half the largest float times 1 fits, so the first parameter succeeds. Times 4 it is twice the
  // largest float, so the second one fails.
  auto overflow = scale_module_gradients(plain_grads, std::numeric_limits<float>::max() / 2);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().kind(), TensorError::Kind::NonFiniteValue);
  EXPECT_EQ(plain_grads.grad(1), (std::vector<float>{4})) << "the failing parameter keeps its values";
  // Scaling is all or nothing for one parameter but not for the module. After a failure the caller
  // holds a mix of scaled and unscaled gradients.
  EXPECT_EQ(plain_grads.grad(0)[0], std::numeric_limits<float>::max() / 2) << "earlier parameters stay scaled";

  ASSERT_TRUE(retune_hypergrad_tapes(m, -0.25f, 0.3f));
  for (const Parameter& p : m.params) {
    EXPECT_EQ(p.hypergrad()->curvature(), -0.25f);
    EXPECT_EQ(p.hypergrad()->learning_rate(), 0.3f);
  }
  // A positive curvature is not hyperbolic and is refused by the tapes.
  auto bad = retune_hypergrad_tapes(m, 0.5f, 0.3f);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), TensorError::Kind::NonHyperbolicCurvature);
  Params plain(Rows{{1}});
  // The same curvature succeeds here because the check belongs to the tape, and a module without
  // tapes has nothing that could refuse it.
  EXPECT_TRUE(retune_hypergrad_tapes(plain, 0.5f, 0.3f)) << "parameters without a tape are skipped";
}

// ---------------------------------------------------------------------------
// Optimizer metric maps

std::set<std::string> keys_of(const StepMetrics& m) {
  // Drops the values, so tests on key sets fail for an extra key as well as for a missing one.
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

TEST(OptimizerMetrics, StateKeysWithAndWithoutOptionalRates) {
  ModuleTrainer t = make_trainer(-0.5f, 0.02f, 0.03f);
  t.epoch = 4;
  t.step_adapter.avg_spin = 0.25f;
  StepMetrics plain;
  write_optimizer_state_metrics(t.optimizer_state_snapshot(), plain);
  // The 16 keys listed below plus the two flags for the real gradient and clipping. A new state
  // key has to be counted here and in the second total.
  EXPECT_EQ(plain.size(), 18u);
  EXPECT_EQ(plain.at("optim_state_realgrad_enabled"), 0.0);
  EXPECT_EQ(plain.at("optim_state_grad_clip_enabled"), 0.0);
  // A setting that is off has its flag at 0 and no value key. A 0 under the value key would read
  // like a real rate of 0.
  EXPECT_FALSE(plain.contains("optim_state_real_lr"));
  EXPECT_FALSE(plain.contains("optim_state_grad_clip_max_norm"));
  // The rates are widened from float on purpose, since the double 0.02 is a different number from
  // 0.02f converted to double.
  const std::vector<std::pair<const char*, double>> expected = {
      {"optim_state_epoch", 4.0},
      {"optim_state_curvature", -0.5},
      {"optim_state_hyper_lr", static_cast<double>(0.02f)},
      {"optim_state_fallback_lr", static_cast<double>(0.03f)},
      {"optim_state_spectral_policy_enabled", 0.0},
      {"optim_state_curvature_scheduler_enabled", 0.0},
      {"optim_state_training_device_enabled", 0.0},
      {"optim_state_training_rank", 0.0},
      {"optim_state_training_world_size", 1.0},
      {"optim_state_adapter_sheet_hint", 8.0},
      {"optim_state_adapter_curvature_target", -0.5},
      {"optim_state_adapter_avg_curvature", 0.0},
      {"optim_state_adapter_avg_spin", 0.25},
      {"optim_state_adapter_avg_energy", 0.0},
      {"optim_state_adapter_min_scale", 0.25},
      {"optim_state_adapter_max_scale", 4.0},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(plain.at(key), value) << key;

  t.enable_realgrad(0.5f);
  t.set_grad_clip_max_norm(2.0f);
  t.curvature_scheduler = CurvatureScheduler(-1.0f, -2.0f, -0.1f, 0.5f);
  // Assigned directly, because enable_spectral_learning_rate would also subscribe a trace bridge
  // that this test does not need.
  t.spectral_policy = SpectralLearningRatePolicy{};
  StepMetrics full;
  full["optim_state_epoch"] = 99.0;  // replaced
  write_optimizer_state_metrics(t.optimizer_state_snapshot(), full);
  // The 18 keys from before plus the real learning rate and the clip norm, now that both are set.
  // The epoch key that was already there is overwritten and adds nothing to the count.
  EXPECT_EQ(full.size(), 20u);
  EXPECT_EQ(full.at("optim_state_epoch"), 4.0);
  EXPECT_EQ(full.at("optim_state_realgrad_enabled"), 1.0);
  EXPECT_EQ(full.at("optim_state_real_lr"), 0.5);
  EXPECT_EQ(full.at("optim_state_grad_clip_enabled"), 1.0);
  EXPECT_EQ(full.at("optim_state_grad_clip_max_norm"), 2.0);
  EXPECT_EQ(full.at("optim_state_spectral_policy_enabled"), 1.0);
  EXPECT_EQ(full.at("optim_state_curvature_scheduler_enabled"), 1.0);
}

TEST(OptimizerMetrics, ParameterUpdateKeys) {
  // The 16 keys written in each of the three cases below. The index keys and the detected flags
  // depend on the statistics and are added through the helper that follows.
  const std::set<std::string> always = {
      "optim_param_update_params",          "optim_param_update_values",
      "optim_param_l2_before",              "optim_param_l2_after",
      "optim_param_update_l1",              "optim_param_update_l2",
      "optim_param_update_linf",            "optim_param_update_ratio_l2",
      "optim_param_update_active_params",   "optim_param_update_zero_params",
      "optim_param_update_zero_param_ratio", "optim_param_update_max_l2",
      "optim_param_update_max_l2_values",   "optim_param_update_max_l2_ratio",
      "optim_param_update_max_ratio_l2",    "optim_param_update_non_finite_values"};
  auto with = [&](std::initializer_list<const char*> extra) {
    std::set<std::string> s = always;
    for (const char* k : extra) s.insert(k);
    return s;
  };

  // A module without parameters.
  {
    StepMetrics m;
    write_parameter_update_metrics(ParameterUpdateStats{}, m);
    EXPECT_EQ(keys_of(m), always);
    EXPECT_EQ(m.at("optim_param_update_params"), 0.0);
    // No parameters would mean dividing 0 by 0, so the ratios are fixed at 0 instead of becoming
    // NaN in the metrics.
    EXPECT_EQ(m.at("optim_param_update_zero_param_ratio"), 0.0);
    EXPECT_EQ(m.at("optim_param_update_ratio_l2"), 0.0);
  }
  // A step that changed nothing over two parameters (3 and 2 values): the
  // first parameter is recorded for both maxima, nothing is active.
  {
    ParameterUpdateStats s;
    s.compared_parameters = 2;
    s.compared_values = 5;
    s.before_squares = 9.0;
    s.after_squares = 9.0;
    s.zero_update_parameters = 2;
    // The members are the parameter's index, its number of values, the norm of its update and the
    // update's ratio to the norm before.
    s.largest_update = LargestUpdateParameter{0, 3, 0.0, 0.0};
    s.largest_ratio = LargestRatioParameter{0, 0.0};
    StepMetrics m;
    write_parameter_update_metrics(s, m);
    // The index keys depend on a largest parameter being recorded and not on whether it moved, so
    // index 0 is written although both maxima are 0. In the empty module above they are missing,
    // which keeps index 0 from being ambiguous.
    EXPECT_EQ(keys_of(m), with({"optim_param_update_max_l2_index", "optim_param_update_max_ratio_index"}));
    EXPECT_EQ(m.at("optim_param_update_ratio_l2"), 0.0);
    EXPECT_EQ(m.at("optim_param_update_active_params"), 0.0);
    // Both of the two compared parameters stayed the same, so the ratio is 2 / 2.
    EXPECT_EQ(m.at("optim_param_update_zero_param_ratio"), 1.0);
    EXPECT_EQ(m.at("optim_param_update_max_l2_index"), 0.0);
    EXPECT_EQ(m.at("optim_param_update_max_ratio_index"), 0.0);
    EXPECT_EQ(m.at("optim_param_update_max_l2_values"), 3.0);
    // The statistics carry sums of squares and the writer takes the root: 9 becomes 3.
    EXPECT_EQ(m.at("optim_param_l2_before"), 3.0);
    EXPECT_EQ(m.at("optim_param_l2_after"), 3.0);
  }
  // All-zero parameters moved by the step: the ratio divides by 1e-12.
  {
    // The sum of squares before the step is left at its default of 0, which makes the lower bound
    // on the denominator decide the ratio.
    ParameterUpdateStats s;
    s.compared_parameters = 3;
    s.compared_values = 4;
    s.update_l1 = 0.7;
    s.update_squares = 0.25;
    s.update_linf = 0.4;
    s.active_parameters = 2;
    s.zero_update_parameters = 1;
    s.non_finite_values = 2;
    // The largest update belongs to parameter 2 and the largest ratio to parameter 1. Different
    // indices show that the two maxima are written from separate records.
    s.largest_update = LargestUpdateParameter{2, 1, 0.4, 0.4 / 1e-12};
    s.largest_ratio = LargestRatioParameter{1, 0.3 / 1e-12};
    StepMetrics m;
    write_parameter_update_metrics(s, m);
    EXPECT_EQ(keys_of(m), with({"optim_param_update_max_l2_index", "optim_param_update_max_ratio_index",
                                "optim_param_update_detected", "optim_param_update_non_finite_detected"}));
    // The root of 0.25 is 0.5, and 0.5 / 1e-12 is 5e11. The number is huge but finite, where a
    // division by the true norm of 0 would be infinite.
    EXPECT_DOUBLE_EQ(m.at("optim_param_update_ratio_l2"), 0.5 / 1e-12);
    EXPECT_DOUBLE_EQ(m.at("optim_param_update_l2"), 0.5);
    EXPECT_DOUBLE_EQ(m.at("optim_param_update_zero_param_ratio"), 1.0 / 3.0);
    EXPECT_EQ(m.at("optim_param_update_max_l2_index"), 2.0);
    EXPECT_EQ(m.at("optim_param_update_max_ratio_index"), 1.0);
    EXPECT_DOUBLE_EQ(m.at("optim_param_update_max_ratio_l2"), 0.3 / 1e-12);
    EXPECT_EQ(m.at("optim_param_update_non_finite_values"), 2.0);
    EXPECT_EQ(m.at("optim_param_update_detected"), 1.0);
  }
}

// ---------------------------------------------------------------------------
// The spectral stage of a training step

CoherenceSample sample_with(CoherenceLabel label) {
  CoherenceSample s;
  s.label = label;
  // A repair count other than 0 tells this sample from a default one, so returning a fresh sample
  // that has just the right label would not pass.
  s.repaired_negative_weights = 3;
  return s;
}

TEST(SpectralStage, WithoutPolicyTheSampleWaits) {
  ModuleTrainer t = make_trainer();
  Params m(Rows{{1}});
  t.pending_coherence_observation = sample_with(CoherenceLabel::DiffuseDrift);
  // Two rounds, because the first puts the sample back into the slot and the second must find the
  // same one there again.
  for (int step = 0; step < 2; ++step) {
    std::array<float, 3> w{1.0f, 2.0f, 3.0f};
    StepMetrics metrics;
    auto taken = t.apply_spectral_stage(m, BandEnergy{}, w, metrics);
    ASSERT_TRUE(taken.has_value());
    ASSERT_TRUE(taken->has_value()) << "the taken sample goes to the repair metrics";
    EXPECT_EQ((*taken)->label, CoherenceLabel::DiffuseDrift);
    EXPECT_EQ(t.pending_coherence_observation, *taken) << "and back into the slot";
    // Without a policy the stage reports the label but leaves the band weights as they were given.
    EXPECT_EQ(w, (std::array<float, 3>{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(keys_of(metrics), std::set<std::string>{"spectral_label"});
    // The label is written as a number, with DiffuseDrift as 3. The default label appears as 0 in
    // the policy test, so 0 does not mean that no label is known.
    EXPECT_EQ(metrics.at("spectral_label"), 3.0);
  }
  // Nothing pending and no bridge: no label is known.
  ModuleTrainer empty = make_trainer();
  std::array<float, 3> w{1.0f, 1.0f, 1.0f};
  StepMetrics metrics;
  auto taken = empty.apply_spectral_stage(m, BandEnergy{}, w, metrics);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->has_value());
  EXPECT_TRUE(metrics.empty());
}

TEST(SpectralStage, PolicyScalesBandsAndLearningRates) {
  ModuleTrainer t = make_trainer(0.0f, 0.1f, 0.2f);
  t.spectral_policy = SpectralLearningRatePolicy{};
  Params m({{1, 2}});
  t.pending_coherence_observation = CoherenceSample{};  // the background example
  // A default sample gives a fixed input, from which the expected scales below follow.
  t.step_adapter.avg_spin = 0.5f;
  // Three different weights, so a scale that lands on the wrong band is noticed.
  std::array<float, 3> w{2.0f, 1.0f, 0.5f};
  StepMetrics metrics;
  auto taken = t.apply_spectral_stage(m, BandEnergy{}, w, metrics);
  ASSERT_TRUE(taken);
  ASSERT_TRUE(taken->has_value());
  EXPECT_FALSE(t.pending_coherence_observation) << "a policy consumes the sample";
  // The stage multiplies the caller's weights in place by the band scales: 2 x 1.176 = 2.352
  // above, 1.00475 here and 0.5 x 0.9645 = 0.48225 beneath.
  EXPECT_NEAR(w[0], 2.0f * 1.176f, 1e-5f);
  EXPECT_NEAR(w[1], 1.00475f, 1e-5f);
  EXPECT_NEAR(w[2], 0.5f * 0.9645f, 1e-5f);
  // lr_factor about 1.020167 differs from 1 by more than 0.001: applied.
  EXPECT_NEAR(t.fallback_learning_rate, 0.2f * 1.020167f, 1e-6f);
  // The fallback and hyper rates take the same factor, 0.2 to about 0.20403 and 0.1 to about
  // 0.10202, so their proportion is kept.
  EXPECT_NEAR(t.hyper_learning_rate, 0.1f * 1.020167f, 1e-6f);
  EXPECT_EQ(t.step_adapter.avg_spin, 0.0f) << "an applied factor restarts the adapter";
  ASSERT_TRUE(t.last_spectral_step);
  EXPECT_EQ(t.last_spectral_step->band_scale, t.spectral_policy->band_scale());

  const std::set<std::string> expected = {
      "spectral_label",          "spectral_turnover",       "spectral_lr_scale",      "spectral_band_above",
      "spectral_band_here",      "spectral_band_beneath",   "spectral_local_lr_above", "spectral_local_lr_here",
      "spectral_local_lr_beneath", "spectral_spin",         "spectral_radius",        "spectral_entropy",
      "spectral_pressure",       "spectral_energy_ratio",   "spectral_sheet_count"};
  EXPECT_EQ(keys_of(metrics), expected) << "no sheet index without a dominant channel";
  EXPECT_EQ(metrics.at("spectral_label"), 0.0);
  EXPECT_EQ(metrics.at("spectral_band_above"), static_cast<double>(t.spectral_policy->band_scale()[0]));
  EXPECT_EQ(metrics.at("spectral_sheet_count"), 1.0);

  // A step without a new sample: the label stays known, the step is cleared.
  t.step_adapter.avg_spin = 0.5f;
  // No sample has arrived since the last one was consumed, so the policy has nothing to react to
  // and the weights must stay at 1.
  std::array<float, 3> w2{1.0f, 1.0f, 1.0f};
  StepMetrics second;
  auto none = t.apply_spectral_stage(m, BandEnergy{}, w2, second);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(t.last_spectral_step);
  EXPECT_EQ(w2, (std::array<float, 3>{1.0f, 1.0f, 1.0f}));
  // The label and the turnover are remembered from the last sample. The keys that describe a
  // spectral step are left out instead of repeating old numbers.
  EXPECT_EQ(keys_of(second), (std::set<std::string>{"spectral_label", "spectral_turnover"}));
  EXPECT_EQ(t.step_adapter.avg_spin, 0.5f);

  // A dominant channel is reported as given.
  CoherenceSample named;
  // The index 9 lies outside a count of 4 on purpose: the stage passes both on without clamping or
  // checking one against the other.
  named.dominant_channel = 9;
  named.channel_count = 4;
  t.pending_coherence_observation = named;
  StepMetrics third;
  std::array<float, 3> w3{1.0f, 1.0f, 1.0f};
  ASSERT_TRUE(t.apply_spectral_stage(m, BandEnergy{}, w3, third));
  EXPECT_EQ(third.at("spectral_sheet_index"), 9.0);
  EXPECT_EQ(third.at("spectral_sheet_count"), 4.0);
}

TEST(SpectralStage, FactorsWithinAThousandthOfOneAreNotApplied) {
  // The background example's LR goal (about 1.1) is clamped to the upper
  // LR bound, so the factor is 1 + 0.2 x (bound - 1).
  struct Case {
    float lr_max;
    bool applied;
  };
  // A bound of 1.0005 gives 1 + 0.2 x 0.0005 = 1.0001, which is 0.0001 away from 1 and is skipped.
  // A bound of 1.01 gives 1.002, which is 0.002 away and is applied.
  for (const Case c : {Case{1.0005f, false}, Case{1.01f, true}}) {
    SCOPED_TRACE(c.lr_max);
    ModuleTrainer t = make_trainer(0.0f, 0.1f, 0.2f);
    SpectralLearningRatePolicy p;
    p.set_lr_bounds(1.0f, c.lr_max);
    t.spectral_policy = p;
    t.step_adapter.avg_spin = 0.5f;
    t.pending_coherence_observation = CoherenceSample{};
    Params m(Rows{{1}});
    std::array<float, 3> w{1.0f, 1.0f, 1.0f};
    StepMetrics metrics;
    ASSERT_TRUE(t.apply_spectral_stage(m, BandEnergy{}, w, metrics));
    const float factor = t.spectral_policy->absolute_lr_scale();
    EXPECT_NEAR(factor, 1.0f + 0.2f * (c.lr_max - 1.0f), 1e-6f);
    // The factor is written to the metrics in both cases, so a reported scale does not prove that
    // the rates were changed.
    EXPECT_EQ(metrics.at("spectral_lr_scale"), static_cast<double>(factor));
    if (c.applied) {
      EXPECT_FLOAT_EQ(t.fallback_learning_rate, 0.2f * factor);
      EXPECT_EQ(t.step_adapter.avg_spin, 0.0f);
    } else {
      EXPECT_EQ(t.fallback_learning_rate, 0.2f);
      EXPECT_EQ(t.hyper_learning_rate, 0.1f);
      // Skipping tiny factors also spares the adapter's averages, which would otherwise be
      // restarted by steps that hardly change the rates.
      EXPECT_EQ(t.step_adapter.avg_spin, 0.5f);
    }
  }
}

TEST(SpectralStage, Failures) {
  // A non-finite sample makes the band weights non-finite.
  {
    ModuleTrainer t = make_trainer();
    t.spectral_policy = SpectralLearningRatePolicy{};
    CoherenceSample bad;
    bad.mean_coherence = kNan;
    t.pending_coherence_observation = bad;
    Params m(Rows{{1}});
    std::array<float, 3> w{1.0f, 1.0f, 1.0f};
    StepMetrics metrics;
    auto r = t.apply_spectral_stage(m, BandEnergy{}, w, metrics);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TensorError::Kind::NonFiniteValue);
    // The label names the first of the three weights, so they are checked in the order above,
    // here, beneath.
    EXPECT_NE(r.error().message().find("trainer_band_weight_above"), std::string::npos) << r.error().message();
    // A NaN factor must not get into the rates, because they outlast this failed stage. The value
    // is still the default given by make_trainer.
    EXPECT_EQ(t.fallback_learning_rate, 0.01f) << "a NaN factor is not applied";
  }
  // A weight that is already non-finite fails even without a policy.
  {
    ModuleTrainer t = make_trainer();
    Params m(Rows{{1}});
    // The bad value sits in the last weight, so the check has to pass over two good ones. No
    // policy is set, which shows that the weights are checked in any case.
    std::array<float, 3> w{1.0f, 1.0f, kInf};
    StepMetrics metrics;
    auto r = t.apply_spectral_stage(m, BandEnergy{}, w, metrics);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), TensorError::non_finite_value("trainer_band_weight_beneath", kInf));
  }
  // A factor that the learning rates cannot take fails the stage.
  {
    // The largest float times a factor of about 1.02 is infinite. The error from scaling the
    // learning rates is returned by the stage unchanged.
    ModuleTrainer t = make_trainer(0.0f, 0.1f, std::numeric_limits<float>::max());
    t.spectral_policy = SpectralLearningRatePolicy{};
    t.pending_coherence_observation = CoherenceSample{};
    Params m(Rows{{1}});
    std::array<float, 3> w{1.0f, 1.0f, 1.0f};
    StepMetrics metrics;
    auto r = t.apply_spectral_stage(m, BandEnergy{}, w, metrics);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), TensorError::non_positive_learning_rate(kInf));
    // The step is not recorded when its factor could not be applied, so readers of this field do
    // not see a step that failed.
    EXPECT_FALSE(t.last_spectral_step);
  }
}

// Takes an aggregated trace event through its record and JSON form into a custom plugin event. The
// label travels as text, so the tests below also cover its conversion into a CoherenceLabel. The
// dominant channel of 1 is looked for on the receiving side.
plugin::PluginEvent aggregated_record(std::string label) {
  CoherenceDiagnosticsSummary d;
  d.preserved_channels = 2;
  d.dominant_channel = 1;
  d.label = std::move(label);
  const ZSpaceTraceEvent event = ZSpaceTraceEvent::Aggregated{3, {1, 2}, {0.5f, 0.5f}, d};
  return plugin::PluginEvent::custom_json(kZSpaceTraceEventType,
                                          tensor::meta_value_from_json(*ZSpaceTraceRecord::from_event(event).to_json()));
}

TEST(SpectralStage, SamplesArriveThroughTheGlobalBus) {
  // The bus is shared by the whole process, so subscriptions of other trainers that are still
  // alive receive these events too.
  plugin::EventBus bus = plugin::PluginRegistry::global().event_bus();
  ModuleTrainer t = make_trainer();
  Params m(Rows{{1}});
  // Subscribes before the first event is published, so the bridge is in place when the publisher
  // thread starts.
  t.enable_zspace_trace_coherence_bridge();
  ASSERT_TRUE(t.zspace_trace_bridge);

  std::thread publisher([&bus] {
    bus.publish(aggregated_record("symmetric_pulse"));
    bus.publish(aggregated_record("cascade_imbalance"));
  });
  // Joining first makes both events arrive before the stage runs, so the outcome does not depend
  // on thread timing.
  publisher.join();
  std::array<float, 3> w{1.0f, 1.0f, 1.0f};
  StepMetrics metrics;
  auto taken = t.apply_spectral_stage(m, BandEnergy{}, w, metrics);
  ASSERT_TRUE(taken && taken->has_value());
  // Two samples had arrived and the stage takes the later one. The earlier symmetric pulse is
  // dropped and does not turn up in any later stage.
  EXPECT_EQ((*taken)->label, CoherenceLabel::CascadeImbalance) << "the newest sample";
  EXPECT_EQ((*taken)->dominant_channel, 1u);

  // While the pending slot is occupied, newer samples wait in the bridge.
  bus.publish(aggregated_record("diffuse_drift"));
  // There is still no policy, so the cascade sample went back into the slot last time and is used
  // again. The bridge is not asked while the slot is full.
  auto again = t.apply_spectral_stage(m, BandEnergy{}, w, metrics);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->label, CoherenceLabel::CascadeImbalance);

  // A policy consumes the pending one; the next stage gets the waiting one.
  t.enable_spectral_learning_rate();
  ASSERT_TRUE(t.apply_spectral_stage(m, BandEnergy{}, w, metrics));
  EXPECT_EQ(t.spectral_policy->last_coherence_label(), CoherenceLabel::CascadeImbalance);
  // The stage before consumed the pending sample and freed the slot, so this one fetches the
  // diffuse drift that has been waiting in the bridge.
  ASSERT_TRUE(t.apply_spectral_stage(m, BandEnergy{}, w, metrics));
  EXPECT_EQ(t.spectral_policy->last_coherence_label(), CoherenceLabel::DiffuseDrift);

  // After disable nothing reaches the trainer; a pending sample remains.
  t.disable_spectral_learning_rate();
  // Put into the slot by hand to show that closing the bridge does not touch a sample that has
  // already been taken over.
  t.pending_coherence_observation = sample_with(CoherenceLabel::SymmetricPulse);
  t.disable_zspace_trace_coherence_bridge();
  // Published after the bridge is gone, again from another thread. It must not be seen by the
  // trainer, now or later.
  std::thread late([&bus] { bus.publish(aggregated_record("diffuse_drift")); });
  late.join();
  auto after = t.apply_spectral_stage(m, BandEnergy{}, w, metrics);
  ASSERT_TRUE(after && after->has_value());
  EXPECT_EQ((*after)->label, CoherenceLabel::SymmetricPulse);
  // Emptied by hand, since without a policy the stage would keep returning the same sample. With
  // the slot free, a late event that had slipped through would show up in the next call.
  t.pending_coherence_observation.reset();
  auto nothing = t.apply_spectral_stage(m, BandEnergy{}, w, metrics);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
}

}  // namespace
}  // namespace qn::nn
