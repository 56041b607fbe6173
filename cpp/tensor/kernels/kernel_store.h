// Kernel store records: where the autotune store file lies, how kernel keys
// and contexts are spelled, and how winners are recorded and looked up.
//
// Every function reads the store file anew (no cache); a file that cannot be
// used reads as an empty store. Includes the store header (nlohmann/json):
// include this only from .cpp files and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor/kernels/autotune_store.h"

namespace qn::tensor {

using qn::util::ScoredEntry;
using qn::util::StoreIoError;
using qn::util::StoreJson;

// Conditions of one CPU (or GPU matmul) measurement. Dimensions are bucketed.
struct KernelTuneContext {
    std::uint64_t rows = 0;
    std::uint64_t inner = 0;
    std::uint64_t cols = 0;
    std::uint64_t sample_rows = 0;
    std::uint64_t sample_inner = 0;
    std::uint64_t sample_cols = 0;
    std::uint64_t revision = 1;
    std::uint32_t runs = 3;

    StoreJson to_json() const;
    static std::optional<KernelTuneContext> from_json(const StoreJson& value);
    bool operator==(const KernelTuneContext&) const = default;
};

// Conditions of one GPU softmax variant measurement (rows and cols bucketed,
// 0 for a zero dimension).
struct SoftmaxTuneContext {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::uint32_t layout_flags = 0;
    std::uint32_t chimera_tile = 0;
    std::uint32_t chimera_stripes = 0;
    bool has_subgroup = true;

    StoreJson to_json() const;
    bool operator==(const SoftmaxTuneContext&) const = default;
};

// Params of a CPU matmul winner: {"kernel": "m8n12"}.
struct StoredCpuKernel {
    std::string kernel;
    StoreJson to_json() const;
    static std::optional<StoredCpuKernel> from_json(const StoreJson& value);
    bool operator==(const StoredCpuKernel&) const = default;
};

// Params of a GPU softmax winner: {"variant": "..."}.
struct StoredSoftmaxVariant {
    std::string variant;
    StoreJson to_json() const;
    static std::optional<StoredSoftmaxVariant> from_json(const StoreJson& value);
    bool operator==(const StoredSoftmaxVariant&) const = default;
};

// Params of a GPU matmul winner: {"tile_k", "tile_m", "tile_n"} (u32 each).
struct StoredTileConfig {
    std::uint32_t tile_m = 0;
    std::uint32_t tile_n = 0;
    std::uint32_t tile_k = 0;
    StoreJson to_json() const;
    static std::optional<StoredTileConfig> from_json(const StoreJson& value);
    bool operator==(const StoredTileConfig&) const = default;
};

// QUENLITH_AUTOTUNE_STORE when set (taken unchanged); else
// $HOME/.quenlith/kernels.json; else none (callers skip the store).
std::optional<std::filesystem::path> kernel_store_path();

// x rounded to the nearest multiple of its step (8 up to 64, 16 up to 256,
// 32 up to 1024, else 64), halves up, never below one step.
std::uint64_t bucket_dim(std::uint64_t x);

// Letters, digits, '-' and '.' stay; a space becomes '-'; every other
// character (one UTF-8 code point) becomes '_'.
std::string sanitize_key_part(std::string_view text);

namespace kernel_store {

// Generic forms shared by every record kind (the GPU records build on them).
// Loads the store, upserts {now, score, params, context, features(context)}
// into the key's bucket and saves it. Returns whether the bucket changed, or
// the save error. A store file that exists but cannot be used is replaced;
// a warning event says so first. A path that names a FIFO, device or socket
// is neither read nor written: a warning event names it and the result is an
// error (the caller's choice then lives only in its process).
std::expected<bool, StoreIoError> record_entry(const std::filesystem::path& path, const std::string& key,
                                               const StoreJson& context, double score, const StoreJson& params);

// The key's entries paired with their distance to `context`, nearest first,
// equal distances by ascending score, at most `limit`.
std::vector<ScoredEntry> lookup_entries(const std::filesystem::path& path, const std::string& key,
                                        const StoreJson& context, std::size_t limit);

std::expected<bool, StoreIoError> record_cpu_kernel(const std::filesystem::path& path, const std::string& key,
                                                    const KernelTuneContext& context, double score,
                                                    const StoredCpuKernel& value);

std::vector<ScoredEntry> lookup_cpu_kernels(const std::filesystem::path& path, const std::string& key,
                                            const KernelTuneContext& context, std::size_t limit);

// The nearest entry's kernel name; the fallback when there is no entry or its
// params do not decode; none when its params are null.
std::optional<std::string> best_cpu_kernel(const std::filesystem::path& path, const std::string& key,
                                           const KernelTuneContext& context,
                                           std::optional<std::string> fallback);

std::expected<bool, StoreIoError> record_softmax_variant(const std::filesystem::path& path, const std::string& key,
                                                         const SoftmaxTuneContext& context, double score,
                                                         const StoredSoftmaxVariant& value);

// The nearest entry's variant text; the fallback when there is no entry or
// its params do not decode; none when its params are null.
std::optional<std::string> best_softmax_variant(const std::filesystem::path& path, const std::string& key,
                                                const SoftmaxTuneContext& context,
                                                std::optional<std::string> fallback);

}  // namespace kernel_store

// One (score, id) pair per candidate CPU kernel id, in candidate order: the
// score of the first entry whose params name that kernel, +inf when none.
std::vector<std::pair<double, std::size_t>> collect_cpu_kernel_candidates(std::span<const std::size_t> candidate_ids,
                                                                          std::span<const ScoredEntry> entries);

// The same rule under the kernel choice's name.
inline std::vector<std::pair<double, std::size_t>> lookup_stored_cpu_kernel(std::span<const std::size_t> candidate_ids,
                                                                            std::span<const ScoredEntry> entries) {
    return collect_cpu_kernel_candidates(candidate_ids, entries);
}

}  // namespace qn::tensor
