// Companions of the Maxwell pulses: the meaning gate (a correlation-driven
// envelope gain), the emitter fingerprint's polarisation slope, and the bridge
// that turns pulses into weighted VellixK soft-rule lines.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "theory/maxwell.h"

namespace qn::theory {

struct MeaningGateError {
  enum class Kind : unsigned char { LengthMismatch, NonFiniteRho, NonFiniteCode };
  Kind kind = Kind::LengthMismatch;
  std::uint64_t a = 0;  // rho count, or the index
  std::uint64_t b = 0;  // code count
  double value = 0.0;   // the offending value

  std::string message() const;
};

struct MeaningGate {
  double physical_gain = 0.0;
  double semantic_gain = 0.0;

  // clamp(rho, -1, 1) * semantic_gain + physical_gain; NaN rho gives NaN.
  double envelope(double rho) const;
  // code[i] * envelope(rho[i]); fails on a length mismatch or the first
  // non-finite rho (tested first) or code.
  std::expected<std::vector<double>, MeaningGateError> envelope_series(std::span<const double> rho,
                                                                       std::span<const double> code) const;
};

struct MaxwellFingerprint {
  double gamma = 0.0;
  double modulation_depth = 0.0;
  double tissue_response = 0.0;
  double shielding_db = 0.0;
  double transmit_gain = 0.0;
  double polarization_angle = 0.0;
  double distance_m = 0.0;

  // The cos^2-weighted mean of the coupling over n = max(samples, 2) angles in
  // [0, pi]; 0 when the weights vanish.
  double polarisation_slope(std::uint64_t samples) const;
};

struct MaxwellVellixKHint {
  std::string channel;
  std::uint64_t blocks = 0;
  double z_score = 0.0;
  float z_bias = 0.0f;
  float weight = 0.0f;

  // soft (maxwell.bias, <z_bias %.6f>, <weight %.3f>, channel == "<channel>" && blocks >= <blocks>);
  std::string script_line() const;
};

// ASCII letters and digits kept; ' ', '-', '/', ':', '_' become '_'; the rest
// dropped; an empty result is "maxwell".
std::string sanitize_channel(std::string_view channel);

class MaxwellVellixKBridge {
 public:
  // Swaps when max < min or either is NaN, then clamps both into [0, 1].
  void set_weight_bounds(float min_weight, float max_weight);
  // Stored unchanged when non-blank; absent or blank clears it.
  void set_base_program(std::optional<std::string_view> program);
  float weight_for_pulse(const MaxwellPulse& pulse) const;
  MaxwellVellixKHint push_pulse(std::string_view channel, const MaxwellPulse& pulse);
  // Base program line (trimmed, ";" ensured) then one line per hint, joined by
  // "\n"; nothing when there is no line.
  std::optional<std::string> script() const;

  const std::vector<MaxwellVellixKHint>& hints() const { return hints_; }
  const std::optional<std::string>& base_program() const { return base_program_; }
  float min_weight() const { return min_weight_; }
  float max_weight() const { return max_weight_; }

 private:
  std::vector<MaxwellVellixKHint> hints_;
  std::optional<std::string> base_program_;
  float min_weight_ = 0.55f;
  float max_weight_ = 0.95f;
};

}  // namespace qn::theory
