// ZSpaceSoftmax: a row-wise softmax of logits scaled by sqrt(-curvature) /
// temperature. The temperature is fixed (clamped into its bounds) or, with an
// entropy target, adapted per row in one step towards the target entropy.
// Every forward records the rows' entropies and temperatures. No parameters.
//
// Thread safety: one thread at a time; forward() writes the recorded lists.
#pragma once

#include <optional>
#include <vector>

#include "nn/module/module.h"

namespace qn::nn {

struct ZSpaceSoftmaxOptions {
  std::optional<float> entropy_target;
  float entropy_tolerance = 1e-4f;
  float entropy_gain = 0.5f;
  std::optional<float> min_temperature;  // given together with max_temperature
  std::optional<float> max_temperature;
};

class ZSpaceSoftmax final : public Module {
 public:
  using Options = ZSpaceSoftmaxOptions;

  // NonHyperbolicCurvature unless the curvature is finite and negative;
  // NonFiniteValue ("zspace_softmax_temperature") unless the temperature is
  // finite and positive. Default bounds max(0.1 T, 0.001) and 10 T; then the
  // target and the bounds (one bound alone: "min_temperature must be provided
  // when setting bounds" / "max_temperature ..."). Bounds that end up inverted
  // (a base temperature below 0.0001 with default bounds) are refused with
  // InvalidValue ("zspace_softmax_temperature_bounds").
  static tensor::Result<ZSpaceSoftmax> create(float curvature, float temperature, const Options& options = Options());

  // NonFiniteValue for a non-finite target, or a tolerance / gain that is not
  // finite or below 0 (labels "zspace_softmax_entropy_target", "..._tolerance", "..._gain").
  tensor::Status set_entropy_target(float target, float tolerance, float gain);
  // Each bound finite and > 0 ("zspace_softmax_min_temperature",
  // "zspace_softmax_max_temperature"); min > max: InvalidDimensions (min, max)
  // truncated to integers. Nothing changes on error.
  tensor::Status set_temperature_bounds(float min_temperature, float max_temperature);

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& logits) const override;
  // Fixed mode: the softmax Jacobian times the scale. Adaptive mode adds, for
  // rows whose adaptation was unclamped, the path through the temperature.
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& logits, const tensor::Tensor& grad_output) override;

  void reset_metrics() const {
    last_entropies_.clear();
    last_temperatures_.clear();
  }
  std::vector<float> last_entropies() const { return last_entropies_; }
  std::vector<float> last_temperatures() const { return last_temperatures_; }

  float curvature() const { return curvature_; }
  float temperature() const { return temperature_; }
  float min_temperature() const { return min_temperature_; }
  float max_temperature() const { return max_temperature_; }
  std::optional<float> entropy_target() const { return entropy_target_; }
  float entropy_tolerance() const { return entropy_tolerance_; }
  float entropy_gain() const { return entropy_gain_; }

  // The base temperature clamped into the bounds.
  float clamped_temperature() const;

 private:
  ZSpaceSoftmax(float curvature, float temperature) : curvature_(curvature), temperature_(temperature) {}

  struct Row;
  struct Adapted;
  tensor::Result<Row> row_at(const float* logits, std::size_t cols, float scale) const;
  tensor::Result<Adapted> adapt(float entropy) const;

  std::optional<float> entropy_target_;
  mutable std::vector<float> last_entropies_;
  mutable std::vector<float> last_temperatures_;
  float curvature_;
  float temperature_;
  float min_temperature_ = 0.0f;
  float max_temperature_ = 0.0f;
  float entropy_tolerance_ = 1e-4f;
  float entropy_gain_ = 0.5f;
};

}  // namespace qn::nn
