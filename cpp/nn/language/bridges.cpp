/*
 * Gathers the outcome of each desire step in lock-guarded lists and reduces a list to counts and
 * means when it is drained. Sinks call record() on a bridge, and a consumer later calls
 * drain_summary(), which empties the list, so each record enters one summary. The roundtable
 * bridge also turns the step's weights into band multipliers and keeps the newest set apart from
 * the list, where it can be read repeatedly. A poisoned lock makes record, drain and impulse fail,
 * while the length queries answer 0.
 */
#include "nn/language/bridges.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "nn/language/geometry.h"

namespace qn::nn {
namespace {

using tensor::TensorError;

constexpr const char* kTrainerPoisoned = "desire trainer bridge poisoned";
constexpr const char* kRoundtablePoisoned = "desire roundtable bridge poisoned";

// max(x, 0) with NaN giving 0.
float non_negative(float x) { return x > 0.0f ? x : 0.0f; }

// Clamps into [lo, hi]; a NaN stays NaN.
float clamp_keep_nan(float x, float lo, float hi) { return std::isnan(x) ? x : std::min(std::max(x, lo), hi); }

// The running means of one summary.
using Mean = detail::OverflowSafeMean;

}  // namespace

tensor::Status DesireSink::on_trigger(const DesireTrigger& /*trigger*/, DesireWallTime /*wall_time*/) { return {}; }
tensor::Status DesireSink::flush() { return {}; }

tensor::Status DesireTrainerBridge::record(const DesireStepOutcome& outcome, DesireWallTime wall_time) {
  auto records = records_.lock();
  if (!records) return tensor::fail(TensorError::invalid_value(kTrainerPoisoned));
  // Only the scalars and the trigger that the summary needs are copied; the step's candidate
  // vectors are not kept.
  const DesireStep& s = outcome.step;
  (*records)->push_back(DesireTrainerRecord{outcome.trigger, wall_time, s.weights, s.temperature, s.entropy,
                                            s.hypergrad_penalty, s.phase});
  return {};
}

std::size_t DesireTrainerBridge::len() {
  auto records = records_.lock();
  return records ? (*records)->size() : 0;
}

tensor::Result<std::optional<DesireTrainerSummary>> DesireTrainerBridge::drain_summary() {
  std::vector<DesireTrainerRecord> taken;
  {
    auto records = records_.lock();
    if (!records) return tensor::fail(TensorError::invalid_value(kTrainerPoisoned));
    // The list is swapped for an empty one under the lock and averaged after its release, so
    // recording threads wait for the swap alone. Steps recorded meanwhile belong to the next
    // drain.
    taken = std::exchange(**records, {});
  }
  if (taken.empty()) return std::optional<DesireTrainerSummary>{};
  DesireTrainerSummary out;
  Mean entropy, temperature, penalty, alpha, beta, gamma, lambda;
  // These means cover only records with a trigger and are divided by out.triggers. Of 10 records,
  // two with trigger penalties 0.2 and 0.4 give 0.3, not 0.06.
  Mean t_penalty, t_entropy, t_temperature, t_samples;
  for (const DesireTrainerRecord& r : taken) {
    ++out.total;
    switch (r.phase) {
      case DesirePhase::Observation: ++out.observation; break;
      case DesirePhase::Injection: ++out.injection; break;
      case DesirePhase::Integration: ++out.integration; break;
    }
    entropy.add(r.entropy);
    temperature.add(r.temperature);
    penalty.add(r.hypergrad_penalty);
    alpha.add(r.weights.alpha);
    beta.add(r.weights.beta);
    gamma.add(r.weights.gamma);
    lambda.add(r.weights.lambda);
    if (r.trigger) {
      ++out.triggers;
      t_penalty.add(r.trigger->mean_penalty);
      t_entropy.add(r.trigger->mean_entropy);
      t_temperature.add(r.trigger->temperature);
      t_samples.add(static_cast<float>(r.trigger->samples));
    }
  }
  out.mean_entropy = entropy.over(out.total);
  out.mean_temperature = temperature.over(out.total);
  out.mean_penalty = penalty.over(out.total);
  out.mean_alpha = alpha.over(out.total);
  out.mean_beta = beta.over(out.total);
  out.mean_gamma = gamma.over(out.total);
  out.mean_lambda = lambda.over(out.total);
  out.trigger_mean_penalty = t_penalty.over(out.triggers);
  out.trigger_mean_entropy = t_entropy.over(out.triggers);
  out.trigger_mean_temperature = t_temperature.over(out.triggers);
  out.trigger_mean_samples = t_samples.over(out.triggers);
  return std::optional<DesireTrainerSummary>(out);
}

// Each band moves away from 1 by how far its weight's share lies from one third. With alpha 1,
// beta and gamma 0 and blend 0.35, above is 1 + 0.6667 * 0.35 = 1.233 and the other two are 0.883.
DesireRoundtableImpulse desire_roundtable_impulse(const DesireWeights& w, float blend, float drift_gain,
                                                  DesireWallTime wall_time) {
  const float a = non_negative(w.alpha), b = non_negative(w.beta), g = non_negative(w.gamma);
  // The floor avoids 0/0 when no weight is positive. All shares are then 0, and a blend of 0.35
  // gives every band 0.883 rather than 1.
  const float s = std::max(a + b + g, 1e-6f);
  // Finite weights whose f32 sum overflows take their shares of the f64 sum.
  const bool wide = std::isinf(s) && std::isfinite(a) && std::isfinite(b) && std::isfinite(g);
  // For a = b = 3e38 and g = 0 the f32 sum is infinite and would make every share 0; the f64 sum
  // gives 0.5, 0.5 and 0.
  const double wide_sum = static_cast<double>(a) + b + g;
  const float third = 1.0f / 3.0f;
  auto band = [&](float weight) {
    const float share = wide ? static_cast<float>(weight / wide_sum) : weight / s;
    // At blend 1 a full share would reach 1.667 and is cut to 1.65.
    return std::clamp(1.0f + (share - third) * blend, 0.35f, 1.65f);
  };
  DesireRoundtableImpulse out;
  out.wall_time = wall_time;
  out.above = band(a);
  // Gamma drives here and beta drives beneath, so the bands do not follow the order of the
  // weights.
  out.here = band(g);
  out.beneath = band(b);
  // Lambda 1 with gain 0.35 gives 0.762 * 0.35 = 0.267. The clamp takes effect only for gains
  // beyond 1 in magnitude, which a direct caller can pass.
  out.drift = std::clamp(std::tanh(w.lambda) * drift_gain, -1.0f, 1.0f);
  return out;
}

void DesireRoundtableBridge::set_blend(float blend) { blend_ = clamp_keep_nan(blend, 0.0f, 1.0f); }
void DesireRoundtableBridge::set_drift_gain(float drift_gain) {
  drift_gain_ = clamp_keep_nan(drift_gain, 0.0f, 1.0f);
}

tensor::Status DesireRoundtableBridge::record(const DesireStepOutcome& outcome, DesireWallTime wall_time) {
  const DesireRoundtableImpulse impulse = desire_roundtable_impulse(outcome.step.weights, blend_, drift_gain_, wall_time);
  {
    auto pending = parts_->pending.lock();
    if (!pending) return tensor::fail(TensorError::invalid_value(kRoundtablePoisoned));
    (*pending)->push_back(DesireRoundtableRecord{outcome.step, outcome.trigger, impulse});
  }
  // Taken after the list's lock is released, so the two updates are not one unit: a reader can
  // find the new record while the latest impulse is still the previous one.
  auto latest = parts_->latest.lock();
  if (!latest) return tensor::fail(TensorError::invalid_value(kRoundtablePoisoned));
  **latest = impulse;
  return {};
}

std::size_t DesireRoundtableBridge::len() {
  auto pending = parts_->pending.lock();
  return pending ? (*pending)->size() : 0;
}

tensor::Result<std::optional<DesireRoundtableImpulse>> DesireRoundtableBridge::impulse() {
  auto latest = parts_->latest.lock();
  if (!latest) return tensor::fail(TensorError::invalid_value(kRoundtablePoisoned));
  return **latest;
}

// Empties the record list only. The latest impulse stays readable through impulse() after a drain.
tensor::Result<std::optional<DesireRoundtableSummary>> DesireRoundtableBridge::drain_summary() {
  std::vector<DesireRoundtableRecord> taken;
  {
    auto pending = parts_->pending.lock();
    if (!pending) return tensor::fail(TensorError::invalid_value(kRoundtablePoisoned));
    taken = std::exchange(**pending, {});
  }
  if (taken.empty()) return std::optional<DesireRoundtableSummary>{};
  DesireRoundtableSummary out;
  // Starting from a real record rather than a default time keeps the maximum right for any clock
  // value. The maximum is needed because records need not arrive in time order.
  out.last_wall_time = taken.front().impulse.wall_time;
  Mean entropy, temperature, alpha, beta, gamma, lambda, above, here, beneath, drift;
  for (const DesireRoundtableRecord& r : taken) {
    ++out.steps;
    if (r.trigger) ++out.triggers;
    out.last_wall_time = std::max(out.last_wall_time, r.impulse.wall_time);
    entropy.add(r.step.entropy);
    temperature.add(r.step.temperature);
    alpha.add(r.step.weights.alpha);
    beta.add(r.step.weights.beta);
    gamma.add(r.step.weights.gamma);
    lambda.add(r.step.weights.lambda);
    above.add(r.impulse.above);
    here.add(r.impulse.here);
    beneath.add(r.impulse.beneath);
    drift.add(r.impulse.drift);
  }
  const std::uint64_t n = out.steps;
  out.mean_entropy = entropy.over(n);
  out.mean_temperature = temperature.over(n);
  out.mean_alpha = alpha.over(n);
  out.mean_beta = beta.over(n);
  out.mean_gamma = gamma.over(n);
  out.mean_lambda = lambda.over(n);
  out.mean_above = above.over(n);
  out.mean_here = here.over(n);
  out.mean_beneath = beneath.over(n);
  out.mean_drift = drift.over(n);
  return std::optional<DesireRoundtableSummary>(out);
}

std::vector<std::unique_ptr<DesireSink>> DesireBridgeAttachments::sinks() const {
  std::vector<std::unique_ptr<DesireSink>> out;
  // Each sink shares ownership of its bridge, which therefore outlives the attachment set if the
  // sinks do.
  if (trainer) out.push_back(std::make_unique<DesireTrainerSink>(trainer));
  if (roundtable) out.push_back(std::make_unique<DesireRoundtableSink>(roundtable));
  return out;
}

DesireTelemetryBundle DesireTelemetryBundle::create(bool trainer, bool roundtable, float blend, float drift_gain) {
  DesireTelemetryBundle out;
  if (trainer) out.trainer = std::make_shared<DesireTrainerBridge>();
  if (roundtable) {
    out.roundtable = std::make_shared<DesireRoundtableBridge>();
    // The setters clamp, so a blend of 2 is stored as 1.
    out.roundtable->set_blend(blend);
    out.roundtable->set_drift_gain(drift_gain);
  }
  return out;
}

// The roundtable slot receives its own handle: changing the blend on the bundle's handle later
// does not reach it, yet its records still drain through the bundle. A bridge the bundle lacks
// leaves its slot null.
DesireBridgeAttachments DesireTelemetryBundle::attachments() const {
  DesireBridgeAttachments set;
  attach_trainer_bridge(set);
  attach_roundtable_bridge(set);
  return set;
}

tensor::Result<std::optional<DesireTrainerSummary>> DesireTelemetryBundle::drain_trainer_summary() const {
  // A missing bridge and an empty list give the same empty result; an error means a poisoned lock.
  if (!trainer) return std::optional<DesireTrainerSummary>{};
  return trainer->drain_summary();
}

tensor::Result<std::optional<DesireRoundtableSummary>> DesireTelemetryBundle::drain_roundtable_summary() const {
  if (!roundtable) return std::optional<DesireRoundtableSummary>{};
  return roundtable->drain_summary();
}

}  // namespace qn::nn
