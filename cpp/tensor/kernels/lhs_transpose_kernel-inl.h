// Register tiles of the transposed-left product, one copy per vector target
// (included once per target by lhs_transpose_kernel.cpp).
//
// A tile holds the running sums of 4 output rows x 2 vectors of columns. For
// every t of a stretch it adds a[t][r] x b[t][c]: a multiply, then an add,
// each rounded (never fused), so every sum walks t in ascending order on
// every target and the lane count only decides how many columns advance
// together.
#if defined(QN_TENSOR_LHS_TRANSPOSE_KERNEL_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_TENSOR_LHS_TRANSPOSE_KERNEL_INL_H_
#undef QN_TENSOR_LHS_TRANSPOSE_KERNEL_INL_H_
#else
#define QN_TENSOR_LHS_TRANSPOSE_KERNEL_INL_H_
#endif

#include <cstddef>

#include "hwy/cache_control.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace qn::tensor::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Columns of one register tile on this target.
inline std::size_t LhsTTileCols() { return 2 * hn::Lanes(hn::ScalableTag<float>()); }

// One column tile over `tiles` row tiles: b holds the tile's 2N columns of
// each t at b + t x b_stride. kPrefetch asks early for the values of b 32
// steps ahead, for a b read once in place from the outer caches.
template <bool kPrefetch>
inline void LhsTColumnTile(float* HWY_RESTRICT out, std::size_t n, const float* HWY_RESTRICT a,
                           std::size_t a_stride, std::size_t a_tile_stride, std::size_t tiles,
                           const float* HWY_RESTRICT bt, std::size_t b_stride, std::size_t k, float factor, bool resume,
                           bool finish) {
    const hn::ScalableTag<float> d;
    using V = hn::Vec<decltype(d)>;
    const std::size_t N = hn::Lanes(d);
    const V f = hn::Set(d, factor);
    for (std::size_t tile = 0; tile < tiles; ++tile) {
        const float* at = a + tile * a_tile_stride;
        float* o = out + tile * 4 * n;
        V c00 = hn::Zero(d), c01 = hn::Zero(d), c10 = hn::Zero(d), c11 = hn::Zero(d);
        V c20 = hn::Zero(d), c21 = hn::Zero(d), c30 = hn::Zero(d), c31 = hn::Zero(d);
        if (resume) {
            c00 = hn::LoadU(d, o), c01 = hn::LoadU(d, o + N);
            c10 = hn::LoadU(d, o + n), c11 = hn::LoadU(d, o + n + N);
            c20 = hn::LoadU(d, o + 2 * n), c21 = hn::LoadU(d, o + 2 * n + N);
            c30 = hn::LoadU(d, o + 3 * n), c31 = hn::LoadU(d, o + 3 * n + N);
        }
        for (std::size_t t = 0; t < k; ++t) {
            const V b0 = hn::LoadU(d, bt + t * b_stride), b1 = hn::LoadU(d, bt + t * b_stride + N);
            const float* ar = at + t * a_stride;
            // A hint only: an address past the end is never read.
            if constexpr (kPrefetch) hwy::Prefetch(bt + (t + 32) * b_stride);
            const V a0 = hn::Set(d, ar[0]), a1 = hn::Set(d, ar[1]), a2 = hn::Set(d, ar[2]), a3 = hn::Set(d, ar[3]);
            c00 = hn::Add(c00, hn::Mul(a0, b0));
            c01 = hn::Add(c01, hn::Mul(a0, b1));
            c10 = hn::Add(c10, hn::Mul(a1, b0));
            c11 = hn::Add(c11, hn::Mul(a1, b1));
            c20 = hn::Add(c20, hn::Mul(a2, b0));
            c21 = hn::Add(c21, hn::Mul(a2, b1));
            c30 = hn::Add(c30, hn::Mul(a3, b0));
            c31 = hn::Add(c31, hn::Mul(a3, b1));
        }
        if (finish) {
            c00 = hn::Mul(c00, f), c01 = hn::Mul(c01, f), c10 = hn::Mul(c10, f), c11 = hn::Mul(c11, f);
            c20 = hn::Mul(c20, f), c21 = hn::Mul(c21, f), c30 = hn::Mul(c30, f), c31 = hn::Mul(c31, f);
        }
        hn::StoreU(c00, d, o), hn::StoreU(c01, d, o + N);
        hn::StoreU(c10, d, o + n), hn::StoreU(c11, d, o + n + N);
        hn::StoreU(c20, d, o + 2 * n), hn::StoreU(c21, d, o + 2 * n + N);
        hn::StoreU(c30, d, o + 3 * n), hn::StoreU(c31, d, o + 3 * n + N);
    }
}

// The full tiles of one block (the contract of lhs_t_block): `tiles` row
// tiles of 4 output rows at out + tile x 4n by `col_tiles` column tiles.
// Column tiles outside: the k x 2N values of one column tile stay in the
// first-level cache while the row tiles pass over them.
inline void LhsTBlock(float* HWY_RESTRICT out, std::size_t n, const float* HWY_RESTRICT a, std::size_t a_stride,
                      std::size_t a_tile_stride, std::size_t tiles, const float* HWY_RESTRICT b, std::size_t b_stride,
                      std::size_t b_tile_stride, std::size_t col_tiles, std::size_t k, float factor, bool resume,
                      bool finish) {
    const std::size_t w = 2 * hn::Lanes(hn::ScalableTag<float>());
    // A single row tile reads b once: it prefetches.
    const auto run = tiles == 1 ? &LhsTColumnTile<true> : &LhsTColumnTile<false>;
    for (std::size_t ct = 0; ct < col_tiles; ++ct)
        run(out + ct * w, n, a, a_stride, a_tile_stride, tiles, b + ct * b_tile_stride, b_stride, k, factor, resume,
            finish);
}

// Copies kk rows of a matrix (row stride `stride`) tile by tile: the w
// values of tile j in row t go to dst + (j x kk + t) x w, so each tile's
// values lie contiguous over t. Four rows at a time: each destination tile
// receives 4w consecutive values at once (whole cache lines for w >= 4)
// while the four source rows are read front to back. Values move only.
template <class D>
inline void LhsTPack(D d, float* HWY_RESTRICT dst, const float* HWY_RESTRICT src, std::size_t stride,
                     std::size_t tiles, std::size_t kk, std::size_t w) {
    const std::size_t L = hn::Lanes(d);
    auto copy = [&](float* HWY_RESTRICT to, const float* HWY_RESTRICT from) {
        for (std::size_t c = 0; c < w; c += L) hn::StoreU(hn::LoadU(d, from + c), d, to + c);
    };
    std::size_t t = 0;
    for (; t + 4 <= kk; t += 4) {
        const float* s = src + t * stride;
        for (std::size_t j = 0; j < tiles; ++j) {
            float* o = dst + (j * kk + t) * w;
            for (std::size_t r = 0; r < 4; ++r) copy(o + r * w, s + r * stride + j * w);
        }
    }
    for (; t < kk; ++t)
        for (std::size_t j = 0; j < tiles; ++j) copy(dst + (j * kk + t) * w, src + t * stride + j * w);
}

// The lhs side: tiles of 4 values (one row tile's values per t).
inline void LhsTPackLhs(float* HWY_RESTRICT dst, const float* HWY_RESTRICT src, std::size_t stride,
                        std::size_t tiles, std::size_t kk) {
    LhsTPack(hn::CappedTag<float, 4>(), dst, src, stride, tiles, kk, 4);
}

// The rhs side: tiles of LhsTTileCols() values (one column tile's per t).
inline void LhsTPackRhs(float* HWY_RESTRICT dst, const float* HWY_RESTRICT src, std::size_t stride,
                        std::size_t tiles, std::size_t kk) {
    LhsTPack(hn::ScalableTag<float>(), dst, src, stride, tiles, kk, LhsTTileCols());
}

}  // namespace qn::tensor::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
