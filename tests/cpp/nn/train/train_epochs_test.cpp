// The multi-epoch driver: scores, early stopping, the seeded per-epoch
// orders and the restore of the best state.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/data/dataset.h"
#include "nn/train/train_support.h"

namespace qn::nn {
namespace {

using namespace train_test;

// Training forwards get the MSE; every evaluation forward gets the next
// scripted score (the driver evaluates one validation batch per epoch after
// `train_batches` training batches).
class ScriptedLoss final : public Loss {
 public:
  ScriptedLoss(std::size_t train_batches, std::vector<float> scores)
      : train_batches_(train_batches), scores_(std::move(scores)) {}
  tensor::Result<Tensor> forward(const Tensor& p, const Tensor& t) const override {
    const std::size_t call = calls_++;
    const std::size_t per_epoch = train_batches_ + 1;
    if (call % per_epoch < train_batches_) return MeanSquaredError().forward(p, t);
    return Tensor::from_vec(1, 1, {scores_.at(call / per_epoch)});
  }
  tensor::Result<Tensor> backward(const Tensor& p, const Tensor& t) const override {
    return MeanSquaredError().backward(p, t);
  }

 private:
  std::size_t train_batches_;
  std::vector<float> scores_;
  mutable std::size_t calls_ = 0;
};

std::vector<bool> improved_flags(const TrainingRunReport& r) {
  std::vector<bool> out;
  for (const EpochRecord& e : r.history) out.push_back(e.improved);
  return out;
}

TEST(TrainEpochs, ZeroEpochsTouchNothing) {
  Probe probe;
  MeanSquaredError mse;
  ModuleTrainer trainer = make_trainer();
  TrainEpochsOptions options;
  options.epochs = 0;
  options.restore_best = true;
  options.validation_batches = BatchList{batch(0.1f)};
  auto report = trainer.train_epochs(probe, mse, {batch(0.1f)}, schedule_for(), options);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->history.empty());
  EXPECT_FALSE(report->best_epoch_index);
  EXPECT_FALSE(report->stopped_early);
  EXPECT_FALSE(report->restored_best);
  EXPECT_EQ(probe.forwards + probe.trains + probe.evals + probe.zeros, 0);
  EXPECT_EQ(trainer.epoch, 0u);
}

TEST(TrainEpochs, ScoresImprovementAndPatience) {
  struct Case {
    const char* name;
    std::vector<float> scores;
    std::uint64_t epochs;
    std::optional<std::uint64_t> patience;
    float min_delta;
    std::vector<bool> improved;
    std::optional<std::uint64_t> best;
    bool stopped_early;
  };
  const Case cases[] = {
      // 1.0 is not greater than 1.0 + 0: one epoch waited, more than patience 0.
      {"patience 0, equal scores", {1.0f, 1.0f, 0.5f, 0.4f}, 4, 0, 0.0f, {true, false}, 0, true},
      {"min_delta 0.5", {1.0f, 0.7f}, 2, std::nullopt, 0.5f, {true, false}, 0, false},
      {"min_delta met", {1.0f, 0.4f}, 2, std::nullopt, 0.5f, {true, true}, 1, false},
      // Patience p stops after p + 1 epochs without improvement.
      {"patience 2", {3.0f, 2.0f, 2.5f, 2.1f, 2.0f, 1.0f, 0.1f}, 7, 2, 0.0f, {true, true, false, false, false}, 1, true},
      {"waits reset on improvement", {3.0f, 4.0f, 2.0f, 5.0f, 1.0f}, 5, 1, 0.0f, {true, false, true, false, true}, 4,
       false},
      // The rule would stop now, but the run is over anyway.
      {"patience reached at the last epoch", {1.0f, 2.0f}, 2, 0, 0.0f, {true, false}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto net = mlp();
    ScriptedLoss loss(1, c.scores);
    ModuleTrainer trainer = make_trainer();
    TrainEpochsOptions options;
    options.epochs = c.epochs;
    options.patience = c.patience;
    options.min_delta = c.min_delta;
    options.validation_batches = BatchList{batch(0.5f)};
    auto report = trainer.train_epochs(*net, loss, {batch(0.1f)}, schedule_for(), options);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(improved_flags(*report), c.improved);
    EXPECT_EQ(report->best_epoch_index, c.best);
    EXPECT_EQ(report->stopped_early, c.stopped_early);
    EXPECT_FALSE(report->restored_best);
    for (std::size_t i = 0; i < report->history.size(); ++i) {
      const EpochRecord& e = report->history[i];
      EXPECT_EQ(e.epoch, i + 1);
      ASSERT_TRUE(e.validation);
      EXPECT_EQ(e.validation->batches, 1u);
      EXPECT_EQ(e.score, c.scores[i]);  // the validation average
      EXPECT_EQ(e.train.batches, 1u);
    }
    EXPECT_EQ(trainer.epoch, report->history.size());
  }
}

TEST(TrainEpochs, ScoreIsTheTrainingAverageWithoutValidation) {
  auto net = mlp();
  MeanSquaredError mse;
  ModuleTrainer trainer = make_trainer();
  TrainEpochsOptions options;
  options.epochs = 3;
  auto report = trainer.train_epochs(*net, mse, {batch(0.1f), batch(0.2f)}, schedule_for(), options);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->history.size(), 3u);
  for (const EpochRecord& e : report->history) {
    EXPECT_FALSE(e.validation);
    EXPECT_EQ(e.score, e.train.average_loss);
    EXPECT_EQ(e.train.batches, 2u);
  }
  // An empty validation list still scores: its average is 0.
  options.validation_batches = BatchList{};
  auto empty = trainer.train_epochs(*net, mse, {batch(0.1f)}, schedule_for(), options);
  ASSERT_TRUE(empty);
  EXPECT_EQ(improved_flags(*empty), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(empty->history[1].score, 0.0f);
}

// The first input value of each batch is its position in the list.
BatchList numbered_batches(std::size_t n) {
  BatchList out;
  for (std::size_t i = 0; i < n; ++i) {
    Batch b = batch(0.1f);
    std::vector<float> x(b.first.data().begin(), b.first.data().end());
    x[0] = static_cast<float>(i);
    b.first = *Tensor::from_vec(4, 3, std::move(x));
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<float> run_orders(std::optional<std::uint64_t> seed, std::uint64_t epochs) {
  Probe probe;
  MeanSquaredError mse;
  ModuleTrainer trainer = make_trainer();
  TrainEpochsOptions options;
  options.epochs = epochs;
  options.shuffle_seed = seed;
  const BatchList batches = numbered_batches(6);
  auto report = trainer.train_epochs(probe, mse, batches, schedule_for(), options);
  EXPECT_TRUE(report) << report.error().message();
  // The caller's list is borrowed, not reordered.
  EXPECT_EQ(batches[0].first.data()[0], 0.0f);
  return probe.first_inputs;
}

TEST(TrainEpochs, EachEpochUsesTheLoaderOrderOfItsSeed) {
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const std::uint64_t seed : {std::uint64_t{42}, kMax}) {
    SCOPED_TRACE(seed);
    const std::vector<float> seen = run_orders(seed, 3);
    std::vector<float> expected;
    for (std::uint64_t i = 0; i < 3; ++i)
      for (const std::size_t index : shuffled_order(6, seed + i))  // wraps past the largest seed
        expected.push_back(static_cast<float>(index));
    EXPECT_EQ(seen, expected);
    // The loader's own shuffle gives the same order for epoch 2's seed.
    DataLoader loader = DataLoader::from_samples(numbered_batches(6)).shuffle(seed + 1);
    std::vector<float> from_loader;
    auto it = loader.iter();
    while (auto next = it.next()) from_loader.push_back((**next).first.data()[0]);
    EXPECT_EQ(std::vector<float>(seen.begin() + 6, seen.begin() + 12), from_loader);
    // Reproducible across runs; epochs differ from one another.
    EXPECT_EQ(run_orders(seed, 3), seen);
    EXPECT_NE(std::vector<float>(seen.begin(), seen.begin() + 6), std::vector<float>(seen.begin() + 6, seen.begin() + 12));
  }
  // A later run's epoch 2 is the same permutation as this run's epoch 2.
  const std::vector<float> longer = run_orders(42, 4);
  EXPECT_EQ(std::vector<float>(longer.begin(), longer.begin() + 18), run_orders(42, 3));
  // Without a seed every epoch keeps the given order.
  EXPECT_EQ(run_orders(std::nullopt, 2), (std::vector<float>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}));
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(TrainEpochs, RestoreBestLoadsTheKeptStateBitForBit) {
  for (const bool tapes : {false, true}) {
    SCOPED_TRACE(tapes ? "hypergrad tapes" : "plain gradients");
    auto net = mlp();
    // Improvements in epochs 1 and 3; epochs 4 and 5 are worse.
    ScriptedLoss loss(2, {1.0f, 2.0f, 0.5f, 3.0f, 4.0f});
    ModuleTrainer trainer = make_trainer();
    if (tapes) ASSERT_TRUE(trainer.prepare(*net));
    // The parameters at the end of every training pass (evaluation changes nothing).
    std::vector<std::vector<float>> at_epoch_end;
    plugin::EventBus& bus = plugin::PluginRegistry::global().event_bus();
    const auto id = bus.subscribe("EpochEnd", plugin::make_listener([&](const plugin::PluginEvent&) {
      at_epoch_end.push_back(parameter_values(*net));
    }));
    // A state dict shares storage with the parameters; every parameter write
    // copies first, so training leaves it as it was.
    const StateDict initial = *net->state_dict();
    std::vector<std::vector<float>> initial_values;
    for (const auto& [name, t] : initial) initial_values.emplace_back(t.data().begin(), t.data().end());
    TrainEpochsOptions options;
    options.epochs = 5;
    options.restore_best = true;
    options.validation_batches = BatchList{batch(0.5f)};
    auto report = trainer.train_epochs(*net, loss, {batch(0.1f), batch(0.2f)}, schedule_for(), options);
    bus.unsubscribe("EpochEnd", id);
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(at_epoch_end.size(), 5u);
    EXPECT_EQ(improved_flags(*report), (std::vector<bool>{true, false, true, false, false}));
    EXPECT_EQ(report->best_epoch_index, 2u);
    EXPECT_TRUE(report->restored_best);
    // Training went on after the best epoch, and the module is back at it.
    EXPECT_FALSE(same_bits(at_epoch_end[4], at_epoch_end[2]));
    EXPECT_TRUE(same_bits(parameter_values(*net), at_epoch_end[2]));
    std::size_t k = 0;
    for (const auto& [name, t] : initial)
      EXPECT_TRUE(same_bits(std::vector<float>(t.data().begin(), t.data().end()), initial_values[k++])) << name;
  }
}

TEST(TrainEpochs, AnErrorEndsTheRunWithoutAReport) {
  Batch bad = batch(0.5f);
  bad.second = *Tensor::from_vec(4, 2, {0, 0, 0, 0, 0, 0, 0, std::numeric_limits<float>::quiet_NaN()});
  Probe probe;
  MeanSquaredError mse;
  ModuleTrainer trainer = make_trainer();
  TrainEpochsOptions options;
  options.epochs = 3;
  options.validation_batches = BatchList{bad};
  auto report = trainer.train_epochs(probe, mse, {batch(0.1f)}, schedule_for(), options);
  ASSERT_FALSE(report);
  EXPECT_STREQ(report.error().label(), "trainer_eval_target");
  EXPECT_EQ(trainer.epoch, 1u);  // the first epoch's training pass ran
  EXPECT_TRUE(probe.training);

  probe.fail_backward = true;
  options.validation_batches.reset();
  auto failed = trainer.train_epochs(probe, mse, {batch(0.1f)}, schedule_for(), options);
  ASSERT_FALSE(failed);
  EXPECT_STREQ(failed.error().label(), "probe_backward");
}

}  // namespace
}  // namespace qn::nn
