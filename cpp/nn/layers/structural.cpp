#include "nn/layers/structural.h"

#include <algorithm>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "tensor/kernels/cpu_pool.h"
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

// out[j * ld_out + i] = in[i * ld_in + j] for i < n_i, j < n_j.
void transpose_tile_scalar(const float* in, std::size_t ld_in, float* out, std::size_t ld_out, std::size_t n_i,
                           std::size_t n_j) {
  for (std::size_t i = 0; i < n_i; ++i) {
    for (std::size_t j = 0; j < n_j; ++j) out[j * ld_out + i] = in[i * ld_in + j];
  }
}

#if defined(__x86_64__)
// One 8 x 8 block through the registers.
__attribute__((target("avx2"))) inline void transpose8x8_avx2(const float* in, std::size_t ld_in, float* out,
                                                               std::size_t ld_out) {
  const __m256 r0 = _mm256_loadu_ps(in), r1 = _mm256_loadu_ps(in + ld_in), r2 = _mm256_loadu_ps(in + 2 * ld_in),
               r3 = _mm256_loadu_ps(in + 3 * ld_in), r4 = _mm256_loadu_ps(in + 4 * ld_in),
               r5 = _mm256_loadu_ps(in + 5 * ld_in), r6 = _mm256_loadu_ps(in + 6 * ld_in),
               r7 = _mm256_loadu_ps(in + 7 * ld_in);
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1), t2 = _mm256_unpacklo_ps(r2, r3),
               t3 = _mm256_unpackhi_ps(r2, r3), t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5),
               t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)),
               s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)),
               s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)),
               s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2)),
               s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0)),
               s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2)),
               s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0)),
               s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  _mm256_storeu_ps(out, _mm256_permute2f128_ps(s0, s4, 0x20));
  _mm256_storeu_ps(out + ld_out, _mm256_permute2f128_ps(s1, s5, 0x20));
  _mm256_storeu_ps(out + 2 * ld_out, _mm256_permute2f128_ps(s2, s6, 0x20));
  _mm256_storeu_ps(out + 3 * ld_out, _mm256_permute2f128_ps(s3, s7, 0x20));
  _mm256_storeu_ps(out + 4 * ld_out, _mm256_permute2f128_ps(s0, s4, 0x31));
  _mm256_storeu_ps(out + 5 * ld_out, _mm256_permute2f128_ps(s1, s5, 0x31));
  _mm256_storeu_ps(out + 6 * ld_out, _mm256_permute2f128_ps(s2, s6, 0x31));
  _mm256_storeu_ps(out + 7 * ld_out, _mm256_permute2f128_ps(s3, s7, 0x31));
}

// A tile in 8 x 8 register blocks, its ragged edges element by element.
__attribute__((target("avx2"))) void transpose_tile_avx2(const float* in, std::size_t ld_in, float* out,
                                                         std::size_t ld_out, std::size_t n_i, std::size_t n_j) {
  const std::size_t full_i = n_i / 8 * 8, full_j = n_j / 8 * 8;
  for (std::size_t i = 0; i < full_i; i += 8) {
    for (std::size_t j = 0; j < full_j; j += 8) transpose8x8_avx2(in + i * ld_in + j, ld_in, out + j * ld_out + i, ld_out);
  }
  if (full_j < n_j) transpose_tile_scalar(in + full_j, ld_in, out + full_j * ld_out, ld_out, full_i, n_j - full_j);
  if (full_i < n_i) transpose_tile_scalar(in + full_i * ld_in, ld_in, out + full_i, ld_out, n_i - full_i, n_j);
}
#endif

using TileKernel = void (*)(const float*, std::size_t, float*, std::size_t, std::size_t, std::size_t);

TileKernel tile_kernel() {
#if defined(__x86_64__)
  static const TileKernel kernel = __builtin_cpu_supports("avx2") ? transpose_tile_avx2 : transpose_tile_scalar;
  return kernel;
#else
  return transpose_tile_scalar;
#endif
}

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
  const TileKernel kernel = tile_kernel();
  // Items are the tiles of every row in order: many rows or one large row
  // both spread over the pool.
  tensor::for_each_chunk(rows * per_row, kTile * kTile, kParallelWork, [&](std::size_t begin, std::size_t end) {
    for (std::size_t item = begin; item < end; ++item) {
      const std::size_t r = item / per_row, t = item % per_row;
      const std::size_t i0 = t / tiles_b * kTile, j0 = t % tiles_b * kTile;
      const float* src = in + r * values;
      float* dst = out + r * values;
      kernel(src + i0 * b + j0, b, dst + j0 * a + i0, a, std::min(kTile, a - i0), std::min(kTile, b - j0));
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
