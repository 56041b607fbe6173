/*
 * Runs layer normalisation, scaled dot-product attention and the GELU gradient on the CPU or
 * through WGPU, and reports the finished runs as op events and metadata. The layer-norm wrappers
 * all lead to layer_norm_op, which validates, picks a road, calls layer_norm_gpu or layer_norm_cpu
 * and emits; attention and the GELU gradient follow the same path, each inside one function. After
 * the GPU step an empty `out` is the signal to run the CPU kernel: an Auto request can fall
 * through to it, while a Wgpu request has either filled `out` or returned its error. Events go out
 * only once a result tensor exists, so a failed call emits none from here.
 */
#include "tensor/norm.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "tensor/kernels/cpu_pool.h"
#include "tensor/gpu/wgpu_dense.h"
#include "tensor/gpu/gpu_route.h"
#include "tensor/observe.h"
#include "tensor/kernels/row_kernels.h"

namespace qn::tensor {
namespace {

// Compared with rows * cols, not with the row count, and only for Auto: 8 x 512 = 4096 values may
// take the GPU road, 8 x 511 = 4088 stay on the CPU. An explicit Wgpu request ignores it.
constexpr std::size_t kLayerNormGpuMinValues = 4096;
// Serves only to fill the limit in volume errors: divided by one dimension it gives the largest
// other dimension whose product still fits in 64 bits. With cols = 2^32 that is 2^32 - 1 rows.
constexpr std::uint64_t kMaxVolume = std::numeric_limits<std::uint64_t>::max();

// Turns a nullable tensor pointer into the optional span the kernels take, so null stays distinct
// from a tensor without values. The span borrows the tensor's storage and must not outlive it.
std::optional<std::span<const float>> span_of(const Tensor* t) {
  if (!t) return std::nullopt;
  return t->data();
}

Shape shape_of(std::size_t rows, std::size_t cols) { return Shape{rows, cols}; }

// The layout is declared here, not derived, so the values must already be rows * cols floats in
// row-major order.
Result<Tensor> gpu_values_to_tensor(wgpu_dense::Values values, std::size_t rows,
                                    std::size_t cols) {
  return Tensor::from_aligned(rows, cols, AlignedVec::from_vec(std::move(values)),
                              Layout::row_major());
}

}  // namespace

// ---- layer normalisation ----------------------------------------------------

Result<Tensor> layer_norm_affine(const Tensor& x, const Tensor& gamma, const Tensor& beta,
                                 float epsilon) {
  // A null residual selects the plain form; backend Auto leaves the choice of road to
  // layer_norm_op.
  return layer_norm_op(x, nullptr, gamma, beta, TensorBackend::Auto, epsilon);
}

Result<Tensor> layer_norm_affine_add(const Tensor& x, const Tensor& residual, const Tensor& gamma,
                                     const Tensor& beta, float epsilon) {
  return layer_norm_op(x, &residual, gamma, beta, TensorBackend::Auto, epsilon);
}

Result<Tensor> layer_norm_with_backend(const Tensor& x, const Tensor& gamma, const Tensor& beta,
                                       TensorBackend backend, float epsilon) {
  return layer_norm_op(x, nullptr, gamma, beta, backend, epsilon);
}

// Hands bare pointers to the row kernel, so nothing here notices a wrong size: x must be
// row-major, gamma and beta must hold cols values each, and a residual rows * cols. layer_norm_op
// establishes all of this before it calls.
Result<Tensor> layer_norm_cpu(const Tensor& x, std::optional<std::span<const float>> residual,
                              std::span<const float> gamma, float epsilon,
                              std::span<const float> beta) {
  const std::size_t rows = x.rows();
  const std::size_t cols = x.cols();
  // The product is not checked here; layer_norm_op has passed it through checked_volume first.
  AlignedVec out = AlignedVec::alloc(rows * cols);
  // A failure returns before `out` is wrapped in a tensor, so partly written output never reaches
  // the caller. The label is the kernel's own; layer_norm_op puts an input error in its place when
  // a scan finds a bad input.
  if (auto failure = detail::layer_norm_rows(x.data().data(), residual ? residual->data() : nullptr,
                                             gamma.data(), beta.data(), epsilon, out.data(), rows,
                                             cols))
    return fail(TensorError::non_finite_value(failure->label, failure->value));
  return Tensor::from_aligned(rows, cols, std::move(out), Layout::row_major());
}

// Errors are plain text because the caller decides what they mean: a backend failure for Wgpu, a
// strict-fallback error for Auto under the strict flag, or nothing at all when Auto goes on to the
// CPU.
std::expected<Tensor, std::string> layer_norm_gpu(const Tensor& x,
                                                  std::optional<std::span<const float>> residual,
                                                  std::span<const float> gamma,
                                                  std::span<const float> beta, float epsilon,
                                                  std::size_t rows, std::size_t cols) {
  auto gpu = detail::gpu_attempt([&] {
    return wgpu_dense::layer_norm(x.data(), residual, gamma, beta, epsilon, rows, cols);
  });
  if (!gpu) return std::unexpected(std::move(gpu.error().message));
  // A non-finite output counts as a GPU failure, so an Auto request without the strict flag
  // recomputes on the CPU. The scan reads the buffer in place and has to come before the move
  // below.
  if (auto ok = check_finite("layer_norm_output", std::span<const float>(*gpu)); !ok)
    return std::unexpected(ok.error().message());
  auto tensor = gpu_values_to_tensor(std::move(*gpu), rows, cols);
  if (!tensor) return std::unexpected(tensor.error().message());
  return std::move(*tensor);
}

Result<Tensor> layer_norm_op(const Tensor& x, const Tensor* residual, const Tensor& gamma,
                             const Tensor& beta, TensorBackend backend, float epsilon) {
  const std::size_t rows = x.rows();
  const std::size_t cols = x.cols();
  // Zero is accepted; a negative epsilon is refused with the same error as NaN or infinity.
  if (!std::isfinite(epsilon) || epsilon < 0.0f)
    return fail(TensorError::non_finite_value("layernorm_epsilon", epsilon));
  // Comes before the zero-rows route, so 0 x 0 is an error while 0 x 8 gives an empty result. It
  // also keeps the division by cols in the volume error below from dividing by zero.
  if (cols == 0) return fail(TensorError::invalid_dimensions(rows, 0));
  // The kernels receive pointers or spans without a layout, so another layout would be read in the
  // wrong order.
  if (!x.layout().is_row_major()) return fail(TensorError::unsupported_layout("layer_norm input"));
  // The shape must match exactly, not just the number of values: for cols = 8, a 1 x 8 gamma
  // passes and an 8 x 1 gamma is refused.
  if (gamma.shape() != shape_of(1, cols))
    return fail(TensorError::shape_mismatch(gamma.shape(), shape_of(1, cols)));
  if (beta.shape() != shape_of(1, cols))
    return fail(TensorError::shape_mismatch(beta.shape(), shape_of(1, cols)));
  if (!gamma.layout().is_row_major())
    return fail(TensorError::unsupported_layout("layer_norm gamma"));
  if (!beta.layout().is_row_major()) return fail(TensorError::unsupported_layout("layer_norm beta"));
  // The full scans of x and the residual are deferred on the CPU road: the
  // kernel's sums turn any non-finite input value into a failure, and only
  // then do the scans run, in their order, so the reported error is the one
  // of the checks in sequence. A GPU road gets checked inputs.
  auto check_x = [&] { return check_finite("layer_norm_input", x.data()); };
  // An absent residual counts as a passed check, so callers need not test for it.
  auto check_residual = [&]() -> Status {
    if (!residual) return {};
    return check_finite("layer_norm_residual", residual->data());
  };
  // Gives a non-finite x precedence over the error passed in, since x comes earlier in the check
  // order. If x holds a NaN and gamma an infinity, the caller sees "layer_norm_input". The full
  // scan of x is paid for only when the call is failing anyway.
  auto fail_after_x = [&](TensorError error) -> Result<Tensor> {
    if (auto ok = check_x(); !ok) return fail(ok.error());
    return fail(std::move(error));
  };
  // Gamma and beta hold just cols values each, so they are scanned up front on both roads instead
  // of being deferred like x and the residual.
  if (auto ok = check_finite("layer_norm_gamma", gamma.data()); !ok)
    return fail_after_x(ok.error());
  if (auto ok = check_finite("layer_norm_beta", beta.data()); !ok) return fail_after_x(ok.error());
  if (residual) {
    if (residual->shape() != shape_of(rows, cols))
      return fail_after_x(TensorError::shape_mismatch(residual->shape(), shape_of(rows, cols)));
    if (!residual->layout().is_row_major())
      return fail_after_x(TensorError::unsupported_layout("layer_norm residual"));
  }
  const bool use_residual = residual != nullptr;
  // x has no values here, so the scans, the volume check and the GPU are skipped, while gamma,
  // beta and the residual's shape have already been checked. Even an explicit Wgpu request
  // succeeds on this route, with metadata that names "cpu" as the backend.
  if (rows == 0) {
    auto empty = Tensor::from_aligned(0, cols, AlignedVec(), Layout::row_major());
    if (!empty) return empty;
    emit_op_event("layer_norm", {0, cols}, {0, cols});
    emit_layer_norm_empty_metadata("layer_norm", backend, 0, cols, epsilon, use_residual);
    return empty;
  }
  std::size_t volume = 0;
  if (!checked_volume(rows, cols, &volume))
    return fail_after_x(
        TensorError::tensor_volume_exceeded("layer_norm", rows, kMaxVolume / cols));

  // The cheap tests come first: the GPU queries run only for an Auto request that is large enough.
  // An unsupported shape merely makes this false and sends Auto to the CPU.
  const bool auto_gpu = backend == TensorBackend::Auto && volume >= kLayerNormGpuMinValues &&
                        detail::gpu_auto_route_open() &&
                        detail::gpu_supports_layer_norm(rows, cols);
  // Remembered so that a CPU failure after a GPU fallback does not scan the inputs a second time.
  const bool scanned = backend == TensorBackend::Wgpu || auto_gpu;
  if (scanned) {
    if (auto ok = check_x(); !ok) return fail(ok.error());
    if (auto ok = check_residual(); !ok) return fail(ok.error());
  }

  const auto residual_values = span_of(residual);
  const char* label = "cpu";
  std::optional<Tensor> out;
  if (backend == TensorBackend::Wgpu) {
    // Unlike Auto, an explicit request fails on an unsupported shape. The input scans have already
    // run, so a non-finite input is reported in preference to this error.
    if (!detail::gpu_supports_layer_norm(rows, cols))
      return fail(TensorError::backend_failure(
          "wgpu",
          fmt::format("layer_norm does not support shape {}x{} on the WGPU backend", rows, cols)));
    auto gpu = layer_norm_gpu(x, residual_values, gamma.data(), beta.data(), epsilon, rows, cols);
    if (!gpu) return fail(TensorError::backend_failure("wgpu", std::move(gpu.error())));
    out = std::move(*gpu);
    label = "wgpu_dense";
  } else if (auto_gpu) {
    // When the GPU fails and the strict flag is off, `out` stays empty, which starts the CPU step
    // below. The error text is dropped, and the layer-norm metadata has no field that records the
    // fallback.
    auto gpu = layer_norm_gpu(x, residual_values, gamma.data(), beta.data(), epsilon, rows, cols);
    if (gpu) {
      out = std::move(*gpu);
      label = "wgpu_dense";
    } else if (strict_gpu_flag()) {
      return fail(strict_fallback_error("layer_norm", std::move(gpu.error())));
    }
  }
  if (!out) {
    auto cpu = layer_norm_cpu(x, residual_values, gamma.data(), epsilon, beta.data());
    if (!cpu) {
      // The kernel's failure stands only when both scans pass, that is, when the non-finite value
      // arose in the arithmetic and not in the inputs. If the scans ran earlier, that is already
      // known.
      if (!scanned) {
        if (auto ok = check_x(); !ok) return fail(ok.error());
        if (auto ok = check_residual(); !ok) return fail(ok.error());
      }
      return cpu;
    }
    out = std::move(*cpu);
  }
  // The op event is sent for both roads, the metadata below only for the CPU. The label is
  // compared through string_view because comparing two const char pointers would compare
  // addresses, not text.
  emit_op_event("layer_norm", {rows, cols}, {rows, cols});
  if (std::string_view(label) != "wgpu_dense")
    emit_layer_norm_metadata("layer_norm", label, backend, rows, cols, epsilon, use_residual);
  return std::move(*out);
}

// ---- attention --------------------------------------------------------------

Result<AlignedVec> scaled_dot_attention_cpu(std::span<const float> query,
                                            std::span<const float> keys,
                                            std::span<const float> values, float scale,
                                            std::size_t contexts, std::size_t sequence,
                                            std::size_t d,
                                            std::optional<std::span<const float>> z_bias,
                                            std::optional<std::span<const float>> attn_bias) {
  // Sizes are not checked here: query, keys and values must each hold contexts * s * d floats,
  // z_bias contexts * s and attn_bias contexts * s * s.
  const std::size_t s = sequence;
  // Every output row is written whole by the kernel, so the buffer starts
  // unfilled.
  AlignedVec out = AlignedVec::alloc(contexts * s * d);
  // Blocks of queries are independent and run on the pool (a context alone
  // would leave threads idle when contexts are few); the failure reported is
  // the one of the earliest failing block in context and query order, as in a
  // sequential pass.
  const std::size_t blocks_per_context = (s + detail::kAttentionQueryBlock - 1) / detail::kAttentionQueryBlock;
  // Shared by all chunks and keyed by the item number, which rises with context and then with
  // query block. This makes the reported failure independent of which thread finishes first.
  detail::EarliestFailure failure;
  // The work is one flat range of items, one per block of queries. The second argument follows the
  // cost of an item: a block of queries, each against s keys of d values.
  for_each_chunk(contexts * blocks_per_context, detail::kAttentionQueryBlock * s * d, std::size_t{1} << 16,
                 [&](std::size_t begin, std::size_t end) {
                   for (std::size_t item = begin; item < end; ++item) {
                     // Splits the flat number back into a context and a query range. With a block
                     // of 4 and s = 10 there are 3 blocks per context: item 7 is context 2,
                     // queries 4 to 7, and item 8 is context 2, queries 8 and 9, where min cuts
                     // the last block short.
                     const std::size_t c = item / blocks_per_context;
                     const std::size_t j0 = (item % blocks_per_context) * detail::kAttentionQueryBlock;
                     const std::size_t j1 = std::min(s, j0 + detail::kAttentionQueryBlock);
                     // The pointers mark the start of the context, not of the query block; j0 and
                     // j1 select the rows within it. Each array has its own stride per context:
                     // with s = 10, d = 4 and c = 2 the offset is 80 in query, keys, values and
                     // out, 20 in z_bias and 200 in attn_bias.
                     const std::size_t block = c * s * d;
                     auto f = detail::attention_context(
                         query.data() + block, keys.data() + block, values.data() + block,
                         z_bias ? z_bias->data() + c * s : nullptr,
                         attn_bias ? attn_bias->data() + c * s * s : nullptr, scale, s, d,
                         out.data() + block, j0, j1);
                     if (f) {
                       // Stopping the chunk loses nothing, since its remaining items have higher
                       // numbers and cannot be the earliest failure. Other chunks may still offer
                       // a lower one.
                       failure.offer(item, *f);
                       return;
                     }
                   }
                 });
  // Read only after for_each_chunk has returned, and before `out` is released, because a failed
  // block leaves its rows unfinished.
  if (auto f = failure.get()) return fail(TensorError::non_finite_value(f->label, f->value));
  return out;
}

// Used for GPU results, which arrive without a check of their own here. The scan must precede the
// move, which gives the buffer away.
Result<Tensor> finish_attention_output(AlignedVec values, std::size_t rows, std::size_t cols) {
  if (auto ok = check_finite("scaled_dot_attention_output", values.span()); !ok)
    return fail(ok.error());
  return Tensor::from_aligned(rows, cols, std::move(values), Layout::row_major());
}

Result<Tensor> scaled_dot_attention_with_backend(const Tensor& query, const Tensor& keys,
                                                 const Tensor& values, std::size_t contexts,
                                                 std::size_t sequence, float scale,
                                                 const Tensor* z_bias, const Tensor* attn_bias,
                                                 TensorBackend backend) {
  // cs is the row count that query, keys and values share, one row per position of each context.
  // The max in the error's limit guards against division by zero when sequence is 0.
  std::size_t cs = 0;
  if (!checked_volume(contexts, sequence, &cs))
    return fail(TensorError::tensor_volume_exceeded("attention contexts*sequence", contexts,
                                                    kMaxVolume / std::max<std::size_t>(sequence, 1)));
  // Taken from keys before keys is checked. The check of keys against query.cols() below then
  // makes d the common width of query and keys, and values is held to it as well.
  const std::size_t d = keys.cols();
  if (query.rows() != cs)
    return fail(TensorError::shape_mismatch(query.shape(), shape_of(cs, query.cols())));
  if (keys.shape() != shape_of(cs, query.cols()))
    return fail(TensorError::shape_mismatch(keys.shape(), shape_of(cs, query.cols())));
  if (values.shape() != shape_of(cs, d))
    return fail(TensorError::shape_mismatch(values.shape(), shape_of(cs, d)));
  // z_bias has one row per context, attn_bias one row per query position with a column per key.
  // For 2 contexts of sequence 3 they are 2 x 3 and 6 x 3.
  if (z_bias && z_bias->shape() != shape_of(contexts, sequence))
    return fail(TensorError::shape_mismatch(z_bias->shape(), shape_of(contexts, sequence)));
  if (attn_bias && attn_bias->shape() != shape_of(cs, sequence))
    return fail(TensorError::shape_mismatch(attn_bias->shape(), shape_of(cs, sequence)));
  if (!std::isfinite(scale))
    return fail(TensorError::non_finite_value("scaled_dot_attention_scale", scale));
  // The input scans, in their order. On the CPU road they are deferred: every
  // input value enters some logit or some accumulator, and the kernel fails on
  // any non-finite one of those; only then do the scans run, so the reported
  // error is still the first failing check in sequence.
  auto check_inputs = [&]() -> Status {
    if (auto ok = check_finite("scaled_dot_attention_query", query.data()); !ok) return ok;
    if (auto ok = check_finite("scaled_dot_attention_key", keys.data()); !ok) return ok;
    if (auto ok = check_finite("scaled_dot_attention_value", values.data()); !ok) return ok;
    if (z_bias)
      if (auto ok = check_finite("scaled_dot_attention_z_bias", z_bias->data()); !ok) return ok;
    if (attn_bias)
      if (auto ok = check_finite("scaled_dot_attention_attn_bias", attn_bias->data()); !ok) return ok;
    return {};
  };
  // There is no minimum size as in layer normalisation; a supported shape and an open route are
  // enough. Empty work is kept off the GPU.
  const bool auto_gpu = backend == TensorBackend::Auto && cs != 0 && d != 0 &&
                        detail::gpu_auto_route_open() &&
                        detail::gpu_supports_fused_attention(contexts, sequence, d);
  // The empty case is scanned too because no kernel will run to notice a bad value. With cs = 6
  // and d = 0 the inputs hold nothing, yet the biases still have values.
  if (backend == TensorBackend::Wgpu || auto_gpu || cs == 0 || d == 0)
    if (auto ok = check_inputs(); !ok) return fail(ok.error());

  const bool use_z = z_bias != nullptr;
  const bool use_attn = attn_bias != nullptr;
  // Handled ahead of the choice of road, so an explicit Wgpu request of zero size also succeeds
  // without a GPU call.
  if (cs == 0 || d == 0) {
    auto empty = Tensor::zeros(cs, d);
    if (!empty) return empty;
    emit_op_event("scaled_dot_attention", {cs, d}, {cs, d});
    emit_scaled_dot_attention_empty_metadata("scaled_dot_attention", backend, contexts, sequence,
                                             d, scale, use_z, use_attn);
    return empty;
  }

  // Shared by the explicit and the Auto road so that both make the same call. It captures by
  // reference and is only valid inside this function.
  auto run_gpu = [&] {
    return detail::gpu_attempt([&] {
      return wgpu_dense::fused_attention(scale, query.data(), keys.data(), values.data(),
                                         contexts, sequence, d, span_of(z_bias),
                                         span_of(attn_bias));
    });
  };
  const char* label = "cpu";
  std::optional<Tensor> out;
  if (backend == TensorBackend::Wgpu) {
    auto gpu = run_gpu();
    if (!gpu) return fail(TensorError::backend_failure("wgpu", std::move(gpu.error().message)));
    // A non-finite GPU output is returned as a non-finite error, not as a backend failure.
    auto finished = finish_attention_output(AlignedVec::from_vec(std::move(*gpu)), cs, d);
    if (!finished) return finished;
    out = std::move(*finished);
    label = "wgpu_dense";
  } else if (auto_gpu) {
    auto gpu = run_gpu();
    if (gpu) {
      // Only a failed GPU call leads to the CPU. A call that succeeds with a non-finite output
      // ends the operation with an error, unlike layer normalisation, where Auto would recompute.
      auto finished = finish_attention_output(AlignedVec::from_vec(std::move(*gpu)), cs, d);
      if (!finished) return finished;
      out = std::move(*finished);
      label = "wgpu_dense";
    } else if (strict_gpu_flag()) {
      return fail(strict_fallback_error("scaled_dot_attention", std::move(gpu.error().message)));
    }
  }
  if (!out) {
    auto cpu = scaled_dot_attention_cpu(query.data(), keys.data(), values.data(), scale, contexts,
                                        sequence, d, span_of(z_bias), span_of(attn_bias));
    if (!cpu) {
      // An input error takes precedence over the kernel's. After an Auto fallback the inputs have
      // already passed, so this scan passes again and the kernel's own error is returned.
      if (auto ok = check_inputs(); !ok) return fail(ok.error());
      return fail(cpu.error());
    }
    // The kernel has checked every output value it wrote (its accumulator
    // check), so the output scan cannot fail here.
    auto finished = Tensor::from_aligned(cs, d, std::move(*cpu), Layout::row_major());
    if (!finished) return finished;
    out = std::move(*finished);
  }
  emit_op_event("scaled_dot_attention", {cs, d}, {cs, d});
  if (std::string_view(label) != "wgpu_dense")
    emit_scaled_dot_attention_metadata("scaled_dot_attention", label, backend, contexts, sequence,
                                       d, scale, use_z, use_attn);
  return std::move(*out);
}

// ---- GELU backward ----------------------------------------------------------

Result<Tensor> gelu_backward_with_backend(const Tensor& z, const Tensor& grad,
                                          TensorBackend backend) {
  // The only validation of this operation. Both kernels index z and grad with the same rows and
  // cols, so the two shapes must agree.
  if (z.shape() != grad.shape()) return fail(TensorError::shape_mismatch(z.shape(), grad.shape()));
  const std::size_t rows = z.rows();
  const std::size_t cols = z.cols();
  auto run_gpu = [&] {
    return detail::gpu_attempt([&] {
      return wgpu_dense::gelu_backward(z.data(), grad.data(), std::nullopt, rows, cols);
    });
  };
  // Filled only when an Auto request tried the GPU, failed and went on to the CPU. A Cpu request,
  // or Auto with its route closed, leaves it empty, and the metadata then carries nulls.
  std::optional<std::string> gpu_error;
  std::optional<Tensor> out;
  if (backend == TensorBackend::Wgpu) {
    auto gpu = run_gpu();
    if (!gpu) return fail(TensorError::backend_failure("wgpu", std::move(gpu.error().message)));
    auto tensor = gpu_values_to_tensor(std::move(gpu->grad_z), rows, cols);
    if (!tensor) return tensor;
    out = std::move(*tensor);
  } else if (backend == TensorBackend::Auto && detail::gpu_auto_route_open()) {
    // No size threshold applies: an Auto request of any size tries the GPU while the route is
    // open.
    auto gpu = run_gpu();
    if (gpu) {
      auto tensor = gpu_values_to_tensor(std::move(gpu->grad_z), rows, cols);
      if (!tensor) return tensor;
      out = std::move(*tensor);
    } else if (strict_gpu_flag()) {
      return fail(strict_fallback_error("gelu_backward", std::move(gpu.error().message)));
    } else {
      gpu_error = std::move(gpu.error().message);
    }
  }
  // Must be read before the CPU step, which fills `out` as well; afterwards has_value() would be
  // true on both roads and the wrong metadata would be emitted.
  const bool on_gpu = out.has_value();
  if (!on_gpu) {
    AlignedVec values = AlignedVec::alloc(rows * cols);
    // Values are independent: chunks run on the pool without changing any.
    const float* zp = z.data().data();
    const float* gp = grad.data().data();
    float* op = values.data();
    // Each chunk reads and writes the same index range in all three buffers, so no two chunks
    // write one element. A chunk from 100 to 250 handles 150 values starting at index 100.
    for_each_chunk(rows * cols, 32, std::size_t{1} << 16, [&](std::size_t b, std::size_t e) {
      detail::gelu_backward_values(zp + b, gp + b, op + b, e - b);
    });
    auto tensor = Tensor::from_aligned(rows, cols, std::move(values), Layout::row_major());
    if (!tensor) return tensor;
    out = std::move(*tensor);
  }
  // The input list joins the shapes of z and grad: for 2 x 3 tensors it is {2, 3, 2, 3}.
  emit_op_event("gelu_backward", {rows, cols, rows, cols}, {rows, cols});
  if (on_gpu)
    emit_gelu_backward_gpu_metadata("gelu_backward", backend, rows, cols);
  else
    emit_gelu_backward_cpu_metadata("gelu_backward", backend, rows, cols, gpu_error);
  return std::move(*out);
}

// ---- metadata emitters ------------------------------------------------------

namespace {

// Common body of the normal and the empty layer-norm metadata; the two differ in the flags handed
// in. "backend" is the road that ran and "requested_backend" what the caller asked for, so Auto
// can appear beside "cpu". Keys are put in ascending byte order.
MetaValue layer_norm_data(std::string_view backend, TensorBackend requested, std::uint64_t rows,
                          std::uint64_t cols, float epsilon, MetaValue flags) {
  MetaValue data = MetaValue::object();
  data.put_str("backend", backend);
  data.put_uint("cols", cols);
  data.put_f32("epsilon", epsilon);
  data.put("flags", std::move(flags));
  data.put_str("requested_backend", tensor_backend_label(requested));
  data.put_uint("rows", rows);
  return data;
}

// Attention's counterpart of layer_norm_data. Contexts and sequence are stored separately, not as
// their product, so a reader can tell which of them was zero on the empty route.
MetaValue attention_data(std::string_view backend, TensorBackend requested,
                         std::uint64_t contexts, std::uint64_t sequence, std::uint64_t head_dim,
                         float scale, MetaValue flags) {
  MetaValue data = MetaValue::object();
  data.put_str("backend", backend);
  data.put_uint("contexts", contexts);
  data.put("flags", std::move(flags));
  data.put_uint("head_dim", head_dim);
  data.put_str("requested_backend", tensor_backend_label(requested));
  data.put_f32("scale", scale);
  data.put_uint("sequence", sequence);
  return data;
}

}  // namespace

void emit_layer_norm_metadata(std::string_view op, std::string_view backend,
                              TensorBackend requested, std::uint64_t rows, std::uint64_t cols,
                              float epsilon, bool use_residual) {
  // The value is built inside the callback, so nothing is built unless emit_op_metadata calls it.
  // The captures are references to this function's parameters and hold only while the call lasts.
  emit_op_metadata(op, [&] {
    MetaValue flags = MetaValue::object();
    flags.put_bool("use_residual", use_residual);
    return layer_norm_data(backend, requested, rows, cols, epsilon, std::move(flags));
  });
}

void emit_layer_norm_empty_metadata(std::string_view op, TensorBackend requested,
                                    std::uint64_t rows, std::uint64_t cols, float epsilon,
                                    bool use_residual) {
  // "empty" appears on this route alone; the normal metadata omits the key instead of setting it
  // to false.
  emit_op_metadata(op, [&] {
    MetaValue flags = MetaValue::object();
    flags.put_bool("empty", true);
    flags.put_bool("use_residual", use_residual);
    return layer_norm_data("cpu", requested, rows, cols, epsilon, std::move(flags));
  });
}

void emit_scaled_dot_attention_metadata(std::string_view op, std::string_view backend,
                                        TensorBackend requested, std::uint64_t contexts,
                                        std::uint64_t sequence, std::uint64_t head_dim,
                                        float scale, bool use_z_bias, bool use_attn_bias) {
  emit_op_metadata(op, [&] {
    MetaValue flags = MetaValue::object();
    flags.put_bool("use_attn_bias", use_attn_bias);
    flags.put_bool("use_z_bias", use_z_bias);
    return attention_data(backend, requested, contexts, sequence, head_dim, scale,
                          std::move(flags));
  });
}

void emit_scaled_dot_attention_empty_metadata(std::string_view op, TensorBackend requested,
                                              std::uint64_t contexts, std::uint64_t sequence,
                                              std::uint64_t head_dim, float scale,
                                              bool use_z_bias, bool use_attn_bias) {
  // Reached when contexts, sequence or head_dim is zero. The bias flags still tell whether the
  // caller passed the tensors, even though no kernel used them.
  emit_op_metadata(op, [&] {
    MetaValue flags = MetaValue::object();
    flags.put_bool("empty", true);
    flags.put_bool("use_attn_bias", use_attn_bias);
    flags.put_bool("use_z_bias", use_z_bias);
    return attention_data("cpu", requested, contexts, sequence, head_dim, scale,
                          std::move(flags));
  });
}

void emit_gelu_backward_cpu_metadata(std::string_view op, TensorBackend requested,
                                     std::uint64_t rows, std::uint64_t cols,
                                     const std::optional<std::string>& gpu_error) {
  // "fallback" is present in both cases, and its two members are either both strings or both null,
  // so a reader can test "from" alone.
  emit_op_metadata(op, [&] {
    MetaValue data = MetaValue::object();
    data.put_str("backend", "cpu");
    data.put_uint("cols", cols);
    MetaValue fallback = MetaValue::object();
    if (gpu_error) {
      fallback.put_str("from", "wgpu");
      fallback.put_str("message", *gpu_error);
    } else {
      fallback.put_null("from");
      fallback.put_null("message");
    }
    data.put("fallback", std::move(fallback));
    data.put_str("requested_backend", tensor_backend_label(requested));
    data.put_uint("rows", rows);
    return data;
  });
}

void emit_gelu_backward_gpu_metadata(std::string_view op, TensorBackend requested,
                                     std::uint64_t rows, std::uint64_t cols) {
  // Sent although the GPU produced the result, whereas layer normalisation and attention skip
  // their own metadata there. It has no "fallback" member, since this road is reached only when
  // the GPU call succeeded.
  emit_op_metadata(op, [&] {
    MetaValue data = MetaValue::object();
    data.put_str("backend", "wgpu_dense");
    data.put_uint("cols", cols);
    data.put_str("requested_backend", tensor_backend_label(requested));
    data.put_uint("rows", rows);
    return data;
  });
}

}  // namespace qn::tensor
