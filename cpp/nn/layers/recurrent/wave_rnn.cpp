/*
 * Runs one convolution, gate and readout chain per sequence and computes its gradients by hand.
 * Forward regroups the convolution output into hidden-wide rows, gates them all, keeps the last
 * gated row of each sample and multiplies it by the readout. Only a forward that gets through
 * every check fills cache_. Backward needs that cache and walks the same stages in reverse, so the
 * row indexing and reshapes of the two passes must stay mirror images.
 */
#include "nn/layers/recurrent/wave_rnn.h"

#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "nn/module/initializers.h"
#include "tensor/layout_ops.h"
#include "tensor/matmul.h"
#include "tensor/reduce.h"

namespace qn::nn {

using tensor::fail;
using tensor::Result;
using tensor::Tensor;
using tensor::TensorError;

Result<WaveRnn> WaveRnn::create(const std::string& name, std::size_t in_channels, std::size_t hidden,
                                std::size_t kernel_size, float curvature, float temperature, std::size_t stride,
                                std::size_t padding) {
  // Zero sizes are refused before any part is built; forward and backward later divide by hidden_.
  if (hidden == 0) return fail(TensorError::invalid_dimensions(1, 0));
  if (in_channels == 0 || kernel_size == 0 || stride == 0) return fail(TensorError::invalid_dimensions(1, 0));
  // The convolution gets the bare name and the gate a suffixed one. For a layer named "r", the
  // gate's bias is "r::gate::bias" and the readout's is "r::bias", so the two do not collide.
  auto conv = SequenceConv::create(name, in_channels, hidden, kernel_size, stride, padding, 1);
  if (!conv) return fail(conv.error());
  auto gate = WaveGate::create(name + "::gate", hidden, curvature, temperature);
  if (!gate) return fail(gate.error());
  float state = 0.005f;
  auto readout = init_wave_rnn_readout(hidden, hidden, state);
  if (!readout) return fail(readout.error());
  auto bias = Tensor::zeros(1, hidden);
  if (!bias) return fail(bias.error());
  return WaveRnn(std::move(*conv), std::move(*gate), Parameter(name + "::readout", std::move(*readout)),
                 Parameter(name + "::bias", std::move(*bias)), hidden);
}

Result<Tensor> WaveRnn::forward(const Tensor& input) const {
  // Clearing first means that a forward failing further down leaves no cache, and backward then
  // refuses instead of using values from an earlier input.
  cache_.reset();
  if (auto ok = check_values(input, "wave_rnn_input"); !ok) return fail(ok.error());
  // The readout is checked before the convolution runs, so bad weights are reported under their
  // own label and not as a bad output.
  if (auto ok = check_values(readout_.value(), "wave_rnn_readout"); !ok) return fail(ok.error());
  if (auto ok = check_values(readout_bias_.value(), "wave_rnn_readout_bias"); !ok) return fail(ok.error());
  auto y = conv_.forward(input);
  if (!y) return y;
  if (auto ok = check_values(*y, "wave_rnn_conv_output"); !ok) return fail(ok.error());
  // The division below is exact only if the row splits into whole groups of hidden_ values.
  if (y->cols() % hidden_ != 0) return fail(TensorError::shape_mismatch(y->shape(), {y->rows(), hidden_}));
  const std::size_t steps = y->cols() / hidden_, b = y->rows();
  auto gating_input = tensor::reshape(*y, b * steps, hidden_);
  if (!gating_input) return gating_input;
  if (auto ok = check_values(*gating_input, "wave_rnn_gating_input"); !ok) return fail(ok.error());
  auto gating_output = gate_.forward(*gating_input);
  if (!gating_output) return gating_output;
  if (auto ok = check_values(*gating_output, "wave_rnn_gating_output"); !ok) return fail(ok.error());
  auto final_hidden = Tensor::zeros(b, hidden_);
  if (!final_hidden) return final_hidden;
  {
    const auto gv = gating_output->data();
    float* fv = final_hidden->data_mut().data();
    // Sample i owns gate rows i * steps to i * steps + steps - 1, and only the last is copied.
    // With steps 3 and hidden 4, sample 1 reads row 5, which is entries 20 to 23.
    for (std::size_t i = 0; i < b; ++i)
      for (std::size_t k = 0; k < hidden_; ++k) fv[i * hidden_ + k] = gv[(i * steps + steps - 1) * hidden_ + k];
  }
  if (auto ok = check_values(*final_hidden, "wave_rnn_final_hidden"); !ok) return fail(ok.error());
  auto packed = readout_.packed_value();
  if (!packed) return fail(packed.error());
  auto out = tensor::matmul_prepacked_bias(*final_hidden, *packed, readout_bias_.value().data(),
                                           matmul_hint_backend(ExecutionContext::prepacked_matmul_hint()));
  if (!out) return fail(relabel_non_finite(out.error(), "wave_rnn_output"));
  if (auto ok = check_values(*out, "wave_rnn_output"); !ok) return fail(ok.error());
  // Stored last, after the output has passed its check. gating_input and final_hidden are moved
  // from here and must not be read afterwards.
  cache_ = Cache{input, std::move(*gating_input), std::move(*final_hidden), b, steps};
  return out;
}

// Works from the readout back to the convolution. Parameter gradients here and in the gate are
// scaled by 1 / batch, while the gradient handed from stage to stage stays unscaled.
Result<Tensor> WaveRnn::backward(const Tensor&, const Tensor& grad_output) {
  if (auto ok = check_values(grad_output, "wave_rnn_backward_grad_output"); !ok) return fail(ok.error());
  if (auto ok = check_values(readout_.value(), "wave_rnn_readout"); !ok) return fail(ok.error());
  if (auto ok = check_values(readout_bias_.value(), "wave_rnn_readout_bias"); !ok) return fail(ok.error());
  if (!cache_) return fail(TensorError::empty_input("wave_rnn_cache"));
  const Cache& cache = *cache_;
  if (auto ok = check_values(cache.input, "wave_rnn_cache_input"); !ok) return fail(ok.error());
  if (auto ok = check_values(cache.gating_input, "wave_rnn_cache_gating_in"); !ok) return fail(ok.error());
  if (auto ok = check_values(cache.final_hidden, "wave_rnn_cache_final_hidden"); !ok) return fail(ok.error());
  const std::size_t b = cache.batch, steps = cache.steps;
  if (grad_output.shape() != tensor::Shape{b, hidden_})
    return fail(TensorError::shape_mismatch(grad_output.shape(), {b, hidden_}));
  // An empty batch returns before 1 / b is formed, and no parameter gradient is accumulated.
  if (b == 0) return Tensor::zeros(0, cache.input.cols());
  const float scale = 1.0f / static_cast<float>(b);

  // The transposed final hidden state times grad_output gives a hidden x hidden gradient summed
  // over the batch, and scale turns the sum into a mean: with 4 samples each contributes a
  // quarter.
  auto readout_grad = tensor::matmul_lhs_transpose_scaled(cache.final_hidden, grad_output, scale,
                                                          matmul_hint_backend(ExecutionContext::lhs_transpose_hint()));
  if (!readout_grad) return fail(relabel_non_finite(readout_grad.error(), "wave_rnn_readout_grad"));
  if (auto ok = check_values(*readout_grad, "wave_rnn_readout_grad"); !ok) return fail(ok.error());
  auto bias_sums =
      tensor::sum_axis0_scaled_with_backend(grad_output, tensor_util_backend(element_count(grad_output)), scale);
  if (!bias_sums) return fail(relabel_non_finite(bias_sums.error(), "wave_rnn_readout_bias_grad"));
  auto bias_grad = Tensor::from_vec(1, hidden_, std::move(*bias_sums));
  if (!bias_grad) return bias_grad;
  if (auto ok = check_values(*bias_grad, "wave_rnn_readout_bias_grad"); !ok) return fail(ok.error());
  auto packed_t = readout_.packed_transpose();
  if (!packed_t) return fail(packed_t.error());
  // No scale is applied here. The gate receives it separately for its own parameters, so scaling
  // this product too would count 1 / b twice there.
  auto grad_final = tensor::matmul_prepacked(grad_output, *packed_t,
                                             matmul_hint_backend(ExecutionContext::prepacked_matmul_hint()));
  if (!grad_final) return fail(relabel_non_finite(grad_final.error(), "wave_rnn_grad_final_hidden"));
  if (auto ok = check_values(*grad_final, "wave_rnn_grad_final_hidden"); !ok) return fail(ok.error());
  // Forward read only the last gate row of each sample, so the other rows have no influence on the
  // output and keep a zero gradient.
  auto gate_out_grad = Tensor::zeros(b * steps, hidden_);
  if (!gate_out_grad) return gate_out_grad;
  {
    const auto gv = grad_final->data();
    float* ov = gate_out_grad->data_mut().data();
    for (std::size_t i = 0; i < b; ++i)
      for (std::size_t k = 0; k < hidden_; ++k) ov[(i * steps + steps - 1) * hidden_ + k] = gv[i * hidden_ + k];
  }
  if (auto ok = check_values(*gate_out_grad, "wave_rnn_grad_gate_output"); !ok) return fail(ok.error());
  // The scale is passed explicitly because the gate would otherwise divide by its row count, batch
  // x steps. With 2 samples and 3 steps the factor is 1/2 and not 1/6.
  auto gate_in_grad = gate_.backward_with_scale(cache.gating_input, *gate_out_grad, scale);
  if (!gate_in_grad) return gate_in_grad;
  if (auto ok = check_values(*gate_in_grad, "wave_rnn_grad_gate_input"); !ok) return fail(ok.error());
  // Undoes the regrouping of forward, giving one row per sample in the layout the convolution
  // produced.
  auto conv_grad = tensor::reshape(*gate_in_grad, b, steps * hidden_);
  if (!conv_grad) return conv_grad;
  if (auto ok = check_values(*conv_grad, "wave_rnn_grad_conv_output"); !ok) return fail(ok.error());
  auto dx = conv_.backward(cache.input, *conv_grad);
  if (!dx) return dx;
  if (auto ok = check_values(*dx, "wave_rnn_grad_input"); !ok) return fail(ok.error());
  // The readout's two gradients are added only after the gate and convolution passes have
  // succeeded, so an earlier failure leaves both accumulators as they were.
  if (auto ok = readout_.accumulate(*readout_grad); !ok) return fail(ok.error());
  if (auto ok = readout_bias_.accumulate(*bias_grad); !ok) return fail(ok.error());
  return dx;
}

tensor::Status WaveRnn::visit_parameters(const ParameterVisitor& visit) const {
  if (auto ok = conv_.visit_parameters(visit); !ok) return ok;
  if (auto ok = gate_.visit_parameters(visit); !ok) return ok;
  if (auto ok = visit(readout_); !ok) return ok;
  return visit(readout_bias_);
}

// Must keep the same order as visit_parameters, so that callers pairing parameters by position
// stay aligned. The first failing visit ends the walk.
tensor::Status WaveRnn::visit_parameters_mut(const ParameterVisitorMut& visit) {
  if (auto ok = conv_.visit_parameters_mut(visit); !ok) return ok;
  if (auto ok = gate_.visit_parameters_mut(visit); !ok) return ok;
  if (auto ok = visit(readout_); !ok) return ok;
  return visit(readout_bias_);
}

}  // namespace qn::nn
