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
#include <cstring>
#include <vector>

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
inline void LhsTBlock(float* HWY_RESTRICT out, std::size_t n, const float* HWY_RESTRICT a, std::size_t a_stride,
                      std::size_t a_tile_stride, std::size_t tiles, const float* HWY_RESTRICT b, std::size_t b_stride,
                      std::size_t col_tiles, std::size_t k, float factor, bool resume, bool finish) {
    const std::size_t w = 2 * hn::Lanes(hn::ScalableTag<float>());
    // Column tiles outside: the k x 2N values of one column tile stay in the
    // first-level cache while the row tiles pass over them. Rows of b lie a
    // power of two apart in a wide block and fall into a few cache sets, so
    // a column tile read by several row tiles is first copied to k x 2N
    // contiguous values (values move only).
    const bool copy = tiles > 1 && b_stride != w;
    thread_local std::vector<float> b_tile;
    if (copy && b_tile.size() < k * w) b_tile.resize(k * w);
    float* const buf = b_tile.data();
    // A single row tile reads b in place, once: it prefetches.
    const auto run = tiles == 1 ? &LhsTColumnTile<true> : &LhsTColumnTile<false>;
    for (std::size_t ct = 0; ct < col_tiles; ++ct) {
        const float* bt = b + ct * w;
        if (copy) {
            for (std::size_t t = 0; t < k; ++t) std::memcpy(buf + t * w, bt + t * b_stride, w * sizeof(float));
            bt = buf;
        }
        run(out + ct * w, n, a, a_stride, a_tile_stride, tiles, bt, copy ? w : b_stride, k, factor, resume, finish);
    }
}

}  // namespace qn::tensor::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
