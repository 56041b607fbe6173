// The mean squared error, the regression loss of the main training road.
#pragma once

#include "nn/losses/loss.h"

namespace qn::nn {

// The mean squared error: (1/N) sum (prediction - target)^2 and its gradient
// (2/N)(prediction - target). All element work runs through the routed tensor
// utilities (one routing decision per pass serves all of them).
class MeanSquaredError final : public Loss {
 public:
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& prediction,
                                         const tensor::Tensor& target) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& prediction,
                                          const tensor::Tensor& target) const override;
};

}  // namespace qn::nn
