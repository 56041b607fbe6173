// SIMD matrix-multiply engine: one copy per instruction set (SSE2 baseline,
// AVX2, AVX-512F), chosen at run time from what the processor supports. No
// copy is built with -march=native and none uses fused multiply-add.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "tensor/kernels/cpu_pool.h"
#include "tensor/kernels/kernel_choice.h"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace qn::tensor::detail {
namespace {

namespace isa_sse2 {
constexpr std::size_t W = 4;
typedef float vf __attribute__((vector_size(W * 4)));
struct Tiles {
    static constexpr int MR0 = 4, NV0 = 3;  // 4 x 12
    static constexpr int MR1 = 4, NV1 = 4;  // 4 x 16
};
#include "tensor/kernels/cpu_simd_engine.inl"
}  // namespace isa_sse2

#pragma GCC push_options
#pragma GCC target("avx2,avx")
namespace isa_avx2 {
constexpr std::size_t W = 8;
typedef float vf __attribute__((vector_size(W * 4)));
struct Tiles {
    static constexpr int MR0 = 4, NV0 = 3;  // 4 x 24
    static constexpr int MR1 = 6, NV1 = 2;  // 6 x 16
};
#include "tensor/kernels/cpu_simd_engine.inl"
}  // namespace isa_avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx2,avx")
namespace isa_avx512 {
constexpr std::size_t W = 16;
typedef float vf __attribute__((vector_size(W * 4)));
struct Tiles {
    static constexpr int MR0 = 8, NV0 = 3;   // 8 x 48
    static constexpr int MR1 = 12, NV1 = 2;  // 12 x 32
};
#include "tensor/kernels/cpu_simd_engine.inl"
}  // namespace isa_avx512
#pragma GCC pop_options

enum class Level { Sse2, Avx2, Avx512 };

Level detect_level() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return Level::Avx512;
    if (__builtin_cpu_supports("avx2")) return Level::Avx2;
    return Level::Sse2;
}

Level level() {
    static const Level l = detect_level();
    return l;
}

}  // namespace

const char* simd_engine_level() {
    switch (level()) {
        case Level::Avx512: return "avx512";
        case Level::Avx2: return "avx2";
        case Level::Sse2: return "sse2";
    }
    return "sse2";
}

namespace {
void run_at(Level lv, std::size_t kernel_index, float* destination, const float* lhs, const float* rhs,
            bool rhs_col_major, std::size_t rows, std::size_t inner, std::size_t cols, bool parallel,
            std::size_t* first_non_finite = nullptr) {
    if (first_non_finite) *first_non_finite = static_cast<std::size_t>(-1);
    if (rows == 0 || cols == 0) return;
    if (inner == 0) {
        std::fill(destination, destination + rows * cols, 0.0f);
        return;
    }
    // A call from inside a pool chunk runs on its own thread: it takes the
    // one-thread task grid.
    const std::size_t threads = parallel && !in_pool_chunk() ? pool_thread_count() : 1;
    switch (lv) {
        case Level::Avx512:
            isa_avx512::gemm_entry(kernel_index, destination, lhs, rhs, rhs_col_major, rows, inner, cols, parallel,
                                   threads, first_non_finite);
            return;
        case Level::Avx2:
            isa_avx2::gemm_entry(kernel_index, destination, lhs, rhs, rhs_col_major, rows, inner, cols, parallel,
                                 threads, first_non_finite);
            return;
        case Level::Sse2:
            isa_sse2::gemm_entry(kernel_index, destination, lhs, rhs, rhs_col_major, rows, inner, cols, parallel,
                                 threads, first_non_finite);
            return;
    }
}

}  // namespace

void simd_gemm(std::size_t kernel_index, float* destination, const float* lhs, const float* rhs, bool rhs_col_major,
               std::size_t rows, std::size_t inner, std::size_t cols, bool parallel, std::size_t* first_non_finite) {
    run_at(level(), kernel_index, destination, lhs, rhs, rhs_col_major, rows, inner, cols, parallel, first_non_finite);
}

bool simd_gemm_at_level(const char* level_name, std::size_t kernel_index, float* destination, const float* lhs,
                        const float* rhs, bool rhs_col_major, std::size_t rows, std::size_t inner, std::size_t cols,
                        bool parallel) {
    const std::string_view name(level_name);
    Level lv;
    if (name == "sse2") lv = Level::Sse2;
    else if (name == "avx2") lv = Level::Avx2;
    else if (name == "avx512") lv = Level::Avx512;
    else return false;
    if (static_cast<int>(lv) > static_cast<int>(level())) return false;  // not supported here
    run_at(lv, kernel_index, destination, lhs, rhs, rhs_col_major, rows, inner, cols, parallel);
    return true;
}

}  // namespace qn::tensor::detail
