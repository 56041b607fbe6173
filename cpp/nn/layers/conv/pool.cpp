/*
 * Runs average and max pooling over flat sample rows, forward and backward. A pass derives the
 * output sizes from the stored geometry, checks the tensors against them and lists the in-range
 * taps of every output row and column. It then walks the data in chunks and reports events once
 * the result is complete. Clipping the windows beforehand leaves the inner loops without a padding
 * test. Max pooling also shares state between calls: its forward leaves winner columns in argmax_
 * and its backward reads them, so a matching forward has to run first. Average pooling keeps
 * nothing between calls.
 */
#include "nn/layers/conv/pool.h"

#include <algorithm>
#include <limits>

#include "nn/module/execution.h"
#include "nn/events/nn_events.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/layout_ops.h"
#include "tensor/observe.h"

namespace qn::nn {

namespace {

using tensor::Result;
using tensor::Status;
using tensor::Tensor;
using tensor::TensorError;

// Doubles as the overflow mark: pass() treats a saturated product equal to this value as a size
// that does not fit.
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
// Starting maximum of max pooling. The comparison against it is strict, so a window holding only
// negative infinities or NaN also yields this value.
constexpr float kLowest = -3.4028235e38f;

using tensor::saturating_product;

// The in-range input rows (or columns) of one window: [first, last) of the
// window's taps k whose position o * stride + k - pad lies inside [0, extent).
struct Range {
  // Half-open; begin == end means the window touches padding only, and `first` then has no
  // meaning.
  std::size_t begin, end;  // taps
  std::size_t first;       // input position of tap `begin`
};

// Clips one window along one axis. With stride 2, pad 1, kernel 3 and extent 5, output 0 has
// origin 0 and keeps taps 1 and 2, which read inputs 0 and 1. Output 2 has origin 4 and keeps taps
// 0 and 1, which read inputs 3 and 4.
Range window(std::size_t out, std::size_t stride, std::size_t pad, std::size_t kernel, std::size_t extent) {
  const std::size_t origin = out * stride;  // position of tap 0, plus pad
  // The comparison comes first because the subtraction is unsigned. Capping at the kernel handles
  // a window lying wholly in the leading padding: kernel 2 with pad 5 at origin 0 gives begin 2,
  // an empty range.
  const std::size_t begin = origin >= pad ? 0 : std::min(kernel, pad - origin);
  std::size_t end = kernel;
  // tap k is in range while origin + k - pad < extent, i.e. k < extent + pad - origin
  if (extent + pad <= origin) {
    // The window starts past the last input cell, so no tap is in range; testing this first keeps
    // the subtraction in the other branch above zero.
    end = 0;
  } else {
    end = std::min(kernel, extent + pad - origin);
  }
  if (end < begin) end = begin;
  // For a window wholly in the leading padding this wraps around, but the loops run no tap for it
  // and so never index with the value.
  return {begin, end, origin + begin - pad};
}

// Rows and columns clip independently, so out_h + out_w ranges are enough to describe all out_h *
// out_w windows of a plane. The same tables serve every channel and sample.
std::vector<Range> windows(std::size_t outputs, std::size_t stride, std::size_t pad, std::size_t kernel,
                           std::size_t extent) {
  std::vector<Range> out(outputs);
  for (std::size_t o = 0; o < outputs; ++o) out[o] = window(o, stride, pad, kernel, extent);
  return out;
}

// The window's tap count as the divisor of an average: kernel_h * kernel_w,
// which for kernels that only fit a huge padding can pass 64 bits (a wrapped
// count would divide by 0 or by a tiny remainder); such a count is formed in
// double instead.
float window_area(std::size_t kernel_h, std::size_t kernel_w) {
  std::size_t taps = 0;
  if (!__builtin_mul_overflow(kernel_h, kernel_w, &taps)) return static_cast<float>(taps);
  return static_cast<float>(static_cast<double>(kernel_h) * static_cast<double>(kernel_w));
}

// A rows x cols tensor whose values the caller writes, every one of them.
Result<Tensor> unfilled(std::size_t rows, std::size_t cols) {
  std::size_t volume = 0;
  // The volume is checked before the allocation, so a wrapped product cannot produce a buffer
  // smaller than the shape it is paired with.
  if (!tensor::checked_volume(rows, cols, &volume)) return tensor::fail(TensorError::invalid_dimensions(rows, cols));
  return Tensor::from_aligned(rows, cols, tensor::AlignedVec::alloc(volume), tensor::Layout::row_major());
}

}  // namespace

namespace detail {

Status Pool2dBase::check_config(const PoolGeometry& g) {
  // Padding is left out because zero padding is valid. A zero stride would be a division by zero
  // in pass(), and a zero channel count would break its size reasoning.
  for (std::size_t v : {g.channels, g.kernel_h, g.kernel_w, g.stride_h, g.stride_w, g.input_h, g.input_w}) {
    if (v == 0) return tensor::fail(TensorError::invalid_dimensions(1, 0));
  }
  return {};
}

// Derives the sizes every pass works with. For one axis with input 5, pad 1, kernel 3 and stride
// 2, the padded size is 7 and the output size is (7 - 3) / 2 + 1 = 3.
Result<Pool2dBase::Pass> Pool2dBase::pass() const {
  // Rearranged form of input + 2 * pad <= kMax that cannot itself overflow, so the padded sizes
  // computed next are exact.
  if (g_.pad_h > (kMax - g_.input_h) / 2 || g_.pad_w > (kMax - g_.input_w) / 2) {
    return tensor::fail(TensorError::invalid_dimensions(g_.input_h, g_.pad_h));
  }
  const std::size_t padded_h = g_.input_h + 2 * g_.pad_h, padded_w = g_.input_w + 2 * g_.pad_w;
  // Has to precede the output formula, whose unsigned subtraction would wrap for a kernel larger
  // than the padded input.
  if (padded_h < g_.kernel_h || padded_w < g_.kernel_w) {
    return tensor::fail(TensorError::invalid_dimensions(padded_h, std::max(g_.kernel_h, g_.kernel_w)));
  }
  // The division rounds down, so trailing cells that do not complete another stride get no window:
  // padded 6, kernel 3, stride 2 gives 3 / 2 + 1 = 2 outputs.
  Pass p{(padded_h - g_.kernel_h) / g_.stride_h + 1, (padded_w - g_.kernel_w) / g_.stride_w + 1, 0, 0};
  p.features = saturating_product(g_.channels, saturating_product(g_.input_h, g_.input_w));
  p.outputs = saturating_product(g_.channels, saturating_product(p.out_h, p.out_w));
  // Once both totals are known to fit, input_h * input_w and out_h * out_w fit as well, since
  // channels is at least 1. The passes rely on this when they multiply them without a check.
  if (p.features == kMax || p.outputs == kMax) {
    return tensor::fail(TensorError::invalid_dimensions(g_.channels, std::max(p.features, p.outputs)));
  }
  return p;
}

// Computes the expected width without pass(), so the forwards can report a wrong column count
// before any error in the geometry.
Status Pool2dBase::check_forward_input(const Tensor& input) const {
  const std::size_t features = saturating_product(g_.channels, saturating_product(g_.input_h, g_.input_w));
  if (input.cols() != features) return tensor::fail(TensorError::shape_mismatch({1, input.cols()}, {1, features}));
  return {};
}

// The gradient's width is tested first, then the input is held to the gradient's row count. The
// backward loops take their sample count from the gradient.
Status Pool2dBase::check_backward(const Tensor& input, const Tensor& grad, const Pass& p) const {
  if (grad.cols() != p.outputs) return tensor::fail(TensorError::shape_mismatch({1, grad.cols()}, {1, p.outputs}));
  if (input.rows() != grad.rows() || input.cols() != p.features) {
    return tensor::fail(TensorError::shape_mismatch(input.shape(), {grad.rows(), p.features}));
  }
  return {};
}

// `op` names both events while `kind` goes only into the metadata. The batch totals saturate
// rather than wrap, so an extreme size still reports as a large number.
void Pool2dBase::emit(const char* op, const char* kind, std::size_t samples, const Pass& p,
                      std::string_view requested, bool scatter) const {
  tensor::emit_op_event(op, {samples, g_.channels, g_.input_h, g_.input_w}, {samples, g_.channels, p.out_h, p.out_w});
  emit_pool2d_metadata(op, Pool2dEventFacts{"cpu", requested, "pool2d.scalar", kind, samples, g_.channels, g_.input_h,
                                            g_.input_w, saturating_product(samples, p.features), p.out_h, p.out_w,
                                            saturating_product(samples, p.outputs), g_.kernel_h, g_.kernel_w, g_.stride_h,
                                            g_.stride_w, g_.pad_h, g_.pad_w, static_cast<std::uint8_t>(scatter),
                                            std::nullopt});
}

}  // namespace detail

// The constructor is private, so callers obtain a layer only after the zero-size check, which
// pass() depends on when it divides by the strides.
Result<AvgPool2d> AvgPool2d::create(const PoolGeometry& g) {
  if (auto ok = check_config(g); !ok) return tensor::fail(ok.error());
  return AvgPool2d(g);
}

Result<MaxPool2d> MaxPool2d::create(const PoolGeometry& g) {
  if (auto ok = check_config(g); !ok) return tensor::fail(ok.error());
  return MaxPool2d(g);
}

// Sums the in-range cells of each window and divides by the whole kernel area. A 2 x 2 window with
// a single in-range cell of 8 yields 8 / 4 = 2, and a window wholly in padding yields 0.
Result<Tensor> AvgPool2d::forward(const Tensor& input) const {
  if (auto ok = check_forward_input(input); !ok) return tensor::fail(ok.error());
  auto p = pass();
  if (!p) return tensor::fail(p.error());
  const std::size_t samples = input.rows();
  // The label only travels to the metadata event; the loops below run the same way whatever route
  // it names.
  const std::string_view requested = route_label(tensor_util_route(saturating_product(samples, p->outputs)));
  const float area = window_area(g_.kernel_h, g_.kernel_w);
  auto y = unfilled(samples, p->outputs);
  if (!y) return y;
  // xv points into this view, so x has to stay in scope until the loops are done.
  const Tensor x = tensor::detail::row_major_view(input);
  const float* xv = x.data().data();
  float* yv = y->data_mut().data();
  const std::size_t plane = g_.input_h * g_.input_w;
  const std::vector<Range> rows = windows(p->out_h, g_.stride_h, g_.pad_h, g_.kernel_h, g_.input_h);
  const std::vector<Range> cols = windows(p->out_w, g_.stride_w, g_.pad_w, g_.kernel_w, g_.input_w);
  // One work item is one channel plane of one sample. Each plane writes its own stretch of the
  // output, so chunks share only data they read.
  tensor::for_each_chunk(samples * g_.channels, p->out_h * p->out_w * g_.kernel_h * g_.kernel_w, 1 << 15,
                         [&](std::size_t i0, std::size_t i1) {
                           for (std::size_t i = i0; i < i1; ++i) {
                             const float* in = xv + i * plane;
                             float* out = yv + i * p->out_h * p->out_w;
                             for (std::size_t oy = 0; oy < p->out_h; ++oy) {
                               const Range ry = rows[oy];
                               for (std::size_t ox = 0; ox < p->out_w; ++ox) {
                                 const Range rx = cols[ox];
                                 float sum = 0.0f;
                                 // The tap counters bound the loops while y and xx walk the
                                 // matching input cells, starting from the clipped position.
                                 for (std::size_t ky = ry.begin, y = ry.first; ky < ry.end; ++ky, ++y)
                                   for (std::size_t kx = rx.begin, xx = rx.first; kx < rx.end; ++kx, ++xx)
                                     sum += in[y * g_.input_w + xx];
                                 out[oy * p->out_w + ox] = sum / area;
                               }
                             }
                           }
                         });
  emit("avg_pool2d_forward", "avg_pool2d_forward", samples, *p, requested, false);
  return y;
}

// Splits every output gradient evenly over its window: a gradient of 6 with a 2 x 2 kernel gives
// 1.5 to each in-range cell. Shares that fall on padding are dropped, and cells under several
// windows collect the sum.
Result<Tensor> AvgPool2d::backward(const Tensor& input, const Tensor& grad_output) {
  auto p = pass();
  if (!p) return tensor::fail(p.error());
  if (auto ok = check_backward(input, grad_output, *p); !ok) return tensor::fail(ok.error());
  const std::size_t samples = grad_output.rows();
  const std::string_view requested = route_label(tensor_util_route(input.rows() * input.cols()));
  const float area = window_area(g_.kernel_h, g_.kernel_w);
  auto dx = unfilled(samples, p->features);
  if (!dx) return dx;
  const Tensor g = tensor::detail::row_major_view(grad_output);
  const float* gv = g.data().data();
  float* dv = dx->data_mut().data();
  const std::size_t plane = g_.input_h * g_.input_w;
  const std::vector<Range> rows = windows(p->out_h, g_.stride_h, g_.pad_h, g_.kernel_h, g_.input_h);
  const std::vector<Range> cols = windows(p->out_w, g_.stride_w, g_.pad_w, g_.kernel_w, g_.input_w);
  // Overlapping windows of one plane add into the same cells, so a plane must not be divided
  // between chunks; separate planes never overlap.
  tensor::for_each_chunk(samples * g_.channels, p->out_h * p->out_w * g_.kernel_h * g_.kernel_w, 1 << 15,
                         [&](std::size_t i0, std::size_t i1) {
                           // The buffer has to start at zero because the loops only add to it, and
                           // cells no window covers, as with a stride larger than the kernel, must
                           // end as 0. Each chunk clears just its own planes.
                           std::fill(dv + i0 * plane, dv + i1 * plane, 0.0f);
                           for (std::size_t i = i0; i < i1; ++i) {
                             const float* grad = gv + i * p->out_h * p->out_w;
                             float* out = dv + i * plane;
                             for (std::size_t oy = 0; oy < p->out_h; ++oy) {
                               const Range ry = rows[oy];
                               for (std::size_t ox = 0; ox < p->out_w; ++ox) {
                                 const Range rx = cols[ox];
                                 const float share = grad[oy * p->out_w + ox] / area;
                                 for (std::size_t ky = ry.begin, y = ry.first; ky < ry.end; ++ky, ++y)
                                   for (std::size_t kx = rx.begin, xx = rx.first; kx < rx.end; ++kx, ++xx)
                                     out[y * g_.input_w + xx] += share;
                               }
                             }
                           }
                         });
  emit("avg_pool2d_backward", "avg_pool2d_backward_scatter", samples, *p, requested, true);
  return dx;
}

// Although const, this rewrites the mutable argmax_ along with producing the maxima, and so
// replaces the winners of any earlier forward.
Result<Tensor> MaxPool2d::forward(const Tensor& input) const {
  if (auto ok = check_forward_input(input); !ok) return tensor::fail(ok.error());
  auto p = pass();
  if (!p) return tensor::fail(p.error());
  const std::size_t samples = input.rows();
  const std::size_t total = saturating_product(samples, p->outputs);
  const std::string_view requested = route_label(tensor_util_route(total));
  auto y = unfilled(samples, p->outputs);
  if (!y) return y;
  // Placed after the failing returns, so a rejected input leaves the earlier winners intact. It
  // must also precede taking the data pointer, because a resize can move the storage.
  argmax_.resize(total);  // every entry is written below
  const Tensor x = tensor::detail::row_major_view(input);
  const float* xv = x.data().data();
  float* yv = y->data_mut().data();
  std::size_t* winners = argmax_.data();
  const std::size_t plane = g_.input_h * g_.input_w, positions = p->out_h * p->out_w;
  const std::vector<Range> rows = windows(p->out_h, g_.stride_h, g_.pad_h, g_.kernel_h, g_.input_h);
  const std::vector<Range> cols = windows(p->out_w, g_.stride_w, g_.pad_w, g_.kernel_w, g_.input_w);
  tensor::for_each_chunk(samples * g_.channels, positions * g_.kernel_h * g_.kernel_w, 1 << 15,
                         [&](std::size_t i0, std::size_t i1) {
                           for (std::size_t i = i0; i < i1; ++i) {
                             // Winners are columns within a sample's row, not offsets into the
                             // batch. With 3 channels and planes of 16 cells, item 4 is sample 1,
                             // channel 1, and its base is 16.
                             const std::size_t channel_base = (i % g_.channels) * plane;
                             const float* in = xv + i * plane;
                             float* out = yv + i * positions;
                             std::size_t* win = winners + i * positions;
                             for (std::size_t oy = 0; oy < p->out_h; ++oy) {
                               const Range ry = rows[oy];
                               for (std::size_t ox = 0; ox < p->out_w; ++ox) {
                                 const Range rx = cols[ox];
                                 float m = kLowest;
                                 std::size_t best = channel_base;
                                 for (std::size_t ky = ry.begin, y = ry.first; ky < ry.end; ++ky, ++y) {
                                   for (std::size_t kx = rx.begin, xx = rx.first; kx < rx.end; ++kx, ++xx) {
                                     const float v = in[y * g_.input_w + xx];
                                     if (v > m) {
                                       m = v;
                                       // With base 16, input width 4, y = 2 and xx = 1, the
                                       // recorded column is 16 + 8 + 1 = 25.
                                       best = channel_base + y * g_.input_w + xx;
                                     }
                                   }
                                 }
                                 out[oy * p->out_w + ox] = m;
                                 win[oy * p->out_w + ox] = best;
                               }
                             }
                           }
                         });
  emit("max_pool2d_forward", "max_pool2d_forward", samples, *p, requested, false);
  return y;
}

// Routes gradients by the stored winners alone. Apart from the entry count nothing ties them to
// this input, so the caller must have made its forward the most recent one.
Result<Tensor> MaxPool2d::backward(const Tensor& input, const Tensor& grad_output) {
  auto p = pass();
  if (!p) return tensor::fail(p.error());
  if (auto ok = check_backward(input, grad_output, *p); !ok) return tensor::fail(ok.error());
  const std::size_t samples = grad_output.rows(), cols = grad_output.cols();
  // The recorded positions must be those of a forward over exactly these rows.
  if (argmax_.size() != samples * cols) return tensor::fail(TensorError::invalid_value("max_pool2d_argmax_cache"));
  const std::string_view requested = route_label(tensor_util_route(samples * cols));
  auto dx = unfilled(samples, p->features);
  if (!dx) return dx;
  const Tensor g = tensor::detail::row_major_view(grad_output);
  const float* gv = g.data().data();
  float* dv = dx->data_mut().data();
  const std::size_t features = p->features;
  // Work is divided by whole samples here, since a recorded column can point anywhere in its
  // sample's row and different samples write different rows.
  tensor::for_each_chunk(samples, cols, 1 << 15, [&](std::size_t b0, std::size_t b1) {
    std::fill(dv + b0 * features, dv + b1 * features, 0.0f);
    for (std::size_t b = b0; b < b1; ++b) {
      const std::size_t* win = argmax_.data() + b * cols;
      const float* grad = gv + b * cols;
      float* out = dv + b * features;
      // Adding rather than assigning matters when overlapping windows share a winner: gradients 2
      // and 3 aimed at column 25 leave 5 there.
      for (std::size_t j = 0; j < cols; ++j) out[win[j]] += grad[j];
    }
  });
  emit("max_pool2d_backward", "max_pool2d_backward_argmax_scatter", samples, *p, requested, true);
  return dx;
}

}  // namespace qn::nn
