#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pure/gradient_summary.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "pure/gradient_summary-inl.h"

#if HWY_ONCE
#include "pure/gradient_summary.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace qn::pure::detail {
namespace {

HWY_EXPORT(LaneSumsOf);

bool best_lane_sums(const float* values, std::size_t n, LaneSums& out) {
  return HWY_DYNAMIC_DISPATCH(LaneSumsOf)(values, n, out);
}

}  // namespace
}  // namespace qn::pure::detail

namespace qn::pure {

// The definition itself: the finite entries in order, each sum a running
// double rounded to single precision at the end.
GradientSummary detail::in_order_gradient_summary(std::span<const float> values) {
  GradientSummary s;
  double l1 = 0, sum = 0, sq = 0, cube = 0, quart = 0, linf = 0;
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  const double near = static_cast<double>(GradientSummary::kNearZero);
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

// Below this many values the in-order loop is as quick as the lane pass.
constexpr std::size_t kLanePassMin = 64;
constexpr std::size_t kLanes = detail::kSummaryLanes;
using detail::LaneSums;

bool lane_sums(const float* values, std::size_t n, LaneSums& out) { return detail::best_lane_sums(values, n, out); }

template <class T>
T lane_total(const T (&lanes)[kLanes]) {
  T t = 0;
  for (T x : lanes) t += x;
  return t;
}

// The single-precision rounding of the in-order sum, derived from another
// order's sum `fast` of the same n terms whose magnitudes add up to `size`:
// both sums lie within n * 2^-53 * size of the exact sum (the bound of
// recursive summation), so when every value within twice that distance of
// `fast` rounds to the same float, that float is the in-order result too.
// False when the interval straddles a rounding boundary.
bool settle(double fast, double size, std::size_t n, float& out) {
  const double reach = 4.0 * static_cast<double>(n) * 0x1p-53 * size + std::fabs(fast) * 0x1p-52;
  const float lo = static_cast<float>(fast - reach);
  const float hi = static_cast<float>(fast + reach);
  if (std::bit_cast<std::uint32_t>(lo) != std::bit_cast<std::uint32_t>(hi)) return false;
  out = lo;
  return true;
}

// std::min / std::max keep the first of equal values, so a zero extreme takes
// the sign of the first finite zero in order.
float first_zero(std::span<const float> values) {
  for (float v : values)
    if (v == 0.0f) return v;
  return 0.0f;
}

}  // namespace

GradientSummary GradientSummary::from_values(std::span<const float> values) {
  const std::size_t n = values.size();
  if (n < kLanePassMin) return detail::in_order_gradient_summary(values);
  LaneSums lanes;
  if (!lane_sums(values.data(), n, lanes)) return detail::in_order_gradient_summary(values);
  const double near = static_cast<double>(kNearZero);
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (std::size_t j = 0; j < kLanes; ++j) {
    lo = std::min(lo, static_cast<float>(lanes.lo[j]));
    hi = std::max(hi, static_cast<float>(lanes.hi[j]));
  }
  for (std::size_t i = n - n % kLanes, j = 0; i < n; ++i, ++j) {
    const float v = values[i];
    if (!std::isfinite(v)) return detail::in_order_gradient_summary(values);
    const double d = static_cast<double>(v);
    const double a = std::fabs(d);
    const double d2 = d * d;
    lanes.positive[j] += v > 0.0f ? 1 : 0;
    lanes.negative[j] += v < 0.0f ? 1 : 0;
    lanes.near_zero[j] += a <= near ? 1 : 0;
    lanes.l1[j] += a;
    lanes.sum[j] += d;
    lanes.sq[j] += d2;
    lanes.cube[j] += d2 * d;
    lanes.cube_abs[j] += d2 * a;
    lanes.quart[j] += d2 * d2;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }

  GradientSummary s;
  // The sums of non-negative terms are their own magnitude sums.
  const double l1 = lane_total(lanes.l1);
  const double sq = lane_total(lanes.sq);
  const double quart = lane_total(lanes.quart);
  if (!settle(l1, l1, n, s.l1) || !settle(lane_total(lanes.sum), l1, n, s.sum) || !settle(sq, sq, n, s.sum_squares) ||
      !settle(lane_total(lanes.cube), lane_total(lanes.cube_abs), n, s.sum_cubes) ||
      !settle(quart, quart, n, s.sum_quartic)) {
    return detail::in_order_gradient_summary(values);
  }
  // Every value is finite here; the largest magnitude is that of an extreme.
  s.count = n;
  s.positive_count = static_cast<std::size_t>(lane_total(lanes.positive));
  s.negative_count = static_cast<std::size_t>(lane_total(lanes.negative));
  s.near_zero_count = static_cast<std::size_t>(lane_total(lanes.near_zero));
  s.linf = std::max(std::fabs(lo), std::fabs(hi));
  if (lo == 0.0f) lo = first_zero(values);
  if (hi == 0.0f) hi = first_zero(values);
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
#endif  // HWY_ONCE
