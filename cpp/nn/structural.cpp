/*
 * Converts flattened image batches between channels-first and channels-last order, with one
 * routine serving both passes. The layer's forward hands its stored sizes, layout and direction to
 * that routine, and backward hands it the gradient with the direction flipped. The conversion only
 * moves values, so its gradient is the inverse move and needs nothing remembered from forward.
 */
#include "nn/structural.h"

#include <limits>

#include "tensor/layout_ops.h"

namespace qn::nn {

using tensor::Result;
using tensor::Tensor;
using tensor::TensorError;

Result<Tensor> reorder_feature_rows(const Tensor& input, std::size_t channels, std::size_t height,
                                    std::size_t width, FeatureLayout layout, ReorderDirection direction) {
  // An overflowing C*H*W can match no column count; it saturates so that the
  // error still names a size.
  std::size_t plane = 0, features = 0;
  if (!tensor::checked_volume(height, width, &plane) || !tensor::checked_volume(channels, plane, &features)) {
    features = std::numeric_limits<std::size_t>::max();
  }
  if (input.cols() != features) return tensor::fail(TensorError::shape_mismatch({1, input.cols()}, {1, features}));
  if (layout == FeatureLayout::NCHW) return input;

  const std::size_t rows = input.rows();
  // The loops below index plain row-major floats, so the input is first brought into that order.
  const Tensor view = tensor::detail::row_major_view(input);
  tensor::AlignedVec out = tensor::AlignedVec::alloc(rows * features);
  const float* src = view.data().data();
  float* dst = out.data();
  for (std::size_t r = 0; r < rows; ++r, src += features, dst += features) {
    for (std::size_t c = 0; c < channels; ++c) {
      for (std::size_t p = 0; p < plane; ++p) {
        // With 2 channels and a plane of 3, channel 1 at pixel 0 sits at 1*3+0 = 3 in canonical
        // order and at 0*2+1 = 1 in channels-last order.
        const std::size_t canonical = c * plane + p;
        const std::size_t last = p * channels + c;
        if (direction == ReorderDirection::FromCanonical) {
          dst[last] = src[canonical];
        } else {
          dst[canonical] = src[last];
        }
      }
    }
  }
  return tensor::detail::row_major_result(rows, features, std::move(out));
}

Result<Tensor> FeatureReorder2d::forward(const Tensor& input) const {
  return reorder_feature_rows(input, channels_, height_, width_, layout_, direction_);
}

Result<Tensor> FeatureReorder2d::backward(const Tensor&, const Tensor& grad_output) {
  // For NCHW the flip has no effect, since the gradient comes back as it is.
  const ReorderDirection back =
      direction_ == ReorderDirection::ToCanonical ? ReorderDirection::FromCanonical : ReorderDirection::ToCanonical;
  return reorder_feature_rows(grad_output, channels_, height_, width_, layout_, back);
}

}  // namespace qn::nn
