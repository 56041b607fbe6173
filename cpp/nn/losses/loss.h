// The interface of the losses and what they share: the validation order, the
// empty-input rule, the term reduction and the two events of a pass.
//
// A loss turns a prediction and a target of one shape into a 1 x 1 tensor
// (forward) and gives d(loss)/d(prediction) of the prediction's shape
// (backward). Every pass checks, in order: equal shapes (ShapeMismatch
// (prediction, target)), every prediction value ("loss_prediction") then
// every target value ("loss_target") finite, the loss's own dimension rule;
// an empty input then answers 0.0 (forward) or zeros (backward) with its
// events. A pass that succeeds emits the tensor-op event, then the loss
// metadata event, both under its op name; a failed pass emits neither.
//
// Thread safety: losses are immutable values; each call reads only the
// calling thread's execution context.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "tensor/backend.h"
#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::nn {

class Loss {
 public:
  virtual ~Loss() = default;
  virtual tensor::Result<tensor::Tensor> forward(const tensor::Tensor& prediction,
                                                 const tensor::Tensor& target) const = 0;
  virtual tensor::Result<tensor::Tensor> backward(const tensor::Tensor& prediction,
                                                  const tensor::Tensor& target) const = 0;
};

// The shape and finiteness checks every pass starts with.
tensor::Status check_loss_inputs(const tensor::Tensor& prediction, const tensor::Tensor& target);

// factor x (sum of all terms), as the f32 sum over columns of the routed,
// scaled column sums. A non-finite term fails under terms_label, a
// non-finite scaled column sum under column_label, a non-finite running total
// under total_label.
tensor::Result<float> reduce_loss_terms(const tensor::Tensor& terms, const char* terms_label,
                                        const char* column_label, const char* total_label, float factor);

// The f32 sum over columns of the column sums of terms times factor, routed
// through `backend`; non-finite column values fail under column_label, a
// non-finite running total under total_label.
tensor::Result<float> sum_scaled_columns(const tensor::Tensor& terms, tensor::TensorBackend backend, float factor,
                                         const char* column_label, const char* total_label);

// The last steps of a backward pass: the gradient tested (gradient_label),
// scaled by factor through the route of its element count (a NonFiniteValue
// of the scaling relabelled gradient_label) and tested again.
tensor::Result<tensor::Tensor> finish_loss_gradient(const tensor::Tensor& gradient, float factor,
                                                    const char* gradient_label);

// One value per element pair (prediction, target) in storage order through
// fn (returning Result<float>), as a tensor of the prediction's shape; the
// first failure of fn is returned. The values go straight into the tensor's
// buffer.
template <class Fn>
tensor::Result<tensor::Tensor> map_loss_elements(const tensor::Tensor& prediction, const tensor::Tensor& target,
                                                 Fn&& fn) {
  const auto p = prediction.data();
  const auto t = target.data();
  tensor::AlignedVec out = tensor::AlignedVec::alloc(p.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto v = fn(p[i], t[i]);
    if (!v) return tensor::fail(v.error());
    out[i] = *v;
  }
  return tensor::Tensor::from_aligned(prediction.rows(), prediction.cols(), std::move(out),
                                      tensor::Layout::row_major());
}

// The two events of a pass with the labels "cpu", "auto", "scalar".
void emit_loss_events(std::string_view op_name, const tensor::Tensor& prediction, std::size_t output_rows,
                      std::size_t output_cols, std::string_view reduction);
// The same with caller-given labels.
void emit_loss_events_with_route(std::string_view op_name, const tensor::Tensor& prediction,
                                 std::size_t output_rows, std::size_t output_cols, std::string_view reduction,
                                 std::string_view backend, std::string_view requested_backend,
                                 std::string_view kernel, std::optional<std::string_view> fallback = std::nullopt);

// The empty-input answers (with their events): a 1 x 1 zero for forward, a
// zero tensor of the prediction's shape for backward.
tensor::Result<tensor::Tensor> empty_loss_forward(std::string_view op_name, const tensor::Tensor& prediction,
                                                  std::string_view reduction);
tensor::Result<tensor::Tensor> empty_loss_backward(std::string_view op_name, const tensor::Tensor& prediction,
                                                   std::string_view reduction);


}  // namespace qn::nn
