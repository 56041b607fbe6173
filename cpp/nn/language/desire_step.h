// The records one desire step produces: the step itself (candidates, their
// probabilities and logit offsets, the phase, weights and temperature), the
// avoidance report, and the automation's trigger and outcome.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nn/language/hints.h"
#include "pure/desire.h"
#include "telemetry/hub_records.h"

namespace qn::nn {

// Observation 0, Injection 1, Integration 2; desire_phase_name gives the text.
using telemetry::DesirePhase;
using telemetry::desire_phase_name;
// alpha, beta, gamma, lambda of one step.
using telemetry::DesireWeights;

// The strongest entries of a token vector, strongest first (at most 8).
struct DesireAvoidanceReport {
  std::vector<std::uint64_t> tokens;
  std::vector<float> scores;
  friend bool operator==(const DesireAvoidanceReport&, const DesireAvoidanceReport&) = default;
};

struct DesireStep {
  std::vector<std::uint64_t> indices;  // candidate tokens, in candidate order
  std::vector<float> probabilities;
  std::vector<float> logit_offsets;
  std::vector<std::string> events;  // names of the control's set event bits
  std::optional<DesireAvoidanceReport> avoidance;
  std::optional<NarrativeHint> narrative;
  DesireWeights weights;
  float temperature = 0.0f;
  float entropy = 0.0f;
  float hypergrad_penalty = 0.0f;
  pure::DesireGradientControl control;
  DesirePhase phase = DesirePhase::Observation;
};

// What a trigger of the automation reports.
struct DesireTrigger {
  std::vector<std::uint64_t> tokens;  // strongest automation-bias entries, at most 12
  std::vector<float> scores;
  std::uint64_t samples = 0;
  float mean_penalty = 0.0f;
  float mean_entropy = 0.0f;
  float temperature = 0.0f;
  friend bool operator==(const DesireTrigger&, const DesireTrigger&) = default;
};

struct DesireStepOutcome {
  DesireStep step;
  std::optional<DesireTrigger> trigger;
};

}  // namespace qn::nn
