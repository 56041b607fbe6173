/*
 * Implements a strided, dilated and padded one-dimensional convolution as a matrix product.
 * Forward copies each window into a row of an unfolded matrix, multiplies it by the packed weight
 * and reorders the result into channel blocks. Backward needs no state from forward: it walks the
 * same positions over the given input and current weight, adds to the parameter gradients and
 * returns the input gradient. Both begin with geometry() and output_sizes(), whose checks bound
 * the indices used in the loops.
 */
#include "nn/layers/conv/sequence_conv.h"

#include <limits>
#include <vector>

#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "nn/module/initializers.h"
#include "nn/module/parameter_pair.h"
#include "tensor/elementwise.h"
#include "tensor/matmul.h"

namespace qn::nn {

using tensor::fail;
using tensor::Result;
using tensor::Tensor;
using tensor::TensorError;

// A dilation of 0 is accepted: the extent is then 1 and all taps of a window read the same
// position.
Result<SequenceConv> SequenceConv::create(const std::string& owner, std::size_t in_channels,
                                          std::size_t out_channels, std::size_t kernel_size, std::size_t stride,
                                          std::size_t padding, std::size_t dilation) {
  if (in_channels == 0 || kernel_size == 0) return fail(TensorError::invalid_dimensions(in_channels, kernel_size));
  if (stride == 0 || out_channels == 0) return fail(TensorError::invalid_dimensions(out_channels, stride));
  std::size_t cols = 0;
  // Checked once here so that the unguarded product of channels and kernel size in forward and
  // backward cannot wrap.
  if (!tensor::checked_volume(in_channels, kernel_size, &cols))
    return fail(TensorError::invalid_dimensions(in_channels, kernel_size));
  float state = 0.01f;
  auto weight = init_wave_rnn_conv_weight(out_channels, cols, state);
  if (!weight) return fail(weight.error());
  auto bias = Tensor::zeros(1, out_channels);
  if (!bias) return fail(bias.error());
  return SequenceConv(Parameter(owner + "::conv::weight", std::move(*weight)),
                      Parameter(owner + "::conv::bias", std::move(*bias)), in_channels, out_channels, kernel_size,
                      stride, padding, dilation);
}

// With 2 channels, kernel 3, stride 2, padding 1 and dilation 2, a row of 12 values has length 6,
// extent 2 * 2 + 1 = 5 and padded length 8, so out_length is (8 - 5) / 2 + 1 = 2.
Result<SequenceConv::Geometry> SequenceConv::geometry(std::size_t cols) const {
  if (cols % in_channels_ != 0) return fail(TensorError::shape_mismatch({1, cols}, {1, in_channels_}));
  Geometry g;
  g.length = cols / in_channels_;
  if (kernel_size_ == 0) return fail(TensorError::invalid_dimensions(0, dilation_));
  std::size_t span = 0;
  // The largest span is refused too, because adding 1 for the extent would wrap it to 0.
  if (__builtin_mul_overflow(dilation_, kernel_size_ - 1, &span) || span == std::numeric_limits<std::size_t>::max())
    return fail(TensorError::invalid_dimensions(kernel_size_, dilation_));
  g.extent = span + 1;
  std::size_t padded = 0;
  if (__builtin_mul_overflow(padding_, std::size_t{2}, &padded) || __builtin_add_overflow(padded, g.length, &padded))
    return fail(TensorError::invalid_dimensions(g.length, g.extent));
  // Guards the unsigned subtraction below and guarantees at least one output position.
  if (g.extent > padded) return fail(TensorError::invalid_dimensions(g.length, g.extent));
  g.out_length = (padded - g.extent) / stride_ + 1;
  return g;
}

// out_length x out_channels (a row of the output) and samples x out_length
// (the rows of the unfolded input): padding can make out_length so large
// that either product passes 64 bits, and a wrapped count would size the
// buffers that the position loops then overrun.
Result<SequenceConv::OutputSizes> SequenceConv::output_sizes(std::size_t samples, std::size_t out_length) const {
  OutputSizes sizes;
  if (!tensor::checked_volume(out_length, out_channels_, &sizes.cols))
    return fail(TensorError::invalid_dimensions(out_length, out_channels_));
  if (!tensor::checked_volume(samples, out_length, &sizes.positions))
    return fail(TensorError::invalid_dimensions(samples, out_length));
  return sizes;
}

Result<Tensor> SequenceConv::forward(const Tensor& input) const {
  auto geo = geometry(input.cols());
  if (!geo) return fail(geo.error());
  const std::size_t n = input.rows(), c = in_channels_, k = kernel_size_, o = out_channels_;
  const std::size_t len = geo->length, out_len = geo->out_length;
  auto sizes = output_sizes(n, out_len);
  if (!sizes) return fail(sizes.error());
  // An empty batch returns after the geometry checks, so a bad row width is still reported while
  // the product is skipped.
  if (n == 0) return Tensor::zeros(0, sizes->cols);
  // The zeros are needed, not just a default: taps that fall on padding are skipped below and must
  // contribute nothing to the product.
  auto unfolded = Tensor::zeros(sizes->positions, c * k);
  if (!unfolded) return unfolded;
  {
    const auto x = input.data();
    float* u = unfolded->data_mut().data();
    for (std::size_t s = 0; s < n; ++s)
      for (std::size_t i = 0; i < out_len; ++i)
        for (std::size_t j = 0; j < c; ++j)
          for (std::size_t t = 0; t < k; ++t) {
            // pos counts from the start of the leading padding. With padding 1, dilation 2 and i =
            // 0, taps 0, 1 and 2 have pos 0, 2 and 4: the first is skipped, the others read inputs
            // 1 and 3.
            const std::size_t pos = i * stride_ + t * dilation_;
            if (pos < padding_ || pos - padding_ >= len) continue;
            // The column j * k + t is the order in which backward indexes the weight; the two have
            // to change together.
            u[(s * out_len + i) * (c * k) + j * k + t] = x[s * input.cols() + (pos - padding_) + j * len];
          }
  }
  auto packed = weight_.packed_transpose();
  if (!packed) return fail(packed.error());
  const auto hint = matmul_hint_backend(ExecutionContext::prepacked_matmul_hint());
  auto r = tensor::matmul_prepacked_bias(*unfolded, *packed, bias_.value().data(), hint);
  if (!r) return r;
  // The reordering loop indexes this result by computed offsets, so its size is confirmed first.
  if (r->data().size() != n * out_len * o) return fail(TensorError::data_length(n * out_len * o, r->data().size()));
  auto y = Tensor::zeros(n, o * out_len);
  if (!y) return y;
  const auto rv = r->data();
  float* yv = y->data_mut().data();
  // Turns one row per position into one block per channel. With 2 output channels and out_length
  // 3, position 1 of channel 0 moves from index 2 to index 1.
  for (std::size_t s = 0; s < n; ++s)
    for (std::size_t i = 0; i < out_len; ++i)
      for (std::size_t ch = 0; ch < o; ++ch) yv[s * o * out_len + ch * out_len + i] = rv[(s * out_len + i) * o + ch];
  return y;
}

// Returns the gradient for the input and accumulates those for weight and bias.
Result<Tensor> SequenceConv::backward(const Tensor& input, const Tensor& grad_output) {
  auto geo = geometry(input.cols());
  if (!geo) return fail(geo.error());
  const std::size_t n = input.rows(), c = in_channels_, k = kernel_size_, o = out_channels_;
  const std::size_t len = geo->length, out_len = geo->out_length;
  auto sizes = output_sizes(n, out_len);
  if (!sizes) return fail(sizes.error());
  if (grad_output.rows() != n || grad_output.cols() != sizes->cols)
    return fail(TensorError::shape_mismatch(grad_output.shape(), {n, sizes->cols}));
  // Leaves before the division by n below; an empty batch adds nothing to the parameter gradients.
  if (n == 0) return Tensor::zeros(0, input.cols());
  auto dw = Tensor::zeros(o, c * k);
  auto dx = Tensor::zeros(n, input.cols());
  if (!dw) return dw;
  if (!dx) return dx;
  std::vector<float> db(o, 0.0f);
  {
    const auto x = input.data();
    const auto g = grad_output.data();
    const auto w = weight_.value().data();
    float* dwv = dw->data_mut().data();
    float* dxv = dx->data_mut().data();
    for (std::size_t s = 0; s < n; ++s)
      for (std::size_t ch = 0; ch < o; ++ch)
        for (std::size_t i = 0; i < out_len; ++i) {
          const float z = g[s * grad_output.cols() + ch * out_len + i];
          // The bias collects the gradient of every position, including those whose taps partly
          // lie in padding.
          db[ch] += z;
          for (std::size_t j = 0; j < c; ++j)
            for (std::size_t t = 0; t < k; ++t) {
              const std::size_t pos = i * stride_ + t * dilation_;
              // Must match the skip in forward, so that only cells which contributed to an output
              // receive gradient.
              if (pos < padding_ || pos - padding_ >= len) continue;
              const std::size_t xi = s * input.cols() + (pos - padding_) + j * len;
              dwv[ch * c * k + j * k + t] += x[xi] * z;
              dxv[xi] += w[ch * c * k + j * k + t] * z;
            }
        }
  }
  // Averages the parameter gradients over the batch, a factor of 0.25 for 4 samples. The returned
  // input gradient is not scaled.
  const float r = 1.0f / static_cast<float>(n);
  const std::uint8_t route = tensor_util_route(element_count(*dw));
  // Route 2 scales the weight gradient on the Wgpu backend; the bias gradient is scaled on the CPU
  // in either case.
  if (route == 2) {
    auto scaled = tensor::scale_with_backend(*dw, tensor::TensorBackend::Wgpu, r);
    if (!scaled) return fail(scaled.error());
    dw = std::move(*scaled);
  } else {
    for (float& v : dw->data_mut()) v *= r;
  }
  for (float& v : db) v *= r;
  auto db_t = Tensor::from_vec(1, o, std::move(db));
  if (!db_t) return db_t;
  // The parameters are first touched here, so none of the earlier error returns leaves a partial
  // gradient behind.
  if (auto ok = accumulate_pair(weight_, *dw, bias_, *db_t); !ok) return fail(ok.error());
  return dx;
}

tensor::Status SequenceConv::visit_parameters(const ParameterVisitor& visit) const {
  return visit_pair(weight_, bias_, visit);
}
tensor::Status SequenceConv::visit_parameters_mut(const ParameterVisitorMut& visit) {
  return visit_pair(weight_, bias_, visit);
}

}  // namespace qn::nn
