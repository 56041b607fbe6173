/*
 * Compiles the convolution kernels once per enabled vector target and picks a build at run time to
 * suit the processor. The free functions forward their arguments to that build. WeightBiasGrad
 * cuts the gradient work into items: the caller takes the count from items(), then runs each index
 * below it once.
 */
#include "nn/layers/conv/conv_kernels.h"

#include <algorithm>

#undef HWY_TARGET_INCLUDE
// Has to name this same file, which foreach_target.h includes again for each further target.
#define HWY_TARGET_INCLUDE "nn/layers/conv/conv_kernels.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "nn/layers/conv/conv_kernels-inl.h"

#if HWY_ONCE
namespace qn::nn::detail {

HWY_EXPORT(ConvForward);
HWY_EXPORT(ConvForwardRows);
HWY_EXPORT(WeightGroupTaps);
HWY_EXPORT(WeightGroup);
HWY_EXPORT(WeightBiasFromSamples);
HWY_EXPORT(BiasSums);
HWY_EXPORT(AddRows);

void add_rows(float* dst, const float* src, std::size_t n, std::size_t rows, std::size_t dst_stride,
              std::size_t src_stride) {
  HWY_DYNAMIC_DISPATCH(AddRows)(dst, src, n, rows, dst_stride, src_stride);
}

bool conv_forward(const PatchSource& src, std::size_t samples, const float* weight_t, std::size_t stride,
                  std::size_t out_c, const float* bias, float* y) {
  return HWY_DYNAMIC_DISPATCH(ConvForward)(src, samples, weight_t, stride, out_c, bias, y);
}

bool conv_forward_rows(const PatchSource& src, std::size_t samples, std::size_t out_h, std::size_t out_w,
                       const float* weight, std::size_t out_c, const float* bias, float* y) {
  return HWY_DYNAMIC_DISPATCH(ConvForwardRows)(src, samples, out_h, out_w, weight, out_c, bias, y);
}

// With the sample-major gradient: one item. Otherwise item 0 is the bias;
// then one item per group of taps.
std::size_t WeightBiasGrad::items() const {
  if (sample_major) return 1;
  // The group size follows the target's tile height: with 100 taps and tiles of 8, 100 / 24 rounds
  // up to 5, then to 8, giving 13 groups and 14 items.
  const std::size_t taps = src.at_tap.size(), group = HWY_DYNAMIC_DISPATCH(WeightGroupTaps)(taps);
  return 1 + (taps + group - 1) / group;
}

void WeightBiasGrad::run(std::size_t item) const {
  if (sample_major) {
    HWY_DYNAMIC_DISPATCH(WeightBiasFromSamples)(*this);
    return;
  }
  if (item == 0) {
    HWY_DYNAMIC_DISPATCH(BiasSums)(gm, samples * src.at_pos.size(), out_c, scale, db);
    return;
  }
  const std::size_t taps = src.at_tap.size(), group = HWY_DYNAMIC_DISPATCH(WeightGroupTaps)(taps);
  // Groups write disjoint taps of dw, so items can run concurrently; item 13 of 100 taps covers
  // [96, 100).
  const std::size_t s0 = (item - 1) * group;
  HWY_DYNAMIC_DISPATCH(WeightGroup)(*this, s0, std::min(taps, s0 + group));
}

}  // namespace qn::nn::detail
#endif  // HWY_ONCE
