/*
 * Presents the tensors of a relativity model as one flat 1 x total row that can be trained. create
 * splits the model's bundle into block metric, gauge field, scalar moduli and an optional warp,
 * and stores each as a learnable Parameter or, apart from the block metric, possibly as a fixed
 * tensor. forward joins the segments in that order, and backward walks the same order to hand each
 * Parameter its part of the gradient, so the two must change together. The input's values play no
 * part; its shape is used for the events and for the zero gradient returned.
 */
#include "nn/layers/zrelativity_module.h"

#include <cmath>
#include <vector>

#include "nn/events/nn_events.h"
#include "tensor/observe.h"

namespace qn::nn {

using tensor::MetaValue;
using tensor::Tensor;
using tensor::TensorError;

namespace {

// Counts a segment's values whether it is learned or fixed. 0 means neither is held, which is how
// create leaves a model without a warp.
std::size_t len_of(const std::optional<Parameter>& p, const std::optional<Tensor>& fixed) {
  if (p) return p->value().rows() * p->value().cols();
  if (fixed) return fixed->rows() * fixed->cols();
  return 0;
}

// Finite and non-finite counts, mean |x| of the finite values (f64 sum) and
// their largest |x| (from 0).
struct ValueFigures {
  std::uint64_t finite = 0;
  std::uint64_t non_finite = 0;
  float abs_mean = 0.0f;
  float abs_max = 0.0f;
};

// For {3, -1, NaN} this gives 2 finite, 1 non-finite, mean 2 and maximum 3. Non-finite values are
// kept out of the sum, since a single NaN would turn the mean into NaN.
ValueFigures figures_of(std::span<const float> values) {
  ValueFigures f;
  double sum = 0.0;
  for (float v : values) {
    if (std::isfinite(v)) {
      ++f.finite;
      const float a = std::fabs(v);
      sum += a;
      if (a > f.abs_max) f.abs_max = a;
    } else {
      ++f.non_finite;
    }
  }
  // With no finite value the mean stays 0 instead of becoming 0 / 0.
  if (f.finite > 0) f.abs_mean = static_cast<float>(sum / static_cast<double>(f.finite));
  return f;
}

// Shared by the forward and backward payloads so that both carry the same keys; `kind` tells them
// apart. The four lengths include fixed segments, while learnable_segments counts Parameters only.
void put_module_facts(MetaValue& d, const ZRelativityModule& m, const char* kind) {
  const theory::ZRelativityModel& model = m.model();
  d.put_str("backend", "parameter_adapter");
  d.put_str("requested_backend", "host");
  d.put_str("kind", kind);
  d.put_str("host_backend", "cpu");
  d.put_uint("parameter_dimension", m.parameter_dimension());
  d.put_uint("total_dim", model.total_dimension());
  d.put_uint("internal_dim", model.internal_dimension());
  d.put_uint("learnable_segments", m.learnable_segments());
  d.put_bool("learnable_warp", model.learnable_warp());
  d.put_bool("learnable_mixed", model.learnable_mixed());
  d.put_bool("learnable_internal", model.learnable_internal());
  d.put_uint("block_len", m.block_len());
  d.put_uint("gauge_len", m.gauge_len());
  d.put_uint("scalar_len", m.scalar_len());
  d.put_uint("warp_len", m.warp_len());
}

// Must pick its source as len_of does, or the row would not match total_. If neither is held the
// span is empty and nothing is added.
void append(std::vector<float>& out, const std::optional<Parameter>& p, const std::optional<Tensor>& fixed) {
  std::span<const float> v;
  if (p) v = p->value().data();
  else if (fixed) v = fixed->data();
  out.insert(out.end(), v.begin(), v.end());
}

}  // namespace

tensor::Result<ZRelativityModule> ZRelativityModule::create(theory::ZRelativityModel model) {
  auto bundle = model.tensor_bundle();
  if (!bundle) return std::unexpected(bundle.error());
  // The flags are read before the model is moved into the module below, since a moved-from model
  // can't be relied on to keep them.
  const bool mixed = model.learnable_mixed();
  const bool internal = model.learnable_internal();
  const bool warp = model.learnable_warp();
  ZRelativityModule m(std::move(model), Parameter("block_metric", std::move(bundle->block_metric)));
  // Each segment goes to exactly one of its two members and the other stays empty. len_of, append
  // and backward depend on this to tell learned from fixed.
  if (mixed) m.gauge_field_.emplace("gauge_field", std::move(bundle->gauge_field));
  else m.fixed_gauge_ = std::move(bundle->gauge_field);
  if (internal) m.scalar_moduli_.emplace("scalar_moduli", std::move(bundle->scalar_moduli));
  else m.fixed_scalar_ = std::move(bundle->scalar_moduli);
  // A bundle without a warp leaves both warp members empty, even if the model's learnable_warp
  // flag is set.
  if (bundle->warp) {
    if (warp) m.warp_factor_.emplace("warp_factor", std::move(*bundle->warp));
    else m.fixed_warp_ = std::move(*bundle->warp);
  }
  // The sum can be taken only after the segments are placed. It is stored once and used by forward
  // and backward, so the shapes must stay fixed afterwards. Segments of 16, 8 and 4 values without
  // a warp give 28.
  m.total_ = m.block_len() + m.gauge_len() + m.scalar_len() + m.warp_len();
  return m;
}

std::size_t ZRelativityModule::block_len() const {
  return block_metric_.value().rows() * block_metric_.value().cols();
}
std::size_t ZRelativityModule::gauge_len() const { return len_of(gauge_field_, fixed_gauge_); }
std::size_t ZRelativityModule::scalar_len() const { return len_of(scalar_moduli_, fixed_scalar_); }
std::size_t ZRelativityModule::warp_len() const { return len_of(warp_factor_, fixed_warp_); }

// The leading 1 is the block metric, which is a Parameter whatever the model's flags say; the
// result runs from 1 to 4.
std::size_t ZRelativityModule::learnable_segments() const {
  return 1 + (gauge_field_ ? 1 : 0) + (scalar_moduli_ ? 1 : 0) + (warp_factor_ ? 1 : 0);
}

tensor::Result<Tensor> ZRelativityModule::forward(const Tensor& input) const {
  std::vector<float> row;
  row.reserve(total_);
  std::span<const float> block = block_metric_.value().data();
  row.insert(row.end(), block.begin(), block.end());
  append(row, gauge_field_, fixed_gauge_);
  append(row, scalar_moduli_, fixed_scalar_);
  append(row, warp_factor_, fixed_warp_);
  auto out = Tensor::from_vec(1, total_, std::move(row));
  if (!out) return out;
  tensor::emit_op_event("zrelativity_module_forward", {input.rows(), input.cols()}, {1, total_});
  emit_zrelativity_module_forward_metadata("zrelativity_module_forward",
                                           {*this, input.rows(), input.cols(), out->data()});
  return out;
}

// Cuts the gradient row by a running offset. With lengths 16, 8 and 4 and a fixed gauge field, the
// block metric takes values 0 to 15, the offset skips to 24, and the scalar moduli take 24 to 27.
tensor::Result<Tensor> ZRelativityModule::backward(const Tensor& input, const Tensor& grad_output) {
  if (grad_output.rows() != 1 || grad_output.cols() != total_)
    return std::unexpected(TensorError::shape_mismatch(grad_output.shape(), {1, total_}));
  std::span<const float> g = grad_output.data();
  std::size_t offset = 0;
  // Reshapes the next r * c values to the parameter's own shape before accumulating them, and
  // moves the shared offset on for the following segment.
  auto feed = [&](Parameter& p) -> tensor::Status {
    const std::size_t r = p.value().rows(), c = p.value().cols();
    auto slice = Tensor::from_span(r, c, g.subspan(offset, r * c));
    offset += r * c;
    if (!slice) return std::unexpected(slice.error());
    return p.accumulate(*slice);
  };
  auto segment = [&](std::optional<Parameter>& p, const std::optional<Tensor>& fixed) -> tensor::Status {
    if (p) return feed(*p);
    // A fixed segment learns nothing but still occupies its place in the row. Without this step
    // the next Parameter would receive the fixed segment's gradient.
    if (fixed) offset += fixed->rows() * fixed->cols();
    return {};
  };
  if (auto s = feed(block_metric_); !s) return std::unexpected(s.error());
  if (auto s = segment(gauge_field_, fixed_gauge_); !s) return std::unexpected(s.error());
  if (auto s = segment(scalar_moduli_, fixed_scalar_); !s) return std::unexpected(s.error());
  if (auto s = segment(warp_factor_, fixed_warp_); !s) return std::unexpected(s.error());
  // The output does not depend on the input, so its gradient is zero everywhere, in the input's
  // shape.
  auto grad_input = Tensor::zeros(input.rows(), input.cols());
  if (!grad_input) return grad_input;
  tensor::emit_op_event("zrelativity_module_backward", {1, total_}, {input.rows(), input.cols()});
  emit_zrelativity_module_backward_metadata("zrelativity_module_backward", {*this, input.rows(), input.cols(), g});
  return grad_input;
}

// Visits in the order of the output row, leaves out fixed segments and stops at the first failing
// visit.
tensor::Status ZRelativityModule::visit_parameters(const ParameterVisitor& visit) const {
  if (auto s = visit(block_metric_); !s) return s;
  for (const std::optional<Parameter>* p : {&gauge_field_, &scalar_moduli_, &warp_factor_}) {
    if (*p) {
      if (auto s = visit(**p); !s) return s;
    }
  }
  return {};
}

// Keeps the same order as the const version, so that visitors matching parameters by position
// agree between the two.
tensor::Status ZRelativityModule::visit_parameters_mut(const ParameterVisitorMut& visit) {
  if (auto s = visit(block_metric_); !s) return s;
  for (std::optional<Parameter>* p : {&gauge_field_, &scalar_moduli_, &warp_factor_}) {
    if (*p) {
      if (auto s = visit(**p); !s) return s;
    }
  }
  return {};
}

void emit_zrelativity_module_forward_metadata(std::string_view op_name, const ZRelativityModuleForwardFacts& facts) {
  tensor::emit_op_metadata(op_name, [&] {
    const ZRelativityModule& m = facts.module;
    const ValueFigures fig = figures_of(facts.output);
    MetaValue d = MetaValue::object();
    put_module_facts(d, m, "qn_nn_zrelativity_module_forward");
    d.put_uint("input_rows", facts.input_rows);
    d.put_uint("input_cols", facts.input_cols);
    d.put_uint("output_rows", 1);
    d.put_uint("output_cols", m.parameter_dimension());
    d.put_bool("has_warp", m.has_warp());
    d.put_uint("value_finite", fig.finite);
    d.put_uint("value_non_finite", fig.non_finite);
    d.put_f32("value_abs_mean", fig.abs_mean);
    d.put_f32("value_abs_max", fig.abs_max);
    return d;
  });
}

void emit_zrelativity_module_backward_metadata(std::string_view op_name,
                                               const ZRelativityModuleBackwardFacts& facts) {
  tensor::emit_op_metadata(op_name, [&] {
    const ZRelativityModule& m = facts.module;
    // The figures describe the whole incoming row, including the parts that belong to fixed
    // segments. The input gradient is reported by shape only, as its values are all zero.
    const ValueFigures fig = figures_of(facts.grad_output);
    MetaValue d = MetaValue::object();
    put_module_facts(d, m, "qn_nn_zrelativity_module_backward");
    d.put_uint("input_rows", facts.input_rows);
    d.put_uint("input_cols", facts.input_cols);
    d.put_uint("grad_output_rows", 1);
    d.put_uint("grad_output_cols", m.parameter_dimension());
    d.put_uint("grad_input_rows", facts.input_rows);
    d.put_uint("grad_input_cols", facts.input_cols);
    d.put_uint("grad_finite", fig.finite);
    d.put_uint("grad_non_finite", fig.non_finite);
    d.put_f32("grad_abs_mean", fig.abs_mean);
    d.put_f32("grad_abs_max", fig.abs_max);
    return d;
  });
}

}  // namespace qn::nn
