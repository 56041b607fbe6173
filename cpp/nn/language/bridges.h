// The bridges that carry desire steps from a desire pipeline into the module
// trainer: the trainer bridge collects per-step records for batch summaries,
// the roundtable bridge also turns each step's weights into multipliers for
// the three gradient bands (the latest of which the trainer reads as an
// impulse). A telemetry bundle creates the bridges and hands the same shared
// handles to a pipeline and to a trainer through a two-slot attachment set.
//
// Thread safety: a bridge is shared through std::shared_ptr and may be used
// from several threads; each record list and the latest impulse sit behind
// their own poisoning lock, held only for the append, copy or take, never two
// at once. Sinks, the bundle and the attachment set are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "nn/language/desire_step.h"
#include "tensor/error.h"
#include "util/poison_mutex.h"

namespace qn::nn {

using DesireWallTime = std::chrono::system_clock::time_point;

// Reaches the bridges' locks from tests, which poison them with a holder
// that throws.
struct DesireBridgeTestAccess;

// The receiver of a pipeline's steps.
class DesireSink {
 public:
  virtual ~DesireSink() = default;
  virtual tensor::Status on_step(const DesireStepOutcome& outcome, DesireWallTime wall_time) = 0;
  // Every sink of this system accepts and ignores a trigger.
  virtual tensor::Status on_trigger(const DesireTrigger& trigger, DesireWallTime wall_time);
  // Every sink of this system accepts a flush and does nothing.
  virtual tensor::Status flush();
};

struct DesireTrainerRecord {
  std::optional<DesireTrigger> trigger;
  DesireWallTime wall_time{};
  DesireWeights weights;
  float temperature = 0.0f;
  float entropy = 0.0f;
  float hypergrad_penalty = 0.0f;
  DesirePhase phase = DesirePhase::Observation;
};

struct DesireTrainerSummary {
  std::uint64_t total = 0;
  std::uint64_t observation = 0;
  std::uint64_t injection = 0;
  std::uint64_t integration = 0;
  std::uint64_t triggers = 0;
  float mean_entropy = 0.0f;
  float mean_temperature = 0.0f;
  float mean_penalty = 0.0f;
  float mean_alpha = 0.0f;
  float mean_beta = 0.0f;
  float mean_gamma = 0.0f;
  float mean_lambda = 0.0f;
  float trigger_mean_penalty = 0.0f;
  float trigger_mean_entropy = 0.0f;
  float trigger_mean_temperature = 0.0f;
  float trigger_mean_samples = 0.0f;
};

class DesireTrainerBridge {
 public:
  // Appends the step's record; "desire trainer bridge poisoned" when the lock is.
  tensor::Status record(const DesireStepOutcome& outcome, DesireWallTime wall_time);
  // 0 when the lock is poisoned.
  std::size_t len();
  bool is_empty() { return len() == 0; }
  // Takes every record: nothing for an empty list, else their summary.
  tensor::Result<std::optional<DesireTrainerSummary>> drain_summary();

 private:
  friend struct DesireBridgeTestAccess;
  util::PoisonMutex<std::vector<DesireTrainerRecord>> records_;
};

struct DesireRoundtableImpulse {
  DesireWallTime wall_time{};
  float above = 1.0f;
  float here = 1.0f;
  float beneath = 1.0f;
  float drift = 0.0f;
};

struct DesireRoundtableRecord {
  DesireStep step;
  std::optional<DesireTrigger> trigger;
  DesireRoundtableImpulse impulse;
};

struct DesireRoundtableSummary {
  DesireWallTime last_wall_time{};
  std::uint64_t steps = 0;
  std::uint64_t triggers = 0;
  float mean_entropy = 0.0f;
  float mean_temperature = 0.0f;
  float mean_alpha = 0.0f;
  float mean_beta = 0.0f;
  float mean_gamma = 0.0f;
  float mean_lambda = 0.0f;
  float mean_above = 0.0f;
  float mean_here = 0.0f;
  float mean_beneath = 0.0f;
  float mean_drift = 0.0f;
};

// The band multipliers of one step's weights (above, here, beneath in
// [0.35, 1.65], drift in [-1, 1]) with the given blend and drift gain.
DesireRoundtableImpulse desire_roundtable_impulse(const DesireWeights& weights, float blend, float drift_gain,
                                                  DesireWallTime wall_time);

// A handle on a roundtable bridge: the record list and the latest impulse are
// shared by every copy of a handle, the blend and drift gain belong to each
// copy (a copy starts with the values of its source).
class DesireRoundtableBridge {
 public:
  DesireRoundtableBridge() : parts_(std::make_shared<Parts>()) {}
  DesireRoundtableBridge(const DesireRoundtableBridge&) = default;
  DesireRoundtableBridge& operator=(const DesireRoundtableBridge&) = default;
  // Whether both handles reach the same record list and latest impulse.
  bool shares_with(const DesireRoundtableBridge& other) const { return parts_ == other.parts_; }

  // Each clamps into [0, 1]; a NaN is stored unchanged.
  void set_blend(float blend);
  void set_drift_gain(float drift_gain);
  float blend() const { return blend_; }
  float drift_gain() const { return drift_gain_; }

  // Appends the step's record, then replaces the latest impulse;
  // "desire roundtable bridge poisoned" when either lock is (a record already
  // appended stays).
  tensor::Status record(const DesireStepOutcome& outcome, DesireWallTime wall_time);
  std::size_t len();
  bool is_empty() { return len() == 0; }
  // A copy of the latest impulse (not consumed); nothing before the first step.
  tensor::Result<std::optional<DesireRoundtableImpulse>> impulse();
  tensor::Result<std::optional<DesireRoundtableSummary>> drain_summary();

 private:
  friend struct DesireBridgeTestAccess;
  struct Parts {
    util::PoisonMutex<std::vector<DesireRoundtableRecord>> pending;
    util::PoisonMutex<std::optional<DesireRoundtableImpulse>> latest;
  };
  std::shared_ptr<Parts> parts_;
  float blend_ = 0.35f;
  float drift_gain_ = 0.35f;
};

// The sinks that write a pipeline's steps into shared bridges.
class DesireTrainerSink final : public DesireSink {
 public:
  explicit DesireTrainerSink(std::shared_ptr<DesireTrainerBridge> bridge) : bridge_(std::move(bridge)) {}
  tensor::Status on_step(const DesireStepOutcome& outcome, DesireWallTime wall_time) override {
    return bridge_->record(outcome, wall_time);
  }

 private:
  std::shared_ptr<DesireTrainerBridge> bridge_;
};

class DesireRoundtableSink final : public DesireSink {
 public:
  explicit DesireRoundtableSink(std::shared_ptr<DesireRoundtableBridge> bridge) : bridge_(std::move(bridge)) {}
  tensor::Status on_step(const DesireStepOutcome& outcome, DesireWallTime wall_time) override {
    return bridge_->record(outcome, wall_time);
  }

 private:
  std::shared_ptr<DesireRoundtableBridge> bridge_;
};

// The two slots through which shared bridges are attached, in this order.
struct DesireBridgeAttachments {
  std::shared_ptr<DesireTrainerBridge> trainer;
  std::shared_ptr<DesireRoundtableBridge> roundtable;

  // One sink per occupied slot, in slot order.
  std::vector<std::unique_ptr<DesireSink>> sinks() const;
};

struct DesireTelemetryBundle {
  std::shared_ptr<DesireTrainerBridge> trainer;
  std::shared_ptr<DesireRoundtableBridge> roundtable;

  // A trainer bridge when `trainer`, a roundtable bridge (blend, then drift
  // gain set) when `roundtable`.
  static DesireTelemetryBundle create(bool trainer, bool roundtable, float blend = 0.35f, float drift_gain = 0.35f);

  // Put the bundle's trainer bridge, or a new copy of its roundtable handle
  // (shared parts, the handle's current blend and drift gain), into the set's
  // slot, replacing what it held.
  void attach_trainer_bridge(DesireBridgeAttachments& set) const { set.trainer = trainer; }
  void attach_roundtable_bridge(DesireBridgeAttachments& set) const {
    set.roundtable = roundtable ? std::make_shared<DesireRoundtableBridge>(*roundtable) : nullptr;
  }
  // Both slots.
  DesireBridgeAttachments attachments() const;

  // Drains of the held bridges (nothing without the bridge).
  tensor::Result<std::optional<DesireTrainerSummary>> drain_trainer_summary() const;
  tensor::Result<std::optional<DesireRoundtableSummary>> drain_roundtable_summary() const;
};

}  // namespace qn::nn
