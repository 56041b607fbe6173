/*
 * Applies inverted dropout: a training forward draws one generator word per value, zeroes or
 * scales the value and keeps the mask for backward. Each direction first tries a fused pass that
 * computes, counts and tests for non-finite values in a single sweep. If that declines, a general
 * path repeats the work with separate checks and precise errors. The two paths must consume the
 * same words, which is why words_drawn_ follows the generator's position. Outside training, values
 * and gradients pass through unchanged.
 */
#include "nn/layers/dropout.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "nn/module/fused_pass.h"
#include "nn/events/nn_events.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/kernels/determinism.h"
#include "tensor/elementwise.h"
#include "tensor/observe.h"

namespace qn::nn {

using tensor::fail;
using tensor::Result;
using tensor::Tensor;
using tensor::TensorError;

namespace {

constexpr const char* kStreamLabel = "qn-nn/layers/dropout";

// Values of one task of the fused passes (a multiple of the generator's
// 64-word refill), the words drawn into a buffer at a time, and the count
// below which the passes stay on the calling thread.
constexpr std::size_t kBlock = 16384;
// A buffer of 512 words takes 2 KiB of a task's stack, and a full block is processed in 32 such
// batches.
constexpr std::size_t kWords = 512;
constexpr std::size_t kParallelValues = std::size_t{1} << 15;

// The mask value of one generator word: u = (word >> 8) x 2^-24 in [0, 1) on
// a 24-bit grid, kept (scale) when u < keep, else 0.
inline float mask_value(std::uint32_t word, float keep, float scale) {
  // Dropping the low 8 bits leaves 24, which a float holds exactly. Word 0xC0000000 gives u =
  // 0.75: with keep 0.8 and scale 1.25 the mask is 1.25, while with keep 0.75 it is 0 because the
  // comparison is strict.
  const float u = static_cast<float>(word >> 8) * 0x1p-24f;
  return u < keep ? scale : 0.0f;
}

// mask and out = x * mask over n values from n words; the kept count goes to
// *kept. Bit 31 of the result is set when some x or product is not finite.
QN_TENSOR_CLONES std::uint32_t k_mask_product(const std::uint32_t* words, const float* x, float keep, float scale,
                                              float* mask, float* out, std::size_t n, std::uint64_t* kept) {
  // Findings are gathered with OR instead of leaving the loop early, so the whole batch is written
  // even after a bad value.
  std::uint32_t bad = 0;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float m = mask_value(words[i], keep, scale);
    const float y = x[i] * m;
    mask[i] = m;
    out[i] = y;
    count += m != 0.0f ? 1 : 0;
    bad |= non_finite_bit(x[i]) | non_finite_bit(y);
  }
  *kept += count;
  // Only bit 31 carries meaning, so the other accumulated bits are masked off and callers can
  // compare with 0.
  return bad & 0x80000000u;
}

// out = g * mask; the count of non-zero mask values goes to *retained. Bit 31
// set when some x, g, mask value or product is not finite.
QN_TENSOR_CLONES std::uint32_t k_masked_gradient(const float* x, const float* g, const float* mask, float* out,
                                                 std::size_t n, std::uint64_t* retained) {
  // The mask is tested as well, since this pass takes the place of the separate mask check in
  // backward.
  std::uint32_t bad = 0;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = g[i] * mask[i];
    out[i] = v;
    count += mask[i] != 0.0f ? 1 : 0;
    bad |= non_finite_bit(x[i]) | non_finite_bit(g[i]) | non_finite_bit(mask[i]) | non_finite_bit(v);
  }
  *retained += count;
  return bad & 0x80000000u;
}

// The backward event lists the r x c shape twice, once for the input and once for the gradient,
// which have equal shapes.
void emit_events(const char* op, const Tensor& input, bool backward, const DropoutMetadata& meta) {
  const std::size_t r = input.rows(), c = input.cols();
  if (backward) {
    tensor::emit_op_event(op, {r, c, r, c}, {r, c});
  } else {
    tensor::emit_op_event(op, {r, c}, {r, c});
  }
  emit_dropout_metadata(op, meta);
}

}  // namespace

// Written as a negated range so that NaN, which fails both comparisons, is refused. A probability
// of 1 is excluded because keep would be 0 and 1 / keep infinite.
Result<Dropout> Dropout::create(float probability, std::optional<std::uint64_t> seed) {
  if (!(probability >= 0.0f && probability < 1.0f)) return fail(TensorError::invalid_value("dropout_probability"));
  return Dropout(probability, tensor::seeded_rng(seed, kStreamLabel));
}

// Leaving training discards the mask, so switching back on requires a new forward before backward
// can run.
void Dropout::set_training_flag(bool training) {
  training_ = training;
  if (!training) mask_.reset();
}

tensor::Status Dropout::set_training(bool training) {
  set_training_flag(training);
  return {};
}

// Returns nullopt when it cannot or should not finish, and does so before changing the generator,
// the word count or the stored mask. The caller can then start the general path from the same
// state.
std::optional<Tensor> Dropout::fused_masked_forward(const Tensor& input, float keep) const {
  const std::size_t n = input.rows() * input.cols();
  if (n == 0 || ExecutionContext::route() == 2 || !contiguous_row_major(input)) return std::nullopt;
  // Enlarges the surviving values so the expected output equals the input: probability 0.2 gives
  // keep 0.8 and scale 1.25.
  const float scale = 1.0f / keep;
  tensor::AlignedVec mask_values = tensor::AlignedVec::alloc(n);
  tensor::AlignedVec out_values = tensor::AlignedVec::alloc(n);
  const float* x = input.data().data();
  float* m = mask_values.data();
  float* o = out_values.data();
  std::atomic<std::uint64_t> kept{0};
  std::atomic<bool> bad{false};
  // Rounded up so a short last block is covered: 20000 values make 2 blocks, the second holding
  // 3616.
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  // Each task draws its words from a copy of the generator placed where the
  // sequential draw would be, so the mask is the one of one ordered draw.
  tensor::for_each_chunk(blocks, kBlock, kParallelValues, [&](std::size_t b0, std::size_t b1) {
    const std::size_t i0 = b0 * kBlock, i1 = std::min(n, b1 * kBlock);
    util::ChaCha12Rng rng = rng_;
    // One word belongs to each value, so the value index is also the word offset. With 100 words
    // already drawn, a task starting at block 1 seeks to 100 + 16384 = 16484.
    rng.seek_words(words_drawn_ + i0);
    std::uint32_t words[kWords];
    std::uint64_t count = 0;
    std::uint32_t flags = 0;
    for (std::size_t i = i0; i < i1; i += kWords) {
      const std::size_t len = std::min(kWords, i1 - i);
      for (std::size_t k = 0; k < len; ++k) words[k] = rng.next_u32();
      flags |= k_mask_product(words, x + i, keep, scale, m + i, o + i, len, &count);
    }
    // Relaxed order is enough, as only the final total matters and not the sequence of the
    // additions.
    kept.fetch_add(count, std::memory_order_relaxed);
    if (flags != 0) bad.store(true, std::memory_order_relaxed);
  });
  // A non-finite value drops both buffers; the general path then finds which check fails first.
  if (bad.load()) return std::nullopt;
  auto mask = Tensor::from_aligned(input.rows(), input.cols(), std::move(mask_values), tensor::Layout::row_major());
  auto out = Tensor::from_aligned(input.rows(), input.cols(), std::move(out_values), tensor::Layout::row_major());
  if (!mask || !out) return std::nullopt;
  // State is committed from here on, past the last early return. The shared generator has not
  // moved, since tasks used copies, so it is now placed after the n words they consumed.
  words_drawn_ += n;
  rng_.seek_words(words_drawn_);
  const tensor::TensorBackend backend = tensor_util_backend(n);
  // The product was computed inside the fused loop, so its hadamard event is emitted by hand, and
  // before the mask is moved away.
  emit_cpu_binary_events("hadamard", backend, input, *mask);
  mask_ = std::move(*mask);
  emit_events("dropout_forward", input, false,
              DropoutMetadata{input.rows(), input.cols(), true, false, probability_, keep, kept.load(),
                              tensor::tensor_backend_label(backend)});
  return std::move(*out);
}

// Multiplies the gradient by the stored mask in one sweep. It alters no layer state, so returning
// nullopt lets backward carry on with its general path.
std::optional<Tensor> Dropout::fused_masked_backward(const Tensor& grad_output, const Tensor& mask,
                                                     const Tensor& input, float keep) const {
  const std::size_t n = input.rows() * input.cols();
  if (n == 0 || ExecutionContext::route() == 2 || !contiguous_row_major(input) || !contiguous_row_major(grad_output) ||
      !contiguous_row_major(mask))
    return std::nullopt;
  tensor::AlignedVec out_values = tensor::AlignedVec::alloc(n);
  const float* x = input.data().data();
  const float* g = grad_output.data().data();
  const float* m = mask.data().data();
  float* o = out_values.data();
  std::atomic<std::uint64_t> retained{0};
  std::atomic<bool> bad{false};
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  tensor::for_each_chunk(blocks, kBlock, kParallelValues, [&](std::size_t b0, std::size_t b1) {
    const std::size_t i0 = b0 * kBlock, i1 = std::min(n, b1 * kBlock);
    std::uint64_t count = 0;
    if (k_masked_gradient(x + i0, g + i0, m + i0, o + i0, i1 - i0, &count) != 0) bad.store(true);
    retained.fetch_add(count, std::memory_order_relaxed);
  });
  // Also triggered by a non-finite x, although x does not enter the product: the general path
  // rejects such an input too.
  if (bad.load()) return std::nullopt;
  auto grad = Tensor::from_aligned(input.rows(), input.cols(), std::move(out_values), tensor::Layout::row_major());
  if (!grad) return std::nullopt;
  const tensor::TensorBackend backend = tensor_util_backend(n);
  emit_cpu_binary_events("hadamard", backend, grad_output, mask);
  emit_events("dropout_backward", input, true,
              DropoutMetadata{input.rows(), input.cols(), true, true, probability_, keep, retained.load(),
                              tensor::tensor_backend_label(backend)});
  return std::move(*grad);
}

Result<Tensor> Dropout::forward(const Tensor& input) const {
  const float keep = 1.0f - probability_;
  // The masked road in one pass when every value is finite; otherwise the
  // checks below run in their order and report the first failure.
  if (keep != 1.0f && training_) {
    if (auto out = fused_masked_forward(input, keep)) return std::move(*out);
  }
  if (auto ok = check_values(input, "dropout_input"); !ok) return fail(ok.error());
  const std::uint64_t values = element_count(input);
  // Keep can equal 1 for a tiny non-zero probability, since 1 - 1e-9 rounds to 1 in float. This
  // branch draws no words and clears the mask.
  if (keep == 1.0f || !training_) {
    mask_.reset();
    emit_events("dropout_forward", input, false,
                DropoutMetadata{input.rows(), input.cols(), false, false, probability_, keep, values, std::nullopt});
    return input;
  }
  if (is_empty_shape(input)) return fail(TensorError::empty_input("dropout forward input"));
  const float scale = 1.0f / keep;
  std::vector<float> mask_values(values);
  std::uint64_t kept = 0;
  // Draws in row order, one word per value, which is the sequence the fused tasks reproduce by
  // seeking.
  for (float& m : mask_values) {
    m = mask_value(rng_.next_u32(), keep, scale);
    kept += m != 0.0f ? 1 : 0;
  }
  // Keeps the count level with the generator, which the loop has advanced; later fused passes seek
  // from this number. The words stay consumed even if a check below fails.
  words_drawn_ += values;
  auto mask = Tensor::from_vec(input.rows(), input.cols(), std::move(mask_values));
  if (!mask) return fail(mask.error());
  if (auto ok = check_values(*mask, "dropout_mask"); !ok) return fail(ok.error());
  const tensor::TensorBackend backend = tensor_util_backend(values);
  auto out = tensor::hadamard_with_backend(input, *mask, backend);
  if (!out) return out;
  if (auto ok = check_values(*out, "dropout_output"); !ok) return fail(ok.error());
  // Stored only once the output has passed its check, so a forward that fails keeps the earlier
  // mask.
  mask_ = std::move(*mask);
  emit_events("dropout_forward", input, false,
              DropoutMetadata{input.rows(), input.cols(), true, false, probability_, keep, kept,
                              tensor::tensor_backend_label(backend)});
  return out;
}

// Expects the same training setting as the forward it follows, because the mask decides which
// gradients survive.
Result<Tensor> Dropout::backward(const Tensor& input, const Tensor& grad_output) {
  if (input.shape() != grad_output.shape())
    return fail(TensorError::shape_mismatch(input.shape(), grad_output.shape()));
  const float keep = 1.0f - probability_;
  // The mask is tested before it is dereferenced; a missing or differently shaped one goes on to
  // the checks below, which name the problem.
  if (keep != 1.0f && training_ && mask_ && mask_->shape() == input.shape()) {
    if (auto grad = fused_masked_backward(grad_output, *mask_, input, keep)) return std::move(*grad);
  }
  if (auto ok = check_values(input, "dropout_backward_input"); !ok) return fail(ok.error());
  if (auto ok = check_values(grad_output, "dropout_backward_grad_output"); !ok) return fail(ok.error());
  if (keep == 1.0f || !training_) {
    emit_events("dropout_backward", input, true,
                DropoutMetadata{input.rows(), input.cols(), false, true, probability_, keep, element_count(input),
                                std::nullopt});
    return grad_output;
  }
  // Reached when no training forward has succeeded since the mask was last cleared by leaving
  // training or by a pass-through forward.
  if (!mask_) return fail(TensorError::invalid_value("dropout_mask_missing"));
  const Tensor& mask = *mask_;
  if (mask.shape() != input.shape()) return fail(TensorError::shape_mismatch(mask.shape(), input.shape()));
  if (auto ok = check_values(mask, "dropout_mask"); !ok) return fail(ok.error());
  std::uint64_t retained = 0;
  // Counted again from the mask, since forward reports its kept count in an event but does not
  // store it.
  for (float m : mask.data()) retained += m != 0.0f ? 1 : 0;
  const tensor::TensorBackend backend = tensor_util_backend(element_count(grad_output));
  auto grad = tensor::hadamard_with_backend(grad_output, mask, backend);
  if (!grad) return grad;
  if (auto ok = check_values(*grad, "dropout_backward_output"); !ok) return fail(ok.error());
  emit_events("dropout_backward", input, true,
              DropoutMetadata{input.rows(), input.cols(), true, true, probability_, keep, retained,
                              tensor::tensor_backend_label(backend)});
  return grad;
}

}  // namespace qn::nn
