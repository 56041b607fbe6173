/*
 * Measures how a tensor's energy spreads over groups of neighbouring columns, the channels, and
 * wraps such a vector in reports. measure_phases takes a root mean square per channel, scales and
 * floors it, then divides by the sum. Its result has the length and range that channel_reports
 * checks for.
 */
#include "nn/coherence/engine.h"

#include <algorithm>
#include <cmath>

#include "nn/events/nn_events.h"
#include "tensor/observe.h"

namespace qn::nn {
namespace {

constexpr float kWeightFloor = 1e-6f;
constexpr float kEnergyEpsilon = 1.1920929e-7f;  // 2^-23

}  // namespace

// Curvature -4 gives 3 and -25 reaches the cap at 5. std::fmin returns its non-NaN argument, which
// is why a NaN root ends at the cap.
float coherence_curvature_gain(float curvature) { return std::fmin(std::sqrt(std::fabs(curvature)), 4.0f) + 1.0f; }

tensor::Result<std::vector<float>> ZSpaceCoherenceEngine::measure_phases(const tensor::Tensor& x) const {
  const std::size_t rows = x.rows();
  const std::size_t cols = x.cols();
  if (cols != dim_) return std::unexpected(tensor::TensorError::shape_mismatch({rows, cols}, {1, dim_}));
  const float gain = coherence_curvature_gain(curvature_);
  constexpr float kBackendGain = 1.0f;  // the built-in backend
  const std::uint64_t width = channel_width();
  const std::span<const float> values = x.data();

  std::vector<float> weights(channels_);
  for (std::uint64_t i = 0; i < channels_; ++i) {
    // Clamping both ends handles uneven splits: 5 columns in 4 channels have width 2, giving
    // [0,2), [2,4), [4,5) and an empty last channel, which receives the floor.
    const std::uint64_t begin = std::min<std::uint64_t>(i * width, cols);
    const std::uint64_t end = std::min<std::uint64_t>((i + 1) * width, cols);
    if (begin >= end) {
      weights[i] = kWeightFloor;
      continue;
    }
    float energy = 0.0f;
    if (rows > 0) {
      float squares = 0.0f;
      for (std::size_t r = 0; r < rows; ++r) {
        const float* row = values.data() + r * cols;
        for (std::uint64_t c = begin; c < end; ++c) squares += row[c] * row[c];
      }
      energy = std::sqrt(squares / (static_cast<float>(rows) * static_cast<float>(end - begin)));
      // One NaN, infinity or overflowing square costs its own channel the energy and leaves the
      // others intact.
      if (!std::isfinite(energy)) energy = 0.0f;
    }
    const float raw = energy * gain * kBackendGain;
    // NaN is tested first because std::max(raw, floor) would return a NaN raw.
    weights[i] = std::isnan(raw) ? kWeightFloor : std::max(raw, kWeightFloor);
  }

  float sum = 0.0f;
  for (float v : weights) sum += v;
  // Each weight is at least 1e-6, so a single channel already clears this bound; an all-zero
  // tensor with 4 channels yields about 0.25 each.
  if (!std::isfinite(sum) || sum <= kEnergyEpsilon)
    return std::unexpected(tensor::TensorError::non_positive_coherence(sum));
  const float denom = std::max(sum, kWeightFloor);
  for (float& v : weights) v /= denom;

  tensor::emit_op_event("coherence_measure_phases", {rows, cols}, {1, weights.size()});
  // The extra pass for the largest weight and the entropy is skipped when nobody observes.
  if (tensor::op_metadata_observer_present()) {
    float largest = 0.0f;
    float entropy = 0.0f;
    for (float v : weights) {
      if (v > largest) largest = v;
      if (v > 0.0f && std::isfinite(v)) entropy -= v * std::log(v);
    }
    // The raw sum is passed too, since the normalised weights no longer show the scale.
    emit_coherence_reduction_metadata("coherence_measure_phases",
                                      {*this, rows, cols, width, weights, gain, kBackendGain, sum, largest, entropy});
  }
  return weights;
}

tensor::Result<std::vector<CoherenceChannelReport>> ZSpaceCoherenceEngine::channel_reports(
    std::span<const float> coherence) const {
  if (coherence.size() != channels_)
    return std::unexpected(tensor::TensorError::data_length(channels_, coherence.size()));
  // The error carries a fixed -1, not the offending value.
  for (float v : coherence)
    if (!std::isfinite(v) || v < 0.0f) return std::unexpected(tensor::TensorError::non_positive_coherence(-1.0f));
  std::vector<CoherenceChannelReport> reports;
  reports.reserve(coherence.size());
  for (std::size_t i = 0; i < coherence.size(); ++i) {
    CoherenceChannelReport r;
    r.channel = i;
    r.weight = coherence[i];
    r.backend = backend_;
    reports.push_back(std::move(r));
  }
  return reports;
}

}  // namespace qn::nn
