/*
 * Counts what tensor operations report about themselves during a trainer epoch and turns the
 * counts into step metrics, epoch totals and a strict-GPU check. OpMetaCapture::install takes a
 * process-wide mutex and puts in an observer, which passes events to TensorMetaStats::account
 * under the statistics mutex. account reads an event's members in one walk, with a per-thread
 * label cache and a BatchTally to keep the cost of repeated names low. reset_batch opens a batch;
 * take_batch and close_batch settle the tally and move the statistics out for the functions at the
 * end. Counters saturate instead of wrapping.
 */
#include "nn/train/metrics/op_meta_capture.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "nn/train/metrics/value_stats.h"
#include "tensor/op_attrs.h"
#include "util/wait_graph.h"

namespace qn::nn {

using tensor::MetaValue;

namespace {

using tensor::attrs::sat_add;

void add(std::uint64_t& into, std::uint64_t v) { into = sat_add(into, v); }
// A key met for the first time starts from the 0 that operator[] inserts.
void bump(CountMap& map, std::string key, std::uint64_t v = 1) { add(map[std::move(key)], v); }

// Null for a missing member and for one of another kind alike; otherwise the pointer leads into
// `data` and must not outlive it.
const std::string* text_of(const MetaValue& data, std::string_view key) {
  const MetaValue* v = data.find(key);
  return v && v->kind() == MetaValue::Kind::String ? &v->as_string() : nullptr;
}

// A non-negative integer, else 0.
std::uint64_t count_of(const MetaValue& data, std::string_view key) {
  const MetaValue* v = data.find(key);
  if (!v) return 0;
  if (v->kind() == MetaValue::Kind::UInt) return v->as_uint();
  if (v->kind() == MetaValue::Kind::Int && v->as_int() >= 0) return static_cast<std::uint64_t>(v->as_int());
  return 0;
}

// Tells an explicit 0 from a missing member, which count_of both reports as 0. The BPTT counters
// need the difference to decide whether to infer a share from the label.
bool has_count(const MetaValue& data, std::string_view key) {
  const MetaValue* v = data.find(key);
  return v && (v->kind() == MetaValue::Kind::UInt || (v->kind() == MetaValue::Kind::Int && v->as_int() >= 0));
}

// A finite number, else absent.
std::optional<double> number_of(const MetaValue& data, std::string_view key) {
  const MetaValue* v = data.find(key);
  if (!v) return std::nullopt;
  double d = 0.0;
  // Integers above 2^53 can lose their low digits here, which is acceptable for values that end up
  // as f64 metrics.
  switch (v->kind()) {
    case MetaValue::Kind::UInt: d = static_cast<double>(v->as_uint()); break;
    case MetaValue::Kind::Int: d = static_cast<double>(v->as_int()); break;
    case MetaValue::Kind::Float: d = v->as_float(); break;
    default: return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Compares whole labels and expects them normalised: "simd" is not in the list and matches only
// after it has become "cpu_simd".
bool is_cpu_family(std::string_view label) {
  static constexpr std::string_view kLabels[] = {"cpu",       "faer",      "naive",        "f64_cpu",        "cpu_simd",
                                                 "cpu_eigen", "topos_cpu", "semantic_cpu", "probability_cpu"};
  return std::find(std::begin(kLabels), std::end(kLabels), label) != std::end(kLabels);
}

// Matched against the op name as it arrives, before sanitising. Seven of these have a branch of
// their own in account; temporal_spectral_fusion, backend_resolution and backend_device_report add
// only to the policy event count and to the status and source maps.
constexpr std::string_view kPolicyKinds[] = {
    "kdsl_kv_bridge",     "kdsl_env_bridge",    "kv_consensus_soft_rules", "temporal_spectral_fusion",
    "wasm_tuner_choice",  "tensor_util_route",  "unison_rank_choice",      "backend_resolution",
    "wgpu_heuristic_choice", "backend_device_report"};

// `counts` decides whether the component takes part in the hit and fallback tallies of a wgpu
// request. Its op backend key is written in either case.
struct Component {
  std::string_view key;
  bool counts;
};

// Keys must end in "_backend": the walk in account skips members without the "backend" ending, and
// the component's name in the metric key is what remains once that suffix is cut off.
constexpr Component kComponents[] = {
    {"input_gradient_backend", true},
    {"input_gradient_reduction_backend", true},
    {"gradient_reduction_backend", true},
    {"affine_gradient_backend", true},
    {"normalization_backend", true},
    {"input_projection_backend", true},
    {"bias_backend", true},
    {"recurrent_backend", true},
    {"gate_activation_backend", true},
    {"bptt_backend", true},
    {"bptt_scan_backend", false},
    {"bptt_gate_derivative_backend", true},
    {"bptt_cell_recurrence_backend", true},
    {"bptt_state_carry_backend", true},
    {"raw_parameter_gradient_backend", true},
    {"parameter_gradient_reduction_backend", true},
    {"bias_gradient_backend", true},
    {"parameter_gradient_scale_backend", true},
    {"broadcast_backend", true},
    {"activation_backend", true},
    {"preactivation_backend", true},
    {"geometry_backend", true},
    {"mask_backend", true},
    {"rng_backend", false},
    {"deterministic_backend", true},
    {"gradient_scale_backend", true},
    {"merge_backend", true},
    {"accumulation_backend", true},
    {"normalise_backend", true},
    {"rewrite_backend", true},
    {"projection_backend", true},
    {"projection_gradient_backend", true},
    {"saturation_gradient_backend", true},
    {"softmax_backend", true},
    {"exp_backend", true},
    {"sanitize_backend", true},
    {"distribution_scale_backend", true},
    {"semantic_inference_backend", true},
    {"semantic_sparse_scan_backend", true},
    {"semantic_accumulation_backend", true},
    {"semantic_sanitize_backend", true},
    {"window_energy_backend", true},
    {"fusion_accumulation_backend", true},
    {"marginal_scan_backend", true},
    {"marginal_sum_backend", true},
    {"row_scan_backend", true},
    {"row_sum_backend", true},
    {"state_sum_backend", true},
    {"precision_backend", true},
    {"reduction_backend", true},
    {"covariance_centering_backend", true},
    {"covariance_accumulation_backend", true},
    {"low_rank_projection_backend", true},
    {"psd_projection_backend", true},
};
// The arrays that depend on the table take their size from it, so this number is the one to change
// when an entry is added.
static_assert(std::size(kComponents) == 54);

}  // namespace

// Folds kernel names into the backend they belong to. LabelCache::get applies the same two aliases
// on its own, so a new alias has to go into both or cached and direct lookups will disagree.
std::string normalize_backend_label(std::string_view label) {
  std::string s = sanitize_metric_key(label);
  if (s == "simd") return "cpu_simd";
  if (s == "wgpu_dense") return "wgpu";
  return s;
}

// Operations with these labels are counted in the backend maps, but they are neither a fallback
// from a requested backend nor a mismatch in the strict audit.
bool is_neutral_backend_label(std::string_view label) {
  return label == "view" || label == "hybrid" || label == "composite" ||
         label == "semantic_bridge_window_distribution";
}

bool has_wgpu_runtime_fallback(const MetaValue& data) {
  const MetaValue* fb = data.find("fallback");
  if (!fb || !fb->is_object()) return false;
  const std::string* from = text_of(*fb, "from");
  const std::string* reason = text_of(*fb, "reason");
  // The structured pair is tried first and needs both members. Failing that, the message is
  // searched for known phrases, case-sensitively, so rewording those messages at their origin
  // would stop the detection.
  if (from && reason && *from == "wgpu" && *reason == "runtime_unavailable") return true;
  if (const std::string* message = text_of(*fb, "message"))
    for (std::string_view needle : {"no suitable WGPU adapter", "failed to initialize WGPU", "WGPU backend not available"})
      if (message->find(needle) != std::string::npos) return true;
  return false;
}

namespace {

// Sanitised forms of the texts the accounting meets (op names, backend
// labels), kept per thread: the same few dozen recur in every batch. Entries
// stay put while the map grows, so references live through one event.
struct SanitizedLabel {
  std::string raw;   // sanitize_metric_key
  std::string norm;  // normalize_backend_label
};

// Together with TextEq this lets the maps be searched with a string_view, without building a
// std::string per lookup. Lookups by view need is_transparent in both types.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct TextEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// The map, bounded (cleared when it passes 4096 entries, between events),
// with a small direct-mapped table in front: a text found there costs one
// short compare instead of a full hash and a bucket walk. The table points at
// the map's own keys and values, which stay put until the map is cleared.
class LabelCache {
 public:
  // Must run before an event's first get(): clearing the map ends the references handed out
  // earlier. The front table is emptied with it because its slots point into the map.
  void bound() {
    if (map_.size() <= 4096) return;
    map_.clear();
    front_ = {};
  }

  const SanitizedLabel& get(std::string_view text) {
    Slot& slot = front_[slot_of(text)];
    // Two texts that share a slot merely displace each other, since the whole text is compared.
    // The null test matters for an empty text, which would otherwise equal the text of an unused
    // slot.
    if (slot.label && slot.text == text) return *slot.label;
    auto it = map_.find(text);
    if (it == map_.end()) {
      SanitizedLabel label;
      label.raw = sanitize_metric_key(text);
      // The aliases of normalize_backend_label, applied to the text already sanitised so that
      // sanitising runs once.
      label.norm = label.raw == "simd" ? "cpu_simd" : label.raw == "wgpu_dense" ? "wgpu" : label.raw;
      it = map_.emplace(std::string(text), std::move(label)).first;
    }
    // The slot views the map's own key, not `text`, whose storage may be gone after this event.
    slot = {it->first, &it->second};
    return it->second;
  }

 private:
  struct Slot {
    std::string_view text;
    const SanitizedLabel* label = nullptr;
  };
  static constexpr std::size_t kSlotBits = 6;

  // Mixes the length and the first and last eight bytes.
  static std::size_t slot_of(std::string_view s) noexcept {
    std::uint64_t head = 0, tail = 0;
    const std::size_t n = s.size();
    // For 8 to 15 bytes the two words overlap, which does no harm; shorter texts fill part of
    // `head` and leave the rest zero.
    if (n >= 8) {
      std::memcpy(&head, s.data(), 8);
      std::memcpy(&tail, s.data() + n - 8, 8);
    } else if (n > 0) {
      std::memcpy(&head, s.data(), n);
    }
    // The tail is multiplied before the xor because in an eight-byte text it equals the head: a
    // plain xor would cancel them and send all texts of that length to one slot.
    const std::uint64_t h = (head ^ (tail * 0x9E3779B97F4A7C15ull) ^ n) * 0xFF51AFD7ED558CCDull;
    // Takes the top six bits, which depend on the whole product, and so gives an index from 0 to
    // 63.
    return static_cast<std::size_t>(h >> (64 - kSlotBits));
  }

  std::unordered_map<std::string, SanitizedLabel, TextHash, TextEq> map_;
  std::array<Slot, std::size_t{1} << kSlotBits> front_{};
};

// One cache per thread, so lookups need no lock even when events come from several threads.
LabelCache& label_cache() {
  thread_local LabelCache cache;
  return cache;
}

const SanitizedLabel& sanitized(LabelCache& cache, std::string_view text) { return cache.get(text); }

// Adds n under `key` without copying a key that is already there.
void bump_key(CountMap& map, const std::string& key, std::uint64_t n = 1) {
  if (auto it = map.find(key); it != map.end())
    add(it->second, n);
  else
    map.emplace(key, n);
}

// The component table sorted by key, for one lookup per member.
struct ComponentIndex {
  std::array<const Component*, std::size(kComponents)> sorted{};
  ComponentIndex() {
    for (std::size_t i = 0; i < std::size(kComponents); ++i) sorted[i] = &kComponents[i];
    std::sort(sorted.begin(), sorted.end(), [](const Component* a, const Component* b) { return a->key < b->key; });
  }
  const Component* find(std::string_view key) const {
    // Relies on the order built in the constructor, so both comparisons must stay the same.
    // lower_bound yields an insertion point; the equality test turns it into a hit or null.
    auto it = std::lower_bound(sorted.begin(), sorted.end(), key,
                               [](const Component* c, std::string_view k) { return c->key < k; });
    return it != sorted.end() && (*it)->key == key ? *it : nullptr;
  }
};

const ComponentIndex& component_index() {
  // Built on first use and read-only afterwards, so threads can share it without a lock.
  static const ComponentIndex index;
  return index;
}

}  // namespace

// The counters an (op name, backend label) pair bumps in the backend, kernel
// backend, op, op backend and op kernel backend maps, summed per batch and
// written into the maps at settle(): an event then costs one lookup here
// instead of five map updates. Keys enter each map in the order they were
// first counted, so the maps come out as if every event had been counted at
// once (an event that also counts op backend keys of its own settles first).
class BatchTally {
 public:
  // `slot` is meaningful only while `batch` equals the tally's current number. Ending a batch then
  // invalidates the cached entries by raising that one number, with no walk over the cache. The
  // initial 0 matches no batch, because numbering starts at 1.
  struct Keys {
    std::string norm, raw, op_key, op_norm, op_raw;
    std::size_t slot = 0;     // index in pending_ while counted in batch `batch`
    std::uint64_t batch = 0;
  };

  Keys& keys(std::string_view op_name, std::string_view backend, LabelCache& labels) {
    // The length of the op name goes in front so that different pairs cannot run together: "ab"
    // with "c" and "a" with "bc" would otherwise both read "abc".
    const std::uint64_t op_size = op_name.size();
    lookup_.assign(reinterpret_cast<const char*>(&op_size), sizeof op_size);
    lookup_ += op_name;
    lookup_ += backend;
    auto it = cache_.find(lookup_);
    if (it == cache_.end()) {
      Keys k;
      // The label texts are copied because this cache outlives the label cache's entries, which
      // may be cleared at the start of a later event.
      const SanitizedLabel& label = sanitized(labels, backend);
      k.norm = label.norm;
      k.raw = label.raw;
      k.op_key = sanitized(labels, op_name).raw;
      // If sanitising leaves the texts as they are, op "matmul" on "wgpu_dense" gives
      // "matmul_wgpu" here and "matmul_wgpu_dense" below.
      k.op_norm = k.op_key + "_" + k.norm;
      k.op_raw = k.op_key + "_" + k.raw;
      it = cache_.emplace(lookup_, std::move(k)).first;
    }
    // The reference stays good while the cache grows, since an unordered_map does not move its
    // elements when it rehashes; pending_ depends on that too.
    return it->second;
  }

  void count(Keys& k) {
    // Repeats within a batch only raise the pending sum; the first occurrence opens an entry and
    // stamps the key with it.
    if (k.batch == batch_) {
      add(pending_[k.slot].second, 1);
      return;
    }
    k.batch = batch_;
    k.slot = pending_.size();
    pending_.emplace_back(&k, 1);
  }

  // Adds the sums so far into `stats` (the Keys stay valid).
  void settle(TensorMetaStats& stats) {
    // Entries come in the order of their first count, which is the order in which new keys enter
    // the maps.
    for (const auto& [k, n] : pending_) {
      bump_key(stats.backend, k->norm, n);
      bump_key(stats.kernel_backend, k->raw, n);
      bump_key(stats.op, k->op_key, n);
      bump_key(stats.op_backend, k->op_norm, n);
      bump_key(stats.op_kernel_backend, k->op_raw, n);
    }
    pending_.clear();
    // Makes the stamps stale, so a count later in the same batch opens a fresh entry whose sum is
    // added to the same map keys at the next settle.
    ++batch_;
  }

  // Starts a new batch, dropping sums not settled.
  void discard() {
    // Emptied before the cache may be, since its entries point into the cache.
    pending_.clear();
    ++batch_;
    if (cache_.size() > 4096) cache_.clear();  // between batches no Keys is referenced
  }

 private:
  std::unordered_map<std::string, Keys, TextHash, TextEq> cache_;
  std::string lookup_;
  std::vector<std::pair<Keys*, std::uint64_t>> pending_;
  std::uint64_t batch_ = 1;
};

// One event alone: its tally is settled at once.
void TensorMetaStats::account(std::string_view op_name, const MetaValue& data) {
  BatchTally tally;
  account(op_name, data, tally);
  tally.settle(*this);
}

void TensorMetaStats::account(std::string_view op_name, const MetaValue& data, BatchTally& tally) {
  LabelCache& labels = label_cache();
  labels.bound();  // labels are a few dozen in practice
  thread_local std::string key;               // composite map keys, built without allocating

  // One walk over the members: the malformed-value count and the members the
  // accounting reads (members are unique, so each is met at most once).
  add(events, 1);
  // Gathers the malformed values of the whole event, including members the accounting does not
  // otherwise read, and is added to the totals once after the walk.
  MalformedJsonCount malformed;
  const MetaValue* backend_value = nullptr;
  const MetaValue* requested_value = nullptr;
  std::array<std::pair<const Component*, const MetaValue*>, std::size(kComponents)> components;
  std::size_t component_count = 0;
  if (data.is_object()) {
    const ComponentIndex& index = component_index();
    for (std::size_t i = 0; i < data.size(); ++i) {
      const MetaValue& item = data.value_at(i);
      count_malformed_json(malformed, item);
      const std::string_view k = data.key_at(i);
      // A cheap test that drops most unrelated members before the binary search, since the wanted
      // keys share this ending.
      if (!k.ends_with("backend")) continue;
      if (k == "backend")
        backend_value = &item;
      else if (k == "requested_backend")
        requested_value = &item;
      else if (const Component* c = index.find(k))
        components[component_count++] = {c, &item};
    }
  } else {
    // A bare value still counts as an event and may itself be malformed, but it has no members
    // from which a backend could be read.
    count_malformed_json(malformed, data);
  }
  add(null_values, malformed.nulls);
  add(non_finite_strings, malformed.non_finite_strings);

  // A policy event is not finished after this block: if it also carries a backend string it goes
  // on to be counted as an operation.
  if (std::find(std::begin(kPolicyKinds), std::end(kPolicyKinds), op_name) != std::end(kPolicyKinds)) {
    add(policy_events, 1);
    const std::string kind = sanitize_metric_key(op_name);
    if (const std::string* status = text_of(data, "status")) bump(policy_status, kind + "_" + sanitize_metric_key(*status));
    if (const std::string* source = text_of(data, "choice_source"))
      bump(policy_source, kind + "_" + sanitize_metric_key(*source));
    if (op_name == "kdsl_kv_bridge") {
      add(kdsl_kv_events, 1);
    } else if (op_name == "kdsl_env_bridge") {
      add(kdsl_env_events, 1);
    } else if (op_name == "kv_consensus_soft_rules") {
      add(kv_soft_events, 1);
    } else if (op_name == "wasm_tuner_choice") {
      add(wasm_tuner_events, 1);
    } else if (op_name == "tensor_util_route") {
      add(tensor_util_routes, 1);
      // The "last" fields are overwritten by each event of their kind, and a missing or non-finite
      // number clears the earlier one. They describe the latest event, not the latest value seen.
      tensor_util_last_values = number_of(data, "values");
      tensor_util_last_threshold = number_of(data, "threshold");
    } else if (op_name == "unison_rank_choice") {
      add(unison_choices, 1);
      unison_last_candidate_count = number_of(data, "candidate_count");
      unison_last_best_score = number_of(data, "best_score");
      unison_last_baseline_score = number_of(data, "baseline_score");
      unison_last_wgpu_generated_score = number_of(data, "wgpu_generated_score");
      unison_last_wgpu_generated_score_delta = number_of(data, "wgpu_generated_score_delta");
    } else if (op_name == "wgpu_heuristic_choice") {
      add(wgpu_choices, 1);
      wgpu_last_workgroup = number_of(data, "workgroup");
      wgpu_last_lanes = number_of(data, "lanes");
      wgpu_last_compaction_tile = number_of(data, "compaction_tile");
      wgpu_last_fft_radix = number_of(data, "fft_radix");
      wgpu_last_fft_segments = number_of(data, "fft_segments");
      wgpu_last_override_count = number_of(data, "override_count");
    }
  }

  // Without a backend string the event has added to the event, malformed-value and policy counters
  // and stops here, so ops_total can be smaller than events.
  if (!backend_value || backend_value->kind() != MetaValue::Kind::String) return;
  // The reference, and `norm` with it, stays valid through the settle below, which empties the
  // pending list but keeps the cached keys.
  BatchTally::Keys& tallied = tally.keys(op_name, backend_value->as_string(), labels);
  const std::string& norm = tallied.norm;
  add(ops_total, 1);
  tally.count(tallied);

  // Points into the label cache. Later lookups in this event may add entries but do not clear it,
  // so the pointer holds to the end.
  const std::string* requested = nullptr;
  if (requested_value && requested_value->kind() == MetaValue::Kind::String)
    requested = &sanitized(labels, requested_value->as_string()).norm;
  const bool wgpu_requested = requested && *requested == "wgpu";
  if (wgpu_requested) {
    // Compares the normalised label, so an operation that ran on "wgpu_dense" is a hit as well.
    if (norm == "wgpu") {
      add(requested_wgpu_hits, 1);
      bump_key(requested_wgpu_hit, tallied.op_norm);
    } else if (is_cpu_family(norm) && has_wgpu_runtime_fallback(data)) {
      add(requested_wgpu_runtime_fallbacks, 1);
      bump_key(wgpu_runtime_fallback, tallied.op_norm);
    }
  }
  // Independent of the wgpu counters above, so a runtime fallback counts in both. A request for
  // "cuda" that ran on "cpu" adds one; a request for "auto", or one for "wgpu" that ran on
  // "wgpu_dense", adds none.
  if (requested && *requested != "auto" && *requested != norm && !is_neutral_backend_label(norm))
    add(backend_fallbacks, 1);

  if (component_count > 0) tally.settle(*this);  // its components follow its own op backend key
  for (std::size_t i = 0; i < component_count; ++i) {
    const auto [comp, value] = components[i];
    if (value->kind() != MetaValue::Kind::String) continue;
    const std::string& c = sanitized(labels, value->as_string()).norm;
    // A component still labelled "auto" names no concrete backend, so it leaves no key and counts
    // as neither hit nor fallback.
    if (c == "auto") continue;
    // Cuts "bias_backend" down to "bias"; for op "linear" and label "wgpu_dense" the key then
    // becomes "linear_bias_wgpu".
    const std::string_view stem = comp->key.substr(0, comp->key.size() - std::string_view("_backend").size());
    key.assign(tallied.op_key);  // "<op>_<component>_<label>"
    key += '_';
    key += stem;
    key += '_';
    key += c;
    const std::string& component_key = key;
    // Unlike the whole operation, a component needs no stated reason to count as a fallback: a
    // label that is neither wgpu nor neutral is enough.
    if (comp->counts && wgpu_requested) {
      if (c == "wgpu") {
        add(requested_wgpu_component_hits, 1);
        bump_key(component_hit, component_key);
      } else if (!is_neutral_backend_label(c)) {
        add(requested_wgpu_component_fallbacks, 1);
        bump_key(component_fallback, component_key);
      }
    }
    bump_key(op_backend, component_key);
  }

  // A missing gate backend is read as "cpu", so its operations land in the CPU debt.
  auto gate_label = [&] {
    const std::string* t = text_of(data, "gate_activation_backend");
    return t ? normalize_backend_label(*t) : std::string("cpu");
  };
  if (op_name == "lstm_forward") {
    const std::uint64_t g = count_of(data, "estimated_gate_activation_ops");
    add(lstm_forward_gate_ops, g);
    // The split has two sides only: whatever is not wgpu, neutral labels included, goes to the
    // debt.
    add(gate_label() == "wgpu" ? lstm_forward_gate_wgpu_ops : lstm_forward_gate_cpu_debt_ops, g);
  } else if (op_name == "lstm_backward") {
    const std::uint64_t g = count_of(data, "estimated_gate_activation_ops");
    add(lstm_backward_gate_ops, g);
    add(gate_label() == "wgpu" ? lstm_backward_gate_wgpu_ops : lstm_backward_gate_cpu_debt_ops, g);
    const std::uint64_t t = count_of(data, "estimated_bptt_ops");
    add(lstm_bptt_ops, t);
    // Stays empty when neither member is present, and then no share is inferred. bptt_backend
    // takes precedence over bptt_scan_backend.
    std::string bptt;
    if (const std::string* b = text_of(data, "bptt_backend"))
      bptt = normalize_backend_label(*b);
    else if (const std::string* s = text_of(data, "bptt_scan_backend"))
      bptt = normalize_backend_label(*s);
    // An explicit figure wins, even 0. Without one the whole estimate goes by the label: 120
    // operations labelled "wgpu" add 120 to the wgpu share and nothing to the debt, while a label
    // such as "hybrid" adds to neither.
    if (has_count(data, "estimated_bptt_cpu_debt_ops"))
      add(lstm_bptt_cpu_debt_ops, count_of(data, "estimated_bptt_cpu_debt_ops"));
    else if (bptt == "cpu")
      add(lstm_bptt_cpu_debt_ops, t);
    if (has_count(data, "estimated_bptt_wgpu_ops"))
      add(lstm_bptt_wgpu_ops, count_of(data, "estimated_bptt_wgpu_ops"));
    else if (bptt == "wgpu")
      add(lstm_bptt_wgpu_ops, t);
    add(lstm_bptt_gate_derivative_ops, count_of(data, "estimated_bptt_gate_derivative_ops"));
    add(lstm_bptt_cell_recurrence_ops, count_of(data, "estimated_bptt_cell_recurrence_ops"));
    add(lstm_bptt_state_carry_ops, count_of(data, "estimated_bptt_state_carry_ops"));
    add(lstm_bptt_scan_steps, count_of(data, "estimated_bptt_scan_steps"));
  } else if (op_name == "embedding_forward" || op_name == "embedding_backward") {
    // Forward and backward events feed the same counters: if each reports 32 tokens, the batch
    // shows 64.
    add(embedding_tokens, count_of(data, "tokens"));
    add(embedding_unique_token_indices, count_of(data, "unique_token_indices"));
    add(embedding_repeated_token_indices, count_of(data, "repeated_token_indices"));
    add(embedding_non_finite_tokens, count_of(data, "non_finite_tokens"));
    add(embedding_rounded_tokens, count_of(data, "rounded_tokens"));
    add(embedding_clamped_low_tokens, count_of(data, "clamped_low_tokens"));
    add(embedding_clamped_high_tokens, count_of(data, "clamped_high_tokens"));
  }
}

// ---------------------------------------------------------------------------
// The capture.

namespace {

// One mutex for the process, held for the life of a capture, so two captures cannot count each
// other's operations.
std::mutex& capture_mutex() {
  static std::mutex m;
  return m;
}
// The thread holding the capture (default id when none), in the process-wide
// record of waits: an epoch's Python callbacks may take other locks.
util::WaitTarget g_capture{"a trainer epoch running on this thread"};

}  // namespace

// Shared by the capture and its observer (and so alive while any copy of the
// observer is). The observer demands an event while a batch is accounted, or
// when the observer installed before wants it: between close_batch and the
// next reset_batch the accounting takes nothing, so with nobody else listening
// no event is built at all.
struct OpMetaCapture::Shared {
  // Needed because operations may report from several threads while the trainer takes or resets
  // the batch.
  std::mutex stats_mutex;
  TensorMetaStats stats;
  BatchTally tally;  // under stats_mutex; part of `stats` until settled
  bool accounting = true;                   // under stats_mutex
  // Lets the demand test run without the mutex. A stale true costs one event built in vain, since
  // the observer looks at `accounting` again under the lock.
  std::atomic<bool> accounting_hint{true};  // its copy for the demand test
  std::atomic<bool> live{true};             // false once the capture is gone
  // The observer installed before, written once right after the exchange
  // (until then events see none).
  tensor::InstalledOpMetadataObserver previous;
  std::atomic<bool> previous_ready{false};

  const tensor::InstalledOpMetadataObserver* next() const {
    // The acquire pairs with the release in install: whoever sees the flag set also sees
    // `previous` completely written.
    return previous_ready.load(std::memory_order_acquire) ? &previous : nullptr;
  }
};

// Called through a plain function pointer, with the Shared object as its context. The order goes
// from cheapest to dearest: a capture that is gone or one that is accounting settles the answer
// without asking the earlier observer.
bool OpMetaCapture::wanted(const void* context) {
  const auto* shared = static_cast<const Shared*>(context);
  if (!shared->live.load(std::memory_order_acquire)) return false;  // the observer would do nothing
  if (shared->accounting_hint.load(std::memory_order_acquire)) return true;
  const tensor::InstalledOpMetadataObserver* next = shared->next();
  return next && next->wants();
}

tensor::Result<OpMetaCapture> OpMetaCapture::install(const WaitHook& wait) {
  // What allocates is made before the capture is taken: a failed allocation
  // then leaves the capture free and the installed observer in place.
  auto shared = std::make_shared<Shared>();
  auto observer = tensor::make_op_metadata_observer([shared](const tensor::OpMetadataEvent& e) {
    // A copy of the observer may still be called after the capture has ended; it must then neither
    // count nor forward.
    if (!shared->live.load(std::memory_order_acquire)) return;
    {
      // The lock covers the accounting alone and is released before the event is passed on, so an
      // earlier observer that takes its time, or triggers operations itself, does not run under
      // it.
      std::lock_guard guard(shared->stats_mutex);
      if (shared->accounting) shared->stats.account(e.op_name, e.data, shared->tally);
    }
    const tensor::InstalledOpMetadataObserver* next = shared->next();
    // The earlier observer is served even while accounting is closed, but only if it wants events
    // at this moment.
    if (next && next->wants()) (*next->observer)(e);
  });
  std::mutex& m = capture_mutex();
  // The hook lets the caller wrap the blocking wait, for instance to give up a lock of its own
  // meanwhile. If it returns without running the function it was given, `locked` is still false
  // and the mutex is taken directly.
  const util::Acquired got = util::acquire(m, g_capture, [&] {
    bool locked = false;
    if (wait) wait([&] {
      m.lock();
      locked = true;
    });
    if (!locked) m.lock();
  });
  // The refusals are waits that could not end: a nested epoch on the same thread, a holder lost in
  // a fork, or a holder that itself waits for this thread. They return before the observer is
  // installed, so nothing has to be undone.
  switch (got.refusal) {
    case util::Refusal::None: break;
    case util::Refusal::ThisThread: return tensor::fail(tensor::TensorError::invalid_value("trainer_nested_epoch"));
    case util::Refusal::HeldBeforeFork:
      return tensor::fail(
          tensor::TensorError::generic("trainer epoch was running on another thread when the process forked"));
    case util::Refusal::Cycle:
      return tensor::fail(tensor::TensorError::generic("trainer epoch is running on another thread that waits for " +
                                                       std::string(got.held->held)));
  }
  // The mutex is already held at this point; adopt_lock hands it to the guard without locking it a
  // second time.
  std::unique_lock<std::mutex> lock(m, std::adopt_lock);

  OpMetaCapture capture;
  capture.shared_ = std::move(shared);
  capture.lock_ = std::move(lock);
  capture.active_ = true;
  const tensor::ObserverDemand demand{&OpMetaCapture::wanted, capture.shared_.get()};
  capture.shared_->previous = tensor::exchange_op_metadata_observer(std::move(observer), demand);
  // Comes after the assignment above, because an event on another thread may read `previous` as
  // soon as this is set.
  capture.shared_->previous_ready.store(true, std::memory_order_release);
  return capture;
}

OpMetaCapture::~OpMetaCapture() {
  if (!active_) return;
  // The order matters: the observer is silenced first, then the earlier one goes back with its own
  // demand, and the wait record is cleared while the mutex is still held, because another thread
  // may enter itself there once it is free.
  shared_->live.store(false, std::memory_order_release);
  tensor::exchange_op_metadata_observer(shared_->previous.observer, shared_->previous.demand);
  util::release(g_capture);
  lock_.unlock();
}

void OpMetaCapture::reset_batch() {
  std::lock_guard guard(shared_->stats_mutex);
  shared_->stats = TensorMetaStats{};
  // The unsettled sums belong to the statistics just dropped, so they must go as well or they
  // would leak into the new batch.
  shared_->tally.discard();
  set_accounting(true);
}

// Under the statistics mutex.
void OpMetaCapture::set_accounting(bool on) {
  shared_->accounting = on;
  shared_->accounting_hint.store(on, std::memory_order_release);
}

TensorMetaStats OpMetaCapture::take(bool close) {
  std::lock_guard guard(shared_->stats_mutex);
  // Settled before the move, or the sums still pending would be missing from the result.
  shared_->tally.settle(shared_->stats);
  // Nothing is pending any more; this gives the tally the chance to trim its key cache between
  // batches.
  shared_->tally.discard();
  TensorMetaStats out = std::move(shared_->stats);
  // Needed after the move, which leaves plain counters at their old values.
  shared_->stats = TensorMetaStats{};
  if (close) set_accounting(false);
  return out;
}

// Accounting goes on, so events that arrive afterwards belong to the next batch taken.
TensorMetaStats OpMetaCapture::take_batch() { return take(false); }
// Later events are ignored until reset_batch, because accounting is switched off under the same
// lock that takes the statistics.
TensorMetaStats OpMetaCapture::close_batch() { return take(true); }

// ---------------------------------------------------------------------------
// Accounting of one batch.

tensor::Status audit_strict_gpu_kernels(const TensorMetaStats& stats, runtime::BackendKind backend) {
  const std::string_view name = runtime::backend_label(backend);
  const std::string head = "trainer requested " + std::string(name) + " with QUENLITH_STRICT_GPU, but ";
  std::uint64_t counted = 0;
  std::vector<std::string> mismatched, used;
  // Works on normalised labels, so "wgpu_dense" satisfies a wgpu request. {wgpu: 10, view: 3}
  // passes; {wgpu: 10, cpu: 2} fails, listing both labels as used and cpu:2 as mismatched.
  for (const auto& [label, count] : stats.backend) {
    used.push_back(label + ":" + std::to_string(count));
    if (is_neutral_backend_label(label)) continue;
    counted = sat_add(counted, count);
    if (label != name) mismatched.push_back(label + ":" + std::to_string(count));
  }
  // Lack of evidence is a failure too: a batch that reported nothing, or only neutral labels such
  // as "view", does not show that the requested backend ran.
  if (counted == 0)
    return tensor::fail(
        tensor::TensorError::backend_failure(name.data(), head + "no tensor kernel backend metadata was emitted"));
  if (mismatched.empty()) return {};
  std::sort(used.begin(), used.end());
  std::sort(mismatched.begin(), mismatched.end());  // the map has no order of its own
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
    return out;
  };
  return tensor::fail(tensor::TensorError::backend_failure(
      name.data(), head + "tensor kernels used [" + join(used) + "]; mismatched [" + join(mismatched) + "]"));
}

// Adds one batch to the running totals. It keeps no record of what was added, so passing the same
// statistics twice counts them twice.
void accumulate_tensor_backend_totals(TensorBackendTotals& t, const TensorMetaStats& s) {
  add(t.ops_total, s.ops_total);
  add(t.fallbacks, s.backend_fallbacks);
  add(t.meta_events, s.events);
  add(t.meta_non_finite_sentinels, sat_add(s.null_values, s.non_finite_strings));
  for (const auto& [label, count] : s.backend) {
    // Labels without a counter of their own, neutral ones such as "view" among them, end up in
    // backend_other.
    std::uint64_t* slot = &t.backend_other;
    if (label == "wgpu") slot = &t.backend_wgpu;
    else if (label == "cuda") slot = &t.backend_cuda;
    else if (label == "hip") slot = &t.backend_hip;
    else if (label == "cpu") slot = &t.backend_cpu;
    else if (label == "cpu_simd") slot = &t.backend_cpu_simd;
    else if (label == "f64_cpu") slot = &t.backend_f64_cpu;
    else if (label == "faer") slot = &t.backend_faer;
    else if (label == "naive") slot = &t.backend_naive;
    add(*slot, count);
  }
  // Looks at the labels before aliasing. Five operations on "wgpu_dense" were added to
  // backend_wgpu above and are added here to kernel_backend_wgpu_dense; the labels that are
  // skipped have no separate kernel counter.
  for (const auto& [label, count] : s.kernel_backend) {
    if (label == "wgpu_dense")
      add(t.kernel_backend_wgpu_dense, count);
    else if (label == "simd")
      add(t.kernel_backend_simd, count);
    else if (label == "cpu" || label == "hip" || label == "wgpu" || label == "cuda" || label == "faer" ||
             label == "naive" || label == "cpu_simd")
      continue;
    else
      add(t.kernel_backend_other, count);
  }
  add(t.requested_wgpu_hits, s.requested_wgpu_hits);
  add(t.requested_wgpu_runtime_fallbacks, s.requested_wgpu_runtime_fallbacks);
  add(t.requested_wgpu_component_hits, s.requested_wgpu_component_hits);
  add(t.requested_wgpu_component_fallbacks, s.requested_wgpu_component_fallbacks);
  add(t.embedding_tokens, s.embedding_tokens);
  add(t.embedding_unique_token_indices, s.embedding_unique_token_indices);
  add(t.embedding_repeated_token_indices, s.embedding_repeated_token_indices);
  // One figure for four kinds of repair: non-finite, rounded, clamped low and clamped high.
  add(t.embedding_token_repairs,
      sat_add(sat_add(s.embedding_non_finite_tokens, s.embedding_rounded_tokens),
              sat_add(s.embedding_clamped_low_tokens, s.embedding_clamped_high_tokens)));
}

// Each group of keys depends on its main counter, so a batch without such activity leaves the keys
// out instead of writing zeros.
void write_tensor_meta_metrics(const TensorMetaStats& s, StepMetrics& m) {
  auto map_keys = [&](const char* prefix, const CountMap& map) {
    for (const auto& [key, count] : map) put_count(m, prefix + key, count);
  };
  // Has no test for a zero divisor: both places that use it check the sum first.
  auto ratio = [](std::uint64_t a, std::uint64_t b) { return static_cast<double>(a) / static_cast<double>(b); };
  if (s.events > 0) {
    const std::uint64_t sentinels = sat_add(s.null_values, s.non_finite_strings);
    put_count(m, "tensor_meta_events", s.events);
    put_count(m, "tensor_meta_null_values", s.null_values);
    put_count(m, "tensor_meta_non_finite_strings", s.non_finite_strings);
    put_count(m, "tensor_meta_non_finite_sentinels", sentinels);
    // The flag is written only when it applies, so a missing key means that nothing was detected.
    if (sentinels != 0) put_metric(m, "tensor_meta_non_finite_detected", 1.0);
  }
  if (s.ops_total > 0) {
    put_count(m, "tensor_ops_total", s.ops_total);
    put_count(m, "tensor_backend_fallbacks", s.backend_fallbacks);
    map_keys("tensor_backend_", s.backend);
    map_keys("tensor_kernel_backend_", s.kernel_backend);
    map_keys("tensor_op_", s.op);
    map_keys("tensor_op_backend_", s.op_backend);
    map_keys("tensor_op_kernel_backend_", s.op_kernel_backend);
    // 30 hits and 10 runtime fallbacks give rates of 0.75 and 0.25. Operations that left wgpu for
    // another reason are in neither count, so the rates do not cover all wgpu requests.
    const std::uint64_t t = sat_add(s.requested_wgpu_hits, s.requested_wgpu_runtime_fallbacks);
    if (t > 0) {
      put_count(m, "tensor_backend_requested_wgpu_hits", s.requested_wgpu_hits);
      put_count(m, "tensor_backend_requested_wgpu_runtime_fallbacks", s.requested_wgpu_runtime_fallbacks);
      put_metric(m, "tensor_backend_requested_wgpu_hit_rate", ratio(s.requested_wgpu_hits, t));
      put_metric(m, "tensor_backend_requested_wgpu_runtime_fallback_rate", ratio(s.requested_wgpu_runtime_fallbacks, t));
      map_keys("tensor_op_backend_requested_wgpu_hit_", s.requested_wgpu_hit);
      map_keys("tensor_op_backend_wgpu_runtime_fallback_", s.wgpu_runtime_fallback);
    }
    // The same scheme per component, with a sum of its own: a batch can have component rates
    // without operation rates, and the reverse.
    const std::uint64_t c = sat_add(s.requested_wgpu_component_hits, s.requested_wgpu_component_fallbacks);
    if (c > 0) {
      put_count(m, "tensor_backend_requested_wgpu_component_hits", s.requested_wgpu_component_hits);
      put_count(m, "tensor_backend_requested_wgpu_component_fallbacks", s.requested_wgpu_component_fallbacks);
      put_metric(m, "tensor_backend_requested_wgpu_component_hit_rate", ratio(s.requested_wgpu_component_hits, c));
      put_metric(m, "tensor_backend_requested_wgpu_component_fallback_rate",
                 ratio(s.requested_wgpu_component_fallbacks, c));
      map_keys("tensor_op_backend_requested_wgpu_component_hit_", s.component_hit);
      map_keys("tensor_op_backend_requested_wgpu_component_fallback_", s.component_fallback);
    }
  }
  if (s.embedding_tokens > 0) {
    // Summed as in accumulate_tensor_backend_totals, so the step metric and the epoch total agree
    // on what a repair is.
    const std::uint64_t repairs = sat_add(sat_add(s.embedding_non_finite_tokens, s.embedding_rounded_tokens),
                                          sat_add(s.embedding_clamped_low_tokens, s.embedding_clamped_high_tokens));
    put_count(m, "tensor_embedding_tokens", s.embedding_tokens);
    put_count(m, "tensor_embedding_unique_token_indices", s.embedding_unique_token_indices);
    put_count(m, "tensor_embedding_repeated_token_indices", s.embedding_repeated_token_indices);
    put_count(m, "tensor_embedding_non_finite_tokens", s.embedding_non_finite_tokens);
    put_count(m, "tensor_embedding_rounded_tokens", s.embedding_rounded_tokens);
    put_count(m, "tensor_embedding_clamped_low_tokens", s.embedding_clamped_low_tokens);
    put_count(m, "tensor_embedding_clamped_high_tokens", s.embedding_clamped_high_tokens);
    put_count(m, "tensor_embedding_token_repairs_total", repairs);
    if (repairs != 0) put_metric(m, "tensor_embedding_token_repair_detected", 1.0);
  }
  // Short names for the sums below: F is forward gates, B backward gates and T BPTT, with c for
  // the CPU debt and w for the wgpu share.
  const std::uint64_t F = s.lstm_forward_gate_ops, Fc = s.lstm_forward_gate_cpu_debt_ops,
                      Fw = s.lstm_forward_gate_wgpu_ops, B = s.lstm_backward_gate_ops,
                      Bc = s.lstm_backward_gate_cpu_debt_ops, Bw = s.lstm_backward_gate_wgpu_ops, T = s.lstm_bptt_ops,
                      Tc = s.lstm_bptt_cpu_debt_ops, Tw = s.lstm_bptt_wgpu_ops;
  // One non-zero estimate is enough to write the whole group, zeros included, so a forward-only
  // batch still has the backward keys.
  if (F != 0 || B != 0 || T != 0) {
    put_count(m, "lstm_estimated_gate_activation_ops", sat_add(F, B));
    put_count(m, "lstm_estimated_gate_activation_cpu_debt_ops", sat_add(Fc, Bc));
    put_count(m, "lstm_estimated_gate_activation_wgpu_ops", sat_add(Fw, Bw));
    // Gates of both directions plus BPTT: debts of 100, 80 and 50 give 230.
    put_count(m, "lstm_estimated_cpu_debt_ops", sat_add(sat_add(Fc, Bc), Tc));
    put_count(m, "lstm_forward_estimated_gate_activation_ops", F);
    put_count(m, "lstm_forward_estimated_gate_activation_cpu_debt_ops", Fc);
    put_count(m, "lstm_forward_estimated_gate_activation_wgpu_ops", Fw);
    put_count(m, "lstm_backward_estimated_gate_activation_ops", B);
    put_count(m, "lstm_backward_estimated_gate_activation_cpu_debt_ops", Bc);
    put_count(m, "lstm_backward_estimated_gate_activation_wgpu_ops", Bw);
    put_count(m, "lstm_backward_estimated_bptt_ops", T);
    // The BPTT shares appear under a general and a backward name with equal values, because only
    // lstm_backward events feed them.
    put_count(m, "lstm_estimated_bptt_cpu_debt_ops", Tc);
    put_count(m, "lstm_estimated_bptt_wgpu_ops", Tw);
    put_count(m, "lstm_backward_estimated_bptt_cpu_debt_ops", Tc);
    put_count(m, "lstm_backward_estimated_bptt_wgpu_ops", Tw);
    put_count(m, "lstm_backward_estimated_bptt_gate_derivative_ops", s.lstm_bptt_gate_derivative_ops);
    put_count(m, "lstm_backward_estimated_bptt_cell_recurrence_ops", s.lstm_bptt_cell_recurrence_ops);
    put_count(m, "lstm_backward_estimated_bptt_state_carry_ops", s.lstm_bptt_state_carry_ops);
    put_count(m, "lstm_backward_estimated_bptt_scan_steps", s.lstm_bptt_scan_steps);
  }
  // The counts by kind need not add up to the number of policy events, since three kinds have no
  // counter of their own.
  if (s.policy_events > 0) {
    put_count(m, "backend_policy_events", s.policy_events);
    put_count(m, "backend_policy_wgpu_choices", s.wgpu_choices);
    put_count(m, "backend_policy_unison_choices", s.unison_choices);
    put_count(m, "backend_policy_kdsl_env_events", s.kdsl_env_events);
    put_count(m, "backend_policy_kdsl_kv_events", s.kdsl_kv_events);
    put_count(m, "backend_policy_kv_soft_events", s.kv_soft_events);
    put_count(m, "backend_policy_wasm_tuner_events", s.wasm_tuner_events);
    put_count(m, "backend_policy_tensor_util_routes", s.tensor_util_routes);
    map_keys("backend_policy_status_", s.policy_status);
    map_keys("backend_policy_source_", s.policy_source);
    // Pairs each key with the address of its optional, so one loop can write the values that are
    // present and leave the keys of the others out.
    const std::pair<const char*, const std::optional<double>*> lasts[] = {
        {"backend_policy_wgpu_last_workgroup", &s.wgpu_last_workgroup},
        {"backend_policy_wgpu_last_lanes", &s.wgpu_last_lanes},
        {"backend_policy_wgpu_last_compaction_tile", &s.wgpu_last_compaction_tile},
        {"backend_policy_wgpu_last_fft_radix", &s.wgpu_last_fft_radix},
        {"backend_policy_wgpu_last_fft_segments", &s.wgpu_last_fft_segments},
        {"backend_policy_wgpu_last_override_count", &s.wgpu_last_override_count},
        {"backend_policy_unison_last_candidate_count", &s.unison_last_candidate_count},
        {"backend_policy_unison_last_best_score", &s.unison_last_best_score},
        {"backend_policy_unison_last_baseline_score", &s.unison_last_baseline_score},
        {"backend_policy_unison_last_wgpu_generated_score", &s.unison_last_wgpu_generated_score},
        {"backend_policy_unison_last_wgpu_generated_score_delta", &s.unison_last_wgpu_generated_score_delta},
        {"backend_policy_tensor_util_last_values", &s.tensor_util_last_values},
        {"backend_policy_tensor_util_last_threshold", &s.tensor_util_last_threshold},
    };
    for (const auto& [key, value] : lasts)
      if (*value && std::isfinite(**value)) put_metric(m, key, **value);
  }
}

}  // namespace qn::nn
