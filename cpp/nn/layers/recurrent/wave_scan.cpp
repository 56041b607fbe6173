/*
 * Computes one hidden vector per sequence from a convolution and a gate, and averages several such
 * scans over one input. A scan's forward stores what its backward needs, and backward consumes it,
 * so the calls must alternate. The stack runs its scans in turn and folds each result into the
 * first one's tensor; it has no cache of its own and relies on those of its scans. Both levels
 * report events and metadata only after the numeric work has succeeded.
 */
#include "nn/layers/recurrent/wave_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "nn/events/nn_events.h"
#include "tensor/op_attrs.h"
#include "tensor/elementwise.h"
#include "tensor/layout_ops.h"
#include "tensor/observe.h"

namespace qn::nn {

using tensor::fail;
using tensor::Result;
using tensor::Tensor;
using tensor::TensorError;
using tensor::attrs::sat_mul;

// ---------------------------------------------------------------- WaveScan

Result<WaveScan> WaveScan::create(const std::string& name, std::size_t in_channels, std::size_t hidden,
                                  std::size_t kernel, std::size_t stride, float curvature, float temperature,
                                  std::size_t padding, std::size_t dilation) {
  // Both sizes serve as divisors in forward, so neither may be zero.
  if (in_channels == 0 || hidden == 0)
    return fail(TensorError::invalid_dimensions(std::max<std::size_t>(in_channels, 1), std::max<std::size_t>(hidden, 1)));
  if (kernel == 0 || stride == 0 || dilation == 0) return fail(TensorError::invalid_dimensions(1, 0));
  auto conv = SequenceConv::create(name, in_channels, hidden, kernel, stride, padding, dilation);
  if (!conv) return fail(conv.error());
  auto gate = WaveGate::create(name + "::gate", hidden, curvature, temperature);
  if (!gate) return fail(gate.error());
  return WaveScan(std::move(*conv), std::move(*gate), in_channels, hidden);
}

Result<Tensor> WaveScan::forward(const Tensor& input) const {
  const std::size_t b = input.rows(), c = input.cols();
  // Each row must hold whole blocks of in_channels_ values: with 2 channels, 6 columns give 3
  // input steps and 5 are refused. Zero columns pass this remainder test, hence the separate check
  // that follows.
  if (c % in_channels_ != 0) return fail(TensorError::shape_mismatch({1, c}, {1, in_channels_}));
  if (c == 0) return fail(TensorError::invalid_dimensions(b, 0));
  const std::size_t input_steps = c / in_channels_;
  auto y = conv_.forward(input);
  if (!y) return y;
  if (y->rows() != b || y->cols() % hidden_ != 0) return fail(TensorError::shape_mismatch(y->shape(), {b, hidden_}));
  // Ensures steps is at least 1. Without it, steps - 1 in the gather below could wrap around,
  // since the type is unsigned.
  if (y->cols() == 0) return fail(TensorError::invalid_dimensions(b, 0));
  const std::size_t steps = y->cols() / hidden_;
  auto gate_input = tensor::reshape(*y, b * steps, hidden_);
  if (!gate_input) return gate_input;
  auto z = gate_.forward(*gate_input);
  if (!z) return z;
  // The route only goes into the metadata; the gather itself is the plain loop below, whatever its
  // value.
  const std::uint8_t route = tensor_util_route(sat_mul(b, hidden_));
  auto h = Tensor::zeros(b, hidden_);
  if (!h) return h;
  {
    const auto zv = z->data();
    float* hv = h->data_mut().data();
    // Copies the last of each sample's gate rows. With steps 3 and hidden 2, sample 0 reads
    // entries 4 and 5 and sample 1 reads entries 10 and 11.
    for (std::size_t i = 0; i < b; ++i)
      for (std::size_t k = 0; k < hidden_; ++k) hv[i * hidden_ + k] = zv[(i * steps + steps - 1) * hidden_ + k];
  }
  if (auto ok = check_values(*h, "wave_scan_final_hidden"); !ok) return fail(ok.error());
  // Written only after the result has passed its check. gate_input is moved from here, and both
  // step counts are kept: steps for the scatter in backward, input_steps for its reports.
  cache_ = Cache{input, std::move(*gate_input), b, input_steps, steps, hidden_};
  tensor::emit_op_event("wave_scan_forward", {b, input_steps, in_channels_}, {b, hidden_});
  emit_wave_scan_metadata("wave_scan_forward",
                          WaveScanMetadata{"cpu", route, "wave_scan.final_step_cpu_gather",
                                           "wave_scan_final_step_gather", b, input_steps, in_channels_, steps,
                                           hidden_, sat_mul(sat_mul(b, input_steps), in_channels_),
                                           sat_mul(sat_mul(b, steps), hidden_), sat_mul(b, hidden_), false,
                                           std::nullopt});
  return h;
}

// Scatters the scaled gradient into the last gate rows, then runs the gate and the convolution
// backwards on the cached tensors.
Result<Tensor> WaveScan::backward(const Tensor& grad_output, float scale) {
  if (!std::isfinite(scale)) return fail(TensorError::non_finite_value("wave_scan_output_gradient_scale", scale));
  // Moving from an optional leaves it engaged with a moved-from value, so the reset is what really
  // empties cache_. The cache is taken before the gradient is checked, so a wrong shape also uses
  // it up and needs a new forward; a non-finite scale is refused earlier and leaves it in place.
  std::optional<Cache> taken = std::move(cache_);
  cache_.reset();
  if (!taken) return fail(TensorError::empty_input("wave_scan_cache"));
  const Cache& cache = *taken;
  if (grad_output.shape() != tensor::Shape{cache.batch, cache.hidden})
    return fail(TensorError::shape_mismatch(grad_output.shape(), {cache.batch, cache.hidden}));
  if (auto ok = check_values(grad_output, "wave_scan_grad_output"); !ok) return fail(ok.error());
  const std::uint8_t route = tensor_util_route(element_count(grad_output));
  const std::size_t b = cache.batch, steps = cache.steps, hid = cache.hidden;
  auto scattered = Tensor::zeros(b * steps, hid);
  if (!scattered) return scattered;
  {
    const auto g = grad_output.data();
    float* sv = scattered->data_mut().data();
    // Uses the same row index as the gather in forward; all other rows stay zero. The scale enters
    // here, once, and so reaches everything upstream: a gradient of 2 with scale 0.25 is stored as
    // 0.5.
    for (std::size_t i = 0; i < b; ++i)
      for (std::size_t k = 0; k < hid; ++k) sv[(i * steps + steps - 1) * hid + k] = g[i * hid + k] * scale;
  }
  if (auto ok = check_values(*scattered, "wave_scan_grad_gate_out"); !ok) return fail(ok.error());
  // Without an explicit scale the gate averages its parameter gradients over its rows, so 2
  // samples of 3 steps give a factor of 1/6. The caller's scale is already in scattered, and
  // passing it again would apply it twice.
  auto gate_grad = gate_.backward_with_scale(cache.gate_input, *scattered, std::nullopt);
  if (!gate_grad) return gate_grad;
  auto conv_grad = tensor::reshape(*gate_grad, b, steps * hid);
  if (!conv_grad) return conv_grad;
  auto dx = conv_.backward(cache.input, *conv_grad);
  if (!dx) return dx;
  tensor::emit_op_event("wave_scan_backward", {b, cache.input_steps, in_channels_}, {b, hid});
  // The true flag and the scale mark this record as a backward pass; forward sends false and no
  // scale. The label separates a scale of exactly 1 from any other.
  emit_wave_scan_metadata(
      "wave_scan_backward",
      WaveScanMetadata{"cpu", route,
                       scale == 1.0f ? "wave_scan.final_step_cpu_scatter" : "wave_scan.final_step_cpu_scaled_scatter",
                       "wave_scan_final_step_scatter", b, cache.input_steps, in_channels_, steps, hid,
                       sat_mul(sat_mul(b, cache.input_steps), in_channels_), sat_mul(sat_mul(b, steps), hid),
                       sat_mul(b, hid), true, scale});
  return dx;
}

tensor::Status WaveScan::visit_parameters(const ParameterVisitor& visit) const {
  if (auto ok = conv_.visit_parameters(visit); !ok) return ok;
  return gate_.visit_parameters(visit);
}

// Keeps the order of visit_parameters: convolution first, then gate.
tensor::Status WaveScan::visit_parameters_mut(const ParameterVisitorMut& visit) {
  if (auto ok = conv_.visit_parameters_mut(visit); !ok) return ok;
  return gate_.visit_parameters_mut(visit);
}

// ---------------------------------------------------------------- WaveScanStack

Result<WaveScanStack> WaveScanStack::create(std::vector<WaveScan> scans) {
  // The stack's forward and backward call scans_.front() unconditionally, so the list must never
  // be empty, even when changed through scans().
  if (scans.empty()) return fail(TensorError::empty_input("wave_scan_stack"));
  const std::size_t hidden = scans.front().hidden();
  // Outputs are added element by element, so the hidden sizes must agree. Kernel, stride and
  // dilation may differ, because each scan returns batch x hidden however many steps it had.
  for (const WaveScan& s : scans)
    if (s.hidden() != hidden) return fail(TensorError::invalid_dimensions(hidden, 0));
  return WaveScanStack(std::move(scans), hidden);
}

// Builds the mean as a running sum of outputs already multiplied by 1 / n. Two scans giving 2 and
// 4 yield 1, then 1 + 2 = 3.
Result<Tensor> WaveScanStack::forward(const Tensor& input) const {
  const std::size_t n = scans_.size();
  const float f = 1.0f / static_cast<float>(std::max<std::size_t>(n, 1));
  auto h0 = scans_.front().forward(input);
  if (!h0) return h0;
  std::vector<float> values(h0->data().size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = h0->data()[i] * f;
    if (auto ok = check_stage("wave_scan_stack_scaled_tensor", values[i]); !ok) return fail(ok.error());
  }
  auto acc = Tensor::from_vec(h0->rows(), h0->cols(), std::move(values));
  if (!acc) return acc;
  // Chosen once from the output size and reused for each addition, since the scans' outputs share
  // one shape.
  const std::uint8_t route = tensor_util_route(element_count(*acc));
  for (std::size_t s = 1; s < n; ++s) {
    auto h = scans_[s].forward(input);
    if (!h) return h;
    if (auto ok = tensor::add_scaled_with_backend(*acc, *h, route_backend(route), f); !ok) return fail(ok.error());
  }
  const std::size_t rows = input.rows(), cols = input.cols();
  tensor::emit_op_event("wave_scan_stack_forward", {rows, cols}, {rows, hidden_});
  emit_wave_scan_stack_metadata("wave_scan_stack_forward",
                                WaveScanStackMetadata{route, "wave_scan_stack_average", rows, cols, hidden_, n,
                                                      sat_mul(rows, cols), sat_mul(rows, hidden_),
                                                      sat_mul(sat_mul(n, rows), hidden_), false});
  return acc;
}

// Requires a preceding forward, as each scan gives up its cache here. If a later scan fails, the
// earlier ones have already spent theirs, so a retry needs a new forward of the whole stack.
Result<Tensor> WaveScanStack::backward(const Tensor& input, const Tensor& grad_output) {
  const std::size_t n = scans_.size();
  const float f = 1.0f / static_cast<float>(std::max<std::size_t>(n, 1));
  auto grad = scans_.front().backward(grad_output, f);
  if (!grad) return grad;
  const std::uint8_t route = tensor_util_route(element_count(*grad));
  for (std::size_t s = 1; s < n; ++s) {
    auto g = scans_[s].backward(grad_output, f);
    if (!g) return g;
    // The weight is 1 because f was already applied inside each scan's backward; using f again
    // would divide by n twice.
    if (auto ok = tensor::add_scaled_with_backend(*grad, *g, route_backend(route), 1.0f); !ok) return fail(ok.error());
  }
  const std::size_t rows = input.rows(), cols = input.cols();
  tensor::emit_op_event("wave_scan_stack_backward", {rows, cols}, {rows, hidden_});
  emit_wave_scan_stack_metadata("wave_scan_stack_backward",
                                WaveScanStackMetadata{route, "wave_scan_stack_grad_average", rows, cols, hidden_, n,
                                                      sat_mul(rows, cols), sat_mul(rows, hidden_),
                                                      sat_mul(sat_mul(n, rows), hidden_), true});
  return grad;
}

tensor::Status WaveScanStack::visit_parameters(const ParameterVisitor& visit) const {
  for (const WaveScan& s : scans_)
    if (auto ok = s.visit_parameters(visit); !ok) return ok;
  return {};
}

// Visits the scans in list order, as visit_parameters does, and stops at the first failure.
tensor::Status WaveScanStack::visit_parameters_mut(const ParameterVisitorMut& visit) {
  for (WaveScan& s : scans_)
    if (auto ok = s.visit_parameters_mut(visit); !ok) return ok;
  return {};
}

}  // namespace qn::nn
