// SIMD CPU matrix multiply ("cpu_simd") and its per-size kernel choice.
//
// Two register-blocked kernels, "m8n12" (index 0, the default) and "m4n16".
// These names (and mr, nr) are the kernels' stable names in the autotune store
// and events; the register tile that runs is the vector target's own
// (detail::simd_kernel_tile: 6x64 and 8x48 on AVX-512, kernel 0 running
// 12x32 on outputs that 64-column panels would pad by more than an eighth
// and in products that run alone on one thread; 6x16 and 4x24 on AVX2).
// Problems below 131072 multiply-adds take the default; larger ones are timed
// once per size class and process on a sample of the problem, the winner is
// kept in a process-wide cache and, unless QUENLITH_AUTOTUNE is "0",
// persisted in the autotune store (kernels.json).
//
// Every destination value is the single-precision sum over k in increasing
// order of lhs x rhs products, each product rounded before its addition (no
// fused multiply-add), whichever kernel, processor width or thread count
// computed it: the kernel choice changes speed only.
//
// Thread safety: all functions may be called from any thread; the choice
// cache is guarded by one mutex held only for a lookup or an insertion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qn::tensor {

struct KernelTuneContext;

struct CpuKernel {
    const char* name;   // "m8n12" or "m4n16"
    std::size_t index;  // position in cpu_kernels()
    std::size_t mr;     // rows per block
    std::size_t nr;     // cols per block
};

// The kernel table, in index order.
std::span<const CpuKernel> cpu_kernels();
// Name of kernel `index`, nullptr when out of range.
const char* cpu_kernel_name(std::size_t index);

using SimdStatus = std::expected<void, std::string>;

// destination = lhs x rhs, all row-major. Errors: destination, lhs or rhs
// length mismatch ("... length mismatch: expected {} elements, got {}").
// With first_non_finite, a success also stores the row-major index of the
// first NaN or infinite destination value (kNoIndex when all are finite),
// found while the values are still in cache.
SimdStatus cpu_simd_matmul(std::span<float> destination, std::span<const float> lhs, std::span<const float> rhs,
                           std::size_t rows, std::size_t inner, std::size_t cols,
                           std::size_t* first_non_finite = nullptr);

// As cpu_simd_matmul with a column-major right operand (element (k, c) at
// c x inner + k).
SimdStatus cpu_simd_matmul_prepacked(std::span<float> destination, std::span<const float> lhs,
                                     std::span<const float> packed, std::size_t rows, std::size_t inner,
                                     std::size_t cols, std::size_t* first_non_finite = nullptr);

// A right operand packed column by column for repeated SIMD products.
struct CpuSimdPackedRhs {
    std::vector<float> values;  // column j at [j x inner, (j + 1) x inner)
    std::size_t inner = 0;
    std::size_t cols = 0;

    static std::expected<CpuSimdPackedRhs, std::string> from_row_major(std::span<const float> rhs, std::size_t inner,
                                                                       std::size_t cols);
};

// The kernel for a problem size (never fails). Reads the environment, the
// cache and the store, and times the kernels on a cache miss.
const CpuKernel& select_cpu_kernel(std::size_t rows, std::size_t inner, std::size_t cols);

// Runs one kernel: destination (zero-filled, rows x cols) = lhs x rhs with a
// row-major rhs. Uses the pool unless deterministic reduction is on.
void cpu_simd_run(const CpuKernel& kernel, std::span<float> destination, std::span<const float> lhs,
                  std::span<const float> rhs, std::size_t rows, std::size_t inner, std::size_t cols,
                  std::size_t* first_non_finite = nullptr);

// "avx512f+avx2+fma+avx+sse4_2" style list of the processor's features up to
// the vector level the product engine runs (the processor's best, unless a
// test or benchmark restricts the engine to a lower one), or "baseline": a
// stored kernel choice belongs to the register tiles of that level.
const std::string& cpu_feature_text();

// "cpu.matmul.v01|x86_64|linux|<features>|<r>x<i>x<c>|runs3" with bucketed dims.
std::string cpu_kernel_key(std::size_t rows, std::size_t inner, std::size_t cols);

// The context stored with a CPU result for this problem size.
KernelTuneContext cpu_tune_context(std::size_t rows, std::size_t inner, std::size_t cols);

namespace detail {

// The SIMD engine behind both kernels. rhs is row-major (inner x cols) or,
// with rhs_col_major, column-major. `parallel` allows the pool. The
// destination must hold rows x cols values; it is fully overwritten. With
// first_non_finite, also stores the row-major index of the first NaN or
// infinite destination value (kNoIndex when all are finite).
void simd_gemm(std::size_t kernel_index, float* destination, const float* lhs, const float* rhs, bool rhs_col_major,
               std::size_t rows, std::size_t inner, std::size_t cols, bool parallel,
               std::size_t* first_non_finite = nullptr);

// As simd_gemm on a given vector target ("avx512", "avx2", "sse4" or
// "scalar"); false (nothing written) when the processor lacks it (or it is
// not among the targets Highway may choose) or the name is unknown.
bool simd_gemm_at_level(const char* level, std::size_t kernel_index, float* destination, const float* lhs,
                        const float* rhs, bool rhs_col_major, std::size_t rows, std::size_t inner, std::size_t cols,
                        bool parallel);

// The vector target the engine dispatches to: "avx512", "avx2", "sse4" or
// "scalar".
const char* simd_engine_level();

// The register tile kernel `kernel_index` runs on that target for outputs
// of `out_cols` columns, rows x columns ("6x64"), in a product that runs
// `alone` on one thread (not inside a pool task) or not.
std::string simd_kernel_tile(std::size_t kernel_index, std::size_t out_cols, bool alone);

// Whether the product kernels' 512-bit copies run their tiles on full
// 16-lane vectors (true) or on 8-lane ones in the same 32 registers: timed
// once per process on the first call. Call it only from code running on
// the 512-bit target.
bool full_width_tiles_pay();

// Holds full_width_tiles_pay() at `full` (1 or 0), or returns it to the
// timed choice (-1), so that tests reach both widths on any processor.
void hold_tile_width_for_test(int full);

}  // namespace detail

}  // namespace qn::tensor
