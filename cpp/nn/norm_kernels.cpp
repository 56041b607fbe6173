/*
 * Holds the CPU and backend arithmetic behind batch and layer normalisation: column statistics,
 * inverse deviations, the affine output, and the gradients of the input, gamma and beta. There are
 * two routes to most results. The step-by-step route chains tensor operations on a chosen backend
 * and returns a labelled error at the step that fails. The fused route runs raw row loops over
 * blocks of rows, records a failed finiteness check in a shared atomic flag, and answers with an
 * empty optional or false instead of an error. batch_statistics shows how they join: it tries the
 * fused route first and replays the steps when that gives nothing.
 */
#include "nn/norm_kernels.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>

#include "nn/checks.h"
#include "nn/execution.h"
#include "nn/nn_events.h"
#include "tensor/cpu_pool.h"
#include "tensor/elementwise.h"
#include "tensor/layout_ops.h"
#include "tensor/observe.h"
#include "tensor/reduce.h"

namespace qn::nn {

using tensor::Result;
using tensor::Tensor;
using tensor::TensorBackend;
using tensor::TensorError;
using tensor::fail;

namespace {

// Passes a successful result through untouched and rewrites a failure under the caller's label, so
// an error raised inside a generic tensor operation can name the normalisation step it came from.
template <class T>
Result<T> relabelled(Result<T> r, const char* label) {
  if (!r) return fail(relabel_non_finite(r.error(), label));
  return r;
}

}  // namespace

Result<Tensor> filled_row(std::size_t features, float value) {
  return Tensor::from_vec(1, features, std::vector<float>(features, value));
}

// Builds the starting parameters as ones for gamma and zeros for beta, so n * gamma + beta returns
// n unchanged until training moves them. The names are joined from three pieces: name "norm" with
// separator "." gives "norm.gamma" and "norm.beta".
Result<AffinePair> make_affine_pair(const std::string& name, std::string_view sep, std::size_t features) {
  auto ones = filled_row(features, 1.0f);
  if (!ones) return fail(ones.error());
  auto zeros = filled_row(features, 0.0f);
  if (!zeros) return fail(zeros.error());
  const std::string prefix = name + std::string(sep);
  return AffinePair{Parameter(prefix + "gamma", std::move(*ones)), Parameter(prefix + "beta", std::move(*zeros))};
}

// Visits gamma before beta and stops at the first failure, so beta is not visited when the gamma
// visit fails. Visitors that depend on parameter order rely on this sequence, and visit_pair_mut
// keeps the same one.
tensor::Status visit_pair(const Parameter& gamma, const Parameter& beta, const ParameterVisitor& visit) {
  if (auto ok = visit(gamma); !ok) return ok;
  return visit(beta);
}

tensor::Status visit_pair_mut(Parameter& gamma, Parameter& beta, const ParameterVisitorMut& visit) {
  if (auto ok = visit(gamma); !ok) return ok;
  return visit(beta);
}

// Returns the mean and variance of each column. The variance divides by rows, not rows - 1: a
// column holding 1 and 3 has mean 2 and variance (1 + 1) / 2 = 1. The four labels tell apart
// failures of the mean, the centred value, its square and the final variance.
Result<BatchStatistics> batch_statistics(const Tensor& x, const char* mean_label, const char* centered_label,
                                         const char* variance_sum_label, const char* variance_label) {
  const std::size_t rows = x.rows(), cols = x.cols();
  const float inv = 1.0f / static_cast<float>(rows);
  const TensorBackend backend = tensor_util_backend(element_count(x));
  // On the CPU the statistics run fused; a value that fails a check replays
  // the steps below, which report the error.
  if (backend != TensorBackend::Wgpu) {
    if (auto stats = fused_batch_statistics(x)) return std::move(*stats);
  }
  auto mean = tensor::sum_axis0_scaled_with_backend(x, backend, inv);
  if (!mean) return fail(mean.error());
  if (auto ok = tensor::check_finite(mean_label, *mean); !ok) return fail(ok.error());
  const auto values = x.data();
  std::vector<float> centred(rows * cols);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      const float u = values[r * cols + c] - (*mean)[c];
      // The difference of two finite floats can still overflow, so it is tested apart from the
      // mean.
      if (!std::isfinite(u)) return fail(TensorError::non_finite_value(centered_label, u));
      // A finite deviation may have an infinite square: u = 1e20 gives 1e40, above the float
      // maximum of about 3.4e38. Testing here reports it under the variance-sum label before the
      // squares are summed.
      if (std::isinf(u * u)) return fail(TensorError::non_finite_value(variance_sum_label, u * u));
      centred[r * cols + c] = u;
    }
  }
  auto centred_t = Tensor::from_vec(rows, cols, std::move(centred));
  if (!centred_t) return fail(centred_t.error());
  auto squares = tensor::hadamard_with_backend(*centred_t, *centred_t, backend);
  if (!squares) return fail(squares.error());
  auto variance = tensor::sum_axis0_scaled_with_backend(*squares, backend, inv);
  if (!variance) return fail(variance.error());
  if (auto ok = tensor::check_finite(variance_label, *variance); !ok) return fail(ok.error());
  return BatchStatistics{std::move(*mean), std::move(*variance)};
}

Result<std::vector<float>> inverse_std_from_variance(const char* label, std::span<const float> variances,
                                                     float epsilon) {
  std::vector<float> out;
  out.reserve(variances.size());
  for (const float v : variances) {
    if (!std::isfinite(v)) return fail(TensorError::non_finite_value(label, v));
    const float s = v + epsilon;
    if (!std::isfinite(s)) return fail(TensorError::non_finite_value(label, s));
    // A constant column has variance 0, so with epsilon 0 the division below would give infinity.
    // A zero or negative sum is reported as an invalid value, distinct from the non-finite cases
    // above.
    if (s <= 0.0f) return fail(TensorError::invalid_value(label));
    const float r = 1.0f / std::sqrt(s);
    if (std::isinf(r) && r > 0) return fail(TensorError::non_finite_value(label, r));
    out.push_back(r);
  }
  return out;
}

// Multiplies column c of the gradient by row[c] and then, if a mask is given, element by element
// by the mask. A null mask means that factor is left out. The mask is laid out with the shape of
// grad, one entry per gradient element.
Result<Tensor> scale_gradient_rows(const Tensor& grad, std::span<const float> row, const std::vector<float>* mask,
                                   TensorBackend backend, const char* label) {
  auto t = relabelled(tensor::mul_row_with_backend(grad, row, backend), label);
  if (!t) return t;
  if (mask) {
    auto m = Tensor::from_vec(grad.rows(), grad.cols(), *mask);
    if (!m) return fail(m.error());
    t = relabelled(tensor::hadamard_with_backend(*t, *m, backend), label);
    if (!t) return t;
  }
  if (auto ok = tensor::check_finite(label, t->data()); !ok) return fail(ok.error());
  return t;
}

// The output is normed * gamma + beta, so the gamma gradient is the column sum of grad_output *
// normed and the beta gradient the column sum of grad_output, both times scale. For one column
// with gradients 2 and 4, normed values -1 and 1 and scale 0.5, gamma gets 0.5 * (-2 + 4) = 1 and
// beta gets 0.5 * 6 = 3.
Result<AffineGradients> affine_parameter_gradients(const Tensor& grad_output, const Tensor& normed, float scale) {
  // The route is chosen once from the element count. The backend used for the sums and the label
  // returned with them both come from this code, so they cannot disagree.
  const std::uint8_t code = tensor_util_route(element_count(grad_output));
  const TensorBackend backend = route_backend(code);
  auto product = tensor::hadamard_with_backend(grad_output, normed, backend);
  if (!product) return fail(product.error());
  auto dg = tensor::sum_axis0_scaled_with_backend(*product, backend, scale);
  if (!dg) return fail(dg.error());
  auto gamma = Tensor::from_vec(1, grad_output.cols(), std::move(*dg));
  if (!gamma) return fail(gamma.error());
  auto db = tensor::sum_axis0_scaled_with_backend(grad_output, backend, scale);
  if (!db) return fail(db.error());
  auto beta = Tensor::from_vec(1, grad_output.cols(), std::move(*db));
  if (!beta) return fail(beta.error());
  return AffineGradients{std::move(*gamma), std::move(*beta), std::string(route_label(code))};
}

// Carries the gradient gn, taken at the normalised values xh, back to the input as (gn - (s1 + xh
// * s2) / count) * v, where s1 and s2 are the column sums of gn and gn * xh. Those two terms
// account for the mean and the deviation depending on the input too. For xh = -1, -1, 1, 1 and gn
// = 1, 0, 0, 0 with v = 2: s1 = 1, s2 = -1, the subtracted values are 0.5, 0.5, 0, 0 and the
// result is 1, -1, 0, 0.
Result<Tensor> affine_norm_vjp_batch_axis(const Tensor& gn, const Tensor& xh, std::span<const float> v,
                                          std::size_t count, TensorBackend backend, const char* label) {
  // Tested before anything else because count is the divisor below.
  if (count == 0) return fail(TensorError::empty_input(label));
  if (gn.shape() != xh.shape()) return fail(TensorError::shape_mismatch(gn.shape(), xh.shape()));
  if (v.size() != gn.cols()) return fail(TensorError::data_length(gn.cols(), v.size()));
  for (const auto values : {gn.data(), xh.data(), v}) {
    if (auto ok = tensor::check_finite(label, values); !ok) return fail(ok.error());
  }
  auto s1 = relabelled(tensor::sum_axis0_with_backend(gn, backend), label);
  if (!s1) return fail(s1.error());
  if (auto ok = tensor::check_finite(label, *s1); !ok) return fail(ok.error());
  auto p = relabelled(tensor::hadamard_with_backend(gn, xh, backend), label);
  if (!p) return fail(p.error());
  auto s2 = relabelled(tensor::sum_axis0_with_backend(*p, backend), label);
  if (!s2) return fail(s2.error());
  if (auto ok = tensor::check_finite(label, *s2); !ok) return fail(ok.error());
  auto t = relabelled(tensor::mul_row_with_backend(xh, *s2, backend), label);
  if (!t) return t;
  // From here t holds xh * s2 + s1. It is divided by count next and then subtracted from gn
  // through the factor -1.
  if (auto ok = tensor::add_row_inplace_with_backend(*t, *s1, backend); !ok) return fail(relabel_non_finite(ok.error(), label));
  t = relabelled(tensor::scale_with_backend(*t, backend, 1.0f / static_cast<float>(count)), label);
  if (!t) return t;
  Tensor r = gn;
  if (auto ok = tensor::add_scaled_with_backend(r, *t, backend, -1.0f); !ok) return fail(relabel_non_finite(ok.error(), label));
  auto out = relabelled(tensor::mul_row_with_backend(r, v, backend), label);
  if (!out) return out;
  if (auto ok = tensor::check_finite(label, out->data()); !ok) return fail(ok.error());
  return out;
}

// Reuses the batch-axis version by transposing, so that each row becomes a column. Hence v needs
// one entry per row, and the count is the number of columns of gn. The last transpose restores the
// original orientation.
Result<Tensor> affine_norm_vjp_feature_axis(const Tensor& gn, const Tensor& xh, std::span<const float> v,
                                            TensorBackend backend, const char* label) {
  if (v.size() != gn.rows()) return fail(TensorError::data_length(gn.rows(), v.size()));
  auto gt = relabelled(tensor::transpose_with_backend(gn, backend), label);
  if (!gt) return gt;
  auto xt = relabelled(tensor::transpose_with_backend(xh, backend), label);
  if (!xt) return xt;
  auto r = affine_norm_vjp_batch_axis(*gt, *xt, v, gn.cols(), backend, label);
  if (!r) return r;
  auto out = relabelled(tensor::transpose_with_backend(*r, backend), label);
  if (!out) return out;
  if (auto ok = tensor::check_finite(label, out->data()); !ok) return fail(ok.error());
  return out;
}

namespace {

constexpr std::size_t kLanes = 8;       // independent accumulators of a row sum
constexpr std::size_t kBlockRows = 32;  // rows of one block of column sums
constexpr std::size_t kParallelWork = 1 << 16;

// The comparison is false for NaN as well as for both infinities. It yields a plain truth value,
// which lets the loops below gather results with & instead of branching on each element.
inline bool finite(float v) { return std::fabs(v) <= FLT_MAX; }

// Sum of f(c) over c < n in kLanes lanes, added lane by lane at the end.
template <class T, class F>
inline T lane_sum(std::size_t n, F&& f) {
  // Float addition is order-dependent, so a compiler under strict rules may not split a single
  // running sum. Separate lanes fix an order that still fits vector registers. Changing kLanes can
  // change the last bits of the results.
  T acc[kLanes] = {};
  std::size_t c = 0;
  for (; c + kLanes <= n; c += kLanes) {
    for (std::size_t k = 0; k < kLanes; ++k) acc[k] += f(c + k);
  }
  // Leftover elements go to lane 0: with n = 19, elements 0 to 15 fill the lanes twice and 16, 17
  // and 18 are added to the first lane.
  for (; c < n; ++c) acc[0] += f(c);
  T total = 0;
  for (std::size_t k = 0; k < kLanes; ++k) total += acc[k];
  return total;
}

// The fused loops read element (r, c) at r * cols + c through a raw pointer, which holds only for
// a row-major layout with exactly rows * cols elements.
bool fusable(const Tensor& x, const Tensor& g) {
  return x.layout().tag == tensor::LayoutTag::RowMajor && g.layout().tag == tensor::LayoutTag::RowMajor &&
         x.size() == x.rows() * x.cols() && g.size() == x.size();
}

// Adds the block partial sums in block order.
std::vector<float> combine_blocks(const std::vector<float>& partial, std::size_t blocks, std::size_t cols) {
  // Block b owns the slice starting at b * cols. Adding the slices in index order makes the total
  // independent of which thread finished first and of how the blocks were shared out.
  std::vector<float> out(cols, 0.0f);
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* p = partial.data() + b * cols;
    for (std::size_t c = 0; c < cols; ++c) out[c] += p[c];
  }
  return out;
}

}  // namespace

#ifndef QN_NO_TARGET_CLONES
// Asks the compiler for two builds of each marked function, one for x86-64-v3 processors and one
// for the baseline, with the choice made at run time. Defining QN_NO_TARGET_CLONES leaves a single
// build, for toolchains without this attribute.
#define QN_NORM_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define QN_NORM_CLONES
#endif

namespace {

// Layer-norm backward of rows [r0, r1): dx rows, and the block's column sums
// of g * normed (dg) and g (db), which start at zero. False on a failed check.
QN_NORM_CLONES bool layer_norm_backward_rows(const float* __restrict xs, const float* __restrict gs, const float* __restrict gm, float* __restrict dxs, float* __restrict dg,
                                             float* __restrict db, std::size_t r0, std::size_t r1, std::size_t cols, float eps) {
  const float fcols = static_cast<float>(cols);
  const float inv_count = 1.0f / fcols;
  unsigned ok = 1;
  for (std::size_t r = r0; r < r1; ++r) {
    const float* __restrict x = xs + r * cols;
    const float* __restrict g = gs + r * cols;
    float* __restrict dx = dxs + r * cols;
    // Row statistics in f64, as the step-by-step path computes them.
    const double sum = lane_sum<double>(cols, [&](std::size_t c) { return static_cast<double>(x[c]); });
    // Written as a negated <= so that a NaN sum fails too. It also guarantees that the narrowing
    // to float on the next line stays in range.
    if (!(std::fabs(sum) <= static_cast<double>(FLT_MAX))) return false;
    const float mean = static_cast<float>(sum) / fcols;
    const double varsum = lane_sum<double>(cols, [&](std::size_t c) {
      // The deviation and its square are formed in float and only the accumulation is in double,
      // so a square that overflows float arrives as infinity and fails the check after the loop.
      const float u = x[c] - mean;
      return static_cast<double>(u * u);
    });
    if (!(varsum <= static_cast<double>(FLT_MAX))) return false;
    const float variance = static_cast<float>(varsum) / fcols;
    const float s = variance + eps;
    const float d = std::sqrt(s);
    // A negative variance + eps becomes NaN under the square root and is caught by the test on d.
    // Zero is named separately because its root is finite while its inverse is not.
    if (!finite(mean) || !finite(variance) || !finite(d) || s == 0.0f) return false;
    const float inv = 1.0f / d;
    if (!finite(inv)) return false;
    // normed into dx and the affine column sums, then the row sums of
    // grad_normed and grad_normed * normed.
    for (std::size_t c = 0; c < cols; ++c) {
      const float n = (x[c] - mean) * inv;
      // dx serves as scratch space for the normalised row, so no extra buffer is needed. The s2
      // sum below must read it before the last loop overwrites it with the gradient.
      dx[c] = n;
      dg[c] += g[c] * n;
      db[c] += g[c];
      // Failures only clear a bit here, which keeps the loop free of branches. The verdict is
      // returned after the last row, so on false dx, dg and db may hold unusable values.
      ok &= finite(n) & finite(g[c]) & finite(g[c] * gm[c]);
    }
    const float s1 = lane_sum<float>(cols, [&](std::size_t c) { return g[c] * gm[c]; });
    const float s2 = lane_sum<float>(cols, [&](std::size_t c) { return (g[c] * gm[c]) * dx[c]; });
    if (!finite(s1) || !finite(s2)) return false;
    for (std::size_t c = 0; c < cols; ++c) {
      const float gn = g[c] * gm[c];
      // dx[c] still holds the normalised value on this line and receives the gradient two lines
      // later, so t must be computed first. This is the same formula as
      // affine_norm_vjp_batch_axis, applied along a row.
      const float t = (dx[c] * s2 + s1) * inv_count;
      const float v = (gn - t) * inv;
      dx[c] = v;
      ok &= finite(t) & finite(v);
    }
  }
  return ok != 0;
}

// Batch-norm backward, first pass over rows [r0, r1): the block's column sums
// of grad_normed (s1), grad_normed * normed (s2), g * normed (dg) and g (db).
QN_NORM_CLONES bool batch_norm_sums_rows(const float* __restrict xs, const float* __restrict gs, const float* __restrict gm, const float* __restrict sc,
                                         const float* __restrict bs, float* __restrict s1, float* __restrict s2, float* __restrict dg, float* __restrict db, std::size_t r0,
                                         std::size_t r1, std::size_t cols) {
  unsigned ok = 1;
  for (std::size_t r = r0; r < r1; ++r) {
    const float* __restrict x = xs + r * cols;
    const float* __restrict g = gs + r * cols;
    for (std::size_t c = 0; c < cols; ++c) {
      const float scaled = x[c] * sc[c];
      // The normalised value is rebuilt as x * sc + bs, which equals (x - mean) * sc when bs is
      // -mean * sc. With mean 2, sc 0.5 and bs -1, x = 4 gives 2 - 1 = 1.
      const float n = scaled + bs[c];
      const float gn = g[c] * gm[c];
      s1[c] += gn;
      s2[c] += gn * n;
      dg[c] += g[c] * n;
      db[c] += g[c];
      // Only single elements are tested. Overflow of the running sums is left to the caller, which
      // checks the combined totals.
      ok &= finite(n) & finite(gn) & finite(g[c]);
    }
  }
  return ok != 0;
}

// Second pass: the input gradient of rows [r0, r1) from the column sums.
QN_NORM_CLONES bool batch_norm_grad_rows(const float* __restrict xs, const float* __restrict gs, const float* __restrict gm, const float* __restrict sc,
                                         const float* __restrict bs, const float* __restrict t1, const float* __restrict t2, float inv_count, float* __restrict dxs,
                                         std::size_t r0, std::size_t r1, std::size_t cols) {
  unsigned ok = 1;
  for (std::size_t r = r0; r < r1; ++r) {
    const float* __restrict x = xs + r * cols;
    const float* __restrict g = gs + r * cols;
    float* __restrict dx = dxs + r * cols;
    for (std::size_t c = 0; c < cols; ++c) {
      const float scaled = x[c] * sc[c];
      // Recomputed with the same expression as in the first pass, so the normalised matrix never
      // has to be stored between passes. The two expressions must stay identical, or the sums no
      // longer match the rows they correct.
      const float n = scaled + bs[c];
      const float gn = g[c] * gm[c];
      const float t = (n * t2[c] + t1[c]) * inv_count;
      const float v = (gn - t) * sc[c];
      dx[c] = v;
      ok &= finite(t) & finite(v);
    }
  }
  return ok != 0;
}

// Column sums of x (centre null) or of (x - centre)^2 over rows [r0, r1).
QN_NORM_CLONES bool column_sum_rows(const float* __restrict xs, const float* __restrict centre, float* __restrict acc, std::size_t r0, std::size_t r1,
                                    std::size_t cols) {
  unsigned ok = 1;
  for (std::size_t r = r0; r < r1; ++r) {
    const float* __restrict row = xs + r * cols;
    if (centre) {
      for (std::size_t c = 0; c < cols; ++c) {
        const float u = row[c] - centre[c];
        const float v = u * u;
        acc[c] += v;
        // Tests the added value, not acc itself. A column sum that overflows is found by
        // fused_batch_statistics after the blocks are combined.
        ok &= finite(v);
      }
    } else {
      for (std::size_t c = 0; c < cols; ++c) {
        acc[c] += row[c];
        ok &= finite(row[c]);
      }
    }
  }
  return ok != 0;
}

QN_NORM_CLONES bool batch_norm_output_rows(const float* __restrict xs, const float* __restrict m, const float* __restrict s, const float* __restrict g,
                                           const float* __restrict b, float* __restrict out, std::size_t r0, std::size_t r1,
                                           std::size_t cols) {
  unsigned ok = 1;
  for (std::size_t i = r0 * cols, end = r1 * cols; i < end; i += cols) {
    for (std::size_t c = 0; c < cols; ++c) {
      // With x = 4, m = 2, s = 0.5, g = 3 and b = 1, n is 1 and the output is 4.
      const float n = (xs[i + c] - m[c]) * s[c];
      const float y = n * g[c] + b[c];
      out[i + c] = y;
      ok &= finite(n) & finite(y);
    }
  }
  return ok != 0;
}

}  // namespace

// Returns the input gradient with the unscaled column sums for gamma and beta, or nothing when the
// layout, the sizes or a finiteness check rule the fused path out. Each row carries its own
// statistics, so one pass is enough; only the two affine sums cross rows.
std::optional<FusedNormBackward> fused_layer_norm_backward(const Tensor& input, const Tensor& grad_output,
                                                           std::span<const float> gamma, float eps) {
  if (!fusable(input, grad_output)) return std::nullopt;
  const std::size_t rows = input.rows(), cols = input.cols();
  if (rows == 0 || cols == 0 || gamma.size() != cols) return std::nullopt;
  const float* xs = input.data().data();
  const float* gs = grad_output.data().data();
  const float* gm = gamma.data();
  // Rounds up so a short last block is kept: 70 rows give (70 + 31) / 32 = 3 blocks, covering rows
  // 0 to 31, 32 to 63 and 64 to 69.
  const std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  tensor::AlignedVec out = tensor::AlignedVec::alloc(rows * cols);
  float* dxs = out.data();
  std::vector<float> dg_part(blocks * cols), db_part(blocks * cols);
  std::atomic<bool> bad{false};
  tensor::for_each_chunk(blocks, kBlockRows * cols * 6, kParallelWork, [&](std::size_t b0, std::size_t b1) {
    // The relaxed read is just an early exit. Blocks skipped after a failure do no harm, because
    // the whole result is dropped once the flag is seen after the loop.
    for (std::size_t b = b0; b < b1 && !bad.load(std::memory_order_relaxed); ++b) {
      float* dg = dg_part.data() + b * cols;
      float* db = db_part.data() + b * cols;
      std::fill(dg, dg + cols, 0.0f);
      std::fill(db, db + cols, 0.0f);
      const std::size_t r0 = b * kBlockRows, r1 = std::min(rows, r0 + kBlockRows);
      if (!layer_norm_backward_rows(xs, gs, gm, dxs, dg, db, r0, r1, cols, eps)) bad.store(true);
    }
  });
  if (bad.load()) return std::nullopt;
  return FusedNormBackward{tensor::detail::row_major_result(rows, cols, std::move(out)),
                           combine_blocks(dg_part, blocks, cols), combine_blocks(db_part, blocks, cols)};
}

// Needs two passes, since the gradient of any row depends on column sums over the whole batch. The
// first pass gathers those sums, and the second writes the gradient. The affine sums come back
// unscaled, for scaled_affine_gradients to finish.
std::optional<FusedNormBackward> fused_batch_norm_backward(const Tensor& input, const Tensor& grad_output,
                                                           std::span<const float> gamma, std::span<const float> invstd,
                                                           std::span<const float> bias) {
  if (!fusable(input, grad_output)) return std::nullopt;
  const std::size_t rows = input.rows(), cols = input.cols();
  if (rows == 0 || cols == 0 || gamma.size() != cols || invstd.size() != cols || bias.size() != cols) {
    return std::nullopt;
  }
  const float* xs = input.data().data();
  const float* gs = grad_output.data().data();
  const float* gm = gamma.data();
  const float* sc = invstd.data();
  const float* bs = bias.data();
  const std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  // Per block: sums of grad_normed, grad_normed * normed, grad * normed, grad.
  std::vector<float> part(4 * blocks * cols);
  std::atomic<bool> bad{false};
  tensor::for_each_chunk(blocks, kBlockRows * cols * 4, kParallelWork, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1 && !bad.load(std::memory_order_relaxed); ++b) {
      // Each block owns four consecutive rows of cols floats, and sum k starts at (4 * b + k) *
      // cols. With cols = 3, block 2 and k = 1 that is offset 27. The combining loop below uses
      // the same layout.
      float* s1 = part.data() + (4 * b) * cols;
      float* s2 = s1 + cols;
      float* dg = s2 + cols;
      float* db = dg + cols;
      std::fill(s1, s1 + 4 * cols, 0.0f);
      const std::size_t r0 = b * kBlockRows, r1 = std::min(rows, r0 + kBlockRows);
      if (!batch_norm_sums_rows(xs, gs, gm, sc, bs, s1, s2, dg, db, r0, r1, cols)) bad.store(true);
    }
  });
  if (bad.load()) return std::nullopt;
  std::vector<float> sums[4];
  for (std::size_t k = 0; k < 4; ++k) {
    sums[k].assign(cols, 0.0f);
    for (std::size_t b = 0; b < blocks; ++b) {
      const float* p = part.data() + (4 * b + k) * cols;
      for (std::size_t c = 0; c < cols; ++c) sums[k][c] += p[c];
    }
    for (const float v : sums[k]) {
      // Finite elements can still add up to infinity, so the totals are tested before the second
      // pass spreads them over the rows.
      if (!finite(v)) return std::nullopt;
    }
  }
  const float* t1 = sums[0].data();
  const float* t2 = sums[1].data();
  const float inv_count = 1.0f / static_cast<float>(rows);
  tensor::AlignedVec out = tensor::AlignedVec::alloc(rows * cols);
  float* dxs = out.data();
  tensor::for_each_chunk(blocks, kBlockRows * cols * 4, kParallelWork, [&](std::size_t b0, std::size_t b1) {
    // Rows are independent in this pass and nothing is accumulated, so a chunk is handled as one
    // row range rather than block by block.
    const std::size_t r0 = b0 * kBlockRows, r1 = std::min(rows, b1 * kBlockRows);
    if (!batch_norm_grad_rows(xs, gs, gm, sc, bs, t1, t2, inv_count, dxs, r0, r1, cols)) bad.store(true);
  });
  if (bad.load()) return std::nullopt;
  // Sums 2 and 3 are the affine ones. Sums 0 and 1 served only the input gradient and are
  // discarded.
  return FusedNormBackward{tensor::detail::row_major_result(rows, cols, std::move(out)), std::move(sums[2]),
                           std::move(sums[3])};
}

// Scans in blocks of 16384 values and clips the last one to the end of the span. An empty span has
// no blocks and counts as finite.
bool all_finite(std::span<const float> values) {
  constexpr std::size_t kBlock = 1 << 14;
  const std::size_t blocks = (values.size() + kBlock - 1) / kBlock;
  std::atomic<bool> bad{false};
  tensor::for_each_chunk(blocks, kBlock, kParallelWork, [&](std::size_t b0, std::size_t b1) {
    const std::size_t end = std::min(values.size(), b1 * kBlock);
    unsigned ok = 1;
    for (std::size_t i = b0 * kBlock; i < end; ++i) ok &= finite(values[i]);
    if (!ok) bad.store(true);
  });
  return !bad.load();
}

// Makes two passes over the data, because the squared deviations need the finished mean. An empty
// result covers an unsuitable shape or layout as well as a failed check, without telling which.
std::optional<BatchStatistics> fused_batch_statistics(const Tensor& x) {
  const std::size_t rows = x.rows(), cols = x.cols();
  if (rows == 0 || cols == 0 || x.layout().tag != tensor::LayoutTag::RowMajor || x.size() != rows * cols) {
    return std::nullopt;
  }
  const float* xs = x.data().data();
  const float inv = 1.0f / static_cast<float>(rows);
  const std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  std::vector<float> part(blocks * cols);
  std::atomic<bool> bad{false};
  // Column sums of f(r, c) per block, then in block order; false on a
  // non-finite value or sum.
  const auto column_sums = [&](const float* centre, std::vector<float>& out) {
    tensor::for_each_chunk(blocks, kBlockRows * cols, kParallelWork, [&](std::size_t b0, std::size_t b1) {
      for (std::size_t b = b0; b < b1; ++b) {
        float* acc = part.data() + b * cols;
        // The partial sums are shared by the mean pass and the variance pass, so without this
        // reset the second pass would add onto the column sums of the first.
        std::fill(acc, acc + cols, 0.0f);
        const std::size_t r0 = b * kBlockRows, r1 = std::min(rows, r0 + kBlockRows);
        if (!column_sum_rows(xs, centre, acc, r0, r1, cols)) bad.store(true);
      }
    });
    if (bad.load()) return false;
    out = combine_blocks(part, blocks, cols);
    for (float& s : out) {
      s = s * inv;
      // An overflowed sum stays infinite, or NaN, after scaling by the positive inv, so this one
      // test covers both the sum and the scaled value.
      if (!finite(s)) return false;
    }
    return true;
  };
  BatchStatistics stats;
  if (!column_sums(nullptr, stats.mean)) return std::nullopt;
  if (!column_sums(stats.mean.data(), stats.variance)) return std::nullopt;
  return stats;
}

// Writes (x - mean) * invstd * gamma + beta into out, which must have room for rows * cols floats.
// A shape or layout mismatch returns false before anything is written. After a failed finiteness
// check out is already filled, at least in part, and its contents must be discarded.
bool fused_batch_norm_output(const Tensor& x, std::span<const float> mean, std::span<const float> invstd,
                             std::span<const float> gamma, std::span<const float> beta, float* out) {
  const std::size_t rows = x.rows(), cols = x.cols();
  if (x.layout().tag != tensor::LayoutTag::RowMajor || x.size() != rows * cols || mean.size() != cols ||
      invstd.size() != cols || gamma.size() != cols || beta.size() != cols) {
    return false;
  }
  const float* xs = x.data().data();
  const float *m = mean.data(), *s = invstd.data(), *g = gamma.data(), *b = beta.data();
  const std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  std::atomic<bool> bad{false};
  tensor::for_each_chunk(blocks, kBlockRows * cols, kParallelWork, [&](std::size_t b0, std::size_t b1) {
    const std::size_t r0 = b0 * kBlockRows, r1 = std::min(rows, b1 * kBlockRows);
    if (!batch_norm_output_rows(xs, m, s, g, b, out, r0, r1, cols)) bad.store(true);
  });
  return !bad.load();
}

// Turns the raw sums of a fused backward pass into 1 x cols gradients. It works on copies, so the
// same fused result can be scaled again with another factor.
std::optional<AffineGradients> scaled_affine_gradients(const FusedNormBackward& fused, float scale,
                                                       std::string backend) {
  if (!finite(scale)) return std::nullopt;
  std::vector<float> dg(fused.grad_normed_sum), db(fused.grad_sum);
  for (auto* v : {&dg, &db}) {
    for (float& s : *v) {
      s = s * scale;
      // Also catches sums that had already overflowed, which fused_layer_norm_backward hands over
      // without testing the combined totals.
      if (!finite(s)) return std::nullopt;
    }
  }
  const std::size_t cols = dg.size();
  auto gamma = Tensor::from_vec(1, cols, std::move(dg));
  auto beta = Tensor::from_vec(1, cols, std::move(db));
  if (!gamma || !beta) return std::nullopt;
  return AffineGradients{std::move(*gamma), std::move(*beta), std::move(backend)};
}

// Reports the operation event first and the detailed metadata second. The axis is derived from the
// operation name alone, with "unknown" for a name outside the four listed, while the formula text
// follows the zspace flag. A new backward operation therefore has to be added to this chain to
// report its axis.
void emit_normalization_backward_event(const NormalizationBackward& e) {
  const std::string_view axis = (e.op == "layer_norm_backward" || e.op == "zspace_layer_norm_backward") ? "feature"
                                : (e.op == "batch_norm_backward" || e.op == "zspace_batch_norm_backward")
                                    ? "batch"
                                    : "unknown";
  // The same pair is given twice because the input gradient has the shape of the incoming
  // gradient.
  tensor::emit_op_event(e.op, {e.rows, e.cols}, {e.rows, e.cols});
  NormalizationBackwardMeta meta;
  meta.requested_backend = e.requested_backend;
  meta.rows = e.rows;
  meta.cols = e.cols;
  meta.epsilon = e.epsilon;
  meta.input_gradient_backend = e.input_gradient_backend;
  meta.input_gradient_axis = axis;
  meta.input_gradient_formula = e.zspace ? "projected_affine_norm_vjp" : "affine_norm_vjp";
  meta.affine_gradient_backend = e.affine_gradient_backend;
  meta.gradient_scale = e.gradient_scale;
  meta.input_gradient_reduction_backend = e.reduction_backend;
  meta.normalization_backend = e.normalization_backend;
  meta.zspace = e.zspace;
  emit_normalization_backward_metadata(e.op, meta);
}

}  // namespace qn::nn
