// The evaluation pass: forward and loss only, in evaluation mode, and back
// to training mode whatever happens.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/train/train_support.h"

namespace qn::nn {
namespace {

using namespace train_test;

// Runs evaluate_epoch over real and probe modules and checks its sums, its errors and its mode
// switches. The pass enters evaluation mode once, then per batch checks the input and target, runs
// the forward and the loss, and adds to a total; it switches back to training mode once at the
// end, also after an error. The probe counts these calls, which shows how far a failing pass got.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(EvaluateEpoch, SumsRawLossesAndTouchesNothingElse) {
  auto net = mlp();
  MeanSquaredError mse;
  // Const, because an evaluation must not change the trainer.
  const ModuleTrainer trainer = make_trainer();
  const std::vector<float> before = parameter_values(*net);
  const BatchList batches = {batch(0.1f), batch(0.2f, 3.0f)};
  // Added in batch order from 0, as float sums depend on order and the comparison is exact.
  float expected = 0.0f;
  for (const auto& [x, y] : batches) expected += (*mse.forward(*net->forward(x), y)).data()[0];

  // Listens for the events of a training epoch; an evaluation must publish none of them.
  BusLog log({"EpochStart", "EpochEnd", "TrainerStep", "TrainerPhase"});
  auto stats = trainer.evaluate_epoch(*net, mse, batches);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->batches, 2u);
  EXPECT_EQ(stats->total_loss, expected);
  EXPECT_EQ(stats->average_loss, expected / 2.0f);
  EXPECT_EQ(stats->tensor_backend, TensorBackendTotals{});
  EXPECT_TRUE(log.entries.empty());
  EXPECT_EQ(trainer.epoch, 0u);
  EXPECT_EQ(parameter_values(*net), before);
  EXPECT_TRUE(accumulator_values(*net).empty());  // no gradient was ever made
}

TEST(EvaluateEpoch, EmptyListSwitchesModesAndReturnsZeros) {
  Probe probe;
  MeanSquaredError mse;
  auto stats = make_trainer().evaluate_epoch(probe, mse, {});
  ASSERT_TRUE(stats);
  // The average of no batches is 0, not 0 / 0.
  EXPECT_EQ(*stats, EpochStats{});
  EXPECT_EQ(probe.evals, 1);
  EXPECT_EQ(probe.trains, 1);
  EXPECT_TRUE(probe.training);
}

TEST(EvaluateEpoch, ErrorsStillEndInTrainingMode) {
  Batch nan_input = batch(0.1f);
  // One infinite element among zeros is enough to reject the whole input.
  nan_input.first = *Tensor::from_vec(4, 3, {0, 0, 0, 0, kInf, 0, 0, 0, 0, 0, 0, 0});
  Batch nan_target = batch(0.1f);
  nan_target.second = *Tensor::from_vec(4, 2, {0, kNan, 0, 0, 0, 0, 0, 0});
  // The forwards field is the number of forward calls made before the pass stops.
  struct Case {
    const char* name;
    BatchList data;
    float constant_loss;  // 0: MSE
    bool fail_train;
    const char* label;
    float value;
    int forwards;
  };
  // Input and target are both checked before the forward: a bad target in the second batch leaves
  // the count at 1. In the overflowing total the sum passes the float range at the second batch,
  // so the third is never run.
  const Case cases[] = {
      {"non-finite input", {nan_input, batch(0.2f)}, 0.0f, false, "trainer_eval_input", kInf, 0},
      {"non-finite target", {batch(0.2f), nan_target}, 0.0f, false, "trainer_eval_target", kNan, 1},
      {"non-finite loss", {batch(0.2f)}, kInf, false, "trainer_eval_loss", kInf, 1},
      {"overflowing step loss", {batch(0.2f)}, 3e38f, false, "trainer_eval_step_loss", kInf, 1},
      {"overflowing total", {batch(0.1f), batch(0.2f), batch(0.3f)}, 1e38f, false, "trainer_eval_total_loss", kInf, 2},
      // The pass's own error wins over a failing switch back.
      {"error and failing train", {nan_input}, 0.0f, true, "trainer_eval_input", kInf, 0},
      {"only train fails", {batch(0.2f)}, 0.0f, true, "probe_train", 0.0f, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    probe.fail_train = c.fail_train;
    MeanSquaredError mse;
    ConstantLoss constant(c.constant_loss);
    // A constant of 0 selects the mean squared error; the cast gives both branches a common base
    // type.
    const Loss& loss = c.constant_loss != 0.0f ? static_cast<const Loss&>(constant) : mse;
    auto stats = make_trainer().evaluate_epoch(probe, loss, c.data);
    ASSERT_FALSE(stats);
    EXPECT_STREQ(stats.error().label(), c.label);
    if (stats.error().kind() == TensorError::Kind::NonFiniteValue) {
      // NaN is unequal to itself, so it needs its own check.
      if (std::isnan(c.value)) EXPECT_TRUE(std::isnan(stats.error().f0()));
      else EXPECT_EQ(stats.error().f0(), c.value);
    }
    EXPECT_EQ(probe.forwards, c.forwards);
    EXPECT_EQ(probe.evals, 1);
    // The switch back is tried once, even when it is the call that fails.
    EXPECT_EQ(probe.trains, 1);
  }
}

}  // namespace
}  // namespace qn::nn
