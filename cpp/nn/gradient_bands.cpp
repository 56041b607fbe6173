/*
 * Splits a gradient into three tensors of its own shape by giving each value one label, and
 * reduces the same labels to a set of energy figures. The schedule's methods obtain the labels
 * first and hand them to bands_from_labels for the tensors, to energy_of for the figures, or to
 * both. Since a value lands in one band and the other two hold zero there, adding fresh bands
 * gives the gradient back until scale weighs them differently. Errors from labelling, tensor
 * creation or scaling go back to the caller as results.
 */
#include "nn/gradient_bands.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "nn/execution.h"
#include "runtime/zspace_round.h"
#include "tensor/elementwise.h"

namespace qn::nn {

using tensor::Tensor;
using tensor::TensorError;
namespace zr = runtime::zspace_round;

// The shape of here is checked before that of beneath, so when both differ the error reports here.
// The shared shape established at this point lets combined() size its output from above_ alone.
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
  // The shortest storage bounds the loop, so no band is read past its end. With a 2x3 shape and
  // one band holding 4 values, 4 sums are written and the last 2 places become zero.
  const std::size_t summed = std::min({n, a.size(), h.size(), b.size()});
  // Written in place: the sums, then zeros for any value a band lacks.
  tensor::AlignedVec sum = tensor::AlignedVec::alloc(n);
  float* out = sum.data();
  for (std::size_t i = 0; i < summed; ++i) out[i] = a[i] + h[i] + b[i];
  std::fill(out + summed, out + n, 0.0f);
  return Tensor::from_aligned(above_.rows(), above_.cols(), std::move(sum), tensor::Layout::row_major());
}

// The scaled bands are kept in locals and moved into the members after the third success, so a
// failure halfway leaves all three bands as they were. The backend is chosen from each band's own
// element count.
tensor::Status GradientBands::scale(float above, float here, float beneath) {
  auto scaled = [](const Tensor& band, float weight) {
    return tensor::scale_with_backend(band, tensor_util_backend(band.data().size()), weight);
  };
  auto a = scaled(above_, above);
  if (!a) return tensor::fail(a.error());
  auto h = scaled(here_, here);
  if (!h) return tensor::fail(h.error());
  auto b = scaled(beneath_, beneath);
  if (!b) return tensor::fail(b.error());
  above_ = std::move(*a);
  here_ = std::move(*h);
  beneath_ = std::move(*b);
  return {};
}

namespace {

tensor::Result<std::vector<std::uint8_t>> labels_of(const RoundtableSchedule& s, std::span<const float> values) {
  auto labels = zr::assign_bands(values, s.above, s.here, s.beneath, s.here_tolerance);
  // Whatever made the labelling fail, the caller sees this one error; measure_and_split reports
  // the same one.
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
    above[i] = label == zr::kAbove ? v : 0.0f;
    here[i] = label == zr::kHere ? v : 0.0f;
    // Any label that is neither kAbove nor kHere counts as beneath, so no value is dropped.
    beneath[i] = label != zr::kAbove && label != zr::kHere ? v : 0.0f;
  }
}

tensor::Result<GradientBands> bands_from_labels(const Tensor& gradient, std::span<const std::uint8_t> labels) {
  const auto values = gradient.data();
  const std::size_t n = values.size();
  // Three separate allocations, because write_bands declares its pointers __restrict and they must
  // not overlap.
  std::array<tensor::AlignedVec, 3> buffers{tensor::AlignedVec::alloc(n), tensor::AlignedVec::alloc(n),
                                            tensor::AlignedVec::alloc(n)};
  write_bands(values.data(), labels.data(), n, buffers[0].data(), buffers[1].data(), buffers[2].data());
  // Moves the buffer out, so each index may be used only once.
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

BandEnergy energy_of(const zr::SegmentProfile& profile, std::span<const float> values,
                     std::span<const std::uint8_t> labels) {
  // The binding relies on the sums arriving in the order above, here, beneath.
  const auto [above_sum, here_sum, beneath_sum] = zr::band_energies(labels, values);
  BandEnergy out;
  out.sheet_index = profile.dominant_segment;
  out.sheet_confidence = profile.dominant_share;
  out.curvature = profile.roughness;
  out.spin = profile.lag1_correlation;
  out.energy = profile.mean_abs;
  out.above = above_sum;
  out.here = here_sum;
  out.beneath = beneath_sum;
  out.drift = 0.0f;
  return out;
}

}  // namespace

tensor::Result<GradientBands> RoundtableSchedule::split(const Tensor& gradient) const {
  auto labels = labels_of(*this, gradient.data());
  if (!labels) return tensor::fail(labels.error());
  return bands_from_labels(gradient, *labels);
}

// Labels and profile are computed in separate calls here, and no band tensors are allocated.
tensor::Result<BandEnergy> RoundtableSchedule::band_energy(const Tensor& gradient) const {
  auto labels = labels_of(*this, gradient.data());
  if (!labels) return tensor::fail(labels.error());
  return energy_of(zr::plan_segment_profile(gradient.data(), above, here, beneath), gradient.data(), *labels);
}

tensor::Result<std::pair<BandEnergy, GradientBands>> RoundtableSchedule::measure_and_split(
    const Tensor& gradient) const {
  const auto values = gradient.data();
  // One shared pass gives the labels and the plan segment profile.
  auto assigned = zr::assign_bands_with_profile(values, above, here, beneath, here_tolerance);
  if (!assigned) return tensor::fail(TensorError::data_length(1, 0));
  auto bands = bands_from_labels(gradient, assigned->labels);
  if (!bands) return tensor::fail(bands.error());
  return std::pair<BandEnergy, GradientBands>(energy_of(assigned->profile, values, assigned->labels),
                                              std::move(*bands));
}

}  // namespace qn::nn
