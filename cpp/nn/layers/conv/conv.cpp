#include "nn/layers/conv/conv.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "nn/layers/conv/contraction.h"
#include "nn/layers/conv/conv_kernels.h"
#include "nn/module/execution.h"
#include "nn/module/initializers.h"
#include "nn/module/parameter_pair.h"
#include "tensor/kernels/cpu_matmul.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/kernels/packed.h"
#include "tensor/elementwise.h"
#include "tensor/gpu/gpu_route.h"
#include "tensor/layout_ops.h"
#include "tensor/matmul.h"
#include "tensor/observe.h"
#include "tensor/reduce.h"

namespace qn::nn {

namespace detail {

// A buffer of one pass: the calling thread's own, reused by its next pass
// (fresh pages cost more than filling them), up to kKeptValues values; a
// larger one lives for the pass only.
class PassBuffer {
 public:
  static constexpr std::size_t kKeptValues = std::size_t{1} << 24;

  PassBuffer(std::vector<float>& kept, std::size_t n) {
    if (n <= kKeptValues) {
      if (kept.size() < n) kept.resize(n);
      data_ = kept.data();
    } else {
      own_.resize(n);
      data_ = own_.data();
    }
  }
  float* data() const { return data_; }

 private:
  std::vector<float> own_;
  float* data_ = nullptr;
};

// The input with its zero padding written out, and where every patch value
// of the pass lies in it: patch[(b, pos)][s] = padded[b * sample + at_pos[pos]
// + at_tap[s]], a padding 0 wherever the patch matrix holds one.
struct PaddedInput {
  std::optional<PassBuffer> buffer;
  std::span<const float> padded;  // 32 zeros past the last sample
  std::size_t sample = 0;
  std::vector<std::size_t> at_pos, at_tap;

  detail::PatchSource source() const { return {padded.data(), sample, at_pos, at_tap}; }
};

}  // namespace detail

namespace {

using detail::PaddedInput;

using tensor::Result;
using tensor::Status;
using tensor::Tensor;
using tensor::TensorError;

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
using tensor::saturating_product;

// Sizes of one pass, all products checked against overflow.
struct Dims {
  std::size_t samples;    // N
  std::size_t positions;  // out_h * out_w
  std::size_t taps;       // C * kernel_h * kernel_w
  std::size_t features;   // C * input_h * input_w
  std::size_t rows;       // N * positions
};

Result<Dims> pass_dims(const ZConv::Config& c, ConvGeometry g, std::size_t samples) {
  Dims d{samples, 0, 0, 0, 0};
  std::size_t kk = 0, hw = 0;
  if (!tensor::checked_volume(g.out_h, g.out_w, &d.positions) || !tensor::checked_volume(c.kernel_h, c.kernel_w, &kk) ||
      !tensor::checked_volume(c.in_channels, kk, &d.taps) || !tensor::checked_volume(c.input_h, c.input_w, &hw) ||
      !tensor::checked_volume(c.in_channels, hw, &d.features) ||
      !tensor::checked_volume(samples, d.positions, &d.rows)) {
    return tensor::fail(TensorError::invalid_dimensions(samples, d.positions));
  }
  return d;
}

// The in-range taps of one output position along one axis: taps k in
// [begin, end) read input position first + (k - begin) * dilation.
struct TapRange {
  std::size_t begin = 0, end = 0, first = 0;
};

std::vector<TapRange> tap_ranges(std::size_t outputs, std::size_t stride, std::size_t pad, std::size_t kernel,
                                 std::size_t dilation, std::size_t extent) {
  std::vector<TapRange> out(outputs);
  for (std::size_t o = 0; o < outputs; ++o) {
    TapRange r;
    r.begin = kernel;
    for (std::size_t k = 0; k < kernel; ++k) {
      const std::size_t at = o * stride + k * dilation;  // position + pad
      if (at < pad || at - pad >= extent) continue;
      if (r.begin == kernel) {
        r.begin = k;
        r.first = at - pad;
      }
      r.end = k + 1;
    }
    if (r.begin == kernel) r.begin = r.end = 0;
    out[o] = r;
  }
  return out;
}

// Visits every in-range (patch row, column, input offset) of the patch
// matrix in its order: row (b * out_h + oy) * out_w + ox, column
// (c * kernel_h + ky) * kernel_w + kx, input (c * input_h + y) * input_w + x.
// Samples run apart on the pool; each touches only its own rows.
template <class Tap>
void walk_patches(const ZConv::Config& c, ConvGeometry g, const Dims& d, Tap&& tap) {
  const std::vector<TapRange> rows = tap_ranges(g.out_h, c.stride_h, c.pad_h, c.kernel_h, c.dilation_h, c.input_h);
  const std::vector<TapRange> cols = tap_ranges(g.out_w, c.stride_w, c.pad_w, c.kernel_w, c.dilation_w, c.input_w);
  const std::size_t plane = c.input_h * c.input_w, kk = c.kernel_h * c.kernel_w;
  tensor::for_each_chunk(d.samples, d.positions * d.taps, 1 << 15, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      for (std::size_t oy = 0; oy < g.out_h; ++oy) {
        const TapRange ry = rows[oy];
        for (std::size_t ox = 0; ox < g.out_w; ++ox) {
          const TapRange rx = cols[ox];
          const std::size_t row = (b * g.out_h + oy) * g.out_w + ox;
          for (std::size_t ch = 0; ch < c.in_channels; ++ch) {
            for (std::size_t ky = ry.begin, y = ry.first; ky < ry.end; ++ky, y += c.dilation_h) {
              const std::size_t col = ch * kk + ky * c.kernel_w;
              const std::size_t in = b * d.features + ch * plane + y * c.input_w;
              tap(row * d.taps + col, in, rx, c.dilation_w);
            }
          }
        }
      }
    }
  });
}

// Zero-padded, dilated taps of every output position (the patch starts zeroed).
void fill_patches(const ZConv::Config& c, ConvGeometry g, const Dims& d, const float* x, float* patch) {
  walk_patches(c, g, d, [&](std::size_t at, std::size_t in, const TapRange& rx, std::size_t dil) {
    float* dst = patch + at;
    const float* src = x + in + rx.first;
    for (std::size_t kx = rx.begin, i = 0; kx < rx.end; ++kx, i += dil) dst[kx] = src[i];
  });
}

// The patch gradient folded back onto the input, in the patch matrix's order.
void fold_patches(const ZConv::Config& c, ConvGeometry g, const Dims& d, const float* dp, float* dx) {
  walk_patches(c, g, d, [&](std::size_t at, std::size_t in, const TapRange& rx, std::size_t dil) {
    const float* src = dp + at;
    float* dst = dx + in + rx.first;
    for (std::size_t kx = rx.begin, i = 0; kx < rx.end; ++kx, i += dil) dst[i] += src[kx];
  });
}

// The output gradient G (samples x out_c * positions) in patch-row order,
// gm[(b * positions + pos) * out_c + o] = G[b][o * positions + pos]: one
// sample's transpose per item of the pool.
void gradient_in_patch_rows(const float* g, std::size_t samples, std::size_t out_c, std::size_t positions, float* gm) {
  tensor::for_each_chunk(samples, out_c * positions, 1 << 15, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b)
      tensor::transpose_rows_into(g + b * out_c * positions, out_c, positions, 0, out_c, gm + b * positions * out_c);
  });
}

// Whether the layer may run its fused CPU passes: they give the values,
// and (through the step-by-step passes they fall back to) the errors, of
// the steps below, but not those steps' op events; so they run only while
// nobody observes op events and while every step would run on the CPU: the
// bias and column sums on the CPU, the transposed-left product on its CPU
// kernel and the patch-gradient product on the dense library.
bool fused_passes_open(bool backward, const Dims& d, std::size_t out_c) {
  if (tensor::detail::g_op_observer_present.load(std::memory_order_acquire) ||
      tensor::op_metadata_observer_present()) {
    return false;
  }
  // Asked only for an automatic request (as the step would ask): the first
  // question sets up the GPU context.
  const auto gpu = [] { return tensor::detail::gpu_auto_route_open(); };
  const std::uint8_t util = ExecutionContext::route();
  if (util == 2 || (util != 1 && gpu())) return false;
  if (!backward) return true;
  using tensor::MatmulBackend;
  const MatmulBackend lhs_t = matmul_hint_backend(ExecutionContext::lhs_transpose_hint());
  if (lhs_t == MatmulBackend::Wgpu || (lhs_t == MatmulBackend::Auto && gpu())) return false;
  const MatmulBackend packed = matmul_hint_backend(ExecutionContext::prepacked_matmul_hint());
  if (packed == MatmulBackend::Dense) return true;
  // The automatic chain takes the dense library for products of this size.
  return packed == MatmulBackend::Auto && !gpu() &&
         saturating_product(saturating_product(d.rows, out_c), d.taps) >= 512 && (d.rows >= 4 || d.taps >= 4);
}

// Nullopt when the padded copy would be much larger than the patch matrix
// it replaces (or its size overflows).
std::optional<PaddedInput> pad_input(const ZConv::Config& c, ConvGeometry g, const Dims& d, const float* x) {
  const std::size_t wp = c.input_w + 2 * c.pad_w, hp = c.input_h + 2 * c.pad_h;
  std::size_t plane = 0, sample = 0, total = 0;
  if (!tensor::checked_volume(hp, wp, &plane) || !tensor::checked_volume(c.in_channels, plane, &sample) ||
      !tensor::checked_volume(d.samples, sample, &total)) {
    return std::nullopt;
  }
  if (sample > saturating_product(2, d.features) + saturating_product(d.positions, d.taps)) return std::nullopt;
  thread_local std::vector<float> kept;
  PaddedInput p;
  p.buffer.emplace(kept, total + 32);
  float* out = p.buffer->data();
  std::fill(out + total, out + total + 32, 0.0f);
  p.sample = sample;
  p.padded = std::span<const float>(out, total + 32);
  tensor::for_each_chunk(d.samples, sample, 1 << 15, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      float* dst = out + b * sample;
      const float* in = x + b * d.features;
      // Plain loops, not a library call per row: rows are short (tens of
      // values), where a call costs more than the copy.
      for (std::size_t ch = 0; ch < c.in_channels; ++ch) {
        float* plane_out = dst + ch * plane;
        std::fill(plane_out, plane_out + c.pad_h * wp, 0.0f);
        for (std::size_t y = 0; y < c.input_h; ++y) {
          float* row = plane_out + (y + c.pad_h) * wp;
          const float* from = in + (ch * c.input_h + y) * c.input_w;
          for (std::size_t i = 0; i < c.pad_w; ++i) row[i] = 0.0f;
          for (std::size_t i = 0; i < c.input_w; ++i) row[c.pad_w + i] = from[i];
          for (std::size_t i = c.pad_w + c.input_w; i < wp; ++i) row[i] = 0.0f;
        }
        std::fill(plane_out + (c.pad_h + c.input_h) * wp, plane_out + plane, 0.0f);
      }
    }
  });
  p.at_pos.resize(d.positions);
  for (std::size_t oy = 0; oy < g.out_h; ++oy)
    for (std::size_t ox = 0; ox < g.out_w; ++ox) p.at_pos[oy * g.out_w + ox] = oy * c.stride_h * wp + ox * c.stride_w;
  p.at_tap.resize(d.taps);
  for (std::size_t ch = 0; ch < c.in_channels; ++ch)
    for (std::size_t ky = 0; ky < c.kernel_h; ++ky)
      for (std::size_t kx = 0; kx < c.kernel_w; ++kx)
        p.at_tap[(ch * c.kernel_h + ky) * c.kernel_w + kx] = ch * plane + ky * c.dilation_h * wp + kx * c.dilation_w;
  return p;
}

// Output rows [oy0, oy1) of one sample's dP, given transposed (taps x
// those rows' positions), folded onto `padded` (in_channels planes of the
// padded input's shape) in the patch matrix's order: an input value receives
// its terms by ascending patch row, which within a block of rows is
// descending (ky, kx), and the blocks come in ascending order. Every output
// row adds whole; the terms that fall on padding are dropped when the inside
// is copied out (unpad_sample).
void fold_rows(const ZConv::Config& c, ConvGeometry g, const float* dpt, std::size_t oy0, std::size_t oy1,
               float* padded) {
  const std::size_t count = (oy1 - oy0) * g.out_w, wp = c.input_w + 2 * c.pad_w;
  const std::size_t plane = (c.input_h + 2 * c.pad_h) * wp;
  for (std::size_t ch = 0; ch < c.in_channels; ++ch) {
    float* base = padded + ch * plane + oy0 * c.stride_h * wp;
    for (std::size_t ky = c.kernel_h; ky-- > 0;) {
      for (std::size_t kx = c.kernel_w; kx-- > 0;) {
        const float* col = dpt + ((ch * c.kernel_h + ky) * c.kernel_w + kx) * count;
        float* first = base + ky * c.dilation_h * wp + kx * c.dilation_w;
        if (c.stride_w == 1) {
          detail::add_rows(first, col, g.out_w, oy1 - oy0, c.stride_h * wp, g.out_w);
          continue;
        }
        for (std::size_t oy = 0; oy < oy1 - oy0; ++oy) {
          float* row = first + oy * c.stride_h * wp;
          const float* src = col + oy * g.out_w;
          for (std::size_t ox = 0; ox < g.out_w; ++ox) row[ox * c.stride_w] += src[ox];
        }
      }
    }
  }
}

// The inside of the folded planes: one sample's input gradient.
void unpad_sample(const ZConv::Config& c, const float* padded, float* dx) {
  const std::size_t wp = c.input_w + 2 * c.pad_w, plane = (c.input_h + 2 * c.pad_h) * wp;
  for (std::size_t ch = 0; ch < c.in_channels; ++ch)
    for (std::size_t y = 0; y < c.input_h; ++y)
      std::memcpy(dx + (ch * c.input_h + y) * c.input_w, padded + ch * plane + (y + c.pad_h) * wp + c.pad_w,
                  c.input_w * sizeof(float));
}

// Output rows per block of the patch gradient: the block (taps x its
// positions) stays in the second-level cache between the library call that
// writes it and the fold that reads it.
std::size_t fold_block_rows(std::size_t taps, std::size_t out_w) {
  constexpr std::size_t kBlockValues = std::size_t{1} << 15;
  return std::max<std::size_t>(1, kBlockValues / std::max<std::size_t>(1, saturating_product(taps, out_w)));
}

// Whether x * x is 0 for every value (a NaN's square is not): blocks that
// the compiler vectorises, spread over the pool, each chunk stopping once a
// non-zero square was seen.
bool all_squares_zero(std::span<const float> v) {
  constexpr std::size_t kBlock = 1024;
  std::atomic<bool> nonzero{false};
  tensor::for_each_chunk((v.size() + kBlock - 1) / kBlock, kBlock, 1 << 17, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t blk = b0; blk < b1 && !nonzero.load(std::memory_order_relaxed); ++blk) {
      const std::size_t i1 = std::min(v.size(), (blk + 1) * kBlock);
      bool any = false;
      for (std::size_t i = blk * kBlock; i < i1; ++i) any |= v[i] * v[i] != 0.0f;
      if (any) nonzero.store(true, std::memory_order_relaxed);
    }
  });
  return !nonzero.load();
}

// The forward without a patch matrix; nullopt sends the caller to the
// step-by-step passes (which then report the non-finite value).
std::optional<Tensor> fused_forward(const ZConv::Config& c, ConvGeometry g, const Dims& d, const Tensor& input,
                                    const Tensor& weight, const Tensor& bias) {
  if (d.samples == 0 || !fused_passes_open(false, d, c.out_channels)) return std::nullopt;
  const Tensor x = tensor::detail::row_major_view(input);
  std::optional<PaddedInput> p = pad_input(c, g, d, x.data().data());
  if (!p) return std::nullopt;
  const std::size_t out_c = c.out_channels;
  const Tensor w = tensor::detail::row_major_view(weight);
  const Tensor b = tensor::detail::row_major_view(bias);
  tensor::AlignedVec y = tensor::AlignedVec::alloc(d.rows * out_c);
  bool finite = false;
  if (c.stride_w == 1) {
    finite = detail::conv_forward_rows(p->source(), d.samples, g.out_h, g.out_w, w.data().data(), out_c,
                                       b.data().data(), y.span().data());
  } else {
    const std::size_t stride = (out_c + 15) / 16 * 16;
    std::vector<float> wt(d.taps * stride, 0.0f);
    for (std::size_t o = 0; o < out_c; ++o)
      for (std::size_t s = 0; s < d.taps; ++s) wt[s * stride + o] = w.data()[o * d.taps + s];
    finite = detail::conv_forward(p->source(), d.samples, wt.data(), stride, out_c, b.data().data(), y.span().data());
  }
  if (!finite) return std::nullopt;
  auto out = Tensor::from_aligned(d.samples, out_c * d.positions, std::move(y), tensor::Layout::row_major());
  if (!out) return std::nullopt;
  return std::move(*out);
}

struct FusedGradients {
  Tensor dx, dw, db;
};

// The gradient kernel without a patch matrix: the gradient in patch-row
// order, the weight and bias sums over it, and per sample the patch gradient
// (transposed) through one dense-library call, folded while it is in cache.
// Nullopt when a value is not finite (the step-by-step kernel then reports
// it).
std::optional<FusedGradients> fused_gradients(const ZConv::Config& c, ConvGeometry g, const Dims& d,
                                              const PaddedInput& p, const Tensor& grad_output, const Tensor& weight) {
  const std::size_t out_c = c.out_channels, positions = d.positions, taps = d.taps;
  const Tensor gv = tensor::detail::row_major_view(grad_output);
  const float* src = gv.data().data();
  const float inv_n = 1.0f / static_cast<float>(d.samples);
  std::vector<float> dw(out_c * taps), db(out_c);
  detail::WeightBiasGrad sums{p.source(), d.samples, nullptr, out_c, inv_n, dw.data(), db.data()};
  // On many threads the weight and bias sums read Gm (patch rows x out_c,
  // with 16 values past the last row: the vectorised walks read whole
  // registers), made once for all their items. On one thread (a pool of
  // one, or a call from inside a pool task) one item reads the gradient as
  // it is.
  thread_local std::vector<float> kept;
  std::optional<detail::PassBuffer> gm_buffer;
  if (tensor::pool_thread_count() < 2 || tensor::in_pool_chunk()) {
    sums.sample_major = src;
  } else {
    gm_buffer.emplace(kept, d.rows * out_c + 16);
    float* gm = gm_buffer->data();
    std::fill(gm + d.rows * out_c, gm + d.rows * out_c + 16, 0.0f);
    gradient_in_patch_rows(src, d.samples, out_c, positions, gm);
    sums.gm = gm;
  }
  const Tensor w = tensor::detail::row_major_view(weight);
  tensor::AlignedVec dx = tensor::AlignedVec::alloc(d.samples * d.features);
  float* dxv = dx.span().data();
  // One pool pass over the weight and bias items, then one item per sample:
  // block by block of output rows, dP^T = W^T x G_b through the library (the
  // weight read column-major, the sample's gradient as it is), folded while
  // it is in cache. Each thread takes the next item from a shared counter,
  // the weight items (the longest) first, so the threads finish within about
  // one sample's item of each other (with even shares of the items, a
  // thread that took over another's last weight item ran it while the
  // others waited).
  const std::size_t sum_items = sums.items(), items = sum_items + d.samples;
  const std::size_t block_rows = fold_block_rows(taps, g.out_w);
  const std::size_t block_values = taps * std::min(block_rows, g.out_h) * g.out_w;
  std::vector<unsigned char> ok(d.samples, 1);
  std::atomic<std::size_t> next{0};
  const std::size_t takers = std::min(items, tensor::pool_thread_count());
  const std::size_t item_cost = saturating_product(saturating_product(positions, taps), out_c);
  tensor::for_each_chunk(takers, saturating_product(item_cost, items / takers), 1 << 15, [&](std::size_t, std::size_t) {
    // Every value of a block is written by the library call; the
    // buffers of the worker thread are reused across passes.
    thread_local std::vector<float> dpt, fold;
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < items;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      if (i < sum_items) {
        sums.run(i);
        continue;
      }
      if (dpt.size() < block_values) dpt.resize(block_values);
      if (fold.size() < p.sample) fold.resize(p.sample);
      std::fill(fold.begin(), fold.begin() + static_cast<std::ptrdiff_t>(p.sample), 0.0f);
      const std::size_t b = i - sum_items;
      const float* gb = src + b * out_c * positions;
      for (std::size_t oy0 = 0; oy0 < g.out_h; oy0 += block_rows) {
        const std::size_t oy1 = std::min(g.out_h, oy0 + block_rows), count = (oy1 - oy0) * g.out_w;
        const auto bad = tensor::detail::dense_matmul_block(dpt.data(), count, w.data().data(), taps, true,
                                                            gb + oy0 * g.out_w, positions, taps, out_c, count);
        if (!bad || *bad != tensor::kNoIndex) {
          ok[b] = 0;
          break;
        }
        fold_rows(c, g, dpt.data(), oy0, oy1, fold.data());
      }
      if (ok[b]) unpad_sample(c, fold.data(), dxv + b * d.features);
    }
  });
  if (tensor::first_non_finite_index(dw) || tensor::first_non_finite_index(db)) return std::nullopt;
  if (!std::all_of(ok.begin(), ok.end(), [](unsigned char f) { return f != 0; })) return std::nullopt;
  auto dx_t = Tensor::from_aligned(d.samples, d.features, std::move(dx), tensor::Layout::row_major());
  auto dw_t = Tensor::from_vec(out_c, taps, std::move(dw));
  auto db_t = Tensor::from_vec(1, out_c, std::move(db));
  if (!dx_t || !dw_t || !db_t) return std::nullopt;
  return FusedGradients{std::move(*dx_t), std::move(*dw_t), std::move(*db_t)};
}

}  // namespace

Result<ZConv> ZConv::create(std::string name, const Config& c) {
  for (std::size_t v : {c.in_channels, c.out_channels, c.kernel_h, c.kernel_w, c.stride_h, c.stride_w, c.dilation_h,
                        c.dilation_w, c.input_h, c.input_w}) {
    if (v == 0) return tensor::fail(TensorError::invalid_dimensions(1, 0));
  }
  std::size_t kk = 0, taps = 0;
  if (!tensor::checked_volume(c.kernel_h, c.kernel_w, &kk) || !tensor::checked_volume(c.in_channels, kk, &taps)) {
    return tensor::fail(TensorError::invalid_dimensions(c.out_channels, kMax));
  }
  float state = 0.02f;
  auto weight = init_zconv_weight(c.out_channels, taps, state);
  if (!weight) return tensor::fail(weight.error());
  auto bias = Tensor::zeros(1, c.out_channels);
  if (!bias) return tensor::fail(bias.error());
  ZConv layer(Parameter(name + "::weight", std::move(*weight)), Parameter(name + "::bias", std::move(*bias)), c);
  if (auto g = layer.geometry(); !g) return tensor::fail(g.error());
  return layer;
}

Result<ConvGeometry> ZConv::geometry() const {
  const Config& c = config_;
  std::size_t span_h = 0, span_w = 0;
  if (__builtin_mul_overflow(c.dilation_h, c.kernel_h - 1, &span_h) || span_h == kMax) {
    return tensor::fail(TensorError::invalid_dimensions(c.kernel_h, c.dilation_h));
  }
  if (__builtin_mul_overflow(c.dilation_w, c.kernel_w - 1, &span_w) || span_w == kMax) {
    return tensor::fail(TensorError::invalid_dimensions(c.kernel_w, c.dilation_w));
  }
  const std::size_t extent_h = span_h + 1, extent_w = span_w + 1;
  std::size_t padded_h = 0, padded_w = 0;
  if (c.pad_h > (kMax - c.input_h) / 2) return tensor::fail(TensorError::invalid_dimensions(c.input_h, c.pad_h));
  if (c.pad_w > (kMax - c.input_w) / 2) return tensor::fail(TensorError::invalid_dimensions(c.input_w, c.pad_w));
  padded_h = c.input_h + 2 * c.pad_h;
  padded_w = c.input_w + 2 * c.pad_w;
  if (extent_h > padded_h || extent_w > padded_w) {
    return tensor::fail(TensorError::invalid_dimensions(padded_h, std::max(extent_h, extent_w)));
  }
  return ConvGeometry{(padded_h - extent_h) / c.stride_h + 1, (padded_w - extent_w) / c.stride_w + 1};
}

Status ZConv::set_dilation(std::size_t dilation_h, std::size_t dilation_w) {
  if (dilation_h == 0 || dilation_w == 0) return tensor::fail(TensorError::invalid_dimensions(1, 0));
  const std::size_t old_h = config_.dilation_h, old_w = config_.dilation_w;
  config_.dilation_h = dilation_h;
  config_.dilation_w = dilation_w;
  if (auto g = geometry(); !g) {
    config_.dilation_h = old_h;
    config_.dilation_w = old_w;
    return tensor::fail(g.error());
  }
  return {};
}

Status ZConv::check_input(const Tensor& input) const {
  const std::size_t features =
      saturating_product(config_.in_channels, saturating_product(config_.input_h, config_.input_w));
  if (input.cols() != features) return tensor::fail(TensorError::shape_mismatch({1, input.cols()}, {1, features}));
  return {};
}

Result<Tensor> ZConv::patches(const Tensor& input, ConvGeometry g) const {
  auto d = pass_dims(config_, g, input.rows());
  if (!d) return tensor::fail(d.error());
  auto patch = Tensor::zeros(d->rows, d->taps);
  if (!patch) return patch;
  const Tensor x = tensor::detail::row_major_view(input);
  fill_patches(config_, g, *d, x.data().data(), patch->data_mut().data());
  return patch;
}

Result<Tensor> ZConv::forward(const Tensor& input) const {
  if (auto ok = check_input(input); !ok) return tensor::fail(ok.error());
  auto g = geometry();
  if (!g) return tensor::fail(g.error());
  if (auto d = pass_dims(config_, *g, input.rows()); d) {
    if (auto y = fused_forward(config_, *g, *d, input, weight_.value(), bias_.value())) return std::move(*y);
  }
  auto patch = patches(input, *g);
  if (!patch) return patch;
  const Config& c = config_;
  const std::size_t taps = patch->cols();
  const std::size_t patch_dims[] = {patch->rows(), taps};
  const std::size_t weight_dims[] = {c.out_channels, taps};
  auto r = labelled_contraction({&*patch, patch_dims, U"ps"}, {&weight_.value(), weight_dims, U"os"}, U"po");
  if (!r) return r;
  const tensor::TensorBackend route = tensor_util_backend(r->rows() * r->cols());
  if (auto ok = tensor::add_row_inplace_with_backend(*r, tensor::detail::row_major_view(bias_.value()).data(), route);
      !ok) {
    return tensor::fail(ok.error());
  }
  const std::size_t samples = input.rows(), positions = g->out_h * g->out_w, out_c = c.out_channels;
  auto y = Tensor::zeros(samples, out_c * positions);
  if (!y) return y;
  const float* rv = r->data().data();
  float* yv = y->data_mut().data();
  for (std::size_t b = 0; b < samples; ++b)
    for (std::size_t pos = 0; pos < positions; ++pos)
      for (std::size_t o = 0; o < out_c; ++o) yv[b * out_c * positions + o * positions + pos] = rv[(b * positions + pos) * out_c + o];
  return y;
}

Result<Tensor> ZConv::gradient_kernel(const Tensor& input, const Tensor& patch, const Tensor& grad_output,
                                      ConvGeometry g) {
  const Config& c = config_;
  const std::size_t samples = input.rows(), positions = g.out_h * g.out_w, out_c = c.out_channels;
  auto gm = Tensor::zeros(samples * positions, out_c);
  if (!gm) return gm;
  gradient_in_patch_rows(tensor::detail::row_major_view(grad_output).data().data(), samples, out_c, positions,
                         gm->data_mut().data());
  if (samples == 0) return Tensor::zeros(0, input.cols());
  const float inv_n = 1.0f / static_cast<float>(samples);
  auto dw = tensor::matmul_lhs_transpose_scaled(*gm, patch, inv_n, matmul_hint_backend(ExecutionContext::lhs_transpose_hint()));
  if (!dw) return dw;
  auto db_values = tensor::sum_axis0_scaled_with_backend(*gm, tensor_util_backend(gm->rows() * gm->cols()), inv_n);
  if (!db_values) return tensor::fail(db_values.error());
  auto db = Tensor::from_vec(1, out_c, std::move(*db_values));
  if (!db) return db;
  auto packed = weight_.packed_value();
  if (!packed) return tensor::fail(packed.error());
  auto dp = tensor::matmul_prepacked(*gm, *packed, matmul_hint_backend(ExecutionContext::prepacked_matmul_hint()));
  if (!dp) return dp;
  if (dp->rows() != patch.rows() || dp->cols() != patch.cols()) {
    return tensor::fail(TensorError::shape_mismatch(dp->shape(), patch.shape()));
  }
  auto d = pass_dims(c, g, samples);
  if (!d) return tensor::fail(d.error());
  auto dx = Tensor::zeros(samples, d->features);
  if (!dx) return dx;
  const Tensor dpv = tensor::detail::row_major_view(*dp);
  fold_patches(c, g, *d, dpv.data().data(), dx->data_mut().data());
  if (auto ok = accumulate_pair(weight_, *dw, bias_, *db); !ok) return tensor::fail(ok.error());
  return dx;
}

Result<Tensor> ZConv::backward(const Tensor& input, const Tensor& grad_output) {
  if (auto ok = check_input(input); !ok) return tensor::fail(ok.error());
  auto g = geometry();
  if (!g) return tensor::fail(g.error());
  const std::size_t out_cols = saturating_product(saturating_product(g->out_h, g->out_w), config_.out_channels);
  if (grad_output.rows() != input.rows() || grad_output.cols() != out_cols) {
    return tensor::fail(TensorError::shape_mismatch(grad_output.shape(), {input.rows(), out_cols}));
  }
  if (auto fused = fused_gradient(input, grad_output, *g)) return std::move(*fused);
  auto patch = patches(input, *g);
  if (!patch) return patch;
  return gradient_kernel(input, *patch, grad_output, *g);
}

std::optional<Result<Tensor>> ZConv::fused_gradient(const Tensor& input, const Tensor& grad_output, ConvGeometry g,
                                                    const detail::PaddedInput* padded) {
  auto d = pass_dims(config_, g, input.rows());
  if (!d || d->samples == 0 || !fused_passes_open(true, *d, config_.out_channels)) return std::nullopt;
  std::optional<detail::PaddedInput> own;
  const detail::PaddedInput* p = padded;
  if (!p) {
    const Tensor x = tensor::detail::row_major_view(input);
    own = pad_input(config_, g, *d, x.data().data());
    if (!own) return std::nullopt;
    p = &*own;
  }
  std::optional<FusedGradients> grads = fused_gradients(config_, g, *d, *p, grad_output, weight_.value());
  if (!grads) return std::nullopt;
  if (auto ok = accumulate_pair(weight_, grads->dw, bias_, grads->db); !ok) return tensor::fail(ok.error());
  return std::move(grads->dx);
}

Result<Tensor> ZConv::backward_bands(const Tensor& input, const GradientBands& bands) {
  if (auto ok = check_input(input); !ok) return tensor::fail(ok.error());
  auto g = geometry();
  if (!g) return tensor::fail(g.error());
  // The padded input serves every band on the fused passes; the patch matrix
  // is built once, when a band needs the step-by-step kernel.
  std::optional<detail::PaddedInput> padded;
  if (auto d = pass_dims(config_, *g, input.rows()); d && d->samples != 0 && fused_passes_open(true, *d, config_.out_channels)) {
    const Tensor x = tensor::detail::row_major_view(input);
    padded = pad_input(config_, *g, *d, x.data().data());
  }
  std::optional<Tensor> patch;
  if (!padded) {
    auto built = patches(input, *g);
    if (!built) return built;
    patch = std::move(*built);
  }
  const std::size_t out_cols = saturating_product(saturating_product(g->out_h, g->out_w), config_.out_channels);
  std::vector<Tensor> grads;
  for (const Tensor* band : {&bands.above(), &bands.here(), &bands.beneath()}) {
    if (band->rows() != input.rows() || band->cols() != out_cols) {
      return tensor::fail(TensorError::shape_mismatch(band->shape(), {input.rows(), out_cols}));
    }
    bool band_is_zero = false;
    if (padded) {
      // The fused passes are open, so nobody observes the norm's events and
      // it would run on the CPU: its sequential sum of squares from -0 is 0
      // exactly when every square is (a sum of positive squares stays
      // positive; a NaN or an infinity is not 0), which a scan finds without
      // the sum's chain of additions.
      band_is_zero = all_squares_zero(tensor::detail::row_major_view(*band).data());
    } else {
      auto norm = tensor::squared_l2_norm_with_backend(*band, tensor_util_backend(band->rows() * band->cols()));
      if (!norm) return tensor::fail(norm.error());
      band_is_zero = *norm == 0.0f;
    }
    if (band_is_zero) {
      auto zero = Tensor::zeros(input.rows(), input.cols());
      if (!zero) return zero;
      grads.push_back(std::move(*zero));
      continue;
    }
    std::optional<Result<Tensor>> fused;
    if (padded) fused = fused_gradient(input, *band, *g, &*padded);
    if (!fused) {
      if (!patch) {
        auto built = patches(input, *g);
        if (!built) return built;
        patch = std::move(*built);
      }
      fused = gradient_kernel(input, *patch, *band, *g);
    }
    if (!*fused) return std::move(*fused);
    grads.push_back(std::move(**fused));
  }
  auto all = GradientBands::create(std::move(grads[0]), std::move(grads[1]), std::move(grads[2]));
  if (!all) return tensor::fail(all.error());
  return all->combined();
}

Status ZConv::visit_parameters(const ParameterVisitor& visit) const { return visit_pair(weight_, bias_, visit); }

Status ZConv::visit_parameters_mut(const ParameterVisitorMut& visit) { return visit_pair(weight_, bias_, visit); }

}  // namespace qn::nn
