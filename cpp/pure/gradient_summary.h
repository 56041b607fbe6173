// The statistics record of a gradient buffer and every statistic derived from
// it. Members are sums over the finite entries (NaN and infinities skipped),
// accumulated in double precision in order and rounded to single precision;
// derived statistics are computed in single precision when asked for.
#pragma once

#include <cstddef>
#include <span>

namespace qn::pure {

struct GradientSummary {
  std::size_t count = 0;
  std::size_t positive_count = 0;
  std::size_t negative_count = 0;
  std::size_t near_zero_count = 0;  // |g| <= 1e-5
  float l1 = 0.0f;
  float l2 = 0.0f;
  float linf = 0.0f;
  float sum = 0.0f;
  float sum_squares = 0.0f;
  float sum_cubes = 0.0f;
  float sum_quartic = 0.0f;
  float min = 0.0f;
  float max = 0.0f;

  static constexpr float kNearZero = 1e-5f;

  // The full computation over `values` (long buffers take a lane-parallel
  // pass whose results are those of the in-order loop, bit for bit).
  static GradientSummary from_values(std::span<const float> values);

  float mean_abs() const;
  float rms() const;
  float mean() const;
  float support_width() const;
  std::size_t zero_count() const;
  float positive_fraction() const;
  float negative_fraction() const;
  float zero_fraction() const;
  float near_zero_fraction() const;
  float activation() const;
  float sign_lean() const;
  float sign_entropy() const;
  float variance() const;
  float std_dev() const;
  float skewness() const;
  float kurtosis() const;
};

namespace detail {
// The in-order loop itself, one entry after the other.
GradientSummary in_order_gradient_summary(std::span<const float> values);
}  // namespace detail

}  // namespace qn::pure
