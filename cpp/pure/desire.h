// Desire gradient control: a hyperbolic and a Euclidean gradient summary
// condensed into an interpretation (pressures, balance, stability, spread,
// sign structure) and mapped by fixed formulas onto control settings for the
// desire-driven training loop. Pure functions in single precision.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "pure/gradient_summary.h"

namespace qn::pure {

struct DesireGradientInterpretation {
  float hyper_pressure = 0.0f;
  float real_pressure = 0.0f;
  float balance = 1.0f;
  float stability = 1.0f;
  float saturation = 0.0f;
  float hyper_std = 0.0f;
  float real_std = 0.0f;
  float sharpness = 0.0f;
  float activation = 0.0f;
  float sign_alignment = 1.0f;
  float sign_entropy = 0.0f;

  // clamp(1 + 0.35 a + 0.35 b + 0.2 c + 0.2 d + 0.1 e, 1, 3.5); only upper bounds on b..e.
  float penalty_gain() const;
};

enum DesireEvent : std::uint32_t {
  kLrIncrease = 0x01,
  kLrDecrease = 0x02,
  kLrClipped = 0x04,
  kTemperatureSuppress = 0x08,
  kQualityWeight = 0x10,
  kQualitySuppress = 0x20,
  kZSuppress = 0x40,
  kLrSlewLimit = 0x80,
};

struct DesireGradientControl {
  float penalty_gain = 0, bias_mix = 0, observation_gain = 0, damping = 0, hyper_rate_scale = 0,
        real_rate_scale = 0, operator_mix = 0, operator_gain = 0, tuning_gain = 0, target_entropy = 0,
        learning_rate_eta = 0, learning_rate_min = 0, learning_rate_max = 0, learning_rate_slew = 0,
        clip_norm = 0, clip_floor = 0, clip_ceiling = 0, clip_ema = 0, temperature_kappa = 0,
        temperature_slew = 0, quality_gain = 0, quality_bias = 0;
  std::uint32_t events = 0;
};

// The names of the set bits, in bit order.
std::vector<std::string_view> desire_event_names(std::uint32_t events);

DesireGradientInterpretation desire_interpretation(const GradientSummary& hyper, const GradientSummary& real);
DesireGradientControl desire_control(const GradientSummary& hyper, const GradientSummary& real, float gain);

}  // namespace qn::pure
