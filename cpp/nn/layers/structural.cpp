#include "nn/layers/structural.h"

#include <algorithm>
#include <limits>

#include "tensor/kernels/cpu_pool.h"
#include "tensor/kernels/transpose.h"
#include "tensor/layout_ops.h"

namespace qn::nn {

using tensor::Result;
using tensor::Tensor;
using tensor::TensorError;

namespace {

constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

// input + 2*padding, or InvalidDimensions (input, padding) when it overflows.
Result<std::size_t> padded_size(std::size_t input, std::size_t padding) {
  std::size_t twice = 0, padded = 0;
  if (__builtin_mul_overflow(padding, std::size_t{2}, &twice) || __builtin_add_overflow(input, twice, &padded)) {
    return tensor::fail(TensorError::invalid_dimensions(input, padding));
  }
  return padded;
}

// Square tiles of the per-row transpose: a tile's reads and writes (16 KiB
// each) stay in the first-level cache, and every written run is a few whole
// cache lines long.
constexpr std::size_t kTile = 64;
// Work (values) below which the reorder stays on the calling thread.
constexpr std::size_t kParallelWork = std::size_t{1} << 16;

}  // namespace

Result<Size2d> conv_output_hw(Size2d input, Size2d kernel, Size2d stride, Size2d padding, Size2d dilation) {
  // e = dilation * (kernel - 1), with e + 1 representable.
  const auto span = [](std::size_t k, std::size_t d) -> Result<std::size_t> {
    std::size_t e = 0;
    if (k == 0 || __builtin_mul_overflow(d, k - 1, &e) || e == kMaxSize) {
      return tensor::fail(TensorError::invalid_dimensions(k, d));
    }
    return e;
  };
  const auto e_h = span(kernel.h, dilation.h);
  if (!e_h) return tensor::fail(e_h.error());
  const auto e_w = span(kernel.w, dilation.w);
  if (!e_w) return tensor::fail(e_w.error());
  const auto p_h = padded_size(input.h, padding.h);
  if (!p_h) return tensor::fail(p_h.error());
  const auto p_w = padded_size(input.w, padding.w);
  if (!p_w) return tensor::fail(p_w.error());
  if (*e_h >= *p_h || *e_w >= *p_w) {
    return tensor::fail(TensorError::invalid_dimensions(*p_h, std::max(*e_h, *e_w) + 1));
  }
  if (stride.h == 0 || stride.w == 0) return tensor::fail(TensorError::invalid_dimensions(1, 0));
  return Size2d{(*p_h - *e_h - 1) / stride.h + 1, (*p_w - *e_w - 1) / stride.w + 1};
}

Result<Size2d> pool_output_hw(Size2d input, Size2d kernel, Size2d stride, Size2d padding) {
  const auto p_h = padded_size(input.h, padding.h);
  if (!p_h) return tensor::fail(p_h.error());
  const auto p_w = padded_size(input.w, padding.w);
  if (!p_w) return tensor::fail(p_w.error());
  if (*p_h < kernel.h || *p_w < kernel.w) {
    return tensor::fail(TensorError::invalid_dimensions(*p_h, std::max(kernel.h, kernel.w)));
  }
  if (stride.h == 0 || stride.w == 0) return tensor::fail(TensorError::invalid_dimensions(1, 0));
  return Size2d{(*p_h - kernel.h) / stride.h + 1, (*p_w - kernel.w) / stride.w + 1};
}

void transpose_rows(const float* in, float* out, std::size_t rows, std::size_t a, std::size_t b) {
  if (rows == 0 || a == 0 || b == 0) return;
  const std::size_t tiles_a = (a + kTile - 1) / kTile, tiles_b = (b + kTile - 1) / kTile;
  const std::size_t per_row = tiles_a * tiles_b, values = a * b;
  // Items are the tiles of every row in order: many rows or one large row
  // both spread over the pool.
  tensor::for_each_chunk(rows * per_row, kTile * kTile, kParallelWork, [&](std::size_t begin, std::size_t end) {
    for (std::size_t item = begin; item < end; ++item) {
      const std::size_t r = item / per_row, t = item % per_row;
      const std::size_t i0 = t / tiles_b * kTile, j0 = t % tiles_b * kTile;
      const float* src = in + r * values;
      float* dst = out + r * values;
      tensor::transpose_strided(src + i0 * b + j0, b, dst + j0 * a + i0, a, std::min(kTile, a - i0),
                                std::min(kTile, b - j0));
    }
  });
}

Result<Tensor> reorder_feature_rows(const Tensor& input, std::size_t channels, std::size_t height,
                                    std::size_t width, FeatureLayout layout, ReorderDirection direction) {
  // An overflowing C*H*W can match no column count; it saturates so that the
  // error still names a size.
  std::size_t plane = 0, features = 0;
  if (!tensor::checked_volume(height, width, &plane) || !tensor::checked_volume(channels, plane, &features)) {
    features = kMaxSize;
  }
  if (input.cols() != features) return tensor::fail(TensorError::shape_mismatch({1, input.cols()}, {1, features}));
  if (layout == FeatureLayout::NCHW) return input;

  Tensor view = input;
  if (!input.layout().is_row_major()) {
    auto converted = tensor::to_layout(input, tensor::Layout::row_major());
    if (!converted) return tensor::fail(converted.error());
    view = std::move(*converted);
  }
  const std::size_t rows = input.rows();
  tensor::AlignedVec out = tensor::AlignedVec::alloc(rows * features);
  // A channel-last row is a plane x channels matrix, a canonical row its
  // channels x plane transpose.
  if (direction == ReorderDirection::ToCanonical) {
    transpose_rows(view.data().data(), out.data(), rows, plane, channels);
  } else {
    transpose_rows(view.data().data(), out.data(), rows, channels, plane);
  }
  return tensor::detail::row_major_result(rows, features, std::move(out));
}

Result<Tensor> FeatureReorder2d::forward(const Tensor& input) const {
  return reorder_feature_rows(input, channels_, height_, width_, layout_, direction_);
}

Result<Tensor> FeatureReorder2d::backward(const Tensor&, const Tensor& grad_output) {
  const ReorderDirection back =
      direction_ == ReorderDirection::ToCanonical ? ReorderDirection::FromCanonical : ReorderDirection::ToCanonical;
  return reorder_feature_rows(grad_output, channels_, height_, width_, layout_, back);
}

}  // namespace qn::nn
