// ZConv's CPU kernels, written once for every vector target (included once
// per target by conv_kernels.cpp and by their tests). Every value is one
// output's sequential f32 chain (a separate multiply and add per term, from
// 0, in the order conv_kernels.h states); the lane count only decides how
// many outputs advance together, so every target and thread count gives the
// same bits.

// Per-target include guard (Highway's toggle idiom).
#if defined(QN_NN_CONV_KERNELS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_NN_CONV_KERNELS_INL_H_
#undef QN_NN_CONV_KERNELS_INL_H_
#else
#define QN_NN_CONV_KERNELS_INL_H_
#endif

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "hwy/highway.h"
#include "tensor/kernels/tile_width-inl.h"
#include "nn/layers/conv/conv_kernels.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/kernels/transpose.h"

HWY_BEFORE_NAMESPACE();
namespace qn::nn::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
using tensor::detail::HWY_NAMESPACE::MulBroadcast;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

// Register blocks: kBlock outputs along the unvectorised axis, each with 2
// vectors of accumulators (12 of 16 registers, 16 of 32 on AVX-512); a
// vectorised tile spans at most 32 values, the most that the callers'
// buffers let a load read past a row or past the last value.
#if HWY_TARGET <= HWY_AVX3
inline constexpr std::size_t kBlock = 8;
#else
inline constexpr std::size_t kBlock = 6;
#endif

// NaN in a lane of `bad` once a stored value was not finite.
HWY_INLINE VF note_finite(VF bad, VF v) { return hn::Add(bad, hn::Sub(v, v)); }
HWY_INLINE bool all_finite(DF d, VF bad) { return hn::AllTrue(d, hn::Eq(bad, bad)); }

// ---- Forward, unit column stride: lanes along an output row.

// RO output channels x NV vectors of neighbouring columns of one output row,
// `count` of the columns real. `p` points at the row's first column (tap 0),
// `w` at the weight row of the first channel, `y` at its output.
template <std::size_t RO, std::size_t NV>
HWY_INLINE bool row_tile(DF d, const float* p, const std::size_t* tap, std::size_t taps, const float* w,
                         const float* bias, float* y, std::size_t positions, std::size_t count) {
  const std::size_t n = hn::Lanes(d);
  VF acc[RO][NV];
  for (std::size_t o = 0; o < RO; ++o)
    for (std::size_t v = 0; v < NV; ++v) acc[o][v] = hn::Zero(d);
  for (std::size_t s = 0; s < taps; ++s) {
    const float* src = p + tap[s];
    VF x[NV];
    for (std::size_t v = 0; v < NV; ++v) x[v] = hn::LoadU(d, src + v * n);
    for (std::size_t o = 0; o < RO; ++o) {
      const VF wv = hn::Set(d, w[o * taps + s]);
      for (std::size_t v = 0; v < NV; ++v) acc[o][v] = hn::Add(acc[o][v], hn::Mul(x[v], wv));
    }
  }
  VF bad = hn::Zero(d);
  bool finite = true;
  for (std::size_t o = 0; o < RO; ++o) {
    const VF b = hn::Set(d, bias[o]);
    for (std::size_t v = 0; v < NV && v * n < count; ++v) {
      const VF out = hn::Add(acc[o][v], b);
      float* dst = y + o * positions + v * n;
      if (count - v * n >= n) {
        hn::StoreU(out, d, dst);
        bad = note_finite(bad, out);
      } else {
        HWY_ALIGN float lanes[hn::MaxLanes(d)];
        hn::Store(out, d, lanes);
        for (std::size_t lane = 0; lane < count - v * n; ++lane) {
          dst[lane] = lanes[lane];
          finite = finite && lanes[lane] - lanes[lane] == 0.0f;
        }
      }
    }
  }
  return finite && all_finite(d, bad);
}

template <std::size_t RO>
HWY_INLINE bool row_channels(DF d, const PatchSource& src, const float* p, const float* w, const float* bias, float* y,
                             std::size_t out_w) {
  const std::size_t taps = src.at_tap.size(), positions = src.at_pos.size(), n = hn::Lanes(d);
  // A single channel takes 4 vectors where they span at most 32 values.
  constexpr std::size_t kNV = RO == 1 && hn::MaxLanes(DF()) <= 8 ? 4 : 2;
  bool finite = true;
  std::size_t ox = 0;
  for (; ox + (kNV - 1) * n < out_w; ox += kNV * n) {
    finite = row_tile<RO, kNV>(d, p + ox, src.at_tap.data(), taps, w, bias, y + ox, positions,
                               std::min(kNV * n, out_w - ox)) &&
             finite;
  }
  for (; ox < out_w; ox += n) {
    finite = row_tile<RO, 1>(d, p + ox, src.at_tap.data(), taps, w, bias, y + ox, positions,
                             std::min(n, out_w - ox)) &&
             finite;
  }
  return finite;
}

inline constexpr std::size_t kRowChannels = kBlock;  // output channels per forward item

bool ConvForwardRows(const PatchSource& src, std::size_t samples, std::size_t out_h, std::size_t out_w,
                     const float* weight, std::size_t out_c, const float* bias, float* y) {
  const DF d;
  const std::size_t taps = src.at_tap.size(), positions = src.at_pos.size();
  const std::size_t blocks = (out_c + kRowChannels - 1) / kRowChannels;
  const std::size_t items = samples * out_h * blocks;
  std::vector<unsigned char> finite(items, 1);
  tensor::for_each_chunk(items, out_w * kRowChannels * taps, 1 << 16, [&](std::size_t i0, std::size_t i1) {
    bool ok = true;
    for (std::size_t item = i0; item < i1; ++item) {
      const std::size_t ob = item % blocks, row = item / blocks, oy = row % out_h, b = row / out_h;
      const float* p = src.padded + b * src.sample_stride + src.at_pos[oy * out_w];
      float* out = y + b * out_c * positions + oy * out_w;
      const std::size_t o0 = ob * kRowChannels;
      if (o0 + kRowChannels <= out_c) {
        ok = row_channels<kRowChannels>(d, src, p, weight + o0 * taps, bias + o0, out + o0 * positions, out_w) && ok;
      } else {
        for (std::size_t o = o0; o < out_c; ++o)
          ok = row_channels<1>(d, src, p, weight + o * taps, bias + o, out + o * positions, out_w) && ok;
      }
    }
    finite[i0] = ok;
  });
  return std::all_of(finite.begin(), finite.end(), [](unsigned char f) { return f != 0; });
}

// ---- Forward, any stride: lanes along the output channels.

// R output positions x NV vectors of output channels from o0 (of the
// transposed weight, `stride` values a tap).
template <std::size_t R, std::size_t NV>
HWY_INLINE bool channel_tile(DF d, const float* const* row, const std::size_t* out, const PatchSource& src,
                             const float* wt, std::size_t stride, std::size_t o0, std::size_t out_c, const float* bias,
                             float* y) {
  const std::size_t taps = src.at_tap.size(), positions = src.at_pos.size(), n = hn::Lanes(d);
  const std::size_t* tap = src.at_tap.data();
  VF acc[R][NV];
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t v = 0; v < NV; ++v) acc[r][v] = hn::Zero(d);
  for (std::size_t s = 0; s < taps; ++s) {
    VF w[NV];
    for (std::size_t v = 0; v < NV; ++v) w[v] = hn::LoadU(d, wt + s * stride + o0 + v * n);
    for (std::size_t r = 0; r < R; ++r) {
      const VF x = hn::Set(d, row[r][tap[s]]);
      for (std::size_t v = 0; v < NV; ++v) acc[r][v] = hn::Add(acc[r][v], hn::Mul(x, w[v]));
    }
  }
  bool finite = true;
  HWY_ALIGN float lanes[hn::MaxLanes(d)];
  for (std::size_t v = 0; v < NV; ++v) {
    for (std::size_t r = 0; r < R; ++r) {
      hn::Store(acc[r][v], d, lanes);
      for (std::size_t lane = 0; lane < n; ++lane) {
        const std::size_t o = o0 + v * n + lane;
        if (o >= out_c) break;
        const float value = lanes[lane] + bias[o];
        finite = finite && value - value == 0.0f;
        y[out[r] + o * positions] = value;
      }
    }
  }
  return finite;
}

inline constexpr std::size_t kChannelRows = kBlock;  // output positions per forward block

template <std::size_t R>
HWY_INLINE bool channel_block(DF d, const PatchSource& src, std::size_t t0, const float* wt, std::size_t stride,
                              std::size_t out_c, const float* bias, float* y) {
  const std::size_t positions = src.at_pos.size(), n = hn::Lanes(d);
  const float* row[R];
  std::size_t out[R];
  for (std::size_t r = 0; r < R; ++r) {
    const std::size_t t = t0 + r, b = t / positions, pos = t - b * positions;
    row[r] = src.padded + b * src.sample_stride + src.at_pos[pos];
    out[r] = b * out_c * positions + pos;
  }
  bool finite = true;
  std::size_t o0 = 0;
  for (; o0 + 2 * n <= stride && o0 < out_c; o0 += 2 * n)
    finite = channel_tile<R, 2>(d, row, out, src, wt, stride, o0, out_c, bias, y) && finite;
  for (; o0 < out_c; o0 += n) finite = channel_tile<R, 1>(d, row, out, src, wt, stride, o0, out_c, bias, y) && finite;
  return finite;
}

bool ConvForward(const PatchSource& src, std::size_t samples, const float* weight_t, std::size_t stride,
                 std::size_t out_c, const float* bias, float* y) {
  const DF d;
  const std::size_t rows = samples * src.at_pos.size();
  const std::size_t blocks = (rows + kChannelRows - 1) / kChannelRows;
  std::vector<unsigned char> finite(blocks, 1);
  tensor::for_each_chunk(blocks, kChannelRows * src.at_tap.size() * stride, 1 << 16, [&](std::size_t b0, std::size_t b1) {
    bool ok = true;
    const std::size_t end = std::min(rows, b1 * kChannelRows);
    std::size_t t = b0 * kChannelRows;
    for (; t + kChannelRows <= end; t += kChannelRows)
      ok = channel_block<kChannelRows>(d, src, t, weight_t, stride, out_c, bias, y) && ok;
    for (; t < end; ++t) ok = channel_block<1>(d, src, t, weight_t, stride, out_c, bias, y) && ok;
    finite[b0] = ok;
  });
  return std::all_of(finite.begin(), finite.end(), [](unsigned char f) { return f != 0; });
}

// ---- Weight and bias gradients: lanes along the output channels, each
// value's sum over every patch row in order.

// R taps x NV vectors of output channels from o0 over `count` patch rows,
// continuing the sums in `part` (one row of `stride` values per tap, from
// tap s0). `row[i]` is patch row i's tap 0 in the padded input, `g` the
// gradient row of the first.
template <std::size_t R, std::size_t NV>
HWY_INLINE void weight_tile(DF d, const WeightBiasGrad& job, const float* const* row, const float* g,
                            std::size_t count, std::size_t s0, std::size_t o0, std::size_t stride, float* part) {
  const std::size_t n = hn::Lanes(d), out_c = job.out_c;
  std::size_t off[R];
  for (std::size_t r = 0; r < R; ++r) off[r] = job.src.at_tap[s0 + r];
  VF acc[R][NV];
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t v = 0; v < NV; ++v) acc[r][v] = hn::LoadU(d, part + r * stride + o0 + v * n);
  g += o0;
  for (std::size_t i = 0; i < count; ++i, g += out_c) {
    const float* p = row[i];
    VF gv[NV];
    for (std::size_t v = 0; v < NV; ++v) gv[v] = hn::LoadU(d, g + v * n);
    for (std::size_t r = 0; r < R; ++r)
      for (std::size_t v = 0; v < NV; ++v) acc[r][v] = hn::Add(acc[r][v], MulBroadcast(d, p + off[r], gv[v]));
  }
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t v = 0; v < NV; ++v) hn::StoreU(acc[r][v], d, part + r * stride + o0 + v * n);
}

inline constexpr std::size_t kWeightTaps = kBlock;  // taps per tile
inline constexpr std::size_t kWeightRows = 128;     // patch rows per pass over a group (in L1)
// Tap groups at most (items for the pool): every group streams the whole
// gradient once, yet a group is the longest item of the backward pass, and
// with few of them the pool's threads wait on the last (16 threads, batch
// 32, 16 -> 32 channels, 3 x 3: 18 groups of 8 taps take the backward from
// 2.2 to 1.5 ms, against 9 groups 1.6-1.9 ms; one thread is unchanged).
inline constexpr std::size_t kWeightGroups = 24;

std::size_t WeightGroupTaps(std::size_t taps) {
  const std::size_t per = (taps + kWeightGroups - 1) / kWeightGroups;
  return (per + kWeightTaps - 1) / kWeightTaps * kWeightTaps;
}

// Where each patch row of the block [t0, t0 + count) starts in the padded
// input, found once for all the block's tiles.
HWY_INLINE void block_row_starts(const WeightBiasGrad& job, std::size_t t0, std::size_t count, const float** row) {
  const std::size_t positions = job.src.at_pos.size();
  for (std::size_t i = 0, b = t0 / positions, pos = t0 % positions; i < count; ++i) {
    row[i] = job.src.padded + b * job.src.sample_stride + job.src.at_pos[pos];
    if (++pos == positions) pos = 0, ++b;
  }
}

// Taps [s0, s1) of one block of patch rows (`g` its gradient rows), added
// to the group's sums in `part` (one row of `stride` values per tap).
HWY_INLINE void block_tiles(DF d, const WeightBiasGrad& job, const float* const* row, const float* g,
                            std::size_t count, std::size_t s0, std::size_t s1, std::size_t stride, float* part) {
  const std::size_t n = hn::Lanes(d), out_c = job.out_c;
  std::size_t s = s0;
  for (; s + kWeightTaps <= s1; s += kWeightTaps) {
    float* at = part + (s - s0) * stride;
    std::size_t o0 = 0;
    for (; o0 + 2 * n <= out_c; o0 += 2 * n) weight_tile<kWeightTaps, 2>(d, job, row, g, count, s, o0, stride, at);
    for (; o0 < out_c; o0 += n) weight_tile<kWeightTaps, 1>(d, job, row, g, count, s, o0, stride, at);
  }
  for (; s < s1; ++s) {
    float* at = part + (s - s0) * stride;
    std::size_t o0 = 0;
    for (; o0 + 2 * n <= out_c; o0 += 2 * n) weight_tile<1, 2>(d, job, row, g, count, s, o0, stride, at);
    for (; o0 < out_c; o0 += n) weight_tile<1, 1>(d, job, row, g, count, s, o0, stride, at);
  }
}

void store_weight_sums(const WeightBiasGrad& job, const float* part, std::size_t s0, std::size_t s1,
                       std::size_t stride) {
  const std::size_t taps = job.src.at_tap.size();
  for (std::size_t o = 0; o < job.out_c; ++o)
    for (std::size_t s = s0; s < s1; ++s) job.dw[o * taps + s] = part[(s - s0) * stride + o] * job.scale;
}

// Taps [s0, s1) of dW over every patch row: the group's sums live in a
// local buffer while the rows pass in blocks that stay in cache.
void WeightGroup(const WeightBiasGrad& job, std::size_t s0, std::size_t s1) {
  const DF d;
  const std::size_t n = hn::Lanes(d), out_c = job.out_c;
  const std::size_t rows = job.samples * job.src.at_pos.size();
  // One row per tap, whole vectors long (the last tile of a row may cover
  // lanes past out_c).
  const std::size_t stride = (out_c + n - 1) / n * n;
  std::vector<float> part((s1 - s0) * stride, 0.0f);
  const float* row[kWeightRows];
  for (std::size_t t0 = 0; t0 < rows; t0 += kWeightRows) {
    const std::size_t count = std::min(rows - t0, kWeightRows);
    block_row_starts(job, t0, count, row);
    block_tiles(d, job, row, job.gm + t0 * out_c, count, s0, s1, stride, part.data());
  }
  store_weight_sums(job, part.data(), s0, s1, stride);
}

// dW and db in one pass over the sample-major gradient: each block of patch
// rows is transposed into a local buffer (in the first-level cache), added
// to the bias sums and then to every tap's sums, so the gradient is read
// once and no patch-row copy of it is made.
void WeightBiasFromSamples(const WeightBiasGrad& job) {
  const DF d;
  const std::size_t n = hn::Lanes(d), out_c = job.out_c, taps = job.src.at_tap.size();
  const std::size_t positions = job.src.at_pos.size(), rows = job.samples * positions;
  const std::size_t stride = (out_c + n - 1) / n * n;
  std::vector<float> part(taps * stride, 0.0f), bias(stride, 0.0f);
  // A block of gradient rows, with whole vectors readable past its last row.
  std::vector<float> block(kWeightRows * out_c + n, 0.0f);
  const float* row[kWeightRows];
  for (std::size_t t0 = 0; t0 < rows; t0 += kWeightRows) {
    const std::size_t count = std::min(rows - t0, kWeightRows);
    for (std::size_t i = 0; i < count;) {
      const std::size_t b = (t0 + i) / positions, pos = (t0 + i) % positions;
      const std::size_t run = std::min(count - i, positions - pos);
      tensor::transpose_strided(job.sample_major + b * out_c * positions + pos, positions, block.data() + i * out_c,
                                out_c, out_c, run);
      i += run;
    }
    for (std::size_t o0 = 0; o0 < out_c; o0 += n) {
      VF acc = hn::LoadU(d, bias.data() + o0);
      for (std::size_t i = 0; i < count; ++i) acc = hn::Add(acc, hn::LoadU(d, block.data() + i * out_c + o0));
      hn::StoreU(acc, d, bias.data() + o0);
    }
    block_row_starts(job, t0, count, row);
    block_tiles(d, job, row, block.data(), count, 0, taps, stride, part.data());
  }
  store_weight_sums(job, part.data(), 0, taps, stride);
  for (std::size_t o = 0; o < out_c; ++o) job.db[o] = bias[o] * job.scale;
}

// NV vectors of channels from o0, each channel's sum over the rows in order.
template <std::size_t NV>
HWY_INLINE void bias_tile(DF d, const float* gm, std::size_t rows, std::size_t out_c, std::size_t o0, float scale,
                          float* db) {
  const std::size_t n = hn::Lanes(d);
  VF acc[NV];
  for (std::size_t v = 0; v < NV; ++v) acc[v] = hn::Zero(d);
  for (std::size_t t = 0; t < rows; ++t)
    for (std::size_t v = 0; v < NV; ++v) acc[v] = hn::Add(acc[v], hn::LoadU(d, gm + t * out_c + o0 + v * n));
  HWY_ALIGN float lanes[hn::MaxLanes(d)];
  for (std::size_t v = 0; v < NV; ++v) {
    hn::Store(acc[v], d, lanes);
    for (std::size_t lane = 0; lane < n && o0 + v * n + lane < out_c; ++lane) db[o0 + v * n + lane] = lanes[lane] * scale;
  }
}

// Four vectors of channels per pass over the rows: four independent chains
// hide the addition's latency, and each row is read once.
void BiasSums(const float* gm, std::size_t rows, std::size_t out_c, float scale, float* db) {
  const DF d;
  const std::size_t n = hn::Lanes(d);
  std::size_t o0 = 0;
  for (; o0 + 3 * n < out_c; o0 += 4 * n) bias_tile<4>(d, gm, rows, out_c, o0, scale, db);
  if (o0 + 2 * n < out_c) {
    bias_tile<3>(d, gm, rows, out_c, o0, scale, db);
  } else if (o0 + n < out_c) {
    bias_tile<2>(d, gm, rows, out_c, o0, scale, db);
  } else if (o0 < out_c) {
    bias_tile<1>(d, gm, rows, out_c, o0, scale, db);
  }
}

void AddRows(float* dst, const float* src, std::size_t n, std::size_t rows, std::size_t dst_stride,
             std::size_t src_stride) {
  const DF d;
  const std::size_t lanes = hn::Lanes(d);
  for (std::size_t r = 0; r < rows; ++r, dst += dst_stride, src += src_stride) {
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) hn::StoreU(hn::Add(hn::LoadU(d, dst + i), hn::LoadU(d, src + i)), d, dst + i);
    for (; i < n; ++i) dst[i] += src[i];
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace qn::nn::detail
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
