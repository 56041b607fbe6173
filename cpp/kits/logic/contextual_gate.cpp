/*
 * Builds a gate from checked settings and turns a placement graph into a Z pulse packed with its
 * narration. The project method has the graph narrate itself under a gauge, feeds the resulting
 * observation to emit_pulse and gathers both results in one frame. The pulse depends on the
 * observation, the timestamp and the gate's stored fields, and no state changes between calls.
 * Clamping of the gains happens in create, and emit_pulse uses the fields as they stand.
 */
#include "kits/logic/contextual_gate.h"

#include <cmath>

#include "theory/maxwell.h"

namespace qn::logic {
namespace {

// max with 0 that turns a NaN into 0.
float nonneg(float v) { return std::fmax(v, 0.0f); }

// The product, or 0 when it is infinite or NaN, then made non-negative.
float finite_nonneg(float v) { return std::isfinite(v) ? nonneg(v) : 0.0f; }

}  // namespace

std::expected<ContextualLagrangianGate, GateError> ContextualLagrangianGate::create(float curvature,
                                                                                  float temperature,
                                                                                  std::string_view gauge,
                                                                                  const GateSettings& s) {
  if (curvature >= 0.0f) return std::unexpected(GateError{tensor::TensorError::non_hyperbolic_curvature(curvature)});
  if (temperature <= 0.0f)
    return std::unexpected(GateError{tensor::TensorError::non_positive_temperature(temperature)});
  const std::optional<ContextGauge> parsed = parse_context_gauge(gauge);
  if (!parsed) return std::unexpected(GateError{unknown_gauge_message(gauge)});
  if (s.scale) {
    const auto [radius, log_radius] = *s.scale;
    if (!(radius > 0.0f) || !std::isfinite(radius) || !std::isfinite(log_radius))
      return std::unexpected(GateError{std::string("scale must have positive finite radius components")});
  }
  ContextualLagrangianGate g;
  if (s.scale) g.scale = *s.scale;
  // An absent normaliser means 1, while a negative or NaN one becomes 0 and so flattens the tempo
  // to 0.
  g.tempo_normaliser = s.tempo_normaliser ? nonneg(*s.tempo_normaliser) : 1.0f;
  g.energy_gain = nonneg(s.energy_gain);
  // Drift and bias gains keep their sign, so a negative one reverses the direction of its output.
  g.drift_gain = s.drift_gain;
  g.bias_gain = s.bias_gain;
  g.support_gain = nonneg(s.support_gain);
  g.quality_floor = nonneg(s.quality_floor);
  g.stderr_gain = nonneg(s.stderr_gain);
  g.curvature = curvature;
  g.temperature = temperature;
  g.gauge = *parsed;
  return g;
}

telemetry::ZPulse ContextualLagrangianGate::emit_pulse(const ContextualObservation& obs, std::uint64_t ts) const {
  const float n_prime = static_cast<float>(std::max<std::uint64_t>(obs.sites, 1));
  float B = 0.0f, D = 0.0f, I = 0.0f, lambda = 0.0f;
  // Without a signature all four terms stay 0: drift, bias and support vanish, and with default
  // gains quality is about 0.069 and the standard error 1.
  if (obs.signature) {
    B = static_cast<float>(obs.signature->boundary_edges);
    D = static_cast<float>(obs.signature->population_delta);
    I = std::fabs(static_cast<float>(obs.signature->cluster_imbalance));
    lambda = nonneg(obs.lexical_weight());
  }
  // A missing orientation gives 0, which cancels drift and bias but leaves the energy A in the
  // outer bands.
  const float sigma = !obs.orientation ? 0.0f : (*obs.orientation == 1 ? 1.0f : -1.0f);

  telemetry::ZPulse pulse;
  pulse.source = telemetry::ZSource::other(kContextualPulseSource);
  pulse.ts = ts;
  pulse.scale = scale;
  if (auto bin = obs.dominant_bin()) pulse.tempo = (static_cast<float>(bin->first) / n_prime) * tempo_normaliser;

  const float A = nonneg(B + 0.5f * D) * energy_gain;
  pulse.drift = (sigma * A) * drift_gain;
  pulse.z_bias = (sigma * lambda) * bias_gain;
  const float bias_up = nonneg(pulse.z_bias);
  const float bias_down = nonneg(-pulse.z_bias);
  // A is split evenly between the outer bands and the bias goes to one of them. For the chain 0,
  // 1, 1 with default gains and the Preserve gauge, B = 1, D = 1, lambda = 0.5 and A = 1.5, which
  // gives {1.25, 0.5, 0.75}.
  pulse.band_energy = {nonneg(bias_up + 0.5f * A), nonneg(lambda + 0.1f * I), nonneg(bias_down + 0.5f * A)};
  pulse.density_fluctuation = theory::band_energy_dispersion(pulse.band_energy);

  // This is ln(B + 2), so the outer supports grow slightly faster than linearly with the boundary.
  const float ell = std::fmax(std::log1p(nonneg(B) + 1.0f), 0.001f);
  pulse.support = {finite_nonneg(nonneg(0.25f * B + lambda + bias_up) * support_gain * ell),
                   finite_nonneg(nonneg(0.25f * D + lambda + 0.1f * I) * support_gain),
                   finite_nonneg(nonneg(0.25f * B + lambda + bias_down) * support_gain * ell)};
  pulse.quality = std::fmin(lambda + quality_floor + 0.1f * ell, 1.0f);
  // Once lambda reaches 1 the second term is 0 and cluster imbalance alone adds to the error.
  pulse.stderr_ = (0.01f * I + nonneg(1.0f - lambda)) * stderr_gain;
  pulse.latency_ms = 0.0f;
  return pulse;
}

tensor::Result<ContextualPulseFrame> ContextualLagrangianGate::project(const PlacementGraph& graph,
                                                                       std::optional<ContextGauge> gauge,
                                                                       std::uint64_t ts) const {
  auto narration = graph.narrate(gauge.value_or(this->gauge));
  if (!narration) return std::unexpected(narration.error());
  const ContextualObservation& obs = narration->observation;
  ContextualPulseFrame frame;
  frame.signature = obs.signature;
  frame.pulse = emit_pulse(obs, ts);
  // Moving the texts out leaves narration->observation intact, so obs can still be read below.
  frame.summary = std::move(narration->summary);
  frame.highlights = std::move(narration->highlights);
  if (obs.orientation) frame.label = orientation_label(*obs.orientation);
  frame.support = obs.sites;
  frame.lexical_weight = obs.lexical_weight();
  return frame;
}

}  // namespace qn::logic
