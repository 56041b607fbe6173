// The batch road: a real network through every stage, the events it
// publishes, the step metrics map with and without listeners, and the
// failures that end an epoch.
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/train/step_stages.h"
#include "tensor/op_capture.h"
#include "nn/train/train_support.h"

namespace qn::nn {
namespace {

using namespace train_test;
using tensor::optest::ScopedEnv;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The epoch is seen from three sides that must agree: the events on the bus, the returned stats
// and the trainer's own state. Much of the checking uses exact float equality, so the test repeats
// the epoch's arithmetic in the same type and order.
TEST(TrainEpoch, RealNetworkRunsEveryStageAndPublishesInOrder) {
  auto net = mlp();
  MeanSquaredError mse;
  ModuleTrainer trainer = make_trainer();
  // Taken before training, so that the last checks can show that the optimizer steps really moved
  // the values.
  const std::vector<float> before = parameter_values(*net);

  // Every "TrainerStep" listener runs after the batch zeroed its accumulators.
  std::vector<bool> zeroed_at_step;
  // Must exist before train_epoch runs, because EpochStart is among the events it has to catch.
  // The entries stay in publishing order, which the order checks below rely on.
  BusLog log({"EpochStart", "EpochEnd", "TrainerStep", "TrainerPhase"});
  plugin::EventBus& bus = plugin::PluginRegistry::global().event_bus();
  const auto probe_id = bus.subscribe("TrainerStep", plugin::make_listener([&](const plugin::PluginEvent&) {
    zeroed_at_step.push_back(all_zero(accumulator_values(*net)));
  }));

  // The second batch's loss is far above the first: a loss spike at step 2.
  auto stats = trainer.train_epoch(*net, mse, {batch(0.1f), batch(0.2f, 40.0f)}, schedule_for());
  // Comes before the first ASSERT on purpose: a failing ASSERT returns from the test, and the
  // listener would stay on the global bus with references to locals that are gone.
  bus.unsubscribe("TrainerStep", probe_id);
  ASSERT_TRUE(stats) << stats.error().message();

  const std::vector<std::string> names = log.names();
  // EpochStart, two TrainerStep events and EpochEnd make four; phase events come on top. It is an
  // ASSERT because front() and back() need a non-empty list.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names.front(), "EpochStart");
  EXPECT_EQ(names.back(), "EpochEnd");
  const auto steps = log.of("TrainerStep");
  const auto phases = log.of("TrainerPhase");
  ASSERT_EQ(steps.size(), 2u);
  // A step's phase events come right before its own TrainerStep.
  std::uint64_t current_step = 1;
  // current_step is the step whose TrainerStep is still to come, and it moves on only after that
  // event was compared. The order step 1, phase 2, step 2 passes; a phase event of step 2 ahead of
  // step 1's TrainerStep would compare 2 with 1 and fail.
  for (const auto& e : log.entries) {
    if (e.name == "TrainerPhase") EXPECT_EQ(number(at(*e.data, "step")), current_step);
    if (e.name == "TrainerStep") EXPECT_EQ(number(at(*e.data, "step")), current_step++);
  }
  bool loss_spike = false;
  for (const auto* p : phases) {
    EXPECT_EQ(number(at(*p->data, "epoch")), 1.0);
    // Each loss_spike event overwrites the flag, so it ends true only if the last such event
    // belongs to step 2.
    if (at(*p->data, "kind").as_string() == "loss_spike") loss_spike = number(at(*p->data, "step")) == 2.0;
  }
  EXPECT_TRUE(loss_spike);

  EXPECT_EQ(log.of("EpochStart")[0]->epoch, 1u);
  EXPECT_EQ(log.of("EpochEnd")[0]->epoch, 1u);
  // The closing event carries the average over the batches, not the total.
  EXPECT_EQ(log.of("EpochEnd")[0]->loss, stats->average_loss);
  EXPECT_EQ(trainer.epoch, 1u);

  // The epoch adds weighted losses: max(mean band weight, 0) x step loss.
  float total = 0.0f;
  for (const auto* s : steps) {
    const tensor::MetaValue& m = at(*s->data, "metrics");
    EXPECT_GE(number(at(m, "step_time_ms")), 0.0);
    EXPECT_EQ(number(at(m, "mem_peak_mb")), 0.0);
    EXPECT_EQ(number(at(m, "retry_rate")), 0.0);
    const tensor::MetaValue& extra = at(m, "extra");
    // The weights are narrowed to float and added in this order before the division, because the
    // product is compared for exact equality below. A sum in double, or in another order, could
    // differ in the last bits.
    const float mean_w = (static_cast<float>(number(at(extra, "softlogic_w_above"))) +
                          static_cast<float>(number(at(extra, "softlogic_w_here"))) +
                          static_cast<float>(number(at(extra, "softlogic_w_beneath")))) /
                         3.0f;
    const float step_loss = static_cast<float>(number(at(extra, "step_loss")));
    const float weighted = static_cast<float>(number(at(extra, "loss_weighted")));
    // With a step loss of zero the next equality would hold for any finite weight and prove
    // nothing.
    EXPECT_GT(step_loss, 0.0f);
    EXPECT_EQ(weighted, std::max(mean_w, 0.0f) * step_loss);
    EXPECT_EQ(weighted, static_cast<float>(number(at(extra, "loss_weighted_base"))));
    // Keys of every stage: shapes, value statistics, policy, weights,
    // gradient values, op metadata, feedback, optimizer, bands.
    for (const char* key :
         {"batch_input_rows", "batch_grad_output_values", "batch_prediction_values_total", "tensor_policy_device_cpu",
          "softlogic_inertia", "grad_values_total", "grad_l2_finite", "softlogic_z", "optim_param_update_params",
          "optim_state_epoch", "optim_accumulator_sync_world_size", "optim_step_fallback_lr", "band_above",
          "band_mean_energy", "psychoid_events"})
      EXPECT_TRUE(extra.contains(key)) << key;
    EXPECT_EQ(number(at(extra, "batch_input_rows")), 4.0);
    // One gradient value per parameter value of the network: 12 + 4 + 8 + 2 = 26.
    EXPECT_EQ(number(at(extra, "grad_values_total")), 3.0 * 4 + 4 + 4 * 2 + 2);
    EXPECT_GT(number(at(extra, "grad_l2_finite")), 0.0);
    // Summed in float and in step order, as the exact comparison with total_loss needs.
    total += weighted;
  }
  EXPECT_EQ(stats->batches, 2u);
  EXPECT_EQ(stats->total_loss, total);
  // The divisor is the number of batches (2), not the number of rows.
  EXPECT_EQ(stats->average_loss, total / 2.0f);

  // Two entries also show that the listener ran exactly once per step.
  EXPECT_EQ(zeroed_at_step, (std::vector<bool>{true, true}));
  EXPECT_TRUE(all_zero(accumulator_values(*net)));
  EXPECT_NE(parameter_values(*net), before);
  ASSERT_TRUE(trainer.last_band_sheet);
  // The trainer keeps the band sheet of its latest step, so it is compared with the second event
  // and not the first.
  const tensor::MetaValue& last = at(at(*steps[1]->data, "metrics"), "extra");
  EXPECT_EQ(trainer.last_band_sheet->above, static_cast<float>(number(at(last, "band_above"))));
}

// One net and one trainer live through all 30 epochs of a variant, so the loss can only fall if
// updates carry over from epoch to epoch. The bound is relative: a first average of 2.0 needs a
// last one below 1.0.
TEST(TrainEpoch, RepeatedEpochsLowerTheLoss) {
  for (const bool tapes : {false, true}) {
    SCOPED_TRACE(tapes ? "hypergrad and realgrad tapes" : "plain gradients");
    auto net = mlp();
    MeanSquaredError mse;
    ModuleTrainer trainer = make_trainer();
    if (tapes) {
      // The rate is set before prepare, so that prepare meets the net with realgrad already on.
      // The plain variant skips both calls.
      trainer.enable_realgrad(0.05f);
      ASSERT_TRUE(trainer.prepare(*net));
    }
    std::vector<float> averages;
    for (int e = 0; e < 30; ++e) {
      auto stats = trainer.train_epoch(*net, mse, {batch(0.1f), batch(0.2f)}, schedule_for());
      ASSERT_TRUE(stats) << stats.error().message();
      averages.push_back(stats->average_loss);
      // A gradient left over here would be added to those of the next epoch's first batch.
      EXPECT_TRUE(all_zero(accumulator_values(*net)));
    }
    EXPECT_EQ(trainer.epoch, 30u);
    EXPECT_LT(averages.back(), 0.5f * averages.front());
  }
}

// The map of one step, from run_training_step itself, so that steps without
// any listener can be inspected too.
StepMetrics step_map(ModuleTrainer& trainer, bool listeners, EpochTally& tally) {
  // Each call builds its own net and batch, so two calls differ only in the trainer, the listener
  // flag and the tally passed in. The comparison of whole maps below depends on that.
  auto net = mlp();
  MeanSquaredError mse;
  EpochFrame frame;
  frame.epoch = 1;
  frame.request = ExecutionContext::for_device(trainer.device_caps);
  frame.policy = tensor_backend_policy(trainer.device_caps);
  // Set straight from the argument instead of being asked of the bus, so a step can take the
  // listener path although this helper subscribes nobody.
  frame.step_listeners = listeners;
  frame.bus = &plugin::PluginRegistry::global().event_bus();
  // Held in a local so that it outlives the step, which is handed a reference to it.
  auto capture = OpMetaCapture::install();
  EXPECT_TRUE(capture);
  const Batch b = batch(0.1f);
  auto metrics = run_training_step(trainer, *net, mse, schedule_for(), frame, *capture, tally, b.first, b.second);
  EXPECT_TRUE(metrics) << metrics.error().message();
  // Holds only for a tally that arrives with no steps counted, so callers pass a new one each
  // time.
  EXPECT_EQ(tally.steps, 1u);
  // EXPECT does not leave the function, so a failed step still gets here; it yields an empty map
  // instead of reading a missing value.
  return metrics ? std::move(*metrics) : StepMetrics{};
}

// The keys a step writes.
std::set<std::string> step_keys(ModuleTrainer& trainer, bool listeners) {
  // A new tally per call has no spare map from an earlier step, so the keys are those of a first
  // step.
  EpochTally tally;
  std::set<std::string> keys;
  for (const auto& [k, v] : step_map(trainer, listeners, tally)) keys.insert(k);
  return keys;
}

// A step writes into the map its epoch handed back from the step before:
// the keys it writes again hold this step's values, and the keys it does not
// write are gone, so the map is the one a first step makes.
TEST(TrainEpoch, StepReusingTheLastMapHoldsOnlyItsOwnKeys) {
  for (const bool listeners : {false, true}) {
    SCOPED_TRACE(testing::Message() << "listeners " << listeners);
    // Two trainers, because a step leaves state behind in its trainer, such as last_band_sheet,
    // and a second step on the same one would not be a first step.
    ModuleTrainer first_trainer = make_trainer(), later_trainer = make_trainer();
    EpochTally first, later;
    // band_above and step_loss are keys that a step writes, so their planted values must be
    // replaced. The last key is one no step writes, so it must vanish.
    later.spare_metrics = {{"band_above", -7.0}, {"step_loss", 1e30}, {"curvature_adjusted", 1.0},
                           {"written_by_an_earlier_step", 3.0}};
    const StepMetrics want = step_map(first_trainer, listeners, first);
    const StepMetrics got = step_map(later_trainer, listeners, later);
    // step_map returns an empty map on failure, and two failed steps would otherwise compare as
    // equal.
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(got, want);
  }
}

TEST(TrainEpoch, StepMapKeysWithAndWithoutListeners) {
  const std::vector<std::string> always = {
      "batch_input_rows", "batch_input_cols", "batch_input_values", "batch_target_values", "batch_prediction_cols",
      "batch_loss_values", "batch_grad_output_rows", "grad_values_total", "grad_values_finite", "grad_l1_finite",
      "loss_weighted_base", "optim_state_epoch", "optim_state_fallback_lr", "optim_step_fallback_lr",
      "optim_step_hyper_lr", "optim_realgrad_enabled", "optim_accumulator_sync_enabled", "tensor_policy_device_cpu",
      "softlogic_w_above", "softlogic_w_here", "softlogic_w_beneath", "softlogic_inertia", "softlogic_mean_target",
      "softlogic_z", "band_above", "band_here", "band_beneath", "band_drift", "band_sheet_confidence", "band_spin",
      "band_curvature", "band_mean_energy", "step_loss", "loss_weighted", "psychoid_events"};
  // These appear only when the frame says somebody listens; a step without listeners must leave
  // them out, not write them as zero.
  const std::vector<std::string> only_listened = {"batch_input_values_total", "batch_loss_l2_finite",
                                                  "optim_param_update_params", "optim_param_l2_before"};
  const std::vector<std::string> with_scheduler = {"curvature_pressure", "curvature_pressure_ema", "curvature_value",
                                                   "curvature_kp", "curvature_dither_period"};
  const std::vector<std::string> with_psi = {"psi_total", "psi_loss", "psi_grad_l2", "psi_grad_norm",
                                             "psi_update_ratio", "psi_act_drift", "psi_band_energy", "psi_events"};
  struct Case {
    bool listeners, scheduler, psi;
  };
  // Scheduler and psi are switched together, so the four cases cross that pair with the listener
  // flag.
  for (const Case c : {Case{false, false, false}, Case{true, false, false}, Case{false, true, true},
                       Case{true, true, true}}) {
    SCOPED_TRACE(testing::Message() << "listeners " << c.listeners << " scheduler " << c.scheduler << " psi " << c.psi);
    // Set before the trainer is made, since the trainer gets its psi meter when it is built;
    // changing the variable afterwards would come too late.
    ScopedEnv psi_env("VELLIX_PSI", c.psi ? std::optional<std::string>("on") : std::nullopt);
    ModuleTrainer trainer = make_trainer();
    if (c.scheduler) trainer.enable_curvature_scheduler(CurvatureScheduler(-1.0f, -2.0f, -0.1f, 0.01f));
    const std::set<std::string> keys = step_keys(trainer, c.listeners);
    for (const auto& k : always) EXPECT_TRUE(keys.count(k)) << k;
    for (const auto& k : only_listened) EXPECT_EQ(keys.count(k), c.listeners ? 1u : 0u) << k;
    for (const auto& k : with_scheduler) EXPECT_EQ(keys.count(k), c.scheduler ? 1u : 0u) << k;
    for (const auto& k : with_psi) EXPECT_EQ(keys.count(k), c.psi ? 1u : 0u) << k;
    // No case enables realgrad, so its rate is absent, while the optim_realgrad_enabled flag is
    // still written.
    EXPECT_EQ(keys.count("optim_step_real_lr"), 0u);
    EXPECT_EQ(keys.count("desire_roundtable_multiplier_above"), 0u);
    if (c.scheduler) EXPECT_TRUE(trainer.last_curvature_decision);
  }
}

TEST(TrainEpoch, PsiKeysHoldTheRawInputs) {
  ScopedEnv psi_env("VELLIX_PSI", "1");
  ModuleTrainer trainer = make_trainer();
  ASSERT_TRUE(trainer.psi_meter);
  auto net = mlp();
  MeanSquaredError mse;
  // Holds its own copy of the map, because the checks run after the epoch, when the event itself
  // may be gone.
  std::optional<tensor::MetaValue> extra;
  plugin::EventBus& bus = plugin::PluginRegistry::global().event_bus();
  const auto id = bus.subscribe("TrainerStep", plugin::make_listener([&](const plugin::PluginEvent& e) {
    extra = at(at(*e.json_payload(), "metrics"), "extra");
  }));
  auto stats = trainer.train_epoch(*net, mse, {batch(0.1f)}, schedule_for());
  bus.unsubscribe("TrainerStep", id);
  ASSERT_TRUE(stats) << stats.error().message();
  ASSERT_TRUE(extra);
  // A module without a probe reports no activation drift; psi_loss is the
  // step loss; the gradient norm is the L2 of every gradient value.
  EXPECT_EQ(number(at(*extra, "psi_act_drift")), 0.0);
  EXPECT_EQ(number(at(*extra, "psi_loss")), number(at(*extra, "step_loss")));
  EXPECT_NEAR(number(at(*extra, "psi_grad_l2")), number(at(*extra, "grad_l2_finite")), 1e-6);
  EXPECT_EQ(number(at(*extra, "psi_update_ratio")), 0.0);
  // One batch advances the meter by one step.
  EXPECT_EQ(trainer.psi_meter->step(), 1u);
}

// The work at the start of an epoch does not depend on having a batch: the accumulators are
// zeroed, training mode is set and the per-epoch text is infused.
TEST(TrainEpoch, EmptyListStillOpensAndClosesTheEpoch) {
  Probe probe;
  MeanSquaredError mse;
  ModuleTrainer trainer = make_trainer();
  ASSERT_TRUE(trainer.set_text_infusion("hello", TextInfusionEvery::Epoch, TextInfusionMode::Blend));
  BusLog log({"EpochStart", "EpochEnd", "TrainerStep"});
  auto stats = trainer.train_epoch(probe, mse, {}, schedule_for());
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(*stats, EpochStats{});
  EXPECT_EQ(log.names(), (std::vector<std::string>{"EpochStart", "EpochEnd"}));
  EXPECT_EQ(log.entries[1].epoch, 1u);
  // An average computed as 0 / 0 would be NaN and fail this comparison.
  EXPECT_EQ(log.entries[1].loss, 0.0f);
  EXPECT_EQ(trainer.epoch, 1u);
  // Only the zeroing at the start; each batch would add one more.
  EXPECT_EQ(probe.zeros, 1);
  EXPECT_TRUE(probe.training);
  EXPECT_EQ(probe.infused, std::vector<std::string>{"hello"});
  EXPECT_EQ(probe.steps, 0);  // blend: no extra step
}

TEST(TrainEpoch, TextInfusionTimes) {
  struct Case {
    TextInfusionEvery every;
    TextInfusionMode mode;
    std::uint64_t epochs_before;
    int infusions, steps;  // over one epoch of two batches
    bool kept;
  };
  // Blend adds no optimizer step, while Separate adds one per infusion: Epoch with Separate gives
  // 2 + 1 = 3 steps, Batch with Separate 2 + 2 = 4. Only a "once" text that was really infused is
  // dropped from the trainer, so the second case keeps its text.
  const Case cases[] = {
      {TextInfusionEvery::Once, TextInfusionMode::Blend, 0, 1, 2, false},
      // A trainer whose first epoch already ran never infuses "once".
      {TextInfusionEvery::Once, TextInfusionMode::Blend, 1, 0, 2, true},
      {TextInfusionEvery::Epoch, TextInfusionMode::Separate, 0, 1, 3, true},
      {TextInfusionEvery::Batch, TextInfusionMode::Blend, 0, 2, 2, true},
      {TextInfusionEvery::Batch, TextInfusionMode::Separate, 0, 2, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "every " << int(c.every) << " mode " << int(c.mode) << " after "
                                    << c.epochs_before);
    Probe probe;
    MeanSquaredError mse;
    ModuleTrainer trainer = make_trainer();
    trainer.epoch = c.epochs_before;
    ASSERT_TRUE(trainer.set_text_infusion("text", c.every, c.mode));
    auto stats = trainer.train_epoch(probe, mse, {batch(0.1f), batch(0.2f)}, schedule_for(4, 2));
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(static_cast<int>(probe.infused.size()), c.infusions);
    EXPECT_EQ(probe.steps, c.steps);
    // The count is 1 + 2 in every case, so the extra steps of Separate do not show up in it.
    EXPECT_EQ(probe.zeros, 3);  // at the start and after each batch
    EXPECT_EQ(trainer.text_infusion.has_value(), c.kept);
  }
}

// Each case breaks the first of two batches at a different stage and checks how far the probe got.
// The second batch is sound, so a second forward call would reveal that the epoch went on after
// the error.
TEST(TrainEpoch, FailuresEndTheEpochWithoutEpochEnd) {
  struct Case {
    const char* name;
    Batch data;
    float huge_loss;  // 0: MSE
    bool fail_backward, fail_after, nan_gradient;
    const char* label;
    float value;
    int forwards;
    bool accumulators_zero;
  };
  Batch nan_target = batch(0.1f);
  // A single NaN among eight values, and not the first one, so that looking at only the start of
  // the target would miss it.
  nan_target.second = *Tensor::from_vec(4, 2, {0, 0, 0, kNan, 0, 0, 0, 0});
  // The value 3e38 still fits a float, whose largest is about 3.4e38, so the expected infinity
  // comes from arithmetic on it, as in 3e38 + 3e38, and keeps its sign. When backward and the
  // after-hook both fail, the hook's error is the one returned, and this is the only case that
  // leaves gradients in the accumulators.
  const Case cases[] = {
      {"nan target", nan_target, 0.0f, false, false, false, "trainer_batch_target", kNan, 0, true},
      {"overflowing loss", batch(0.1f), 3e38f, false, false, false, "trainer_step_loss", kInf, 1, true},
      {"overflowing negative loss", batch(0.1f), -3e38f, false, false, false, "trainer_step_loss", -kInf, 1, true},
      {"failed backward", batch(0.1f), 0.0f, true, false, false, "probe_backward", 0.0f, 1, true},
      {"failed backward and after-hook", batch(0.1f), 0.0f, true, true, false, "probe_after", 0.0f, 1, false},
      {"non-finite gradient", batch(0.1f), 0.0f, false, false, true, "trainer_gradient_accumulator", kNan, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    probe.fail_backward = c.fail_backward;
    probe.fail_after = c.fail_after;
    probe.nan_gradient = c.nan_gradient;
    MeanSquaredError mse;
    ConstantLoss huge(c.huge_loss);
    // The cast gives both branches the type const Loss&; the two loss classes have no common type
    // of their own. The reference binds to one of the locals above, without a copy.
    const Loss& loss = c.huge_loss != 0.0f ? static_cast<const Loss&>(huge) : mse;
    ModuleTrainer trainer = make_trainer();
    BusLog log({"EpochStart", "EpochEnd", "TrainerStep"});
    auto stats = trainer.train_epoch(probe, loss, {c.data, batch(0.3f)}, schedule_for());
    ASSERT_FALSE(stats);
    EXPECT_STREQ(stats.error().label(), c.label);
    // The other errors carry no offending value, so their 0.0f in the table is not looked at. NaN
    // differs even from itself and needs isnan.
    if (stats.error().kind() == TensorError::Kind::NonFiniteValue) {
      if (std::isnan(c.value)) EXPECT_TRUE(std::isnan(stats.error().f0()));
      else EXPECT_EQ(stats.error().f0(), c.value);
    }
    EXPECT_EQ(log.names(), std::vector<std::string>{"EpochStart"});
    EXPECT_EQ(probe.forwards, c.forwards);  // no later batch ran
    // The after-hook runs once whenever backward was reached, even if backward failed. A rejected
    // target or an overflowing loss ends the step before that.
    EXPECT_EQ(probe.afters, c.forwards > 0 && c.huge_loss == 0.0f ? 1 : 0);
    EXPECT_EQ(all_zero(accumulator_values(probe)), c.accumulators_zero);
    // No failure reaches the optimizer, so the parameters keep their values.
    EXPECT_EQ(probe.steps, 0);
    // The epoch counts as soon as it has begun, even if it fails.
    EXPECT_EQ(trainer.epoch, 1u);
  }
}

TEST(TrainEpoch, CaptureIsRestoredAfterAFailedEpoch) {
  // The observer installed before the epoch is back afterwards, so a second
  // epoch can install its own capture again.
  Probe probe;
  // Probe and trainer are reused for both epochs, so anything the failed one left behind would
  // meet the second.
  probe.fail_backward = true;
  MeanSquaredError mse;
  ModuleTrainer trainer = make_trainer();
  ASSERT_FALSE(trainer.train_epoch(probe, mse, {batch(0.1f)}, schedule_for()));
  probe.fail_backward = false;
  auto stats = trainer.train_epoch(probe, mse, {batch(0.1f)}, schedule_for());
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->batches, 1u);
  // The failed epoch counts as well, hence 2.
  EXPECT_EQ(trainer.epoch, 2u);
}

TEST(TrainEpoch, EpochStartClearsThePhaseMemory) {
  auto net = mlp();
  MeanSquaredError mse;
  ModuleTrainer trainer = make_trainer();
  // The five fields get values that would show if they survived the start of the epoch: a stale
  // average or band would give the first step something to compare with and could publish a phase
  // event.
  trainer.phase_loss_ema = 1e-9f;  // any loss would be a spike against it
  trainer.phase_loss_high = true;
  trainer.phase_last_band = 2;
  trainer.phase_last_drift = 0.0f;
  trainer.last_coherence_label = CoherenceLabel::DiffuseDrift;
  BusLog log({"TrainerPhase"});
  auto stats = trainer.train_epoch(*net, mse, {batch(0.1f)}, schedule_for());
  ASSERT_TRUE(stats) << stats.error().message();
  // The first step of an epoch reports nothing.
  EXPECT_TRUE(log.entries.empty());
  EXPECT_FALSE(trainer.last_coherence_label);
  ASSERT_TRUE(trainer.phase_loss_ema);
  // With a single batch, total_loss is that step's weighted loss. Exact equality means the average
  // was seeded with it and not blended with the planted 1e-9.
  EXPECT_EQ(*trainer.phase_loss_ema, stats->total_loss);
}

}  // namespace
}  // namespace qn::nn
