/*
 * Drives one token at a time: the Lagrangian's result is observed, the stored geometry signals are
 * reduced to a weight and a coherence, and the sinks then receive the outcome. Ingesting creates
 * the bias state and keeps a signal until it is replaced, emptied or cleared, so successive steps
 * sample the same one again. Samples go into a bounded ring, which the metrics average. The bias
 * values do not enter the step's outcome; they are read through the accessors.
 */
#include "nn/language/pipeline.h"

#include <algorithm>
#include <cmath>

namespace qn::nn {
namespace {

constexpr float kEps32 = 1.1920929e-7f;

// gain x RMS of the signal when it is present, non-empty and the gain is not
// negligible; negative results become 0.
float signal_energy(const std::optional<std::vector<float>>& signal, float gain) {
  // The negated comparison also sends a NaN gain to 0.
  if (!signal || signal->empty() || !(std::fabs(gain) > kEps32)) return 0.0f;
  float squares = 0.0f;
  for (float x : *signal) squares += x * x;
  float rms = std::sqrt(squares / static_cast<float>(signal->size()));
  // For example, a single value of 1e20 squares past the f32 range, while the f64 sum still gives
  // an RMS of 1e20.
  if (std::isinf(squares)) {
    // The signal is finite (ingest checks it), only its f32 squares overflow:
    // the RMS from f64 squares, at most the largest magnitude.
    double wide = 0.0;
    for (float x : *signal) wide += static_cast<double>(x) * x;
    rms = static_cast<float>(std::sqrt(wide / static_cast<double>(signal->size())));
  }
  const float e = gain * rms;
  return e > 0.0f ? e : 0.0f;
}

// fmax drops a NaN operand, so NaN becomes 0 instead of spreading.
float unit(float x) { return std::fmin(std::fmax(x, 0.0f), 1.0f); }

}  // namespace

DesirePipeline::~DesirePipeline() {
  // A destructor cannot return the error. A moved-from pipeline holds no sinks, so nothing is
  // flushed twice.
  for (auto& sink : sinks_) {
    if (sink && !sink->flush()) break;
  }
}

void DesirePipeline::attach_bridges(const DesireBridgeAttachments& set) {
  for (auto& sink : set.sinks()) sinks_.push_back(std::move(sink));
}

tensor::Result<DesireStepOutcome> DesirePipeline::step(std::span<const float> logits, std::uint64_t previous_token,
                                                       const ConceptHint& hint, DesireMonotonicTime now,
                                                       DesireWallTime wall_time) {
  auto step = lagrangian_.step(logits, previous_token, hint);
  // A failure here returns before the automation, the sampling or a sink sees the token.
  if (!step) return tensor::fail(step.error());
  DesireStepOutcome outcome = lagrangian_.observe_step(std::move(*step), now);
  // Runs ahead of the sinks, so a sink error still leaves this step's sample in the ring.
  sample_geometry_bias(wall_time);
  for (auto& sink : sinks_) {
    if (auto s = sink->on_step(outcome, wall_time); !s) return tensor::fail(s.error());
  }
  // A separate loop, so that every sink has taken the step before the first one sees its trigger.
  if (outcome.trigger) {
    for (auto& sink : sinks_) {
      if (auto s = sink->on_trigger(*outcome.trigger, wall_time); !s) return tensor::fail(s.error());
    }
  }
  return outcome;
}

tensor::Result<DesireStepOutcome> DesirePipeline::step_at_now(std::span<const float> logits,
                                                              std::uint64_t previous_token,
                                                              const ConceptHint& hint) {
  return step(logits, previous_token, hint, std::chrono::steady_clock::now(), std::chrono::system_clock::now());
}

tensor::Status DesirePipeline::flush() {
  for (auto& sink : sinks_) {
    if (auto s = sink->flush(); !s) return s;
  }
  return {};
}

void DesirePipeline::sample_geometry_bias(DesireWallTime wall_time) {
  if (!geometry_bias_) return;
  GeometryBias& g = *geometry_bias_;
  const bool enabled = bias_context_ == GeometryBiasContext::Inference ? g.inference_enabled : g.training_enabled;
  if (!enabled || (!g.zspace && !g.roundtable)) return;
  const float z = signal_energy(g.zspace, g.zspace_gain);
  const float r = signal_energy(g.roundtable, g.roundtable_gain);
  // Negligible energies add no sample; the last sample and energies stay those of an earlier step.
  if (z <= kEps32 && r <= kEps32) return;
  const float f = z + r;
  const float balance = f <= kEps32 ? 0.0f : std::fabs(z - r) / f;
  // With z = 0.3 and r = 0.1, f is 0.4 and balance 0.5, giving weight 1/1.4, about 0.71, and
  // coherence 0.5. Equal energies give coherence 1, a single source 0.
  const GeometryBiasSample sample{wall_time, std::fmin(1.0f / (f + 1.0f), 1.0f), unit(1.0f - std::fmin(balance, 1.0f))};
  g.samples.push_back(sample);
  while (g.samples.size() > std::max<std::size_t>(g.capacity, 1)) g.samples.pop_front();
  g.last_sample = sample;
  g.last_energies = GeometryBiasEnergies{wall_time, z, r, f};
}

tensor::Status DesirePipeline::ingest_geometry_bias(std::span<const float> signal, GeometryBiasSource source) {
  for (float x : signal) {
    if (!std::isfinite(x)) {
      return tensor::fail(tensor::TensorError::invalid_value("geometry bias signal must be finite"));
    }
  }
  if (!geometry_bias_) geometry_bias_.emplace();
  auto& slot = source == GeometryBiasSource::Zspace ? geometry_bias_->zspace : geometry_bias_->roundtable;
  if (signal.empty()) {
    slot.reset();
  } else {
    slot.emplace(signal.begin(), signal.end());
  }
  return {};
}

void DesirePipeline::clear_geometry_bias() {
  if (!geometry_bias_) return;
  // Capacity, gains and the enable flags keep their values.
  geometry_bias_->zspace.reset();
  geometry_bias_->roundtable.reset();
  geometry_bias_->samples.clear();
  geometry_bias_->last_sample.reset();
  geometry_bias_->last_energies.reset();
}

std::optional<GeometryBiasMetrics> DesirePipeline::geometry_bias_metrics() const {
  // The test for an empty ring also keeps the divisor n below from being 0.
  if (!geometry_bias_ || !geometry_bias_->last_sample || geometry_bias_->samples.empty()) return std::nullopt;
  const GeometryBias& g = *geometry_bias_;
  GeometryBiasMetrics m;
  m.last_wall_time = g.last_sample->wall_time;
  m.last_weight = g.last_sample->weight;
  m.last_coherence = g.last_sample->coherence;
  m.capacity = g.capacity;
  float w = 0.0f, c = 0.0f;
  for (const GeometryBiasSample& s : g.samples) {
    w += s.weight;
    c += s.coherence;
  }
  const float n = static_cast<float>(g.samples.size());
  m.mean_weight = unit(w / n);
  m.mean_coherence = unit(c / n);
  return m;
}

}  // namespace qn::nn
