// A trainable view of a Z-relativity model: the block metric is always a
// parameter; the gauge field, scalar moduli and warp are parameters when the
// model marks them learnable and fixed tensors otherwise. forward() ignores
// its input's values and returns every segment flattened into one 1 x D row
// (block, gauge, scalar, warp); backward() splits a 1 x D gradient row back
// into the segments and accumulates the learnable slices.
//
// Thread safety: one thread at a time; forward() only reads.
#pragma once

#include <cstddef>
#include <optional>

#include "theory/zrelativity.h"
#include "nn/module/module.h"
#include "nn/module/parameter.h"

namespace qn::nn {

class ZRelativityModule final : public Module {
 public:
  // Builds the segments from the model's tensor bundle (its error is returned).
  static tensor::Result<ZRelativityModule> create(theory::ZRelativityModel model);

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;
  // block_metric, then gauge_field, scalar_moduli, warp_factor when present.
  tensor::Status visit_parameters(const ParameterVisitor& visit) const override;
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit) override;

  const theory::ZRelativityModel& model() const { return model_; }
  const Parameter& block_metric() const { return block_metric_; }
  const std::optional<Parameter>& gauge_field() const { return gauge_field_; }
  const std::optional<Parameter>& scalar_moduli() const { return scalar_moduli_; }
  const std::optional<Parameter>& warp_factor() const { return warp_factor_; }

  // D: total values of all present segments, learnable or fixed.
  std::size_t parameter_dimension() const { return total_; }
  std::size_t block_len() const;
  std::size_t gauge_len() const;
  std::size_t scalar_len() const;
  std::size_t warp_len() const;
  std::size_t learnable_segments() const;
  bool has_warp() const { return warp_factor_.has_value() || fixed_warp_.has_value(); }

 private:
  ZRelativityModule(theory::ZRelativityModel model, Parameter block) : model_(std::move(model)), block_metric_(std::move(block)) {}

  theory::ZRelativityModel model_;
  Parameter block_metric_;
  std::optional<Parameter> gauge_field_;
  std::optional<Parameter> scalar_moduli_;
  std::optional<Parameter> warp_factor_;
  std::optional<tensor::Tensor> fixed_gauge_;
  std::optional<tensor::Tensor> fixed_scalar_;
  std::optional<tensor::Tensor> fixed_warp_;
  std::size_t total_ = 0;
};

}  // namespace qn::nn
