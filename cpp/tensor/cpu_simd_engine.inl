// Body of the SIMD matrix-multiply engine, compiled once per instruction set.
// The including file defines, inside its own namespace:
//   constexpr std::size_t W;                        lanes per vector
//   typedef float vf __attribute__((vector_size(W * 4)));
//   struct Tiles { MR0, NV0, MR1, NV1 }             register tiles of the two kernels
// and includes <algorithm>, <cstring>, <vector>, tbb parallel_for and task_arena first.
//
// Arithmetic: each destination value starts at 0 (first depth block) or at
// its stored partial sum (later depth blocks) and receives, for k ascending,
// acc = acc + (a_k * b_k): a rounded product, then a rounded sum. No fused
// multiply-add (the build uses -ffp-contract=off), no reassociation, so the
// result is the plain ascending-k sum whatever the tiling or thread count.

static inline vf vload(const float* p) {
    vf v;
    std::memcpy(&v, p, sizeof(vf));
    return v;
}

static inline void vstore(float* p, vf v) { std::memcpy(p, &v, sizeof(vf)); }

typedef unsigned vu __attribute__((vector_size(W * 4)));

// acc[MR][NV] (+)= A micro-panel (kc x MR, k-major) * B micro-panel (kc x NR, k-major).
// With `trace`, returns whether some stored value is NaN or infinite (from
// the registers, before the store); otherwise false.
template <int MR, int NV>
static bool micro_kernel(const float* __restrict ap, const float* __restrict bp, std::size_t kc, float* __restrict c,
                         std::size_t ldc, bool load_c, bool trace = false) {
    vf acc[MR][NV];
    if (load_c) {
#pragma GCC unroll 16
        for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) acc[i][v] = vload(c + i * ldc + v * W);
    } else {
#pragma GCC unroll 16
        for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) acc[i][v] = vf{};
    }
    for (std::size_t k = 0; k < kc; ++k) {
        vf b[NV];
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) b[v] = vload(bp + v * W);
#pragma GCC unroll 16
        for (int i = 0; i < MR; ++i) {
            const float a = ap[i];
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) {
                vf t = b[v] * a;
                acc[i][v] = acc[i][v] + t;
            }
        }
        ap += MR;
        bp += NV * W;
    }
#pragma GCC unroll 16
    for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) vstore(c + i * ldc + v * W, acc[i][v]);
    if (!trace) return false;
    // |value| as bits is at least that of infinity exactly for NaN and inf.
    vu largest{};
#pragma GCC unroll 16
    for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            const vu mag = (vu)acc[i][v] & 0x7fffffffu;
            largest = mag > largest ? mag : largest;
        }
    unsigned top = 0;
    for (std::size_t l = 0; l < W; ++l) top = largest[l] > top ? largest[l] : top;
    return top >= 0x7f800000u;
}

// Row-major index of the first NaN or infinite value of an h x w block at
// (r0, c0) of c, or kNone.
static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
static std::size_t first_non_finite_in(const float* c, std::size_t ldc, std::size_t r0, std::size_t c0, std::size_t h,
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

// Depth of one pass over the destination. Long passes keep the number of
// destination reloads low; the B micro-panel of a pass (kc x NR) then lives in
// the second-level cache and the A micro-panel (kc x MR) in the first.
static constexpr std::size_t kDepthBlock = 512;

static std::size_t depth_block(std::size_t inner, std::size_t nr) {
    std::size_t kc_max = kDepthBlock;
    std::size_t blocks = (inner + kc_max - 1) / kc_max;
    return (inner + blocks - 1) / blocks;
}

// Runs fn(i) for i in [0, n) on the pool. Isolated: while this thread waits
// it only runs pieces of this call, never an unrelated outer task that could
// re-enter the engine and reuse this thread's packing buffers.
template <class Fn>
static void pool_for(std::size_t n, const Fn& fn) {
    oneapi::tbb::this_task_arena::isolate([&] { oneapi::tbb::parallel_for(std::size_t{0}, n, fn); });
}

template <int MR, int NV>
static void gemm_tiled(float* c, const float* a, const float* b, bool b_col_major, std::size_t rows, std::size_t inner,
                       std::size_t cols, bool parallel, std::size_t threads, std::size_t* first_non_finite) {
    constexpr std::size_t NR = NV * W;
    const std::size_t kc_full = depth_block(inner, NR);
    const std::size_t k_blocks = (inner + kc_full - 1) / kc_full;
    const std::size_t panels = (cols + NR - 1) / NR;
    const std::size_t m_blocks = (rows + MR - 1) / MR;

    // Pack B: for each depth block, panel after panel, each kc x NR k-major,
    // zero-padded past the last column.
    thread_local std::vector<float> b_pack_tls;
    std::vector<float>& b_pack = b_pack_tls;
    b_pack.resize(panels * NR * inner);
    // Row-major source: walk B row by row (contiguous reads, one page at a
    // time) and scatter each row into the panels. Column-major source: walk
    // column by column.
    auto pack_rows = [&](std::size_t k_begin, std::size_t k_end) {
        for (std::size_t kk = k_begin; kk < k_end; ++kk) {
            const std::size_t kb = kk / kc_full, k0 = kb * kc_full, k = kk - k0;
            const std::size_t kc = std::min(kc_full, inner - k0);
            const float* src = b + kk * cols;
            float* base = b_pack.data() + k0 * panels * NR + k * NR;
            for (std::size_t p = 0; p < panels; ++p) {
                const std::size_t c0 = p * NR;
                const std::size_t width = std::min(NR, cols - c0);
                float* d = base + p * kc * NR;
                std::memcpy(d, src + c0, width * sizeof(float));
                for (std::size_t j = width; j < NR; ++j) d[j] = 0.0f;
            }
        }
    };
    auto pack_cols = [&](std::size_t p) {
        const std::size_t c0 = p * NR;
        const std::size_t width = std::min(NR, cols - c0);
        for (std::size_t kb = 0; kb < k_blocks; ++kb) {
            const std::size_t k0 = kb * kc_full;
            const std::size_t kc = std::min(kc_full, inner - k0);
            float* dst = b_pack.data() + k0 * panels * NR + p * kc * NR;
            for (std::size_t j = 0; j < NR; ++j) {
                if (j < width) {
                    const float* src = b + (c0 + j) * inner + k0;
                    for (std::size_t k = 0; k < kc; ++k) dst[k * NR + j] = src[k];
                } else {
                    for (std::size_t k = 0; k < kc; ++k) dst[k * NR + j] = 0.0f;
                }
            }
        }
    };
    // Pack A once, shared by every task: for each depth block, MR-row block
    // after block, each kc x MR k-major, zero rows past the end. Full blocks
    // are written k after k (MR contiguous values from MR row streams).
    thread_local std::vector<float> a_pack_tls;
    std::vector<float>& a_pack = a_pack_tls;
    a_pack.resize(m_blocks * MR * inner);
    auto pack_a_blocks = [&](std::size_t mb_begin, std::size_t mb_end) {
        for (std::size_t kb = 0; kb < k_blocks; ++kb) {
            const std::size_t k0 = kb * kc_full;
            const std::size_t kc = std::min(kc_full, inner - k0);
            for (std::size_t mb = mb_begin; mb < mb_end; ++mb) {
                float* __restrict dst = a_pack.data() + k0 * m_blocks * MR + mb * kc * MR;
                const float* src = a + mb * MR * inner + k0;
                if ((mb + 1) * MR <= rows) {
                    for (std::size_t k = 0; k < kc; ++k) {
#pragma GCC unroll 16
                        for (int i = 0; i < MR; ++i) dst[k * MR + i] = src[i * inner + k];
                    }
                    continue;
                }
                for (int i = 0; i < MR; ++i) {
                    const bool live = mb * MR + i < rows;
                    for (std::size_t k = 0; k < kc; ++k) dst[k * MR + i] = live ? src[i * inner + k] : 0.0f;
                }
            }
        }
    };

    // Both packs run in one parallel phase: B in row chunks (or panels for a
    // column-major source), A in row-block chunks.
    const bool big = rows * inner * cols >= (std::size_t{1} << 18) && inner * cols >= (std::size_t{1} << 15);
    if (parallel && threads > 1 && big) {
        const std::size_t b_step = std::max<std::size_t>(16, inner / (4 * threads));
        const std::size_t b_jobs = b_col_major ? panels : (inner + b_step - 1) / b_step;
        const std::size_t a_step = std::max<std::size_t>(1, m_blocks / (4 * threads));
        const std::size_t a_jobs = (m_blocks + a_step - 1) / a_step;
        pool_for(b_jobs + a_jobs, [&](std::size_t t) {
            if (t < b_jobs) {
                if (b_col_major) pack_cols(t);
                else pack_rows(t * b_step, std::min(inner, (t + 1) * b_step));
            } else {
                const std::size_t j = t - b_jobs;
                pack_a_blocks(j * a_step, std::min(m_blocks, (j + 1) * a_step));
            }
        });
    } else {
        if (!b_col_major) pack_rows(0, inner);
        else for (std::size_t p = 0; p < panels; ++p) pack_cols(p);
        pack_a_blocks(0, m_blocks);
    }

    // Work split: row blocks x panel groups of even sizes, several tasks per
    // pool thread so that uneven progress evens out.
    auto ceil_div = [](std::size_t x, std::size_t y) { return (x + y - 1) / y; };
    std::size_t row_tasks = ceil_div(m_blocks, std::max<std::size_t>(1, 192 / MR));
    std::size_t col_tasks = 1;
    if (parallel && threads > 1) {
        const std::size_t target = 6 * threads;
        col_tasks = std::min(panels, ceil_div(target, row_tasks));
        if (row_tasks * col_tasks < target) row_tasks = std::min(m_blocks, ceil_div(target, col_tasks));
    }
    const std::size_t rb = ceil_div(m_blocks, row_tasks);
    const std::size_t pg = ceil_div(panels, col_tasks);
    row_tasks = ceil_div(m_blocks, rb);
    col_tasks = ceil_div(panels, pg);

    // With first_non_finite, the last depth pass also finds each task's
    // first non-finite value (row-major order) while its tiles are in cache;
    // the earliest over all tasks is the output's first.
    std::vector<std::size_t> task_bad;
    auto run_task = [&](std::size_t task) {
        const std::size_t rt = task / col_tasks;
        const std::size_t ct = task % col_tasks;
        const std::size_t mb0 = rt * rb, mb1 = std::min(m_blocks, mb0 + rb);
        const std::size_t p0 = ct * pg, p1 = std::min(panels, p0 + pg);
        alignas(64) float edge[MR * NR];
        std::size_t bad = kNone;
        for (std::size_t kb = 0; kb < k_blocks; ++kb) {
            const std::size_t k0 = kb * kc_full;
            const std::size_t kc = std::min(kc_full, inner - k0);
            const bool trace = first_non_finite && kb + 1 == k_blocks;
            for (std::size_t p = p0; p < p1; ++p) {
                const float* bp = b_pack.data() + k0 * panels * NR + p * kc * NR;
                const std::size_t c0 = p * NR;
                const std::size_t width = std::min(NR, cols - c0);
                for (std::size_t mb = mb0; mb < mb1; ++mb) {
                    const float* ap = a_pack.data() + k0 * m_blocks * MR + mb * kc * MR;
                    const std::size_t r0 = mb * MR;
                    const std::size_t height = std::min<std::size_t>(MR, rows - r0);
                    float* ct_ptr = c + r0 * cols + c0;
                    bool flagged;
                    if (height == MR && width == NR) {
                        flagged = micro_kernel<MR, NV>(ap, bp, kc, ct_ptr, cols, kb > 0, trace);
                    } else {
                        // Edge tile through a local buffer: same order of operations.
                        for (std::size_t i = 0; i < MR; ++i)
                            for (std::size_t j = 0; j < NR; ++j)
                                edge[i * NR + j] = (kb > 0 && i < height && j < width) ? ct_ptr[i * cols + j] : 0.0f;
                        micro_kernel<MR, NV>(ap, bp, kc, edge, NR, kb > 0);
                        for (std::size_t i = 0; i < height; ++i)
                            std::memcpy(ct_ptr + i * cols, edge + i * NR, width * sizeof(float));
                        flagged = trace;  // padding lanes may hold NaN: scan the stored part
                    }
                    if (flagged) bad = std::min(bad, first_non_finite_in(c, cols, r0, c0, height, width));
                }
            }
        }
        if (first_non_finite) task_bad[task] = bad;
    };
    const std::size_t tasks = row_tasks * col_tasks;
    if (first_non_finite) task_bad.assign(tasks, kNone);
    if (parallel && threads > 1 && tasks > 1) {
        pool_for(tasks, run_task);
    } else {
        for (std::size_t t = 0; t < tasks; ++t) run_task(t);
    }
    if (first_non_finite) *first_non_finite = *std::min_element(task_bad.begin(), task_bad.end());
    for (std::vector<float>* buf : {&b_pack, &a_pack}) {
        if (buf->size() > (std::size_t{1} << 24)) {  // do not keep more than 64 MiB per thread
            buf->clear();
            buf->shrink_to_fit();
        }
    }
}

static void gemm_entry(std::size_t kernel_index, float* c, const float* a, const float* b, bool b_col_major,
                       std::size_t rows, std::size_t inner, std::size_t cols, bool parallel, std::size_t threads,
                       std::size_t* first_non_finite = nullptr) {
    if (kernel_index == 0) {
        gemm_tiled<Tiles::MR0, Tiles::NV0>(c, a, b, b_col_major, rows, inner, cols, parallel, threads,
                                           first_non_finite);
    } else {
        gemm_tiled<Tiles::MR1, Tiles::NV1>(c, a, b, b_col_major, rows, inner, cols, parallel, threads,
                                           first_non_finite);
    }
}
