/*
 * Raises the magnitude of each input value to the exponent for its position, puts the sign back
 * and scales the result to unit length. With exponents of 1, (3, -4) has norm 5 and becomes (0.6,
 * -0.8).
 */
#include "nn/vae/mellin_basis.h"

#include <cmath>

namespace qn::nn::vae {

MellinBasis MellinBasis::constant(std::uint64_t dimension, double exponent) {
  return MellinBasis(std::vector<double>(dimension, exponent));
}

MellinBasis MellinBasis::ramp(std::uint64_t dimension, double start, double end) {
  // Sizes 0 and 1 both give the single exponent `start`, which keeps `last` below from being 0.
  if (dimension <= 1) return MellinBasis({start});
  std::vector<double> e(dimension);
  const double last = static_cast<double>(dimension - 1);
  // Three steps from 1 to 2 give 1, 1.5 and 2.
  for (std::uint64_t i = 0; i < dimension; ++i) e[i] = (static_cast<double>(i) / last) * (end - start) + start;
  return MellinBasis(std::move(e));
}

std::vector<double> MellinBasis::project(std::span<const double> input) const {
  std::vector<double> y(input.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Inputs beyond the last exponent keep their magnitude.
    const double p = i < exponents_.size() ? exponents_[i] : 1.0;
    const double a = std::fabs(input[i]);
    // The floor also keeps a negative exponent from turning a zero into infinity.
    const double m = a > 1e-9 ? a : 1e-9;  // zeros and NaN become 1e-9
    const double v = std::pow(m, p);
    y[i] = std::signbit(input[i]) ? -v : v;
    sum += y[i] * y[i];
  }
  if (std::isinf(sum)) {
    // Finite powers whose squares overflow: y / largest divided by its own
    // norm, so that the result still has unit length.
    double largest = 0.0;
    for (const double v : y) largest = std::fmax(largest, std::fabs(v));
    if (std::isfinite(largest)) {
      double scaled = 0.0;
      for (double& v : y) {
        v /= largest;
        scaled += v * v;
      }
      const double norm = std::sqrt(scaled);
      for (double& v : y) v /= norm;
      return y;
    }
  }
  // A sum of 0, as for empty input, skips the division.
  if (sum > 0.0) {
    const double norm = std::sqrt(sum);
    for (double& v : y) v /= norm;
  }
  return y;
}

}  // namespace qn::nn::vae
