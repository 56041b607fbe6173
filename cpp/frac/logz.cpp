/*
 * Turns real samples on a logarithmic lattice into weighted complex coefficients and evaluates
 * them as a power series in z. LogZSeries::create validates the input, builds the weights and
 * stores the products once; the evaluators and assemble_pzeta read those stored products. For
 * P_zeta, two compatible series are evaluated at the same z points to give H and epsilon, and
 * log_lattice_z_points can supply those points. Failures come back as LogZError values, which wrap
 * any error from the series evaluator.
 */
#include "frac/logz.h"

#include <algorithm>
#include <cmath>

#include "frac/weighted_series.h"
#include "util/fmt_float.h"

namespace qn::frac {

namespace {
// NaN fails the v > 0 comparison, so zero, negatives, infinity and NaN are all rejected; a
// positive subnormal passes.
bool positive_finite(float v) { return v > 0.0f && std::isfinite(v); }

// Subnormals are refused because they carry fewer significant bits, which would spoil the
// quotient.
bool normal_or_zero(float v) { return v == 0.0f || std::isnormal(v); }

// 8 pi^2 in f32, the factor of v = 8 pi^2 M^2.
constexpr float kEightPiSquared = 78.95684f;

// |H|^2 / (eps * v) with v = 8 pi^2 M^2, in f32 while every step stays in the f32
// range. The squares leave it for ordinary physical inputs: M beyond about 2e18
// (the reduced Planck mass in GeV among them) or below about 1e-20, |H| beyond
// about 1.8e19 or below about 1e-19. v, eps * v or |H|^2 then overflows or
// underflows and the f32 quotient comes out 0, infinite or NaN although P is a
// moderate number; such points form the same quotient in double, rounded once.
float pzeta_value(Complex h, float eps, float planck_mass, float v) {
  const float hsq = h.im * h.im + h.re * h.re;
  const float denom = eps * v;
  // Requiring normal divisors also rules out division by zero. With M = 2.4e18, 78.95684 * M * M
  // is about 4.5e38, above the f32 limit of about 3.4e38, so v is infinite and the double path
  // below takes over.
  if (std::isnormal(v) && std::isnormal(denom) && std::isfinite(hsq) && normal_or_zero(hsq)) return hsq / denom;
  const double m = planck_mass;
  const double vd = (static_cast<double>(kEightPiSquared) * m) * m;
  const double hsqd = static_cast<double>(h.im) * h.im + static_cast<double>(h.re) * h.re;
  return static_cast<float>(hsqd / (static_cast<double>(eps) * vd));
}
}  // namespace

LogZError LogZError::non_finite_sample(std::size_t index) {
  LogZError e(Kind::NonFiniteSample);
  e.index_ = index;
  return e;
}

LogZError LogZError::incompatible(std::string text) {
  LogZError e(Kind::Incompatible);
  e.text_ = std::move(text);
  return e;
}

// Only the pointer is kept, so label must stay valid as long as the error or a copy of it;
// assemble_pzeta passes string literals.
LogZError LogZError::non_finite_projection(const char* label, std::size_t index) {
  LogZError e(Kind::NonFiniteProjection);
  e.label_ = label;
  e.index_ = index;
  return e;
}

LogZError LogZError::mellin(MellinError inner) {
  LogZError e(Kind::Mellin);
  // The inner error sits behind a shared pointer to const, so copies of a LogZError share one
  // object.
  e.mellin_ = std::make_shared<const MellinError>(std::move(inner));
  return e;
}

LogZError LogZError::series(WeightedSeriesError inner) {
  LogZError e(Kind::Series);
  e.series_ = std::make_shared<const WeightedSeriesError>(inner);
  return e;
}

std::string LogZError::message() const {
  switch (kind_) {
    case Kind::EmptySamples: return "sample sequence must not be empty";
    case Kind::LogStep: return "log step must be finite and positive";
    case Kind::LogStart: return "log start must be finite";
    case Kind::NonFiniteSample: return "sample at index " + std::to_string(index_) + " is not finite";
    case Kind::ZeroNormalisation: return "weight normalisation produced zero divisor";
    case Kind::Incompatible: return "series are not compatible: " + text_;
    case Kind::PlanckMass: return "Planck mass must be finite and positive";
    case Kind::NonFiniteProjection:
      return std::string("projection for ") + label_ + " at index " + std::to_string(index_) + " is not finite";
    // Only the mellin factory selects this kind, and it sets mellin_ as well, so the pointer is
    // set unless the error has been moved from.
    case Kind::Mellin: return mellin_->message();
    case Kind::Series: return series_->message();
  }
  return {};
}

LogZResult<LogZSeries> LogZSeries::create(std::vector<float> samples, LogZWindow window,
                                          LogZNormalisation normalisation, float log_start, float log_step) {
  const std::size_t n = samples.size();
  if (n == 0) return std::unexpected(LogZError::empty_samples());
  if (!positive_finite(log_step)) return std::unexpected(LogZError::log_step());
  if (!std::isfinite(log_start)) return std::unexpected(LogZError::log_start());
  for (std::size_t k = 0; k < n; ++k) {
    if (!std::isfinite(samples[k])) return std::unexpected(LogZError::non_finite_sample(k));
  }

  // Trapezoid rule: both ends count half, and a single sample keeps weight 1. Five samples start
  // as 0.5, 1, 1, 1, 0.5.
  std::vector<float> w(n, 1.0f);
  if (n >= 2) {
    w[0] = 0.5f;
    w[n - 1] = 0.5f;
  }
  // A two-point Hann window is zero at both ends and would wipe out the weights, so it applies
  // from three samples on. For n = 5 the factors are 0, 0.5, 1, 0.5, 0 up to rounding.
  if (window == LogZWindow::Hann && n >= 3) {
    const float n_minus_1 = static_cast<float>(n - 1);
    for (std::size_t k = 0; k < n; ++k) {
      const float a = (static_cast<float>(k) * 6.2831855f) / n_minus_1;
      w[k] *= (1.0f - std::cos(a)) * 0.5f;
    }
  }
  if (normalisation != LogZNormalisation::None) {
    // Five rectangular weights have the L1 sum 4 and become 0.125, 0.25, 0.25, 0.25, 0.125; L2
    // divides them by sqrt(3.5), about 1.87.
    float t = 0.0f;
    if (normalisation == LogZNormalisation::L1) {
      for (float x : w) t += std::fabs(x);
    } else {
      for (float x : w) t += x * x;
      t = std::sqrt(t);
    }
    // Testing before the division turns a vanishing divisor into an error instead of huge or
    // infinite weights.
    if (t <= 1.1920929e-7f) return std::unexpected(LogZError::zero_normalisation());
    for (float& x : w) x /= t;
  }

  LogZSeries s;
  s.series_.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (!std::isfinite(w[k])) return std::unexpected(LogZError::series(WeightedSeriesError::non_finite_weight(k, w[k])));
    s.series_[k] = cmul(Complex{samples[k], 0.0f}, Complex{w[k], 0.0f});
  }
  // The loop above still reads samples, so the move has to wait until here.
  s.samples_ = std::move(samples);
  s.weights_ = std::move(w);
  s.log_start_ = log_start;
  s.log_step_ = log_step;
  s.window_ = window;
  s.normalisation_ = normalisation;
  return s;
}

LogZResult<Complex> LogZSeries::evaluate_z(Complex z) const {
  auto r = weighted_series_eval_at(series_, z);
  if (!r) return std::unexpected(LogZError::mellin(r.error()));
  return *r;
}

LogZResult<std::vector<Complex>> LogZSeries::evaluate_many_z(std::span<const Complex> zs) const {
  auto r = weighted_series_eval_many(series_, zs);
  if (!r) return std::unexpected(LogZError::mellin(r.error()));
  return std::move(*r);
}

// The tolerances are absolute, not relative. Window and normalisation are not compared, so series
// with different weights can pass.
LogZResult<void> LogZSeries::ensure_compatible(const LogZSeries& other) const {
  using qn::util::format_f32_shortest;
  if (len() != other.len()) {
    return std::unexpected(
        LogZError::incompatible("length mismatch " + std::to_string(len()) + " vs " + std::to_string(other.len())));
  }
  if (std::fabs(log_step_ - other.log_step_) > 1e-6f) {
    return std::unexpected(LogZError::incompatible("log_step mismatch " + format_f32_shortest(log_step_) + " vs " +
                                                   format_f32_shortest(other.log_step_)));
  }
  if (std::fabs(log_start_ - other.log_start_) > 1e-6f) {
    return std::unexpected(LogZError::incompatible("log_start mismatch " + format_f32_shortest(log_start_) +
                                                   " vs " + format_f32_shortest(other.log_start_)));
  }
  return {};
}

namespace logz {

LogZResult<std::vector<Complex>> log_lattice_z_points(std::span<const Complex> s_values, float log_step) {
  if (s_values.empty()) return std::vector<Complex>{};
  if (!positive_finite(log_step)) return std::unexpected(LogZError::log_step());
  std::vector<Complex> out(s_values.size());
  // For s = 2 and log_step = 0.5 this gives z = e^1, about 2.718.
  for (std::size_t j = 0; j < s_values.size(); ++j) out[j] = cexp(cmul(s_values[j], Complex{log_step, 0.0f}));
  return out;
}

LogZResult<std::vector<float>> assemble_pzeta(std::span<const Complex> z_points, const LogZSeries& h_series,
                                              const LogZSeries& epsilon_series, float planck_mass) {
  const std::size_t n = z_points.size();
  if (n == 0) return std::vector<float>{};
  if (!positive_finite(planck_mass)) return std::unexpected(LogZError::planck_mass());
  if (auto ok = h_series.ensure_compatible(epsilon_series); !ok) return std::unexpected(ok.error());
  auto h = weighted_series_eval_many(h_series.series(), z_points);
  if (!h) return std::unexpected(LogZError::mellin(h.error()));
  auto e = weighted_series_eval_many(epsilon_series.series(), z_points);
  if (!e) return std::unexpected(LogZError::mellin(e.error()));
  // Shared by all points. It may overflow or underflow here; pzeta_value detects that and
  // recomputes from planck_mass.
  const float v = (kEightPiSquared * planck_mass) * planck_mass;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Complex hi = (*h)[i];
    const Complex ei = (*e)[i];
    if (!cfinite(hi)) return std::unexpected(LogZError::non_finite_projection("H", i));
    if (!cfinite(ei)) return std::unexpected(LogZError::non_finite_projection("epsilon", i));
    // ei is finite by now, so max never sees a NaN. A zero or negative real part becomes 1e-20,
    // which keeps the divisor's sign positive; the imaginary part is not used.
    const float eps = std::max(ei.re, 1e-20f);
    out[i] = pzeta_value(hi, eps, planck_mass, v);
  }
  return out;
}

}  // namespace logz

}  // namespace qn::frac
