#include "nn/module/gradient_bands.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <vector>

#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "runtime/zspace_round.h"
#include "tensor/elementwise.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/reduce.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "nn/module/gradient_bands.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "nn/module/gradient_bands-inl.h"

#if HWY_ONCE
namespace qn::nn {

using tensor::Tensor;
using tensor::TensorError;
namespace zr = runtime::zspace_round;

tensor::Result<GradientBands> GradientBands::create(Tensor above, Tensor here, Tensor beneath) {
  if (here.shape() != above.shape()) return tensor::fail(TensorError::shape_mismatch(here.shape(), above.shape()));
  if (beneath.shape() != above.shape())
    return tensor::fail(TensorError::shape_mismatch(beneath.shape(), above.shape()));
  return GradientBands(std::move(above), std::move(here), std::move(beneath));
}

namespace {

// Band B of (label, value) pairs times w: the split's value times the
// scaling's factor.
template <std::size_t B>
void write_scaled_band(const float* __restrict v, const std::uint8_t* __restrict labels, std::size_t n, float w,
                       float* __restrict out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = band_part<B>(labels[i], v[i]) * w;
}

}  // namespace

const Tensor& GradientBands::band(std::size_t b) const {
  if (!formed_) return b == 0 ? above_ : (b == 1 ? here_ : beneath_);
  const Formed& f = *formed_;
  std::call_once(f.written[b], [&f, b] {
    const std::size_t rows = f.combined.rows(), cols = f.combined.cols(), n = rows * cols;
    tensor::AlignedVec values = tensor::AlignedVec::alloc(n);
    const float* v = f.gradient.data().data();
    const std::uint8_t* labels = f.labels.data();
    if (b == 0) write_scaled_band<0>(v, labels, n, f.weights[0], values.data());
    else if (b == 1) write_scaled_band<1>(v, labels, n, f.weights[1], values.data());
    else write_scaled_band<2>(v, labels, n, f.weights[2], values.data());
    // The sizes agree by construction, so the tensor is always made.
    f.bands[b] = *Tensor::from_aligned(rows, cols, std::move(values), tensor::Layout::row_major());
  });
  return f.bands[b];
}

std::size_t GradientBands::values() const { return element_count(formed_ ? formed_->combined : above_); }

tensor::Result<Tensor> GradientBands::combined() const {
  if (formed_) return formed_->combined;
  const auto a = above_.data();
  const auto h = here_.data();
  const auto b = beneath_.data();
  const std::size_t n = above_.rows() * above_.cols();
  const std::size_t summed = std::min({n, a.size(), h.size(), b.size()});
  // Written in place: the sums (on the pool; each value's two additions are
  // the same on any thread), then zeros for any value a band lacks.
  tensor::AlignedVec sum = tensor::AlignedVec::alloc(n);
  float* out = sum.data();
  tensor::for_each_chunk(summed, 1, 1 << 17, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) out[i] = a[i] + h[i] + b[i];
  });
  std::fill(out + summed, out + n, 0.0f);
  return Tensor::from_aligned(above_.rows(), above_.cols(), std::move(sum), tensor::Layout::row_major());
}

tensor::Status GradientBands::scale(float above, float here, float beneath) {
  auto scaled = [](const Tensor& band, float weight) {
    return tensor::scale_with_backend(band, tensor_util_backend(band.data().size()), weight);
  };
  auto a = scaled(band(0), above);
  if (!a) return tensor::fail(a.error());
  auto h = scaled(band(1), here);
  if (!h) return tensor::fail(h.error());
  auto b = scaled(band(2), beneath);
  if (!b) return tensor::fail(b.error());
  above_ = std::move(*a);
  here_ = std::move(*h);
  beneath_ = std::move(*b);
  formed_.reset();
  return {};
}

tensor::Result<float> GradientBands::squared_norm(std::size_t b, tensor::TensorBackend backend) const {
  if (!formed_ || backend == tensor::TensorBackend::Wgpu) return tensor::squared_l2_norm_with_backend(band(b), backend);
  const float sum = formed_->squared_norms[b];
  // The events take the operand's shape and layout, which the sum shares.
  tensor::emit_squared_l2_norm_cpu_events(formed_->combined, backend, sum);
  return sum;
}

namespace {

tensor::Result<std::vector<std::uint8_t>> labels_of(const RoundtableSchedule& s, std::span<const float> values) {
  auto labels = zr::assign_bands(values, s.above, s.here, s.beneath, s.here_tolerance);
  if (!labels) return tensor::fail(TensorError::data_length(1, 0));
  return std::move(*labels);
}

// Writes the three bands of `values` in one pass: each element goes to the
// band of its label, zero to the other two.
void write_bands(const float* __restrict values, const std::uint8_t* __restrict labels, std::size_t n,
                 float* __restrict above, float* __restrict here, float* __restrict beneath) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t label = labels[i];
    const float v = values[i];
    above[i] = band_part<0>(label, v);
    here[i] = band_part<1>(label, v);
    beneath[i] = band_part<2>(label, v);
  }
}

tensor::Result<GradientBands> bands_from_labels(const Tensor& gradient, std::span<const std::uint8_t> labels) {
  const auto values = gradient.data();
  const std::size_t n = values.size();
  std::array<tensor::AlignedVec, 3> buffers{tensor::AlignedVec::alloc(n), tensor::AlignedVec::alloc(n),
                                            tensor::AlignedVec::alloc(n)};
  write_bands(values.data(), labels.data(), n, buffers[0].data(), buffers[1].data(), buffers[2].data());
  auto band = [&](std::size_t b) {
    return Tensor::from_aligned(gradient.rows(), gradient.cols(), std::move(buffers[b]), tensor::Layout::row_major());
  };
  auto above_band = band(0);
  if (!above_band) return tensor::fail(above_band.error());
  auto here_band = band(1);
  if (!here_band) return tensor::fail(here_band.error());
  auto beneath_band = band(2);
  if (!beneath_band) return tensor::fail(beneath_band.error());
  return GradientBands::create(std::move(*above_band), std::move(*here_band), std::move(*beneath_band));
}

// The profile's fields of a band energy record (band sums 0, drift 0).
BandEnergy energy_of(const zr::SegmentProfile& profile) {
  BandEnergy out;
  out.sheet_index = profile.dominant_segment;
  out.sheet_confidence = profile.dominant_share;
  out.curvature = profile.roughness;
  out.spin = profile.lag1_correlation;
  out.energy = profile.mean_abs;
  out.drift = 0.0f;
  return out;
}

HWY_EXPORT(ScaledBlock);

struct ScaledPass {
  std::array<std::uint32_t, 3> non_finite{};  // per band, non-zero when a product is not finite
  std::array<float, 3> squares{-0.0f, -0.0f, -0.0f};  // per band, in storage order from -0.0
};

// The sum of the three scaled bands into `sum`; the band sums of squares
// advance as three chains in storage order, block by block.
ScaledPass write_scaled_sum(const float* v, const std::uint8_t* labels, std::size_t n, const float (&w)[3],
                            float* sum) {
  ScaledPass pass;
  alignas(64) float squares[3 * kPassBlock];
  const float* const rows[3] = {squares, squares + kPassBlock, squares + 2 * kPassBlock};
  for (std::size_t i = 0; i < n; i += kPassBlock) {
    const std::size_t m = std::min(kPassBlock, n - i);
    const BlockFlags flags =
        HWY_DYNAMIC_DISPATCH(ScaledBlock)(v + i, labels + i, m, w[0], w[1], w[2], sum + i, squares);
    for (std::size_t b = 0; b < 3; ++b) pass.non_finite[b] |= flags.bad[b];
    zr::add_rows_in_order(pass.squares, rows, m, flags.any);
  }
  return pass;
}

}  // namespace

tensor::Result<GradientBands> RoundtableSchedule::split(const Tensor& gradient) const {
  auto labels = labels_of(*this, gradient.data());
  if (!labels) return tensor::fail(labels.error());
  return bands_from_labels(gradient, *labels);
}

tensor::Result<BandEnergy> RoundtableSchedule::band_energy(const Tensor& gradient) const {
  auto labels = labels_of(*this, gradient.data());
  if (!labels) return tensor::fail(labels.error());
  BandEnergy out = energy_of(zr::plan_segment_profile(gradient.data(), above, here, beneath));
  std::tie(out.above, out.here, out.beneath) = zr::band_energies(*labels, gradient.data());
  return out;
}

tensor::Result<RoundtableSchedule::Measured> RoundtableSchedule::measure(const Tensor& gradient) const {
  const auto values = gradient.data();
  // One shared pass gives the labels, the band energies and the plan profile.
  auto assigned = zr::assign_bands_with_profile(values, above, here, beneath, here_tolerance);
  if (!assigned) return tensor::fail(TensorError::data_length(1, 0));
  BandEnergy energy = energy_of(assigned->profile);
  energy.above = assigned->energies[0];
  energy.here = assigned->energies[1];
  energy.beneath = assigned->energies[2];
  return Measured{energy, std::move(assigned->labels)};
}

tensor::Result<GradientBands> RoundtableSchedule::split_scaled(const Tensor& gradient, std::vector<std::uint8_t> labels,
                                                               float w_above, float w_here, float w_beneath) const {
  const auto values = gradient.data();
  if (labels.size() != values.size()) return tensor::fail(TensorError::data_length(values.size(), labels.size()));
  if (ExecutionContext::route() == 2) {
    // A GPU request may scale a band on the GPU: the split, then the scaling.
    auto bands = bands_from_labels(gradient, labels);
    if (!bands) return bands;
    if (auto ok = bands->scale(w_above, w_here, w_beneath); !ok) return tensor::fail(ok.error());
    return bands;
  }
  const std::size_t n = values.size();
  const float weights[3] = {w_above, w_here, w_beneath};
  tensor::AlignedVec sum_values = tensor::AlignedVec::alloc(n);
  const ScaledPass pass = write_scaled_sum(values.data(), labels.data(), n, weights, sum_values.data());
  auto sum = Tensor::from_aligned(gradient.rows(), gradient.cols(), std::move(sum_values), tensor::Layout::row_major());
  if (!sum) return tensor::fail(sum.error());
  auto formed = std::make_shared<GradientBands::Formed>();
  formed->combined = std::move(*sum);
  formed->squared_norms = pass.squares;
  formed->gradient = gradient;
  formed->labels = std::move(labels);
  std::copy(std::begin(weights), std::end(weights), formed->weights.begin());
  GradientBands bands(std::move(formed));
  const tensor::TensorBackend backend = tensor_util_backend(n);  // the bands have one size
  // Each band as GradientBands::scale takes it: its route, its weight's
  // check, its products' check, its events; the first failure ends the call.
  // The events take the band's shape and layout, which the sum shares; a
  // band is written here only to report its first non-finite product.
  for (std::size_t b = 0; b < 3; ++b) {
    if (auto ok = tensor::check_finite("scale_factor", weights[b]); !ok) return tensor::fail(ok.error());
    if (pass.non_finite[b] != 0) {
      if (auto ok = tensor::check_finite("scale_output", bands.band(b).data()); !ok) return tensor::fail(ok.error());
    }
    tensor::emit_scale_cpu_events(bands.formed_->combined, backend, weights[b]);
  }
  return bands;
}

}  // namespace qn::nn
#endif  // HWY_ONCE
