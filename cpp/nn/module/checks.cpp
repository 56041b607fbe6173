/*
 * Counts elements without wrapping on overflow and builds a ramp by repeated f32 addition.
 */
#include "nn/module/checks.h"

#include <limits>

namespace qn::nn {

std::size_t element_count(const tensor::Tensor& t) {
  const std::size_t r = t.rows(), c = t.cols();
  // Dividing first detects overflow before the product could wrap; testing r keeps zero rows from
  // dividing by zero.
  if (r != 0 && c > std::numeric_limits<std::size_t>::max() / r) return std::numeric_limits<std::size_t>::max();
  return r * c;
}

std::vector<float> f32_ramp(std::size_t count) {
  std::vector<float> out(count);
  float w = 0.01f;
  for (std::size_t k = 0; k < count; ++k) {
    out[k] = w;
    w = w + 0.01f;
  }
  return out;
}

}  // namespace qn::nn
