#include "pure/gradient_summary.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qn::pure {

GradientSummary GradientSummary::from_values(std::span<const float> values) {
  GradientSummary s;
  double l1 = 0, sum = 0, sq = 0, cube = 0, quart = 0, linf = 0;
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  const double near = static_cast<double>(kNearZero);
  for (float v : values) {
    if (!std::isfinite(v)) continue;
    ++s.count;
    if (v > 0.0f) ++s.positive_count;
    if (v < 0.0f) ++s.negative_count;
    const double d = static_cast<double>(v);
    const double a = std::fabs(d);
    if (a <= near) ++s.near_zero_count;
    const double d2 = d * d;
    l1 += a;
    sum += d;
    sq += d2;
    cube += d2 * d;
    quart += d2 * d2;
    linf = std::max(linf, a);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (s.count == 0) lo = hi = 0.0f;
  s.l1 = static_cast<float>(l1);
  s.linf = static_cast<float>(linf);
  s.sum = static_cast<float>(sum);
  s.sum_squares = static_cast<float>(sq);
  s.sum_cubes = static_cast<float>(cube);
  s.sum_quartic = static_cast<float>(quart);
  s.l2 = std::sqrt(s.sum_squares);
  s.min = lo;
  s.max = hi;
  return s;
}

namespace {
float n_of(const GradientSummary& s) { return static_cast<float>(s.count); }
}  // namespace

float GradientSummary::mean_abs() const { return count ? l1 / n_of(*this) : 0.0f; }
float GradientSummary::rms() const { return count ? l2 / std::sqrt(n_of(*this)) : 0.0f; }
float GradientSummary::mean() const { return count ? sum / n_of(*this) : 0.0f; }
float GradientSummary::support_width() const { return count ? max - min : 0.0f; }

std::size_t GradientSummary::zero_count() const {
  const std::size_t signed_entries = positive_count + negative_count;
  return count > signed_entries ? count - signed_entries : 0;
}

float GradientSummary::positive_fraction() const {
  return count ? static_cast<float>(positive_count) / n_of(*this) : 0.0f;
}
float GradientSummary::negative_fraction() const {
  return count ? static_cast<float>(negative_count) / n_of(*this) : 0.0f;
}
float GradientSummary::zero_fraction() const {
  return count ? static_cast<float>(zero_count()) / n_of(*this) : 0.0f;
}
float GradientSummary::near_zero_fraction() const {
  return count ? static_cast<float>(std::min(count, near_zero_count)) / n_of(*this) : 0.0f;
}
float GradientSummary::activation() const { return count ? 1.0f - near_zero_fraction() : 0.0f; }

float GradientSummary::sign_lean() const {
  if (!count) return 0.0f;
  return (static_cast<float>(positive_count) - static_cast<float>(negative_count)) / n_of(*this);
}

float GradientSummary::sign_entropy() const {
  if (!count) return 0.0f;
  float h = 0.0f;
  int classes = 0;
  for (float p : {positive_fraction(), negative_fraction(), zero_fraction()}) {
    if (p > 0.0f) {
      h = h - p * std::log(p);
      ++classes;
    }
  }
  if (classes < 2) return 0.0f;
  return std::clamp(h / std::log(static_cast<float>(classes)), 0.0f, 1.0f);
}

float GradientSummary::variance() const {
  if (!count) return 0.0f;
  const float m = mean();
  return std::max(sum_squares / n_of(*this) - m * m, 0.0f);
}

float GradientSummary::std_dev() const { return std::sqrt(variance()); }

float GradientSummary::skewness() const {
  const float v = variance();
  if (count < 2 || !(v > 1e-12f)) return 0.0f;
  const float n = n_of(*this);
  const float m = mean();
  const float c3 = (sum_cubes / n - 3.0f * m * (sum_squares / n)) + 2.0f * m * m * m;
  return std::clamp(c3 / std::pow(v, 1.5f), -1000000.0f, 1000000.0f);
}

float GradientSummary::kurtosis() const {
  const float v = variance();
  if (count < 2 || !(v > 1e-12f)) return 0.0f;
  const float n = n_of(*this);
  const float m = mean();
  const float c4 = ((sum_quartic / n - 4.0f * m * (sum_cubes / n)) + 6.0f * m * m * (sum_squares / n)) -
                   3.0f * m * m * m * m;
  return c4 > 0.0f ? c4 / (v * v) : 0.0f;
}

}  // namespace qn::pure
