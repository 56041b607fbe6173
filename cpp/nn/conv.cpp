/*
 * Computes a 2D convolution as a matrix product over extracted patches, together with its
 * gradients. On the way forward, the input becomes a matrix with one row per output position and
 * one column per tap, which is contracted with the weight, shifted by the bias and rearranged into
 * one plane per output channel. The backward calls rebuild that matrix from the input they are
 * given, so they need the same input and dilation as the forward pass they belong to. Gradients
 * accumulate in the weight and bias, while the input gradient is returned. All passes derive their
 * sizes from the stored configuration through the geometry check.
 */
#include "nn/conv.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "nn/contraction.h"
#include "nn/execution.h"
#include "nn/initializers.h"
#include "nn/parameter_pair.h"
#include "tensor/cpu_pool.h"
#include "tensor/elementwise.h"
#include "tensor/layout_ops.h"
#include "tensor/matmul.h"
#include "tensor/observe.h"
#include "tensor/reduce.h"

namespace qn::nn {

namespace {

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

// The walk over the patches multiplies these same sizes without checks, so this has to succeed
// first. Whichever product overflows, the error reports the sample and position counts.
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

// With extent 5, kernel 3, stride 2, pad 1 and dilation 1 there are 3 outputs. Output 0 has taps
// at padded positions 0, 1, 2 and gets begin 1, end 3, first 0; output 2 has them at 4, 5, 6 and
// gets begin 0, end 2, first 3.
std::vector<TapRange> tap_ranges(std::size_t outputs, std::size_t stride, std::size_t pad, std::size_t kernel,
                                 std::size_t dilation, std::size_t extent) {
  std::vector<TapRange> out(outputs);
  for (std::size_t o = 0; o < outputs; ++o) {
    TapRange r;
    // The value kernel is no valid tap index, so it marks that no in-range tap has been found yet.
    r.begin = kernel;
    for (std::size_t k = 0; k < kernel; ++k) {
      const std::size_t at = o * stride + k * dilation;  // position + pad
      // The order of the two tests matters: at - pad is unsigned and would wrap if at were smaller
      // than pad.
      if (at < pad || at - pad >= extent) continue;
      if (r.begin == kernel) {
        r.begin = k;
        r.first = at - pad;
      }
      r.end = k + 1;
    }
    // When every tap falls into the padding the range becomes empty, so the loops over it do
    // nothing and the patch keeps its zeros.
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
              // The callback handles a whole kernel row at once. The first offset is that of
              // kernel column 0 and the second that of input column 0, so the callback itself must
              // add rx.begin and rx.first.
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
    // The destination is indexed by the tap and the source by dilated steps: for begin 1, end 3
    // and dilation 2, dst[1] takes src[0] and dst[2] takes src[2].
    for (std::size_t kx = rx.begin, i = 0; kx < rx.end; ++kx, i += dil) dst[kx] = src[i];
  });
}

// The patch gradient folded back onto the input, in the patch matrix's order.
void fold_patches(const ZConv::Config& c, ConvGeometry g, const Dims& d, const float* dp, float* dx) {
  walk_patches(c, g, d, [&](std::size_t at, std::size_t in, const TapRange& rx, std::size_t dil) {
    const float* src = dp + at;
    float* dst = dx + in + rx.first;
    // This has to add, because overlapping patches read the same input element and each
    // contributes to its gradient. Gradients of taps in the padding are dropped, as they belong to
    // no input.
    for (std::size_t kx = rx.begin, i = 0; kx < rx.end; ++kx, i += dil) dst[i] += src[kx];
  });
}

}  // namespace

// The zero check comes before the geometry check, which subtracts 1 from the kernel sizes and
// divides by the strides. The geometry is tested on the finished layer because it reads the stored
// configuration; a layer that fails is discarded.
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

// Per axis, the dilated kernel spans dilation * (kernel - 1) + 1 cells and the output count is
// (padded - extent) / stride + 1, rounded down. Input 5, pad 1, kernel 3, dilation 2 and stride 2
// give extent 5, padded size 7 and 2 outputs. Kernel sizes and strides must be nonzero.
Result<ConvGeometry> ZConv::geometry() const {
  const Config& c = config_;
  std::size_t span_h = 0, span_w = 0;
  // A span of kMax is refused as well, since adding 1 for the extent would wrap to 0.
  if (__builtin_mul_overflow(c.dilation_h, c.kernel_h - 1, &span_h) || span_h == kMax) {
    return tensor::fail(TensorError::invalid_dimensions(c.kernel_h, c.dilation_h));
  }
  if (__builtin_mul_overflow(c.dilation_w, c.kernel_w - 1, &span_w) || span_w == kMax) {
    return tensor::fail(TensorError::invalid_dimensions(c.kernel_w, c.dilation_w));
  }
  const std::size_t extent_h = span_h + 1, extent_w = span_w + 1;
  std::size_t padded_h = 0, padded_w = 0;
  // Rearranged so that the test itself cannot overflow; once it passes, input + 2 * pad fits in
  // size_t.
  if (c.pad_h > (kMax - c.input_h) / 2) return tensor::fail(TensorError::invalid_dimensions(c.input_h, c.pad_h));
  if (c.pad_w > (kMax - c.input_w) / 2) return tensor::fail(TensorError::invalid_dimensions(c.input_w, c.pad_w));
  padded_h = c.input_h + 2 * c.pad_h;
  padded_w = c.input_w + 2 * c.pad_w;
  // A kernel larger than the padded input has no position, and the unsigned subtraction below
  // would wrap.
  if (extent_h > padded_h || extent_w > padded_w) {
    return tensor::fail(TensorError::invalid_dimensions(padded_h, std::max(extent_h, extent_w)));
  }
  return ConvGeometry{(padded_h - extent_h) / c.stride_h + 1, (padded_w - extent_w) / c.stride_w + 1};
}

// Changes the output size but not the weight shape, since the tap count does not depend on
// dilation. Output gradients computed under the old dilation may no longer fit.
Status ZConv::set_dilation(std::size_t dilation_h, std::size_t dilation_w) {
  if (dilation_h == 0 || dilation_w == 0) return tensor::fail(TensorError::invalid_dimensions(1, 0));
  const std::size_t old_h = config_.dilation_h, old_w = config_.dilation_w;
  config_.dilation_h = dilation_h;
  config_.dilation_w = dilation_w;
  // The geometry is read from the stored configuration, so the new values are written first and
  // rolled back if they do not fit; a failed call leaves the layer as it was.
  if (auto g = geometry(); !g) {
    config_.dilation_h = old_h;
    config_.dilation_w = old_w;
    return tensor::fail(g.error());
  }
  return {};
}

// The product saturates rather than wraps, so an overflow cannot turn into a small width that
// happens to match. The row count is not restricted.
Status ZConv::check_input(const Tensor& input) const {
  const std::size_t features =
      saturating_product(config_.in_channels, saturating_product(config_.input_h, config_.input_w));
  if (input.cols() != features) return tensor::fail(TensorError::shape_mismatch({1, input.cols()}, {1, features}));
  return {};
}

Result<Tensor> ZConv::patches(const Tensor& input, ConvGeometry g) const {
  auto d = pass_dims(config_, g, input.rows());
  if (!d) return tensor::fail(d.error());
  // The zeros are the padding: the fill writes only taps that land inside the input.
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
  auto patch = patches(input, *g);
  if (!patch) return patch;
  const Config& c = config_;
  const std::size_t taps = patch->cols();
  const std::size_t patch_dims[] = {patch->rows(), taps};
  const std::size_t weight_dims[] = {c.out_channels, taps};
  // The shared label s is summed away, leaving one row per output position p and one column per
  // output channel o.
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
  // The product keeps the channels of a position side by side, while the output keeps each
  // channel's plane together. With 2 channels and 3 positions, channel 1 at position 1 of sample 0
  // moves from index 3 to index 4.
  for (std::size_t b = 0; b < samples; ++b)
    for (std::size_t pos = 0; pos < positions; ++pos)
      for (std::size_t o = 0; o < out_c; ++o) yv[b * out_c * positions + o * positions + pos] = rv[(b * positions + pos) * out_c + o];
  return y;
}

// Expects the patch matrix built from this input and geometry, and an output gradient whose shape
// the caller has checked, because the loops below index it through raw pointers.
Result<Tensor> ZConv::gradient_kernel(const Tensor& input, const Tensor& patch, const Tensor& grad_output,
                                      ConvGeometry g) {
  const Config& c = config_;
  const std::size_t samples = input.rows(), positions = g.out_h * g.out_w, out_c = c.out_channels;
  auto gm = Tensor::zeros(samples * positions, out_c);
  if (!gm) return gm;
  {
    const Tensor gv = tensor::detail::row_major_view(grad_output);
    const float* src = gv.data().data();
    float* dst = gm->data_mut().data();
    // Inverts the rearrangement at the end of the forward pass, so that gradient rows line up with
    // patch rows.
    for (std::size_t b = 0; b < samples; ++b)
      for (std::size_t o = 0; o < out_c; ++o)
        for (std::size_t pos = 0; pos < positions; ++pos)
          dst[(b * positions + pos) * out_c + o] = src[b * out_c * positions + o * positions + pos];
  }
  // An empty batch leaves the parameter gradients untouched and avoids dividing by zero below.
  if (samples == 0) return Tensor::zeros(0, input.cols());
  // Averages the weight and bias gradients over the samples, not over the positions: 4 samples
  // give 0.25. The input gradient is left unscaled.
  const float inv_n = 1.0f / static_cast<float>(samples);
  // Channels by rows times rows by taps gives channels by taps, the shape of the weight.
  auto dw = tensor::matmul_lhs_transpose_scaled(*gm, patch, inv_n, matmul_hint_backend(ExecutionContext::lhs_transpose_hint()));
  if (!dw) return dw;
  auto db_values = tensor::sum_axis0_scaled_with_backend(*gm, tensor_util_backend(gm->rows() * gm->cols()), inv_n);
  if (!db_values) return tensor::fail(db_values.error());
  auto db = Tensor::from_vec(1, out_c, std::move(*db_values));
  if (!db) return db;
  auto packed = weight_.packed_value();
  if (!packed) return tensor::fail(packed.error());
  // Multiplying the output gradient by the weight gives the gradient of each patch entry, in the
  // same layout as the patch matrix.
  auto dp = tensor::matmul_prepacked(*gm, *packed, matmul_hint_backend(ExecutionContext::prepacked_matmul_hint()));
  if (!dp) return dp;
  // The fold walks this buffer by raw offsets computed from the patch sizes, so the shapes must
  // agree first.
  if (dp->rows() != patch.rows() || dp->cols() != patch.cols()) {
    return tensor::fail(TensorError::shape_mismatch(dp->shape(), patch.shape()));
  }
  auto d = pass_dims(c, g, samples);
  if (!d) return tensor::fail(d.error());
  auto dx = Tensor::zeros(samples, d->features);
  if (!dx) return dx;
  const Tensor dpv = tensor::detail::row_major_view(*dp);
  fold_patches(c, g, *d, dpv.data().data(), dx->data_mut().data());
  // Kept as the last step that can fail, so an error in any earlier step adds nothing to the
  // parameter gradients.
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
  auto patch = patches(input, *g);
  if (!patch) return patch;
  return gradient_kernel(input, *patch, grad_output, *g);
}

// The patch matrix depends only on the input, so it is built once and shared by the three bands.
// Each band with a nonzero norm adds its own share to the parameter gradients.
Result<Tensor> ZConv::backward_bands(const Tensor& input, const GradientBands& bands) {
  if (auto ok = check_input(input); !ok) return tensor::fail(ok.error());
  auto g = geometry();
  if (!g) return tensor::fail(g.error());
  auto patch = patches(input, *g);
  if (!patch) return patch;
  const std::size_t out_cols = saturating_product(saturating_product(g->out_h, g->out_w), config_.out_channels);
  std::vector<Tensor> grads;
  for (const Tensor* band : {&bands.above(), &bands.here(), &bands.beneath()}) {
    if (band->rows() != input.rows() || band->cols() != out_cols) {
      return tensor::fail(TensorError::shape_mismatch(band->shape(), {input.rows(), out_cols}));
    }
    auto norm = tensor::squared_l2_norm_with_backend(*band, tensor_util_backend(band->rows() * band->cols()));
    if (!norm) return tensor::fail(norm.error());
    // A band with zero norm skips the products and stands in with a zero input gradient of the
    // right shape. A NaN norm compares unequal to zero and so still takes the full path.
    auto grad = *norm != 0.0f ? gradient_kernel(input, *patch, *band, *g) : Tensor::zeros(input.rows(), input.cols());
    if (!grad) return grad;
    grads.push_back(std::move(*grad));
  }
  // The gradients were pushed in the order above, here, beneath, which is the order taken here.
  auto all = GradientBands::create(std::move(grads[0]), std::move(grads[1]), std::move(grads[2]));
  if (!all) return tensor::fail(all.error());
  return all->combined();
}

Status ZConv::visit_parameters(const ParameterVisitor& visit) const { return visit_pair(weight_, bias_, visit); }

Status ZConv::visit_parameters_mut(const ParameterVisitorMut& visit) { return visit_pair(weight_, bias_, visit); }

}  // namespace qn::nn
