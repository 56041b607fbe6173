/*
 * Tracks the range of weight batches and rounds weights to an even grid over it. Calls to observe
 * build up the running minimum, maximum and step count; quantize derives bounds, step size and
 * error from that state without changing it. Observing therefore has to come first for the grid to
 * reflect the data.
 */
#include "kits/opt/qat_observer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/fmt_float.h"

namespace qn::opt {

std::string QuantizationError::message() const {
  using qn::util::format_f32_shortest;
  if (kind_ == Kind::InvalidClampValue) {
    return "clamp value must be zero or positive, got " + format_f32_shortest(a_);
  }
  return "quantization range [" + format_f32_shortest(a_) + ", " + format_f32_shortest(b_) +
         "] is invalid";
}

namespace detail {

float quantization_levels(std::uint8_t bit_width) {
  // Width 8 gives 255 steps. The result is never below 1, so it can be used as a divisor.
  if (bit_width == 0) return 1.0f;
  // 2^b in wrapping 32-bit signed arithmetic, minus 1 saturating at the
  // smallest value: 2^31 wraps negative and 2^32 and above wrap to 0.
  const std::int64_t pow = bit_width >= 32 ? 0
                                           : static_cast<std::int32_t>(std::uint32_t{1} << bit_width);
  const std::int64_t levels = std::max<std::int64_t>(pow - 1, std::numeric_limits<std::int32_t>::min());
  return std::fmax(static_cast<float>(levels), 1.0f);
}

}  // namespace detail

void QatObserver::observe(std::span<const float> weights) {
  if (weights.empty()) return;
  float batch_min = std::numeric_limits<float>::infinity();
  float batch_max = -std::numeric_limits<float>::infinity();
  for (float w : weights) {
    batch_min = std::fmin(batch_min, w);
    batch_max = std::fmax(batch_max, w);
  }
  // The running bounds start at plus and minus infinity, so the first batch is copied rather than
  // blended.
  if (observed_steps_ == 0) {
    running_min_ = batch_min;
    running_max_ = batch_max;
  } else {
    // Clamp to [0, 1]; a NaN decay stays NaN.
    const float d = std::isnan(ema_decay_) ? ema_decay_ : std::fmin(std::fmax(ema_decay_, 0.0f), 1.0f);
    const float keep = 1.0f - d;
    // A batch that widens the range takes effect at once, while a narrower one pulls the bound in
    // slowly. With decay 0.9 and a running minimum of -2, a batch minimum of -3 gives -3, but -1
    // gives -1 * 0.1 + -2 * 0.9 = -1.9.
    running_min_ = batch_min * keep + std::fmin(running_min_, batch_min) * d;
    running_max_ = keep * batch_max + std::fmax(running_max_, batch_max) * d;
  }
  // The count stops at its maximum; wrapping to 0 would make the next batch replace the learned
  // range.
  if (observed_steps_ != std::numeric_limits<std::uint64_t>::max()) ++observed_steps_;
}

std::expected<QuantizationReport, QuantizationError> QatObserver::quantize(
    std::span<float> weights) const {
  QuantizationReport report;
  report.bit_width = bit_width_;
  if (weights.empty()) return report;

  // Both requirements are checked before any weight changes.
  if (clamp_value_ && !(*clamp_value_ >= 0.0f)) {
    return std::unexpected(QuantizationError::invalid_clamp_value(*clamp_value_));
  }
  float lo = 0.0f;
  float hi = 0.0f;
  if (scheme_ == QuantizationScheme::Asymmetric) {
    lo = std::fmin(running_min_, -epsilon_);
    hi = std::fmax(running_max_, epsilon_);
  } else {
    const float a = std::fmax(std::fmax(std::fabs(running_min_), std::fabs(running_max_)), epsilon_);
    hi = a;
    lo = -a;
  }
  // Written as a negated comparison so that a NaN bound is rejected too.
  if (!(lo <= hi)) return std::unexpected(QuantizationError::invalid_range(lo, hi));

  const float levels = detail::quantization_levels(bit_width_);
  const float scale = std::fmax(hi - lo, epsilon_) / levels;
  const float zero_point =
      scheme_ == QuantizationScheme::Asymmetric ? std::round(-lo / scale) : 0.0f;

  float sum = 0.0f;
  for (float& w : weights) {
    // NaN is left out here because fmax would turn it into -c.
    if (clamp_value_ && !std::isnan(w)) {
      const float c = *clamp_value_;
      w = std::fmin(c, std::fmax(-c, w));
    }
    // Range [-1, 1] at 2 bits has 3 steps of 0.6667, so 0.2 becomes round(1.8) = 2 and is stored
    // as 0.3333. A NaN weight lands on lo, since fmax drops the NaN, but its diff is NaN and so is
    // the reported error.
    const float q = std::round((std::fmin(hi, std::fmax(lo, w)) - lo) / scale);
    const float dequantised = q * scale + lo;
    const float diff = w - dequantised;
    sum += diff * diff;
    w = dequantised;
  }
  report.observed_min = lo;
  report.observed_max = hi;
  report.scale = scale;
  report.zero_point = zero_point;
  report.quant_error = sum / static_cast<float>(weights.size());
  report.observed_steps = observed_steps_;
  return report;
}

}  // namespace qn::opt
