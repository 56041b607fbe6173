#include "tensor/kernels/cpu_matmul.h"

#include "tensor/kernels/blas.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#include "tensor/backend.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/kernels/determinism.h"
#include "tensor/kernels/line_aligned.h"
#include "tensor/kernels/lhs_transpose_kernel.h"
#include "tensor/kernels/transpose.h"
#include "tensor/observe.h"
#include "util/map_room.h"

namespace qn::tensor {
namespace {

constexpr std::uint64_t kParallelVolume = 32768;

bool drivers_parallel(std::size_t rows, std::size_t inner, std::size_t cols) {
    std::uint64_t ri = 0, v = 0;
    bool large = __builtin_mul_overflow(static_cast<std::uint64_t>(rows), inner, &ri) ||
                 __builtin_mul_overflow(ri, static_cast<std::uint64_t>(cols), &v) || v >= kParallelVolume;
    return large && pool_thread_count() >= 2 && !deterministic_reduction();
}

template <class RowFn>
void drive_rows(std::span<float> out, std::span<const float> lhs, std::size_t rows, std::size_t inner,
                std::size_t cols, bool parallel, RowFn&& row_fn) {
    if (rows == 0 || inner == 0 || cols == 0) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    const std::size_t n = std::min((out.size() + cols - 1) / cols, (lhs.size() + inner - 1) / inner);
    auto one = [&](std::size_t r) {
        row_fn(out.subspan(r * cols, std::min(cols, out.size() - r * cols)),
               lhs.subspan(r * inner, std::min(inner, lhs.size() - r * inner)));
    };
    if (parallel) {
        // The context takes the calling thread's floating-point settings now
        // (rounding mode, flush-to-zero): without it every row would run
        // under those the thread had at its first parallel call.
        oneapi::tbb::task_group_context caller_fp(
            oneapi::tbb::task_group_context::bound,
            oneapi::tbb::task_group_context::default_traits | oneapi::tbb::task_group_context::fp_settings);
        oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n),
                                  [&](const oneapi::tbb::blocked_range<std::size_t>& range) {
                                      for (std::size_t r = range.begin(); r != range.end(); ++r) one(r);
                                  },
                                  caller_fp);
    } else {
        for (std::size_t r = 0; r < n; ++r) one(r);
    }
}

// out[c] = out[c] + a * rhs_row[c] over one column block; elementwise, so the
// compiler may vectorise it without changing any value's order of additions.
QN_TENSOR_CLONES void axpy_block(float* out, const float* rhs_row, float a, std::size_t n) {
    for (std::size_t c = 0; c < n; ++c) out[c] = out[c] + a * rhs_row[c];
}

// Row-major index of the first value that is not finite in the h x w block
// of a matrix with `cols` columns whose first value is (r0, c0), or kNoIndex.
std::size_t block_first_non_finite(const float* m, std::size_t r0, std::size_t c0, std::size_t h, std::size_t w,
                                   std::size_t cols) {
    const float* c = m + r0 * cols + c0;
    if (!block_has_non_finite(c, h, w, cols)) return kNoIndex;
    for (std::size_t r = 0; r < h; ++r) {
        if (auto i = first_non_finite_index(std::span<const float>(c + r * cols, w))) return (r0 + r) * cols + c0 + *i;
    }
    return kNoIndex;
}

// Zeroes an h x w block (row stride ld).
void zero_block(float* c, std::size_t h, std::size_t w, std::size_t ld) {
    for (std::size_t r = 0; r < h; ++r) std::memset(c + r * ld, 0, w * sizeof(float));
}

// The library's error when a dimension or stride is past its 32-bit ints.
std::optional<std::string> library_range_error(std::initializer_list<std::size_t> dims) {
    for (std::size_t v : dims)
        if (v > INT_MAX) return "matrix dimension exceeds the dense library's 32-bit range";
    return std::nullopt;
}

// OpenBLAS runs each call in a work buffer it maps at a thread's first call
// and keeps for later ones; when that mapping fails (an address-space limit,
// strict overcommit) it ends the whole process. So a call that may make it map
// a new buffer (the first on its thread, or with more threads in the library
// at once than ever before) first maps and unmaps as much itself: when that
// fails too, the call raises std::bad_alloc (MemoryError) and the library is
// never entered. scipy-openblas32's buffer is 32 MiB; the probe leaves room
// for the library's other mappings, and for a build with a larger buffer.
#ifdef QN_BLAS_PREFIX_SCIPY
constexpr std::size_t kLibraryBufferProbe = std::size_t{48} << 20;
#else
constexpr std::size_t kLibraryBufferProbe = std::size_t{160} << 20;
#endif

std::atomic<unsigned> g_in_library{0};    // threads inside a library call now
std::atomic<unsigned> g_most_in_library{0};  // the most that have been at once
thread_local bool tl_library_used = false;  // this thread's call returned once

// Held around every library call (see kLibraryBufferProbe).
class LibraryCall {
public:
    LibraryCall() : count_(g_in_library.fetch_add(1, std::memory_order_acq_rel) + 1) {
        if ((!tl_library_used || count_ > g_most_in_library.load(std::memory_order_acquire)) &&
            !util::can_map(kLibraryBufferProbe, true)) {
            g_in_library.fetch_sub(1, std::memory_order_acq_rel);
            throw std::bad_alloc();
        }
    }
    ~LibraryCall() {
        tl_library_used = true;
        unsigned most = g_most_in_library.load(std::memory_order_relaxed);
        while (most < count_ && !g_most_in_library.compare_exchange_weak(most, count_, std::memory_order_acq_rel)) {
        }
        g_in_library.fetch_sub(1, std::memory_order_acq_rel);
    }
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;

private:
    unsigned count_;
};

// One single-threaded library product written into c (h x w, row stride
// ldc; every dimension within the library's range): the block is zeroed and
// the library adds its product with beta 1, so every value is 0 + the
// product, the value beta 0 gives (the library then clears the block first,
// with a one-value-at-a-time loop that costs a tenth of a product whose inner
// dimension is short).
void library_product(float* c, std::size_t ldc, const float* a, std::size_t lda, bool a_col_major, const float* b,
                     std::size_t ldb, bool b_col_major, std::size_t h, std::size_t inner, std::size_t w) {
    const LibraryCall call;
    zero_block(c, h, w, ldc);
    QN_BLAS(cblas_sgemm)(CblasRowMajor, a_col_major ? CblasTrans : CblasNoTrans, b_col_major ? CblasTrans : CblasNoTrans,
                static_cast<int>(h), static_cast<int>(w), static_cast<int>(inner), 1.0f, a, static_cast<int>(lda), b,
                static_cast<int>(ldb), 1.0f, c, static_cast<int>(ldc));
}

std::string length_mismatch(std::size_t expected, std::size_t got) {
    return fmt::format("destination length mismatch: expected {} elements, got {}", expected, got);
}

// The fused epilogue over one tile (h x w values at c, row stride cols, its
// first value at output row r0, column c0), row by row.
void apply_tile_epilogue(const DenseEpilogue& ep, float* c, std::size_t r0, std::size_t c0, std::size_t h,
                         std::size_t w, std::size_t cols);

// The library's own threads spin for work long after a call, and so do those
// of another copy of it in the process (numpy's): two such pools on the same
// cores slow each other down many times over. Our library calls therefore run
// single-threaded, one per tile, on the shared pool, whose workers sleep when
// idle.
// Asked at every call: a program that also calls the library directly may
// have changed its thread count.
void use_library_single_threaded() {
    if (QN_BLAS(openblas_get_num_threads)() != 1) QN_BLAS(openblas_set_num_threads)(1);
}

}  // namespace

void matmul_naive_blocked(std::span<float> out_row, std::span<const float> lhs_row, std::span<const float> rhs,
                          std::size_t inner, std::size_t cols) {
    std::fill(out_row.begin(), out_row.end(), 0.0f);
    if (cols == 0) return;
    const std::size_t width_all = std::min(cols, out_row.size());
    const std::size_t depth = std::min(inner, lhs_row.size());
    for (std::size_t c0 = 0; c0 < width_all; c0 += 128) {
        const std::size_t width = std::min<std::size_t>(128, width_all - c0);
        for (std::size_t k0 = 0; k0 < depth; k0 += 64) {
            const std::size_t k1 = std::min<std::size_t>(k0 + 64, depth);
            for (std::size_t k = k0; k < k1; ++k) {
                const float a = lhs_row[k];
                if (a == 0.0f) continue;  // +0 and -0: never meets an inf/NaN rhs value
                axpy_block(out_row.data() + c0, rhs.data() + k * cols + c0, a, width);
            }
        }
    }
}

void matmul_packed_cpu(std::span<float> out_row, std::span<const float> lhs_row, std::size_t inner, std::size_t cols,
                       std::span<const float> packed) {
    const float* x = lhs_row.data();
    std::size_t c = 0;
    for (; c + 4 <= cols; c += 4) {
        const float* p0 = packed.data() + c * inner;
        const float* p1 = p0 + inner;
        const float* p2 = p1 + inner;
        const float* p3 = p2 + inner;
        float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
        for (std::size_t k = 0; k < inner; ++k) {
            const float v = x[k];
            a0 = a0 + v * p0[k];
            a1 = a1 + v * p1[k];
            a2 = a2 + v * p2[k];
            a3 = a3 + v * p3[k];
        }
        out_row[c] = a0;
        out_row[c + 1] = a1;
        out_row[c + 2] = a2;
        out_row[c + 3] = a3;
    }
    for (; c < cols; ++c) {
        const float* col = packed.data() + c * inner;
        float sum = 0.0f;
        if (inner < 4) {
            for (std::size_t k = 0; k < inner; ++k) sum = sum + x[k] * col[k];
        } else {
            float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
            const std::size_t full = inner / 4 * 4;
            for (std::size_t k = 0; k < full; k += 4) {
                s0 = s0 + x[k] * col[k];
                s1 = s1 + x[k + 1] * col[k + 1];
                s2 = s2 + x[k + 2] * col[k + 2];
                s3 = s3 + x[k + 3] * col[k + 3];
            }
            sum = ((s0 + s1) + s2) + s3;
            for (std::size_t k = full; k < inner; ++k) sum = sum + x[k] * col[k];
        }
        out_row[c] = sum;
    }
}

namespace detail {

void matmul_cpu_mode(std::span<float> out, std::span<const float> lhs, std::span<const float> rhs, std::size_t rows,
                     std::size_t inner, std::size_t cols, bool parallel) {
    drive_rows(out, lhs, rows, inner, cols, parallel, [&](std::span<float> o, std::span<const float> l) {
        matmul_naive_blocked(o, l, rhs, inner, cols);
    });
}

void matmul_packed_naive_mode(std::span<float> out, std::span<const float> lhs, std::span<const float> packed,
                              std::size_t rows, std::size_t inner, std::size_t cols, bool parallel) {
    drive_rows(out, lhs, rows, inner, cols, parallel, [&](std::span<float> o, std::span<const float> l) {
        matmul_packed_cpu(o, l, inner, cols, packed);
    });
}

}  // namespace detail

void matmul_cpu(std::span<float> out, std::span<const float> lhs, std::span<const float> rhs, std::size_t rows,
                std::size_t inner, std::size_t cols) {
    detail::matmul_cpu_mode(out, lhs, rhs, rows, inner, cols, drivers_parallel(rows, inner, cols));
}

void matmul_packed_naive(std::span<float> out, std::span<const float> lhs, std::span<const float> packed,
                         std::size_t rows, std::size_t inner, std::size_t cols) {
    detail::matmul_packed_naive_mode(out, lhs, packed, rows, inner, cols, drivers_parallel(rows, inner, cols));
}

void matmul_lhs_transpose_scaled_cpu(std::span<float> out, std::span<const float> lhs, std::span<const float> rhs,
                                     float factor, std::size_t k, std::size_t m, std::size_t n,
                                     std::size_t* first_non_finite, bool plus_zero, float* largest) {
    if (first_non_finite) *first_non_finite = kNoIndex;
    if (largest) *largest = 0.0f;
    if (m == 0 || n == 0) return;
    if (k == 0) {
        const float zero = plus_zero ? factor * 0.0f + 0.0f : factor * 0.0f;
        std::fill(out.begin(), out.begin() + m * n, zero);
        if (first_non_finite && !std::isfinite(zero)) *first_non_finite = 0;
        if (largest) *largest = std::fabs(zero);
        return;
    }
    // Every output value is its own ascending-t sum, sum = sum + lhs[t, i] x
    // rhs[t, j] from 0.0, times factor at the end: the order of the plain
    // triple loop. The loops are only rearranged: register tiles keep their
    // sums while t walks down both operands, stretch after stretch, and
    // blocks of rows x columns run on the pool (sequential in deterministic
    // mode). The sum over t is one walk per value, so the batch is never
    // split between threads; no value depends on the tiling or the thread
    // count.
    const std::size_t mr = lhs_t_tile_rows(), nr = lhs_t_tile_cols();
    // A stretch of one column tile's rhs values (16 KB) stays in the
    // first-level cache.
    const std::size_t stretch = std::clamp<std::size_t>(4096 / nr, 64, 256);
    const std::size_t row_tiles = (m + mr - 1) / mr, col_tiles = (n + nr - 1) / nr;
    // The task grid: blocks of up to 256 rows by up to 256 columns, halved
    // until there are four tasks per pool thread (threads counted up to one
    // per 2^20 multiply-adds, at most 64), or the blocks are single tiles.
    // The longer side of a block is halved first. With one task per thread a
    // phase waits for the slowest core (on 16 threads of a shared machine,
    // 4096 x 1024 x 1024 took 14.4-15.1 ms, with four per thread 10.3-11.0).
    // Only the blocks depend on the thread count, never a value.
    const bool parallel = drivers_parallel(m, k, n);
    const std::uint64_t volume = saturating_product(saturating_product(k, m), n);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
        {std::max<std::uint64_t>(volume >> 20, 1), parallel ? pool_thread_count() : 1, 64}));
    std::size_t chunk = std::clamp<std::size_t>(row_tiles, 1, std::max<std::size_t>(1, 256 / mr));
    std::size_t block = std::clamp<std::size_t>(col_tiles, 1, std::max<std::size_t>(1, 256 / nr));
    auto count = [&](std::size_t c, std::size_t b) { return ((row_tiles + c - 1) / c) * ((col_tiles + b - 1) / b); };
    auto settled = [&](std::size_t c) { return want == 1 || c >= 4 * want; };
    while (!settled(count(chunk, block)) && (chunk > 1 || block > 1)) {
        if (block == 1 || (chunk > 1 && chunk * mr >= block * nr)) chunk = (chunk + 1) / 2;
        else block = (block + 1) / 2;
    }
    const std::size_t row_blocks = (row_tiles + chunk - 1) / chunk, col_blocks = (col_tiles + block - 1) / block;
    const std::size_t tasks = row_blocks * col_blocks;
    auto row_range = [&](std::size_t task) {
        const std::size_t i0 = task % row_blocks * chunk * mr;
        return std::pair{i0, std::min(m, i0 + chunk * mr)};
    };
    auto col_range = [&](std::size_t task) {
        const std::size_t j0 = task / row_blocks * block * nr;
        return std::pair{j0, std::min(n, j0 + block * nr)};
    };
    // The largest magnitude bits each task's finished block stored (NaN's or
    // infinity's bits when it holds a value that is not finite).
    std::vector<std::uint32_t> top(first_non_finite || largest ? tasks : 0, 0);
    auto finished = [&](std::size_t task, std::uint32_t bits) {
        if (!top.empty()) top[task] = bits;
    };
    // A phase's tasks on the shared pool, whose workers stay awake between
    // the phases and the operations around them (oneTBB's fall asleep in
    // between, and a phase of a narrow product then waits for them to wake).
    auto run = [&](std::size_t count, const auto& body) {
        if (parallel) {
            for_each_chunk(count, 1, 0, [&](std::size_t t0, std::size_t t1) {
                for (std::size_t i = t0; i < t1; ++i) body(i);
            });
        } else {
            for (std::size_t i = 0; i < count; ++i) body(i);
        }
    };
    auto search_bad = [&] {
        if (largest) *largest = std::bit_cast<float>(*std::max_element(top.begin(), top.end()));
        // The kernels flagged the blocks that hold a value that is not
        // finite; only those are searched for it.
        if (!first_non_finite) return;
        for (std::size_t task = 0; task < tasks; ++task) {
            if (top[task] < 0x7f800000u) continue;
            const auto [i0, i1] = row_range(task);
            const auto [j0, j1] = col_range(task);
            *first_non_finite =
                std::min(*first_non_finite, block_first_non_finite(out.data(), i0, j0, i1 - i0, j1 - j0, n));
        }
    };
    // On one thread, narrow operands in whole tiles are read in place: their
    // copies cost a third to a half of the kernels' time, and rows of at most
    // kInPlaceCols values lie close enough that a stretch of kInPlaceStretch
    // steps of both operands and the block's sums share the first-level cache
    // (one thread, Ice Lake-SP: 4096 x 64 x 64 in 0.54-0.65 ms against
    // 0.66-0.80, 4096 x 32 x 64 in 0.23 against 0.32). On several threads
    // each task would pull its own slices of every row from the shared cache
    // (4096 x 64 x 64 on 15 threads: 0.22 against 0.16 ms), so they keep the
    // copies. Either road gives the same sums in the same order.
    constexpr std::size_t kInPlaceCols = 128, kInPlaceStretch = 64;
    if ((!parallel || in_pool_chunk()) && m % mr == 0 && n % nr == 0 && m <= kInPlaceCols && n <= kInPlaceCols) {
        run(tasks, [&](std::size_t task) {
            const auto [i0, i1] = row_range(task);
            const auto [j0, j1] = col_range(task);
            std::uint32_t bits = 0;
            for (std::size_t t0 = 0; t0 < k; t0 += kInPlaceStretch) {
                const std::size_t kk = std::min(kInPlaceStretch, k - t0);
                bits = lhs_t_block_bits(out.data() + i0 * n + j0, n, i1 - i0, j1 - j0, lhs.data() + t0 * m + i0, mr,
                                        m, rhs.data() + t0 * n + j0, nr, n, kk, factor, t0 != 0, t0 + kk == k,
                                        plus_zero);
            }
            finished(task, bits);
        });
        search_bad();
        return;
    }
    // Both operands are copied once, a reach of t at a time, into tiles
    // contiguous over t: row tiles of lhs (mr values per t) and column tiles
    // of rhs (nr values per t). Rows of the operands lie a power of two apart
    // in large products, and read in place they evict each other from the
    // caches. Copies move values only; the last tiles are padded with zeros,
    // whose sums are never stored. The tasks then walk their blocks through
    // the reach stretch by stretch, each block's sums staying in the
    // second-level cache. A reach is 4 stretches, or as many as the copies
    // hold in 2^20 values (both operands, their last tiles padded): narrow
    // operands (4096 x 64 x 64) then take few reaches, each a phase of the
    // pool. On the pool, the copies of the next
    // reach go into a second pair of buffers as further tasks of the current
    // reach's phase: they fill the threads that would otherwise wait for the
    // phase's last blocks, and the reach needs no copying phase of its own
    // (Zen 5, AVX-512, eight threads, 4096 x 1024 x 1024: 10.7-11.4 instead
    // of 12.1-13.6 ms). The copy tasks are spread evenly among the phase's
    // items: each thread first runs a consecutive share of them, and placed
    // after the blocks they filled the last shares, whose threads then took
    // over single blocks while the first threads ran one block more than
    // their part (Ice Lake-SP, 4 threads, 4096 x 1024 x 1024: 31.9-32.9 ms
    // spread against 36.1-36.9; a phase of their own, slower on the Zen 5,
    // took 30.5-31.8 there).
    constexpr std::size_t kReachValues = std::size_t{1} << 20;
    const std::size_t held_per_t = mr * row_tiles + nr * col_tiles;
    const std::size_t reach = std::min(k, std::max(4 * stretch, kReachValues / held_per_t / stretch * stretch));
    const bool overlap = parallel && reach < k;
    // Rows a tile of the copies holds for a reach of rk: rk rounded up to a
    // multiple of 4, plus 2, so that tiles never lie a multiple of 4 KB apart
    // (their stores would then share first-level cache sets and falsely
    // depend on the loads of the source rows: 4096 x 256 copied at 13 instead
    // of 35 GB/s).
    auto tile_rows_of = [](std::size_t rk) { return (rk + 3) / 4 * 4 + 2; };
    const std::size_t held_rows = tile_rows_of(reach);
    // The copies' buffers stay with the thread for its next call, unless a
    // call of the thread's (a task it took on while waiting) still uses them.
    struct Copies {
        std::vector<float> a[2], b[2];
        bool busy = false;
    };
    thread_local Copies kept;
    Copies own;
    Copies& copies = kept.busy ? own : kept;
    copies.busy = true;
    struct Release {
        Copies& c;
        ~Release() { c.busy = false; }
    } release{copies};
    float* a_buf[2] = {detail::line_aligned(copies.a[0], held_rows * mr * row_tiles), nullptr};
    float* b_buf[2] = {detail::line_aligned(copies.b[0], held_rows * nr * col_tiles), nullptr};
    if (overlap) {
        a_buf[1] = detail::line_aligned(copies.a[1], held_rows * mr * row_tiles);
        b_buf[1] = detail::line_aligned(copies.b[1], held_rows * nr * col_tiles);
    }
    // Copy p of the reach from r0 (rk values of t) into buffer pair `which`:
    // a run of `piece` rows of t of both operands, whole rows read front to
    // back (a block's columns alone would be a short piece of every row).
    // The runs spread the copying over the threads whatever the block grid.
    const std::size_t threads = parallel ? pool_thread_count() : 1;
    const std::size_t piece =
        threads > 1 ? ((reach + 2 * threads - 1) / (2 * threads) + 3) / 4 * 4 : reach;
    auto copy_tasks_of = [&](std::size_t rk) { return (rk + piece - 1) / piece; };
    auto copy = [&](std::size_t r0, std::size_t rk, std::size_t which, std::size_t p) {
        const std::size_t t0 = p * piece, t1 = std::min(rk, t0 + piece);
        const std::size_t rows_held = tile_rows_of(rk);
        lhs_t_pack_lhs(a_buf[which] + t0 * mr, lhs.data() + (r0 + t0) * m, m, m, t1 - t0, rows_held);
        lhs_t_pack_rhs(b_buf[which] + t0 * nr, rhs.data() + (r0 + t0) * n, n, n, t1 - t0, rows_held);
    };
    run(copy_tasks_of(reach), [&](std::size_t p) { copy(0, reach, 0, p); });
    for (std::size_t r0 = 0, q = 0; r0 < k; r0 += reach, ++q) {
        const std::size_t rk = std::min(reach, k - r0), rows_held = tile_rows_of(rk);
        const std::size_t cur = overlap ? q % 2 : 0;
        const std::size_t next = r0 + reach;
        // Without overlap the next reach is copied after this one, into the
        // same buffers.
        const std::size_t ahead = overlap && next < k ? copy_tasks_of(std::min(reach, k - next)) : 0;
        // Item i is a copy task when the count of copies before it,
        // floor(i x ahead / items), steps up at i.
        const std::size_t items = tasks + ahead;
        run(items, [&](std::size_t item) {
            const std::size_t copies_before = item * ahead / items;
            if ((item + 1) * ahead / items != copies_before) {
                copy(next, std::min(reach, k - next), 1 - cur, copies_before);
                return;
            }
            const std::size_t task = item - copies_before;
            const auto [i0, i1] = row_range(task);
            const auto [j0, j1] = col_range(task);
            std::uint32_t bits = 0;
            for (std::size_t t0 = 0; t0 < rk; t0 += stretch) {
                const std::size_t kk = std::min(stretch, rk - t0);
                const bool last = r0 + t0 + kk == k;
                bits = lhs_t_block_bits(out.data() + i0 * n + j0, n, i1 - i0, j1 - j0,
                                        a_buf[cur] + i0 * rows_held + t0 * mr, rows_held * mr, mr,
                                        b_buf[cur] + j0 * rows_held + t0 * nr, rows_held * nr, nr, kk, factor,
                                        r0 + t0 != 0, last, plus_zero);
            }
            if (r0 + rk == k) finished(task, bits);
        });
        if (!overlap && next < k)
            run(copy_tasks_of(std::min(reach, k - next)),
                [&](std::size_t p) { copy(next, std::min(reach, k - next), 0, p); });
    }
    search_bad();
}

std::vector<float> matmul_into_vec(std::span<const float> lhs, std::span<const float> rhs, std::size_t rows,
                                   std::size_t inner, std::size_t cols) {
    std::vector<float> out(rows * cols, 0.0f);
    matmul_cpu(out, lhs, rhs, rows, inner, cols);
    return out;
}

namespace detail {

namespace {

struct TileGrid {
    DenseTiles tiles;
    std::size_t count = 1;
    std::uint64_t packed = 0;  // values packed in all, per inner index
};

// Tiles of th x tw over a rows x cols output: their count and packing.
TileGrid grid_of(std::size_t rows, std::size_t cols, std::size_t th, std::size_t tw) {
    const std::size_t grid_rows = (rows + th - 1) / th, grid_cols = (cols + tw - 1) / tw;
    return TileGrid{DenseTiles{th, tw}, grid_rows * grid_cols,
                    saturating_product(grid_cols, rows) + saturating_product(grid_rows, cols)};
}

// The edge of `parts` tiles over `units` 16-value units: whole units each.
std::size_t edge_of(std::size_t units, std::uint64_t parts) { return (units + parts - 1) / parts * 16; }

// The grid of at most `want` tiles with the most tiles, then the least
// packing: each tile's library call packs its own slices of both operands,
// the left operand's rows once per tile column and the right operand's
// columns once per tile row. On a tie the later candidate wins, which splits
// the columns less (wider tiles run the library's kernels longer per packed
// panel). Edges are multiples of 16 (the library's register-tile width)
// except the last ones.
//
// A tile narrower than 64 columns (and than the output) is widened to 64
// when the wider tile stays under 2^20 multiply-adds, the library's
// small-product kernel, which packs nothing; otherwise it counts as half a
// tile when grids are compared. The library runs slices 16 to 48 columns
// wide at half to two thirds of its rate on 64-wide ones, so fewer but wider
// tiles are faster on one thread and on all (Ice Lake-SP, 15 cores: 4096 x
// 64 x 64 in 288 x 16 tiles 514 us on one thread and 49 us on 15, in 80 x 64
// tiles 254 and 29 us; 1024 x 256 x 128 in 160 x 16 tiles 872 and 95 us, in
// 48 x 64 tiles 434 and 51 us). Past the small kernel the library packs
// both slices of each tile, and a wider tile of few rows packs more than it
// saves (64 x 1024 x 256 in 16 x 64 tiles: 604 us against 372 in 16 x 32).
constexpr std::size_t kMinTileCols = 64;
constexpr std::uint64_t kSmallTileVolume = std::uint64_t{1} << 20;
// Whether th x inner x tw tiles run the library's small-product kernel.
bool small_tiles(std::size_t th, std::size_t inner, std::size_t tw) {
    return saturating_product(saturating_product(th, inner), tw) < kSmallTileVolume;
}
TileGrid best_grid(std::size_t rows, std::size_t inner, std::size_t cols, std::uint64_t want) {
    const std::size_t row_units = (rows + 15) / 16, col_units = (cols + 15) / 16;
    TileGrid best = grid_of(rows, cols, rows, cols);
    std::uint64_t best_score = 2;  // twice the count, or the count of narrow tiles
    for (std::uint64_t tm = 1; tm <= want; ++tm) {
        std::uint64_t tn = want / tm;
        if (tm > row_units || tn > col_units) continue;
        const std::size_t th = edge_of(row_units, tm);
        std::uint64_t wide = tn;
        while (wide > 1 && edge_of(col_units, wide) < kMinTileCols) --wide;
        if (wide != tn && small_tiles(th, inner, edge_of(col_units, wide))) tn = wide;
        const std::size_t tw = edge_of(col_units, tn);
        const TileGrid grid = grid_of(rows, cols, th, tw);
        const bool narrow = tw < kMinTileCols && tw < cols;
        const std::uint64_t score = narrow ? grid.count : 2 * std::uint64_t{grid.count};
        if (score > best_score || (score == best_score && grid.count > 1 && grid.packed <= best.packed)) {
            best = grid;
            best_score = score;
        }
    }
    return best;
}

// Tiles shorter than 64 rows re-read the right operand per tile row: a
// packed tile copies its slice of it again, and the small-product kernel
// streams it from memory once it no longer stays in the core's caches (more
// than kCachedRhsValues values with an inner dimension of 512 or more). Such
// grids are replaced by tiles of 64 rows (or all of them) and at least 48
// columns, enough of them for one per core where the columns allow, and
// taken when they make at least half as many tiles as the grid they replace
// or the machine has cores. One thread, Ice Lake-SP (15 cores), in
// microseconds: 64 x 1024 x 1024 in 32 x 160 tiles 2008, in 64 x 80 tiles
// 1627; 64 x 707 x 707 in 16 x 64 tiles 1147, in 64 x 48 tiles 791;
// 32 x 1024 x 1024 in 16 x 48 tiles 1625, in 32 x 80 tiles 971; on 15
// threads within the spread or faster. Tiles of the small kernel over a
// cached operand keep their 16 rows: 64 x 512 x 512 in 16 x 64 tiles 353
// against 448 in 64 x 32.
constexpr std::size_t kTallTileRows = 64, kTallTileMinCols = 48;
constexpr std::size_t kCachedRhsValues = std::size_t{1} << 18, kStreamedInner = 512;
TileGrid tall_grid(std::size_t rows, std::size_t inner, std::size_t cols, const TileGrid& grid, std::uint64_t cores) {
    const std::size_t th = grid.tiles.rows, tw = grid.tiles.cols;
    if (th >= std::min(rows, kTallTileRows)) return grid;
    if (small_tiles(th, inner, tw) && (inner < kStreamedInner || saturating_product(inner, cols) <= kCachedRhsValues))
        return grid;
    const std::size_t row_units = (rows + 15) / 16, col_units = (cols + 15) / 16;
    const std::size_t tall = std::min(row_units * 16, kTallTileRows);
    const std::size_t grid_rows = (rows + tall - 1) / tall;
    const std::size_t per_row = std::clamp<std::size_t>((cores + grid_rows - 1) / grid_rows, 1, col_units);
    const std::size_t wide = std::max(edge_of(col_units, per_row), std::min(kTallTileMinCols, col_units * 16));
    const TileGrid replaced = grid_of(rows, cols, tall, wide);
    return 2 * replaced.count < std::min<std::uint64_t>(grid.count, cores) ? grid : replaced;
}

}  // namespace

std::size_t dense_grid_cores() {
    // The machine's online processors, not the process's CPU set (which the
    // pool's default thread count follows): a process pinned to a few cores,
    // or started in a container limited to them, cuts the same grid, and so
    // gets the same values, as one that may use them all.
    static const std::size_t cores = [] {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        return std::clamp<std::size_t>(online > 0 ? static_cast<std::size_t>(online) : 1, 8, 64);
    }();
    return cores;
}

DenseTiles dense_tiles(std::size_t rows, std::size_t inner, std::size_t cols) {
    // Each tile is an independent single-threaded library call on the pool.
    // A product with at least 2^22 multiply-adds per core gets one tile per
    // core of the machine: every extra tile packs its slices of the operands
    // again (measured 4-10 % more processor time for two to four per core at
    // 512^3 to 2048^3), and tiles of a millisecond or more leave little to
    // balance. A smaller product gets up to four tiles per core (of at least
    // 2^18 multiply-adds): tiles of at most 10^6 multiply-adds run through
    // the library's small-product kernel, which packs nothing (measured at
    // 256^3: 0.3 ms of processor time in all against 0.33 for 16 packed
    // tiles), and a thread that starts late or is preempted then costs a
    // quarter of its share instead of doubling a call of tens of
    // microseconds. The core count is the machine's (clamped to 8..64), not
    // the pool's current thread count: the grid, and so the code paths the
    // library takes, must not change with the thread count, or the values
    // could.
    constexpr std::uint64_t kTileVolume = std::uint64_t{1} << 18, kCoreVolume = std::uint64_t{1} << 22;
    constexpr std::uint64_t kSmallTilesPerCore = 4;
    const std::uint64_t cores = dense_grid_cores();
    const std::uint64_t vol = saturating_product(saturating_product(rows, inner), cols);
    if (vol / kTileVolume <= 1) return DenseTiles{rows, cols};
    const std::uint64_t per_core = vol / cores >= kCoreVolume ? 1 : kSmallTilesPerCore;
    return tall_grid(rows, inner, cols, best_grid(rows, inner, cols, std::min(per_core * cores, vol / kTileVolume)),
                     cores)
        .tiles;
}

KernelStatus dense_matmul_tiled(std::span<float> out, std::span<const float> lhs, std::span<const float> rhs,
                                bool lhs_col_major, bool rhs_col_major, std::size_t rows, std::size_t inner,
                                std::size_t cols, DenseTiles tiles, std::size_t* first_non_finite,
                                const DenseEpilogue* epilogue, std::span<const float> rhs_row_major) {
    if (out.size() != rows * cols) return std::unexpected(length_mismatch(rows * cols, out.size()));
    if (first_non_finite) *first_non_finite = kNoIndex;
    if (rows == 0 || inner == 0 || cols == 0) {
        std::fill(out.begin(), out.end(), 0.0f);
        return {};
    }
    if (auto error = library_range_error({rows, inner, cols})) return std::unexpected(*error);
    use_library_single_threaded();
    const std::size_t th = std::max<std::size_t>(1, tiles.rows), tw = std::max<std::size_t>(1, tiles.cols);
    // Tiles that run the library's small-product kernel read a column-major
    // rhs at half to four fifths of the rate they reach on the same values in
    // row-major order (one thread, Ice Lake-SP: 4096 x 64 x 64 in 447 against
    // 257 us, 256 x 256 x 256 in 557 against 235, 1024 x 128 x 128 in 428
    // against 219); larger tiles read both alike, and one row (the vector
    // kernel) reads the column-major one the faster. So those tiles read
    // the caller's row-major copy, or, for a product of many rows, a copy
    // made here of a small rhs: at most kSmallRhsValues values, a few
    // microseconds, against kTallRows or more multiply-adds per copied value.
    // The library's last bits can differ between the two orders; the choice
    // depends on the shape and on the copy the caller holds, never on the
    // thread count.
    constexpr std::size_t kSmallRhsValues = std::size_t{1} << 13, kTallRows = 256;
    std::vector<float> rhs_rows;
    if (rhs_col_major && !lhs_col_major && rows > 1 && small_tiles(th, inner, tw)) {
        if (rhs_row_major.size() == inner * cols) {
            rhs = rhs_row_major;
            rhs_col_major = false;
        } else if (rows >= kTallRows && inner * cols <= kSmallRhsValues) {
            float* dst = line_aligned(rhs_rows, inner * cols);
            transpose_into(rhs.data(), cols, inner, dst);
            rhs = std::span<const float>(dst, inner * cols);
            rhs_col_major = false;
        }
    }
    const std::size_t grid_rows = (rows + th - 1) / th, grid_cols = (cols + tw - 1) / tw;
    const std::size_t count = grid_rows * grid_cols;
    std::vector<std::size_t> bad(first_non_finite ? count : 0, kNoIndex);
    // One tile: a library call on strided views of the operands (it writes
    // every value of the tile), then the tile's first non-finite value while
    // it is still in this core's cache.
    auto tile = [&](std::size_t t) {
        const std::size_t r0 = t / grid_cols * th, c0 = t % grid_cols * tw;
        const std::size_t h = std::min(th, rows - r0), w = std::min(tw, cols - c0);
        const float* a = lhs_col_major ? lhs.data() + r0 : lhs.data() + r0 * inner;
        const float* b = rhs_col_major ? rhs.data() + c0 * inner : rhs.data() + c0;
        float* c = out.data() + r0 * cols + c0;
        if (rows == 1) {
            // One row is a matrix-vector product: the library's vector kernel
            // streams the right operand once, where its matrix kernel would
            // first copy the whole operand into its packed panels. The row is
            // zeroed first so that no library scales stale values by beta.
            const LibraryCall call;
            std::fill(c, c + w, 0.0f);
            if (rhs_col_major)
                QN_BLAS(cblas_sgemv)(CblasRowMajor, CblasNoTrans, static_cast<int>(w), static_cast<int>(inner), 1.0f, b,
                            static_cast<int>(inner), a, 1, 0.0f, c, 1);
            else
                QN_BLAS(cblas_sgemv)(CblasRowMajor, CblasTrans, static_cast<int>(inner), static_cast<int>(w), 1.0f, b,
                            static_cast<int>(cols), a, 1, 0.0f, c, 1);
        } else {
            library_product(c, cols, a, lhs_col_major ? rows : inner, lhs_col_major, b, rhs_col_major ? inner : cols,
                            rhs_col_major, h, inner, w);
        }
        if (epilogue) apply_tile_epilogue(*epilogue, c, r0, c0, h, w, cols);
        if (first_non_finite) bad[t] = block_first_non_finite(out.data(), r0, c0, h, w, cols);
    };
    // One tile per chunk of the shared pool (the library's one pool); a call
    // from inside a pool task runs its tiles on its own thread.
    for_each_chunk(count, 1, 2, [&](std::size_t t0, std::size_t t1) {
        for (std::size_t t = t0; t < t1; ++t) tile(t);
    });
    if (first_non_finite && !bad.empty()) *first_non_finite = *std::min_element(bad.begin(), bad.end());
    return {};
}

std::expected<std::size_t, std::string> dense_matmul_block(float* c, std::size_t ldc, const float* a, std::size_t lda,
                                                           bool a_col_major, const float* b, std::size_t ldb,
                                                           std::size_t rows, std::size_t inner, std::size_t cols) {
    if (rows == 0 || cols == 0) return kNoIndex;
    if (inner == 0) {
        zero_block(c, rows, cols, ldc);
        return kNoIndex;
    }
    if (auto error = library_range_error({rows, inner, cols, lda, ldb, ldc})) return std::unexpected(*error);
    use_library_single_threaded();
    library_product(c, ldc, a, lda, a_col_major, b, ldb, false, rows, inner, cols);
    const std::size_t bad = block_first_non_finite(c, 0, 0, rows, cols, ldc);
    return bad == kNoIndex ? kNoIndex : bad / ldc * cols + bad % ldc;
}

}  // namespace detail

KernelStatus dense_matmul_into(std::span<float> out, std::span<const float> lhs, std::span<const float> rhs,
                               bool lhs_col_major, bool rhs_col_major, std::size_t rows, std::size_t inner,
                               std::size_t cols, std::size_t* first_non_finite, std::span<const float> rhs_row_major) {
    return detail::dense_matmul_tiled(out, lhs, rhs, lhs_col_major, rhs_col_major, rows, inner, cols,
                                      detail::dense_tiles(rows, inner, cols), first_non_finite, nullptr, rhs_row_major);
}

KernelStatus dense_matmul_epilogue_into(std::span<float> out, std::span<const float> lhs, std::span<const float> rhs,
                                        bool rhs_col_major, std::size_t rows, std::size_t inner, std::size_t cols,
                                        const DenseEpilogue& epilogue, std::size_t* first_non_finite,
                                        std::span<const float> rhs_row_major) {
    if (out.size() != rows * cols) return std::unexpected(length_mismatch(rows * cols, out.size()));
    if (rows == 0 || inner == 0 || cols == 0) {
        // No tiles: the zero-filled output still gets the epilogue.
        auto st = detail::dense_matmul_tiled(out, lhs, rhs, false, false, rows, inner, cols, {rows, cols}, nullptr);
        if (!st) return st;
        apply_tile_epilogue(epilogue, out.data(), 0, 0, rows, cols, cols);
        if (first_non_finite) {
            auto bad = first_non_finite_index(std::span<const float>(out));
            *first_non_finite = bad ? *bad : kNoIndex;
        }
        return {};
    }
    return detail::dense_matmul_tiled(out, lhs, rhs, false, rhs_col_major, rows, inner, cols,
                                      detail::dense_tiles(rows, inner, cols), first_non_finite, &epilogue,
                                      rhs_row_major);
}

KernelStatus dense_matmul_rowmajor_into(std::span<float> out, std::span<const float> lhs, std::span<const float> rhs,
                                        std::size_t rows, std::size_t inner, std::size_t cols) {
    if (out.size() != rows * cols) return std::unexpected(length_mismatch(rows * cols, out.size()));
    return dense_matmul_into(out, lhs, rhs, false, false, rows, inner, cols);
}

std::expected<std::vector<float>, std::string> dense_matmul_vec(std::span<const float> lhs, std::span<const float> rhs,
                                                                std::size_t rows, std::size_t inner, std::size_t cols) {
    std::vector<float> out(rows * cols, 0.0f);
    if (auto st = dense_matmul_into(out, lhs, rhs, false, false, rows, inner, cols); !st)
        return std::unexpected(st.error());
    return out;
}

float gelu_tanh(float x) {
    const float p = ((x * x) * x) * 0.044715f;
    const float t = p + x;
    const float u = t * 0.7978846f;
    const float h = x * 0.5f;
    return (std::tanh(u) + 1.0f) * h;
}

namespace {
// A NaN (an overflowed sum such as inf - inf) stays NaN, so that the output
// check reports the failed product instead of a zero.
inline float relu(float x) { return x > 0.0f || x != x ? x : 0.0f; }

// f(i, j) for every value i of rows of `cols` values, j = i % cols, row by
// row: a division per value would cost more than the value's own work.
template <class F>
void for_each_in_rows(std::size_t n, std::size_t cols, F&& f) {
    for (std::size_t i = 0; i < n;) {
        const std::size_t end = n - i < cols ? n : i + cols;
        for (std::size_t j = 0; i < end; ++i, ++j) f(i, j);
    }
}
}  // namespace

void add_row_bias_inplace(std::span<float> values, std::size_t rows, std::size_t cols, std::span<const float> bias) {
    if (cols == 0) return;
    for_each_in_rows(values.size(), cols, [&](std::size_t i, std::size_t j) { values[i] = bias[j] + values[i]; });
}

void add_bias_relu_inplace(std::span<float> values, std::size_t rows, std::size_t cols, std::span<const float> bias) {
    if (cols == 0) return;
    for_each_in_rows(values.size(), cols, [&](std::size_t i, std::size_t j) { values[i] = relu(values[i] + bias[j]); });
}

void add_bias_gelu_inplace(std::span<float> values, std::size_t rows, std::size_t cols, std::span<const float> bias) {
    if (cols == 0) return;
    for_each_in_rows(values.size(), cols,
                     [&](std::size_t i, std::size_t j) { values[i] = gelu_tanh(values[i] + bias[j]); });
}

void add_bias_residual_relu_inplace(std::span<float> values, std::size_t rows, std::size_t cols,
                                    std::span<const float> bias, std::span<const float> residual) {
    if (cols == 0) return;
    for_each_in_rows(values.size(), cols,
                     [&](std::size_t i, std::size_t j) { values[i] = relu((values[i] + bias[j]) + residual[i]); });
}

void add_bias_residual_gelu_inplace(std::span<float> values, std::size_t rows, std::size_t cols,
                                    std::span<const float> bias, std::span<const float> residual) {
    if (cols == 0) return;
    for_each_in_rows(values.size(), cols, [&](std::size_t i, std::size_t j) {
        values[i] = gelu_tanh((values[i] + bias[j]) + residual[i]);
    });
}

namespace {
void apply_tile_epilogue(const DenseEpilogue& ep, float* c, std::size_t r0, std::size_t c0, std::size_t h,
                         std::size_t w, std::size_t cols) {
    const std::span<const float> bias = ep.bias.subspan(c0, w);
    for (std::size_t r = 0; r < h; ++r) {
        const std::span<float> row(c + r * cols, w);
        const bool gelu = ep.act == DenseActivation::Gelu;
        if (ep.act == DenseActivation::None) {
            add_row_bias_inplace(row, 1, w, bias);
        } else if (!ep.residual.empty()) {
            const auto res = ep.residual.subspan((r0 + r) * cols + c0, w);
            if (gelu) add_bias_residual_gelu_inplace(row, 1, w, bias, res);
            else add_bias_residual_relu_inplace(row, 1, w, bias, res);
        } else if (gelu) {
            add_bias_gelu_inplace(row, 1, w, bias);
        } else {
            add_bias_relu_inplace(row, 1, w, bias);
        }
    }
}
}  // namespace

}  // namespace qn::tensor
