/*
 * Loads, matches, ranks and saves a JSON store of tuning results grouped into keyed buckets. Text
 * passes through nlohmann's SAX parser into a Node tree, which match_current or, failing that,
 * match_legacy turns into an AutoTuneStore. Saving goes the other way: serialize_impl builds
 * ordered JSON without the entries that JSON cannot hold, and save_file_whole writes it. For
 * lookups, a context is flattened into features sorted by key, and feature_distance merges two
 * such lists in one pass, so both sides must share that order. Within a bucket a lower score is
 * better, and entries are sorted newest first after each upsert.
 */
#include "tensor/kernels/autotune_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

#include "util/file_save.h"
#include "util/json_text.h"
#include "util/log.h"

namespace qn::util {
namespace {

// Bounds the containers open at once: the 128th nested array or object is accepted, the 129th
// refused. The recursion of to_json over a parsed tree is bounded by it too.
constexpr std::size_t kMaxDepth = 128;

// Parsed JSON that keeps duplicate members, so the layout matcher can reject
// a named member that occurs twice while generic values keep the later one.
struct Node {
    // nlohmann reports a plain non-negative literal as unsigned and one with a minus sign as
    // integer, so 7 becomes Unsigned and -7 Integer. An integer too large for 64 bits arrives as
    // Float.
    enum class Kind { Null, Bool, Unsigned, Integer, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
    std::string text;
    // Children stay in document order. Members are a plain list rather than a map, so a second
    // "score" is still there for pick to find.
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;
};

// SAX handler that builds the tree under root. A callback that returns false stops the parse, and
// error then holds the reason that parse_store_text puts into its detail.
class NodeBuilder {
public:
    using number_integer_t = StoreJson::number_integer_t;
    using number_unsigned_t = StoreJson::number_unsigned_t;
    using number_float_t = StoreJson::number_float_t;
    using string_t = StoreJson::string_t;
    using binary_t = StoreJson::binary_t;

    Node root;
    std::string error;

    bool null() { return put(Node{}); }
    bool boolean(bool v) {
        Node n;
        n.kind = Node::Kind::Bool;
        n.boolean = v;
        return put(std::move(n));
    }
    bool number_integer(number_integer_t v) {
        Node n;
        n.kind = Node::Kind::Integer;
        n.i = v;
        return put(std::move(n));
    }
    bool number_unsigned(number_unsigned_t v) {
        Node n;
        n.kind = Node::Kind::Unsigned;
        n.u = v;
        return put(std::move(n));
    }
    bool number_float(number_float_t v, const string_t&) {
        Node n;
        n.kind = Node::Kind::Float;
        n.f = v;
        return put(std::move(n));
    }
    bool string(string_t& v) {
        Node n;
        n.kind = Node::Kind::String;
        n.text = std::move(v);
        return put(std::move(n));
    }
    bool binary(binary_t&) {
        error = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) {
        Node n;
        n.kind = Node::Kind::Object;
        return open(std::move(n));
    }
    // The key waits here until its value arrives. attach consumes it before the keys of a nested
    // object can overwrite it, so one pending key is enough at any depth.
    bool key(string_t& k) {
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        Node n;
        n.kind = Node::Kind::Array;
        return open(std::move(n));
    }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = ex.what();
        return false;
    }

private:
    // Path of open containers from the root to the innermost one. The pointers reach into the
    // child vectors of their parents and stay valid because only the innermost container grows: by
    // the time a parent gets another child, the earlier child has been closed and popped, so a
    // reallocation moves no node that is still on the stack.
    std::vector<Node*> stack_;
    std::string pending_key_;
    bool have_root_ = false;

    // Stores the node as the root, as the next array item or under the pending key, and returns
    // its address in the tree. open needs that address, since the argument itself is moved from.
    Node* attach(Node n) {
        if (stack_.empty()) {
            root = std::move(n);
            have_root_ = true;
            return &root;
        }
        Node& parent = *stack_.back();
        if (parent.kind == Node::Kind::Array) {
            parent.items.push_back(std::move(n));
            return &parent.items.back();
        }
        parent.members.emplace_back(std::move(pending_key_), std::move(n));
        return &parent.members.back().second;
    }
    bool put(Node n) {
        attach(std::move(n));
        return true;
    }
    bool open(Node n) {
        // Checked before attaching, so a refused container leaves no node behind in the tree.
        if (stack_.size() >= kMaxDepth) {
            error = "recursion limit exceeded";
            return false;
        }
        stack_.push_back(attach(std::move(n)));
        return true;
    }
    // The parser calls an end event only for a container whose start it reported, so the stack is
    // not empty here.
    bool close() {
        stack_.pop_back();
        return true;
    }
};

// Converts the free-form parts of an entry, params and context, recursively. Unlike the members
// named in the layout, a duplicate is allowed here: {"a":1,"a":2} gives a = 2.
StoreJson to_json(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return nullptr;
        case Node::Kind::Bool: return n.boolean;
        case Node::Kind::Unsigned: return StoreJson(n.u);
        case Node::Kind::Integer: return StoreJson(n.i);
        case Node::Kind::Float: return StoreJson(n.f);
        case Node::Kind::String: return n.text;
        case Node::Kind::Array: {
            StoreJson out = StoreJson::array();
            for (const Node& item : n.items) out.push_back(to_json(item));
            return out;
        }
        case Node::Kind::Object: {
            StoreJson out = StoreJson::object();
            for (const auto& [k, v] : n.members) out[k] = to_json(v);  // later duplicate wins
            return out;
        }
    }
    return nullptr;
}

// Layout matching: named members are required and may occur once; unknown
// members are ignored.
struct Fields {
    std::vector<std::pair<std::string_view, const Node*>> found;
};

// Returns the members in the order of names, not of the document, so callers can index found[0],
// found[1] and so on. Changing a name list means changing those indexes with it. The pointers
// refer into obj and are valid only while the tree lives.
std::expected<Fields, std::string> pick(const Node& obj, std::initializer_list<std::string_view> names,
                                        std::string_view what) {
    if (obj.kind != Node::Kind::Object) return std::unexpected(std::string(what) + " is not an object");
    Fields out;
    for (std::string_view name : names) out.found.emplace_back(name, nullptr);
    for (const auto& [k, v] : obj.members) {
        for (auto& [name, slot] : out.found) {
            if (k == name) {
                // A filled slot doubles as the "seen" mark, so the second occurrence fails even if
                // it has the same value as the first.
                if (slot) return std::unexpected("duplicate field `" + std::string(name) + "`");
                slot = &v;
            }
        }
    }
    for (const auto& [name, slot] : out.found) {
        if (!slot) return std::unexpected("missing field `" + std::string(name) + "`");
    }
    return out;
}

// Accepts the three number kinds. Integers beyond 2^53 may be rounded on the way to double:
// 9007199254740993 becomes 9007199254740992.
std::expected<double, std::string> as_number(const Node& n, std::string_view name) {
    switch (n.kind) {
        case Node::Kind::Unsigned: return static_cast<double>(n.u);
        case Node::Kind::Integer: return static_cast<double>(n.i);
        case Node::Kind::Float: return n.f;
        default: return std::unexpected("`" + std::string(name) + "` is not a number");
    }
}

// Accepts an Integer node that is not negative, which is how the literal -0 arrives. A Float is
// refused even when it is whole, so 5.0 is no valid timestamp.
std::expected<std::uint64_t, std::string> as_u64(const Node& n, std::string_view name) {
    if (n.kind == Node::Kind::Unsigned) return n.u;
    if (n.kind == Node::Kind::Integer && n.i >= 0) return static_cast<std::uint64_t>(n.i);
    return std::unexpected("`" + std::string(name) + "` is not a non-negative integer");
}

// Builds one entry, or fails on its first mismatch. Features are taken from the array in its own
// order and are not derived again from context, so feature_distance depends on the array being in
// key order.
std::expected<AutoTuneEntry, std::string> match_entry(const Node& n) {
    auto f = pick(n, {"updated_unix", "score", "params", "context", "features"}, "entry");
    if (!f) return std::unexpected(f.error());
    AutoTuneEntry e;
    auto ts = as_u64(*f->found[0].second, "updated_unix");
    if (!ts) return std::unexpected(ts.error());
    auto score = as_number(*f->found[1].second, "score");
    if (!score) return std::unexpected(score.error());
    e.updated_unix = *ts;
    e.score = *score;
    e.params = to_json(*f->found[2].second);
    e.context = to_json(*f->found[3].second);
    const Node& feats = *f->found[4].second;
    if (feats.kind != Node::Kind::Array) return std::unexpected("`features` is not an array");
    for (const Node& item : feats.items) {
        auto ff = pick(item, {"key", "value"}, "feature");
        if (!ff) return std::unexpected(ff.error());
        if (ff->found[0].second->kind != Node::Kind::String) return std::unexpected("`key` is not a string");
        auto v = as_number(*ff->found[1].second, "value");
        if (!v) return std::unexpected(v.error());
        e.features.push_back(Feature{ff->found[0].second->text, *v});
    }
    return e;
}

// Matches the layout in which each key holds an object with an entries array. One bad entry
// rejects the whole store rather than being skipped. An object without members matches and gives a
// store without buckets.
std::expected<AutoTuneStore, std::string> match_current(const Node& root) {
    if (root.kind != Node::Kind::Object) return std::unexpected("store is not an object");
    AutoTuneStore store;
    for (const auto& [key, value] : root.members) {
        auto f = pick(value, {"entries"}, "bucket");
        if (!f) return std::unexpected(f.error());
        const Node& arr = *f->found[0].second;
        if (arr.kind != Node::Kind::Array) return std::unexpected("`entries` is not an array");
        AutoTuneBucket bucket;
        for (const Node& item : arr.items) {
            auto e = match_entry(item);
            if (!e) return std::unexpected(e.error());
            bucket.entries.push_back(std::move(*e));
        }
        store.buckets[key] = std::move(bucket);  // a repeated key keeps its later bucket
    }
    return store;
}

// Matches the layout with a single result directly under each key and wraps it in a bucket of one
// entry. The layout has no context or features, so the entry gets a null context and an empty
// feature list; its distance to a query is then the sum of the absolute query values.
std::expected<AutoTuneStore, std::string> match_legacy(const Node& root) {
    if (root.kind != Node::Kind::Object) return std::unexpected("store is not an object");
    AutoTuneStore store;
    for (const auto& [key, value] : root.members) {
        auto f = pick(value, {"params", "score", "updated_unix"}, "legacy entry");
        if (!f) return std::unexpected(f.error());
        auto score = as_number(*f->found[1].second, "score");
        if (!score) return std::unexpected(score.error());
        auto ts = as_u64(*f->found[2].second, "updated_unix");
        if (!ts) return std::unexpected(ts.error());
        AutoTuneEntry e;
        e.updated_unix = *ts;
        e.score = *score;
        e.params = to_json(*f->found[0].second);
        e.context = nullptr;
        AutoTuneBucket bucket;
        bucket.entries.push_back(std::move(e));
        store.buckets[key] = std::move(bucket);
    }
    return store;
}

// Flattens JSON into dotted paths with numeric values. {"a":{"b":[3,true]}} gives a.b.0 = 3 and
// a.b.1 = 1. Strings and nulls add no feature, so contexts that differ only in those have the same
// features. The prefix is one shared buffer, extended before each recursive call and cut back
// after it.
void walk_features(const StoreJson& v, std::string& prefix, std::vector<Feature>& out) {
    auto extend = [&](std::string_view part) {
        // Taken before the dot is appended, so resizing to it removes the separator together with
        // the part.
        std::size_t saved = prefix.size();
        if (!prefix.empty()) prefix.push_back('.');
        prefix.append(part);
        return saved;
    };
    switch (v.type()) {
        case StoreJson::value_t::boolean:
            out.push_back(Feature{prefix, v.get<bool>() ? 1.0 : 0.0});
            break;
        case StoreJson::value_t::number_unsigned:
            out.push_back(Feature{prefix, static_cast<double>(v.get<std::uint64_t>())});
            break;
        case StoreJson::value_t::number_integer:
            out.push_back(Feature{prefix, static_cast<double>(v.get<std::int64_t>())});
            break;
        case StoreJson::value_t::number_float:
            out.push_back(Feature{prefix, v.get<double>()});
            break;
        case StoreJson::value_t::array: {
            std::size_t idx = 0;
            for (const auto& item : v) {
                std::size_t saved = extend(std::to_string(idx++));
                walk_features(item, prefix, out);
                prefix.resize(saved);
            }
            break;
        }
        case StoreJson::value_t::object:
            for (auto it = v.begin(); it != v.end(); ++it) {
                std::size_t saved = extend(it.key());
                walk_features(it.value(), prefix, out);
                prefix.resize(saved);
            }
            break;
        default:
            break;
    }
}

// ordered_json keeps insertion order, so the assignments below fix the order of the fields in the
// file.
nlohmann::ordered_json entry_json(const AutoTuneEntry& e) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["updated_unix"] = e.updated_unix;
    out["score"] = e.score;
    // The round trip through text rebuilds the StoreJson value as an ordered_json, with its
    // members in the order StoreJson iterates them.
    out["params"] = nlohmann::ordered_json::parse(e.params.dump());
    out["context"] = nlohmann::ordered_json::parse(e.context.dump());
    nlohmann::ordered_json feats = nlohmann::ordered_json::array();
    for (const Feature& f : e.features) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["key"] = f.key;
        item["value"] = f.value;
        feats.push_back(std::move(item));
    }
    out["features"] = std::move(feats);
    return out;
}

// JSON has no NaN or infinity, and nlohmann writes such a float as null. On the next load
// as_number would refuse that null and the whole store would be rejected, so leaving out one entry
// protects the others.
bool entry_writable(const AutoTuneEntry& e) {
    if (!std::isfinite(e.score)) return false;
    for (const Feature& f : e.features)
        if (!std::isfinite(f.value)) return false;
    return true;
}

// Writes the layout that match_current reads. dropped, if given, receives the bucket key once per
// omitted entry, so a key can repeat. A bucket that loses all its entries is still written, with
// an empty array.
std::string serialize_impl(const AutoTuneStore& store, std::vector<std::string>* dropped) {
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    for (const auto& [key, bucket] : store.buckets) {
        nlohmann::ordered_json entries = nlohmann::ordered_json::array();
        for (const AutoTuneEntry& e : bucket.entries) {
            if (!entry_writable(e)) {
                if (dropped) dropped->push_back(key);
                continue;
            }
            entries.push_back(entry_json(e));
        }
        nlohmann::ordered_json b = nlohmann::ordered_json::object();
        b["entries"] = std::move(entries);
        root[key] = std::move(b);
    }
    // Floats that do not survive as JSON numbers never reach here (filtered
    // above), so `dump` cannot emit null for them.
    return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

StoreIoError io_error(int err, std::string what) {
    return StoreIoError{std::error_code(err, std::generic_category()), std::move(what) + ": " + std::strerror(err)};
}

}  // namespace

const char* store_load_status_name(StoreLoadStatus status) {
    switch (status) {
        case StoreLoadStatus::Missing: return "missing";
        case StoreLoadStatus::Loaded: return "loaded";
        case StoreLoadStatus::Legacy: return "legacy";
        case StoreLoadStatus::Unreadable: return "unreadable";
        case StoreLoadStatus::Invalid: return "invalid";
        case StoreLoadStatus::NotRegular: return "not_regular";
    }
    return "invalid";
}

namespace {
// The store's number kinds: a non-negative integer counts as unsigned
// whichever nlohmann type holds it.
StoreJson::value_t store_kind(const StoreJson& v) {
    // The unsigned test must come before the read as int64, because an unsigned value above the
    // int64 range would come out negative. A 5 built from an int and a 5 parsed from text both
    // count as unsigned and so can be equal.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0)
        return StoreJson::value_t::number_unsigned;
    return v.type();
}
}  // namespace

// Stricter than nlohmann's ==, which takes 1 and 1.0 as equal: here an integer and a float differ,
// at any depth. upsert relies on this to decide whether two contexts are the same. A NaN equals
// nothing, itself included.
bool store_json_equal(const StoreJson& a, const StoreJson& b) {
    if (store_kind(a) != store_kind(b)) return false;
    switch (a.type()) {
        case StoreJson::value_t::number_float: return a.get<double>() == b.get<double>();
        case StoreJson::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!store_json_equal(a[i], b[i])) return false;
            return true;
        }
        case StoreJson::value_t::object: {
            if (a.size() != b.size()) return false;
            auto ia = a.begin();
            auto ib = b.begin();
            for (; ia != a.end(); ++ia, ++ib) {
                // Both objects are walked in step, so this compares them position by position and
                // needs equal members to be iterated in the same order.
                if (ia.key() != ib.key() || !store_json_equal(ia.value(), ib.value())) return false;
            }
            return true;
        }
        case StoreJson::value_t::number_unsigned:
        case StoreJson::value_t::number_integer:
            // The kinds already match, so one test on a settles both sides, even if one holds the
            // value as signed and the other as unsigned.
            if (store_kind(a) == StoreJson::value_t::number_unsigned) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
            return a.get<std::int64_t>() == b.get<std::int64_t>();
        default: return a == b;
    }
}

// Keeps one entry per context, the one with the lowest score. With 10 stored, an 8 replaces the
// entry and returns true; a 12 or another 10 only updates its time and returns false. A context
// not yet in the bucket is added and returns true.
bool AutoTuneBucket::upsert(AutoTuneEntry entry) {
    auto newest_first = [](const AutoTuneEntry& x, const AutoTuneEntry& y) { return x.updated_unix > y.updated_unix; };
    for (AutoTuneEntry& existing : entries) {
        if (!store_json_equal(existing.context, entry.context)) continue;
        if (existing.score > entry.score) {
            existing = std::move(entry);
            // Sorting may move another entry into the slot that existing refers to, so the
            // function returns without touching the reference again.
            std::stable_sort(entries.begin(), entries.end(), newest_first);
            return true;
        }
        // The better result stays but takes the incoming time, which keeps a context in use near
        // the front and away from the capacity cut.
        existing.updated_unix = entry.updated_unix;
        std::stable_sort(entries.begin(), entries.end(), newest_first);
        return false;
    }
    entries.push_back(std::move(entry));
    std::stable_sort(entries.begin(), entries.end(), newest_first);
    // The cut has to follow the sort, so that the entries removed from the end are the oldest.
    if (entries.size() > kAutoTuneBucketCapacity) entries.resize(kAutoTuneBucketCapacity);
    return true;
}

// Returns copies in bucket order, each with its distance to the given context. The bucket stays
// unchanged; rank_scored_entries does the ordering.
std::vector<ScoredEntry> AutoTuneBucket::with_distances(const StoreJson& context) const {
    std::vector<Feature> query = features_from_context(context);
    std::vector<ScoredEntry> out;
    out.reserve(entries.size());
    for (const AutoTuneEntry& e : entries) out.push_back(ScoredEntry{e, feature_distance(query, e.features)});
    return out;
}

// Keys compare as text, so a.10 sorts before a.2. That is harmless as long as both lists given to
// feature_distance use the same order.
std::vector<Feature> features_from_context(const StoreJson& context) {
    std::vector<Feature> out;
    std::string prefix;
    walk_features(context, prefix, out);
    std::stable_sort(out.begin(), out.end(), [](const Feature& a, const Feature& b) { return a.key < b.key; });
    return out;
}

// Merges two lists sorted by key. A shared key adds its relative difference, a key on one side
// only adds its full absolute value. With x=4, y=2 against x=8, z=3: x adds 4/8 = 0.5, y adds 2,
// the leftover z adds 3, in total 5.5. An unsorted list would make shared keys count as unshared.
double feature_distance(std::span<const Feature> a, std::span<const Feature> b) {
    double sum = 0.0;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        int cmp = a[i].key.compare(b[j].key);
        if (cmp == 0) {
            double x = a[i].value, y = b[j].value;
            // The floor of 1.0 prevents a division by zero when both values are 0 and keeps small
            // values on an absolute scale: 0.2 against 0.5 adds 0.3. With opposite signs the term
            // can reach 2, as for -4 and 4.
            sum += std::fabs(x - y) / std::max({std::fabs(x), std::fabs(y), 1.0});
            ++i;
            ++j;
        } else if (cmp < 0) {
            sum += std::fabs(a[i++].value);
        } else {
            sum += std::fabs(b[j++].value);
        }
    }
    for (; i < a.size(); ++i) sum += std::fabs(a[i].value);
    for (; j < b.size(); ++j) sum += std::fabs(b[j].value);
    return sum;
}

std::uint64_t unix_now_secs() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // A clock set before 1970 gives a negative count, which would turn into a huge unsigned time
    // and sort as the newest entry.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void rank_scored_entries(std::vector<ScoredEntry>& entries, std::size_t limit) {
    // NaN compares as "not less" both ways, i.e. equal: stable order is kept.
    std::stable_sort(entries.begin(), entries.end(), [](const ScoredEntry& x, const ScoredEntry& y) {
        // Nearest first; at equal distance the lower score wins, so of two entries at 0.5 with
        // scores 9 and 7 the 7 comes first.
        if (x.distance < y.distance) return true;
        if (y.distance < x.distance) return false;
        return x.entry.score < y.entry.score;
    });
    if (entries.size() > limit) entries.resize(limit);
}

// Turns text into a store with a status and does not touch the file system. Exceptions from the
// NUL check or the parser become Invalid with their message as the detail.
StoreLoadOutcome parse_store_text(std::string_view text) {
    StoreLoadOutcome out;
    NodeBuilder builder;
    bool ok = false;
    try {
        util::refuse_raw_nul(text);  // a store, a NUL and any text would load as the store
        // The last argument makes the parse strict: anything but whitespace after the first JSON
        // value is an error.
        ok = StoreJson::sax_parse(text.begin(), text.end(), &builder, StoreJson::input_format_t::json, true);
    } catch (const std::exception& ex) {
        builder.error = ex.what();
        ok = false;
    }
    if (!ok) {
        out.status = StoreLoadStatus::Invalid;
        out.detail = builder.error.empty() ? "parse error" : builder.error;
        return out;
    }
    // The order decides the status of an object without members, which fits both layouts and
    // counts as Loaded. A store that mixes the layouts across its keys matches neither, since each
    // matcher wants its own members under every key.
    if (auto current = match_current(builder.root)) {
        out.store = std::move(*current);
        out.status = StoreLoadStatus::Loaded;
        return out;
    }
    if (auto legacy = match_legacy(builder.root)) {
        out.store = std::move(*legacy);
        out.status = StoreLoadStatus::Legacy;
        return out;
    }
    out.status = StoreLoadStatus::Invalid;
    // The messages of the two matchers are not passed on; the caller sees this one text for any
    // layout mismatch.
    out.detail = "data did not match any variant of untagged enum RawStore";
    return out;
}

// Reports each outcome through status and detail, so a caller can tell an absent store from a
// damaged one. The directory test up front gives a clear message without opening the path.
StoreLoadOutcome AutoTuneStore::load_checked(const std::filesystem::path& path) {
    StoreLoadOutcome out;
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) {
        // A path that does not exist returns the outcome as constructed; any other error, such as
        // a denied search permission, is Unreadable.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            out.status = StoreLoadStatus::Unreadable;
            out.detail = ec.message();
        }
        return out;
    }
    if (std::filesystem::is_directory(st)) {
        out.status = StoreLoadStatus::Unreadable;
        out.detail = "is a directory";
        return out;
    }
    // Only a regular file is read: a FIFO would block the read and a device
    // may never end it. A file larger than the memory the process may take
    // (gigabytes of a sparse or foreign file) is an unreadable store: the
    // caller goes on without it rather than failing for lack of memory.
    std::expected<std::string, FileReadError> text;
    try {
        text = read_regular_file_whole(path);
    } catch (const std::bad_alloc&) {
        out.status = StoreLoadStatus::Unreadable;
        out.detail = "too large to read";
        return out;
    }
    if (!text) {
        const FileReadError& err = text.error();
        // The path can change between the status call and the read, so a directory is recognised
        // here as well and reported in the same words.
        if (err.file_type == S_IFDIR) {
            out.status = StoreLoadStatus::Unreadable;
            out.detail = "is a directory";
        } else if (err.file_type != 0) {
            out.status = StoreLoadStatus::NotRegular;
            out.detail = file_type_name(err.file_type);
        } else {
            out.status = StoreLoadStatus::Unreadable;
            // Separates a failure after opening from a failure to open; only the latter uses the
            // error number for its text.
            out.detail = err.opened ? "read error" : std::strerror(err.err);
        }
        return out;
    }
    return parse_store_text(*text);
}

// Drops the status: an absent, unreadable or invalid file is not distinguished from the result.
// Use load_checked where that matters.
AutoTuneStore AutoTuneStore::load(const std::filesystem::path& path) { return load_checked(path).store; }

// Leaves out the same entries as save but without any notice, because no list is passed for their
// keys.
std::string serialize_store(const AutoTuneStore& store) { return serialize_impl(store, nullptr); }

// Writes the whole store as one text. Entries left out of the file get one warning each and remain
// in memory, and their absence does not make the save fail.
std::expected<void, StoreIoError> AutoTuneStore::save(const std::filesystem::path& path) const {
    std::vector<std::string> dropped;
    std::string text = serialize_impl(*this, &dropped);
    for (const std::string& key : dropped) {
        log_event(LogLevel::Warn, "quenlith::autotune_store", "entry with a non-finite score left out of the store",
                  {{"key", key}, {"path", path.string()}});
    }
    (void)create_parent_directories(path);  // a failure shows at create below
    // Only a regular file or a missing path is replaced; anything else is
    // left as it is and the save fails.
    auto saved = save_file_whole(path, text, "json", SpecialTarget::Refuse);
    if (!saved) {
        // Asks for the file type only if the save stopped at its target step, to name what stands
        // in the way. A result of 0 falls through to the general error built from the error
        // number.
        const unsigned type = saved.error().step == FileSaveError::Step::Target ? special_file_type(path) : 0;
        if (type != 0) {
            return std::unexpected(
                StoreIoError{std::error_code(EINVAL, std::generic_category()),
                             saved.error().what + ": not a regular file (" + file_type_name(type) + ")"});
        }
        return std::unexpected(io_error(saved.error().err, std::move(saved.error().what)));
    }
    return {};
}

// An unknown key gives nullptr and adds nothing, unlike bucket() below.
const AutoTuneBucket* AutoTuneStore::find(const std::string& key) const {
    auto it = buckets.find(key);
    return it == buckets.end() ? nullptr : &it->second;
}

AutoTuneBucket* AutoTuneStore::find(const std::string& key) {
    auto it = buckets.find(key);
    return it == buckets.end() ? nullptr : &it->second;
}

// Creates an empty bucket for an unknown key, which a later save writes out even if it stays
// empty.
AutoTuneBucket& AutoTuneStore::bucket(const std::string& key) { return buckets[key]; }

// Walks both maps in step and compares position by position, so the order of entries and of
// features counts too. A NaN score makes a store unequal even to itself.
bool AutoTuneStore::operator==(const AutoTuneStore& other) const {
    if (buckets.size() != other.buckets.size()) return false;
    for (auto ia = buckets.begin(), ib = other.buckets.begin(); ia != buckets.end(); ++ia, ++ib) {
        if (ia->first != ib->first) return false;
        const auto& ea = ia->second.entries;
        const auto& eb = ib->second.entries;
        if (ea.size() != eb.size()) return false;
        for (std::size_t i = 0; i < ea.size(); ++i) {
            if (ea[i].updated_unix != eb[i].updated_unix || !(ea[i].score == eb[i].score) ||
                !store_json_equal(ea[i].params, eb[i].params) || !store_json_equal(ea[i].context, eb[i].context) ||
                ea[i].features != eb[i].features)
                return false;
        }
    }
    return true;
}

}  // namespace qn::util
