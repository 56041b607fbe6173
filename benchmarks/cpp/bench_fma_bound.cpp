// The arithmetic bound of the SIMD matrix-multiply engine on this machine.
//
// The engine rounds every product and every sum separately (a multiply, then
// an add: results do not depend on the machine). Its peak is therefore that of
// a multiply-then-add loop, which on cores whose adds share the
// fused-multiply-add pipes (Intel) is half the peak of a fused loop, and on
// cores with separate add pipes (AMD Zen) close to it. This program measures,
// on the widest vectors of the chosen level, one thread and all threads:
//   fused:            acc = acc * x + y, one rounding (the fused peak);
//   multiply then add: acc = acc + a * b with products independent of the
//                     sums, as in a product kernel (the engine's bound);
//   dependent chains: acc = acc + acc * x, product and sum on one chain each.
// Each loop runs as many independent chains as the level's register file
// holds beside its operands (12 on 16-register AVX2, 24 on 32-register
// AVX-512): more would spill to the stack inside the loop. Then it times the
// library's own single-precision product (cblas_sgemm, the best of n = 1024,
// 1536 and 2048 on one thread and on all; on a Zen 4 core the library's
// kernels ran best at 1536), PyTorch's product on one thread where PyTorch
// is importable (MKL on x86: on an Ice Lake-SP core it came within 10 % of
// the fused peak, the linked OpenBLAS to about 70 %), the "auto" product
// (one thread and all) and the "faer" product, and prints the ratios below.
// On one thread each product is timed in turns with the peak loop it is
// judged against (each run of the loop about as long as one call) and its
// share is of that peak: a shared machine's speed drifts between phases of
// one process.
//
//   ratio nofma_bound_of_fma_bound[_one_thread]   <multiply-then-add / fused peak>
//   ratio dependent_chains_of_fma_bound_one_thread <dependent chains / fused peak>
//   ratio openblas_of_fma_bound_one_thread       <best cblas_sgemm rate / fused peak>
//   ratio blas_best_of_fma_bound_one_thread      <best of cblas_sgemm and PyTorch's torch.mm / fused peak>
//   ratio blas_best_of_fma_bound                 <best cblas_sgemm rate on all threads / fused peak>
//   ratio auto_<shape>_of_nofma_bound[_one_thread] <auto GFLOP/s / multiply-then-add bound>
//   ratio faer_<shape>_of_fma_bound               <faer GFLOP/s / fused bound>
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
// Not a test: numbers depend on the machine and its load. Check the loops with
// `python3 benchmarks/loop_spills.py build/bench_fma_bound Peak`: none may
// touch the stack.
// usage: bench_fma_bound [threads] [peaks]   ("peaks": the peak loops and the library's
// product only)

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

#include "tensor/kernels/blas.h"
#include "tensor/kernels/kernel_choice.h"
#include "util/env.h"
#include "tensor/matmul.h"
#include "tensor/tensor.h"
#include "embedded_torch.h"
#include "timing.h"


using qn::bench::best_seconds;
using qn::bench::random_values;

namespace {

// PyTorch's product of two n x n operands on one thread.
constexpr const char* kTorchProduct = R"PY(
def setup(n):
    global a, b, c
    torch.set_num_threads(1)
    g = torch.Generator().manual_seed(1)
    a = torch.rand(n, n, generator=g) * 2 - 1
    b = torch.rand(n, n, generator=g) * 2 - 1
    c = torch.empty(n, n)

def product():
    torch.mm(a, b, out=c)

def release():
    global a, b, c
    a = b = c = None
)PY";

// Short runs, many of them: on a loaded machine the best run is the one the
// other work left alone.
constexpr long kIters = 500'000;

// Keeps the compiler from fusing a multiply into the following add, from
// hoisting loop-invariant work or from merging equal products.
#define QN_OPAQUE(v) asm volatile("" : "+v"(v))

typedef float v16 __attribute__((vector_size(64)));
typedef float v8 __attribute__((vector_size(32)));

// Independent chains per loop: 12 of 16 registers (AVX2), 24 of 32 (AVX-512).
constexpr int kChains256 = 12, kChains512 = 24;

// The product-kernel shape: rows of two sums each; per row a fresh broadcast
// value (opaque, so no product is hoisted or shared) times two vectors.
// Registers: C sums, two vectors, the broadcast and one product.
template <class V, int C>
__attribute__((always_inline)) inline float muladd_body(long iters) {
    V acc[C], b0 = V{} + 1e-4f, b1 = V{} + 2e-4f, a = V{} + 1e-3f;
    for (int j = 0; j < C; ++j) acc[j] = V{} + (1.0f + j);
    for (long i = 0; i < iters; ++i) {
#pragma GCC unroll 32
        for (int r = 0; r < C / 2; ++r) {
            QN_OPAQUE(a);
            V t0 = a * b0;
            QN_OPAQUE(t0);
            acc[2 * r] = acc[2 * r] + t0;
            V t1 = a * b1;
            QN_OPAQUE(t1);
            acc[2 * r + 1] = acc[2 * r + 1] + t1;
        }
    }
    float s = 0;
    for (int j = 0; j < C; ++j) s += acc[j][0];
    return s;
}

// Product and sum on one chain each: acc = acc + acc * x.
template <class V, int C>
__attribute__((always_inline)) inline float dependent_body(long iters) {
    V acc[C], x = V{} + 1e-7f;
    for (int j = 0; j < C; ++j) acc[j] = V{} + (1.0f + j);
    for (long i = 0; i < iters; ++i) {
#pragma GCC unroll 32
        for (int j = 0; j < C; ++j) {
            V t = acc[j] * x;
            QN_OPAQUE(t);
            acc[j] = acc[j] + t;
        }
    }
    float s = 0;
    for (int j = 0; j < C; ++j) s += acc[j][0];
    return s;
}

__attribute__((target("avx512f"), noinline)) float PeakMulAdd512(long iters) {
    return muladd_body<v16, kChains512>(iters);
}
__attribute__((target("avx512f"), noinline)) float PeakDependent512(long iters) {
    return dependent_body<v16, kChains512>(iters);
}
__attribute__((target("avx512f"), noinline)) float PeakFused512(long iters) {
    v16 acc[kChains512], x = v16{} + 0.999999f, y = v16{} + 1e-7f;
    for (int j = 0; j < kChains512; ++j) acc[j] = v16{} + (1.0f + j);
    for (long i = 0; i < iters; ++i) {
#pragma GCC unroll 32
        for (int j = 0; j < kChains512; ++j) acc[j] = __builtin_ia32_vfmaddps512_mask(acc[j], x, y, -1, 4);
    }
    float s = 0;
    for (int j = 0; j < kChains512; ++j) s += acc[j][0];
    return s;
}

__attribute__((target("avx2,fma"), noinline)) float PeakMulAdd256(long iters) {
    return muladd_body<v8, kChains256>(iters);
}
__attribute__((target("avx2,fma"), noinline)) float PeakDependent256(long iters) {
    return dependent_body<v8, kChains256>(iters);
}
__attribute__((target("avx2,fma"), noinline)) float PeakFused256(long iters) {
    v8 acc[kChains256], x = v8{} + 0.999999f, y = v8{} + 1e-7f;
    for (int j = 0; j < kChains256; ++j) acc[j] = v8{} + (1.0f + j);
    for (long i = 0; i < iters; ++i) {
#pragma GCC unroll 16
        for (int j = 0; j < kChains256; ++j) acc[j] = __builtin_ia32_vfmaddps256(acc[j], x, y);
    }
    float s = 0;
    for (int j = 0; j < kChains256; ++j) s += acc[j][0];
    return s;
}

// One chain of dependent integer adds of a register: one cycle each on every
// x86 core (the vector add's latency differs: 4 cycles on Skylake, 3 on Zen 2
// to 4, 2 on Zen 5), so the chain's rate is the core's clock.
__attribute__((noinline)) long AddChainInt(long iters) {
    long x = 0, one = 1;
    for (long i = 0; i < iters; ++i) asm volatile(".rept 100\n\taddq %1, %0\n\t.endr" : "+r"(x) : "r"(one));
    return x;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Flops of one run of a peak loop of `iters` steps: each chain step is two
// flops per lane (a fused step, or a product and a sum).
double loop_flop(int lanes, int chains, long iters = kIters) {
    return 2.0 * lanes * chains * static_cast<double>(iters);
}

// Best GFLOP/s over several runs of `loop` on `threads` threads at once.
double peak(float (*loop)(long), int lanes, int chains, int threads) {
    double best = 0.0;
    for (int rep = 0; rep < qn::bench::rounds(25); ++rep) {
        std::vector<std::thread> pool;
        std::vector<float> sink(threads);
        const double t0 = now();
        for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { sink[t] = loop(kIters); });
        for (auto& th : pool) th.join();
        const double s = now() - t0;
        best = std::max(best, loop_flop(lanes, chains) * threads / s * 1e-9);
        if (sink[0] == 12345.0f) std::puts("");  // keep the results alive
    }
    return best;
}

// GFLOP/s of one run of `loop` (`iters` steps) on the calling thread.
double peak_once(float (*loop)(long), int lanes, int chains, long iters = kIters) {
    const double t0 = now();
    const float sink = loop(iters);
    const double s = now() - t0;
    if (sink == 12345.0f) std::puts("");  // keep the result alive
    return loop_flop(lanes, chains, iters) / s * 1e-9;
}

// The best rates of a one-thread call (`flop` per call) and of a peak loop
// timed in turns with it: on a shared machine the core's speed drifts
// between phases of a process, and a share of a peak measured at another
// moment drifts with it.
struct Paired {
    double call, peak;  // GFLOP/s
};
// Each run of the peak loop lasts about as long as one call: the best of
// short runs would catch quiet moments of the host that a long call rarely
// sees whole, and the call's share would read low for that alone.
Paired paired_best(const std::function<void()>& call, double flop, float (*loop)(long), int lanes, int chains,
                   double min_total, int min_runs) {
    const double t0 = now();
    call();
    const double call_s = now() - t0;
    const double t1 = now();
    (void)peak_once(loop, lanes, chains);
    const double loop_s = now() - t1;
    const long iters = std::max(kIters, static_cast<long>(static_cast<double>(kIters) * call_s / loop_s));
    double best_peak = 0.0;
    const double s = best_seconds(call, min_total, min_runs,
                                  [&] { best_peak = std::max(best_peak, peak_once(loop, lanes, chains, iters)); });
    return Paired{flop / s * 1e-9, best_peak};
}

// Cycles per second from the integer add chain.
double clock_ghz() {
    const long iters = kIters;
    double best = 1e30;
    for (int rep = 0; rep < qn::bench::rounds(25); ++rep) {
        const double t0 = now();
        const long s = AddChainInt(iters);
        best = std::min(best, now() - t0);
        if (s == 12345) std::puts("");
    }
    return 100.0 * static_cast<double>(iters) / best * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    qn::bench::start(argc, argv);
    const int threads = qn::bench::threads_arg(argc, argv, 1, qn::bench::available_cpus(), " [peaks]");
    oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism, threads);
    // The loops' vectors are as wide as the kernels' level (--isa=avx2 on an
    // AVX-512 machine times 256-bit loops).
    const bool wide = __builtin_cpu_supports("avx512f") && qn::bench::chosen_isa() == "avx512";
    if (!wide && (qn::bench::chosen_isa() != "avx2" || !__builtin_cpu_supports("fma"))) {
        std::puts("no AVX2/FMA at this vector level: nothing to compare");
        return 0;
    }
    auto* muladd = wide ? PeakMulAdd512 : PeakMulAdd256;
    auto* dependent = wide ? PeakDependent512 : PeakDependent256;
    auto* fused = wide ? PeakFused512 : PeakFused256;
    const int lanes = wide ? 16 : 8;
    const int chains = wide ? kChains512 : kChains256;
    // The tiles of wide outputs.
    constexpr std::size_t kWide = std::size_t{1} << 20;
    // Only kernel 0's tile depends on whether the product runs alone on one thread.
    std::printf("engine %s (tiles %s, %s; kernel 0 alone on one thread %s), peak loops on %d-lane vectors with %d "
                "chains, %d threads\n",
                qn::tensor::detail::simd_engine_level(), qn::tensor::detail::simd_kernel_tile(0, kWide, false).c_str(),
                qn::tensor::detail::simd_kernel_tile(1, kWide, false).c_str(),
                qn::tensor::detail::simd_kernel_tile(0, kWide, true).c_str(), lanes, chains, threads);
    // The one-thread peaks in turns, so that their ratios compare one phase.
    double ma1 = 0.0, fm1 = 0.0, dep1 = 0.0;
    for (int rep = 0; rep < qn::bench::rounds(25); ++rep) {
        ma1 = std::max(ma1, peak_once(muladd, lanes, chains));
        fm1 = std::max(fm1, peak_once(fused, lanes, chains));
        dep1 = std::max(dep1, peak_once(dependent, lanes, chains));
    }
    const double ma = peak(muladd, lanes, chains, threads), fm = peak(fused, lanes, chains, threads);
    // The core's clock from one chain of dependent integer adds.
    const double ghz = clock_ghz();
    std::printf("clock %.2f GHz (one dependent integer add per cycle)\n", ghz);
    std::printf("fused peak:             %6.1f GFLOP/s on 1 thread (%.1f flop/cycle: %.1f fused %d-lane units), %.1f on %d\n",
                fm1, fm1 / ghz, fm1 / ghz / (2.0 * lanes), lanes, fm, threads);
    std::printf("multiply-then-add peak: %6.1f GFLOP/s on 1 thread (%.0f%% of fused), %.1f on %d (%.0f%%)\n", ma1,
                100.0 * ma1 / fm1, ma, threads, 100.0 * ma / fm);
    std::printf("dependent chains:       %6.1f GFLOP/s on 1 thread (%.0f%% of fused)\n", dep1, 100.0 * dep1 / fm1);
    // On a shared machine the all-thread loops lose cores to other work;
    // threads x the one-thread figure is what an idle machine would allow
    // (less any all-core clock drop).
    std::printf("one-thread figures x %d: multiply+add %.1f, fused %.1f GFLOP/s\n", threads, ma1 * threads, fm1 * threads);
    // The library's own product: its best rate is what the fused peak must
    // come close to (its kernels fuse). On one thread each size is timed in
    // turns with the fused loop, and its share is of the peak beside it.
    double blas1 = 0.0, blas = 0.0, blas1_share = 0.0;
    for (std::size_t n : qn::bench::sizes({std::size_t{1024}, std::size_t{1536}, std::size_t{2048}})) {
        const auto a = random_values(n * n, 1), b = random_values(n * n, 2);
        std::vector<float> c(n * n);
        auto call = [&] {
            QN_BLAS(cblas_sgemm)(CblasRowMajor, CblasNoTrans, CblasNoTrans, (int)n, (int)n, (int)n, 1.0f, a.data(), (int)n,
                        b.data(), (int)n, 0.0f, c.data(), (int)n);
        };
        const double flop = 2.0 * n * n * n;
        QN_BLAS(openblas_set_num_threads)(1);
        const Paired one = paired_best(call, flop, fused, lanes, chains, 0.3, 3);
        QN_BLAS(openblas_set_num_threads)(threads);
        const double g = flop / best_seconds(call, 0.3, 3) * 1e-9;
        std::printf("cblas_sgemm %zu^3: %.1f GFLOP/s on 1 thread (%.0f%% of the fused peak beside it, %.1f), %.1f on %d"
                    " (%.0f%%)\n",
                    n, one.call, 100.0 * one.call / one.peak, one.peak, g, threads, 100.0 * g / fm);
        blas1 = std::max(blas1, one.call);
        blas1_share = std::max(blas1_share, one.call / one.peak);
        blas = std::max(blas, g);
    }
    QN_BLAS(openblas_set_num_threads)(threads);
    std::printf("ratio openblas_of_fma_bound_one_thread %.3f\n", blas1_share);
    // The machine's best product may come from another library: PyTorch's
    // (MKL on x86 processors), where it is importable, timed the same way on
    // one thread of its own.
    if (PyObject* ns = qn::bench::start_torch(kTorchProduct)) {
        for (std::size_t n : qn::bench::sizes({std::size_t{1024}, std::size_t{2048}})) {
            PyObject* args = Py_BuildValue("(n)", static_cast<Py_ssize_t>(n));
            Py_DECREF(qn::bench::call(ns, "setup", args));
            Py_DECREF(args);
            const Paired one = paired_best([&] { Py_DECREF(qn::bench::call(ns, "product")); }, 2.0 * n * n * n,
                                           fused, lanes, chains, 0.3, 3);
            std::printf("torch.mm %zu^3: %.1f GFLOP/s on 1 thread (%.0f%% of the fused peak beside it, %.1f)\n", n,
                        one.call, 100.0 * one.call / one.peak, one.peak);
            blas1_share = std::max(blas1_share, one.call / one.peak);
        }
        Py_DECREF(qn::bench::call(ns, "release"));
    }
    std::printf("ratio blas_best_of_fma_bound_one_thread %.3f\n", blas1_share);
    std::printf("ratio blas_best_of_fma_bound %.3f\n", blas / fm);
    std::printf("ratio nofma_bound_of_fma_bound %.3f\n", ma / fm);
    std::printf("ratio nofma_bound_of_fma_bound_one_thread %.3f\n", ma1 / fm1);
    std::printf("ratio dependent_chains_of_fma_bound_one_thread %.3f\n", dep1 / fm1);
    if (argc > 2 && std::string(argv[2]) == "peaks") return 0;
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
        // A product that is fast and wrong is no figure: each path's values
        // against the library's product of the same operands.
        std::vector<float> ref(s.m * s.n);
        QN_BLAS(cblas_sgemm)(CblasRowMajor, CblasNoTrans, CblasNoTrans, (int)s.m, (int)s.n, (int)s.k, 1.0f,
                             a.data().data(), (int)s.k, b.data().data(), (int)s.n, 0.0f, ref.data(), (int)s.n);
        const auto check = [&](const qn::tensor::Result<Tensor>& got, const char* path) {
            qn::bench::check_result_close(got, ref, name + " " + path + " product", "cblas_sgemm's");
        };
        check(matmul(a, b), "auto");
        check(matmul_with_backend(a, b, MatmulBackend::Dense), "faer");
        const double t_auto = best_seconds([&] { (void)matmul(a, b); }, 0.3, 5);
        const double t_faer = best_seconds([&] { (void)matmul_with_backend(a, b, MatmulBackend::Dense); }, 0.3, 5);
        Paired one{};
        {
            oneapi::tbb::global_control limit_one(oneapi::tbb::global_control::max_allowed_parallelism, 1);
            check(matmul(a, b), "auto (one thread)");  // alone on one thread it runs other tiles
            one = paired_best([&] { (void)matmul(a, b); }, flop, muladd, lanes, chains, 0.3, 5);
        }
        const double g_auto = flop / t_auto * 1e-9, g_faer = flop / t_faer * 1e-9;
        std::printf("%-16s auto %7.1f GFLOP/s on 1 thread (%.0f%% of the multiply-then-add peak beside it, %.1f),"
                    " %7.1f on %d (%.0f%%)  faer %7.1f GFLOP/s (%.0f%% of fused)\n",
                    name.c_str(), one.call, 100.0 * one.call / one.peak, one.peak, g_auto, threads,
                    100.0 * g_auto / ma, g_faer, 100.0 * g_faer / fm);
        std::printf("ratio auto_%s_of_nofma_bound_one_thread %.3f\n", name.c_str(), one.call / one.peak);
        std::printf("ratio auto_%s_of_nofma_bound %.3f\n", name.c_str(), g_auto / ma);
        std::printf("ratio faer_%s_of_fma_bound %.3f\n", name.c_str(), g_faer / fm);
    }
    return 0;
}
