/*
 * Runs the convolution and its weight and bias gradients with 16-lane vectors, straight from a
 * padded copy of the input instead of a patch matrix. An input value is found by adding the
 * sample, position and tap offsets of the source. One forward path vectorises over output channels
 * and takes any position offsets; the other vectorises over neighbouring columns and needs them to
 * be adjacent. Both split their work into chunks that write separate outputs and report whether
 * every output was finite. The gradient is cut into numbered items, each of which writes its own
 * part of the result.
 */
#include "nn/conv_kernels.h"

#include <algorithm>
#include <cstring>

#include "nn/simd16.h"
#include "tensor/cpu_pool.h"

namespace qn::nn::detail {

namespace {

using simd::kLanes;
using simd::load16;
using simd::V16;
constexpr std::size_t kRows = 8;  // output positions per forward register block
constexpr std::size_t kTaps = 8;  // taps per weight-gradient register block

// R positions x NV * 16 output channels from o0: one sequential chain per
// output over every tap.
template <std::size_t R, std::size_t NV>
[[gnu::always_inline]] inline bool forward_tile(const float* const* row, const std::size_t* out, const PatchSource& src,
                                                const float* wt, std::size_t stride, std::size_t o0,
                                                std::size_t out_c, const float* bias, float* y) {
  const std::size_t taps = src.at_tap.size(), positions = src.at_pos.size();
  const std::size_t* tap = src.at_tap.data();
  V16 acc[R][NV];
  // The callback supplies the input value for position r and tap s, which is shared by all
  // channels of the tile.
  simd::sequential_sums<R, NV>(acc, taps, wt, stride, o0, [&](std::size_t r, std::size_t s) { return row[r][tap[s]]; });
  bool finite = true;
  for (std::size_t v = 0; v < NV; ++v) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const std::size_t o = o0 + v * kLanes + lane;
      // Lanes run in ascending channel order, so the first one past out_c means that the rest are
      // padding too.
      if (o >= out_c) return finite;
      const float b = bias[o];
      for (std::size_t r = 0; r < R; ++r) {
        const float value = acc[r][v][lane] + b;
        // The difference is 0 for a finite value and NaN for an infinity or a NaN, so one
        // comparison catches both.
        finite = finite && value - value == 0.0f;
        y[out[r] + o * positions] = value;
      }
    }
  }
  return finite;
}

template <std::size_t R>
[[gnu::always_inline]] inline bool forward_block(const PatchSource& src, std::size_t t0, const float* wt,
                                                 std::size_t stride, std::size_t out_c, const float* bias, float* y) {
  const std::size_t positions = src.at_pos.size();
  const float* row[R];
  std::size_t out[R];
  for (std::size_t r = 0; r < R; ++r) {
    // Splits a running row number into sample and position: with 6 positions, row 13 is sample 2,
    // position 1. A block may therefore span two samples, which is why each row has its own input
    // pointer and output offset.
    const std::size_t t = t0 + r, b = t / positions, pos = t - b * positions;
    row[r] = src.padded + b * src.sample_stride + src.at_pos[pos];
    out[r] = b * out_c * positions + pos;
  }
  bool finite = true;
  std::size_t o0 = 0;
  // The call stands to the left of && so that the tile is still computed after an earlier one was
  // not finite. The loop runs to the stride rather than out_c, and lanes past out_c are dropped in
  // the tile. A stride of 48 gives one double tile and one single tile; a single tile covers just
  // 16 channels, so the stride must come in whole vectors.
  for (; o0 + 2 * kLanes <= stride; o0 += 2 * kLanes)
    finite = forward_tile<R, 2>(row, out, src, wt, stride, o0, out_c, bias, y) && finite;
  if (o0 < stride) finite = forward_tile<R, 1>(row, out, src, wt, stride, o0, out_c, bias, y) && finite;
  return finite;
}

QN_NN_SIMD_CLONES
bool forward_rows(const PatchSource& src, std::size_t begin, std::size_t end, const float* wt, std::size_t stride,
                  std::size_t out_c, const float* bias, float* y) {
  bool finite = true;
  std::size_t t = begin;
  // Full blocks of 8 rows go first and the rest one by one, so 19 rows make two blocks and three
  // single rows.
  for (; t + kRows <= end; t += kRows) finite = forward_block<kRows>(src, t, wt, stride, out_c, bias, y) && finite;
  for (; t < end; ++t) finite = forward_block<1>(src, t, wt, stride, out_c, bias, y) && finite;
  return finite;
}

// Unit column stride: RO output channels from o0 x NV * 16 neighbouring
// columns of one output row, `count` of them real. `p` points at the row's
// first column (tap 0), `w` at the weight row of o0, `y` at the output of o0.
template <std::size_t RO, std::size_t NV>
[[gnu::always_inline]] inline bool row_tile(const float* p, const std::size_t* tap, std::size_t taps, const float* w,
                                            const float* bias, float* y, std::size_t positions, std::size_t count) {
  V16 acc[RO][NV];
  for (std::size_t o = 0; o < RO; ++o)
    for (std::size_t v = 0; v < NV; ++v) acc[o][v] = V16{};
  for (std::size_t s = 0; s < taps; ++s) {
    const float* src = p + tap[s];
    V16 x[NV];
    // Loads whole vectors even when fewer columns are real, so the padded source must stay
    // readable beyond the last column of a row.
    for (std::size_t v = 0; v < NV; ++v) x[v] = load16(src + v * kLanes);
    for (std::size_t o = 0; o < RO; ++o) {
      const float wv = w[o * taps + s];
      for (std::size_t v = 0; v < NV; ++v) acc[o][v] = acc[o][v] + x[v] * wv;
    }
  }
  bool finite = true;
  for (std::size_t o = 0; o < RO; ++o) {
    for (std::size_t v = 0; v < NV; ++v) {
      const V16 out = acc[o][v] + bias[o];
      const std::size_t first = v * kLanes;
      if (first >= count) break;
      float* dst = y + o * positions + first;
      if (count - first >= kLanes) {
        const V16 zero = out - out;  // NaN in a lane that is not finite
        std::memcpy(dst, &out, sizeof(out));
        for (std::size_t lane = 0; lane < kLanes; ++lane) finite = finite && zero[lane] == 0.0f;
      } else {
        // A partly filled vector goes through a buffer, because storing it whole would overwrite
        // outputs beyond this row. With 20 real columns, the second vector stores 4 lanes, and
        // only those count towards the finite check.
        float lanes[kLanes];
        std::memcpy(lanes, &out, sizeof(out));
        for (std::size_t lane = 0; lane < count - first; ++lane) {
          dst[lane] = lanes[lane];
          finite = finite && lanes[lane] - lanes[lane] == 0.0f;
        }
      }
    }
  }
  return finite;
}

template <std::size_t RO>
[[gnu::always_inline]] inline bool row_channels(const PatchSource& src, const float* p, const float* w,
                                                const float* bias, float* y, std::size_t out_w) {
  const std::size_t taps = src.at_tap.size(), positions = src.at_pos.size();
  bool finite = true;
  std::size_t ox = 0;
  // A double tile is used whenever more than one vector of columns is left, even if its second
  // half is partial. A width of 40 gives a double tile of 32 columns and a single one of 8; a
  // width of 20 needs one double tile holding 20.
  for (; ox + kLanes < out_w; ox += 2 * kLanes) {
    finite = row_tile<RO, 2>(p + ox, src.at_tap.data(), taps, w, bias, y + ox, positions,
                             std::min(2 * kLanes, out_w - ox)) &&
             finite;
  }
  if (ox < out_w) {
    finite = row_tile<RO, 1>(p + ox, src.at_tap.data(), taps, w, bias, y + ox, positions, out_w - ox) && finite;
  }
  return finite;
}

constexpr std::size_t kRowChannels = 8;

// Items [begin, end) of (sample, output row, block of kRowChannels channels).
QN_NN_SIMD_CLONES
bool forward_row_items(const PatchSource& src, std::size_t begin, std::size_t end, std::size_t out_h,
                       std::size_t out_w, const float* weight, std::size_t out_c, const float* bias, float* y) {
  const std::size_t taps = src.at_tap.size(), positions = src.at_pos.size();
  const std::size_t blocks = (out_c + kRowChannels - 1) / kRowChannels;
  bool finite = true;
  for (std::size_t item = begin; item < end; ++item) {
    // Channel blocks vary fastest, then output rows, then samples. With 20 channels (3 blocks) and
    // 4 output rows, item 17 is block 2 of output row 1 in sample 1.
    const std::size_t ob = item % blocks, row = item / blocks, oy = row % out_h, b = row / out_h;
    // Only the offset of the row's first column is looked up; the others are taken to follow one
    // element apart.
    const float* p = src.padded + b * src.sample_stride + src.at_pos[oy * out_w];
    float* out = y + b * out_c * positions + oy * out_w;
    const std::size_t o0 = ob * kRowChannels;
    if (o0 + kRowChannels <= out_c) {
      finite = row_channels<kRowChannels>(src, p, weight + o0 * taps, bias + o0, out + o0 * positions, out_w) && finite;
    } else {
      // The last block may hold fewer than 8 channels, and these run one at a time so that no
      // weight or bias past out_c is read.
      for (std::size_t o = o0; o < out_c; ++o)
        finite = row_channels<1>(src, p, weight + o * taps, bias + o, out + o * positions, out_w) && finite;
    }
  }
  return finite;
}

// R taps from s0 x NV * 16 output channels from o0, walking every patch row
// in order.
template <std::size_t R, std::size_t NV>
[[gnu::always_inline]] inline void weight_tile(const PatchSource& src, std::size_t samples, const float* gm,
                                               std::size_t out_c, std::size_t o0, std::size_t s0, float scale,
                                               float* dw) {
  const std::size_t taps = src.at_tap.size();
  std::size_t off[R];
  for (std::size_t r = 0; r < R; ++r) off[r] = src.at_tap[s0 + r];
  V16 acc[R][NV];
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t v = 0; v < NV; ++v) acc[r][v] = V16{};
  // The pointer advances by out_c per patch row, in step with the sample and position loops, so gm
  // must hold its rows in that same order.
  const float* g = gm + o0;
  for (std::size_t b = 0; b < samples; ++b) {
    const float* sample = src.padded + b * src.sample_stride;
    for (const std::size_t at : src.at_pos) {
      const float* p = sample + at;
      V16 gv[NV];
      // Reads full vectors, so with out_c not a multiple of 16 the lanes past it hold values from
      // beyond the row. Their sums are discarded below, but the memory after the last row must be
      // readable.
      for (std::size_t v = 0; v < NV; ++v) gv[v] = load16(g + v * kLanes);
      for (std::size_t r = 0; r < R; ++r) {
        const float x = p[off[r]];
        for (std::size_t v = 0; v < NV; ++v) acc[r][v] = acc[r][v] + gv[v] * x;
      }
      g += out_c;
    }
  }
  for (std::size_t v = 0; v < NV; ++v) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const std::size_t o = o0 + v * kLanes + lane;
      if (o >= out_c) return;
      // Overwrites the weight gradient instead of adding to it, and scales once after the whole
      // sum.
      for (std::size_t r = 0; r < R; ++r) dw[o * taps + s0 + r] = acc[r][v][lane] * scale;
    }
  }
}

QN_NN_SIMD_CLONES
void weight_block(const PatchSource& src, std::size_t samples, const float* gm, std::size_t out_c, std::size_t o0,
                  std::size_t s0, std::size_t count, bool pair, float scale, float* dw) {
  // Only a full block of 8 taps uses the wide tile; a shorter last block goes tap by tap, so no
  // tap offset past the end is read. The pair flag adds the second channel vector.
  if (count == kTaps) {
    if (pair) weight_tile<kTaps, 2>(src, samples, gm, out_c, o0, s0, scale, dw);
    else weight_tile<kTaps, 1>(src, samples, gm, out_c, o0, s0, scale, dw);
    return;
  }
  for (std::size_t s = s0; s < s0 + count; ++s) {
    if (pair) weight_tile<1, 2>(src, samples, gm, out_c, o0, s, scale, dw);
    else weight_tile<1, 1>(src, samples, gm, out_c, o0, s, scale, dw);
  }
}

QN_NN_SIMD_CLONES
void bias_sums(const float* gm, std::size_t rows, std::size_t out_c, float scale, float* db) {
  for (std::size_t o0 = 0; o0 < out_c; o0 += kLanes) {
    V16 acc = V16{};
    // Lanes past out_c pick up values from beyond the row, as in the weight tiles, and the bound
    // on the loop below drops them.
    for (std::size_t t = 0; t < rows; ++t) acc = acc + load16(gm + t * out_c + o0);
    for (std::size_t lane = 0; lane < kLanes && o0 + lane < out_c; ++lane) db[o0 + lane] = acc[lane] * scale;
  }
}

// dst[i] += src[i] for i < n.
QN_NN_SIMD_CLONES
void add_rows_impl(float* dst, const float* src, std::size_t n, std::size_t rows, std::size_t dst_stride,
                   std::size_t src_stride) {
  // The two strides are independent, so n values per row can be added between buffers of different
  // widths.
  for (std::size_t r = 0; r < rows; ++r, dst += dst_stride, src += src_stride) {
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
      const V16 v = load16(dst + i) + load16(src + i);
      std::memcpy(dst + i, &v, sizeof(v));
    }
    for (; i < n; ++i) dst[i] += src[i];
  }
}

}  // namespace

void add_rows(float* dst, const float* src, std::size_t n, std::size_t rows, std::size_t dst_stride,
              std::size_t src_stride) {
  add_rows_impl(dst, src, n, rows, dst_stride, src_stride);
}

bool conv_forward(const PatchSource& src, std::size_t samples, const float* weight_t, std::size_t stride,
                  std::size_t out_c, const float* bias, float* y) {
  const std::size_t rows = samples * src.at_pos.size();
  const std::size_t blocks = (rows + kRows - 1) / kRows;
  // One byte per block rather than a vector of bool, whose packed bits would make concurrent
  // writes from different chunks race.
  std::vector<unsigned char> finite(blocks, 1);
  tensor::for_each_chunk(blocks, kRows * src.at_tap.size() * stride, 1 << 16, [&](std::size_t b0, std::size_t b1) {
    // Each chunk records its result in the slot of its first block and the other slots keep their
    // initial 1. The end is clamped because the last block may be short: 20 rows make 3 blocks,
    // the last with rows 16 to 19.
    finite[b0] = forward_rows(src, b0 * kRows, std::min(rows, b1 * kRows), weight_t, stride, out_c, bias, y);
  });
  return std::all_of(finite.begin(), finite.end(), [](unsigned char f) { return f != 0; });
}

bool conv_forward_rows(const PatchSource& src, std::size_t samples, std::size_t out_h, std::size_t out_w,
                       const float* weight, std::size_t out_c, const float* bias, float* y) {
  // The channel blocks are rounded up exactly as in the item decoding, and the two must stay in
  // step or items would map to wrong rows.
  const std::size_t items = samples * out_h * ((out_c + kRowChannels - 1) / kRowChannels);
  std::vector<unsigned char> finite(items, 1);
  tensor::for_each_chunk(items, out_w * kRowChannels * src.at_tap.size(), 1 << 16, [&](std::size_t i0, std::size_t i1) {
    finite[i0] = forward_row_items(src, i0, i1, out_h, out_w, weight, out_c, bias, y);
  });
  return std::all_of(finite.begin(), finite.end(), [](unsigned char f) { return f != 0; });
}

// Item 0 is the bias; then one item per (tap block, pair of output-channel
// vectors).
std::size_t WeightBiasGrad::items() const {
  // With 27 taps and 40 channels there are 4 tap blocks and 2 channel pairs, so 9 items including
  // the bias.
  const std::size_t taps = src.at_tap.size();
  return 1 + (taps + kTaps - 1) / kTaps * ((out_c + 2 * kLanes - 1) / (2 * kLanes));
}

// Items write disjoint parts of the gradients, so their order does not matter. The item must be
// below items(), or taps - s0 would wrap.
void WeightBiasGrad::run(std::size_t item) const {
  if (item == 0) {
    bias_sums(gm, samples * src.at_pos.size(), out_c, scale, db);
    return;
  }
  const std::size_t taps = src.at_tap.size(), pairs = (out_c + 2 * kLanes - 1) / (2 * kLanes);
  // Continuing with 27 taps and 40 channels, item 8 gives s0 = 24 and o0 = 32. It covers the last
  // 3 taps and a single channel vector, since 32 + 16 is not below 40.
  const std::size_t s0 = (item - 1) / pairs * kTaps, o0 = (item - 1) % pairs * 2 * kLanes;
  weight_block(src, samples, gm, out_c, o0, s0, std::min(kTaps, taps - s0), o0 + kLanes < out_c, scale, dw);
}

}  // namespace qn::nn::detail
