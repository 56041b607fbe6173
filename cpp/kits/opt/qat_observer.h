// Quantisation-aware-training observer: learns a running value range from
// batches of weights and fake-quantises weights onto 2^bits - 1 even steps
// over that range. A QatObserver is a plain value owned by one caller.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>

namespace qn::opt {

enum class QuantizationScheme { Symmetric, Asymmetric };

struct QuantizationReport {
  std::uint8_t bit_width = 0;
  // Bounds of the range actually used (after symmetric mirroring or the
  // epsilon widening), not the raw observed extremes.
  float observed_min = 0.0f;
  float observed_max = 0.0f;
  float scale = 0.0f;
  // Grid index of 0, a rounded value held as a float.
  float zero_point = 0.0f;
  // Mean squared difference between the (clamped) weights and their
  // quantised values.
  float quant_error = 0.0f;
  std::uint64_t observed_steps = 0;
};

// Why quantize refused to run; the weights are left untouched.
class QuantizationError {
 public:
  enum class Kind { InvalidClampValue, InvalidRange };

  static QuantizationError invalid_clamp_value(float clamp) {
    return QuantizationError(Kind::InvalidClampValue, clamp, 0.0f);
  }
  static QuantizationError invalid_range(float lo, float hi) {
    return QuantizationError(Kind::InvalidRange, lo, hi);
  }

  Kind kind() const { return kind_; }
  // "clamp value must be zero or positive, got {}" or
  // "quantization range [{}, {}] is invalid".
  std::string message() const;

 private:
  QuantizationError(Kind kind, float a, float b) : kind_(kind), a_(a), b_(b) {}
  Kind kind_;
  float a_;
  float b_;
};

class QatObserver {
 public:
  // Every setting is taken as given, without checks.
  QatObserver(std::uint8_t bit_width, float ema_decay, std::optional<float> clamp_value,
              float epsilon, QuantizationScheme scheme)
      : bit_width_(bit_width),
        ema_decay_(ema_decay),
        clamp_value_(clamp_value),
        epsilon_(epsilon),
        scheme_(scheme) {}

  // Blends the batch's range (NaN values ignored) into the running range and
  // counts the step; an empty batch changes nothing.
  void observe(std::span<const float> weights);

  // Replaces every weight by its quantised value; the observer is only read.
  std::expected<QuantizationReport, QuantizationError> quantize(std::span<float> weights) const;

  std::uint8_t bit_width() const { return bit_width_; }
  float running_min() const { return running_min_; }
  float running_max() const { return running_max_; }
  std::uint64_t observed_steps() const { return observed_steps_; }

 private:
  std::uint8_t bit_width_;
  float ema_decay_;
  std::optional<float> clamp_value_;
  float epsilon_;
  QuantizationScheme scheme_;
  float running_min_ = std::numeric_limits<float>::infinity();
  float running_max_ = -std::numeric_limits<float>::infinity();
  std::uint64_t observed_steps_ = 0;
};

namespace detail {

// Grid steps for a bit width: 2^b - 1 for b in 1..30, 1 for b = 0 and b >= 31.
float quantization_levels(std::uint8_t bit_width);

}  // namespace detail

}  // namespace qn::opt
