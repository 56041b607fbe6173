/*
 * Supplies the arithmetic behind the normalisation layers: batch statistics, inverse deviations,
 * input and parameter gradients, and the backward event. Much of it exists twice. The fused
 * functions split the rows into fixed blocks, run SIMD kernels over them in parallel and return an
 * empty optional or false when a precondition or a finiteness check fails. The stepwise functions
 * use tensor operations on a chosen backend and return a labelled error. Callers try the fused
 * form first and replay the stepwise one to learn what went wrong, so a fused function must never
 * be the only source of an error.
 */
#include "nn/norm/norm_kernels.h"

// The row kernels, once per SIMD target.
#undef HWY_TARGET_INCLUDE
// The macro has to name the kernel file before foreach_target.h is included, since that header
// includes the named file again for each further SIMD target. The ordinary include after it
// compiles the remaining, static target.
#define HWY_TARGET_INCLUDE "nn/norm/norm_kernels-inl.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "nn/norm/norm_kernels-inl.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "nn/events/nn_events.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/kernels/row_kernels.h"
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

// Gives an error from an inner tensor operation the caller's label through relabel_non_finite, so
// that a gradient built from several operations reports under one name. A success passes through
// unchanged.
template <class T>
Result<T> relabelled(Result<T> r, const char* label) {
  if (!r) return fail(relabel_non_finite(r.error(), label));
  return r;
}

}  // namespace

Result<Tensor> filled_row(std::size_t features, float value) {
  return Tensor::from_vec(1, features, std::vector<float>(features, value));
}

// Gamma starts at one and beta at zero, so a new layer outputs the plain normalised values. The
// separator is part of the parameter name and therefore of the state keys: "enc" with "_" gives
// "enc_gamma" and "enc_beta".
Result<AffinePair> make_affine_pair(const std::string& name, std::string_view sep, std::size_t features) {
  auto ones = filled_row(features, 1.0f);
  if (!ones) return fail(ones.error());
  auto zeros = filled_row(features, 0.0f);
  if (!zeros) return fail(zeros.error());
  const std::string prefix = name + std::string(sep);
  return AffinePair{Parameter(prefix + "gamma", std::move(*ones)), Parameter(prefix + "beta", std::move(*zeros))};
}

// Visitors meet gamma before beta, and a failure on gamma ends the walk before beta is seen. The
// mutable variant keeps the same order.
tensor::Status visit_pair(const Parameter& gamma, const Parameter& beta, const ParameterVisitor& visit) {
  if (auto ok = visit(gamma); !ok) return ok;
  return visit(beta);
}

tensor::Status visit_pair_mut(Parameter& gamma, Parameter& beta, const ParameterVisitorMut& visit) {
  if (auto ok = visit(gamma); !ok) return ok;
  return visit(beta);
}

// Returns the mean and the biased variance of each column, dividing by the row count and not by
// one less. A column holding 1 and 3 has mean 2 and variance (1 + 1) / 2 = 1. The four labels tell
// the caller which stage failed.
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
  // On the GPU route too the mean comes from f64 sums on the host: the GPU's
  // f32 column sums round like the CPU's, and a column of equal values then
  // normalised to about -1. A sum beyond the f32 range takes the routed sum,
  // which reports it.
  auto mean = backend == TensorBackend::Wgpu ? f64_column_means(x) : std::nullopt;
  // There are two ways to get here without a mean: the host route, whose fused pass has just
  // declined, and the GPU route, whose f64 sums were refused.
  if (!mean) {
    auto sums = tensor::sum_axis0_scaled_with_backend(x, backend, inv);
    if (!sums) return fail(sums.error());
    mean = std::move(*sums);
  }
  if (auto ok = tensor::check_finite(mean_label, *mean); !ok) return fail(ok.error());
  const auto values = x.data();
  std::vector<float> centred(rows * cols);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      const float u = values[r * cols + c] - (*mean)[c];
      // Two finite f32 values can still differ by more than the type holds: 3e38 less a mean of
      // -3e38 is infinite.
      if (!std::isfinite(u)) return fail(TensorError::non_finite_value(centered_label, u));
      // A finite deviation may have an infinite square: 2e19 squared is 4e38. Catching it here
      // reports it under the variance sum's label before the squares go to the backend.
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
    // A negative variance can outweigh epsilon. A negative sum would make the root NaN and a zero
    // sum would make the inverse infinite, so both are refused as an invalid value.
    if (s <= 0.0f) return fail(TensorError::invalid_value(label));
    const float r = 1.0f / std::sqrt(s);
    if (std::isinf(r) && r > 0) return fail(TensorError::non_finite_value(label, r));
    out.push_back(r);
  }
  return out;
}

// Multiplies each row of grad element by element with row, which holds one factor per column, and
// then with the optional mask, which holds one factor per element of grad.
Result<Tensor> scale_gradient_rows(const Tensor& grad, std::span<const float> row, const std::vector<float>* mask,
                                   TensorBackend backend, const char* label) {
  auto t = relabelled(tensor::mul_row_with_backend(grad, row, backend), label);
  if (!t) return t;
  if (mask) {
    // The mask is copied into a tensor of its own, so the caller's vector stays as it was.
    auto m = Tensor::from_vec(grad.rows(), grad.cols(), *mask);
    if (!m) return fail(m.error());
    t = relabelled(tensor::hadamard_with_backend(*t, *m, backend), label);
    if (!t) return t;
  }
  if (auto ok = tensor::check_finite(label, t->data()); !ok) return fail(ok.error());
  return t;
}

// Gamma's gradient is the column sum of grad_output * normed and beta's is the column sum of
// grad_output, both times scale. For a column with gradients 1 and 2, normalised values -1 and 1
// and scale 0.5, gamma gets (-1 + 2) * 0.5 = 0.5 and beta gets 3 * 0.5 = 1.5.
Result<AffineGradients> affine_parameter_gradients(const Tensor& grad_output, const Tensor& normed, float scale) {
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

// Carries a gradient back through the normalisation of each column: out = (gn - (xh * s2 + s1) /
// count) * v, where s1 sums gn and s2 sums gn * xh. With gn = (1, 0), xh = (-1, 1), count 2 and v
// = 1, s1 is 1 and s2 is -1, so the subtracted terms are (1, 0) and the result is (0, 0).
Result<Tensor> affine_norm_vjp_batch_axis(const Tensor& gn, const Tensor& xh, std::span<const float> v,
                                          std::size_t count, TensorBackend backend, const char* label) {
  // Rejected first because the formula divides by count.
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
  // The product is a new tensor, so the in-place addition that follows changes t and leaves xh
  // alone.
  auto t = relabelled(tensor::mul_row_with_backend(xh, *s2, backend), label);
  if (!t) return t;
  if (auto ok = tensor::add_row_inplace_with_backend(*t, *s1, backend); !ok) return fail(relabel_non_finite(ok.error(), label));
  t = relabelled(tensor::scale_with_backend(*t, backend, 1.0f / static_cast<float>(count)), label);
  if (!t) return t;
  // The subtraction writes into its first operand, and gn belongs to the caller, hence the copy.
  Tensor r = gn;
  if (auto ok = tensor::add_scaled_with_backend(r, *t, backend, -1.0f); !ok) return fail(relabel_non_finite(ok.error(), label));
  auto out = relabelled(tensor::mul_row_with_backend(r, v, backend), label);
  if (!out) return out;
  if (auto ok = tensor::check_finite(label, out->data()); !ok) return fail(ok.error());
  return out;
}

// Handles normalisation along rows by transposing, running the column version and transposing
// back. A 2 x 3 gradient becomes 3 x 2, so count is the 3 features and v holds one inverse
// denominator for each of the 2 original rows.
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

// Each export builds a table with one entry per compiled target, from which HWY_DYNAMIC_DISPATCH
// picks at run time. A new kernel in the -inl header needs a line here before it can be dispatched
// below.
HWY_EXPORT(LayerNormBackwardRows);
HWY_EXPORT(BatchNormSumsRows);
HWY_EXPORT(BatchNormGradRows);
HWY_EXPORT(ColumnSumRows);
HWY_EXPORT(ColumnSumRowsWide);
HWY_EXPORT(BatchNormOutputRows);

namespace {

// Block limits depend on the row count alone: 70 rows give blocks 0-31, 32-63 and 64-69. The f32
// partial sums are therefore the same however the blocks are shared among threads, while another
// block size would change their rounding. Stack buffers below are sized by it too.
constexpr std::size_t kBlockRows = 32;  // rows of one block of column sums
constexpr std::size_t kParallelWork = 1 << 16;

// NaN compares false and infinity exceeds FLT_MAX, so one comparison rejects both.
inline bool finite(float v) { return std::fabs(v) <= FLT_MAX; }

// The kernels address element (r, c) as r * cols + c, which holds only for a full row-major
// buffer. The two tensors are compared by size alone, so 2 x 6 against 3 x 4 would pass; callers
// have to compare the shapes first, as LayerNorm::backward does.
bool fusable(const Tensor& x, const Tensor& g) {
  return x.layout().tag == tensor::LayoutTag::RowMajor && g.layout().tag == tensor::LayoutTag::RowMajor &&
         x.size() == x.rows() * x.cols() && g.size() == x.size();
}

// Buffers the blocks fill whole before reading them: no zeroing.
std::unique_ptr<float[]> scratch(std::size_t n) { return std::unique_ptr<float[]>(new float[n]); }

// The block partial sums of each buffer (blocks x cols) added in block
// order, column ranges in parallel: one total per buffer.
template <std::size_t N>
std::array<std::vector<float>, N> combine_blocks(const std::array<const float*, N>& partial, std::size_t blocks,
                                                 std::size_t cols) {
  std::array<std::vector<float>, N> out;
  for (auto& o : out) o.assign(cols, 0.0f);
  // Splitting by column means that no two chunks write the same total, and each column still adds
  // its blocks in ascending order, so the split does not affect the rounding.
  tensor::for_each_chunk(cols, N * blocks, kParallelWork, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t k = 0; k < N; ++k) {
      float* o = out[k].data();
      for (std::size_t b = 0; b < blocks; ++b) {
        const float* p = partial[k] + b * cols;
        for (std::size_t c = c0; c < c1; ++c) o[c] += p[c];
      }
    }
  });
  return out;
}

// The blocks of rows [0, rows) over the pool; body(r0, r1) runs whole blocks
// and returns false on a failed check, which ends the walk.
template <class Body>
bool for_each_block(std::size_t rows, std::size_t cost_per_row, Body&& body) {
  // Rounds up so that a short last block is counted; its end is clipped to rows below.
  const std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  std::atomic<bool> bad{false};
  tensor::for_each_chunk(blocks, kBlockRows * cost_per_row, kParallelWork, [&](std::size_t b0, std::size_t b1) {
    // The relaxed read only saves work, as the result is read again after the walk. Once a block
    // has failed, later ones may be skipped, so on false the output buffers can hold unwritten
    // parts and must be discarded.
    for (std::size_t b = b0; b < b1 && !bad.load(std::memory_order_relaxed); ++b) {
      if (!body(b, b * kBlockRows, std::min(rows, (b + 1) * kBlockRows))) bad.store(true);
    }
  });
  return !bad.load();
}

}  // namespace


// Computes the input gradient and the unscaled column sums for gamma and beta in one walk over the
// rows. An empty result carries no reason; it tells the caller to run the checked steps.
std::optional<FusedNormBackward> fused_layer_norm_backward(const Tensor& input, const Tensor& grad_output,
                                                           std::span<const float> gamma, float eps) {
  if (!fusable(input, grad_output)) return std::nullopt;
  const std::size_t rows = input.rows(), cols = input.cols();
  if (rows == 0 || cols == 0 || gamma.size() != cols) return std::nullopt;
  const float* xs = input.data().data();
  const float* gs = grad_output.data().data();
  const float* gm = gamma.data();
  const std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  tensor::AlignedVec out = tensor::AlignedVec::alloc(rows * cols);
  float* dxs = out.data();
  const auto dg_part = scratch(blocks * cols), db_part = scratch(blocks * cols);
  const bool ok = for_each_block(rows, cols * 6, [&](std::size_t b, std::size_t r0, std::size_t r1) {
    float* dg = dg_part.get() + b * cols;
    float* db = db_part.get() + b * cols;
    // LayerNormBackwardRows adds to dg and db without clearing them, and scratch memory starts
    // uninitialised, so these fills are required. BatchNormSumsRows clears its own sums.
    std::fill(dg, dg + cols, 0.0f);
    std::fill(db, db + cols, 0.0f);
    // Indexed from the start of the block, as the kernel reads them at r - r0, so kBlockRows
    // entries are enough.
    float mean[kBlockRows], denom[kBlockRows];
    tensor::detail::layer_norm_row_stats(xs + r0 * cols, nullptr, eps, mean, denom, r1 - r0, cols);
    return HWY_DYNAMIC_DISPATCH(LayerNormBackwardRows)(xs, gs, gm, dxs, dg, db, r0, r1, cols, mean, denom);
  });
  if (!ok) return std::nullopt;
  // The combined sums are not tested here. A non-finite one is caught when scaled_affine_gradients
  // multiplies and checks it.
  auto [dg, db] = combine_blocks<2>({dg_part.get(), db_part.get()}, blocks, cols);
  return FusedNormBackward{tensor::detail::row_major_result(rows, cols, std::move(out)), std::move(dg), std::move(db)};
}

// Needs two walks, because each row's gradient depends on column sums over the whole batch. The
// normalised value is x * invstd + bias, so bias plays the part of -mean * invstd: x = 5, mean 3
// and invstd 0.5 go with bias -1.5 and give 1.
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
  const auto dg_part = scratch(blocks * cols), db_part = scratch(blocks * cols);
  // The body always returns true, so the result of the walk is ignored; the sums are tested column
  // by column afterwards.
  for_each_block(rows, cols * 4, [&](std::size_t b, std::size_t r0, std::size_t r1) {
    HWY_DYNAMIC_DISPATCH(BatchNormSumsRows)(xs, gs, sc, bs, dg_part.get() + b * cols, db_part.get() + b * cols, r0, r1, cols);
    return true;
  });
  // Column sums of g * normed and g; those of grad_normed = g * gamma and
  // grad_normed * normed follow by one product per column. A non-finite value
  // of g or normed leaves a non-finite sum.
  auto [dg, db] = combine_blocks<2>({dg_part.get(), db_part.get()}, blocks, cols);
  std::vector<float> t1(cols), t2(cols);
  for (std::size_t c = 0; c < cols; ++c) {
    t1[c] = db[c] * gm[c];
    t2[c] = dg[c] * gm[c];
    // The products need their own test, since a finite sum times a finite gamma can overflow: 1e30
    // * 1e10 does.
    if (!finite(dg[c]) || !finite(db[c]) || !finite(t1[c]) || !finite(t2[c])) return std::nullopt;
  }
  const float inv_count = 1.0f / static_cast<float>(rows);
  tensor::AlignedVec out = tensor::AlignedVec::alloc(rows * cols);
  float* dxs = out.data();
  // Every block reads the finished t1 and t2 and writes only its own rows of dxs, so the blocks
  // need no locking.
  const bool ok = for_each_block(rows, cols * 4, [&](std::size_t, std::size_t r0, std::size_t r1) {
    return HWY_DYNAMIC_DISPATCH(BatchNormGradRows)(xs, gs, gm, sc, bs, t1.data(), t2.data(), inv_count, dxs, r0, r1, cols);
  });
  if (!ok) return std::nullopt;
  return FusedNormBackward{tensor::detail::row_major_result(rows, cols, std::move(out)), std::move(dg), std::move(db)};
}

bool all_finite(std::span<const float> values) {
  constexpr std::size_t kBlock = 1 << 14;
  const std::size_t blocks = (values.size() + kBlock - 1) / kBlock;
  std::atomic<bool> bad{false};
  tensor::for_each_chunk(blocks, kBlock, kParallelWork, [&](std::size_t b0, std::size_t b1) {
    // The last block is clipped to the data: 20000 values make two blocks of 16384, and the second
    // ends at 20000. An empty span counts as finite.
    const std::size_t end = std::min(values.size(), b1 * kBlock);
    unsigned ok = 1;
    for (std::size_t i = b0 * kBlock; i < end; ++i) ok &= finite(values[i]);
    if (!ok) bad.store(true);
  });
  return !bad.load();
}

// Takes the mean from f64 sums and the variance from f32 sums of squared deviations, which need
// the finished mean and hence a second walk. An empty result sends batch_statistics to its
// stepwise path.
std::optional<BatchStatistics> fused_batch_statistics(const Tensor& x) {
  const std::size_t rows = x.rows(), cols = x.cols();
  if (rows == 0 || cols == 0 || x.layout().tag != tensor::LayoutTag::RowMajor || x.size() != rows * cols) {
    return std::nullopt;
  }
  const float* xs = x.data().data();
  const float inv = 1.0f / static_cast<float>(rows);
  const std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  const auto part = scratch(blocks * cols);
  // Column sums per block, then in block order, times 1 / rows; false when a
  // value is not finite (a non-finite input leaves a non-finite sum).
  const auto column_sums = [&](const float* centre, std::vector<float>& out) {
    for_each_block(rows, cols, [&](std::size_t b, std::size_t r0, std::size_t r1) {
      HWY_DYNAMIC_DISPATCH(ColumnSumRows)(xs, centre, part.get() + b * cols, r0, r1, cols);
      return true;
    });
    // The partial sums are reduced before the next use of part, which each call overwrites from
    // the start.
    out = std::move(combine_blocks<1>({part.get()}, blocks, cols)[0]);
    for (float& s : out) {
      s = s * inv;
      if (!finite(s)) return false;
    }
    return true;
  };
  BatchStatistics stats;
  auto mean = f64_column_means(x);
  if (!mean) return std::nullopt;
  stats.mean = std::move(*mean);
  // A square that overflowed leaves an infinite column sum, so testing the scaled sums is enough
  // to notice it.
  if (!column_sums(stats.mean.data(), stats.variance)) return std::nullopt;
  return stats;
}

std::optional<std::vector<float>> f64_column_means(const Tensor& x) {
  const std::size_t rows = x.rows(), cols = x.cols();
  if (rows == 0 || cols == 0 || x.layout().tag != tensor::LayoutTag::RowMajor || x.size() != rows * cols) {
    return std::nullopt;
  }
  const float* xs = x.data().data();
  const std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  // f32 column sums of a large common value round, and the mean they give
  // lies off the values (three rows of 1e7 + 1 gave 1e7 + 2 and normalised
  // each to about -1 instead of 0). A block sum or a running total beyond the
  // f32 range leaves the statistics to the checked steps, which report the
  // overflowing f32 sum.
  const auto wide = std::unique_ptr<double[]>(new double[blocks * cols]);
  for_each_block(rows, cols, [&](std::size_t b, std::size_t r0, std::size_t r1) {
    HWY_DYNAMIC_DISPATCH(ColumnSumRowsWide)(xs, wide.get() + b * cols, r0, r1, cols);
    return true;
  });
  std::vector<double> total(cols, 0.0);
  std::atomic<bool> beyond{false};
  tensor::for_each_chunk(cols, blocks, kParallelWork, [&](std::size_t c0, std::size_t c1) {
    // Gathered locally so that a chunk writes to the shared flag once at most.
    bool out_of_range = false;
    for (std::size_t b = 0; b < blocks; ++b) {
      const double* p = wide.get() + b * cols;
      for (std::size_t c = c0; c < c1; ++c) {
        total[c] += p[c];
        // NaN fails the test too.
        out_of_range |= !(std::fabs(p[c]) <= FLT_MAX && std::fabs(total[c]) <= FLT_MAX);
      }
    }
    if (out_of_range) beyond.store(true);
  });
  // The limit applies to the sums and not to the mean: two rows of 3e38 total 6e38 and are
  // refused, although their mean would fit in f32.
  if (beyond.load()) return std::nullopt;
  std::vector<float> mean(cols);
  // Division happens in f64 and the value is narrowed once. Three rows of 10000001 total 30000003
  // exactly, and a third of that is 10000001 again, so the deviations are zero.
  for (std::size_t c = 0; c < cols; ++c) mean[c] = static_cast<float>(total[c] / static_cast<double>(rows));
  return mean;
}

// The caller provides out with room for rows * cols floats. On false it may be partly written, so
// its contents must not be used.
bool fused_batch_norm_output(const Tensor& x, std::span<const float> mean, std::span<const float> invstd,
                             std::span<const float> gamma, std::span<const float> beta, float* out) {
  const std::size_t rows = x.rows(), cols = x.cols();
  if (x.layout().tag != tensor::LayoutTag::RowMajor || x.size() != rows * cols || mean.size() != cols ||
      invstd.size() != cols || gamma.size() != cols || beta.size() != cols) {
    return false;
  }
  const float* xs = x.data().data();
  const float *m = mean.data(), *s = invstd.data(), *g = gamma.data(), *b = beta.data();
  return for_each_block(rows, cols, [&](std::size_t, std::size_t r0, std::size_t r1) {
    return HWY_DYNAMIC_DISPATCH(BatchNormOutputRows)(xs, m, s, g, b, out, r0, r1, cols);
  });
}

std::optional<AffineGradients> scaled_affine_gradients(const FusedNormBackward& fused, float scale,
                                                       std::string backend) {
  // Guards against a scale such as 1 / 0 from an empty batch.
  if (!finite(scale)) return std::nullopt;
  // Works on copies, so the fused result keeps its unscaled sums and its input gradient can still
  // be moved out by the caller.
  std::vector<float> dg(fused.grad_normed_sum), db(fused.grad_sum);
  for (auto* v : {&dg, &db}) {
    for (float& s : *v) {
      s = s * scale;
      if (!finite(s)) return std::nullopt;
    }
  }
  const std::size_t cols = dg.size();
  auto gamma = Tensor::from_vec(1, cols, std::move(dg));
  auto beta = Tensor::from_vec(1, cols, std::move(db));
  if (!gamma || !beta) return std::nullopt;
  return AffineGradients{std::move(*gamma), std::move(*beta), std::move(backend)};
}

// The axis is derived from the operation name, while the formula follows the zspace flag, so a
// caller has to set both consistently. A name outside the four listed is reported with axis
// "unknown". The general operation event goes out before the detailed metadata.
void emit_normalization_backward_event(const NormalizationBackward& e) {
  const std::string_view axis = (e.op == "layer_norm_backward" || e.op == "zspace_layer_norm_backward") ? "feature"
                                : (e.op == "batch_norm_backward" || e.op == "zspace_batch_norm_backward")
                                    ? "batch"
                                    : "unknown";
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
