// The row statistics of layer normalisation as written, for the tests'
// reference arithmetic. Rows of at least eight values: the deviations e from
// an eighth of the first eight values' f32 sum (0 instead when its square
// times eight is not above the f32 sum of the first eight squared
// deviations from it), and their squares, added in
// f32 per block of eight and in f64 over the blocks; mean64 = shift + s1 / n
// (the f64 mean of the values when not finite) and sumsq = s2 - s1 (s1 / n)
// when that is finite, at least n 2^-100 and at least s1 (s1 / n). Shorter
// rows take the f64 sum over n as mean. Other rows: the squares of the f32
// deviations from the f32 mean, added in f32 per block and in f64 over the
// blocks (when that total is not finite or below n 2^-100: the f64 mean of
// the values and the f64 sum of the squared f64 deviations from it).
#pragma once

#include <cmath>
#include <cstddef>

namespace qn::tensor::test {

// v(k) gives the row's value k.
template <class Value>
void reference_moments(const Value& v, std::size_t cols, double& mean64, double& sumsq) {
  const double n = static_cast<double>(cols);
  const auto wide_mean = [&] {
    double sum = 0.0;
    for (std::size_t k = 0; k < cols; ++k) sum += static_cast<double>(v(k));
    return sum / n;
  };
  if (cols >= 8) {
    float first = v(0);
    for (std::size_t k = 1; k < 8; ++k) first += v(k);
    float shift = first * 0.125f;
    // The shift stays only when it exceeds the first block's root-mean-square
    // deviation from it.
    float first_sq = (v(0) - shift) * (v(0) - shift);
    for (std::size_t k = 1; k < 8; ++k) first_sq += (v(k) - shift) * (v(k) - shift);
    if (!(shift * shift * 8.0f > first_sq)) shift = 0.0f;
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t k0 = 0; k0 < cols; k0 += 8) {
      float e = v(k0) - shift;
      float b1 = e, b2 = e * e;
      for (std::size_t k = k0 + 1; k < k0 + 8 && k < cols; ++k) {
        e = v(k) - shift;
        b1 += e;
        b2 += e * e;
      }
      s1 += static_cast<double>(b1);
      s2 += static_cast<double>(b2);
    }
    const double a = s1 / n;
    mean64 = static_cast<double>(shift) + a;
    if (!std::isfinite(mean64)) mean64 = wide_mean();
    const double q = s2 - s1 * a;
    if (std::isfinite(q) && q >= n * 0x1p-100 && s1 * a <= q) {
      sumsq = q;
      return;
    }
  } else {
    mean64 = wide_mean();
  }
  const float mean = static_cast<float>(mean64);
  sumsq = 0.0;
  for (std::size_t k0 = 0; k0 < cols; k0 += 8) {
    float block = (v(k0) - mean) * (v(k0) - mean);
    for (std::size_t k = k0 + 1; k < k0 + 8 && k < cols; ++k) block += (v(k) - mean) * (v(k) - mean);
    sumsq += static_cast<double>(block);
  }
  if (!std::isfinite(sumsq) || sumsq < n * 0x1p-100) {
    mean64 = wide_mean();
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
