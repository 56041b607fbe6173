// The coherence engine: how much of a projected Z-space tensor's energy lies
// in each of a fixed number of feature channels, as one non-negative weight
// per channel summing to 1, and the per-channel reports of such a vector.
//
// Channel i covers the columns [i w, min(dim, (i + 1) w)) with the channel
// width w = ceil(dim / channels); a channel past the last column is empty.
//
// Thread safety: a plain value; measuring changes nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nn/coherence/records.h"
#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::nn {

class ZSpaceCoherenceEngine {
 public:
  // channels must be at least 1 (the sequencer guarantees it).
  ZSpaceCoherenceEngine(std::uint64_t dim, std::uint64_t channels, float curvature)
      : dim_(dim), channels_(channels), curvature_(curvature) {}

  // The coherence vector of x (rows x dim): per channel the root mean square
  // of its values (0 when not finite or without rows) times the curvature
  // gain min(sqrt|curvature|, 4) + 1, floored at 1e-6, then normalised.
  // ShapeMismatch ((rows, cols) against (1, dim)) for other columns;
  // NonPositiveCoherence with the raw sum when it is not finite or at most
  // 2^-23. Emits "coherence_measure_phases" (shape and metadata) on success.
  tensor::Result<std::vector<float>> measure_phases(const tensor::Tensor& x) const;

  // One report per channel; DataLength for a vector of another length,
  // NonPositiveCoherence -1 for a negative or non-finite value.
  tensor::Result<std::vector<CoherenceChannelReport>> channel_reports(std::span<const float> coherence) const;

  std::uint64_t dim() const { return dim_; }
  std::uint64_t channels() const { return channels_; }
  std::uint64_t channel_width() const { return (dim_ + channels_ - 1) / channels_; }
  float curvature() const { return curvature_; }
  const CoherenceBackend& backend() const { return backend_; }
  std::uint64_t linguistic_profiles() const { return 0; }  // none are registered in this engine

 private:
  std::uint64_t dim_;
  std::uint64_t channels_;
  float curvature_;
  CoherenceBackend backend_;
};

// min(sqrt|curvature|, 4) + 1; a NaN root gives 5.
float coherence_curvature_gain(float curvature);

}  // namespace qn::nn
