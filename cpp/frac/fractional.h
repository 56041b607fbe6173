// Grünwald–Letnikov fractional differencing of 1-D f32 signals and its adaptive
// coefficient series. Pure functions; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/error.h"

namespace qn::frac::fractional {

// How the signal is extended before its first sample.
struct PadMode {
  enum class Kind : std::uint8_t { Constant, Edge };
  Kind kind = Kind::Constant;
  float value = 0.0f;  // pad value of Constant mode

  static PadMode constant(float value) { return {Kind::Constant, value}; }
  static PadMode edge() { return {Kind::Edge, 0.0f}; }
  // ASCII-lower-cased "constant" (pad value pad_constant, else 0) or "edge" (pad_constant
  // ignored); otherwise the message "unknown pad mode '{}', expected 'constant' or 'edge'".
  static std::expected<PadMode, std::string> parse(std::string_view text,
                                                   std::optional<float> pad_constant = std::nullopt);
};

class FracError {
 public:
  enum class Kind : std::uint8_t { KernelLen, Tol };
  static FracError kernel_len() { return FracError(Kind::KernelLen); }
  static FracError tol() { return FracError(Kind::Tol); }
  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  explicit FracError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

// y_i = sum_{k<K} w_k x_{i-k}, w from the f64 recursion rounded to f32, samples before
// the start taken from the pad mode. Errors: EmptyInput "xs", then InvalidDimensions (0, 0)
// for kernel_len 0.
qn::tensor::Result<std::vector<float>> fracdiff_gl_1d(std::span<const float> xs, std::size_t kernel_len,
                                                      PadMode mode, float alpha);

// Coefficients w_0 = 1, w_i = w_{i-1} * (-(alpha - (i-1)) / i) in f32 until the first
// with |w| < tol (included) or max_len values.
std::expected<std::vector<float>, FracError> gl_coeffs_adaptive(float alpha, float tol, std::size_t max_len);

}  // namespace qn::frac::fractional
