// A parameter-free attention over a short memory window. Each input row is
// `steps` vectors of `dim` values, the last one the query; every position of
// the window (the last `memory` positions) is scored by a heavy-tailed kernel
// of its distance to the query, the scores are normalised into weights and
// the output row is the weighted sum of the window's vectors, plus a share of
// the query when the residual scale is positive.
//
// The weights of the last forward pass are kept for one backward, which takes
// them out first: a second backward fails with EmptyInput
// ("zspace_coherence_scan_cache"). backward must get the forward input again.
//
// Thread safety: one thread at a time (the cache is an unsynchronised cell).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "nn/module/module.h"

namespace qn::nn {

class ZSpaceCoherenceScan final : public Module {
 public:
  // steps, dim, memory >= 1 (InvalidDimensions (steps, dim), zeros read as
  // 1), memory <= steps (InvalidDimensions (memory, steps)), curvature finite
  // and < 0, temperature finite and > 0 (NonFiniteValue
  // "zspace_coherence_scan_temperature"). Self-score scale 1, residual 0.
  static tensor::Result<ZSpaceCoherenceScan> create(std::size_t dim, std::size_t steps, std::size_t memory,
                                                    float curvature, float temperature);
  // The same with the block's own scales.
  static tensor::Result<ZSpaceCoherenceScan> create_with_scales(std::size_t dim, std::size_t steps,
                                                                std::size_t memory, float curvature,
                                                                float temperature, float self_score_scale,
                                                                float query_residual_scale);

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;

  std::size_t dim() const { return dim_; }
  std::size_t steps() const { return steps_; }
  std::size_t memory() const { return memory_; }
  float curvature() const { return curvature_; }
  float temperature() const { return temperature_; }
  // A copy of the kept weights (batch x steps, row-major), if any.
  std::optional<std::vector<float>> cached_weights() const;

 private:
  struct Cache {
    std::vector<float> weights;
    std::size_t batch = 0, steps = 0, dim = 0;
    float query_residual_scale = 0.0f;
  };
  ZSpaceCoherenceScan(std::size_t dim, std::size_t steps, std::size_t memory, float curvature, float temperature,
                      float self_score_scale, float query_residual_scale)
      : dim_(dim), steps_(steps), memory_(memory), curvature_(curvature), temperature_(temperature),
        self_score_scale_(self_score_scale), query_residual_scale_(query_residual_scale) {}
  // Scores V_p of the window of one row (index p - start) and their sum.
  float score_row(const float* row, std::vector<float>& scores, std::vector<float>* distances) const;
  void emit(const char* op, const char* kernel, const char* label, std::size_t batch, const std::vector<float>& w,
            float residual, bool backward) const;

  std::size_t dim_, steps_, memory_;
  float curvature_, temperature_, self_score_scale_, query_residual_scale_;
  mutable std::optional<Cache> cache_;
};

}  // namespace qn::nn
