/*
 * Tests whether a running mean stands clear of its noise, and produces the matching expected and
 * simulated z curves. Samples enter a SequentialZ one at a time; MaxwellProjector::project reads
 * the tracker, applies its gates in order and returns a pulse only when they all pass. It reports
 * each call, gated or not, as an op event followed by metadata. The simulated curve drives the
 * same tracker with seeded Gaussian samples, so it follows the same standard-error rule as the
 * projector.
 */
#include "theory/maxwell.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tensor/observe.h"
#include "tensor/op_attrs.h"
#include "theory/theory_events.h"
#include "util/fmt_float.h"
#include "util/rng.h"

namespace qn::theory {

namespace {

constexpr float kF32Epsilon = 1.1920929e-7f;

// Rejects zero, subnormals, infinities and NaN, so a run of identical samples has no standard
// error rather than an infinite z.
bool positive_normal(double v) { return std::isnormal(v) && v > 0.0; }

// sqrt(m2 / (n - 1) / n), defined for n >= 2 and a positive normal result.
std::optional<double> welford_stderr(std::uint64_t n, double m2) {
  // This check also keeps n - 1 from being zero, or from wrapping around when n is 0.
  if (n < 2) return std::nullopt;
  const double se = std::sqrt(m2 / static_cast<double>(n - 1) / static_cast<double>(n));
  if (!positive_normal(se)) return std::nullopt;
  return se;
}

// max(v, 0) with NaN giving 0.
double clamp_non_negative(double v) { return v > 0.0 ? v : 0.0; }

}  // namespace

std::optional<double> SequentialZ::push(double sample) {
  count_ += 1;
  const double old = mean_;
  mean_ = old + (sample - old) / static_cast<double>(count_);
  // Welford's update needs the distance to both the old and the new mean, so it must follow the
  // mean update. Pushing 1 and then 3 gives mean 2 and m2 2, hence a standard error of 1 and a z
  // of 2.
  m2_ = (sample - mean_) * (sample - old) + m2_;
  return z_stat();
}

std::optional<double> SequentialZ::standard_error() const { return welford_stderr(count_, m2_); }

std::optional<double> SequentialZ::z_stat() const {
  auto se = standard_error();
  if (!se) return std::nullopt;
  return mean_ / *se;
}

MaxwellProjector MaxwellProjector::create(std::uint64_t rank, double weight) {
  MaxwellProjector p;
  p.leech_ = LeechProjector::create(static_cast<std::size_t>(rank), weight);
  return p;
}

MaxwellProjector MaxwellProjector::with_min_blocks(std::uint64_t n) const {
  MaxwellProjector p = *this;
  p.min_blocks_ = std::max<std::uint64_t>(n, 1);
  return p;
}

MaxwellProjector MaxwellProjector::with_min_z(double value) const {
  MaxwellProjector p = *this;
  // A negative or NaN threshold becomes 0, which no magnitude falls below, so the gate is off.
  p.min_z_ = value > 0.0 ? value : 0.0;
  return p;
}

MaxwellProjector MaxwellProjector::with_bias_gain(float gain) const {
  MaxwellProjector p = *this;
  // The gain is stored unchecked; a negative one reverses the sign of the bias, and a zero one
  // disables it.
  p.bias_gain_ = gain;
  return p;
}

std::optional<MaxwellPulse> MaxwellProjector::project(const SequentialZ& tracker) const {
  const std::uint64_t n = tracker.count();
  std::optional<MaxwellPulse> pulse;
  std::string_view reason;
  const std::optional<double> se = welford_stderr(n, tracker.m2());
  // The order of the gates decides the reported reason: too few blocks is named even when the
  // standard error is undefined as well.
  if (n < min_blocks_) {
    reason = "min_blocks";
  } else if (!se) {
    reason = "undefined_stderr";
  } else {
    const double z = tracker.mean() / *se;
    // A magnitude equal to the threshold passes.
    if (min_z_ > std::fabs(z)) {
      reason = "min_z";
    } else {
      float z_bias = 0.0f;
      // A NaN z enriches to NaN, which fails the threshold: no bias.
      const double e = leech_.enrich(std::fabs(z));
      if (e > 1.192092966562086e-07 && std::fabs(bias_gain_) > kF32Epsilon) {
        // enrich() works on the magnitude alone, so the direction of z is put back here.
        const float sign = std::signbit(static_cast<float>(z)) ? -1.0f : 1.0f;
        z_bias = sign * static_cast<float>(e) * bias_gain_;
      }
      const double mean = tracker.mean();
      MaxwellPulse p;
      p.blocks = n;
      p.mean = mean;
      p.standard_error = *se;
      p.z_score = z;
      // The bands hold the positive part of the mean, the standard error and the negative part of
      // the mean, so the first and third are never both above zero. A mean of -2 with a standard
      // error of 0.5 gives {0, 0.5, 2}.
      p.band_energy = {static_cast<float>(clamp_non_negative(mean)), static_cast<float>(clamp_non_negative(*se)),
                       static_cast<float>(clamp_non_negative(-mean))};
      p.z_bias = z_bias;
      // Only an emitted pulse is remembered; a gated call leaves the previous one in place.
      last_pulse_ = p;
      pulse = p;
      reason = "emitted";
    }
  }

  tensor::emit_op_event("maxwell_z_project", {static_cast<std::size_t>(n)}, {1, 8});
  std::optional<double> variance;
  // The statistics for the metadata are worked out again apart from the gates, so a call stopped
  // by min_blocks or min_z still reports whichever of them are defined.
  if (n >= 2) variance = tracker.m2() / static_cast<double>(n - 1);
  std::optional<double> meta_se;
  if (variance) {
    const double s = std::sqrt(*variance / static_cast<double>(n));
    if (positive_normal(s)) meta_se = s;
  }
  std::optional<double> meta_z;
  if (meta_se) meta_z = tracker.mean() / *meta_se;
  std::array<float, 3> bands{};
  float band_total = 0.0f;
  if (pulse) {
    bands = pulse->band_energy;
    for (float b : bands) band_total += b > 0.0f ? b : 0.0f;
    // Finite bands can overflow when added, and the total is then reported as 0.
    if (!std::isfinite(band_total)) band_total = 0.0f;
  }
  emit_maxwell_z_project_metadata("maxwell_z_project", pulse.has_value(), reason, n, *this, tracker, variance,
                                  meta_se, meta_z, bands, band_total, pulse);
  return pulse;
}

std::string ZCurveError::message() const {
  const std::string v = util::format_f64_shortest(value);
  switch (kind) {
    case Kind::NonPositiveSigma: return "sigma must be finite and > 0, got " + v;
    case Kind::NonFiniteKappa: return "kappa must be finite, got " + v;
    case Kind::NonFiniteLambda: return "lambda must be finite, got " + v;
    case Kind::NonFiniteSample: return "simulated sample " + std::to_string(index) + " became non-finite: " + v;
    // This kind carries no useful value, so it leaves the switch for the fixed text below.
    case Kind::NonFiniteCoefficient: break;
  }
  return "expected z coefficient became non-finite";
}

namespace {

// The argument checks shared by both curves; `coefficient` is tested last.
std::optional<ZCurveError> check_curve_args(double sigma, double kappa, double lambda, double coefficient) {
  using K = ZCurveError::Kind;
  // The negated comparison catches NaN and the second test infinity. The inputs are checked before
  // the coefficient so that a bad argument is reported by its own name and not through the product
  // it spoils.
  if (!(sigma > 0.0) || !std::isfinite(sigma)) return ZCurveError{K::NonPositiveSigma, 0, sigma};
  if (!std::isfinite(kappa)) return ZCurveError{K::NonFiniteKappa, 0, kappa};
  if (!std::isfinite(lambda)) return ZCurveError{K::NonFiniteLambda, 0, lambda};
  if (!std::isfinite(coefficient)) return ZCurveError{K::NonFiniteCoefficient, 0, 0.0};
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<double>, ZCurveError> maxwell_expected_z_curve(std::uint64_t blocks, double sigma,
                                                                         double kappa, double lambda) {
  // Zero blocks succeed with an empty curve before any argument is checked, even if sigma is
  // invalid.
  if (blocks == 0) return std::vector<double>{};
  // Dividing before sigma is checked is harmless in floating point: a zero sigma yields an
  // infinity or NaN, and the check then reports sigma.
  const double c = kappa * lambda / sigma;
  if (auto err = check_curve_args(sigma, kappa, lambda, c)) return std::unexpected(*err);
  std::vector<double> out;
  out.reserve(blocks);
  // The expected z grows with the square root of the block count. With kappa and lambda 1 and
  // sigma 2, c is 0.5 and the fourth entry is 1.0.
  for (std::uint64_t j = 1; j <= blocks; ++j) out.push_back(c * std::sqrt(static_cast<double>(j)));
  return out;
}

std::expected<std::vector<double>, ZCurveError> maxwell_simulate_z_curve(std::uint64_t blocks, std::uint64_t seed,
                                                                         double sigma, double kappa, double lambda) {
  if (blocks == 0) return std::vector<double>{};
  const double kl = kappa * lambda;
  if (auto err = check_curve_args(sigma, kappa, lambda, kl)) return std::unexpected(*err);
  util::ChaCha12Rng rng = util::ChaCha12Rng::from_u64(seed);
  // Keeps the top 53 bits, as many as a double holds exactly, which gives a uniform value in [0,
  // 1).
  auto uniform = [&rng] { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; };
  std::vector<double> out;
  out.reserve(blocks);
  SequentialZ tracker;
  for (std::uint64_t k = 0; k < blocks; ++k) {
    // Two separate statements fix the order of the draws. Each block uses exactly two, so for one
    // seed a shorter curve is the beginning of a longer one.
    const double u1 = uniform();
    const double u2 = uniform();
    // Box-Muller radius. u1 can be 0, whose logarithm is infinite; the lower clamp limits the
    // radius to about 37.6.
    const double r = std::sqrt(std::log(std::clamp(u1, 2.2250738585072014e-308, 1.0)) * -2.0);
    const double x = std::cos(6.283185307179586 * u2) * r * sigma + kl;
    // The error carries the zero-based block number, and the values gathered so far are discarded.
    if (!std::isfinite(x)) return std::unexpected(ZCurveError{ZCurveError::Kind::NonFiniteSample, k, x});
    tracker.push(x);
    if (k == 0) {
      // One sample has no standard error; the 0 keeps one entry per block.
      out.push_back(0.0);
      continue;
    }
    const auto se = tracker.standard_error();
    const double q = se ? tracker.mean() / *se : 0.0;
    out.push_back(se && std::isfinite(q) ? q : 0.0);
  }
  return out;
}

float band_energy_dispersion(const std::array<float, 3>& band_energy) {
  std::array<float, 3> e{};
  for (int i = 0; i < 3; ++i) {
    const float v = band_energy[i];
    // A NaN or infinite band counts as empty instead of spoiling the whole result.
    e[i] = std::isfinite(v) ? std::max(v, 0.0f) : 0.0f;
  }
  const float sum = (e[0] + e[1]) + e[2];
  if (sum <= kF32Epsilon) return 0.0f;
  const float m = sum / 3.0f;
  const float var = ((e[0] - m) * (e[0] - m) + (e[1] - m) * (e[1] - m) + (e[2] - m) * (e[2] - m)) / 3.0f;
  // Standard deviation of the bands relative to their sum: equal bands give 0, and {1, 0, 0} gives
  // about 0.47.
  const float d = std::min(std::sqrt(var) / (sum + 1e-6f), 1.0f);
  // If the sum overflows, the quotient is NaN, which std::min passes through, and the result is 0.
  return std::isfinite(d) ? d : 0.0f;
}

void emit_maxwell_z_project_metadata(std::string_view op_name, bool emitted, std::string_view gate_reason,
                                     std::uint64_t blocks, const MaxwellProjector& projector,
                                     const SequentialZ& tracker, std::optional<double> variance,
                                     std::optional<double> standard_error, std::optional<double> z_score,
                                     const std::array<float, 3>& band_energies, float band_total,
                                     const std::optional<MaxwellPulse>& pulse) {
  tensor::emit_op_metadata(op_name, [&] {
    using tensor::MetaValue;
    tensor::MetaValue d = tensor::attrs::core_object("maxwell_z_project");
    auto num = [&d](std::string_view key, double v) { tensor::attrs::put_number_or_zero(d, key, v); };
    d.put_bool("emitted", emitted);
    d.put_str("gate_reason", gate_reason);
    d.put_uint("blocks", blocks);
    d.put_uint("min_blocks", projector.min_blocks());
    num("min_z_magnitude", projector.min_z());
    num("bias_gain", projector.bias_gain());
    num("mean", tracker.mean());
    // The has_ flags tell a missing statistic from a true 0, since both are written as 0.
    d.put_bool("has_variance", variance.has_value());
    num("variance", variance.value_or(0.0));
    d.put_bool("has_standard_error", standard_error.has_value());
    num("standard_error", standard_error.value_or(0.0));
    d.put_bool("has_z_score", z_score.has_value());
    num("z_score", z_score.value_or(0.0));
    num("z_magnitude", z_score ? std::fabs(*z_score) : 0.0);
    num("band_above", band_energies[0]);
    num("band_here", band_energies[1]);
    num("band_beneath", band_energies[2]);
    num("band_total", band_total);
    num("density_fluctuation", band_energy_dispersion(band_energies));
    num("z_bias", pulse ? pulse->z_bias : 0.0f);
    float quality = 0.0f;
    if (pulse) {
      const float s = static_cast<float>(clamp_non_negative(pulse->standard_error));
      // A standard error above 1 lowers the quality in proportion. With z = 2, an error of 0.5
      // gives tanh(2), about 0.96, and an error of 4 gives about 0.24. An error too small for a
      // float becomes 0 and keeps full weight.
      const float w = s > 0.0f ? std::min(1.0f, 1.0f / s) : 1.0f;
      quality = std::tanh(std::fabs(static_cast<float>(pulse->z_score))) * w;
      if (!std::isfinite(quality)) quality = 0.0f;
    }
    num("quality", quality);
    return d;
  });
}

}  // namespace qn::theory
