// The row statistics of layer normalisation as written, for the tests'
// reference arithmetic: blocks of eight columns added in f32 in index order
// and the block sums added in f64 (the f64 sum of the values instead when
// that total is not finite); then the squares of the f32 deviations from the
// f32 mean, added in f32 per block and in f64 over the blocks (the f64 sum of
// the squared f64 deviations from the f64 mean instead when that total is
// not finite or below n 2^-100).
#pragma once

#include <cmath>
#include <cstddef>

namespace qn::tensor::test {

// v(k) gives the row's value k.
template <class Value>
void reference_moments(const Value& v, std::size_t cols, double& mean64, double& sumsq) {
  const double n = static_cast<double>(cols);
  double sum = 0.0;
  for (std::size_t k0 = 0; k0 < cols; k0 += 8) {
    float block = v(k0);
    for (std::size_t k = k0 + 1; k < k0 + 8 && k < cols; ++k) block += v(k);
    sum += static_cast<double>(block);
  }
  if (!std::isfinite(sum)) {
    sum = 0.0;
    for (std::size_t k = 0; k < cols; ++k) sum += static_cast<double>(v(k));
  }
  mean64 = sum / n;
  const float mean = static_cast<float>(mean64);
  sumsq = 0.0;
  for (std::size_t k0 = 0; k0 < cols; k0 += 8) {
    float block = (v(k0) - mean) * (v(k0) - mean);
    for (std::size_t k = k0 + 1; k < k0 + 8 && k < cols; ++k) block += (v(k) - mean) * (v(k) - mean);
    sumsq += static_cast<double>(block);
  }
  if (!std::isfinite(sumsq) || sumsq < n * 0x1p-100) {
    sumsq = 0.0;
    for (std::size_t k = 0; k < cols; ++k)
      sumsq += (static_cast<double>(v(k)) - mean64) * (static_cast<double>(v(k)) - mean64);
  }
}

// The f32 denominator from the moments.
inline float reference_denom(double sumsq, std::size_t cols, float eps) {
  return static_cast<float>(std::sqrt(sumsq / static_cast<double>(cols) + static_cast<double>(eps)));
}

}  // namespace qn::tensor::test
