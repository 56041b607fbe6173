// Run-time dispatch of the SIMD matrix-multiply engine: one copy per vector
// target (cpu_simd_gemm-inl.h), the best the processor runs chosen by
// Highway. No copy uses fused multiply-add.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tensor/kernels/cpu_pool.h"
#include "tensor/kernels/kernel_choice.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/kernels/cpu_simd_gemm.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "tensor/kernels/cpu_simd_gemm-inl.h"

#if HWY_ONCE
namespace qn::tensor::detail {
namespace {

HWY_EXPORT(SimdGemm);
HWY_EXPORT(SimdKernelTile);

using GemmFn = void (*)(std::size_t, float*, const float*, const float*, bool, std::size_t, std::size_t, std::size_t,
                        bool, std::size_t, std::size_t*);

// The levels simd_gemm_at_level names, best first, with their Highway targets.
struct Level {
    const char* name;
    std::int64_t targets;
    GemmFn gemm;
};
const Level kLevels[] = {
    {"avx512", HWY_AVX3, HWY_CHOOSE_AVX3(SimdGemm)},
    {"avx2", HWY_AVX2, HWY_CHOOSE_AVX2(SimdGemm)},
    {"sse4", HWY_SSE4, HWY_CHOOSE_SSE4(SimdGemm)},
    {"scalar", HWY_EMU128 | HWY_SCALAR, HWY_CHOOSE_FALLBACK(SimdGemm)},
};

void run(GemmFn gemm, std::size_t kernel_index, float* destination, const float* lhs, const float* rhs,
         bool rhs_col_major, std::size_t rows, std::size_t inner, std::size_t cols, bool parallel,
         std::size_t* first_non_finite) {
    if (first_non_finite) *first_non_finite = static_cast<std::size_t>(-1);
    if (rows == 0 || cols == 0) return;
    if (inner == 0) {
        std::fill(destination, destination + rows * cols, 0.0f);
        return;
    }
    // A call from inside a pool chunk runs on its own thread: it takes the
    // one-thread task grid.
    const std::size_t threads = parallel && !in_pool_chunk() ? pool_thread_count() : 1;
    gemm(kernel_index, destination, lhs, rhs, rhs_col_major, rows, inner, cols, parallel, threads, first_non_finite);
}

// hold_tile_width_for_test's setting: -1 for none.
std::atomic<int> held_tile_width{-1};

}  // namespace

bool full_width_tiles_pay() {
    const int held = held_tile_width.load(std::memory_order_relaxed);
    if (held >= 0) return held != 0;
#if HWY_TARGETS & HWY_AVX3
    return N_AVX3::FullWidthPays();
#else
    return true;
#endif
}

void hold_tile_width_for_test(int full) { held_tile_width.store(full < 0 ? -1 : full != 0 ? 1 : 0); }

const char* simd_engine_level() {
    // The level of the copy Highway's dispatch runs, read from its table:
    // asking the processor (SupportedTargets) costs tens of microseconds
    // under a hypervisor, and this runs for every product's kernel choice.
    hwy::ChosenTarget& chosen = hwy::GetChosenTarget();
    if (!chosen.IsInitialized()) chosen.Update(hwy::SupportedTargets());
    const GemmFn gemm = HWY_DISPATCH_TABLE(SimdGemm)[chosen.GetIndex()];
    for (const Level& level : kLevels)
        if (level.gemm != nullptr && level.gemm == gemm) return level.name;
    return "scalar";
}

std::string simd_kernel_tile(std::size_t kernel_index, std::size_t out_cols, bool alone) {
    std::size_t rows = 0, cols = 0;
    HWY_DYNAMIC_DISPATCH(SimdKernelTile)(kernel_index, out_cols, alone, &rows, &cols);
    return std::to_string(rows) + "x" + std::to_string(cols);
}

void simd_gemm(std::size_t kernel_index, float* destination, const float* lhs, const float* rhs, bool rhs_col_major,
               std::size_t rows, std::size_t inner, std::size_t cols, bool parallel, std::size_t* first_non_finite) {
    run(HWY_DYNAMIC_DISPATCH(SimdGemm), kernel_index, destination, lhs, rhs, rhs_col_major, rows, inner, cols,
        parallel, first_non_finite);
}

bool simd_gemm_at_level(const char* level_name, std::size_t kernel_index, float* destination, const float* lhs,
                        const float* rhs, bool rhs_col_major, std::size_t rows, std::size_t inner, std::size_t cols,
                        bool parallel) {
    const std::string_view name(level_name);
    for (const Level& level : kLevels) {
        if (name != level.name) continue;
        if (level.gemm == nullptr || !(hwy::SupportedTargets() & HWY_TARGETS & level.targets)) return false;
        run(level.gemm, kernel_index, destination, lhs, rhs, rhs_col_major, rows, inner, cols, parallel, nullptr);
        return true;
    }
    return false;
}

}  // namespace qn::tensor::detail
#endif  // HWY_ONCE
