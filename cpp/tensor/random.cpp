/*
 * Fills new row-major tensors with normal or uniform samples. Both constructors check the shape
 * first, then the distribution parameters, and only then seed a generator and allocate. One sample
 * is drawn per element in index order, so reordering the draws would change the tensor a given
 * seed yields.
 */
#include "tensor/random.h"

#include <bit>
#include <cmath>

#include "tensor/kernels/determinism.h"
#include "util/panic.h"

namespace qn::tensor {

namespace {

// rows x cols, rejecting empty shapes and element counts beyond 64 bits.
Result<size_t> sample_count(size_t rows, size_t cols) {
  size_t n = 0;
  // The zero tests also keep empty shapes away from the volume check, which writes n.
  if (rows == 0 || cols == 0 || !checked_volume(rows, cols, &n)) {
    return fail(TensorError::invalid_dimensions(rows, cols));
  }
  return n;
}

}  // namespace

Result<Tensor> randn(size_t rows, size_t cols, float mean, float std,
                     std::optional<uint64_t> seed) {
  auto n = sample_count(rows, cols);
  if (!n) return fail(n.error());
  if (std <= 0.0f) return fail(TensorError::invalid_value("random_normal_std"));

  qn::util::ChaCha12Rng rng = seeded_rng(seed, kRandomNormalLabel);
  AlignedVec buf = AlignedVec::alloc(*n);
  float* out = buf.data();
  for (size_t i = 0; i < *n; ++i) {
    const float z = static_cast<float>(rng.standard_normal());
    out[i] = z * std + mean;
  }
  return Tensor::from_aligned(rows, cols, std::move(buf), Layout::row_major());
}

Result<Tensor> rand(size_t rows, size_t cols, float min, float max,
                    std::optional<uint64_t> seed) {
  auto n = sample_count(rows, cols);
  if (!n) return fail(n.error());
  // Written as a negation so that NaN bounds are rejected along with equal or reversed ones.
  if (!(max > min)) return fail(TensorError::invalid_value("random_uniform_bounds"));

  qn::util::ChaCha12Rng rng = seeded_rng(seed, kRandomUniformLabel);
  float scale = max - min;
  if (!std::isfinite(scale)) {
    qn::panic("random_uniform_bounds: sampling range overflows (max - min is not finite)");
  }
  // Shrink the width until the largest draw (1 - 2^-23) stays below max.
  while (min + scale * (1.0f - 0x1p-23f) >= max) {
    // For a positive float, one less in the bit pattern is the next smaller float. With min 1 and
    // max 2 no step is needed, as the largest result is 2 - 2^-23.
    scale = std::bit_cast<float>(std::bit_cast<uint32_t>(scale) - 1u);
  }
  AlignedVec buf = AlignedVec::alloc(*n);
  float* out = buf.data();
  for (size_t i = 0; i < *n; ++i) {
    const float u = rng.uniform_f32();
    out[i] = u * scale + min;
  }
  return Tensor::from_aligned(rows, cols, std::move(buf), Layout::row_major());
}

}  // namespace qn::tensor
