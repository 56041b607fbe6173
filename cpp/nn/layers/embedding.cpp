/*
 * Copies rows of a weight table into the output for a matrix of float ids, and sums output
 * gradients back into a table-shaped gradient. Both passes turn the ids into integers through
 * sanitize_token_ids, so an index lies inside the weight and entry i of the id list matches the
 * i-th embed_dim-wide slice of the row-major output. The forward pass stores nothing, so backward
 * needs the same ids again. Backward works in a local buffer and touches the parameter's gradient
 * only once the other fallible steps have succeeded. Events go out just before a successful
 * return.
 */
#include "nn/layers/embedding.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "nn/module/execution.h"
#include "nn/module/initializers.h"
#include "tensor/backend.h"
#include "tensor/elementwise.h"
#include "tensor/layout_ops.h"
#include "tensor/observe.h"

namespace qn::nn {

namespace {

using tensor::Result;
using tensor::Tensor;
using tensor::TensorError;

// Distance from the nearest integer up to which an id still counts as integral; it affects the
// rounded count only, never the id chosen.
constexpr float kEpsilon = 1.1920929e-7f;

using tensor::saturating_product;

// Saturates at the maximum instead of wrapping to 0.
void bump(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}


// An f32 integral value as i64, clamped to the i64 range first (converting an
// out-of-range float is undefined).
std::int64_t saturating_i64(float rounded) {
  // 2^63 is exact in f32 while the i64 maximum is not, so the upper test uses >= and the lower one
  // a strict <, as -2^63 itself converts.
  constexpr float kTwo63 = 9223372036854775808.0f;
  if (rounded >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (rounded < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

struct EventShape {
  std::uint64_t batch, steps, out_rows, out_cols;
};

// Sends the shape event first, then the metadata event for the same pass. The device is fixed to
// "cpu" because the gather and scatter loops run here whatever route `requested` names.
void emit_events(std::string_view op, const EmbeddingTokenCounts& counts, std::uint64_t vocab, std::uint64_t dim,
                 std::string_view requested, std::string_view kernel, EventShape shape,
                 std::optional<std::string_view> reduction_backend, std::optional<float> gradient_scale) {
  tensor::emit_op_event(op, {shape.batch, shape.steps, vocab, dim}, {shape.out_rows, shape.out_cols});
  emit_embedding_metadata(op, EmbeddingEventFacts{counts, vocab, dim, "cpu", requested, kernel, shape.batch,
                                                  shape.steps, shape.out_rows, shape.out_cols, reduction_backend,
                                                  gradient_scale});
}

}  // namespace

// One id may raise several counters: with vocab_size 3, the value 2.5 rounds to 3, counts as
// rounded and as clamped_high, and becomes id 2. Each id also counts as either unique or repeated,
// judged after clamping, so two different inputs that land on one row are a repeat.
EmbeddingTokenCounts sanitize_token_ids(const Tensor& ids, std::uint64_t vocab_size, std::vector<std::uint64_t>& out) {
  EmbeddingTokenCounts counts;
  const Tensor view = tensor::detail::row_major_view(ids);
  const std::size_t n = ids.rows() * ids.cols();
  const float* values = view.data().data();
  // One byte per vocabulary row, allocated on each call, so the cost grows with the vocabulary as
  // well as with the number of ids.
  std::vector<std::uint8_t> seen(vocab_size, 0);
  out.clear();
  out.reserve(n);
  // Capped to the i64 range so that the comparison with the signed `raw` below stays signed.
  const auto high = static_cast<std::int64_t>(
      std::min<std::uint64_t>(vocab_size, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  for (std::size_t i = 0; i < n; ++i) {
    const float v = values[i];
    bump(counts.tokens);
    std::uint64_t id = 0;
    // Tested before rounding; id keeps its initial 0, and the value counts as non_finite but not
    // as rounded or clamped.
    if (!std::isfinite(v)) {
      bump(counts.non_finite);
    } else {
      const float rounded = std::round(v);
      if (std::fabs(v - rounded) > kEpsilon) bump(counts.rounded);
      const std::int64_t raw = saturating_i64(rounded);
      // Rounding comes first, so -0.4 becomes row 0 without counting as clamped, while -0.5 rounds
      // to -1 and does.
      if (raw < 0) {
        bump(counts.clamped_low);
      } else if (raw >= high) {
        bump(counts.clamped_high);
        id = vocab_size - 1;
      } else {
        id = static_cast<std::uint64_t>(raw);
      }
    }
    if (seen[id]) {
      bump(counts.repeated);
    } else {
      seen[id] = 1;
      bump(counts.unique);
    }
    out.push_back(id);
  }
  return counts;
}

Result<Embedding> Embedding::create(std::string name, std::uint64_t vocab_size, std::uint64_t embed_dim) {
  if (vocab_size == 0 || embed_dim == 0) {
    return tensor::fail(TensorError::invalid_dimensions(std::max<std::uint64_t>(vocab_size, 1),
                                                        std::max<std::uint64_t>(embed_dim, 1)));
  }
  float state = 0.01f;
  auto weight = init_embedding_weight(vocab_size, embed_dim, state);
  if (!weight) return tensor::fail(weight.error());
  return Embedding(Parameter(name + "::weight", std::move(*weight)), vocab_size, embed_dim);
}

Result<Tensor> Embedding::forward(const Tensor& ids) const {
  const std::uint64_t batch = ids.rows(), steps = ids.cols();
  // With no steps the output is batch x 0, returned before the weight is checked or any id read.
  if (steps == 0) {
    auto out = Tensor::zeros(batch, 0);
    if (!out) return out;
    emit_events("embedding_forward", {}, vocab_size_, embed_dim_, "auto", "embedding.cpu_gather",
                {batch, 0, batch, 0}, std::nullopt, std::nullopt);
    return out;
  }
  // The output is batch x (steps * embed_dim); a width past 64 bits has no
  // shape, even for an empty batch.
  const std::uint64_t cols = saturating_product(steps, embed_dim_);
  // Division exposes a saturated product: 3 steps of width 4 give 12 and 12 / 4 = 3 passes, while
  // 2^62 steps of width 8 saturate and the quotient falls below steps. embed_dim_ is nonzero
  // because create rejects 0.
  if (steps > cols / embed_dim_) return tensor::fail(TensorError::invalid_dimensions(batch, cols));
  // The gather finds row id at offset id * embed_dim_, which holds only in row-major order.
  const Tensor weight = tensor::detail::row_major_view(weight_.value());
  if (auto ok = tensor::check_finite("embedding_weight", weight.data()); !ok) return tensor::fail(ok.error());

  std::vector<std::uint64_t> id_list;
  const EmbeddingTokenCounts counts = sanitize_token_ids(ids, vocab_size_, id_list);
  // Used as an event label only; the copy below does not depend on it.
  const std::string_view requested = route_label(tensor_util_route(saturating_product(batch, cols)));

  std::size_t total = 0;
  // The width fits by now, but batch * cols may still overflow, so this must precede the
  // allocation.
  if (!tensor::checked_volume(batch, cols, &total)) return tensor::fail(TensorError::invalid_dimensions(batch, cols));
  // Gathered straight into the output's buffer.
  tensor::AlignedVec values = tensor::AlignedVec::zeroed(total);
  const float* rows = weight.data().data();
  // Token i sits at row r, step s with i = r * steps + s, so its slice starts at r * cols + s *
  // embed_dim_. With 3 steps and width 4, row 1 step 2 is i = 5 and offset 20 = 12 + 8.
  for (std::size_t i = 0; i < id_list.size(); ++i) {
    const auto id = static_cast<std::size_t>(id_list[i]);
    std::memcpy(values.data() + i * embed_dim_, rows + id * embed_dim_, embed_dim_ * sizeof(float));
  }
  if (auto ok = tensor::check_finite("embedding_output", values.span()); !ok) return tensor::fail(ok.error());
  auto out = Tensor::from_aligned(batch, cols, std::move(values), tensor::Layout::row_major());
  if (!out) return out;
  emit_events("embedding_forward", counts, vocab_size_, embed_dim_, requested, "embedding.cpu_gather",
              {batch, steps, batch, cols}, std::nullopt, std::nullopt);
  return out;
}

Result<Tensor> Embedding::backward(const Tensor& ids, const Tensor& grad_output) {
  const std::uint64_t batch = ids.rows(), steps = ids.cols();
  const std::uint64_t cols = saturating_product(steps, embed_dim_);
  if (grad_output.rows() != batch || grad_output.cols() != cols) {
    return tensor::fail(TensorError::shape_mismatch(grad_output.shape(), {batch, cols}));
  }
  // Returns before the division by batch below; no gradient is accumulated.
  if (batch == 0 || steps == 0) {
    auto out = Tensor::zeros(batch, steps);
    if (!out) return out;
    emit_events("embedding_backward", {}, vocab_size_, embed_dim_, "auto", "embedding.cpu_scatter_add",
                {batch, steps, batch, steps}, std::nullopt, std::nullopt);
    return out;
  }
  const Tensor grad = tensor::detail::row_major_view(grad_output);
  if (auto ok = tensor::check_finite("embedding_grad_output", grad.data()); !ok) return tensor::fail(ok.error());

  std::vector<std::uint64_t> id_list;
  const EmbeddingTokenCounts counts = sanitize_token_ids(ids, vocab_size_, id_list);
  const std::uint64_t weight_values = vocab_size_ * embed_dim_;  // the weight exists, so this fits
  const std::string_view requested = route_label(tensor_util_route(weight_values));

  // Dense and zeroed: rows whose id does not occur keep a zero gradient.
  std::vector<float> buffer(weight_values, 0.0f);
  const float* g = grad.data().data();
  for (std::size_t i = 0; i < id_list.size(); ++i) {
    float* row = buffer.data() + static_cast<std::size_t>(id_list[i]) * embed_dim_;
    const float* src = g + i * embed_dim_;
    // Repeated ids add into the same row: gradients 0.5 and 0.25 for one id leave 0.75. Testing
    // each sum stops at the first overflow, and since the buffer is local the parameter's gradient
    // is still untouched.
    for (std::size_t k = 0; k < embed_dim_; ++k) {
      if (!std::isfinite(src[k])) return tensor::fail(TensorError::non_finite_value("embedding_grad_contribution", src[k]));
      const float sum = src[k] + row[k];
      if (!std::isfinite(sum)) return tensor::fail(TensorError::non_finite_value("embedding_grad_weight_sum", sum));
      row[k] = sum;
    }
  }
  if (auto ok = tensor::check_finite("embedding_grad_weight", buffer); !ok) return tensor::fail(ok.error());
  auto raw = Tensor::from_vec(vocab_size_, embed_dim_, std::move(buffer));
  if (!raw) return tensor::fail(raw.error());

  // The mean is over sequences, not tokens: 2 rows of 3 steps scale by 0.5, not by 1/6.
  const float scale = 1.0f / static_cast<float>(batch);
  const std::uint8_t scale_route = tensor_util_route(weight_values);
  auto scaled = tensor::scale_with_backend(*raw, route_backend(scale_route), scale);
  if (!scaled) return tensor::fail(scaled.error());
  if (auto ok = tensor::check_finite("embedding_grad_weight", scaled->data()); !ok) return tensor::fail(ok.error());
  // Allocated before accumulate so that a failure here cannot follow a change to the weight's
  // gradient.
  auto out = Tensor::zeros(batch, steps);
  if (!out) return out;
  if (auto ok = weight_.accumulate(*scaled); !ok) return tensor::fail(ok.error());
  emit_events("embedding_backward", counts, vocab_size_, embed_dim_, requested, "embedding.cpu_scatter_add",
              {batch, steps, batch, steps}, route_label(scale_route), scale);
  return out;
}

}  // namespace qn::nn
