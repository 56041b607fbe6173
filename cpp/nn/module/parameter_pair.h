// The two-parameter layers (weight and bias, or an adapter's two matrices)
// visit and accumulate their parameters in one fixed order; these helpers
// keep that order in one place.
#pragma once

#include "nn/module/module.h"

namespace qn::nn {

// `first`, then `second`; the first visitor error stops the walk.
inline tensor::Status visit_pair(const Parameter& first, const Parameter& second, const ParameterVisitor& visit) {
  if (auto ok = visit(first); !ok) return ok;
  return visit(second);
}
inline tensor::Status visit_pair(Parameter& first, Parameter& second, const ParameterVisitorMut& visit) {
  if (auto ok = visit(first); !ok) return ok;
  return visit(second);
}

// Parameter::accumulate on `first`, then on `second`; a failure of the second
// leaves the first done.
inline tensor::Status accumulate_pair(Parameter& first, const tensor::Tensor& first_grad, Parameter& second,
                                      const tensor::Tensor& second_grad) {
  if (auto ok = first.accumulate(first_grad); !ok) return ok;
  return second.accumulate(second_grad);
}

}  // namespace qn::nn
