// Throughput of the CPU matrix-multiply paths against cblas_sgemm, in
// GFLOP/s, on square products and layer shapes. Not a test: numbers depend
// on the machine and its load. Prints `ratio <name> <value>` lines
// (our path / cblas, same process, same thread count), and the share of the
// "faer" call that the library's tiles alone take: the temporary buffer, the
// output check and (for the destination form) the copy cost the rest.
// `ratio faer_tiles_cpu_*` is the processor time of one single-threaded
// library call over the whole product divided by that of the same product's
// tiles run one after another on one thread: each tile packs its own slices
// of both operands, so this is the most the tiles can reach of a library
// that shares its packed panels between its threads without any loss.
//
// usage: bench_matmul [threads] [MxKxN]   (threads also goes to OpenBLAS for the
// reference; a shape runs that one alone)

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "tensor/kernels/blas.h"
#include "tensor/kernels/cpu_matmul.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/kernels/kernel_choice.h"
#include "tensor/matmul.h"
#include "tensor/tensor.h"
#include "timing.h"

using qn::bench::best_seconds;

namespace {
double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

// Best processor time of one call of `fn` on this thread, alternating with
// `other` so that a change of load hits both.
std::pair<double, double> best_cpu_pair(const std::function<void()>& fn, const std::function<void()>& other) {
    double best_fn = 1e30, best_other = 1e30, total = 0.0;
    fn();
    other();
    for (int round = 0; round < 9 || total < 0.2; ++round) {
        double t0 = thread_seconds();
        fn();
        const double t1 = thread_seconds();
        other();
        const double t2 = thread_seconds();
        best_fn = std::min(best_fn, t1 - t0);
        best_other = std::min(best_other, t2 - t1);
        total += t2 - t0;
    }
    return {best_fn, best_other};
}
}  // namespace
using qn::bench::random_values;

int main(int argc, char** argv) {
    qn::bench::start(argc, argv);
    int threads = qn::bench::threads_arg(argc, argv, 1, 8, " [MxKxN]");
    QN_BLAS(openblas_set_num_threads)(threads);
    oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism, threads);
    std::printf("engine %s threads %d\n", qn::tensor::detail::simd_engine_level(), threads);
    // The engine's products below run on the pool: alone when it has one thread.
    const bool alone = qn::tensor::pool_thread_count() == 1;

    struct Shape {
        std::size_t m, k, n;
    };
    const std::vector<Shape> shapes = qn::bench::sizes<Shape>({{128, 128, 128},   {256, 256, 256},    {512, 512, 512}, {1024, 1024, 1024},
                                 {2048, 2048, 2048}, {64, 512, 512}, {256, 1024, 4096}});
    using namespace qn::tensor;
    for (const Shape& s : shapes) {
        auto a = random_values(s.m * s.k, 1), b = random_values(s.k * s.n, 2);
        std::vector<float> c(s.m * s.n);
        const double flop = 2.0 * s.m * s.k * s.n;
        const std::string name = std::to_string(s.m) + "x" + std::to_string(s.k) + "x" + std::to_string(s.n);
        if (argc > 2 && name != argv[2]) continue;

        // Our dense calls set the library to one thread per call (they run
        // it on tiles over the pool); the reference gets its threads back.
        QN_BLAS(openblas_set_num_threads)(threads);
        double t_blas = best_seconds([&] {
            QN_BLAS(cblas_sgemm)(CblasRowMajor, CblasNoTrans, CblasNoTrans, (int)s.m, (int)s.n, (int)s.k, 1.0f, a.data(),
                        (int)s.k, b.data(), (int)s.n, 0.0f, c.data(), (int)s.n);
        });
        auto ta = Tensor::from_vec(s.m, s.k, a).value();
        auto tb = Tensor::from_vec(s.k, s.n, b).value();
        // A path that is fast and wrong is no figure: each one's values against
        // cblas_sgemm's (the last timed call left them in c).
        const std::vector<float> ref = c;
        const auto check = [&](std::span<const float> got, const char* path) {
            qn::bench::check_close(got, ref, name + " " + path, "cblas_sgemm's");
        };
        const auto check_result = [&](const qn::tensor::Result<Tensor>& got, const char* path) {
            qn::bench::check_result_close(got, ref, name + " " + path, "cblas_sgemm's");
        };
        check_result(matmul(ta, tb), "auto");
        check_result(matmul_with_backend(ta, tb, MatmulBackend::Dense), "faer");
        std::vector<float> out(s.m * s.n);
        (void)dense_matmul_into(out, a, b, false, false, s.m, s.k, s.n);
        check(out, "faer tiles");
        for (int kernel : {0, 1}) {
            std::fill(out.begin(), out.end(), 0.0f);
            detail::simd_gemm(kernel, out.data(), a.data(), b.data(), false, s.m, s.k, s.n, true);
            check(out, kernel == 0 ? "kernel 0" : "kernel 1");
        }
        double t_faer = best_seconds([&] { (void)matmul_with_backend(ta, tb, MatmulBackend::Dense); });
        // The same tiles into a kept buffer, unchecked; alternated with the
        // two whole calls (best of each) so that load changes hit all three.
        auto dest = Tensor::zeros(s.m, s.n).value();
        double t_tiles = 1e30, t_new = 1e30, t_into = 1e30;
        for (int round = 0, rounds = qn::bench::rounds(argc > 2 ? 25 : 5); round < rounds; ++round) {
            t_tiles = std::min(t_tiles, best_seconds([&] {
                (void)dense_matmul_into(c, a, b, false, false, s.m, s.k, s.n);
            }, 0.1));
            t_new = std::min(t_new, best_seconds([&] { (void)matmul_with_backend(ta, tb, MatmulBackend::Dense); }, 0.1));
            t_into = std::min(t_into, best_seconds([&] { (void)matmul_into(ta, tb, dest, MatmulBackend::Dense); }, 0.1));
        }
        t_faer = std::min(t_faer, t_new);

        // The TBB paths last: TBB workers that keep spinning after their work
        // would otherwise take cores from OpenBLAS's own threads.
        double t_k0 = best_seconds([&] { detail::simd_gemm(0, c.data(), a.data(), b.data(), false, s.m, s.k, s.n, true); });
        double t_k1 = best_seconds([&] { detail::simd_gemm(1, c.data(), a.data(), b.data(), false, s.m, s.k, s.n, true); });

        double t_auto = best_seconds([&] { (void)matmul(ta, tb); });
        std::printf("%-16s cblas %7.1f  %s %7.1f  %s %7.1f  auto %7.1f  faer %7.1f GFLOP/s\n", name.c_str(),
                    flop / t_blas * 1e-9, detail::simd_kernel_tile(0, s.n, alone).c_str(), flop / t_k0 * 1e-9,
                    detail::simd_kernel_tile(1, s.n, alone).c_str(), flop / t_k1 * 1e-9, flop / t_auto * 1e-9,
                    flop / t_faer * 1e-9);
        std::printf("ratio auto_%s %.3f\n", name.c_str(), t_blas / t_auto);
        std::printf("ratio faer_%s %.3f\n", name.c_str(), t_blas / t_faer);
        std::printf("ratio faer_passes_%s %.3f\n", name.c_str(), t_tiles / t_new);
        std::printf("ratio faer_into_passes_%s %.3f\n", name.c_str(), t_tiles / t_into);

        // One thread: the whole product in one library call against the
        // shape's tiles one after another (the pool limited to one thread).
        {
            oneapi::tbb::global_control one(oneapi::tbb::global_control::max_allowed_parallelism, 1);
            QN_BLAS(openblas_set_num_threads)(1);
            auto [t_whole, t_serial_tiles] = best_cpu_pair(
                [&] {
                    QN_BLAS(cblas_sgemm)(CblasRowMajor, CblasNoTrans, CblasNoTrans, (int)s.m, (int)s.n, (int)s.k, 1.0f,
                                a.data(), (int)s.k, b.data(), (int)s.n, 0.0f, c.data(), (int)s.n);
                },
                [&] { (void)dense_matmul_into(c, a, b, false, false, s.m, s.k, s.n); });
            std::printf("ratio faer_tiles_cpu_%s %.3f\n", name.c_str(), t_whole / t_serial_tiles);
        }
    }
    return 0;
}
