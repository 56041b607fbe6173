/*
 * Computes correlation-driven gains for code samples, the coupling of an emitter, and soft-rule
 * script text built from Maxwell pulses. These three parts share no state. In the bridge, the
 * weight bounds are read when a pulse is pushed and the result is stored in the hint, so bounds
 * must be set before the pulses they should affect. The base program is read only when the script
 * is built, so it may be set before or after pushing.
 */
#include "theory/maxwell_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "util/text_trim.h"
#include "util/fmt_float.h"

namespace qn::theory {

namespace {

double clamp_unit(double rho) { return std::isnan(rho) ? rho : std::clamp(rho, -1.0, 1.0); }

// Clamp into [0, 1]; NaN stays NaN.
float clamp01(float v) { return std::isnan(v) ? v : std::clamp(v, 0.0f, 1.0f); }

}  // namespace

std::string MeaningGateError::message() const {
  switch (kind) {
    case Kind::LengthMismatch:
      return "rho and code lengths must match (rho=" + std::to_string(a) + ", code=" + std::to_string(b) + ")";
    case Kind::NonFiniteRho:
      return "rho[" + std::to_string(a) + "] is not finite: " + util::format_f64_shortest(value);
    case Kind::NonFiniteCode: break;
  }
  return "code[" + std::to_string(a) + "] is not finite: " + util::format_f64_shortest(value);
}

// With semantic_gain 0.5 and physical_gain 1, a rho of 2 is cut to 1 and gives 1.5, while a rho of
// -1 gives 0.5.
double MeaningGate::envelope(double rho) const { return clamp_unit(rho) * semantic_gain + physical_gain; }

std::expected<std::vector<double>, MeaningGateError> MeaningGate::envelope_series(
    std::span<const double> rho, std::span<const double> code) const {
  using K = MeaningGateError::Kind;
  if (rho.size() != code.size()) return std::unexpected(MeaningGateError{K::LengthMismatch, rho.size(), code.size()});
  std::vector<double> out;
  out.reserve(rho.size());
  for (std::size_t i = 0; i < rho.size(); ++i) {
    // An error drops the values computed so far, so the caller gets a full-length series or none.
    // Both inputs are checked index by index: a bad code[0] is reported ahead of a bad rho[1].
    if (!std::isfinite(rho[i])) return std::unexpected(MeaningGateError{K::NonFiniteRho, i, 0, rho[i]});
    if (!std::isfinite(code[i])) return std::unexpected(MeaningGateError{K::NonFiniteCode, i, 0, code[i]});
    out.push_back(code[i] * envelope(rho[i]));
  }
  return out;
}

double MaxwellFingerprint::polarisation_slope(std::uint64_t samples) const {
  // At least two samples are needed, because the angle step divides by n - 1.
  const std::uint64_t n = std::max<std::uint64_t>(samples, 2);
  const double p = gamma * modulation_depth * tissue_response;
  // Decibels become an amplitude factor: 20 dB of shielding leaves 10^-1, a tenth, of p.
  double d = std::pow(10.0, shielding_db / -20.0) * p;
  d = d * transmit_gain;
  d = std::fabs(std::cos(polarization_angle)) * d;
  d = d / distance_m;
  double sum = 0.0;
  double total = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(n - 1) * std::numbers::pi;
    const double c = std::cos(t);
    const double w = c * c;
    sum += d * w;
    total += w;
  }
  if (total <= 2.220446049250313e-16) return 0.0;
  return sum / total;
}

std::string MaxwellVellixKHint::script_line() const {
  std::string out = "soft (maxwell.bias, ";
  out += util::format_fixed(z_bias, 6);
  out += ", ";
  out += util::format_fixed(weight, 3);
  out += ", channel == \"";
  // Inserted between quotes without escaping. push_pulse limits the channel to ASCII letters,
  // digits and underscores; a hint filled in directly must keep to that too.
  out += channel;
  out += "\" && blocks >= ";
  out += std::to_string(blocks);
  out += ");";
  return out;
}

// Different names can end up equal: "a b" and "a-b" both give "a_b". UTF-8 bytes above 127 match
// no range and vanish.
std::string sanitize_channel(std::string_view channel) {
  std::string out;
  for (char ch : channel) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(ch);
    else if (c == ' ' || c == '-' || c == '/' || c == ':' || c == '_') out.push_back('_');
  }
  if (out.empty()) out = "maxwell";
  return out;
}

void MaxwellVellixKBridge::set_weight_bounds(float min_weight, float max_weight) {
  if (max_weight < min_weight || std::isnan(min_weight) || std::isnan(max_weight)) std::swap(min_weight, max_weight);
  min_weight_ = clamp01(min_weight);
  max_weight_ = clamp01(max_weight);
}

void MaxwellVellixKBridge::set_base_program(std::optional<std::string_view> program) {
  if (program && !util::trim_unicode_whitespace(*program).empty()) base_program_ = std::string(*program);
  else base_program_.reset();
}

// The sign of z is ignored and the weight rises from the minimum towards the maximum. With the
// default bounds, z = 3 gives t = 3 / 4 and a weight of 0.55 + 0.4 * 0.75 = 0.85.
float MaxwellVellixKBridge::weight_for_pulse(const MaxwellPulse& pulse) const {
  const float a = std::fabs(static_cast<float>(pulse.z_score));
  const float t = std::min(a / (a + 1.0f), 1.0f);  // NaN stays NaN
  if (!(max_weight_ > min_weight_)) return min_weight_;
  return min_weight_ + (max_weight_ - min_weight_) * t;
}

MaxwellVellixKHint MaxwellVellixKBridge::push_pulse(std::string_view channel, const MaxwellPulse& pulse) {
  MaxwellVellixKHint hint{sanitize_channel(channel), pulse.blocks, pulse.z_score, pulse.z_bias,
                          weight_for_pulse(pulse)};
  hints_.push_back(hint);
  return hint;
}

std::optional<std::string> MaxwellVellixKBridge::script() const {
  std::string out;
  bool any = false;
  if (base_program_) {
    const std::string_view base = util::trim_unicode_whitespace(*base_program_);
    if (!base.empty()) {
      out.append(base);
      if (base.back() != ';') out.push_back(';');
      any = true;
    }
  }
  for (const auto& h : hints_) {
    if (any) out.push_back('\n');
    out += h.script_line();
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace qn::theory
