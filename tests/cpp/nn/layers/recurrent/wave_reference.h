// Float64 references the wave layer tests share: the gated last position of a
// sequence convolution followed by a wave gate, and central differences of
// any float64 reference.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "nn/layers/conv/sequence_conv.h"
#include "nn/layers/recurrent/wave_gate.h"

namespace qn::nn::test {

// From the layers' parameter values, for `batch` rows of channel-major input:
// the convolution, its channel-major row regrouped into gate rows, the gate
// (no saturation in the tested range) and the last group; batch x hidden values.
inline std::vector<double> gated_last_position(const SequenceConv& conv, const WaveGate& gate, std::size_t hidden,
                                               const std::vector<double>& x, std::size_t batch) {
  const std::size_t c = conv.in_channels(), h = hidden, k = conv.kernel_size();
  const std::size_t len = x.size() / batch / c;
  const std::size_t out_len = conv.geometry(c * len)->out_length;
  const auto w = conv.weight().value().data();
  const auto cb = conv.bias().value().data();
  const auto g = gate.gate().value().data();
  const auto gb = gate.bias().value().data();
  std::vector<double> result(batch * h);
  for (std::size_t n = 0; n < batch; ++n) {
    std::vector<double> row(h * out_len);
    for (std::size_t o = 0; o < h; ++o)
      for (std::size_t i = 0; i < out_len; ++i) {
        double acc = cb[o];
        for (std::size_t j = 0; j < c; ++j)
          for (std::size_t tap = 0; tap < k; ++tap) {
            const std::size_t pos = i * conv.stride() + tap * conv.dilation();
            if (pos < conv.padding() || pos - conv.padding() >= len) continue;
            acc += w[o * c * k + j * k + tap] * x[n * c * len + (pos - conv.padding()) + j * len];
          }
        row[o * out_len + i] = acc;
      }
    // The last gate row of this sample: entries (out_len - 1) h .. out_len h - 1.
    std::vector<double> u(h);
    double norm = 0;
    for (std::size_t q = 0; q < h; ++q) {
      u[q] = row[(out_len - 1) * h + q] * g[q] + gb[q];
      norm += u[q] * u[q];
    }
    norm = std::sqrt(norm);
    for (std::size_t q = 0; q < h; ++q) result[n * h + q] = norm > 0 ? std::tanh(norm) * u[q] / norm : u[q];
  }
  return result;
}

// For every i, d/dx_i of sum_j weights_j * reference(x)_j by central
// differences of step `step`.
template <class Reference>
std::vector<double> central_gradient(const Reference& reference, const std::vector<double>& x,
                                     const std::vector<float>& weights, double step = 1e-6) {
  std::vector<double> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    auto up = x, down = x;
    up[i] += step;
    down[i] -= step;
    const auto yu = reference(up), yd = reference(down);
    double d = 0;
    for (std::size_t j = 0; j < yu.size(); ++j) d += weights[j] * (yu[j] - yd[j]);
    out[i] = d / (2 * step);
  }
  return out;
}

// The analytic gradient against central differences, within `relative` of the
// largest numeric entry (an absolute tolerance would pass any gradient of
// these layers, whose entries are small where the gate saturates).
inline void expect_gradient_matches(std::span<const float> analytic, const std::vector<double>& numeric,
                                    double relative = 1e-3) {
  ASSERT_EQ(analytic.size(), numeric.size());
  double largest = 0;
  for (double v : numeric) largest = std::max(largest, std::fabs(v));
  ASSERT_GT(largest, 0.0) << "a zero gradient checks nothing";
  for (std::size_t i = 0; i < numeric.size(); ++i)
    EXPECT_NEAR(analytic[i], numeric[i], relative * largest) << i;
}

}  // namespace qn::nn::test
