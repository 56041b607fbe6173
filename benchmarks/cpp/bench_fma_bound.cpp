// The arithmetic bound of the SIMD matrix-multiply engine on this machine.
//
// The engine rounds every product and every sum separately (a multiply, then
// an add: results do not depend on the machine). Its peak is therefore that of
// a multiply-then-add loop, which on cores whose adds share the two
// fused-multiply-add pipes is half the peak of a fused loop. This program
// measures both peaks (independent accumulator chains, widest vectors the
// processor has, one thread and all threads), then times the "auto" and
// "faer" products and prints
//
//   ratio auto_<shape>_of_nofma_bound  <auto GFLOP/s / multiply-add bound>
//   ratio faer_<shape>_of_fma_bound    <faer GFLOP/s / fused bound>
//   ratio nofma_bound_of_fma_bound     <multiply-add bound / fused bound>
//
// and, first (while the kernel choice of each size is still unknown to the
// process), the one-time kernel timing of n x n x n products, n = 1024 and
// 2048, against a fresh store file:
//
//   ratio kernel_timing_<n>_of_1s       <1 s / seconds of the timing>
//   ratio kernel_timing_<n>_of_cap      <its floor / seconds of the timing>
//
// The floor is the timing's own arithmetic at the multiply+add bound: two
// kernels, one untimed and three timed runs each, of the sample product.
//
// Not a test: numbers depend on the machine and its load.
// usage: bench_fma_bound [threads]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <oneapi/tbb/global_control.h>

#include "tensor/kernels/kernel_choice.h"
#include "util/env.h"
#include "tensor/matmul.h"
#include "tensor/tensor.h"
#include "timing.h"

using qn::bench::best_seconds;
using qn::bench::random_values;

namespace {

constexpr int kChains = 16;  // enough independent chains to fill both pipes
constexpr long kIters = 2'000'000;

// Keeps the compiler from fusing a multiply into the following add, or from
// hoisting loop-invariant work.
#define QN_OPAQUE(v) asm volatile("" : "+v"(v))

template <class V>
inline void muladd_body(V* acc, V x, long iters) {
    for (long i = 0; i < iters; ++i) {
#pragma GCC unroll 16
        for (int j = 0; j < kChains; ++j) {
            V t = acc[j] * x;
            QN_OPAQUE(t);
            acc[j] = acc[j] + t;
        }
    }
}

typedef float v16 __attribute__((vector_size(64)));
typedef float v8 __attribute__((vector_size(32)));

__attribute__((target("avx512f"))) float muladd512(long iters) {
    v16 acc[kChains], x = v16{} + 0.999999f;
    for (int j = 0; j < kChains; ++j) acc[j] = v16{} + (1.0f + j);
    muladd_body(acc, x, iters);
    float s = 0;
    for (int j = 0; j < kChains; ++j) s += acc[j][0];
    return s;
}

__attribute__((target("avx512f"))) float fma512(long iters) {
    v16 acc[kChains], x = v16{} + 0.999999f, y = v16{} + 1e-7f;
    for (int j = 0; j < kChains; ++j) acc[j] = v16{} + (1.0f + j);
    for (long i = 0; i < iters; ++i) {
#pragma GCC unroll 16
        for (int j = 0; j < kChains; ++j) acc[j] = __builtin_ia32_vfmaddps512_mask(acc[j], x, y, -1, 4);
    }
    float s = 0;
    for (int j = 0; j < kChains; ++j) s += acc[j][0];
    return s;
}

__attribute__((target("avx2,fma"))) float muladd256(long iters) {
    v8 acc[kChains], x = v8{} + 0.999999f;
    for (int j = 0; j < kChains; ++j) acc[j] = v8{} + (1.0f + j);
    muladd_body(acc, x, iters);
    float s = 0;
    for (int j = 0; j < kChains; ++j) s += acc[j][0];
    return s;
}

__attribute__((target("avx2,fma"))) float fma256(long iters) {
    v8 acc[kChains], x = v8{} + 0.999999f, y = v8{} + 1e-7f;
    for (int j = 0; j < kChains; ++j) acc[j] = v8{} + (1.0f + j);
    for (long i = 0; i < iters; ++i) {
#pragma GCC unroll 16
        for (int j = 0; j < kChains; ++j) acc[j] = __builtin_ia32_vfmaddps256(acc[j], x, y);
    }
    float s = 0;
    for (int j = 0; j < kChains; ++j) s += acc[j][0];
    return s;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Best GFLOP/s over several runs of `loop` on `threads` threads at once.
double peak(float (*loop)(long), int lanes, int threads) {
    const double flop_per_thread = 2.0 * lanes * kChains * static_cast<double>(kIters);
    double best = 0.0;
    for (int rep = 0; rep < qn::bench::rounds(7); ++rep) {
        std::vector<std::thread> pool;
        std::vector<float> sink(threads);
        const double t0 = now();
        for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { sink[t] = loop(kIters); });
        for (auto& th : pool) th.join();
        const double s = now() - t0;
        best = std::max(best, flop_per_thread * threads / s * 1e-9);
        if (sink[0] == 12345.0f) std::puts("");  // keep the results alive
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    qn::bench::start(argc, argv);
    const int threads = argc > 1 ? std::atoi(argv[1]) : static_cast<int>(std::thread::hardware_concurrency());
    oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism, threads);
    // The loops' vectors are as wide as the kernels' level (--isa=avx2 on an
    // AVX-512 machine times 256-bit loops).
    const bool wide = __builtin_cpu_supports("avx512f") && qn::bench::chosen_isa() == "avx512";
    if (!wide && (qn::bench::chosen_isa() != "avx2" || !__builtin_cpu_supports("fma"))) {
        std::puts("no AVX2/FMA at this vector level: nothing to compare");
        return 0;
    }
    auto* muladd = wide ? muladd512 : muladd256;
    auto* fused = wide ? fma512 : fma256;
    const int lanes = wide ? 16 : 8;
    std::printf("engine %s, peak loops on %d-lane vectors, %d threads\n", qn::tensor::detail::simd_engine_level(), lanes,
                threads);
    const double ma1 = peak(muladd, lanes, 1), fm1 = peak(fused, lanes, 1);
    const double ma = peak(muladd, lanes, threads), fm = peak(fused, lanes, threads);
    std::printf("multiply+add bound: %.1f GFLOP/s on 1 thread, %.1f on %d\n", ma1, ma, threads);
    std::printf("fused bound:        %.1f GFLOP/s on 1 thread, %.1f on %d\n", fm1, fm, threads);
    // On a shared machine the all-thread loops lose cores to other work;
    // threads x the one-thread figure is what an idle machine would allow
    // (less any all-core clock drop).
    std::printf("one-thread figures x %d: multiply+add %.1f, fused %.1f GFLOP/s\n", threads, ma1 * threads, fm1 * threads);
    // The one-time kernel timing, before any product of these sizes.
    {
        namespace fs = std::filesystem;
        const char* kStore = "QUENLITH_AUTOTUNE_STORE";
        const auto saved = qn::util::env_get(kStore);
        const fs::path store = fs::temp_directory_path() / ("qn_bench_kernels_" + std::to_string(::getpid()) + ".json");
        qn::util::env_set(kStore, store.string());
        for (std::size_t n : {std::size_t{1024}, std::size_t{2048}}) {
            fs::remove(store);
            const double t0 = now();
            (void)qn::tensor::select_cpu_kernel(n, n, n);
            const double s = now() - t0;
            const double floor = 8.0 * 2.0 * n * n * n / (ma * 1e9);
            std::printf("kernel timing %zu^3: %.3f s (floor at the multiply+add bound %.3f s)\n", n, s, floor);
            std::printf("ratio kernel_timing_%zu_of_1s %.3f\n", n, 1.0 / s);
            std::printf("ratio kernel_timing_%zu_of_cap %.3f\n", n, floor / s);
        }
        fs::remove(store);
        if (saved) qn::util::env_set(kStore, *saved);
        else qn::util::env_unset(kStore);
    }
    std::printf("ratio nofma_bound_of_fma_bound %.3f\n", ma / fm);
    std::printf("ratio nofma_bound_of_fma_bound_one_thread %.3f\n", ma1 / fm1);

    using namespace qn::tensor;
    struct Shape {
        std::size_t m, k, n;
    };
    const Shape shapes[] = {{256, 256, 256}, {512, 512, 512}, {1024, 1024, 1024}, {2048, 2048, 2048},
                            {64, 512, 512}, {256, 1024, 4096}};
    for (const Shape& s : shapes) {
        auto a = Tensor::from_vec(s.m, s.k, random_values(s.m * s.k, 1)).value();
        auto b = Tensor::from_vec(s.k, s.n, random_values(s.k * s.n, 2)).value();
        const double flop = 2.0 * s.m * s.k * s.n;
        const std::string name = std::to_string(s.m) + "x" + std::to_string(s.k) + "x" + std::to_string(s.n);
        const double t_auto = best_seconds([&] { (void)matmul(a, b); }, 0.3, 5);
        const double t_faer = best_seconds([&] { (void)matmul_with_backend(a, b, MatmulBackend::Dense); }, 0.3, 5);
        const double g_auto = flop / t_auto * 1e-9, g_faer = flop / t_faer * 1e-9;
        std::printf("%-16s auto %7.1f GFLOP/s (%.0f%% of multiply+add bound)  faer %7.1f GFLOP/s (%.0f%% of fused)\n",
                    name.c_str(), g_auto, 100.0 * g_auto / ma, g_faer, 100.0 * g_faer / fm);
        std::printf("ratio auto_%s_of_nofma_bound %.3f\n", name.c_str(), g_auto / ma);
        std::printf("ratio faer_%s_of_fma_bound %.3f\n", name.c_str(), g_faer / fm);
    }
    return 0;
}
