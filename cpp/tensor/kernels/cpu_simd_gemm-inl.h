// The SIMD matrix-multiply engine, one copy per vector target (included once
// per target by cpu_simd_gemm.cpp).
//
// Arithmetic: each destination value starts at 0 (first depth block) or at
// its stored partial sum (later depth blocks) and receives, for k ascending,
// acc = acc + (a_k * b_k): a rounded product, then a rounded sum (Mul, then
// Add; never MulAdd). No reassociation either, so the result is the plain
// ascending-k sum whatever the target, tile, blocking or thread count.
//
// Blocking: a task owns a block of rows and a group of column panels. For
// each depth block it runs every row tile of the block against one
// right-operand micro-panel (kc x NR values) before moving to the next
// panel. A task whose panels span many columns packs its rows of the left
// operand into micro-panels (for each k the tile's rows side by side);
// otherwise the row tiles read it in place (each k broadcasts one value of
// each of the tile's rows). The tiles at the last rows and columns run with
// only the rows and vectors they hold. Long depth blocks keep the passes over the output (a load and a
// store of every sum per block) few; the task's rows of the left operand
// (rows x kc values) stay in the second-level cache while its panels pass.
#if defined(QN_TENSOR_CPU_SIMD_GEMM_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_TENSOR_CPU_SIMD_GEMM_INL_H_
#undef QN_TENSOR_CPU_SIMD_GEMM_INL_H_
#else
#define QN_TENSOR_CPU_SIMD_GEMM_INL_H_
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "hwy/cache_control.h"
#include "hwy/highway.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/kernels/line_aligned.h"
#include "tensor/kernels/tile_width-inl.h"
#include "tensor/kernels/transpose_tile-inl.h"

HWY_BEFORE_NAMESPACE();
namespace qn::tensor::detail::HWY_NAMESPACE {
// Internal to each file that includes it: a test's unoptimised copy never
// stands in for the library's.
namespace {
namespace hn = hwy::HWY_NAMESPACE;

// Vector registers of this target: the register tiles are sized from it.
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
inline constexpr int kVectorRegisters = 32;
#else
inline constexpr int kVectorRegisters = 16;
#endif

// A register tile: kRows rows x kVectors vectors of columns. Per k it holds
// kRows x kVectors sums, kVectors values of the right operand, one broadcast
// left value (with 16-lane vectors the multiplies load it themselves,
// MulBroadcast) and one product: with 32 registers 6 x 4 (24 sums, 30 in all)
// and 8 x 3 (29), with 16 registers 6 x 2 (16) and 4 x 3 (17: the
// compiler reads one of the three right vectors from memory in its
// multiplies, and the tile never copies a panel as it reads it).
// Kernel 0 has a narrow form too, 12 x 2 (28) with 32 registers, for
// outputs that 4-vector panels would pad by more than an eighth (32 columns
// of 64, say), and for products that run alone on one thread (not inside a
// pool task): there it reads half the right operand's bytes per multiply
// and ran 4-8 % faster than 6 x 4 on an Ice Lake-SP core, as fast on a
// Zen 5. With several threads it is 15-30 % slower on eight cores of a
// Zen 5 (products of 1024 to 4096), so it is not the main one.
struct Tile {
    int rows, vectors;
};
inline constexpr Tile kTile0 = kVectorRegisters >= 32 ? Tile{6, 4} : Tile{6, 2};
inline constexpr Tile kTile0Narrow = kVectorRegisters >= 32 ? Tile{12, 2} : kTile0;
inline constexpr Tile kTile1 = kVectorRegisters >= 32 ? Tile{8, 3} : Tile{4, 3};

// Lanes of a vector; fixed on every target this engine is built for.
inline constexpr std::size_t kLanes = hn::MaxLanes(hn::ScalableTag<float>());

// Half-width tiles (tile_width-inl.h): kernel 0 runs 8 x 3 (24 sums, 29
// registers), kernel 1 6 x 2.
inline constexpr Tile kHalfTile0{8, 3};
inline constexpr Tile kHalfTile1{6, 2};

// acc[MR][NV] (+)= A micro-panel x B micro-panel (the NR values of depth k
// start at bp + k * ldb). The A micro-panel is read in place from MR rows
// lda values apart (kInPlace: value (i, k) at ap[i * lda + k]) or packed
// k-major kPackRows rows wide (value (i, k) at ap[k * kPackRows + i]; a tile
// at the last rows reads the first MR rows of a wider packing). With
// `trace`, returns whether some stored value is NaN or infinite (from the
// registers, before the store); otherwise false.
// With kCopy, the B values are also stored k-major into b_copy (value (k, j)
// at b_copy[k * NR + j]): the call that first reads a panel in place leaves
// the copy its later row tiles read, without a pass of its own; it
// prefetches the rows kCopyAhead depths ahead (they lie a row of B apart,
// which the hardware prefetchers follow poorly).
inline constexpr std::size_t kCopyAhead = 16;
template <class D, int MR, int NV, bool kCopy, bool kInPlace, int kPackRows = MR>
HWY_ATTR HWY_NOINLINE bool MicroTile(const float* HWY_RESTRICT ap, std::size_t lda, const float* HWY_RESTRICT bp,
                                     std::size_t ldb, std::size_t kc, float* HWY_RESTRICT c, std::size_t ldc,
                                     bool load_c, bool trace, float* HWY_RESTRICT b_copy) {
    const D d;
    using V = hn::Vec<D>;
    const std::size_t N = hn::Lanes(d);
    V acc[MR][NV];
    if (load_c) {
#pragma GCC unroll 16
        for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) acc[i][v] = hn::LoadU(d, c + i * ldc + v * N);
    } else {
#pragma GCC unroll 16
        for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) acc[i][v] = hn::Zero(d);
    }
    // In place, the rows are addressed in groups of kGroup from one base
    // each, with the same offsets: few address registers.
    constexpr int kGroup = 4;
    const float* HWY_RESTRICT rows[(MR + kGroup - 1) / kGroup];
#pragma GCC unroll 4
    for (int g = 0; g < (MR + kGroup - 1) / kGroup; ++g) rows[g] = ap + g * kGroup * lda;
    for (std::size_t k = 0; k < kc; ++k) {
        V b[NV];
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) b[v] = hn::LoadU(d, bp + v * N);
        if constexpr (kCopy) {
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) hwy::Prefetch(bp + kCopyAhead * ldb + v * N);
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) hn::StoreU(b[v], d, b_copy + v * N);
            b_copy += NV * N;
        }
#pragma GCC unroll 16
        for (int i = 0; i < MR; ++i) {
            const float* const a = kInPlace ? &rows[i / kGroup][(i % kGroup) * lda + k] : &ap[k * kPackRows + i];
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) acc[i][v] = hn::Add(acc[i][v], MulBroadcast(d, a, b[v]));
        }
        bp += ldb;
    }
#pragma GCC unroll 16
    for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) hn::StoreU(acc[i][v], d, c + i * ldc + v * N);
    if (!trace) return false;
    auto bad = hn::Not(hn::IsFinite(acc[0][0]));
#pragma GCC unroll 16
    for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) bad = hn::Or(bad, hn::Not(hn::IsFinite(acc[i][v])));
    return !hn::AllFalse(d, bad);
}

// The tiles at a product's edges: a last row tile of fewer than MR rows, a
// last panel of fewer than NV vectors of columns (and their corner) run a
// tile of exactly that many rows and vectors, the same arithmetic per sum,
// rather than the whole tile whose padding sums are thrown away (64 rows in
// 12-row tiles computed 72; 16 columns in 2-vector panels computed 32). In
// place, or from the first rows of an MR-wide packing. They never copy a
// panel: the copying call is a task's first row tile of several, on a whole
// panel.
using TileFn = bool (*)(const float*, std::size_t, const float*, std::size_t, std::size_t, float*, std::size_t, bool,
                        bool, float*);
template <class D, int MR, int NV, std::size_t... T>
TileFn EdgeTile(std::size_t height, std::size_t vectors, bool in_place, std::index_sequence<T...>) {
    static constexpr TileFn in_place_tiles[] = {
        &MicroTile<D, static_cast<int>(T) / NV + 1, static_cast<int>(T) % NV + 1, false, true, MR>...};
    static constexpr TileFn packed_tiles[] = {
        &MicroTile<D, static_cast<int>(T) / NV + 1, static_cast<int>(T) % NV + 1, false, false, MR>...};
    return (in_place ? in_place_tiles : packed_tiles)[(height - 1) * NV + vectors - 1];
}
template <class D, int MR, int NV>
TileFn EdgeTile(std::size_t height, std::size_t vectors, bool in_place) {
    return EdgeTile<D, MR, NV>(height, vectors, in_place, std::make_index_sequence<MR * NV>());
}

// Row-major index of the first NaN or infinite value of an h x w block at
// (r0, c0) of c, or kNone.
inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);
inline std::size_t FirstNonFiniteIn(const float* c, std::size_t ldc, std::size_t r0, std::size_t c0, std::size_t h,
                                    std::size_t w) {
    for (std::size_t i = 0; i < h; ++i) {
        const float* row = c + (r0 + i) * ldc + c0;
        for (std::size_t j = 0; j < w; ++j) {
            const unsigned bits = __builtin_bit_cast(unsigned, row[j]) & 0x7fffffffu;
            if (bits >= 0x7f800000u) return (r0 + i) * ldc + c0 + j;
        }
    }
    return kNone;
}

// Longest depth block. The B micro-panel of a block (kc x NR values) then
// lives in the second-level cache, the tile's rows of the left operand
// (MR x kc) in the first.
inline constexpr std::size_t kDepthBlockMax = 512;

// Columns a task's panels must span for it to pack its rows of the left
// operand (once per depth block), on one thread, where a row's length is a
// multiple of 4 KiB: the MR rows' lines then all fall into one set of the
// first-level cache and compete for its ways, and over that many panels the
// copy costs less. Rows of other lengths spread over two or more sets and are
// read in place: there the copy cost 1-5 % on an Ice Lake-SP core (products
// of 64 to 640 rows, depths 512 to 768, 512 to 1024 columns, every 16-lane
// tile). With several threads, reading in place measured as fast or faster
// whatever the length.
inline constexpr std::size_t kPackLeftCols = 512;
inline constexpr std::size_t kAliasedRowBytes = 4096;

// Rows per task on one thread: the task's slice of the left operand (rows x
// depth block) stays in the second-level cache while its panels pass.
inline constexpr std::size_t kSerialRows = 384;

// The depth blocks split `inner` evenly.
inline std::size_t DepthBlock(std::size_t inner) {
    const std::size_t blocks = (inner + kDepthBlockMax - 1) / kDepthBlockMax;
    return (inner + blocks - 1) / blocks;
}

// Copies the kc x MR k-major micro-panels of row tiles [mb0, mb1) (depth
// k0 .. k0 + kc) into dst, tile after tile; rows past the end are zero.
template <int MR>
inline void PackLeft(float* HWY_RESTRICT dst, const float* a, std::size_t rows, std::size_t inner, std::size_t mb0,
                     std::size_t mb1, std::size_t k0, std::size_t kc) {
    for (std::size_t mb = mb0; mb < mb1; ++mb, dst += kc * MR) {
        const float* src = a + mb * MR * inner + k0;
        if ((mb + 1) * MR <= rows) {
            // In 4 x 4 tiles (rows x depths), the rows past a multiple of 4
            // and the last depths value by value.
            namespace tt = tensor::HWY_NAMESPACE;
            std::size_t k4 = 0;
#if HWY_TARGET != HWY_SCALAR
            constexpr std::size_t kRows4 = MR / 4 * 4;
            k4 = kc / 4 * 4;
            for (std::size_t k = 0; k < k4; k += 4) {
#pragma GCC unroll 4
                for (std::size_t i = 0; i < kRows4; i += 4) tt::Transpose4(src, inner, dst, MR, i, k);
                if constexpr (kRows4 < MR) tt::TransposeScalar(src, inner, dst, MR, kRows4, MR, k, k + 4);
            }
#endif
            tt::TransposeScalar(src, inner, dst, MR, 0, MR, k4, kc);
            continue;
        }
        for (int i = 0; i < MR; ++i) {
            const bool live = mb * MR + i < rows;
            for (std::size_t k = 0; k < kc; ++k) dst[k * MR + i] = live ? src[i * inner + k] : 0.0f;
        }
    }
}

// Copies the kc x NR k-major micro-panel of columns c0 .. c0 + NR (depth
// k0 .. k0 + kc) into dst; columns past the end are zero.
template <std::size_t nr>
inline void PackRight(float* HWY_RESTRICT dst, const float* b, bool b_col_major, std::size_t inner, std::size_t cols,
                      std::size_t c0, std::size_t k0, std::size_t kc) {
    const std::size_t width = std::min(nr, cols - c0);
    if (!b_col_major) {
        const float* src = b + k0 * cols + c0;
        if (width == nr) {  // a fixed-size copy per row, in vector moves
            for (std::size_t k = 0; k < kc; ++k) std::memcpy(dst + k * nr, src + k * cols, nr * sizeof(float));
            return;
        }
        for (std::size_t k = 0; k < kc; ++k) {
            std::memcpy(dst + k * nr, src + k * cols, width * sizeof(float));
            for (std::size_t j = width; j < nr; ++j) dst[k * nr + j] = 0.0f;
        }
        return;
    }
    for (std::size_t j = 0; j < nr; ++j) {
        if (j < width) {
            const float* src = b + (c0 + j) * inner + k0;
            for (std::size_t k = 0; k < kc; ++k) dst[k * nr + j] = src[k];
        } else {
            for (std::size_t k = 0; k < kc; ++k) dst[k * nr + j] = 0.0f;
        }
    }
}

// Largest right operand (inner x cols values) whose panels the first row
// tile's call copies while it reads them in place. Up to about the size of
// a core's second-level cache the in-place reads are cheap; beyond it they
// stall the multiplies more than a separate copying pass costs.
inline constexpr std::size_t kFuseCopyMax = std::size_t{1} << 19;

// Row tiles and panels per task.
struct TaskGrid {
    std::size_t row_blocks, panels;
};

// Picks the task grid with the least estimated time on `threads` threads, in
// cycles: each task multiplies (`lanes` multiply-adds per cycle), copies its
// panels and reads its rows (about 0.3 cycle per value each, mostly from the
// shared cache); threads take tasks in turns, and the last turn waits on
// average half a task more for threads that started late. A split also pays
// the pool's start and join. Tasks hold at most `max_rows` rows.
inline TaskGrid ChooseGrid(std::size_t m_blocks, std::size_t panels, std::size_t mr, std::size_t nr,
                           std::size_t inner, std::size_t threads, std::size_t lanes, std::size_t max_rows) {
    constexpr double pack_cost = 0.3;
    constexpr double a_cost = 0.3;
    constexpr double fork_cost = 20000.0;
    constexpr double task_cost = 1000.0;
    constexpr double tail = 0.5;
    auto ceil_div = [](std::size_t x, std::size_t y) { return (x + y - 1) / y; };
    // The distinct block counts per task (at most `largest`) that splitting n
    // blocks into up to max_split parts, or more when `largest` asks for
    // more, gives; largest first.
    const std::size_t max_split = std::min<std::size_t>(8 * threads, 256);
    auto sizes = [&](std::size_t n, std::size_t largest) {
        std::vector<std::size_t> out;
        const std::size_t fewest = ceil_div(n, largest);
        for (std::size_t parts = fewest; parts <= std::max(fewest, std::min(n, max_split)); ++parts) {
            const std::size_t size = ceil_div(n, parts);
            if (out.empty() || size != out.back()) out.push_back(size);
        }
        return out;
    };
    const std::vector<std::size_t> row_sizes = sizes(m_blocks, std::max<std::size_t>(1, max_rows / mr));
    const std::vector<std::size_t> panel_sizes = sizes(panels, panels);
    TaskGrid best{row_sizes.front(), panels};
    double best_time = -1.0;
    const double k = static_cast<double>(inner);
    for (std::size_t rb : row_sizes) {
        for (std::size_t pg : panel_sizes) {
            const std::size_t tasks = ceil_div(m_blocks, rb) * ceil_div(panels, pg);
            const double rows = static_cast<double>(rb * mr), cols = static_cast<double>(pg * nr);
            const double one = rows * cols * k / static_cast<double>(lanes) + pack_cost * cols * k +
                               a_cost * rows * k + task_cost;
            const double turns = static_cast<double>(ceil_div(tasks, threads));
            const double time = tasks == 1 ? one : (turns + tail) * one + fork_cost;
            if (best_time < 0.0 || time < best_time) {
                best_time = time;
                best = TaskGrid{rb, pg};
            }
        }
    }
    return best;
}

template <class D, int MR, int NV>
void GemmTiled(float* c, const float* a, const float* b, bool b_col_major, std::size_t rows, std::size_t inner,
               std::size_t cols, bool parallel, std::size_t threads, std::size_t* first_non_finite) {
    constexpr std::size_t kTileLanes = hn::MaxLanes(D());
    constexpr std::size_t NR = NV * kTileLanes;
    // The copying call holds every right vector of a depth step in registers
    // (they are stored too): a tile with no register to spare copies its
    // panels in a pass of their own instead of keeping a sum on the stack.
    constexpr bool kFusedCopyFits = MR * NV + NV + 2 <= kVectorRegisters;
    const std::size_t kc_full = DepthBlock(inner);
    const std::size_t k_blocks = (inner + kc_full - 1) / kc_full;
    const std::size_t panels = (cols + NR - 1) / NR;
    const std::size_t m_blocks = (rows + MR - 1) / MR;
    const std::size_t max_rows = std::max<std::size_t>(MR, kSerialRows);

    // Work split into tasks of row tiles x panels, in one parallel phase on
    // the shared pool. A task reads the left operand in place or packed (see
    // kPackLeftCols) and the right operand's panels as copies (one copy
    // serves all the task's row tiles), made by the task itself into a buffer
    // of its thread or shared between row groups.
    TaskGrid grid{std::max<std::size_t>(1, max_rows / MR), panels};
    if (parallel && threads > 1) {
        // Repeated products of one shape (layers, training loops) reuse the
        // last choice of this thread.
        struct LastGrid {
            std::size_t m_blocks = 0, panels = 0, inner = 0, threads = 0;
            TaskGrid grid{1, 1};
        };
        thread_local LastGrid last;
        if (last.m_blocks != m_blocks || last.panels != panels || last.inner != inner || last.threads != threads)
            last = LastGrid{m_blocks,
                            panels,
                            inner,
                            threads,
                            ChooseGrid(m_blocks, panels, MR, NR, inner, threads, kTileLanes, max_rows)};
        grid = last.grid;
    }
    const std::size_t rb = std::min(grid.row_blocks, m_blocks), pg = std::min(grid.panels, panels);
    const bool serial = !(parallel && threads > 1);
    const std::size_t row_tasks = (m_blocks + rb - 1) / rb, col_tasks = (panels + pg - 1) / pg;
    const bool aliased_rows = inner * sizeof(float) % kAliasedRowBytes == 0;

    // With first_non_finite, the last depth pass also finds each task's
    // first non-finite value (row-major order) while its tiles are in cache;
    // the earliest over all tasks is the output's first.
    std::vector<std::size_t> task_bad;
    // When several row groups read the same panels of a large operand, the
    // first task to reach a panel copies it into a buffer shared by the call;
    // a task that finds it being copied makes its own copy instead of
    // waiting. On one thread too: the later row groups then read each panel
    // as one contiguous run instead of copying it again from rows of the
    // operand a whole row apart. A small operand stays in every core's cache,
    // so each task copies its own panels as it reads them: a shared copy,
    // just written by another core, would have to travel between the cores
    // at every call.
    const bool small_rhs = !b_col_major && inner * cols <= kFuseCopyMax;
    const bool share = row_tasks > 1 && !small_rhs;
    thread_local std::vector<float> shared_tls;
    std::unique_ptr<std::atomic<unsigned char>[]> panel_state;
    float* shared = nullptr;
    if (share) {
        shared = line_aligned(shared_tls, k_blocks * panels * kc_full * NR);
        panel_state.reset(new std::atomic<unsigned char>[k_blocks * panels]());
    }
    auto run_task = [&](std::size_t task) {
        // Consecutive tasks share a panel group, so threads starting at
        // different tasks start on different panels.
        const std::size_t ct = task / row_tasks;
        const std::size_t rt = task % row_tasks;
        const std::size_t mb0 = rt * rb, mb1 = std::min(m_blocks, mb0 + rb);
        const std::size_t p0 = ct * pg, p1 = std::min(panels, p0 + pg);
        thread_local std::vector<float> a_tls, b_tls;
        float* a_pack = line_aligned(a_tls, rb * MR * kc_full);
        float* b_pack = line_aligned(b_tls, kc_full * NR);
        alignas(64) float edge[MR * NR] = {};
        std::size_t bad = kNone;
        for (std::size_t kb = 0; kb < k_blocks; ++kb) {
            const std::size_t k0 = kb * kc_full;
            const std::size_t kc = std::min(kc_full, inner - k0);
            const bool trace = first_non_finite && kb + 1 == k_blocks;
            const bool pack_all = serial && aliased_rows && (p1 - p0) * NR >= kPackLeftCols;
            if (pack_all) PackLeft<MR>(a_pack, a, rows, inner, mb0, mb1, k0, kc);
            for (std::size_t p = p0; p < p1; ++p) {
                const std::size_t c0 = p * NR;
                const std::size_t width = std::min(NR, cols - c0);
                const std::size_t vectors = (width + kTileLanes - 1) / kTileLanes;
                // A whole panel of a row-major operand can be read in place:
                // one that serves a single row tile is only read in place.
                // Otherwise the panel is copied, for a small operand by the
                // first row tile's call as it reads the panel in place, else
                // by a copying pass first.
                const bool whole = !b_col_major && width == NR;
                const bool fuse = whole && small_rhs && kFusedCopyFits;
                const float* const b_at = b + k0 * cols + c0;
                const float* bp = b_pack;
                std::size_t ldb_p = NR;
                float* copy_to = nullptr;
                std::atomic<unsigned char>* publish = nullptr;
                if (whole && mb1 - mb0 == 1) {
                    bp = b_at;
                    ldb_p = cols;
                } else {
                    float* dst = b_pack;
                    bool copy = true;
                    if (share) {
                        std::atomic<unsigned char>& state = panel_state[kb * panels + p];
                        float* slot = shared + (kb * panels + p) * kc_full * NR;
                        unsigned char seen = state.load(std::memory_order_acquire);
                        if (seen == 0 && state.compare_exchange_strong(seen, 1, std::memory_order_acquire)) {
                            dst = slot;
                            publish = &state;
                        } else if (seen == 2) {
                            bp = slot;
                            copy = false;
                        }
                    }
                    if (copy) {
                        bp = dst;
                        if (fuse) {
                            copy_to = dst;
                        } else {
                            PackRight<NR>(dst, b, b_col_major, inner, cols, c0, k0, kc);
                            if (publish) publish->store(2, std::memory_order_release);
                            publish = nullptr;
                        }
                    }
                }
                for (std::size_t mb = mb0; mb < mb1; ++mb) {
                    const std::size_t r0 = mb * MR;
                    const bool in_place = !pack_all;
                    const float* ap = in_place ? a + r0 * inner + k0 : a_pack + (mb - mb0) * MR * kc;
                    const std::size_t height = std::min<std::size_t>(MR, rows - r0);
                    const float* bk = copy_to ? b_at : bp;
                    const std::size_t ldb = copy_to ? cols : ldb_p;
                    float* ct_ptr = c + r0 * cols + c0;
                    auto kernel = [&](float* dst, std::size_t ldc, bool tr) {
                        if (height < MR || vectors < NV)
                            return EdgeTile<D, MR, NV>(height, vectors, in_place)(ap, inner, bk, ldb, kc, dst, ldc,
                                                                                  kb > 0, tr, nullptr);
                        if constexpr (kFusedCopyFits)
                            if (copy_to)
                                return in_place ? MicroTile<D, MR, NV, true, true>(ap, inner, bk, ldb, kc, dst, ldc,
                                                                                kb > 0, tr, copy_to)
                                                : MicroTile<D, MR, NV, true, false>(ap, 0, bk, ldb, kc, dst, ldc,
                                                                                 kb > 0, tr, copy_to);
                        return in_place
                                   ? MicroTile<D, MR, NV, false, true>(ap, inner, bk, ldb, kc, dst, ldc, kb > 0, tr,
                                                                    nullptr)
                                   : MicroTile<D, MR, NV, false, false>(ap, 0, bk, ldb, kc, dst, ldc, kb > 0, tr,
                                                                     nullptr);
                    };
                    // The next tile's sums (the next row tile of the panel,
                    // else the first of the next panel) are fetched while
                    // this one multiplies: they were last touched a whole
                    // depth block ago, or never.
                    const std::size_t next_mb = mb + 1 < mb1 ? mb + 1 : mb0;
                    const std::size_t next_p = mb + 1 < mb1 ? p : p + 1;
                    if (next_p < p1 && (next_mb + 1) * MR <= rows && (next_p + 1) * NR <= cols) {
                        const float* next = c + next_mb * MR * cols + next_p * NR;
#pragma GCC unroll 16
                        for (int i = 0; i < MR; ++i)
                            for (std::size_t j = 0; j < NR; j += kLineFloats) hwy::Prefetch(next + i * cols + j);
                    }
                    bool flagged;
                    if (width == vectors * kTileLanes) {
                        flagged = kernel(ct_ptr, cols, trace);
                    } else {
                        // A panel that ends inside a vector, through a local buffer: same
                        // order of operations. Lanes past its end compute values that are
                        // never stored.
                        if (kb > 0)
                            for (std::size_t i = 0; i < height; ++i)
                                std::memcpy(edge + i * NR, ct_ptr + i * cols, width * sizeof(float));
                        kernel(edge, NR, false);
                        for (std::size_t i = 0; i < height; ++i)
                            std::memcpy(ct_ptr + i * cols, edge + i * NR, width * sizeof(float));
                        flagged = trace;  // padding lanes may hold NaN: scan the stored part
                    }
                    if (copy_to) {
                        copy_to = nullptr;
                        if (publish) publish->store(2, std::memory_order_release);
                        publish = nullptr;
                    }
                    if (flagged) bad = std::min(bad, FirstNonFiniteIn(c, cols, r0, c0, height, width));
                }
            }
        }
        if (first_non_finite) task_bad[task] = bad;
    };
    const std::size_t tasks = row_tasks * col_tasks;
    if (first_non_finite) task_bad.assign(tasks, kNone);
    if (parallel && threads > 1 && tasks > 1) {
        for_each_chunk(tasks, 1, 0, [&](std::size_t t0, std::size_t t1) {
            for (std::size_t t = t0; t < t1; ++t) run_task(t);
        });
    } else {
        for (std::size_t t = 0; t < tasks; ++t) run_task(t);
    }
    if (first_non_finite) *first_non_finite = *std::min_element(task_bad.begin(), task_bad.end());
    if (shared_tls.size() > (std::size_t{1} << 24)) {  // do not keep more than 64 MiB per thread
        shared_tls.clear();
        shared_tls.shrink_to_fit();
    }
}

// Whether kernel 0 runs its narrow tile on `cols` output columns: for a
// product that runs `alone` on one thread, or where the main tile's panels
// would pad the columns by more than an eighth and the narrow tile's by less.
inline bool NarrowTileFor(std::size_t cols, bool alone) {
    if constexpr (kTile0Narrow.vectors == kTile0.vectors) {
        (void)cols;
        (void)alone;
        return false;
    } else {
        if (alone) return true;
        auto padding = [cols](std::size_t width) { return (cols + width - 1) / width * width - cols; };
        const std::size_t wide = padding(kTile0.vectors * kLanes);
        return 8 * wide > cols && padding(kTile0Narrow.vectors * kLanes) < wide;
    }
}

// Whether a product on `threads` threads runs alone on one core: on one
// thread and not inside a task of the pool, whose other threads may be
// running products of their own.
inline bool RunsAlone(std::size_t threads) { return threads == 1 && !in_pool_chunk(); }

// Seconds per multiply-add of tile MR x NV of D on a packed problem that
// stays in the first-level cache, over about 2^22 of them; at least
// `warm_up` seconds of calls go first.
template <class D, int MR, int NV>
double TileSecondsPerMac(double warm_up) {
    constexpr std::size_t kc = 64, nr = NV * hn::MaxLanes(D());
    constexpr std::size_t macs = MR * nr * kc, calls = (std::size_t{1} << 22) / macs;
    alignas(64) float buffer[MR * kc + kc * nr + MR * nr];
    std::fill(std::begin(buffer), std::end(buffer), 1.0f);
    float* const a = buffer;
    float* const b = a + MR * kc;
    float* const c = b + kc * nr;
    using Clock = std::chrono::steady_clock;
    const auto warm_end = Clock::now() + std::chrono::duration<double>(warm_up);
    while (Clock::now() < warm_end)
        for (std::size_t call = 0; call < calls / 8; ++call)
            MicroTile<D, MR, NV, false, false>(a, 0, b, nr, kc, c, nr, false, false, nullptr);
    const auto start = Clock::now();
    for (std::size_t call = 0; call < calls; ++call)
        MicroTile<D, MR, NV, false, false>(a, 0, b, nr, kc, c, nr, false, false, nullptr);
    return std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(calls * macs);
}

// Whether this target's tiles run faster at full width (see kHasHalfWidth):
// the main tiles of both widths timed after a millisecond's warm-up (the
// clock rises under load), in turns, best of seven (about 3 ms in all); the
// half width only where it is faster by over 5 %. Once per process: the
// library's copy is full_width_tiles_pay()'s; threads that ask before the
// first answer is stored each time the tiles, and the first answer stored is
// every thread's. (Not a guarded static: a child forked while another thread
// timed would wait for that thread's guard for ever.) On a shared virtual machine
// the answer can change from one process to the next (with a busy sibling
// thread on the same core the half width, with twice the instructions,
// falls behind); the products then follow what the timing saw.
inline bool FullWidthPays() {
    if constexpr (!kHasHalfWidth) {
        return true;
    } else {
        static std::atomic<int> pays{-1};  // -1 until an answer is stored
        int answer = pays.load(std::memory_order_acquire);
        if (answer < 0) {
            double full = 1e300, half = 1e300;
            for (int round = 0; round < 7; ++round) {
                full = std::min(full, TileSecondsPerMac<FullTag, kTile0.rows, kTile0.vectors>(round == 0 ? 1e-3 : 0.0));
                half = std::min(half, TileSecondsPerMac<HalfTag, kHalfTile0.rows, kHalfTile0.vectors>(0.0));
            }
            int expected = -1;
            const int mine = half * 1.05 >= full ? 1 : 0;
            answer = pays.compare_exchange_strong(expected, mine, std::memory_order_acq_rel) ? mine : expected;
        }
        return answer != 0;
    }
}

// The product with kernel `index` (0 or 1) on this target, at full width or
// (`full` false, on targets that have it) half width, for a product that runs
// `alone` on one thread or not (RunsAlone).
inline void SimdGemmAt(bool full, bool alone, std::size_t index, float* c, const float* a, const float* b,
                       bool b_col_major, std::size_t rows, std::size_t inner, std::size_t cols, bool parallel,
                       std::size_t threads, std::size_t* first_non_finite) {
    if constexpr (kHasHalfWidth) {
        if (!full) {
            if (index == 0)
                GemmTiled<HalfTag, kHalfTile0.rows, kHalfTile0.vectors>(c, a, b, b_col_major, rows, inner, cols,
                                                                        parallel, threads, first_non_finite);
            else
                GemmTiled<HalfTag, kHalfTile1.rows, kHalfTile1.vectors>(c, a, b, b_col_major, rows, inner, cols,
                                                                        parallel, threads, first_non_finite);
            return;
        }
    }
    (void)full;
    if (index == 0 && NarrowTileFor(cols, alone)) {
        GemmTiled<FullTag, kTile0Narrow.rows, kTile0Narrow.vectors>(c, a, b, b_col_major, rows, inner, cols,
                                                                    parallel, threads, first_non_finite);
    } else if (index == 0) {
        GemmTiled<FullTag, kTile0.rows, kTile0.vectors>(c, a, b, b_col_major, rows, inner, cols, parallel, threads,
                                                        first_non_finite);
    } else {
        GemmTiled<FullTag, kTile1.rows, kTile1.vectors>(c, a, b, b_col_major, rows, inner, cols, parallel, threads,
                                                        first_non_finite);
    }
}

// The product with kernel `index` (0 or 1) on this target, at the width that
// runs faster here.
inline void SimdGemm(std::size_t index, float* c, const float* a, const float* b, bool b_col_major, std::size_t rows,
                     std::size_t inner, std::size_t cols, bool parallel, std::size_t threads,
                     std::size_t* first_non_finite) {
    SimdGemmAt(TilesAtFullWidth(), RunsAlone(threads), index, c, a, b, b_col_major, rows, inner, cols, parallel,
               threads, first_non_finite);
}

// The register tile of kernel `index` at full or half width for outputs of
// `out_cols` columns, in a product that runs `alone` on one thread or not:
// rows x columns.
inline void SimdKernelTileAt(bool full, std::size_t index, std::size_t out_cols, bool alone, std::size_t* rows,
                             std::size_t* cols) {
    if (kHasHalfWidth && !full) {
        const Tile t = index == 0 ? kHalfTile0 : kHalfTile1;
        *rows = static_cast<std::size_t>(t.rows);
        *cols = static_cast<std::size_t>(t.vectors) * hn::MaxLanes(HalfTag());
        return;
    }
    const Tile t = index == 0 ? (NarrowTileFor(out_cols, alone) ? kTile0Narrow : kTile0) : kTile1;
    *rows = static_cast<std::size_t>(t.rows);
    *cols = static_cast<std::size_t>(t.vectors) * kLanes;
}

// The register tile kernel `index` runs here for outputs of `out_cols`
// columns, alone on one thread or not.
inline void SimdKernelTile(std::size_t index, std::size_t out_cols, bool alone, std::size_t* rows,
                           std::size_t* cols) {
    SimdKernelTileAt(TilesAtFullWidth(), index, out_cols, alone, rows, cols);
}

}  // namespace
}  // namespace qn::tensor::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // QN_TENSOR_CPU_SIMD_GEMM_INL_H_
