/*
 * Turns kernel timing results into JSON records, keeps them in one store file on disk and finds
 * the stored record closest to a given problem. Recording goes from a typed function through
 * record_entry, which locks the store's directory, loads the file, upserts one entry and saves it
 * back. Lookup loads the file without the lock, ranks the key's entries by distance to the
 * caller's context and decodes the params of the nearest. Nothing is cached here between calls, so
 * the file is the only state that recorders and readers share. A record that does not decode
 * becomes an empty optional, which the best_ functions turn into the caller's fallback.
 */
#include "tensor/kernels/kernel_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>

#include "tensor/kernels/kernel_choice.h"
#include "util/env.h"
#include "util/file_save.h"
#include "util/log.h"

namespace qn::tensor {
namespace {

// Reads a member that must be an unsigned integer (any size when max is 0).
std::optional<std::uint64_t> read_uint(const StoreJson& obj, const char* name, std::uint64_t max) {
    auto it = obj.find(name);
    if (it == obj.end()) return std::nullopt;
    std::uint64_t v = 0;
    // The JSON library also reports unsigned numbers as integers, so this test comes first: a
    // value above the int64 range read through the signed branch would turn negative and be
    // rejected. The signed branch serves numbers stored from a signed type. Floating-point numbers
    // are refused, even whole ones such as 8.0.
    if (it->is_number_unsigned()) {
        v = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        v = static_cast<std::uint64_t>(it->get<std::int64_t>());
    } else {
        return std::nullopt;
    }
    // The bound is inclusive, and a value above it is refused rather than clamped, which lets
    // callers narrow the result without losing bits.
    if (v > max) return std::nullopt;
    return v;
}

// A value that is not an object, a missing member and a member of another type all give the same
// empty result.
std::optional<std::string> read_text(const StoreJson& obj, const char* name) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// As a bound this admits whatever a 64-bit field can hold.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// The member names must stay equal to those from_json reads, since one missing name makes the
// whole context unreadable.
StoreJson KernelTuneContext::to_json() const {
    StoreJson out = StoreJson::object();
    out["rows"] = rows;
    out["inner"] = inner;
    out["cols"] = cols;
    out["sample_rows"] = sample_rows;
    out["sample_inner"] = sample_inner;
    out["sample_cols"] = sample_cols;
    out["revision"] = revision;
    out["runs"] = runs;
    return out;
}

// All or nothing: one missing, negative or fractional member rejects the context, so the struct's
// default values never fill gaps. Unknown extra members are ignored.
std::optional<KernelTuneContext> KernelTuneContext::from_json(const StoreJson& value) {
    if (!value.is_object()) return std::nullopt;
    KernelTuneContext c;
    // Parallel to names below: position i in both arrays must mean the same field, and the loop
    // bound must match their length.
    std::uint64_t* fields[] = {&c.rows, &c.inner, &c.cols, &c.sample_rows, &c.sample_inner, &c.sample_cols, &c.revision};
    const char* names[] = {"rows", "inner", "cols", "sample_rows", "sample_inner", "sample_cols", "revision"};
    for (std::size_t i = 0; i < 7; ++i) {
        auto v = read_uint(value, names[i], kU64Max);
        if (!v) return std::nullopt;
        *fields[i] = *v;
    }
    auto runs = read_uint(value, "runs", kU32Max);
    if (!runs) return std::nullopt;
    // Cannot truncate, because read_uint has already refused anything above kU32Max.
    c.runs = static_cast<std::uint32_t>(*runs);
    return c;
}

// The same JSON form is stored with a recorded winner and passed as the target of a lookup, so a
// member renamed here no longer lines up with entries already on disk.
StoreJson SoftmaxTuneContext::to_json() const {
    StoreJson out = StoreJson::object();
    out["rows"] = rows;
    out["cols"] = cols;
    out["layout_flags"] = layout_flags;
    out["chimera_tile"] = chimera_tile;
    out["chimera_stripes"] = chimera_stripes;
    out["has_subgroup"] = has_subgroup;
    return out;
}

// The doubled braces make an object with one member; with single braces the library would build a
// two-element array, which from_json rejects.
StoreJson StoredCpuKernel::to_json() const { return StoreJson{{"kernel", kernel}}; }

std::optional<StoredCpuKernel> StoredCpuKernel::from_json(const StoreJson& value) {
    auto k = read_text(value, "kernel");
    if (!k) return std::nullopt;
    return StoredCpuKernel{*k};
}

StoreJson StoredSoftmaxVariant::to_json() const { return StoreJson{{"variant", variant}}; }

std::optional<StoredSoftmaxVariant> StoredSoftmaxVariant::from_json(const StoreJson& value) {
    auto v = read_text(value, "variant");
    if (!v) return std::nullopt;
    return StoredSoftmaxVariant{*v};
}

StoreJson StoredTileConfig::to_json() const {
    return StoreJson{{"tile_m", tile_m}, {"tile_n", tile_n}, {"tile_k", tile_k}};
}

std::optional<StoredTileConfig> StoredTileConfig::from_json(const StoreJson& value) {
    if (!value.is_object()) return std::nullopt;
    auto m = read_uint(value, "tile_m", kU32Max);
    auto n = read_uint(value, "tile_n", kU32Max);
    auto k = read_uint(value, "tile_k", kU32Max);
    if (!m || !n || !k) return std::nullopt;
    return StoredTileConfig{static_cast<std::uint32_t>(*m), static_cast<std::uint32_t>(*n),
                            static_cast<std::uint32_t>(*k)};
}

std::optional<std::filesystem::path> kernel_store_path() {
    if (auto p = qn::util::env_get("QUENLITH_AUTOTUNE_STORE")) return std::filesystem::path(*p);
    if (auto home = qn::util::env_get("HOME")) return std::filesystem::path(*home) / ".quenlith" / "kernels.json";
    return std::nullopt;
}

std::uint64_t bucket_dim(std::uint64_t x) {
    // The step follows from x itself, not from the rounded result: 65 already uses step 16, yet
    // rounds down to 64.
    std::uint64_t step = x <= 64 ? 8 : x <= 256 ? 16 : x <= 1024 ? 32 : 64;
    std::uint64_t q = x / step + ((x % step) >= step / 2 ? 1 : 0);  // (x + step/2) / step without overflow
    // A quotient of 0 is raised to 1, so 0 and 3 both give 8. Further up, 70 is 4 x 16 + 6 and
    // gives 64, while 72 is 4 x 16 + 8, exactly half a step over, and gives 80.
    return step * (q < 1 ? 1 : q);
}

// The mapping is lossy, so different texts can give the same part. The '|' that separates key
// fields becomes '_', so a sanitized part cannot add a field. For example "a b|c" gives "a-b_c".
std::string sanitize_key_part(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
            out.push_back(keep ? static_cast<char>(c) : c == ' ' ? '-' : '_');
            ++i;
            continue;
        }
        // One replacement per UTF-8 code point: skip its continuation bytes.
        std::size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
        // Starting one past the lead byte guarantees progress even on malformed text. The scan
        // stops at the first byte that is not a continuation, so a cut-off sequence does not
        // swallow the character after it: 0xE2 followed by 'a' gives "_a". A stray continuation
        // byte has length 1 and gets its own '_'.
        std::size_t j = i + 1;
        while (j < text.size() && j < i + len && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
        out.push_back('_');
        i = j;
    }
    return out;
}

namespace kernel_store {

namespace {

// An exclusive advisory lock on the directory that holds the store, held from
// the read of the store to the rename of its new version, so that processes
// (and threads) recording at once each add their entry to the others' instead
// of replacing the file with the version they read before the others saved.
// Locking the directory leaves no lock file behind. The wait is bounded: a
// holder that is stopped (or a file system without locks) makes the record
// go ahead unlocked, as it would without the lock, rather than hang.
class StoreDirLock {
public:
    // Each instance opens the directory itself. flock ties the lock to that open, so two threads
    // of one process exclude each other just as two processes do.
    explicit StoreDirLock(const std::filesystem::path& store) {
        (void)qn::util::create_parent_directories(store);  // a failure shows at the save
        // A bare file name has an empty parent path, which stands for the current directory.
        const std::filesystem::path parent = store.parent_path();
        do {
            // Read access is enough for flock. O_CLOEXEC keeps a program started meanwhile from
            // inheriting the descriptor, which would hold the lock after this object closes its
            // own.
            fd_ = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) return;
        // A steady clock keeps the 20-second limit independent of changes to the system time.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // A blocking flock has no timeout, so the lock is polled without blocking, about once per
        // millisecond.
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            // Only a lock held elsewhere or an interrupted call is worth another try; any other
            // error ends the wait at once.
            if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= give_up) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~StoreDirLock() {
        if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
    }
    // A copy would close the same descriptor a second time and drop the lock while the other
    // object still relied on it.
    StoreDirLock(const StoreDirLock&) = delete;
    StoreDirLock& operator=(const StoreDirLock&) = delete;

private:
    // Stays -1 when no lock is held, which tells the destructor there is nothing to close.
    int fd_ = -1;
};

}  // namespace

std::expected<bool, StoreIoError> record_entry(const std::filesystem::path& path, const std::string& key,
                                               const StoreJson& context, double score, const StoreJson& params) {
    // Must come before the load and live until the function returns; otherwise another recorder
    // could save between this load and this save, and its entry would be lost.
    const StoreDirLock lock(path);
    auto loaded = qn::util::AutoTuneStore::load_checked(path);
    if (loaded.status == qn::util::StoreLoadStatus::NotRegular) {
        // A FIFO or device is neither read nor replaced; the caller keeps its
        // choice in memory for the process.
        qn::util::log_event(qn::util::LogLevel::Warn, "quenlith::autotune_store",
                            "autotune store is not a regular file and is left as it is; kernel choices stay in "
                            "memory for this process",
                            {{"path", path.string()},
                             {"status", qn::util::store_load_status_name(loaded.status)},
                             {"detail", loaded.detail}});
        return std::unexpected(StoreIoError{std::error_code(EINVAL, std::generic_category()),
                                            "autotune store " + path.string() + " is not a regular file (" +
                                                loaded.detail + ")"});
    }
    // Unlike the case above, this one only warns and carries on, so the save below replaces the
    // file.
    if (loaded.status == qn::util::StoreLoadStatus::Unreadable || loaded.status == qn::util::StoreLoadStatus::Invalid) {
        qn::util::log_event(qn::util::LogLevel::Warn, "quenlith::autotune_store",
                            "autotune store could not be used and is replaced by a new one",
                            {{"path", path.string()},
                             {"status", qn::util::store_load_status_name(loaded.status)},
                             {"detail", loaded.detail}});
    }
    qn::util::AutoTuneEntry entry;
    entry.updated_unix = qn::util::unix_now_secs();
    entry.score = score;
    entry.params = params;
    entry.context = context;
    entry.features = qn::util::features_from_context(context);
    bool changed = loaded.store.bucket(key).upsert(std::move(entry));
    // Saves even when the upsert reports no change; the flag reaches the caller only if the save
    // succeeds.
    auto saved = loaded.store.save(path);
    if (!saved) return std::unexpected(saved.error());
    return changed;
}

// Only entries under exactly this key are considered; the context orders them but excludes none by
// itself. No lock is needed, because a recorder puts its new version in place by rename.
std::vector<ScoredEntry> lookup_entries(const std::filesystem::path& path, const std::string& key,
                                        const StoreJson& context, std::size_t limit) {
    auto store = qn::util::AutoTuneStore::load(path);
    const auto* bucket = store.find(key);
    if (!bucket) return {};
    auto scored = bucket->with_distances(context);
    qn::util::rank_scored_entries(scored, limit);
    return scored;
}

std::expected<bool, StoreIoError> record_cpu_kernel(const std::filesystem::path& path, const std::string& key,
                                                    const KernelTuneContext& context, double score,
                                                    const StoredCpuKernel& value) {
    return record_entry(path, key, context.to_json(), score, value.to_json());
}

std::vector<ScoredEntry> lookup_cpu_kernels(const std::filesystem::path& path, const std::string& key,
                                            const KernelTuneContext& context, std::size_t limit) {
    return lookup_entries(path, key, context.to_json(), limit);
}

std::optional<std::string> best_cpu_kernel(const std::filesystem::path& path, const std::string& key,
                                           const KernelTuneContext& context, std::optional<std::string> fallback) {
    // With a limit of 1, a nearest entry that does not decode leads to the fallback, not to the
    // next nearest.
    auto nearest = lookup_cpu_kernels(path, key, context, 1);
    if (nearest.empty()) return fallback;
    const StoreJson& params = nearest.front().entry.params;
    // Must precede the decoding, which also fails on null and would turn a stored null into the
    // fallback.
    if (params.is_null()) return std::nullopt;
    if (auto rec = StoredCpuKernel::from_json(params)) return rec->kernel;
    return fallback;
}

std::expected<bool, StoreIoError> record_softmax_variant(const std::filesystem::path& path, const std::string& key,
                                                         const SoftmaxTuneContext& context, double score,
                                                         const StoredSoftmaxVariant& value) {
    return record_entry(path, key, context.to_json(), score, value.to_json());
}

// Same three outcomes as best_cpu_kernel, with the null test again ahead of the decoding.
std::optional<std::string> best_softmax_variant(const std::filesystem::path& path, const std::string& key,
                                                const SoftmaxTuneContext& context,
                                                std::optional<std::string> fallback) {
    auto nearest = lookup_entries(path, key, context.to_json(), 1);
    if (nearest.empty()) return fallback;
    const StoreJson& params = nearest.front().entry.params;
    if (params.is_null()) return std::nullopt;
    if (auto rec = StoredSoftmaxVariant::from_json(params)) return rec->variant;
    return fallback;
}

}  // namespace kernel_store

// Entries should arrive nearest first, as lookup_entries returns them, because the first match
// wins even if a later one scores lower. With candidates 0 and 1 and two entries for "m4n16"
// scoring 2.0 then 1.5, the result is (+inf, 0), (2.0, 1).
std::vector<std::pair<double, std::size_t>> collect_cpu_kernel_candidates(std::span<const std::size_t> candidate_ids,
                                                                          std::span<const ScoredEntry> entries) {
    std::vector<std::pair<double, std::size_t>> out;
    out.reserve(candidate_ids.size());
    for (std::size_t id : candidate_ids) {
        double score = std::numeric_limits<double>::infinity();
        // Null for an id outside the kernel table; such an id matches no entry but still gets its
        // pair, so the output stays aligned with candidate_ids.
        const char* name = cpu_kernel_name(id);
        for (const ScoredEntry& e : entries) {
            auto rec = StoredCpuKernel::from_json(e.entry.params);
            if (rec && name && rec->kernel == name) {
                score = e.entry.score;
                break;
            }
        }
        out.emplace_back(score, id);
    }
    return out;
}

}  // namespace qn::tensor
