/*
 * Runs a gated recurrence over a batch of flattened sequences and replays it in reverse to produce
 * gradients. The forward pass starts from the broadcast anchor, carries the state through the
 * steps and stores what the reverse pass needs in one cache cell. The backward pass copies that
 * record, carries a state gradient from the last step to the first, and adds batch-averaged
 * gradients to six parameters before it empties the cell. Both passes repair their tensors through
 * the same saturation source and stop at the first error. A forward pass has to succeed before a
 * backward pass can run.
 */
#include "nn/layers/recurrent/vellix_rnn.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nn/module/execution.h"
#include "nn/module/initializers.h"
#include "tensor/elementwise.h"
#include "tensor/layout_ops.h"
#include "tensor/matmul.h"
#include "tensor/reduce.h"
#include "util/panic.h"

namespace qn::nn {

using tensor::fail;
using tensor::Result;
using tensor::Status;
using tensor::Tensor;
using tensor::TensorError;

namespace {

constexpr float kClamp = 1000000.0f;

// Repairs first and scans second, so without a topos the scan cannot fail: the fallback leaves
// only finite values. The error therefore reports values that are still non-finite after a topos
// has saturated them.
Status sanitize_and_check(const char* label, Tensor& t, const pure::OpenCartesianTopos* topos) {
  auto values = t.data_mut();
  vellix_sanitize_values(values, topos);
  for (float v : values)
    if (!std::isfinite(v)) return fail(TensorError::non_finite_value(label, v));
  return {};
}

// Checks without repairing. It is meant for data from the caller, where a NaN has to surface as an
// error and not be turned quietly into 0.
Status first_non_finite(const char* label, std::span<const float> values) {
  for (float v : values)
    if (!std::isfinite(v)) return fail(TensorError::non_finite_value(label, v));
  return {};
}

template <class F>
Result<Tensor> map_values(const Tensor& t, F f) {
  std::vector<float> out(t.data().begin(), t.data().end());
  for (float& v : out) v = f(v);
  return Tensor::from_vec(t.rows(), t.cols(), std::move(out));
}

tensor::TensorBackend route(const Tensor& t) { return tensor_util_backend(t.rows() * t.cols()); }
tensor::MatmulBackend prepacked_hint() { return matmul_hint_backend(ExecutionContext::prepacked_matmul_hint()); }
tensor::MatmulBackend transpose_hint() {
  return matmul_hint_backend(static_cast<std::uint8_t>(ExecutionContext::lhs_transpose_hint() & 0xffu));
}

// Cuts each row of 2n values into its first and last n. With n = 2, the row [1 2 3 4] gives [1 2]
// on the left and [3 4] on the right.
Result<std::pair<Tensor, Tensor>> split_columns(const Tensor& t, std::size_t n) {
  if (t.cols() != 2 * n) return fail(TensorError::shape_mismatch(t.shape(), {t.rows(), 2 * n}));
  std::vector<float> left(t.rows() * n), right(t.rows() * n);
  const auto v = t.data();
  for (std::size_t r = 0; r < t.rows(); ++r) {
    std::copy_n(v.begin() + r * 2 * n, n, left.begin() + r * n);
    std::copy_n(v.begin() + r * 2 * n + n, n, right.begin() + r * n);
  }
  auto l = Tensor::from_vec(t.rows(), n, std::move(left));
  if (!l) return fail(l.error());
  auto rt = Tensor::from_vec(t.rows(), n, std::move(right));
  if (!rt) return fail(rt.error());
  return std::pair<Tensor, Tensor>(std::move(*l), std::move(*rt));
}

// Inverse of split_columns: the backward pass uses it to put the drive and reset gradients back in
// the column order of the combined projection.
Result<Tensor> concat_columns(const Tensor& a, const Tensor& b) {
  if (a.shape() != b.shape()) return fail(TensorError::shape_mismatch(a.shape(), b.shape()));
  const std::size_t n = a.cols();
  std::vector<float> out(a.rows() * 2 * n);
  for (std::size_t r = 0; r < a.rows(); ++r) {
    std::copy_n(a.data().begin() + r * n, n, out.begin() + r * 2 * n);
    std::copy_n(b.data().begin() + r * n, n, out.begin() + r * 2 * n + n);
  }
  return Tensor::from_vec(a.rows(), 2 * n, std::move(out));
}

// Collapses the batch into one row. A row that was broadcast over the batch receives the sum of
// the gradients of its copies, so the anchor and both biases use this.
Result<Tensor> column_sums(const Tensor& t) {
  auto sums = tensor::sum_axis0_with_backend(t, route(t));
  if (!sums) return fail(sums.error());
  return Tensor::from_vec(1, t.cols(), std::move(*sums));
}

}  // namespace

void vellix_sanitize_values(std::span<float> values, const pure::OpenCartesianTopos* topos) {
  if (topos) {
    topos->saturate_slice(values);
    return;
  }
  // Finiteness is tested before the clamp, so an infinity becomes 0 and not the bound: 3e6 gives
  // 1e6, while -inf gives 0.
  for (float& v : values) v = std::isfinite(v) ? std::min(std::max(v, -kClamp), kClamp) : 0.0f;
}

// Marks the cache cell taken for the guard's lifetime; taking it twice panics.
class VellixRnn::CellGuard {
 public:
  explicit CellGuard(const VellixRnn& layer) : layer_(layer) {
    if (layer_.cache_held_) qn::panic("vellix_rnn cache cell taken while already held");
    layer_.cache_held_ = true;
  }
  // Releasing in the destructor covers early returns too, such as the empty-cache failure in
  // backward, which leaves while the cell is held.
  ~CellGuard() { layer_.cache_held_ = false; }
  CellGuard(const CellGuard&) = delete;
  CellGuard& operator=(const CellGuard&) = delete;

 private:
  const VellixRnn& layer_;
};

bool VellixRnn::has_cache() const {
  CellGuard hold(*this);
  return cache_.has_value();
}

Result<VellixRnn> VellixRnn::create(const std::string& name, std::size_t input_dim, std::size_t hidden_dim,
                                    std::size_t steps) {
  if (input_dim == 0 || hidden_dim == 0 || steps == 0)
    return fail(TensorError::invalid_dimensions(std::max<std::size_t>(input_dim, 1),
                                                std::max<std::size_t>(hidden_dim, 1)));
  float input_state = 0.0027f;
  // The input and state kernels are both 2 * hidden_dim wide, so their products can be added and
  // then split into the drive and reset halves. The phase kernel feeds only the gate and is
  // hidden_dim wide.
  auto ik = init_vellix_rnn_input_kernel(input_dim, 2 * hidden_dim, input_state);
  if (!ik) return fail(ik.error());
  float state_state = 0.0013f;
  auto sk = init_vellix_rnn_state_kernel(hidden_dim, 2 * hidden_dim, state_state);
  if (!sk) return fail(sk.error());
  auto pk = init_vellix_rnn_phase_kernel(hidden_dim, hidden_dim);
  if (!pk) return fail(pk.error());
  auto b = Tensor::zeros(1, 2 * hidden_dim);
  if (!b) return fail(b.error());
  auto pb = Tensor::zeros(1, hidden_dim);
  if (!pb) return fail(pb.error());
  auto a = init_vellix_rnn_anchor(1, hidden_dim);
  if (!a) return fail(a.error());
  return VellixRnn(Parameter(name + "::input_kernel", std::move(*ik)),
                   Parameter(name + "::state_kernel", std::move(*sk)),
                   Parameter(name + "::phase_kernel", std::move(*pk)), Parameter(name + "::bias", std::move(*b)),
                   Parameter(name + "::phase_bias", std::move(*pb)), Parameter(name + "::anchor", std::move(*a)),
                   input_dim, hidden_dim, steps);
}

// Returned by value, so each pass keeps the result in a local and points `topos` at it. That local
// must outlive every check in the pass.
std::optional<pure::OpenCartesianTopos> VellixRnn::saturation_source() const {
  if (anchor_.hypergrad()) return anchor_.hypergrad()->topos();
  return std::nullopt;
}

// Expects a variable named `topos` in the enclosing scope, rewrites `t` in place and returns from
// the enclosing function on failure. Later operations therefore see the repaired values.
#define QN_CHECK(label, t)                                                    \
  do {                                                                        \
    if (auto ok_ = sanitize_and_check(label, t, topos); !ok_) return fail(ok_.error()); \
  } while (0)
// Expands to two statements and declares `var` in the current scope, so it cannot be the body of
// an unbraced if or loop, and a name can be reused only inside a new block.
#define QN_TRY(var, expr)        \
  auto var = (expr);             \
  if (!var) return fail(var.error())

Result<Tensor> VellixRnn::forward(const Tensor& x) const {
  const std::size_t b = x.rows(), h_dim = hidden_dim_, i_dim = input_dim_, t_dim = steps_;
  // steps x input_dim values per row; the step count allocates nothing, so the
  // product may pass 64 bits, and then no column count matches it.
  std::size_t width = 0;
  const bool wraps = __builtin_mul_overflow(t_dim, i_dim, &width);
  if (wraps) width = std::numeric_limits<std::size_t>::max();
  if (wraps || x.cols() != width) return fail(TensorError::shape_mismatch(x.shape(), {b, width}));
  {
    // Emptied before any computation, so a pass that fails further down cannot leave an older
    // sequence's record for backward to consume.
    CellGuard hold(*this);
    cache_.reset();
  }
  const auto source = saturation_source();
  const pure::OpenCartesianTopos* topos = source ? &*source : nullptr;
  const Tensor& anchor = anchor_.value();
  if (anchor.rows() != 1) return fail(TensorError::shape_mismatch(anchor.shape(), {1, anchor.cols()}));
  // Repeats the single anchor row b times so that it can be multiplied elementwise with
  // batch-shaped tensors.
  std::vector<float> broadcast;
  broadcast.reserve(b * anchor.cols());
  for (std::size_t r = 0; r < b; ++r) broadcast.insert(broadcast.end(), anchor.data().begin(), anchor.data().end());
  QN_TRY(a_b, Tensor::from_vec(b, anchor.cols(), std::move(broadcast)));
  QN_CHECK("vellix_rnn_anchor", *a_b);
  Tensor h = *a_b;
  QN_CHECK("vellix_rnn_state_initial", h);
  // Tests the raw input, because the per-step repair below works on copied slices and would hide a
  // NaN as 0.
  if (auto ok = first_non_finite("vellix_rnn_input", x.data()); !ok) return fail(ok.error());
  // The packed kernels are fetched once and reused at each step, since the parameters do not
  // change during the pass.
  QN_TRY(p_in, input_kernel_.packed_value());
  QN_TRY(p_state, state_kernel_.packed_value());
  QN_TRY(p_phase, phase_kernel_.packed_value());
  std::vector<VellixRnnStep> entries;
  entries.reserve(t_dim);
  const auto xv = x.data();
  for (std::size_t t = 0; t < t_dim; ++t) {
    QN_CHECK("vellix_rnn_state_loop", h);
    std::vector<float> slice(b * i_dim);
    for (std::size_t r = 0; r < b; ++r)
      std::copy_n(xv.begin() + r * t_dim * i_dim + t * i_dim, i_dim, slice.begin() + r * i_dim);
    QN_TRY(xt, Tensor::from_vec(b, i_dim, std::move(slice)));
    QN_CHECK("vellix_rnn_input_step", *xt);
    QN_TRY(in_proj, tensor::matmul_prepacked(*xt, *p_in, prepacked_hint()));
    QN_CHECK("vellix_rnn_input_proj", *in_proj);
    QN_TRY(st_proj, tensor::matmul_prepacked(h, *p_state, prepacked_hint()));
    QN_CHECK("vellix_rnn_state_proj", *st_proj);
    QN_TRY(combined, tensor::add_with_backend(*in_proj, *st_proj, route(*in_proj)));
    if (auto ok = tensor::add_row_inplace_with_backend(*combined, bias_.value().data(), route(*combined)); !ok)
      return fail(ok.error());
    QN_CHECK("vellix_rnn_combined", *combined);
    QN_TRY(halves, split_columns(*combined, h_dim));
    // These are references into `halves`, so the repairs below act on the halves themselves and
    // both names end with the iteration.
    Tensor& drive_pre = halves->first;
    Tensor& reset_pre = halves->second;
    QN_CHECK("vellix_rnn_drive_pre", drive_pre);
    QN_CHECK("vellix_rnn_reset_pre", reset_pre);
    QN_TRY(d, map_values(drive_pre, [](float v) { return std::tanh(v); }));
    QN_CHECK("vellix_rnn_drive_act", *d);
    QN_TRY(phase, tensor::matmul_prepacked(h, *p_phase, prepacked_hint()));
    QN_CHECK("vellix_rnn_state_phase", *phase);
    // The reset half is used twice, raw here as part of the gate input and through tanh in the
    // anchor mix. Backward has to add the gradients of both uses.
    QN_TRY(gate_pre, tensor::add_with_backend(*phase, reset_pre, route(*phase)));
    if (auto ok = tensor::add_row_inplace_with_backend(*gate_pre, phase_bias_.value().data(), route(*gate_pre)); !ok)
      return fail(ok.error());
    QN_CHECK("vellix_rnn_gate_pre", *gate_pre);
    // Large negative inputs are harmless to finiteness: at -1e6 the exponential overflows to
    // infinity and the quotient is exactly 0, not NaN.
    QN_TRY(g, map_values(*gate_pre, [](float v) { return 1.0f / (1.0f + std::exp(-v)); }));
    QN_CHECK("vellix_rnn_gate", *g);
    QN_TRY(om, map_values(*g, [](float v) { return 1.0f - v; }));
    QN_CHECK("vellix_rnn_one_minus", *om);
    // For one unit with state 2, drive 0.5, gate 0.75, anchor 1 and reset tanh -0.2, retained is
    // 1.5, injected is 0.125 and the anchor mix is -0.2, so the next state is 1.425.
    QN_TRY(retained, tensor::hadamard_with_backend(h, *g, route(h)));
    QN_CHECK("vellix_rnn_retained", *retained);
    QN_TRY(injected, tensor::hadamard_with_backend(*d, *om, route(*d)));
    QN_CHECK("vellix_rnn_injected", *injected);
    QN_TRY(r, map_values(reset_pre, [](float v) { return std::tanh(v); }));
    QN_CHECK("vellix_rnn_reset_tanh", *r);
    // The mix is added outside the gate's weighted average, so even a gate of 1 does not freeze
    // the state; one step can shift a unit by up to the size of its anchor value.
    QN_TRY(mix, tensor::hadamard_with_backend(*a_b, *r, route(*a_b)));
    QN_CHECK("vellix_rnn_anchor_mix", *mix);
    QN_TRY(pre_anchor, tensor::add_with_backend(*retained, *injected, route(*retained)));
    QN_CHECK("vellix_rnn_state_pre_anchor", *pre_anchor);
    QN_TRY(next, tensor::add_with_backend(*pre_anchor, *mix, route(*pre_anchor)));
    QN_CHECK("vellix_rnn_state_post_anchor", *next);
    // Records the state that entered the step, not the one it produced, because the kernel
    // gradients need the entering state. It must be stored before `h` is overwritten on the next
    // line.
    entries.push_back(VellixRnnStep{std::move(*xt), h, std::move(*d), std::move(*r), std::move(*g), *a_b});
    h = std::move(*next);
  }
  QN_CHECK("vellix_rnn_state_final", h);
  Tensor out = h;
  QN_CHECK("vellix_rnn_output", out);
  {
    CellGuard hold(*this);
    // Stored only after the output has passed its check, with the dimensions backward uses to
    // validate the incoming gradient.
    cache_ = VellixRnnCache{std::move(entries), b, t_dim, i_dim, h_dim};
  }
  return out;
}

Result<Tensor> VellixRnn::backward(const Tensor& /*input*/, const Tensor& grad_output) {
  std::vector<VellixRnnStep> entries;
  std::size_t b = 0, t_dim = 0, i_dim = 0, h_dim = 0;
  {
    CellGuard hold(*this);
    if (!cache_) return fail(TensorError::empty_input("vellix_rnn_cache"));
    // Copied and not moved out, so a backward pass that fails later still leaves the record in the
    // cell.
    entries = cache_->entries;
    b = cache_->batch, t_dim = cache_->steps, i_dim = cache_->input_dim, h_dim = cache_->hidden_dim;
  }
  if (grad_output.rows() != b || grad_output.cols() != h_dim)
    return fail(TensorError::shape_mismatch(grad_output.shape(), {b, h_dim}));
  // An empty batch leaves here, ahead of the division by b, and adds nothing to the parameters.
  if (b == 0) return Tensor::zeros(0, i_dim * t_dim);
  const auto source = saturation_source();
  const pure::OpenCartesianTopos* topos = source ? &*source : nullptr;
  Tensor delta = grad_output;
  QN_CHECK("vellix_rnn_grad_state_init", delta);
  // Looks at the caller's gradient and not at `delta`, whose non-finite values may already have
  // been repaired.
  if (auto ok = first_non_finite("vellix_rnn_grad_output", grad_output.data()); !ok) return fail(ok.error());
  QN_TRY(pt_in, input_kernel_.packed_transpose());
  QN_TRY(pt_state, state_kernel_.packed_transpose());
  QN_TRY(pt_phase, phase_kernel_.packed_transpose());
  std::vector<float> grad_input(b * t_dim * i_dim, 0.0f);
  QN_TRY(acc_ik, Tensor::zeros(i_dim, 2 * h_dim));
  QN_TRY(acc_sk, Tensor::zeros(h_dim, 2 * h_dim));
  QN_TRY(acc_pk, Tensor::zeros(h_dim, h_dim));
  QN_TRY(acc_b, Tensor::zeros(1, 2 * h_dim));
  QN_TRY(acc_pb, Tensor::zeros(1, h_dim));
  QN_TRY(acc_a, Tensor::zeros(1, h_dim));
  auto add_into = [](Tensor& acc, const Tensor& step) { return tensor::add_scaled_with_backend(acc, step, route(acc), 1.0f); };
  // Derivative of tanh written in terms of its stored output, so the pre-activation need not be
  // cached: an output of 0.6 gives 1 - 0.36 = 0.64.
  auto square_complement = [](const Tensor& t) { return map_values(t, [](float v) { return 1.0f - v * v; }); };
  // The test decrements before the body runs, so 3 steps are visited as 2, 1, 0 and the unsigned
  // index never has to go below zero inside the loop.
  for (std::size_t t = t_dim; t-- > 0;) {
    const VellixRnnStep& e = entries[t];
    QN_TRY(om, map_values(e.gate, [](float v) { return 1.0f - v; }));
    QN_CHECK("vellix_rnn_one_minus_back", *om);
    // The next state is a plain sum of retained, injected and anchor mix, so each term receives
    // the whole of `delta`.
    Tensor d_ret = delta;
    QN_CHECK("vellix_rnn_grad_retained", d_ret);
    Tensor d_inj = delta;
    QN_CHECK("vellix_rnn_grad_injected", d_inj);
    Tensor d_mix = delta;
    QN_CHECK("vellix_rnn_grad_anchor_mix", d_mix);
    // Product rule for state * gate: the state's gradient is scaled by the gate, and the gate's
    // gradient by the state.
    QN_TRY(dh_ret, tensor::hadamard_with_backend(d_ret, e.gate, route(d_ret)));
    QN_CHECK("vellix_rnn_grad_state_from_retained", *dh_ret);
    QN_TRY(dg_ret, tensor::hadamard_with_backend(d_ret, e.state, route(d_ret)));
    QN_CHECK("vellix_rnn_grad_gate_retained", *dg_ret);
    QN_TRY(dd, tensor::hadamard_with_backend(d_inj, *om, route(d_inj)));
    QN_CHECK("vellix_rnn_grad_drive_act", *dd);
    QN_TRY(dom, tensor::hadamard_with_backend(d_inj, e.drive_act, route(d_inj)));
    QN_CHECK("vellix_rnn_grad_one_minus", *dom);
    // The injected term uses 1 - gate, so its gradient changes sign on the way back to the gate.
    QN_TRY(dg_inj, tensor::scale_with_backend(*dom, route(*dom), -1.0f));
    QN_CHECK("vellix_rnn_grad_gate_injected", *dg_inj);
    QN_TRY(da, tensor::hadamard_with_backend(d_mix, e.reset_tanh, route(d_mix)));
    QN_CHECK("vellix_rnn_grad_anchor_broadcast", *da);
    QN_TRY(dr, tensor::hadamard_with_backend(d_mix, e.anchor, route(d_mix)));
    QN_CHECK("vellix_rnn_grad_reset_tanh", *dr);
    QN_TRY(a_step, column_sums(*da));
    QN_CHECK("vellix_rnn_grad_anchor_step", *a_step);
    if (auto ok = add_into(*acc_a, *a_step); !ok) return fail(ok.error());
    QN_CHECK("vellix_rnn_grad_anchor_total", *acc_a);
    QN_TRY(one_d2, square_complement(e.drive_act));
    QN_TRY(dd_pre, tensor::hadamard_with_backend(*one_d2, *dd, route(*one_d2)));
    QN_CHECK("vellix_rnn_grad_drive_pre", *dd_pre);
    QN_TRY(one_r2, square_complement(e.reset_tanh));
    QN_TRY(dr_anchor, tensor::hadamard_with_backend(*one_r2, *dr, route(*one_r2)));
    QN_CHECK("vellix_rnn_grad_reset_from_anchor", *dr_anchor);
    QN_TRY(dg, tensor::add_with_backend(*dg_ret, *dg_inj, route(*dg_ret)));
    QN_CHECK("vellix_rnn_grad_gate_total", *dg);
    // Sigmoid derivative from the stored gate, g * (1 - g): a gate of 0.75 gives 0.1875, and a
    // gate of exactly 0 or 1 passes no gradient.
    QN_TRY(g_om, tensor::hadamard_with_backend(e.gate, *om, route(e.gate)));
    QN_TRY(dg_pre, tensor::hadamard_with_backend(*g_om, *dg, route(e.gate)));
    QN_CHECK("vellix_rnn_grad_gate_pre", *dg_pre);
    // Joins the two uses of the reset half, the gate input and the anchor mix.
    QN_TRY(dr_pre, tensor::add_with_backend(*dg_pre, *dr_anchor, route(*dg_pre)));
    QN_CHECK("vellix_rnn_grad_reset_pre", *dr_pre);
    // The gate input is a sum of phase projection, reset half and phase bias, so its gradient
    // reaches the phase projection unchanged.
    Tensor dq = *dg_pre;
    QN_CHECK("vellix_rnn_grad_state_phase", dq);
    QN_TRY(dc, concat_columns(*dd_pre, *dr_pre));
    QN_CHECK("vellix_rnn_grad_combined", *dc);
    QN_TRY(b_step, column_sums(*dc));
    QN_CHECK("vellix_rnn_grad_bias_step", *b_step);
    if (auto ok = add_into(*acc_b, *b_step); !ok) return fail(ok.error());
    QN_CHECK("vellix_rnn_grad_bias", *acc_b);
    // Multiplying the B x 2H gradient by the transposed kernels takes it back to the step input,
    // and on the next product to the entering state.
    QN_TRY(dx, tensor::matmul_prepacked(*dc, *pt_in, prepacked_hint()));
    QN_CHECK("vellix_rnn_grad_input_proj", *dx);
    QN_TRY(dh_proj, tensor::matmul_prepacked(*dc, *pt_state, prepacked_hint()));
    QN_CHECK("vellix_rnn_grad_state_proj", *dh_proj);
    {
      QN_TRY(xt, tensor::transpose_with_backend(e.input, route(e.input)));
      QN_TRY(ik_step, tensor::matmul_with_backend(*xt, *dc, transpose_hint()));
      QN_CHECK("vellix_rnn_grad_input_kernel_step", *ik_step);
      if (auto ok = add_into(*acc_ik, *ik_step); !ok) return fail(ok.error());
      QN_CHECK("vellix_rnn_grad_input_kernel", *acc_ik);
    }
    {
      QN_TRY(ht, tensor::transpose_with_backend(e.state, route(e.state)));
      QN_TRY(sk_step, tensor::matmul_with_backend(*ht, *dc, transpose_hint()));
      QN_CHECK("vellix_rnn_grad_state_kernel_step", *sk_step);
      if (auto ok = add_into(*acc_sk, *sk_step); !ok) return fail(ok.error());
      QN_CHECK("vellix_rnn_grad_state_kernel", *acc_sk);
    }
    {
      QN_TRY(ht, tensor::transpose_with_backend(e.state, route(e.state)));
      QN_TRY(pk_step, tensor::matmul_with_backend(*ht, dq, transpose_hint()));
      QN_CHECK("vellix_rnn_grad_phase_kernel_step", *pk_step);
      if (auto ok = add_into(*acc_pk, *pk_step); !ok) return fail(ok.error());
      QN_CHECK("vellix_rnn_grad_phase_kernel", *acc_pk);
    }
    QN_TRY(pb_step, column_sums(dq));
    QN_CHECK("vellix_rnn_grad_phase_bias_step", *pb_step);
    if (auto ok = add_into(*acc_pb, *pb_step); !ok) return fail(ok.error());
    QN_CHECK("vellix_rnn_grad_phase_bias", *acc_pb);
    QN_TRY(dh_phase, tensor::matmul_prepacked(dq, *pt_phase, prepacked_hint()));
    QN_CHECK("vellix_rnn_grad_state_from_phase", *dh_phase);
    // The entering state was used in three places: the retained term, the state projection and the
    // phase projection. Its gradient is the sum of all three.
    Tensor next = std::move(*dh_ret);
    if (auto ok = add_into(next, *dh_proj); !ok) return fail(ok.error());
    if (auto ok = add_into(next, *dh_phase); !ok) return fail(ok.error());
    QN_CHECK("vellix_rnn_grad_state_before", next);
    const auto dxv = dx->data();
    // Writes to the same offsets the forward pass read, so the input gradient has the flattened
    // layout of the input.
    for (std::size_t r = 0; r < b; ++r)
      std::copy_n(dxv.begin() + r * i_dim, i_dim, grad_input.begin() + r * t_dim * i_dim + t * i_dim);
    delta = std::move(next);
  }
  // delta now holds the gradient of the initial state; it is dropped.
  const float inv_b = 1.0f / static_cast<float>(b);
  // `accs`, `finals` and `params` are paired by index and must keep the same order.
  Tensor* accs[] = {&*acc_ik, &*acc_sk, &*acc_pk, &*acc_b, &*acc_pb, &*acc_a};
  const char* finals[] = {"vellix_rnn_grad_input_kernel_final", "vellix_rnn_grad_state_kernel_final",
                          "vellix_rnn_grad_phase_kernel_final", "vellix_rnn_grad_bias_final",
                          "vellix_rnn_grad_phase_bias_final",   "vellix_rnn_grad_anchor_final"};
  std::vector<Tensor> grads;
  grads.reserve(6);
  for (std::size_t k = 0; k < 6; ++k) {
    QN_CHECK(finals[k], *accs[k]);
    // Parameter gradients become batch means, so a sum of 2 over 4 rows is accumulated as 0.5. The
    // returned input gradient is not divided.
    QN_TRY(scaled, tensor::scale_with_backend(*accs[k], route(*accs[k]), inv_b));
    grads.push_back(std::move(*scaled));
  }
  vellix_sanitize_values(grad_input, topos);
  if (auto ok = first_non_finite("vellix_rnn_grad_input", grad_input); !ok) return fail(ok.error());
  QN_TRY(gin, Tensor::from_vec(b, t_dim * i_dim, std::move(grad_input)));
  // Nothing is accumulated until all six gradients and the input gradient have been built and
  // checked, so a numeric failure above leaves the parameters untouched.
  Parameter* params[] = {&input_kernel_, &state_kernel_, &phase_kernel_, &bias_, &phase_bias_, &anchor_};
  for (std::size_t k = 0; k < 6; ++k)
    if (auto ok = params[k]->accumulate(grads[k]); !ok) return fail(ok.error());
  {
    CellGuard hold(*this);
    cache_.reset();
  }
  return std::move(*gin);
}

#undef QN_CHECK
#undef QN_TRY

// Both visitors use one fixed order and stop at the first failing visit.
Status VellixRnn::visit_parameters(const ParameterVisitor& visit) const {
  for (const Parameter* p : {&input_kernel_, &state_kernel_, &phase_kernel_, &bias_, &phase_bias_, &anchor_})
    if (auto ok = visit(*p); !ok) return ok;
  return {};
}

Status VellixRnn::visit_parameters_mut(const ParameterVisitorMut& visit) {
  for (Parameter* p : {&input_kernel_, &state_kernel_, &phase_kernel_, &bias_, &phase_bias_, &anchor_})
    if (auto ok = visit(*p); !ok) return ok;
  return {};
}

}  // namespace qn::nn
