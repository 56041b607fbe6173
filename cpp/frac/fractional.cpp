/*
 * Combines each sample of a signal with its predecessors using Grünwald–Letnikov weights, and can
 * also produce the weights alone up to a tolerance. Both functions use the same recurrence, but
 * fracdiff_gl_1d runs it in double for a fixed length, while gl_coeffs_adaptive runs it in float
 * and may stop early. PadMode::parse yields the mode that fracdiff_gl_1d takes. Rejected arguments
 * come back as error values.
 */
#include "frac/fractional.h"

#include <algorithm>
#include <cmath>

namespace qn::frac::fractional {

std::expected<PadMode, std::string> PadMode::parse(std::string_view text, std::optional<float> pad_constant) {
  std::string lower(text);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (lower == "constant") return constant(pad_constant.value_or(0.0f));
  if (lower == "edge") return edge();
  return std::unexpected("unknown pad mode '" + lower + "', expected 'constant' or 'edge'");
}

std::string FracError::message() const {
  switch (kind_) {
    case Kind::KernelLen: return "kernel_len must be > 0";
    case Kind::Tol: return "tol must be > 0";
  }
  return {};
}

qn::tensor::Result<std::vector<float>> fracdiff_gl_1d(std::span<const float> xs, std::size_t kernel_len,
                                                      PadMode mode, float alpha) {
  using qn::tensor::TensorError;
  const std::size_t n = xs.size();
  if (n == 0) return qn::tensor::fail(TensorError::empty_input("xs"));
  if (kernel_len == 0) return qn::tensor::fail(TensorError::invalid_dimensions(0, 0));

  std::vector<float> w(kernel_len);
  w[0] = 1.0f;
  double p = 1.0;
  const double a = static_cast<double>(alpha);
  for (std::size_t k = 1; k < kernel_len; ++k) {
    const double kd = static_cast<double>(k);
    // With alpha 0.5 the weights run 1, -0.5, -0.125, -0.0625. The product stays in double so that
    // rounding a stored weight does not carry into the next.
    p = p * (-(a - (kd - 1.0)) / kd);
    w[k] = static_cast<float>(p);
  }

  const float pad = mode.kind == PadMode::Kind::Edge ? xs[0] : mode.value;
  std::vector<float> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    float acc = 0.0f;
    for (std::size_t k = 0; k < kernel_len; ++k) {
      // The test must precede the subtraction: i - k is unsigned and would wrap for k > i.
      const float x = k <= i ? xs[i - k] : pad;
      acc += w[k] * x;
    }
    y[i] = acc;
  }
  return y;
}

std::expected<std::vector<float>, FracError> gl_coeffs_adaptive(float alpha, float tol, std::size_t max_len) {
  if (max_len == 0) return std::unexpected(FracError::kernel_len());
  if (!(tol > 0.0f && std::isfinite(tol))) return std::unexpected(FracError::tol());
  std::vector<float> out;
  // Reserve up front, but never more than a modest block: a huge max_len with an early
  // stop must not try to allocate max_len floats.
  out.reserve(std::min<std::size_t>(max_len, std::size_t{1} << 16));
  out.push_back(1.0f);
  float d = 1.0f;
  for (std::size_t i = 1; i < max_len; ++i) {
    const float fi = static_cast<float>(i);
    d = d * (-(alpha - (fi - 1.0f)) / fi);
    out.push_back(d);
    // Tested after the push, so the small term is kept: alpha 1 with tol 0.01 gives 1, -1, 0. A
    // NaN alpha never passes the test and runs to max_len.
    if (std::fabs(d) < tol) break;
  }
  return out;
}

}  // namespace qn::frac::fractional
