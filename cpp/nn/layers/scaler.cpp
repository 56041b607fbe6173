/*
 * Multiplies each column of a batch by one stored gain, and learns those gains from the column
 * means of input times output gradient. Scaler tests its values before the arithmetic and holds a
 * baseline copy of the gain; load_state_dict and calibrate move that baseline along with the gain,
 * and psi_components measures how far training has since carried the gain from it. ZSpaceMixer
 * runs the same tensor operations without value tests or a baseline. Neither layer remembers a
 * batch, so backward must be given the input that forward saw. Events are sent after the
 * computation has succeeded, so a failed call emits none from here.
 */
#include "nn/layers/scaler.h"

#include <cmath>
#include <limits>
#include <vector>

#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "nn/events/nn_events.h"
#include "tensor/elementwise.h"
#include "tensor/observe.h"
#include "tensor/reduce.h"

namespace qn::nn {

using tensor::fail;
using tensor::Result;
using tensor::Status;
using tensor::Tensor;
using tensor::TensorError;

namespace {

// A row of ones makes a new layer pass its input through unchanged. Zero features is refused here,
// which gives both create functions the same error.
Result<Tensor> ones_row(std::size_t features) {
  if (features == 0) return fail(TensorError::invalid_dimensions(1, 0));
  return Tensor::from_vec(1, features, std::vector<float>(features, 1.0f));
}

// The input shapes are flattened row and column pairs. For a 4 x 3 batch, forward reports {4, 3,
// 1, 3} (input, gain) and backward {4, 3, 4, 3, 1, 3} (input, output gradient, gain). `scaler`
// selects the metadata emitter and leaves the shapes alone.
void emit_gain_events(const char* op, std::size_t rows, std::size_t cols, bool backward, const GainMetadata& meta,
                      bool scaler) {
  if (backward) {
    tensor::emit_op_event(op, {rows, cols, rows, cols, 1, cols}, {rows, cols});
  } else {
    tensor::emit_op_event(op, {rows, cols, 1, cols}, {rows, cols});
  }
  if (scaler) {
    emit_scaler_metadata(op, meta);
  } else {
    emit_zspace_mixer_metadata(op, meta);
  }
}

// The batch mean of a x b per column, as a 1 x cols tensor (routed).
Result<Tensor> column_mean_of_product(const Tensor& a, const Tensor& b, tensor::TensorBackend backend, float scale) {
  // The result is a mean because callers pass scale = 1 / rows: products 2 and 6 in a two-row
  // column give (2 + 6) * 0.5 = 4. Any other scale would give a scaled sum.
  auto product = tensor::hadamard_with_backend(a, b, backend);
  if (!product) return product;
  auto sums = tensor::sum_axis0_scaled_with_backend(*product, backend, scale);
  if (!sums) return fail(sums.error());
  return Tensor::from_vec(1, a.cols(), std::move(*sums));
}

}  // namespace

// ---------------------------------------------------------------- Scaler

Result<Scaler> Scaler::create(const std::string& name, std::size_t features) {
  // Going through from_gain gives the new layer the same parameter name suffix and baseline as one
  // built from a given gain, so its drift starts at 0.
  auto gain = ones_row(features);
  if (!gain) return fail(gain.error());
  return from_gain(name, *gain);
}

// The column count is tested before the row count, so a 2 x 0 gain reports invalid dimensions (2,
// 0) and not a shape mismatch.
Result<Scaler> Scaler::from_gain(const std::string& name, const Tensor& gain) {
  if (gain.cols() == 0) return fail(TensorError::invalid_dimensions(gain.rows(), 0));
  if (gain.rows() != 1) return fail(TensorError::shape_mismatch(gain.shape(), {1, gain.cols()}));
  if (auto ok = check_values(gain, "scaler_gain"); !ok) return fail(ok.error());
  return Scaler(Parameter(name + "::gain", gain), gain);
}

// The gain is tested on each call as well as at construction, because visit_parameters_mut hands
// out the parameter and its values may have changed since.
Result<Tensor> Scaler::forward(const Tensor& input) const {
  const Tensor& g = gain_.value();
  if (input.cols() != g.cols()) return fail(TensorError::shape_mismatch(g.shape(), {1, input.cols()}));
  if (auto ok = check_values(input, "scaler_input"); !ok) return fail(ok.error());
  if (auto ok = check_values(g, "scaler_gain"); !ok) return fail(ok.error());
  const tensor::TensorBackend backend = tensor_util_backend(element_count(input));
  auto out = tensor::mul_row_with_backend(input, g.data(), backend);
  if (!out) return out;
  // The last two metadata fields stay empty in forward; backward fills them with a second backend
  // label and the 1 / rows scale.
  emit_gain_events("scaler_forward", input.rows(), input.cols(), false,
                   GainMetadata{input.rows(), input.cols(), false, tensor::tensor_backend_label(backend),
                                std::nullopt, std::nullopt},
                   true);
  return out;
}

// The input gradient is grad_output times the gain, column by column; the gain's gradient is the
// column mean of input * grad_output. With gain 5, inputs 1 and 3 and output gradients 2 and 4,
// the input gradient is 10 and 20 and the gain receives (1*2 + 3*4) / 2 = 7.
Result<Tensor> Scaler::backward(const Tensor& input, const Tensor& grad_output) {
  const Tensor& g = gain_.value();
  const std::size_t rows = input.rows(), cols = input.cols();
  if (input.shape() != grad_output.shape())
    return fail(TensorError::shape_mismatch(input.shape(), grad_output.shape()));
  if (cols != g.cols()) return fail(TensorError::shape_mismatch({rows, cols}, {rows, g.cols()}));
  if (auto ok = check_values(input, "scaler_backward_input"); !ok) return fail(ok.error());
  if (auto ok = check_values(grad_output, "scaler_backward_grad_output"); !ok) return fail(ok.error());
  const std::vector<float> gain_values(g.data().begin(), g.data().end());
  if (auto ok = tensor::check_finite("scaler_gain", gain_values); !ok) return fail(ok.error());
  // An empty batch must leave before 1 / rows is formed. It accumulates nothing, and its event
  // names no backend or scale because no operation ran.
  if (rows == 0) {
    auto zeros = Tensor::zeros(0, cols);
    if (!zeros) return zeros;
    emit_gain_events("scaler_backward", rows, cols, true,
                     GainMetadata{rows, cols, true, std::nullopt, std::nullopt, std::nullopt}, true);
    return zeros;
  }
  const tensor::TensorBackend backend = tensor_util_backend(element_count(input));
  auto grad_input = tensor::mul_row_with_backend(grad_output, gain_values, backend);
  if (!grad_input) return grad_input;
  // Averaging over the rows keeps the size of the gain's gradient independent of the batch size.
  // The input gradient is not scaled.
  const float scale = 1.0f / static_cast<float>(rows);
  auto grad_gain = column_mean_of_product(input, grad_output, backend, scale);
  if (!grad_gain) return fail(grad_gain.error());
  // This is the last step that can fail, so an error in either product above leaves the
  // accumulators as they were.
  if (auto ok = gain_.accumulate(*grad_gain); !ok) return fail(ok.error());
  const char* label = tensor::tensor_backend_label(backend);
  emit_gain_events("scaler_backward", rows, cols, true, GainMetadata{rows, cols, true, label, label, scale}, true);
  return grad_input;
}

Status Scaler::visit_parameters(const ParameterVisitor& visit) const { return visit(gain_); }
Status Scaler::visit_parameters_mut(const ParameterVisitorMut& visit) { return visit(gain_); }

// There are two layers of result: an error for non-finite values, and an empty optional for a gain
// without values. Callers have to test both before reading the tensor.
Result<std::optional<Tensor>> Scaler::psi_components() const {
  const Tensor& g = gain_.value();
  if (element_count(g) == 0) return std::optional<Tensor>();
  if (auto ok = check_values(g, "scaler_gain"); !ok) return fail(ok.error());
  if (auto ok = check_values(baseline_, "scaler_baseline"); !ok) return fail(ok.error());
  // Starting from zeros means that positions past the shorter of gain and baseline would read as
  // no drift.
  std::vector<float> out(g.data().size(), 0.0f);
  const std::size_t n = std::min(g.data().size(), baseline_.data().size());
  for (std::size_t i = 0; i < n; ++i) {
    const float delta = g.data()[i] - baseline_.data()[i];
    // Two finite values can still differ by more than a float holds, as 3e38 and -3e38 do, so the
    // difference needs its own test.
    if (auto ok = check_stage("scaler_psi_delta", delta); !ok) return fail(ok.error());
    out[i] = std::fabs(delta);
  }
  auto t = Tensor::from_vec(g.rows(), g.cols(), std::move(out));
  if (!t) return fail(t.error());
  return std::optional<Tensor>(std::move(*t));
}

// Gain {1.5, 0.5} against baseline {1, 1} gives (0.5 + 0.5) / 2 = 0.5. The absolute values keep
// opposite drifts from cancelling. The divisor is not zero, since psi_components returns none for
// an empty gain.
std::optional<float> Scaler::psi_probe() const {
  auto components = psi_components();
  if (!components || !*components) return std::nullopt;
  float sum = 0.0f;
  for (float v : (*components)->data()) sum = sum + v;
  return sum / static_cast<float>((*components)->data().size());
}

// The lookup uses the parameter's full name, and other entries in the state are ignored. The
// baseline is taken last, from the loaded gain, so a failed load keeps the old baseline and a
// successful one resets the drift to 0.
Status Scaler::load_state_dict(const StateDict& state) {
  auto it = state.find(gain_.name());
  if (it == state.end()) return fail(TensorError::missing_parameter(gain_.name()));
  if (auto ok = check_values(it->second, "scaler_gain"); !ok) return ok;
  if (auto ok = gain_.load_value(it->second); !ok) return ok;
  baseline_ = gain_.value();
  return {};
}

// Works in two passes, first the column means and then the squared deviations from them, and
// writes to the layer only once every gain is known. A column {2, 6} has mean 4, squares 4 + 4,
// variance 4 and stddev 2, so epsilon 0.5 gives a gain of 1 / 2.5 = 0.4.
Status Scaler::calibrate(const Tensor& samples, float epsilon) {
  // The finite test has to come separately, because NaN < 0 is false and the sign test would let
  // NaN through. An epsilon of 0 is accepted.
  if (!std::isfinite(epsilon)) return fail(TensorError::non_finite_value("scaler_calibrate_epsilon", epsilon));
  if (epsilon < 0.0f) return fail(TensorError::invalid_value("scaler_calibrate_epsilon"));
  const std::size_t rows = samples.rows(), cols = samples.cols();
  const std::size_t features = gain_.value().cols();
  if (cols != features) return fail(TensorError::shape_mismatch({rows, cols}, {rows, features}));
  // Without rows the mean would be 0 / 0.
  if (rows == 0) return fail(TensorError::invalid_dimensions(0, cols));
  if (auto ok = check_values(samples, "scaler_calibrate_samples"); !ok) return ok;
  const std::span<const float> x = samples.data();
  // The running f32 sums are checked for overflow; the mean itself comes from
  // f64 sums. An f32 sum of a column of equal values rounds, and the mean it
  // gives lies off the values, so a constant column (33 rows of 0.3) had a
  // variance of about 1e-14 and a gain of 1.1e7 instead of 1.
  std::vector<float> sum(cols, 0.0f);
  std::vector<double> wide(cols, 0.0);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) {
      sum[c] = x[r * cols + c] + sum[c];
      if (auto ok = check_stage("scaler_calibrate_mean_sum", sum[c]); !ok) return ok;
      wide[c] += static_cast<double>(x[r * cols + c]);
    }
  std::vector<float> mean(cols);
  for (std::size_t c = 0; c < cols; ++c) {
    mean[c] = static_cast<float>(wide[c] / static_cast<double>(rows));
    if (auto ok = check_stage("scaler_calibrate_mean", mean[c]); !ok) return ok;
  }
  std::vector<float> running(cols, 0.0f);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) {
      const float centered = x[r * cols + c] - mean[c];
      if (auto ok = check_stage("scaler_calibrate_centered", centered); !ok) return ok;
      // Squaring overflows long before the samples do: a deviation of 2e19 squares to 4e38, above
      // the float maximum of about 3.4e38.
      const float square = centered * centered;
      if (auto ok = check_stage("scaler_calibrate_variance_sum", square); !ok) return ok;
      running[c] = square + running[c];
      if (auto ok = check_stage("scaler_calibrate_variance_sum", running[c]); !ok) return ok;
    }
  std::vector<float> gain(cols);
  for (std::size_t c = 0; c < cols; ++c) {
    // Dividing by rows, not rows - 1, lets a single sample work: its variance is 0 and its gain
    // depends on epsilon alone, about 100 for 0.01.
    const float variance = running[c] / static_cast<float>(rows);
    if (auto ok = check_stage("scaler_calibrate_variance", variance); !ok) return ok;
    const float stddev = std::sqrt(variance);
    if (auto ok = check_stage("scaler_calibrate_stddev", stddev); !ok) return ok;
    const float denom = stddev + epsilon;
    if (auto ok = check_stage("scaler_calibrate_denom", denom); !ok) return ok;
    // A constant column with epsilon 0 has denominator 0 and gets gain 1.0 instead of infinity.
    // The bound also catches subnormal denominators, whose reciprocal may overflow.
    gain[c] = denom <= std::numeric_limits<float>::min() ? 1.0f : 1.0f / denom;
    if (auto ok = check_stage("scaler_calibrate_gain", gain[c]); !ok) return ok;
  }
  auto next = Tensor::from_vec(1, cols, std::move(gain));
  if (!next) return fail(next.error());
  // From here on the layer changes. The load comes first because it can fail; the accumulators are
  // cleared after it, since their gradients were gathered under the old gain, and the baseline
  // must read the gain after the load.
  if (auto ok = gain_.load_value(*next); !ok) return ok;
  gain_.zero_accumulators();
  baseline_ = gain_.value();
  return {};
}

// ---------------------------------------------------------------- ZSpaceMixer

Result<ZSpaceMixer> ZSpaceMixer::create(const std::string& name, std::size_t features) {
  auto gate = ones_row(features);
  if (!gate) return fail(gate.error());
  return ZSpaceMixer(Parameter(name, std::move(*gate)));
}

// No finiteness test is made here, so a NaN in the input or the gate can reach the output where
// Scaler would return an error.
Result<Tensor> ZSpaceMixer::forward(const Tensor& input) const {
  const Tensor& g = weight_.value();
  if (input.cols() != g.cols()) return fail(TensorError::shape_mismatch(g.shape(), {1, input.cols()}));
  const tensor::TensorBackend backend = tensor_util_backend(element_count(input));
  auto out = tensor::mul_row_with_backend(input, g.data(), backend);
  if (!out) return out;
  emit_gain_events("zspace_mixer_forward", input.rows(), input.cols(), false,
                   GainMetadata{input.rows(), input.cols(), false, tensor::tensor_backend_label(backend),
                                std::nullopt, std::nullopt},
                   false);
  return out;
}

// The column count is tested before the gradient's shape, the reverse of Scaler::backward, so a
// call wrong in both ways reports a different error there.
Result<Tensor> ZSpaceMixer::backward(const Tensor& input, const Tensor& grad_output) {
  const Tensor& g = weight_.value();
  const std::size_t rows = input.rows(), cols = input.cols();
  if (cols != g.cols()) return fail(TensorError::shape_mismatch(g.shape(), {1, cols}));
  if (input.shape() != grad_output.shape())
    return fail(TensorError::shape_mismatch(input.shape(), grad_output.shape()));
  // As in Scaler, an empty batch returns before the division by rows and gives the gate no
  // gradient.
  if (rows == 0) {
    auto zeros = Tensor::zeros(0, cols);
    if (!zeros) return zeros;
    emit_gain_events("zspace_mixer_backward", rows, cols, true,
                     GainMetadata{rows, cols, true, std::nullopt, std::nullopt, std::nullopt}, false);
    return zeros;
  }
  const tensor::TensorBackend backend = tensor_util_backend(element_count(input));
  const float scale = 1.0f / static_cast<float>(rows);
  auto grad_gate = column_mean_of_product(grad_output, input, backend, scale);
  if (!grad_gate) return fail(grad_gate.error());
  if (auto ok = weight_.accumulate(*grad_gate); !ok) return fail(ok.error());
  // The gate is read after the accumulate above, so this order relies on accumulate leaving the
  // parameter's value alone.
  const std::vector<float> gate(g.data().begin(), g.data().end());
  auto grad_input = tensor::mul_row_with_backend(grad_output, gate, backend);
  if (!grad_input) return grad_input;
  const char* label = tensor::tensor_backend_label(backend);
  emit_gain_events("zspace_mixer_backward", rows, cols, true, GainMetadata{rows, cols, true, label, label, scale},
                   false);
  return grad_input;
}

Status ZSpaceMixer::visit_parameters(const ParameterVisitor& visit) const { return visit(weight_); }
Status ZSpaceMixer::visit_parameters_mut(const ParameterVisitorMut& visit) { return visit(weight_); }

}  // namespace qn::nn
