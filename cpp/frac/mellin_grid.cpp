/*
 * Prepares complex samples taken at x = exp(log_start + k * log_step) for summation as a weighted
 * series. with_window validates the input, starts from trapezoid weights, applies the window and
 * an optional rescaling, then stores the weights next to each weight times its sample. create
 * takes the same path with a rectangular window and no rescaling. The two exp_decay functions
 * stand apart from the grid: they generate decaying exponentials on the same logarithmic spacing,
 * in a form that can be passed in as samples.
 */
#include <cmath>

#include "frac/mellin.h"

namespace qn::frac {

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;
constexpr float kF32Epsilon = 1.1920929e-7f;

// n_minus_1 must be nonzero, with k between 0 and n_minus_1; the caller applies windows only from
// three samples up.
float window_factor(MellinWindow window, float k, float n_minus_1) {
  switch (window) {
    case MellinWindow::Rectangular: return 1.0f;
    case MellinWindow::Hann: {
      const float a = (k * kTwoPi) / n_minus_1;
      return (1.0f - std::cos(a)) * 0.5f;
    }
    case MellinWindow::Tukey: {
      const float t = k / n_minus_1;
      // The outer quarters are cosine tapers around a flat middle. At t = 0.125, t4 is 0.5 and
      // cos(-pi / 2) gives a factor of 0.5; at t = 0.875, t4 is 3.5 and the falling side gives 0.5
      // as well.
      const float t4 = (t * 2.0f) * 2.0f;
      if (t < 0.25f) return (std::cos((t4 - 1.0f) * kPi) + 1.0f) * 0.5f;
      if (t <= 0.75f) return 1.0f;
      return (std::cos(((t4 - 4.0f) + 1.0f) * kPi) + 1.0f) * 0.5f;
    }
    case MellinWindow::Blackman: {
      const float a = (k * kTwoPi) / n_minus_1;
      return std::cos(a + a) * 0.08f + (std::cos(a) * -0.5f + 0.42f);
    }
  }
  return 1.0f;
}

float sum_in_order(const std::vector<float>& v) {
  float s = 0.0f;
  for (float x : v) s += x;
  return s;
}

}  // namespace

MellinResult<MellinLogGrid> MellinLogGrid::with_window(std::vector<Complex> samples, MellinWindow window,
                                                       bool preserve_sum, float log_start, float log_step) {
  const std::size_t n = samples.size();
  if (n == 0) return std::unexpected(MellinError::empty_samples());
  if (!detail::valid_log_step(log_step)) return std::unexpected(MellinError::invalid_log_step());
  if (!std::isfinite(log_start)) return std::unexpected(MellinError::invalid_log_start());

  std::vector<float> w(n, 1.0f);
  if (n >= 2) {
    // Trapezoid rule: the end points count half. A single sample keeps weight 1.
    w[0] = 0.5f;
    w[n - 1] = 0.5f;
  }
  const bool windowed = window != MellinWindow::Rectangular;
  float before = 0.0f;
  if (windowed || preserve_sum) before = sum_in_order(w);
  // With two samples both points are ends, where Hann, Tukey and Blackman are about zero, so the
  // window would wipe out the series.
  if (windowed && n >= 3) {
    const float n_minus_1 = static_cast<float>(n - 1);
    for (std::size_t k = 0; k < n; ++k) w[k] *= window_factor(window, static_cast<float>(k), n_minus_1);
  }
  if (preserve_sum) {
    const float after = sum_in_order(w);
    if (std::isfinite(before) && after > kF32Epsilon) {
      // Five points with Hann: the weights sum to 4 before and 2 after, so the scale is 2 and the
      // result is 0, 1, 2, 1, 0. A sum near zero skips this division.
      const float scale = before / after;
      for (float& x : w) x *= scale;
    }
  }
  // Reports the lowest bad index, and the weight before the sample when both are bad.
  for (std::size_t k = 0; k < n; ++k) {
    if (!std::isfinite(w[k])) {
      return std::unexpected(MellinError::series(WeightedSeriesError::non_finite_weight(k, w[k])));
    }
    if (!cfinite(samples[k])) {
      return std::unexpected(MellinError::series(WeightedSeriesError::non_finite_coefficient(k)));
    }
  }
  MellinLogGrid grid;
  grid.weighted_.resize(n);
  // Must run before samples and w are moved into the grid below.
  for (std::size_t k = 0; k < n; ++k) grid.weighted_[k] = cscale(w[k], samples[k]);
  grid.samples_ = std::move(samples);
  grid.weights_ = std::move(w);
  grid.log_start_ = log_start;
  grid.log_step_ = log_step;
  return grid;
}

MellinResult<MellinLogGrid> MellinLogGrid::create(std::vector<Complex> samples, float log_start, float log_step) {
  return with_window(std::move(samples), MellinWindow::Rectangular, false, log_start, log_step);
}

std::pair<float, float> MellinLogGrid::support() const {
  // Three points from 0 with step 0.5 end at 1, so the support is (1, 2.718).
  const float end = static_cast<float>(len() - 1) * log_step_ + log_start_;
  return {std::exp(log_start_), std::exp(end)};
}

MellinResult<std::vector<Complex>> MellinLogGrid::weighted_series() const { return weighted_; }

MellinResult<std::vector<Complex>> exp_decay_samples(std::size_t len, float log_start, float log_step) {
  if (len == 0) return std::unexpected(MellinError::empty_samples());
  if (!detail::valid_log_step(log_step)) return std::unexpected(MellinError::invalid_log_step());
  if (!std::isfinite(log_start)) return std::unexpected(MellinError::invalid_log_start());
  std::vector<Complex> out(len);
  for (std::size_t k = 0; k < len; ++k) {
    const float x = static_cast<float>(k) * log_step + log_start;
    // For large x the inner exp overflows to infinity and the sample becomes 0, which is still
    // finite.
    out[k] = {std::exp(-std::exp(x)), 0.0f};
  }
  return out;
}

MellinResult<std::vector<Complex>> exp_decay_samples_scaled(std::size_t len, float log_start, float log_step,
                                                            float rate) {
  // Zero, negative, infinite and NaN rates all fail this test, and a bad rate is reported ahead of
  // an empty length.
  if (!(rate > 0.0f && std::isfinite(rate))) return std::unexpected(MellinError::invalid_rate());
  if (len == 0) return std::unexpected(MellinError::empty_samples());
  if (!detail::valid_log_step(log_step)) return std::unexpected(MellinError::invalid_log_step());
  if (!std::isfinite(log_start)) return std::unexpected(MellinError::invalid_log_start());
  std::vector<Complex> out(len);
  for (std::size_t k = 0; k < len; ++k) {
    const float x = static_cast<float>(k) * log_step + log_start;
    const float v = std::exp(-std::exp(x) * rate);
    if (!std::isfinite(v)) return std::unexpected(MellinError::non_finite_sample(k));
    out[k] = {v, 0.0f};
  }
  return out;
}

}  // namespace qn::frac
