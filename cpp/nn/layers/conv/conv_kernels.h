// ZConv's CPU passes without a patch matrix. Every patch value is read from a
// zero-padded copy of the input at (sample base + position base + tap
// offset), so a patch entry that the patch matrix would hold as a padding 0
// is a 0 here as well, and every sum below runs over exactly the terms of
// the patch-matrix product in the same order:
//   forward   Y[b][o][pos] = (sum over s ascending of x(t, s) * w[o][s]) + bias[o]
//   weight    dW[o][s] = (sum over t ascending of gm[t][o] * x(t, s)) * scale
//   bias      db[o]    = (sum over t ascending of gm[t][o]) * scale
// with t = b * positions + pos, each sum from 0 with a separate multiply and
// add. Values are spread over the pool and vectorised at the processor's own
// vector width (chosen at run time); lanes hold different outputs, so no
// value depends on the vector width or the thread count.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace qn::nn::detail {

// Where the patch values of one pass live in the padded input.
struct PatchSource {
  const float* padded = nullptr;         // samples x sample_stride values
  std::size_t sample_stride = 0;         // values of one padded sample
  std::span<const std::size_t> at_pos;   // per output position: offset of its tap 0
  std::span<const std::size_t> at_tap;   // per tap s: offset from tap 0
};

// Y (samples x out_c * positions) from `weight_t`, the weight transposed to
// taps x stride (stride a multiple of 16, columns past out_c zero),
// vectorised across output channels. False when a value of Y is not finite.
bool conv_forward(const PatchSource& src, std::size_t samples, const float* weight_t, std::size_t stride,
                  std::size_t out_c, const float* bias, float* y);

// The same Y when the column stride is 1, vectorised across the columns of
// each output row from `weight` (out_c x taps, row-major). The padded input
// must have 32 readable values past its end.
bool conv_forward_rows(const PatchSource& src, std::size_t samples, std::size_t out_h, std::size_t out_w,
                       const float* weight, std::size_t out_c, const float* bias, float* y);

// dW (out_c x taps, row-major) and db (out_c) from `gm` (samples *
// positions rows of out_c values; 16 readable values past the last row),
// as independent items for the caller's pool (item 0 is the bias, then one
// item per group of taps, its sums over blocks of patch rows that stay in
// cache). Every group streams the whole of `gm`, so the pooled items suit
// a pass over many threads. With `sample_major` set instead of `gm` (the
// gradient as samples x out_c * positions, sample by sample), there is one
// item: it reads each block of the gradient once, transposed into a local
// buffer, for the bias and every tap (a pass on one thread).
struct WeightBiasGrad {
  PatchSource src;
  std::size_t samples = 0;
  const float* gm = nullptr;
  std::size_t out_c = 0;
  float scale = 1.0f;
  float* dw = nullptr;
  float* db = nullptr;
  const float* sample_major = nullptr;

  std::size_t items() const;
  void run(std::size_t item) const;
};

// rows x n values: dst[r * dst_stride + i] += src[r * src_stride + i], rows
// in order.
void add_rows(float* dst, const float* src, std::size_t n, std::size_t rows, std::size_t dst_stride,
              std::size_t src_stride);

}  // namespace qn::nn::detail
