// The desire Lagrangian: re-weights a language model's next-token logits
// through a syntactic and a paradigmatic kernel, a repression field, a
// semantic bridge to concepts, a Schrodinger boost and a learned desire bias,
// cycling through the observation, injection and integration phases; an
// adaptive temperature follows the entropy of its output and the hub's latest
// soft-logic feedback. Its automation block keeps a slowly moving bias over
// the vocabulary and fires triggers when the integration penalty stays high.
//
// Thread safety: a DesireLagrangian needs exclusive access for every step;
// desire_normalise is a free function. Both read the calling thread's
// execution context.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "nn/language/desire_step.h"
#include "nn/language/geometry.h"
#include "telemetry/hub_records.h"

namespace qn::nn {

struct WeightRamp {
  float end = 0.0f;
  std::uint64_t warmup_steps = 0;
};

struct WeightSchedule {
  float start = 0.0f;
  std::optional<WeightRamp> ramp;

  static WeightSchedule constant(float value) { return {value, std::nullopt}; }
  static WeightSchedule linear(float start, float end, std::uint64_t warmup_steps) {
    return {start, WeightRamp{end, warmup_steps}};
  }
  // The value at step counter s (not yet made non-negative).
  float value(std::uint64_t s) const;
};

struct TemperatureController {
  float temperature = 1.0f;
  float target_entropy = 3.5f;
  float eta = 0.0f;
  float min = 0.001f;
  float max = 1.0f;
  float kappa = 0.35f;
  float ema_alpha = 0.2f;
  float drift_ema = 0.0f;
  float scale_gain = 0.25f;
  float scale_ema = 0.0f;

  static TemperatureController create(float target_entropy, float eta, float min, float max);
  // Moves toward the target entropy, then follows the feedback; returns the
  // new temperature (always within [min, max]).
  float update(std::span<const float> probabilities, const std::optional<telemetry::SoftlogicZFeedback>& feedback);
};

using DesireMonotonicTime = std::chrono::steady_clock::time_point;

class DesireLagrangian {
 public:
  // The Lagrangian fields with their initial values; "repression field must
  // match vocabulary", then "semantic bridge must align with vocabulary".
  static tensor::Result<DesireLagrangian> bind_fields(SymbolGeometry geometry, RepressionField repression,
                                                      SemanticBridge bridge, TemperatureController controller);
  // Adds the automation block: empty histories, V zeros of bias, no trigger.
  static DesireLagrangian create(DesireLagrangian fields, std::uint64_t min_samples, std::uint64_t cooldown_sec,
                                 float score_thresh);

  DesireWeights weights_at() const;
  // One step over V logits; "LM logits must match vocabulary" or "no candidate
  // tokens available for desire step" leave the state unchanged.
  tensor::Result<DesireStep> step(std::span<const float> logits, std::uint64_t previous_token,
                                  const ConceptHint& hint);
  // The automation after a step, with the step's monotonic time point.
  DesireStepOutcome observe_step(DesireStep step, DesireMonotonicTime now);
  void blend_automation_bias(std::span<const float> source, float rate);
  // The entries of the automation bias above 1e-6, strongest first (stable),
  // at most max(k, 1).
  std::pair<std::vector<std::uint64_t>, std::vector<float>> top_bias(std::size_t k) const;

  std::size_t vocab_size() const { return geometry_.vocab_size(); }

  // Settings the owner may change before the first step.
  std::optional<std::uint64_t> top_k;
  std::optional<std::uint64_t> observation_horizon;
  std::optional<std::uint64_t> integration_horizon;
  std::optional<NarrativeHint> narrative;
  WeightSchedule alpha, beta, gamma, lambda;
  std::uint32_t schrodinger_iterations = 0;
  float epsilon = 1e-6f;
  pure::DesireGradientControl control;

  // State, readable.
  const SymbolGeometry& geometry() const { return geometry_; }
  const RepressionField& repression() const { return repression_; }
  const SemanticBridge& bridge() const { return bridge_; }
  const TemperatureController& temperature_controller() const { return controller_; }
  const std::vector<float>& observation_accumulator() const { return observation_accumulator_; }
  const std::vector<float>& desire_bias() const { return desire_bias_; }
  const std::vector<float>& automation_bias() const { return automation_bias_; }
  const std::deque<float>& penalty_history() const { return penalty_history_; }
  const std::deque<float>& entropy_history() const { return entropy_history_; }
  std::optional<DesireMonotonicTime> last_trigger() const { return last_trigger_; }
  std::uint64_t trigger_count() const { return trigger_count_; }
  std::uint64_t step_count() const { return step_; }
  DesirePhase phase() const { return phase_; }
  std::uint64_t min_samples() const { return min_samples_; }
  std::uint64_t cooldown_sec() const { return cooldown_sec_; }
  float score_thresh() const { return score_thresh_; }

  // For tests of the saturating counter.
  void set_step_count(std::uint64_t step) { step_ = step; }

 private:
  DesireLagrangian(SymbolGeometry geometry, RepressionField repression, SemanticBridge bridge,
                   TemperatureController controller);
  DesirePhase phase_for(const DesireWeights& w) const;
  void push_history(std::deque<float>& history, float value) const;

  SymbolGeometry geometry_;
  RepressionField repression_;
  SemanticBridge bridge_;
  TemperatureController controller_;
  std::vector<float> observation_accumulator_;
  std::vector<float> desire_bias_;
  std::uint64_t step_ = 0;
  DesirePhase phase_ = DesirePhase::Observation;
  // Automation block.
  std::deque<float> penalty_history_;
  std::deque<float> entropy_history_;
  std::vector<float> automation_bias_;
  std::optional<DesireMonotonicTime> last_trigger_;
  std::uint64_t min_samples_ = 0;
  std::uint64_t cooldown_sec_ = 0;
  float score_thresh_ = 0.0f;
  std::uint64_t trigger_count_ = 0;
};

// The control record's values at binding: penalty, bias, observation gains,
// damping and the rate scales 1, target entropy 3.5, learning-rate bounds
// 1e-4 and 0.003, clip settings 1, 0.1, 8, 0.5, and so on; no event bits.
pure::DesireGradientControl default_desire_control();

// A probability vector over the clipped values (n zeros when they sum to at
// most 2^-23; +inf entries share the whole mass).
std::vector<float> desire_normalise(std::span<const float> values);

}  // namespace qn::nn
