// The contextual Lagrangian gate: gains and floors that turn a contextual
// observation into a Z pulse (source "contextual-lagrangian"), and the frame
// that packs pulse, narration and signature of one projection.
//
// Plain values; the gate is read-only during a projection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kits/logic/contextual_observation.h"
#include "telemetry/hub_records.h"
#include "tensor/error.h"

namespace qn::logic {

inline constexpr const char* kContextualPulseSource = "contextual-lagrangian";

// A refused gate: a tensor error (curvature, temperature) or a value error
// with its text (gauge name, scale).
using GateError = std::variant<tensor::TensorError, std::string>;

struct ContextualPulseFrame {
  std::optional<ContextualSignature> signature;
  telemetry::ZPulse pulse;
  std::string summary;
  std::vector<std::string> highlights;
  std::optional<std::string> label;  // "a", "b" or none
  std::uint64_t support = 0;         // number of sites
  float lexical_weight = 0.0f;
};

struct GateSettings {
  std::optional<float> tempo_normaliser;
  float energy_gain = 1.0f;
  float drift_gain = 1.0f;
  float bias_gain = 1.0f;
  float support_gain = 1.0f;
  std::optional<std::pair<float, float>> scale;
  float quality_floor = 0.0f;
  float stderr_gain = 1.0f;
};

struct ContextualLagrangianGate {
  std::pair<float, float> scale{1.0f, 0.0f};
  float tempo_normaliser = 1.0f;
  float energy_gain = 1.0f;
  float drift_gain = 1.0f;
  float bias_gain = 1.0f;
  float support_gain = 1.0f;
  float quality_floor = 0.0f;
  float stderr_gain = 1.0f;
  float curvature = -1.0f;
  float temperature = 1.0f;
  ContextGauge gauge = ContextGauge::Preserve;

  // Checks in order: curvature >= 0 (NonHyperbolicCurvature), temperature <= 0
  // (NonPositiveTemperature), the gauge name, then a given scale (first
  // component positive and finite, second finite). A NaN curvature or
  // temperature passes. Non-negative settings are stored as max(value, 0).
  static std::expected<ContextualLagrangianGate, GateError> create(float curvature, float temperature,
                                                                   std::string_view gauge,
                                                                   const GateSettings& settings = {});

  telemetry::ZPulse emit_pulse(const ContextualObservation& observation, std::uint64_t ts) const;
  // Narrates the graph under `gauge` (else the gate's own) and emits its pulse.
  tensor::Result<ContextualPulseFrame> project(const PlacementGraph& graph, std::optional<ContextGauge> gauge,
                                               std::uint64_t ts) const;
};

}  // namespace qn::logic
