// Register tiles of the transposed-left product, one copy per vector target
// (included once per target by lhs_transpose_kernel.cpp).
//
// A tile holds the running sums of kTileRows output rows x kTileVecs vectors
// of columns. For every t of a stretch it adds a[t][r] x b[t][c]: a
// multiply, then an add, each rounded (never fused), so every sum walks t in
// ascending order on every target; the tile shape only decides how many sums
// advance together.
#if defined(QN_TENSOR_LHS_TRANSPOSE_KERNEL_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_TENSOR_LHS_TRANSPOSE_KERNEL_INL_H_
#undef QN_TENSOR_LHS_TRANSPOSE_KERNEL_INL_H_
#else
#define QN_TENSOR_LHS_TRANSPOSE_KERNEL_INL_H_
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hwy/cache_control.h"
#include "hwy/highway.h"
#include "tensor/kernels/line_aligned.h"
#include "tensor/kernels/tile_width-inl.h"

HWY_BEFORE_NAMESPACE();
namespace qn::tensor::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The tile: as many running sums as the register file holds beside one
// broadcast value, the tile's column vectors and a product (8 x 2 = 16 of 32
// registers with AVX-512, 6 x 2 = 12 of 16 elsewhere). Per t a tile loads
// kTileVecs vectors and kTileRows values for kTileRows x kTileVecs
// multiply-add pairs, few enough that the arithmetic, not the loads, sets
// its pace.
#if HWY_TARGET <= HWY_AVX3
inline constexpr std::size_t kTileRows = 8;
inline constexpr std::size_t kTileVecs = 2;
#else
inline constexpr std::size_t kTileRows = 6;
inline constexpr std::size_t kTileVecs = 2;
#endif

// With 16-lane vectors, the half-width tile (tile_width-inl.h): 8 rows x 3
// vectors of 8 lanes, for cores where it runs faster than the 8 x 2 one.
using detail::HWY_NAMESPACE::FullTag;
using detail::HWY_NAMESPACE::HalfTag;
using detail::HWY_NAMESPACE::kHasHalfWidth;
using detail::HWY_NAMESPACE::MulBroadcast;
using detail::HWY_NAMESPACE::TilesAtFullWidth;
inline constexpr std::size_t kHalfTileVecs = 3;

inline std::size_t LhsTTileRows() { return kTileRows; }
inline std::size_t LhsTTileCols() {
  return TilesAtFullWidth() ? kTileVecs * hn::MaxLanes(FullTag()) : kHalfTileVecs * hn::MaxLanes(HalfTag());
}

// One tile over kk steps: a holds kTileRows values per t, b NV vectors of N
// per t, the values of step t at a + t x a_step and b + t x b_step (packed
// tiles: kTileRows and NV x N; operands read in place: their row lengths). The sums start at 0.0, or at the values
// stored at o (row stride ldo) when `resume`; they are stored back at o,
// times f when `finish` (then plus +0 with `plus_zero`: a -0 becomes +0, as
// when the value is added to a cleared sum). When `finish`, mag becomes the lane-wise largest of
// itself and the magnitude bits of the stored values (at least 0x7f800000
// exactly when one is NaN or infinite).
// With 16-lane vectors, `next` (or null) is the next tile's first sum,
// next_h x next_w of them at row stride ldo: their lines are fetched a row
// at a time over the first steps, so that the next tile's stores (and,
// resumed, its loads) find them in the cache. A stretch may be as short as
// the batch (64 steps); without the fetches the tile's 16 lines missed at
// its stores, and fetched all at once they hold every fill buffer and stall
// the operands' loads (one thread of an Ice Lake-SP, 64 x 1024 x 1024:
// 2.33 ms without, 1.83 ms spread). Tiles of narrower vectors store half as
// many lines per step, which the stores absorbed: there the fetches cost
// more than they saved (2.9 against 3.1 ms on the AVX2 target), so they are
// not made.
template <std::size_t NV, class D, class VU>
HWY_INLINE void TileSums(D d, float* HWY_RESTRICT o, std::size_t ldo, const float* HWY_RESTRICT a,
                         std::size_t a_step, const float* HWY_RESTRICT b, std::size_t b_step, std::size_t kk, float f,
                         bool resume, bool finish, bool plus_zero, VU& mag, const float* next,
                         std::size_t next_h, std::size_t next_w) {
  using V = hn::Vec<D>;
  const hn::RebindToUnsigned<D> du;
  const std::size_t N = hn::Lanes(d);
  V c[kTileRows][NV];
  if (resume) {
    for (std::size_t r = 0; r < kTileRows; ++r)
      for (std::size_t v = 0; v < NV; ++v) c[r][v] = hn::LoadU(d, o + r * ldo + v * N);
  } else {
    for (std::size_t r = 0; r < kTileRows; ++r)
      for (std::size_t v = 0; v < NV; ++v) c[r][v] = hn::Zero(d);
  }
  auto step = [&](std::size_t t) HWY_ATTR {
    const float* bt = b + t * b_step;
    const float* at = a + t * a_step;
    V bv[NV];
    for (std::size_t v = 0; v < NV; ++v) bv[v] = hn::LoadU(d, bt + v * N);
    for (std::size_t r = 0; r < kTileRows; ++r)
      for (std::size_t v = 0; v < NV; ++v) c[r][v] = hn::Add(c[r][v], MulBroadcast(d, at + r, bv[v]));
  };
  std::size_t t = 0;
  if (hn::MaxLanes(d) >= 16 && next) {
    // A row's lines every `every` steps, over half of the stretch at most.
    const std::size_t every = std::max<std::size_t>(1, kk / (2 * kTileRows));
    for (std::size_t r = 0; r < next_h; ++r) {
      for (std::size_t j = 0; j < next_w; j += detail::kLineFloats) hwy::Prefetch(next + r * ldo + j);
      for (std::size_t e = 0; e < every && t < kk; ++e, ++t) step(t);
    }
  }
  for (; t < kk; ++t) step(t);
  if (finish) {
    const V fv = hn::Set(d, f);
    const auto abs_mask = hn::Set(du, 0x7fffffffu);
    for (std::size_t r = 0; r < kTileRows; ++r)
      for (std::size_t v = 0; v < NV; ++v) {
        c[r][v] = hn::Mul(c[r][v], fv);
        if (plus_zero) c[r][v] = hn::Add(c[r][v], hn::Zero(d));
        mag = hn::Max(mag, hn::And(hn::BitCast(du, c[r][v]), abs_mask));
      }
  }
  for (std::size_t r = 0; r < kTileRows; ++r)
    for (std::size_t v = 0; v < NV; ++v) hn::StoreU(c[r][v], d, o + r * ldo + v * N);
}

// TileSums<vectors> for 1 <= vectors <= NV, without fetching a next tile.
template <std::size_t NV, class D, class VU>
HWY_INLINE void TileSumsOfWidth(std::size_t vectors, D d, float* HWY_RESTRICT o, std::size_t ldo,
                                const float* HWY_RESTRICT a, std::size_t a_step, const float* HWY_RESTRICT b,
                                std::size_t b_step, std::size_t kk, float f, bool resume, bool finish,
                                bool plus_zero, VU& mag) {
  if constexpr (NV > 1) {
    if (vectors < NV)
      return TileSumsOfWidth<NV - 1>(vectors, d, o, ldo, a, a_step, b, b_step, kk, f, resume, finish, plus_zero,
                                     mag);
  }
  TileSums<NV>(d, o, ldo, a, a_step, b, b_step, kk, f, resume, finish, plus_zero, mag, nullptr, 0, 0);
}

// The contract of lhs_t_block: row tiles inside column tiles, so the kk x
// NR values of one column tile stay in the first-level cache while the row
// tiles pass over them. A tile that reaches past `rows` or `cols` runs on a
// copy of its valid sums and stores only those.
template <class D, std::size_t NV>
std::uint32_t LhsTBlockOf(float* HWY_RESTRICT out, std::size_t ldo, std::size_t rows, std::size_t cols,
                          const float* HWY_RESTRICT a, std::size_t a_tile_stride, std::size_t a_step,
                          const float* HWY_RESTRICT b, std::size_t b_tile_stride, std::size_t b_step,
                          std::size_t kk, float factor, bool resume, bool finish, bool plus_zero) {
  const D d;
  const std::size_t nr = NV * hn::MaxLanes(d);
  const std::size_t row_tiles = (rows + kTileRows - 1) / kTileRows, col_tiles = (cols + nr - 1) / nr;
  const hn::RebindToUnsigned<decltype(d)> du;
  auto mag = hn::Zero(du);
  std::uint32_t edge_mag = 0;
  for (std::size_t ct = 0; ct < col_tiles; ++ct) {
    const std::size_t j0 = ct * nr, w = cols - j0 < nr ? cols - j0 : nr;
    const float* bt = b + ct * b_tile_stride;
    for (std::size_t rt = 0; rt < row_tiles; ++rt) {
      const std::size_t i0 = rt * kTileRows, h = rows - i0 < kTileRows ? rows - i0 : kTileRows;
      const float* at = a + rt * a_tile_stride;
      float* o = out + i0 * ldo + j0;
      // The next tile: the next row tile of this column tile, else the
      // first of the next column tile.
      const bool next_in_column = rt + 1 < row_tiles;
      const std::size_t ni = next_in_column ? i0 + kTileRows : 0, nj = next_in_column ? j0 : j0 + nr;
      const float* next = nj < cols ? out + ni * ldo + nj : nullptr;
      const std::size_t nh = next ? std::min(kTileRows, rows - ni) : 0, nw = next ? std::min(nr, cols - nj) : 0;
      if (h == kTileRows && w == nr) {
        TileSums<NV>(d, o, ldo, at, a_step, bt, b_step, kk, factor, resume, finish, plus_zero, mag, next, nh, nw);
        continue;
      }
      alignas(64) float tile[kTileRows * NV * hn::MaxLanes(d)];
      if (resume)
        for (std::size_t r = 0; r < h; ++r) std::memcpy(tile + r * nr, o + r * ldo, w * sizeof(float));
      auto ignored = hn::Zero(du);
      // A last column tile runs only the vectors its columns need (8 columns
      // of a 32-column tile: one vector, not two).
      const std::size_t vectors = (w + hn::MaxLanes(d) - 1) / hn::MaxLanes(d);
      TileSumsOfWidth<NV>(vectors, d, tile, nr, at, a_step, bt, b_step, kk, factor, resume, finish, plus_zero,
                          ignored);
      for (std::size_t r = 0; r < h; ++r) {
        std::memcpy(o + r * ldo, tile + r * nr, w * sizeof(float));
        if (finish)
          for (std::size_t c = 0; c < w; ++c) {
            std::uint32_t bits;
            std::memcpy(&bits, tile + r * nr + c, sizeof(bits));
            bits &= 0x7fffffffu;
            edge_mag = bits > edge_mag ? bits : edge_mag;
          }
      }
    }
  }
  if (!finish) return 0;
  alignas(64) std::uint32_t lanes[hn::MaxLanes(du)];
  hn::Store(mag, du, lanes);
  for (std::size_t i = 0; i < hn::Lanes(du); ++i) edge_mag = lanes[i] > edge_mag ? lanes[i] : edge_mag;
  return edge_mag;
}

// The largest magnitude bits of the values stored when `finish` (at least
// 0x7f800000 exactly when one is NaN or infinite), else 0.
inline std::uint32_t LhsTBlock(float* HWY_RESTRICT out, std::size_t ldo, std::size_t rows, std::size_t cols,
                               const float* HWY_RESTRICT a, std::size_t a_tile_stride, std::size_t a_step,
                               const float* HWY_RESTRICT b, std::size_t b_tile_stride, std::size_t b_step,
                               std::size_t kk, float factor, bool resume, bool finish, bool plus_zero) {
  if constexpr (kHasHalfWidth)
    if (!TilesAtFullWidth())
      return LhsTBlockOf<HalfTag, kHalfTileVecs>(out, ldo, rows, cols, a, a_tile_stride, a_step, b, b_tile_stride,
                                                 b_step, kk, factor, resume, finish, plus_zero);
  return LhsTBlockOf<FullTag, kTileVecs>(out, ldo, rows, cols, a, a_tile_stride, a_step, b, b_tile_stride, b_step,
                                         kk, factor, resume, finish, plus_zero);
}

// Copies kk rows of a matrix (row stride `stride`, `width` valid columns)
// tile by tile: the kW values of tile j in row t go to dst + (j x
// tile_rows + t) x kW, so each tile's values lie contiguous over t (a tile
// holds tile_rows >= kk rows; a call may fill a part of them); columns past
// `width` in the last tile are zeros. Values move only.
template <std::size_t kW>
HWY_INLINE void LhsTPack(float* HWY_RESTRICT dst, const float* HWY_RESTRICT src, std::size_t stride,
                         std::size_t width, std::size_t kk, std::size_t tile_rows) {
  const std::size_t tiles = (width + kW - 1) / kW, full = width / kW, rest = width - full * kW;
  // Four rows at a time: each tile then receives 4 kW consecutive values
  // (whole cache lines) while the four source rows are read front to back.
  std::size_t t = 0;
  for (; t + 4 <= kk; t += 4) {
    const float* s = src + t * stride;
    for (std::size_t j = 0; j < full; ++j) {
      float* o = dst + (j * tile_rows + t) * kW;
      for (std::size_t q = 0; q < 4; ++q)
        for (std::size_t c = 0; c < kW; ++c) o[q * kW + c] = s[q * stride + j * kW + c];
    }
  }
  for (; t < kk; ++t) {
    const float* s = src + t * stride;
    for (std::size_t j = 0; j < full; ++j)
      for (std::size_t c = 0; c < kW; ++c) dst[(j * tile_rows + t) * kW + c] = s[j * kW + c];
  }
  if (full < tiles) {
    for (std::size_t t2 = 0; t2 < kk; ++t2) {
      float* o = dst + (full * tile_rows + t2) * kW;
      const float* s = src + t2 * stride + full * kW;
      for (std::size_t c = 0; c < kW; ++c) o[c] = c < rest ? s[c] : 0.0f;
    }
  }
}

// The lhs side: tiles of kTileRows values (one row tile's values per t).
inline void LhsTPackLhs(float* HWY_RESTRICT dst, const float* HWY_RESTRICT src, std::size_t stride,
                        std::size_t width, std::size_t kk, std::size_t tile_rows) {
  LhsTPack<kTileRows>(dst, src, stride, width, kk, tile_rows);
}

// The rhs side: tiles of LhsTTileCols() values (one column tile's per t).
inline void LhsTPackRhs(float* HWY_RESTRICT dst, const float* HWY_RESTRICT src, std::size_t stride,
                        std::size_t width, std::size_t kk, std::size_t tile_rows) {
  if constexpr (kHasHalfWidth)
    if (!TilesAtFullWidth())
      return LhsTPack<kHalfTileVecs * hn::MaxLanes(HalfTag())>(dst, src, stride, width, kk, tile_rows);
  LhsTPack<kTileVecs * hn::MaxLanes(FullTag())>(dst, src, stride, width, kk, tile_rows);
}

}  // namespace qn::tensor::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
