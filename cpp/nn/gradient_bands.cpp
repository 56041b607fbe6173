#include "nn/gradient_bands.h"

#include <vector>

namespace qn::nn {

using tensor::Tensor;
using tensor::TensorError;

tensor::Result<GradientBands> GradientBands::create(Tensor above, Tensor here, Tensor beneath) {
  if (here.shape() != above.shape()) return tensor::fail(TensorError::shape_mismatch(here.shape(), above.shape()));
  if (beneath.shape() != above.shape())
    return tensor::fail(TensorError::shape_mismatch(beneath.shape(), above.shape()));
  return GradientBands(std::move(above), std::move(here), std::move(beneath));
}

tensor::Result<Tensor> GradientBands::combined() const {
  const auto a = above_.data();
  const auto h = here_.data();
  const auto b = beneath_.data();
  const std::size_t n = above_.rows() * above_.cols();
  std::vector<float> sum(n);
  for (std::size_t i = 0; i < n && i < a.size() && i < h.size() && i < b.size(); ++i) sum[i] = a[i] + h[i] + b[i];
  return Tensor::from_vec(above_.rows(), above_.cols(), std::move(sum));
}

}  // namespace qn::nn
