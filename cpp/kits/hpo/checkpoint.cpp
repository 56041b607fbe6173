/*
 * Saves the state of a search loop as pretty-printed JSON and restores it. Writing is a straight
 * walk over the state, while reading parses the text into a document and lets Reader turn nodes
 * into typed values, passing the first failure up to the caller. The two halves are tied together
 * by the member names, the variant tags and the meaning given to null, so a change to one needs
 * the matching change in the other.
 */
#include "kits/hpo/checkpoint.h"

#include <limits>

#include "util/json_writer.h"

namespace qn::hpo {

namespace {

using util::JsonPrettyWriter;

// The tag keeps the kind of the value, so an integer 3 and a float 3.0 are restored as different
// alternatives. The three tag strings must match the list that Reader::param_value looks up.
void write_value(JsonPrettyWriter& w, const ParamValue& v) {
  w.begin_object();
  w.key("type");
  if (const auto* d = std::get_if<double>(&v)) {
    w.string("Float");
    w.key("value");
    w.f64(*d);
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    w.string("Int");
    w.key("value");
    w.i64(*i);
  } else {
    w.string("Categorical");
    w.key("value");
    w.string(std::get<std::string>(v));
  }
  w.end_object();
}

void write_suggestion(JsonPrettyWriter& w, const Suggestion& s) {
  w.begin_object();
  for (const auto& [name, value] : s) {
    w.key(name);
    write_value(w, value);
  }
  w.end_object();
}

// The metric is a plain double, so a NaN is written as null; Reader::observation reads null back
// as NaN.
void write_observations(JsonPrettyWriter& w, const char* name, const std::vector<Observation>& obs) {
  w.key(name);
  w.begin_array();
  for (const Observation& o : obs) {
    w.begin_object();
    w.key("suggestion");
    write_suggestion(w, o.suggestion);
    w.key("metric");
    w.f64(o.metric);
    w.end_object();
  }
  w.end_array();
}

// Here null means that the trial has no metric, unlike in write_observations, where it stands for
// NaN.
void write_trials(JsonPrettyWriter& w, const char* name, const std::vector<TrialRecord>& trials) {
  w.key(name);
  w.begin_array();
  for (const TrialRecord& t : trials) {
    w.begin_object();
    w.key("id");
    w.u64(t.id);
    w.key("suggestion");
    write_suggestion(w, t.suggestion);
    w.key("metric");
    if (t.metric) w.f64(*t.metric);
    else w.null();
    w.end_object();
  }
  w.end_array();
}

// Writes an object with a single member whose key names the strategy. Reader::strategy relies on
// there being exactly one member and picks the alternative from its key.
void write_strategy(JsonPrettyWriter& w, const StrategyState& st) {
  w.begin_object();
  if (const auto* b = std::get_if<BayesianState>(&st)) {
    w.key("Bayesian");
    w.begin_object();
    w.key("seed");
    w.u64(b->seed);
    w.key("suggestion_count");
    w.u64(b->suggestion_count);
    write_observations(w, "observations", b->observations);
    w.key("exploration");
    // JSON has no infinity: +inf would be written as null and read back as
    // NaN, which never explores where +inf always does. Any rate of 1 or
    // more always explores (the draw it is compared with is below 1), so 1
    // stands for it.
    w.f64(b->exploration == std::numeric_limits<double>::infinity() ? 1.0 : b->exploration);
    w.end_object();
  } else if (const auto* p = std::get_if<PopulationState>(&st)) {
    w.key("Population");
    w.begin_object();
    w.key("seed");
    w.u64(p->seed);
    w.key("suggestion_count");
    w.u64(p->suggestion_count);
    write_observations(w, "population", p->population);
    w.key("population_size");
    w.u64(p->population_size);
    // Both rates may be NaN, which is written as null; the reader accepts null for these two
    // members and restores NaN.
    w.key("elite_fraction");
    w.f64(p->elite_fraction);
    w.key("mutation_rate");
    w.f64(p->mutation_rate);
    w.end_object();
  } else {
    const auto& r = std::get<RandomState>(st);
    w.key("Random");
    w.begin_object();
    w.key("seed");
    w.u64(r.seed);
    w.key("suggestion_count");
    w.u64(r.suggestion_count);
    w.end_object();
  }
  w.end_object();
}

}  // namespace

// The member names here must stay equal to the name arrays in Reader::state. The objective is
// written each time, although the reader can do without it.
std::string serialize_checkpoint(const SearchLoopState& s) {
  JsonPrettyWriter w;
  w.begin_object();
  w.key("strategy");
  write_strategy(w, s.strategy);
  write_trials(w, "completed", s.completed);
  write_trials(w, "pending", s.pending);
  w.key("scheduler");
  w.begin_object();
  w.key("active_slots");
  w.u64(s.scheduler.active_slots);
  w.key("last_scheduled_ms");
  // The time is 128 bits wide and is written as a number that may exceed 64 bits, which is why the
  // reader has a separate path for it in Reader::wide.
  if (s.scheduler.last_scheduled_ms) w.u128(*s.scheduler.last_scheduled_ms);
  else w.null();
  w.end_object();
  w.key("next_trial_id");
  w.u64(s.next_trial_id);
  w.key("draws_per_suggestion");
  w.u64(s.draws_per_suggestion);
  w.key("resource");
  w.begin_object();
  w.key("max_concurrent");
  w.u64(s.resource.max_concurrent);
  w.key("min_interval");
  if (s.resource.min_interval) w.u64(*s.resource.min_interval);
  else w.null();
  w.end_object();
  w.key("objective");
  w.string(s.objective == Objective::Maximize ? "maximize" : "minimize");
  w.end_object();
  return w.take();
}

}  // namespace qn::hpo

// ---------------------------------------------------------------- reading

#include <array>
#include <cmath>
#include <limits>
#include <span>

#include "util/json_reader.h"
#include "util/json_record.h"

namespace qn::hpo {

namespace {

using util::JsonDocument;
using util::JsonNode;
using Type = JsonNode::Type;

// Reader's methods count depth by hand against this limit, starting from 1 at the root record,
// because the parse itself is started with a limit argument of 0.
constexpr int kMaxDepth = util::kJsonMaxDepth;

using Failure = util::JsonFailure;

// Either a value or a failure tied to a node; it becomes message text only at the end, in
// deserialize_checkpoint.
template <class T>
using R = std::expected<T, Failure>;

std::unexpected<Failure> fail_at(const JsonNode& n, std::string cause) { return util::json_fail_at(n, std::move(cause)); }

std::string found(const JsonNode& n) { return util::json_found(n); }

std::unexpected<Failure> invalid_type(const JsonNode& n, std::string_view expected) {
  return util::json_invalid_type(n, expected);
}

// Converts document nodes into state types. Record-like types follow one pattern: record collects
// the members by position, require checks the mandatory ones, then the fields are converted in
// turn, so the first bad field in that order is the one reported. Methods that descend take the
// depth of their node and pass a larger one to their children.
class Reader {
 public:
  // The text must be the one the document was parsed from, since node offsets are used to index
  // it. Both are borrowed and must outlive the reader.
  Reader(const JsonDocument& doc, std::string_view text) : doc_(doc), text_(text) {}

  // The member values of a record by declared position (null when absent).
  // `required` counts the leading members an array form must hold.
  R<std::vector<const JsonNode*>> record(const JsonNode& n, std::string_view name,
                                         std::span<const char* const> members, std::size_t required, int depth) {
    // Checked before the members are looked up, so a record that is too deep fails with the depth
    // message whatever it contains.
    if (depth > kMaxDepth) return fail_at(n, "recursion limit exceeded");
    return util::json_record_members(doc_, n, name, members, required);
  }

  // Must succeed before the first `count` slots are dereferenced, because record leaves absent
  // members as null pointers. Slots beyond `count` need their own null test.
  static R<void> require(const JsonNode& record, const std::vector<const JsonNode*>& values,
                         std::span<const char* const> members, std::size_t count) {
    return util::json_require_members(record, values, members, count);
  }

  // The document keeps `-0` as the integer 0; its text still shows the sign.
  bool negative_zero(const JsonNode& n) const {
    return n.type == Type::Unsigned && n.begin < text_.size() && text_[n.begin] == '-';
  }

  // Without the sign test, `-0` would be accepted as a plain 0, because the node alone no longer
  // shows the difference.
  R<std::uint64_t> u64(const JsonNode& n) const {
    if (negative_zero(n)) return fail_at(n, "invalid type: integer `-0`, expected u64");
    return util::json_unsigned(n, std::numeric_limits<std::uint64_t>::max(), "u64");
  }

  // An absent member and an explicit null both give an empty optional; anything else has to be a
  // valid u64.
  R<std::optional<std::uint64_t>> opt_u64(const JsonNode* n) const {
    if (!n || n->type == Type::Null) return std::optional<std::uint64_t>{};
    auto v = u64(*n);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::uint64_t>{*v};
  }

  // Numbers that fit 64 bits come as Unsigned nodes and are widened directly. Larger ones come as
  // Float nodes and are rebuilt from their digits: 18446744073709551616 is read exactly, whereas
  // 1.5 or 1e30 stops at the first character that is not a digit and is refused as a wrong type.
  R<u128> wide(const JsonNode& n) const {
    if (negative_zero(n)) return fail_at(n, "number out of range");
    if (n.type == Type::Unsigned) return static_cast<u128>(n.unsigned_);
    if (n.type == Type::Integer) return fail_at(n, "number out of range");
    if (n.type != Type::Float) return invalid_type(n, "u128");
    const std::string& t = n.text;
    if (t.empty() || t[0] == '-') return fail_at(n, "number out of range");
    u128 v = 0;
    for (char ch : t) {
      if (ch < '0' || ch > '9') return invalid_type(n, "u128");
      const unsigned digit = static_cast<unsigned>(ch - '0');
      // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. On
      // an 8-bit scale with maximum 255, digit 6 allows v up to (255 - 6) / 10 = 24, so 256 is
      // refused, while digit 5 allows 25 and 255 passes.
      if (v > (~u128{0} - digit) / 10) return fail_at(n, "number out of range");
      v = v * 10 + digit;
    }
    return v;
  }

  // Integers are accepted and converted, so 3 reads as 3.0, and large ones may be rounded to the
  // nearest double. The flag says whether null stands for NaN: it does for observation metrics and
  // strategy rates, but not for Float parameters.
  static R<double> f64(const JsonNode& n, bool null_is_nan) {
    switch (n.type) {
      case Type::Unsigned: return static_cast<double>(n.unsigned_);
      case Type::Integer: return static_cast<double>(n.integer);
      case Type::Float: return n.number;
      case Type::Null:
        if (null_is_nan) return std::numeric_limits<double>::quiet_NaN();
        [[fallthrough]];
      default: return invalid_type(n, "f64");
    }
  }

  // Accepts two forms, ["Int", 3] and {"type": "Int", "value": 3}. Both end with `kind` and
  // `value` pointing at nodes of the document, after which the decoding is shared.
  R<ParamValue> param_value(const JsonNode& n, int depth) {
    if (depth > kMaxDepth) return fail_at(n, "recursion limit exceeded");
    const JsonNode* kind = nullptr;
    const JsonNode* value = nullptr;
    if (n.type == Type::Array) {
      if (n.children.size() < 2) {
        return fail_at(n, "invalid length " + std::to_string(n.children.size()) +
                              ", expected tuple variant ParamValue with 2 elements");
      }
      // An overlong array is reported at its third element, the first one that does not belong,
      // while a short one is reported at the array itself.
      if (n.children.size() > 2) return fail_at(doc_.child(n, 2), "trailing characters");
      kind = &doc_.child(n, 0);
      value = &doc_.child(n, 1);
    } else if (n.type == Type::Object) {
      for (std::size_t c = 0; c < n.children.size(); ++c) {
        const JsonNode& m = doc_.child(n, c);
        // Picks which pointer this member fills. Unknown keys are skipped, and a pointer that is
        // already set means the key came twice, which is refused rather than letting the later one
        // win.
        const JsonNode** slot = m.key == "type" ? &kind : m.key == "value" ? &value : nullptr;
        if (!slot) continue;
        if (*slot) return fail_at(m, "duplicate field `" + m.key + "`");
        *slot = &m;
      }
      if (!kind) return fail_at(n, "missing field `type`");
    } else {
      return invalid_type(n, "adjacently tagged enum ParamValue");
    }
    // The result is the position in this list, so the tests below depend on its order: 0 is Float,
    // 1 is Int and 2 is Categorical.
    auto k = variant_name(*kind, {"Float", "Int", "Categorical"}, depth + 1);
    if (!k) return std::unexpected(k.error());
    // Tested after the tag has been decoded, so an object with an unknown type and no value is
    // reported for its type.
    if (!value) return fail_at(n, "missing field `value`");
    const JsonNode& v = *value;
    if (*k == 0) {
      auto d = f64(v, false);
      if (!d) return std::unexpected(d.error());
      return ParamValue{*d};
    }
    if (*k == 1) {
      if (v.type == Type::Integer) return ParamValue{v.integer};
      if (v.type == Type::Unsigned) {
        // Values above the signed maximum would turn negative in the cast: 9223372036854775807 is
        // accepted and 9223372036854775808 is refused.
        if (v.unsigned_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return fail_at(v, "invalid value: " + found(v) + ", expected i64");
        }
        return ParamValue{static_cast<std::int64_t>(v.unsigned_)};
      }
      return invalid_type(v, "i64");
    }
    if (v.type != Type::String) return invalid_type(v, "a string");
    return ParamValue{v.text};
  }

  // A unit variant: its name as a string, or an object {name: null}.
  R<std::size_t> variant_name(const JsonNode& n, std::initializer_list<const char*> names, int depth) {
    if (depth > kMaxDepth) return fail_at(n, "recursion limit exceeded");
    const JsonNode* name = &n;
    if (n.type == Type::Object) {
      if (n.children.size() != 1) return invalid_type(n, "unit variant");
      // In the object form the variant name is the key of the single member, and its value has to
      // be null because a unit variant carries no data.
      name = &doc_.child(n, 0);
      if (name->type != Type::Null) return invalid_type(*name, "unit variant");
      return lookup(*name, name->key, names);
    }
    if (n.type != Type::String) return invalid_type(n, "variant identifier");
    return lookup(*name, name->text, names);
  }

  // Returns the position of the matching name, which callers compare with fixed numbers, so
  // reordering a list changes its meaning. The names passed over are gathered on the way, so a
  // miss can report them all, as in: expected one of `minimize`, `maximize`.
  static R<std::size_t> lookup(const JsonNode& at, const std::string& text, std::initializer_list<const char*> names) {
    std::size_t i = 0;
    std::string list;
    for (const char* candidate : names) {
      if (text == candidate) return i;
      list += (i ? ", `" : "`") + std::string(candidate) + "`";
      ++i;
    }
    return fail_at(at, "unknown variant `" + text + "`, expected one of " + list);
  }

  R<Suggestion> suggestion(const JsonNode& n, int depth) {
    if (depth > kMaxDepth) return fail_at(n, "recursion limit exceeded");
    if (n.type != Type::Object) return invalid_type(n, "a map");
    Suggestion out;
    for (std::size_t c = 0; c < n.children.size(); ++c) {
      const JsonNode& m = doc_.child(n, c);
      auto v = param_value(m, depth + 1);
      if (!v) return std::unexpected(v.error());
      // If a parameter name occurs more than once among the children, the last one stays, unlike
      // the repeated type or value key in param_value.
      out.insert_or_assign(m.key, std::move(*v));
    }
    return out;
  }

  // Shared loop for arrays. The item callback receives each element with its depth, and the first
  // element that fails ends the whole sequence, so no partial list is returned.
  template <class T, class Item>
  R<std::vector<T>> sequence(const JsonNode& n, int depth, Item&& item) {
    if (depth > kMaxDepth) return fail_at(n, "recursion limit exceeded");
    if (n.type != Type::Array) return invalid_type(n, "a sequence");
    std::vector<T> out;
    for (std::size_t c = 0; c < n.children.size(); ++c) {
      auto v = item(doc_.child(n, c), depth + 1);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }

  R<Observation> observation(const JsonNode& n, int depth) {
    static constexpr const char* kMembers[] = {"suggestion", "metric"};
    auto f = record(n, "Observation", kMembers, 2, depth);
    if (!f) return std::unexpected(f.error());
    if (auto ok = require(n, *f, kMembers, 2); !ok) return std::unexpected(ok.error());
    auto s = suggestion(*(*f)[0], depth + 1);
    if (!s) return std::unexpected(s.error());
    // Null becomes NaN here, the counterpart of how write_observations stores a NaN metric.
    auto m = f64(*(*f)[1], true);
    if (!m) return std::unexpected(m.error());
    return Observation{std::move(*s), *m};
  }

  R<TrialRecord> trial(const JsonNode& n, int depth) {
    static constexpr const char* kMembers[] = {"id", "suggestion", "metric"};
    // The array form must hold all three members, but the require call below asks for two, so an
    // object may leave out the metric.
    auto f = record(n, "TrialRecord", kMembers, 3, depth);
    if (!f) return std::unexpected(f.error());
    if (auto ok = require(n, *f, kMembers, 2); !ok) return std::unexpected(ok.error());
    auto id = u64(*(*f)[0]);
    if (!id) return std::unexpected(id.error());
    auto s = suggestion(*(*f)[1], depth + 1);
    if (!s) return std::unexpected(s.error());
    TrialRecord t{*id, std::move(*s), std::nullopt};
    // The pointer test comes first because the slot is null when the member is absent. Absent and
    // null both leave the metric empty.
    if ((*f)[2] && (*f)[2]->type != Type::Null) {
      auto m = f64(*(*f)[2], false);
      if (!m) return std::unexpected(m.error());
      t.metric = *m;
    }
    return t;
  }

  R<StrategyState> strategy(const JsonNode& n, int depth) {
    if (depth > kMaxDepth) return fail_at(n, "recursion limit exceeded");
    if (n.type != Type::Object) return invalid_type(n, "enum StrategyState");
    // The single key selects the strategy, so an empty object or one with two members is ambiguous
    // and is refused before any lookup.
    if (n.children.size() != 1) return invalid_type(n, "map with a single key");
    const JsonNode& body = doc_.child(n, 0);
    auto k = lookup(body, body.key, {"Bayesian", "Population", "Random"});
    if (!k) return std::unexpected(k.error());
    // Binds the element reader to this object so that the Bayesian and Population branches read
    // their lists alike; each element gets the depth that sequence computes.
    const auto observations = [&](const JsonNode& x, int d) { return sequence<Observation>(x, d, [&](const JsonNode& e, int dd) { return observation(e, dd); }); };
    if (*k == 0) {
      // The order of these names fixes the indexes used on `f` below, so a new member belongs at
      // the end or the indexes must be renumbered.
      static constexpr const char* kMembers[] = {"seed", "suggestion_count", "observations", "exploration"};
      auto f = record(body, "BayesianState", kMembers, 4, depth + 1);
      if (!f) return std::unexpected(f.error());
      if (auto ok = require(body, *f, kMembers, 4); !ok) return std::unexpected(ok.error());
      BayesianState b;
      auto seed = u64(*(*f)[0]);
      if (!seed) return std::unexpected(seed.error());
      auto count = u64(*(*f)[1]);
      if (!count) return std::unexpected(count.error());
      // The body is one level below the strategy node and its list one below that, hence two more
      // than `depth`.
      auto obs = observations(*(*f)[2], depth + 2);
      if (!obs) return std::unexpected(obs.error());
      // A NaN rate passes the strategy's construction and is written as null
      // (as a NaN metric is): read null back as NaN so the document restores.
      auto ex = f64(*(*f)[3], true);
      if (!ex) return std::unexpected(ex.error());
      b.seed = *seed;
      b.suggestion_count = *count;
      b.observations = std::move(*obs);
      b.exploration = *ex;
      return StrategyState{std::move(b)};
    }
    if (*k == 1) {
      // These names match the keys write_strategy emits for a population; as above, the positions
      // 0 to 5 are what the code below uses.
      static constexpr const char* kMembers[] = {"seed",          "suggestion_count", "population", "population_size",
                                                 "elite_fraction", "mutation_rate"};
      auto f = record(body, "PopulationState", kMembers, 6, depth + 1);
      if (!f) return std::unexpected(f.error());
      if (auto ok = require(body, *f, kMembers, 6); !ok) return std::unexpected(ok.error());
      PopulationState p;
      auto seed = u64(*(*f)[0]);
      if (!seed) return std::unexpected(seed.error());
      auto count = u64(*(*f)[1]);
      if (!count) return std::unexpected(count.error());
      auto pop = observations(*(*f)[2], depth + 2);
      if (!pop) return std::unexpected(pop.error());
      auto size = u64(*(*f)[3]);
      if (!size) return std::unexpected(size.error());
      auto elite = f64(*(*f)[4], true);  // null: a NaN rate, as for exploration
      if (!elite) return std::unexpected(elite.error());
      auto mutation = f64(*(*f)[5], true);
      if (!mutation) return std::unexpected(mutation.error());
      p.seed = *seed;
      p.suggestion_count = *count;
      p.population = std::move(*pop);
      p.population_size = *size;
      p.elite_fraction = *elite;
      p.mutation_rate = *mutation;
      return StrategyState{std::move(p)};
    }
    // Lookup has already rejected unknown names, so the one remaining case is Random.
    static constexpr const char* kMembers[] = {"seed", "suggestion_count"};
    auto f = record(body, "RandomState", kMembers, 2, depth + 1);
    if (!f) return std::unexpected(f.error());
    if (auto ok = require(body, *f, kMembers, 2); !ok) return std::unexpected(ok.error());
    auto seed = u64(*(*f)[0]);
    if (!seed) return std::unexpected(seed.error());
    auto count = u64(*(*f)[1]);
    if (!count) return std::unexpected(count.error());
    return StrategyState{RandomState{*seed, *count}};
  }

  // Reads the root record. Nested parts are given depth 2, one below the root's 1, and the result
  // is returned only after all parts have been read, so a caller does not see a half-restored
  // state.
  R<SearchLoopState> state(const JsonNode& n) {
    static constexpr const char* kMembers[] = {"strategy",      "completed",            "pending",  "scheduler",
                                               "next_trial_id", "draws_per_suggestion", "resource", "objective"};
    // Seven of the eight members are mandatory in both the array and the object form; the last,
    // the objective, is optional.
    auto f = record(n, "SearchLoopState", kMembers, 7, 1);
    if (!f) return std::unexpected(f.error());
    if (auto ok = require(n, *f, kMembers, 7); !ok) return std::unexpected(ok.error());
    SearchLoopState s;
    auto st = strategy(*(*f)[0], 2);
    if (!st) return std::unexpected(st.error());
    s.strategy = std::move(*st);
    // Completed and pending trials share one format, so both lists go through the same reader;
    // whether a metric is present is not checked against the list it came from.
    const auto trials = [&](const JsonNode& x) {
      return sequence<TrialRecord>(x, 2, [&](const JsonNode& e, int d) { return trial(e, d); });
    };
    auto completed = trials(*(*f)[1]);
    if (!completed) return std::unexpected(completed.error());
    auto pending = trials(*(*f)[2]);
    if (!pending) return std::unexpected(pending.error());
    s.completed = std::move(*completed);
    s.pending = std::move(*pending);
    {
      static constexpr const char* kSched[] = {"active_slots", "last_scheduled_ms"};
      const JsonNode& sn = *(*f)[3];
      auto g = record(sn, "SchedulerState", kSched, 2, 2);
      if (!g) return std::unexpected(g.error());
      // Asks for the slot count alone, so an object may omit last_scheduled_ms; the array form
      // still needs both members.
      if (auto ok = require(sn, *g, kSched, 1); !ok) return std::unexpected(ok.error());
      auto active = u64(*(*g)[0]);
      if (!active) return std::unexpected(active.error());
      s.scheduler.active_slots = *active;
      if ((*g)[1] && (*g)[1]->type != Type::Null) {
        auto last = wide(*(*g)[1]);
        if (!last) return std::unexpected(last.error());
        s.scheduler.last_scheduled_ms = *last;
      }
    }
    auto next = u64(*(*f)[4]);
    if (!next) return std::unexpected(next.error());
    auto draws = u64(*(*f)[5]);
    if (!draws) return std::unexpected(draws.error());
    s.next_trial_id = *next;
    s.draws_per_suggestion = *draws;
    {
      static constexpr const char* kRes[] = {"max_concurrent", "min_interval"};
      const JsonNode& rn = *(*f)[6];
      auto g = record(rn, "ResourceConfig", kRes, 2, 2);
      if (!g) return std::unexpected(g.error());
      if (auto ok = require(rn, *g, kRes, 1); !ok) return std::unexpected(ok.error());
      auto maxc = u64(*(*g)[0]);
      if (!maxc) return std::unexpected(maxc.error());
      // Passes the pointer itself, since the member may be absent; opt_u64 handles a null pointer.
      auto interval = opt_u64((*g)[1]);
      if (!interval) return std::unexpected(interval.error());
      s.resource = ResourceConfig{*maxc, *interval};
    }
    // A document without an objective is read as minimizing. An explicit null is not the same as
    // leaving it out: it reaches variant_name and is refused.
    s.objective = Objective::Minimize;
    if ((*f)[7]) {
      // The order here gives 0 for minimize and 1 for maximize, which the comparison with 1 below
      // relies on.
      auto o = variant_name(*(*f)[7], {"minimize", "maximize"}, 2);
      if (!o) return std::unexpected(o.error());
      s.objective = *o == 1 ? Objective::Maximize : Objective::Minimize;
    }
    return s;
  }

 private:
  // Held by reference, so the node pointers collected while reading stay valid for as long as the
  // caller keeps the document.
  const JsonDocument& doc_;
  std::string_view text_;
};

}  // namespace

// Syntax errors come back from the parser as finished text, while failures found by Reader are
// positioned and are turned into text here, where the source is at hand. The returned state owns
// its strings and lists, so neither `text` nor the document is needed afterwards.
std::expected<SearchLoopState, std::string> deserialize_checkpoint(std::string_view text) {
  // Records nest at most a few levels and are depth-checked as they are read;
  // skipped members may nest freely.
  auto doc = util::parse_json_strict(text, 0);
  if (!doc) return std::unexpected(doc.error());
  Reader reader(*doc, text);
  auto s = reader.state(doc->root());
  if (!s) return std::unexpected(util::json_failure_text(text, s.error()));
  return std::move(*s);
}

}  // namespace qn::hpo
