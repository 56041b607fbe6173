/*
 * Multiplies f32 matrices on the CPU with one of two kernels, picked per problem size by
 * measurement. A product passes length checks, then select_cpu_kernel, then the engine. Selection
 * tries the cheap answers first: a fixed kernel for small problems, the in-process cache, the
 * persistent store, and at last a timing run whose winner is kept in the cache and, if allowed, in
 * the store.
 */
#include "tensor/kernels/kernel_choice.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "tensor/kernels/cpu_matmul.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/kernels/determinism.h"
#include "tensor/kernels/kernel_store.h"
#include "util/env.h"
#include "util/fork_safe_mutex.h"

namespace qn::tensor {
namespace {

// The second field must equal the entry's position, since the cache keeps that number and uses it
// as an index here. Entry 0 is also the fallback when no tuning takes place. Names are what the
// store records, so a renamed kernel no longer matches its old entries.
constexpr std::array<CpuKernel, 2> kKernels{{
    {"m8n12", 0, 8, 12},
    {"m4n16", 1, 4, 16},
}};

// Compared with rows * inner * cols: 64x64x32 is exactly 131072 and is tuned, 50x50x50 is 125000
// and is not.
constexpr std::uint64_t kTuneThreshold = 131072;
constexpr std::uint64_t kSampleCap = 2048;
// Part of every key, so raising it leaves earlier stored choices unmatched.
constexpr unsigned kKeyVersion = 1;
// Also written into the key and the tuning context. time_kernel divides by a literal 3.0, so its
// result is a mean only while this is 3.
constexpr unsigned kRuns = 3;

std::string length_error(const char* what, std::size_t expected, std::size_t got) {
    return fmt::format("{} length mismatch: expected {} elements, got {}", what, expected, got);
}

// Product of three dimensions, nullopt on overflow.
std::optional<std::uint64_t> volume3(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t ab = 0, abc = 0;
    // Both steps are checked, as either can wrap; select_cpu_kernel answers nullopt with the
    // fallback kernel.
    if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return std::nullopt;
    return abc;
}

// Process-wide kernel choice per key; entries are never removed.
struct KernelChoiceCache {
    // Held across a fork: a child forked while another thread looked up a
    // choice can select kernels.
    qn::util::ForkSafeMutex mutex;
    // Maps a cpu_kernel_key text to an index into kKernels.
    std::map<std::string, std::size_t> choice;
};

KernelChoiceCache& choice_cache() {
    static KernelChoiceCache cache;
    return cache;
}
[[maybe_unused]] const bool kChoiceCacheAtLoad = (choice_cache(), true);  // see util::ForkSafeMutex

// A parallel run could change the summation order, so the deterministic reduction setting turns it
// off. The first call may load those settings.
bool parallel_allowed() { return !deterministic_reduction(); }

// Returns the mean seconds of the timed runs. Clearing out happens before the clock starts, so it
// does not count.
double time_kernel(const CpuKernel& kernel, std::vector<float>& out, const std::vector<float>& lhs,
                   const std::vector<float>& rhs, std::size_t rows, std::size_t inner, std::size_t cols) {
    std::fill(out.begin(), out.end(), 0.0f);
    cpu_simd_run(kernel, out, lhs, rhs, rows, inner, cols);  // warm-up, not timed
    double total = 0.0;
    for (unsigned run = 0; run < kRuns; ++run) {
        std::fill(out.begin(), out.end(), 0.0f);
        auto start = std::chrono::steady_clock::now();
        cpu_simd_run(kernel, out, lhs, rhs, rows, inner, cols);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return total / 3.0;
}

}  // namespace

std::span<const CpuKernel> cpu_kernels() { return kKernels; }

const char* cpu_kernel_name(std::size_t index) { return index < kKernels.size() ? kKernels[index].name : nullptr; }

namespace {
// One text per engine level: avx512, avx2, sse4, scalar. Made while the
// library loads: made at the first product instead, it registered its
// destructor then, and in a child forked while another thread of the parent
// registered one (a GPU driver loading, say) that registration waited for
// ever on the exit handlers' lock, which the child holds for no thread.
const std::array<std::string, 4> kFeatureTexts = [] {
    // This initialiser runs while the library loads, possibly before the runtime has done its own
    // CPU detection, which __builtin_cpu_supports relies on.
    __builtin_cpu_init();
    std::array<std::string, 4> out;
    struct Feature {
        bool present;
        const char* name;
        std::size_t from_level;  // the first level, best first, that has it
    };
    const Feature features[] = {{__builtin_cpu_supports("avx512f") != 0, "avx512f", 0},
                                {__builtin_cpu_supports("avx2") != 0, "avx2", 1},
                                {__builtin_cpu_supports("fma") != 0, "fma", 1},
                                {__builtin_cpu_supports("avx") != 0, "avx", 1},
                                {__builtin_cpu_supports("sse4.2") != 0, "sse4_2", 2}};
    // A feature is added to its own level and to each better one. With avx2, fma, avx and sse4.2
    // but no avx512f, levels 0 and 1 read "avx2+fma+avx+sse4_2", level 2 reads "sse4_2" and level
    // 3 "baseline".
    for (const Feature& f : features) {
        if (!f.present) continue;
        for (std::size_t level = 0; level <= f.from_level; ++level)
            out[level] += (out[level].empty() ? "" : "+") + std::string(f.name);
    }
    for (std::string& text : out)
        if (text.empty()) text = "baseline";
    return out;
}();
}  // namespace

const std::string& cpu_feature_text() {
    const std::string_view level = detail::simd_engine_level();
    // The engine's level decides, not the processor's full feature list; an unlisted level counts
    // as scalar.
    const std::size_t index = level == "avx512" ? 0 : level == "avx2" ? 1 : level == "sse4" ? 2 : 3;
    return kFeatureTexts[index];
}

// Shapes whose three dimensions fall in the same buckets share a key, and thus one timing and one
// choice.
std::string cpu_kernel_key(std::size_t rows, std::size_t inner, std::size_t cols) {
    return fmt::format("cpu.matmul.v{:02}|x86_64|linux|{}|{}x{}x{}|runs{}", kKeyVersion, cpu_feature_text(),
                       bucket_dim(rows), bucket_dim(inner), bucket_dim(cols), kRuns);
}

KernelTuneContext cpu_tune_context(std::size_t rows, std::size_t inner, std::size_t cols) {
    KernelTuneContext ctx;
    ctx.rows = bucket_dim(rows);
    ctx.inner = bucket_dim(inner);
    ctx.cols = bucket_dim(cols);
    // The cap bounds the timing cost: a sample matrix has at most 2048 * 2048 values, or 16 MiB.
    // The uncapped buckets stay in rows, inner and cols.
    ctx.sample_rows = std::min(bucket_dim(ctx.rows), kSampleCap);
    ctx.sample_inner = std::min(bucket_dim(ctx.inner), kSampleCap);
    ctx.sample_cols = std::min(bucket_dim(ctx.cols), kSampleCap);
    ctx.revision = 1;
    ctx.runs = kRuns;
    return ctx;
}

void cpu_simd_run(const CpuKernel& kernel, std::span<float> destination, std::span<const float> lhs,
                  std::span<const float> rhs, std::size_t rows, std::size_t inner, std::size_t cols,
                  std::size_t* first_non_finite) {
    // The false marks rhs as row-major. Lengths are not checked here, so callers must pass spans
    // that fit the dimensions.
    detail::simd_gemm(kernel.index, destination.data(), lhs.data(), rhs.data(), false, rows, inner, cols,
                      parallel_allowed(), first_non_finite);
}

const CpuKernel& select_cpu_kernel(std::size_t rows, std::size_t inner, std::size_t cols) {
    auto vol = volume3(rows, inner, cols);
    if (!vol || *vol < kTuneThreshold) return kKernels[0];
    // Without a store path even a large product takes the fallback, untimed.
    auto path = kernel_store_path();
    if (!path) return kKernels[0];
    const std::string key = cpu_kernel_key(rows, inner, cols);

    KernelChoiceCache& cache = choice_cache();
    {
        // The lock covers only the lookup, not the timing below. Two threads may therefore time
        // the same key at once; the later write wins, and each returns the kernel it found.
        std::lock_guard lock(cache.mutex);
        auto it = cache.choice.find(key);
        if (it != cache.choice.end()) return kKernels[it->second];
    }

    const KernelTuneContext ctx = cpu_tune_context(rows, inner, cols);
    // The value "0" skips both reading and writing the store; the timing and the in-process cache
    // still work.
    const bool apply = !qn::util::env_is_one_of("QUENLITH_AUTOTUNE", {"0"});
    std::fprintf(stderr, "[autotune] key=%s apply=%s\n", key.c_str(), apply ? "true" : "false");

    std::vector<ScoredEntry> stored;
    if (apply) {
        stored = kernel_store::lookup_cpu_kernels(*path, key, ctx, 4);
        if (auto name = kernel_store::best_cpu_kernel(*path, key, ctx, std::nullopt)) {
            for (const CpuKernel& k : kKernels) {
                // A stored name that matches neither kernel falls through to a fresh timing.
                if (*name == k.name) {
                    std::lock_guard lock(cache.mutex);
                    cache.choice[key] = k.index;
                    return k;
                }
            }
        }
    }

    // Time both kernels on an all-ones sample of the bucketed problem.
    const std::size_t sr = ctx.sample_rows, si = ctx.sample_inner, sc = ctx.sample_cols;
    std::vector<float> lhs(sr * si, 1.0f), rhs(si * sc, 1.0f), out(sr * sc, 0.0f);
    std::array<std::size_t, 2> order{0, 1};
    if (!stored.empty()) {
        auto scored = collect_cpu_kernel_candidates(order, stored);
        // Lower scores come first and equal scores keep their order. This decides only which
        // kernel is timed first and which wins a tie.
        std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = scored[i].second;
    }
    const double first = time_kernel(kKernels[order[0]], out, lhs, rhs, sr, si, sc);
    const double second = time_kernel(kKernels[order[1]], out, lhs, rhs, sr, si, sc);
    // A tie goes to the kernel timed first.
    const std::size_t winner = first <= second ? order[0] : order[1];
    {
        std::lock_guard lock(cache.mutex);
        cache.choice[key] = winner;
    }
    if (apply) {
        // A store that cannot be written only costs a re-timing in a later process.
        (void)kernel_store::record_cpu_kernel(*path, key, ctx, std::min(first, second),
                                              StoredCpuKernel{kKernels[winner].name});
    }
    return kKernels[winner];
}

// On a length mismatch the error is returned before destination is touched. The first large
// product of a new key may take much longer, since selection can run the timing.
SimdStatus cpu_simd_matmul(std::span<float> destination, std::span<const float> lhs, std::span<const float> rhs,
                           std::size_t rows, std::size_t inner, std::size_t cols, std::size_t* first_non_finite) {
    if (destination.size() != rows * cols)
        return std::unexpected(length_error("destination", rows * cols, destination.size()));
    if (lhs.size() != rows * inner) return std::unexpected(length_error("lhs", rows * inner, lhs.size()));
    if (rhs.size() != inner * cols) return std::unexpected(length_error("rhs", inner * cols, rhs.size()));
    // The engine writes every destination value, so only an empty product
    // needs the zero fill.
    if (rows == 0 || inner == 0 || cols == 0) {
        // With inner 0 the destination can still have elements, and an empty sum is 0: 2x0 times
        // 0x3 gives six zeros.
        std::fill(destination.begin(), destination.end(), 0.0f);
        if (first_non_finite) *first_non_finite = kNoIndex;
        return {};
    }
    const CpuKernel& kernel = select_cpu_kernel(rows, inner, cols);
    cpu_simd_run(kernel, destination, lhs, rhs, rows, inner, cols, first_non_finite);
    return {};
}

// Expects the layout made by CpuSimdPackedRhs::from_row_major. A row-major buffer has the same
// length, so the size check cannot tell them apart.
SimdStatus cpu_simd_matmul_prepacked(std::span<float> destination, std::span<const float> lhs,
                                     std::span<const float> packed, std::size_t rows, std::size_t inner,
                                     std::size_t cols, std::size_t* first_non_finite) {
    if (destination.size() != rows * cols)
        return std::unexpected(length_error("destination", rows * cols, destination.size()));
    if (lhs.size() != rows * inner) return std::unexpected(length_error("lhs", rows * inner, lhs.size()));
    if (packed.size() != inner * cols)
        return std::unexpected(length_error("packed rhs", inner * cols, packed.size()));
    if (rows == 0 || inner == 0 || cols == 0) {
        std::fill(destination.begin(), destination.end(), 0.0f);
        if (first_non_finite) *first_non_finite = kNoIndex;
        return {};
    }
    // Shares keys with the unpacked path, so the choice rests on timings made with a row-major
    // rhs.
    const CpuKernel& kernel = select_cpu_kernel(rows, inner, cols);
    detail::simd_gemm(kernel.index, destination.data(), lhs.data(), packed.data(), true, rows, inner, cols,
                      parallel_allowed(), first_non_finite);
    return {};
}

std::expected<CpuSimdPackedRhs, std::string> CpuSimdPackedRhs::from_row_major(std::span<const float> rhs,
                                                                              std::size_t inner, std::size_t cols) {
    if (rhs.size() != inner * cols) return std::unexpected(length_error("rhs", inner * cols, rhs.size()));
    CpuSimdPackedRhs out;
    out.inner = inner;
    out.cols = cols;
    out.values.resize(inner * cols);
    // Stores the transpose, so each column becomes a contiguous run of inner values: the 2x3
    // matrix 1 2 3 / 4 5 6 becomes 1 4 2 5 3 6. The layout does not depend on the kernel chosen
    // later.
    for (std::size_t k = 0; k < inner; ++k)
        for (std::size_t j = 0; j < cols; ++j) out.values[j * inner + k] = rhs[k * cols + j];
    return out;
}

}  // namespace qn::tensor
