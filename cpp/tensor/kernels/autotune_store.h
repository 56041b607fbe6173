// Persistent autotune store: one JSON file mapping kernel keys to buckets of
// measured kernel choices.
//
// A caller loads the whole file, changes the value in memory and saves it
// whole; the store keeps no process-wide state and takes no lock. Saving
// writes a uniquely named temporary file beside the target and renames it
// over the target, so concurrent savers (threads or processes) never leave a
// partial or mixed file: the last rename wins.
//
// This header pulls in nlohmann/json (params and context are arbitrary JSON
// values). Include it from .cpp files and narrow headers only, never from a
// widely included header.
//
// Thread safety: values of these types are plain data; a store value belongs
// to the thread that uses it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qn::util {

// Generic JSON value of the store. Objects keep their members ordered by key
// (byte-wise); unsigned integers, negative integers and floats stay distinct
// kinds through a save and a load (64 and 64.0 differ).
using StoreJson = nlohmann::json;

// One flattened context value: "dims.0" = 8.0.
struct Feature {
    std::string key;
    double value = 0.0;
    bool operator==(const Feature&) const = default;
};

// One measured result under a kernel key. Members are written in this order.
struct AutoTuneEntry {
    std::uint64_t updated_unix = 0;  // seconds since the Unix epoch
    double score = 0.0;              // cost of params; lower is better
    StoreJson params;                // tuned parameters, caller's own form
    StoreJson context;               // measurement conditions, caller's own form
    std::vector<Feature> features;   // flattening of context, sorted by key
};

// An entry paired with its feature distance to a query context.
struct ScoredEntry {
    AutoTuneEntry entry;
    double distance = 0.0;
};

inline constexpr std::size_t kAutoTuneBucketCapacity = 32;

struct AutoTuneBucket {
    // Newest first after any upsert; a freshly loaded bucket keeps file order.
    std::vector<AutoTuneEntry> entries;

    // Merges one entry. An entry with an exactly equal context is replaced
    // only when its score is strictly higher than the new one (returns true);
    // otherwise it stays and only its timestamp is refreshed (returns false).
    // A new context is appended (returns true). The bucket is then sorted
    // stably by descending updated_unix and cut to 32 entries.
    bool upsert(AutoTuneEntry entry);

    // Every entry in bucket order, copied, with its distance to `context`.
    std::vector<ScoredEntry> with_distances(const StoreJson& context) const;
};

// How a load went; `load` itself discards this, `load_checked` reports it so
// that a writer can warn before replacing an unusable file.
enum class StoreLoadStatus {
    Missing,     // no file at the path
    Loaded,      // current layout
    Legacy,      // legacy one-entry-per-key layout, converted
    Unreadable,  // exists but could not be read (directory, permissions, I/O)
    Invalid,     // read but not a valid store (JSON or layout error)
    NotRegular,  // a FIFO, device or socket: neither read nor replaced
};

const char* store_load_status_name(StoreLoadStatus status);

struct StoreIoError {
    std::error_code code;
    std::string message;  // what failed and where
};

class AutoTuneStore;

struct StoreLoadOutcome;

class AutoTuneStore {
public:
    // Kernel key -> bucket, in ascending byte order of the key.
    std::map<std::string, AutoTuneBucket> buckets;

    // Reads the store at `path`; a missing, unreadable or invalid file, and
    // anything but a regular file (never opened for a blocking read), gives
    // an empty store. Never fails and logs nothing.
    static AutoTuneStore load(const std::filesystem::path& path);

    // As `load`, also telling why the store came out empty.
    static StoreLoadOutcome load_checked(const std::filesystem::path& path);

    // Creates missing parent directories, writes the pretty form to a
    // uniquely named temporary file beside `path` and renames it over `path`.
    // On error the target keeps its previous content and the temporary file
    // is removed. A path that names something other than a regular file is
    // an error and stays as it is. Entries whose score is not finite cannot be represented in
    // JSON and are left out of the file (a warning event names them).
    std::expected<void, StoreIoError> save(const std::filesystem::path& path) const;

    const AutoTuneBucket* find(const std::string& key) const;
    AutoTuneBucket* find(const std::string& key);
    AutoTuneBucket& bucket(const std::string& key);  // creates an empty one if absent

    bool empty() const { return buckets.empty(); }
    bool operator==(const AutoTuneStore&) const;
};

struct StoreLoadOutcome {
    AutoTuneStore store;
    StoreLoadStatus status = StoreLoadStatus::Missing;
    std::string detail;  // parse or layout error text, empty when fine
};

// Parses store text (the file's content); the status is Loaded, Legacy or
// Invalid.
StoreLoadOutcome parse_store_text(std::string_view text);

// The exact text `save` writes: 2-space pretty JSON, no trailing newline.
std::string serialize_store(const AutoTuneStore& store);

// Flattens a context: numbers and booleans become features keyed by their
// dotted path ("flags.bias", "dims.0"); null and strings give nothing.
// Sorted stably by key, byte-wise.
std::vector<Feature> features_from_context(const StoreJson& context);

// Sum over keys of |x - y| / max(|x|, |y|, 1) for shared keys and |v| for
// keys on one side only. Both inputs must be sorted by key.
double feature_distance(std::span<const Feature> a, std::span<const Feature> b);

// Exact JSON equality of the store model: numbers are equal only when of the
// same kind (unsigned, negative integer, float) and equal in value.
bool store_json_equal(const StoreJson& a, const StoreJson& b);

// Whole seconds since the Unix epoch, 0 before it.
std::uint64_t unix_now_secs();

// Ranks scored entries: stable by ascending distance, then ascending score
// (NaN compares equal), cut to `limit`.
void rank_scored_entries(std::vector<ScoredEntry>& entries, std::size_t limit);

}  // namespace qn::util
