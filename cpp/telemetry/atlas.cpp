/*
 * Builds up a telemetry frame from partial fragments and answers queries on it. Callers fill a
 * fragment through the push methods, then from_fragment starts a frame or merge folds the fragment
 * into an existing one. Merging cleans text, drops non-finite numbers, and replaces or reorders
 * entries that repeat, so the queries read lists already deduplicated by merge. The district query
 * groups metrics by their explicit district or, failing that, by one inferred from the first token
 * of the metric name.
 */
#include "telemetry/atlas.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "util/text_trim.h"

namespace qn::telemetry {
namespace {

// An absent value counts as not finite, so one test in merge covers both "not sent" and "sent but
// unusable"; either way the frame keeps its old value.
bool finite(const std::optional<float>& v) { return v.has_value() && std::isfinite(*v); }

constexpr std::string_view kSeparators = "./-:_";

struct SenseEntry {
  std::string_view key;
  std::string_view description;
};

// Indexed by the numeric value of ConceptSense, so the rows must stay in the enum's order.
constexpr SenseEntry kSenses[] = {
    {"qualia.mavrel_given", "Mavrel: qualia as pre-conceptual givens underwriting epistemic grounding."},
    {"qualia.pellorn_subjectivity",
     "Pellorn: qualia as the irreducibly subjective 'what it is like' perspective."},
    {"qualia.hurnel_knowledge", "Hurnel: qualia as phenomenal knowledge unattainable from physical facts alone."},
    {"qualia.dorvane_hard", "Dorvane: qualia as the hard problem's phenomenal core resisting reduction."},
    {"qualia.vastrel_iit", "Vastrel: qualia identified with IIT's maximally irreducible conceptual structures."},
    {"qualia.general_discourse", "General discourse: qualia as a loose synonym for feeling or consciousness."},
};

}  // namespace

std::string_view maintainer_status_name(MaintainerStatus status) {
  switch (status) {
    case MaintainerStatus::Stable: return "stable";
    case MaintainerStatus::Dormant: return "dormant";
    case MaintainerStatus::Clamp: return "clamp";
    case MaintainerStatus::Rewrite: return "rewrite";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return "stable";
}

// The index is clamped to 5, the last row, so an out-of-range sense reads as general discourse
// instead of running past the table. The bound must grow with the table, here and in
// concept_sense_description.
std::string_view concept_sense_key(ConceptSense sense) {
  return kSenses[std::min<std::size_t>(static_cast<std::size_t>(sense), 5)].key;
}

std::string_view concept_sense_description(ConceptSense sense) {
  return kSenses[std::min<std::size_t>(static_cast<std::size_t>(sense), 5)].description;
}

// Absent and blank text both give nothing, which lets callers treat them alike.
std::optional<std::string> normalize_atlas_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view t = util::trim_unicode_whitespace(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// merge returns early when this is true, so a field left out of the test would be lost whenever a
// fragment carries it alone. Presence is what counts: a blank script_hint or a NaN z_signal still
// makes the fragment non-empty.
bool AtlasFragment::is_empty() const {
  return !chrono_summary && metrics.empty() && notes.empty() && concepts.empty() && !chrono_harmonics &&
         !script_hint && !maintainer_diagnostic && !timestamp && !loop_support && !collapse_total && !z_signal &&
         !suggested_max_scale && !suggested_pressure && !maintainer_status;
}

void AtlasFragment::push_metric(std::string_view name, float value) { push_metric(name, value, std::nullopt); }

// Non-finite values are dropped here, but the name is stored untrimmed; merge does the trimming
// and rejects blank names.
void AtlasFragment::push_metric(std::string_view name, float value, std::optional<std::string_view> district) {
  if (!std::isfinite(value)) return;
  AtlasMetric m;
  m.name = std::string(name);
  if (district) m.district = std::string(*district);
  m.value = value;
  metrics.push_back(std::move(m));
}

void AtlasFragment::push_note(std::string_view note) {
  if (auto n = normalize_atlas_text(note)) notes.push_back(std::move(*n));
}

// A non-empty fragment always yields a frame, even if merge rejects all its contents; such a frame
// carries just the minimum timestamp.
std::optional<AtlasFrame> AtlasFrame::from_fragment(AtlasFragment fragment) {
  if (fragment.is_empty()) return std::nullopt;
  AtlasFrame frame;
  frame.merge(std::move(fragment));
  return frame;
}

void AtlasFrame::merge(AtlasFragment f) {
  if (f.is_empty()) return;

  // Must run before chrono_summary is moved out below. The summary's time is used only when no
  // explicit timestamp was sent; a non-finite explicit one is not replaced by it.
  std::optional<float> candidate = f.timestamp;
  if (!candidate && f.chrono_summary) candidate = f.chrono_summary->latest_timestamp;
  if (finite(candidate)) {
    // Time never runs backwards: merging 3 into a frame at 5 leaves 5. The first timestamp is
    // raised to at least kAtlasMinTimestamp.
    timestamp = timestamp > 0.0f ? std::max(timestamp, *candidate) : std::max(*candidate, kAtlasMinTimestamp);
  }

  if (f.chrono_summary) chrono_summary = std::move(f.chrono_summary);
  if (f.chrono_harmonics) chrono_harmonics = std::move(f.chrono_harmonics);
  // The one number that accumulates over merges; the others are overwritten. Negative support adds
  // 0, so 0.5 followed by -2 stays 0.5.
  if (finite(f.loop_support)) loop_support += std::max(*f.loop_support, 0.0f);
  if (finite(f.collapse_total)) collapse_total = f.collapse_total;
  if (finite(f.z_signal)) z_signal = f.z_signal;
  if (auto hint = normalize_atlas_text(f.script_hint)) script_hint = std::move(hint);
  if (f.maintainer_status) maintainer_status = f.maintainer_status;
  if (auto diag = normalize_atlas_text(f.maintainer_diagnostic)) maintainer_diagnostic = std::move(diag);
  if (finite(f.suggested_max_scale)) suggested_max_scale = f.suggested_max_scale;
  if (finite(f.suggested_pressure)) suggested_pressure = f.suggested_pressure;

  if (!f.metrics.empty()) {
    using Key = std::pair<std::string, std::optional<std::string>>;
    // Maps (name, district) to a position in metrics. The positions stay valid because the loop
    // only overwrites in place or appends. A metric without a district has a different key from
    // one of the same name with a district.
    std::map<Key, std::size_t> index;
    for (std::size_t i = 0; i < metrics.size(); ++i) index.emplace(Key{metrics[i].name, metrics[i].district}, i);
    for (AtlasMetric& m : f.metrics) {
      if (!std::isfinite(m.value)) continue;
      std::string name(util::trim_unicode_whitespace(m.name));
      if (name.empty()) continue;
      std::optional<std::string> district;
      if (m.district) district = std::string(util::trim_unicode_whitespace(*m.district));
      // Copied before name and district are moved into merged, since the append branch still needs
      // the key.
      Key key{name, district};
      auto it = index.find(key);
      AtlasMetric merged{std::move(name), std::move(district), m.value};
      if (it != index.end()) {
        metrics[it->second] = std::move(merged);
      } else {
        index.emplace(std::move(key), metrics.size());
        metrics.push_back(std::move(merged));
      }
    }
  }

  for (const std::string& raw : f.notes) {
    auto note = normalize_atlas_text(raw);
    if (!note) continue;
    // A repeated note moves to the newest place: a, b, c followed by a becomes b, c, a, so it
    // outlives older notes when the list is trimmed.
    auto it = std::find(notes.begin(), notes.end(), *note);
    if (it != notes.end()) notes.erase(it);
    notes.push_back(std::move(*note));
    // Only the newest kMaxNotes survive, and dropping the oldest of a list of
    // distinct notes early keeps the same newest ones; trimming as we go keeps
    // each search short when one fragment brings many notes.
    if (notes.size() > 2 * kMaxNotes) notes.erase(notes.begin(), notes.end() - kMaxNotes);
  }
  if (notes.size() > kMaxNotes) notes.erase(notes.begin(), notes.end() - kMaxNotes);

  for (AtlasConcept& c : f.concepts) {
    std::string term(util::trim_unicode_whitespace(c.term));
    if (term.empty()) continue;
    std::optional<std::string> rationale = normalize_atlas_text(c.rationale);
    // Term and sense together identify a concept, so one term may appear once per sense. A repeat
    // without a rationale keeps the earlier one.
    auto it = std::find_if(concepts.begin(), concepts.end(),
                           [&](const AtlasConcept& have) { return have.term == term && have.sense == c.sense; });
    if (it != concepts.end()) {
      if (rationale) it->rationale = std::move(rationale);
    } else {
      concepts.push_back(AtlasConcept{std::move(term), std::move(rationale), c.sense});
    }
  }

  // Written as a negation so that NaN is caught as well as zero and negatives.
  if (!(timestamp > 0.0f)) timestamp = kAtlasMinTimestamp;
}

// Ignores districts: if a name is stored under several, the earliest stored entry wins.
std::optional<float> AtlasFrame::metric_value(std::string_view name) const {
  for (const AtlasMetric& m : metrics)
    if (m.name == name) return m.value;
  return std::nullopt;
}

std::vector<AtlasMetric> AtlasFrame::metrics_with_prefix(std::string_view prefix) const {
  std::vector<AtlasMetric> out;
  for (const AtlasMetric& m : metrics)
    if (std::string_view(m.name).starts_with(prefix)) out.push_back(m);
  // Stable, so entries sharing a name across districts keep their stored order.
  std::stable_sort(out.begin(), out.end(), [](const AtlasMetric& a, const AtlasMetric& b) { return a.name < b.name; });
  return out;
}

std::vector<AtlasDistrict> AtlasFrame::districts() const {
  // The ordered map makes the result sorted by district name. A group is created only when a
  // metric is about to join it, so front() below always has an element.
  std::map<std::string, AtlasDistrict> groups;
  for (const AtlasMetric& m : metrics) {
    std::string name = m.district ? *m.district : infer_district(m.name);
    AtlasDistrict& d = groups[name];
    if (d.metrics.empty()) d.name = name;
    d.metrics.push_back(m);
  }
  std::vector<AtlasDistrict> out;
  out.reserve(groups.size());
  for (auto& [name, d] : groups) {
    // Summed in f64: the mean of finite f32 values is finite, while their f32
    // sum overflows from 1.7e38 up.
    double sum = 0.0;
    float lo = d.metrics.front().value;
    float hi = lo;
    for (const AtlasMetric& m : d.metrics) {
      sum += m.value;
      lo = std::min(lo, m.value);
      hi = std::max(hi, m.value);
    }
    d.mean = static_cast<float>(sum / static_cast<double>(d.metrics.size()));
    d.span = d.metrics.size() == 1 ? 0.0f : hi - lo;
    out.push_back(std::move(d));
  }
  return out;
}

// Skips empty tokens from leading separators: "/psi.loop" first cuts at 0, drops the slash, then
// returns "psi". A name that is blank or all separators gives an empty string.
std::string metric_root_token(std::string_view name) {
  std::string_view rest = util::trim_unicode_whitespace(name);
  while (!rest.empty()) {
    const std::size_t cut = rest.find_first_of(kSeparators);
    const std::string_view token = rest.substr(0, cut);
    if (!token.empty()) return std::string(token);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return {};
}

// The whole root token must match after ASCII lowercasing: "Z-signal" gives "z" and so Substrate,
// while "pytorch.x" matches neither "py" nor "python" and gives Unknown.
std::string infer_district(std::string_view name) {
  std::string token = metric_root_token(name);
  for (char& ch : token)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  static const std::pair<std::string_view, std::vector<std::string_view>> kTable[] = {
      {"Surface", {"py", "python", "config", "canvas", "session", "bindings", "timeline", "psychoid"}},
      {"Substrate", {"z", "core", "kdsl", "tensor", "backend", "collapse", "geometry", "realgrad"}},
      {"Concourse",
       {"psi", "loop", "atlas", "chrono", "policy", "desire", "trainer", "resonator", "softlogic", "maintainer"}},
  };
  for (const auto& [district, tokens] : kTable)
    for (std::string_view t : tokens)
      if (t == token) return std::string(district);
  return "Unknown";
}

}  // namespace qn::telemetry
