// ZConv's kernels on every vector target the processor runs: each must give
// the bits of the plain sequential sums (a separate multiply and add per
// term, from 0, in the stated order).
#include "nn/layers/conv/conv_kernels.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hwy/tests/hwy_gtest.h"
#include "tensor/random.h"

namespace qn::nn::detail {
namespace {

std::vector<float> random_values(std::size_t n, std::uint64_t seed) {
  const auto t = tensor::randn(1, n, 0.0f, 1.0f, seed);
  return {t->data().begin(), t->data().end()};
}

// memcmp tells -0 from +0, which == does not. A failed ASSERT leaves this helper only; the calling
// test goes on with its next check.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0) << what << " at " << i << ": " << got[i] << " vs "
                                                                 << want[i];
  }
}

// A padded input (random values everywhere, also in the 32 readable values
// past its end, which only lanes that are never stored may read) and the
// offsets of a convolution over it.
struct Case {
  // hp and wp already include the padding, so the tests add none. The kernel's span, (kh - 1) x dh
  // + 1 rows and likewise for columns, has to fit inside them, or the unsigned subtraction in
  // patches() wraps.
  std::size_t samples, channels, hp, wp;  // padded input
  std::size_t kh, kw, sh, sw, dh, dw;
  std::size_t out_c;
};

std::string describe(const Case& c) {
  return (::testing::Message() << c.samples << "x" << c.channels << "x" << c.hp << "x" << c.wp << " k" << c.kh << "x"
                               << c.kw << " s" << c.sh << "," << c.sw << " d" << c.dh << "," << c.dw << " o" << c.out_c)
      .GetString();
}

// One convolution input as the kernels see it: a value's index is the start of its sample, plus
// the offset of the window (at_pos), plus the offset of the tap inside the window (at_tap). One
// pair of offset tables serves all samples.
struct Patches {
  std::vector<float> padded;
  std::vector<std::size_t> at_pos, at_tap;
  std::size_t sample = 0, out_h = 0, out_w = 0;

  PatchSource source() const { return {padded.data(), sample, at_pos, at_tap}; }
  // t counts windows across the batch, sample by sample. With 64 positions per sample, t = 70 is
  // position 6 of sample 1.
  float value(std::size_t t, std::size_t s) const {
    const std::size_t b = t / at_pos.size();
    return padded[b * sample + at_pos[t % at_pos.size()] + at_tap[s]];
  }
};

Patches patches(const Case& c, std::uint64_t seed) {
  Patches p;
  p.sample = c.channels * c.hp * c.wp;
  p.padded = random_values(c.samples * p.sample + 32, seed);
  // For the 9 x 11 case with a 3 x 2 kernel, column stride 2 and row dilation 2, this gives (9 - 4
  // - 1) / 1 + 1 = 5 rows and (11 - 1 - 1) / 2 + 1 = 5 columns; the division drops a last step
  // that does not fit.
  p.out_h = (c.hp - (c.kh - 1) * c.dh - 1) / c.sh + 1;
  p.out_w = (c.wp - (c.kw - 1) * c.dw - 1) / c.sw + 1;
  for (std::size_t oy = 0; oy < p.out_h; ++oy)
    for (std::size_t ox = 0; ox < p.out_w; ++ox) p.at_pos.push_back(oy * c.sh * c.wp + ox * c.sw);
  // Taps run over channels, then kernel rows, then columns. The weights use the same order, and so
  // do the reference sums, whose bits depend on it.
  for (std::size_t ch = 0; ch < c.channels; ++ch)
    for (std::size_t ky = 0; ky < c.kh; ++ky)
      for (std::size_t kx = 0; kx < c.kw; ++kx) p.at_tap.push_back(ch * c.hp * c.wp + ky * c.dh * c.wp + kx * c.dw);
  return p;
}

// Output widths across and between vector multiples (1 to 16 lanes, tiles
// of up to 32 columns), channel counts off every register block, strides,
// dilations, one tap and one output column.
const Case kCases[] = {
    {2, 3, 10, 10, 3, 3, 1, 1, 1, 1, 5},    {1, 2, 6, 42, 3, 3, 1, 1, 1, 1, 17},
    {3, 1, 5, 35, 1, 3, 2, 1, 1, 2, 9},     {2, 4, 9, 11, 3, 2, 1, 2, 2, 1, 33},
    {1, 1, 7, 7, 1, 1, 1, 1, 1, 1, 1},      {4, 2, 8, 8, 3, 3, 3, 3, 1, 1, 8},
    {1, 16, 6, 36, 3, 3, 1, 1, 1, 1, 32},   {2, 3, 5, 19, 2, 2, 1, 1, 1, 1, 40},
};

// The parameter is a vector target, which the fixture makes the active one, so each test below
// runs once per target.
class ConvKernels : public hwy::TestWithParamTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(ConvKernels);

TEST_P(ConvKernels, ForwardGivesTheSequentialSums) {
  std::uint64_t seed = 11;
  for (const Case& c : kCases) {
    SCOPED_TRACE(describe(c));
    const Patches p = patches(c, seed++);
    const std::size_t taps = p.at_tap.size(), positions = p.at_pos.size(), rows = c.samples * positions;
    const std::vector<float> w = random_values(c.out_c * taps, seed++), bias = random_values(c.out_c, seed++);
    std::vector<float> want(rows * c.out_c);
    for (std::size_t t = 0; t < rows; ++t) {
      for (std::size_t o = 0; o < c.out_c; ++o) {
        float sum = 0.0f;
        for (std::size_t s = 0; s < taps; ++s) sum = sum + p.value(t, s) * w[o * taps + s];
        // Output order is sample, channel, position, while t has the position innermost and no
        // channel. The bias joins after the sum is complete; starting from it could round
        // differently.
        want[(t / positions * c.out_c + o) * positions + t % positions] = sum + bias[o];
      }
    }
    // Lanes along the output channels, the weight transposed.
    const std::size_t stride = (c.out_c + 15) / 16 * 16;
    // Each tap's row has one weight per output channel, with the row length rounded up to a
    // multiple of 16 and the rest zero: 17 channels take 32 places, 33 take 48.
    std::vector<float> wt(taps * stride, 0.0f);
    for (std::size_t o = 0; o < c.out_c; ++o)
      for (std::size_t s = 0; s < taps; ++s) wt[s * stride + o] = w[o * taps + s];
    std::vector<float> y(want.size(), -1.0f);
    EXPECT_TRUE(conv_forward(p.source(), c.samples, wt.data(), stride, c.out_c, bias.data(), y.data()));
    expect_same_bits(y, want, "channel lanes");
    // Lanes along the output rows (unit column stride only).
    if (c.sw == 1) {
      // This form takes the weight untransposed. With column stride 1, neighbouring outputs in a
      // row read neighbouring inputs, so one vector load can serve several of them.
      std::vector<float> yr(want.size(), -1.0f);
      EXPECT_TRUE(
          conv_forward_rows(p.source(), c.samples, p.out_h, p.out_w, w.data(), c.out_c, bias.data(), yr.data()));
      expect_same_bits(yr, want, "row lanes");
    }
  }
}

TEST_P(ConvKernels, ForwardReportsAValueThatIsNotFinite) {
  const Case c{2, 2, 6, 21, 3, 3, 1, 1, 1, 1, 9};
  for (const float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    // Index 0 is read by the first window alone. The other, 252 + 125 = 377, is the bottom right
    // value of channel 0 in the second sample, read by the last window alone. So a bad value
    // spoils a single position per output channel, and the kernels have to notice even that.
    for (const std::size_t at : {std::size_t{0}, std::size_t{2 * 6 * 21 + 5 * 21 + 20}}) {  // first, last sample
      Patches p = patches(c, 5);
      p.padded[at] = bad;
      const std::size_t taps = p.at_tap.size(), stride = 16;
      const std::vector<float> w = random_values(c.out_c * taps, 6), bias(c.out_c, 0.0f);
      std::vector<float> wt(taps * stride, 0.0f);
      for (std::size_t o = 0; o < c.out_c; ++o)
        for (std::size_t s = 0; s < taps; ++s) wt[s * stride + o] = w[o * taps + s];
      std::vector<float> y(c.samples * c.out_c * p.at_pos.size());
      EXPECT_FALSE(conv_forward(p.source(), c.samples, wt.data(), stride, c.out_c, bias.data(), y.data())) << at;
      EXPECT_FALSE(conv_forward_rows(p.source(), c.samples, p.out_h, p.out_w, w.data(), c.out_c, bias.data(),
                                     y.data()))
          << at;
    }
  }
}

TEST_P(ConvKernels, WeightAndBiasGradientsGiveTheSequentialSums) {
  std::uint64_t seed = 71;
  for (const Case& c : kCases) {
    SCOPED_TRACE(describe(c));
    const Patches p = patches(c, seed++);
    const std::size_t taps = p.at_tap.size(), rows = c.samples * p.at_pos.size();
    // The 16 values past the last row are random, not zero, so a kernel that let them into a sum
    // would give different bits.
    const std::vector<float> gm = random_values(rows * c.out_c + 16, seed++);
    const float scale = 1.0f / static_cast<float>(c.samples);
    std::vector<float> want_dw(c.out_c * taps), want_db(c.out_c);
    for (std::size_t o = 0; o < c.out_c; ++o) {
      float bias_sum = 0.0f;
      for (std::size_t t = 0; t < rows; ++t) bias_sum = bias_sum + gm[t * c.out_c + o];
      // The scale, 1 / samples, is applied to the finished sum; scaling term by term could round
      // differently.
      want_db[o] = bias_sum * scale;
      for (std::size_t s = 0; s < taps; ++s) {
        float sum = 0.0f;
        for (std::size_t t = 0; t < rows; ++t) sum = sum + gm[t * c.out_c + o] * p.value(t, s);
        want_dw[o * taps + s] = sum * scale;
      }
    }
    // The same gradient sample by sample: g[b][o][pos] = gm[(b * positions + pos) * out_c + o].
    const std::size_t positions = p.at_pos.size();
    std::vector<float> g(rows * c.out_c);
    for (std::size_t t = 0; t < rows; ++t)
      for (std::size_t o = 0; o < c.out_c; ++o)
        g[(t / positions * c.out_c + o) * positions + t % positions] = gm[t * c.out_c + o];
    for (const bool sample_major : {false, true}) {
      SCOPED_TRACE(sample_major ? "from the sample-major gradient" : "from the patch-row gradient");
      std::vector<float> dw(want_dw.size(), -1.0f), db(want_db.size(), -1.0f);
      WeightBiasGrad job{p.source(), c.samples, gm.data(), c.out_c, scale, dw.data(), db.data()};
      if (sample_major) job.gm = nullptr, job.sample_major = g.data();
      // The results are complete only after every item has run; the -1 they start with shows a
      // value that was left out.
      for (std::size_t item = 0; item < job.items(); ++item) job.run(item);
      expect_same_bits(dw, want_dw, "weight gradient");
      expect_same_bits(db, want_db, "bias gradient");
    }
  }
}

TEST_P(ConvKernels, AddRowsAddsEveryValueOfEveryRow) {
  // The lengths cover a single value, whole vectors and ragged ends. The strides differ, n + 5
  // against n + 2, so a mix-up of the two would move values to the wrong place.
  for (const std::size_t n : {1, 3, 4, 8, 15, 16, 17, 40}) {
    const std::size_t rows = 3, dst_stride = n + 5, src_stride = n + 2;
    std::vector<float> dst = random_values(rows * dst_stride, n), src = random_values(rows * src_stride, n + 100);
    std::vector<float> want = dst;
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t i = 0; i < n; ++i) want[r * dst_stride + i] += src[r * src_stride + i];
    add_rows(dst.data(), src.data(), n, rows, dst_stride, src_stride);
    expect_same_bits(dst, want, "rows");  // values between the rows untouched as well
  }
}

}  // namespace
}  // namespace qn::nn::detail
