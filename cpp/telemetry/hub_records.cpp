/*
 * Turns telemetry records into atlas fragments, which hold named float metrics, text notes and a
 * few dedicated fields such as the timestamp and the z signal. Each fragment builder starts from
 * an empty fragment and fills it from one record, or from one list of events. The push helpers
 * take a name prefix, so a desire step can carry softlogic and psi figures under its own names
 * without clashing with the standalone ones. Optional parts that are missing are mostly left out
 * rather than written as 0. No state is kept between calls.
 */
#include "telemetry/hub_records.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "util/fmt_float.h"

namespace qn::telemetry {
namespace {

// Builds dotted names: "psi" and "total" give "psi.total". The dot is added even when the prefix
// is empty.
std::string join(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out += '.';
  out += name;
  return out;
}

// A float holds whole numbers exactly only up to 16777216; larger counts and steps are rounded, so
// 16777217 becomes 16777216.
float as_f32(std::uint64_t n) { return static_cast<float>(n); }
float flag(bool b) { return b ? 1.0f : 0.0f; }

// Step 0 is taken as no step and leaves the timestamp as it was. A timestamp set here is in steps,
// not in seconds.
void apply_step(AtlasFragment& f, std::uint64_t step) {
  if (step != 0) f.timestamp = as_f32(step);
}

}  // namespace

std::string zsource_name(const ZSource& s) {
  switch (s.kind) {
    case ZSource::Kind::Microlocal: return "microlocal";
    case ZSource::Kind::Maxwell: return "maxwell";
    case ZSource::Kind::Graph: return "graph";
    case ZSource::Kind::Desire: return "desire";
    case ZSource::Kind::GW: return "gw";
    case ZSource::Kind::RealGrad: return "realgrad";
    // This kind leaves the switch to reach the custom name below. Without a default label,
    // compilers can warn when a new kind has no case.
    case ZSource::Kind::Other: break;
  }
  return s.other_name;
}

std::string zsource_metric_name(const ZSource& s) {
  if (s.kind != ZSource::Kind::Other) return zsource_name(s);
  // The prefix keeps a custom source apart from the built-in ones: a custom "Graph" becomes
  // "other.graph", not "graph". Only ASCII capitals are lowered, independent of the locale, so
  // custom names that differ just in such capitals share one metric name.
  std::string out = "other." + s.other_name;
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

bool SoftlogicZFeedback::has_event(std::string_view tag) const {
  for (const auto& e : events)
    if (e == tag) return true;
  return false;
}

// Stores the value only if f is 1 and the value is finite. In any other case the field is cleared,
// so a value set by an earlier call does not survive. The report is moved out and the caller must
// go on with the returned one.
LoopReport LoopReport::with_z_bias(std::uint32_t f, float value) && {
  z_bias = (f == 1 && std::isfinite(value)) ? std::optional<float>(value) : std::nullopt;
  return std::move(*this);
}

// Follows the same rule as with_z_bias: a call that does not qualify clears the field instead of
// leaving it alone.
LoopReport LoopReport::with_collapse_total(std::uint32_t f, float value) && {
  collapse_total = (f == 1 && std::isfinite(value)) ? std::optional<float>(value) : std::nullopt;
  return std::move(*this);
}

LoopReport LoopReport::with_script_hint(std::optional<std::string> hint) && {
  script_hint = std::move(hint);
  return std::move(*this);
}

// The parts come in a fixed order, and absent limits and unset reasons are dropped from the text.
// A bloom due to deviation alone reads "bloom(lr_mul=...,deviation)". A command that is neither
// collapse nor bloom gives "none".
std::string collapse_command_text(const CollapseCommand& command) {
  if (const auto* c = std::get_if<CollapseCommandCollapse>(&command)) {
    std::string parts = "scale=" + util::format_fixed3(c->grad_scale);
    if (c->max_norm) parts += ",max_norm=" + util::format_fixed3(*c->max_norm);
    if (c->lr_decay) parts += ",lr_decay=" + util::format_fixed3(*c->lr_decay);
    if (c->due_to_trend) parts += ",trend";
    if (c->due_to_deviation) parts += ",deviation";
    return "collapse(" + parts + ")";
  }
  if (const auto* b = std::get_if<CollapseCommandBloom>(&command)) {
    std::string parts = "lr_mul=" + util::format_fixed3(b->lr_mul);
    if (b->due_to_trend) parts += ",trend";
    if (b->due_to_deviation) parts += ",deviation";
    return "bloom(" + parts + ")";
  }
  return "none";
}

std::string_view desire_phase_name(DesirePhase phase) {
  switch (phase) {
    case DesirePhase::Observation: return "observation";
    case DesirePhase::Injection: return "injection";
    case DesirePhase::Integration: return "integration";
  }
  // Reached only by a value outside the enumeration, which is then named like the first phase.
  return "observation";
}

void push_psi_component_metrics(AtlasFragment& f, std::string_view prefix, const PsiBreakdown& breakdown) {
  // The list fixes the order in which metrics are pushed, whatever the order of the breakdown.
  // Components missing from the breakdown are skipped, and one that is not listed here would not
  // be reported.
  for (std::uint32_t bit : {PsiComponent::LOSS, PsiComponent::GRAD_NORM, PsiComponent::UPDATE_RATIO,
                            PsiComponent::ACT_DRIFT, PsiComponent::ATTN_ENTROPY, PsiComponent::BAND_ENERGY}) {
    const PsiComponent c{bit};
    auto it = breakdown.find(c);
    if (it != breakdown.end()) f.push_metric(join(prefix, c.display()), it->second);
  }
}

// Returns the highest step among the events, or nothing for an empty list, and leaves it to the
// caller whether to use it as a timestamp.
std::optional<std::uint64_t> push_psi_event_metrics(AtlasFragment& f, std::string_view prefix,
                                                    const std::vector<PsiEvent>& events) {
  std::optional<std::uint64_t> latest;
  std::size_t up = 0;
  for (const PsiEvent& e : events) {
    const std::string name = e.component.display();
    f.push_note(join(prefix, "event:" + e.display()));
    f.push_metric(join(prefix, "event.value." + name), e.value);
    f.push_metric(join(prefix, "event.threshold." + name), e.threshold);
    // The difference is taken in the direction of the crossing, so it is positive when the value
    // lies beyond the threshold: up with 1.5 against 1.0 gives 0.5, and down with 0.25 against
    // 0.75 gives 0.5 too.
    f.push_metric(join(prefix, "event.delta." + name), e.up ? e.value - e.threshold : e.threshold - e.value);
    up += e.up ? 1 : 0;
    latest = latest ? std::max(*latest, e.step) : e.step;
  }
  // The total is pushed even when it is 0, whereas the up and down counts appear only when they
  // are not.
  f.push_metric(join(prefix, "events.total"), as_f32(events.size()));
  if (up > 0) f.push_metric(join(prefix, "events.up"), as_f32(up));
  if (events.size() > up) f.push_metric(join(prefix, "events.down"), as_f32(events.size() - up));
  return latest;
}

void push_softlogic_metrics(AtlasFragment& f, std::string_view p, const SoftlogicZFeedback& fb) {
  const auto& band = fb.band_energy;
  f.push_metric(join(p, "psi_total"), fb.psi_total);
  f.push_metric(join(p, "weighted_loss"), fb.weighted_loss);
  f.push_metric(join(p, "band.above"), band[0]);
  f.push_metric(join(p, "band.here"), band[1]);
  f.push_metric(join(p, "band.beneath"), band[2]);
  f.push_metric(join(p, "band.total"), band[0] + band[1] + band[2]);
  f.push_metric(join(p, "drift"), fb.drift);
  f.push_metric(join(p, "z_signal"), fb.z_signal);
  if (fb.scale) {
    f.push_metric(join(p, "scale.physical"), fb.scale->first);
    f.push_metric(join(p, "scale.log"), fb.scale->second);
  }
  // This counts every tag, including empty ones, which get no note below. The number of notes can
  // thus be smaller.
  f.push_metric(join(p, "events"), as_f32(fb.events.size()));
  for (const std::string& tag : fb.events)
    if (!tag.empty()) f.push_note(join(p, "event:" + tag));
  if (!fb.attributions.empty()) {
    // Each attribution is pushed with its sign, but the total adds up only the positive ones: 0.5,
    // -0.25 and 0.25 give 0.75. If none is positive the total is 0, and without attributions it is
    // left out.
    float total = 0.0f;
    for (const SoftlogicAttribution& a : fb.attributions) {
      f.push_metric(join(p, "attribution." + zsource_metric_name(a.source)), a.value);
      if (a.value > 0.0f) total += a.value;  // NaN and negatives add nothing
    }
    f.push_metric(join(p, "attribution.total"), total);
  }
  if (fb.elliptic) {
    const std::string base = join(p, "elliptic");
    const SoftlogicEllipticSample& e = *fb.elliptic;
    f.push_metric(join(base, "curvature_radius"), e.curvature_radius);
    f.push_metric(join(base, "geodesic_radius"), e.geodesic_radius);
    f.push_metric(join(base, "normalized_radius"), e.normalized_radius);
    f.push_metric(join(base, "spin_alignment"), e.spin_alignment);
    f.push_metric(join(base, "sheet_index"), static_cast<float>(e.sheet_index));
    f.push_metric(join(base, "sheet_position"), e.sheet_position);
    f.push_metric(join(base, "sheet_count"), static_cast<float>(e.sheet_count));
    f.push_metric(join(base, "normal_bias"), e.normal_bias);
  }
}

AtlasFragment psi_reading_fragment(const PsiReading& r) {
  AtlasFragment f;
  push_psi_component_metrics(f, "psi", r.breakdown);
  f.push_metric("psi.total", r.total);
  // The note keeps the step as exact text, even for step 0, while the timestamp below is a rounded
  // float and is not set for 0.
  f.push_note("psi.step:" + std::to_string(r.step));
  apply_step(f, r.step);
  return f;
}

AtlasFragment psi_events_fragment(const std::vector<PsiEvent>& events) {
  AtlasFragment f;
  // An empty list still gives a fragment with a total of 0 events, but no timestamp.
  if (auto latest = push_psi_event_metrics(f, "psi", events)) apply_step(f, *latest);
  return f;
}

AtlasFragment softlogic_fragment(const SoftlogicZFeedback& fb) {
  AtlasFragment f;
  push_softlogic_metrics(f, "softlogic", fb);
  // The signal is stored in the dedicated field as well as in the softlogic.z_signal metric. No
  // timestamp is set here.
  f.z_signal = fb.z_signal;
  if (fb.scale) {
    f.push_note("softlogic.scale.radius:" + util::format_fixed3(fb.scale->first) + "@" +
                util::format_fixed3(fb.scale->second));
  }
  return f;
}

namespace {

// Entries of a feature map in feature order, then any other keys in key order.
template <typename Fn>
void for_each_in_feature_order(const std::map<std::string, float>& map, Fn&& fn) {
  // Known features are visited first, in the order of the code table, and the second pass skips
  // them. The fixed order matters to callers because float sums depend on it and ties are settled
  // by it.
  for (std::string_view code : kPsychoidFeatureCodes) {
    auto it = map.find(std::string(code));
    if (it != map.end()) fn(it->first, it->second);
  }
  for (const auto& [key, value] : map) {
    bool feature = false;
    for (std::string_view code : kPsychoidFeatureCodes) feature = feature || key == code;
    if (!feature) fn(key, value);
  }
}

}  // namespace

AtlasFragment psychoid_fragment(const PsychoidReading& r) {
  AtlasFragment f;
  apply_step(f, r.step);
  f.push_metric("psychoid.cti", r.cti);
  f.push_metric("psychoid.raw.metrics", as_f32(r.raw.size()));
  f.push_metric("psychoid.z.metrics", as_f32(r.z.size()));
  float raw_total = 0.0f;
  for_each_in_feature_order(r.raw, [&](const std::string&, float v) { raw_total += v; });
  f.push_metric("psychoid.raw.total", raw_total);
  if (!r.z.empty()) {
    float abs_sum = 0.0f;
    float abs_max = 0.0f;
    // Points at a key inside the map of the reading, which outlives the visit. The visitor must
    // keep receiving the key by reference, since a pointer to a copy would dangle.
    const std::string* leading = nullptr;
    for_each_in_feature_order(r.z, [&](const std::string& key, float v) {
      const float a = std::fabs(v);
      abs_sum += a;
      // The strict comparison lets the first feature visited win a tie: with -2 and then 2, the
      // first stays leading. If the values are all 0 or NaN, no feature leads and the note is left
      // out.
      if (a > abs_max) {
        abs_max = a;
        leading = &key;
      }
    });
    f.push_metric("psychoid.z.abs_mean", abs_sum / as_f32(r.z.size()));
    f.push_metric("psychoid.z.abs_max", abs_max);
    if (leading) f.push_note("psychoid.leading_z:" + *leading);
  }
  return f;
}

AtlasFragment collapse_fragment(const CollapseReport& r) {
  AtlasFragment f;
  apply_step(f, r.step);
  // The total goes into the dedicated field and into a metric, and the step is pushed as a metric
  // even when it is 0 and sets no timestamp.
  f.collapse_total = r.total;
  f.push_metric("collapse.total", r.total);
  f.push_metric("collapse.step", as_f32(r.step));
  f.push_note("collapse.command:" + collapse_command_text(r.command));
  if (const auto* c = std::get_if<CollapseCommandCollapse>(&r.command)) {
    f.push_metric("collapse.command.grad_scale", c->grad_scale);
    if (c->max_norm) f.push_metric("collapse.command.max_norm", *c->max_norm);
    if (c->lr_decay) f.push_metric("collapse.command.lr_decay", *c->lr_decay);
    // Both reasons are pushed as 1 or 0, unlike in the command text, which names only those that
    // are set.
    f.push_metric("collapse.command.due_to_trend", flag(c->due_to_trend));
    f.push_metric("collapse.command.due_to_deviation", flag(c->due_to_deviation));
  } else if (const auto* b = std::get_if<CollapseCommandBloom>(&r.command)) {
    f.push_metric("collapse.command.lr_mul", b->lr_mul);
    f.push_metric("collapse.command.due_to_trend", flag(b->due_to_trend));
    f.push_metric("collapse.command.due_to_deviation", flag(b->due_to_deviation));
  }
  if (r.signal) {
    f.chrono_summary = r.signal->chrono_summary;
    f.chrono_harmonics = r.signal->chrono_harmonics;
    f.push_metric("collapse.loop.frames", as_f32(r.signal->chrono_summary.frames));
    f.push_metric("collapse.loop.energy", r.signal->chrono_summary.mean_energy);
    f.push_metric("collapse.loop.drift", r.signal->chrono_summary.mean_drift);
  }
  return f;
}

AtlasFragment loop_fragment(const LoopReport& r) {
  AtlasFragment f;
  const ChronoSummary& s = r.signal.chrono_summary;
  f.chrono_summary = s;
  f.chrono_harmonics = r.signal.chrono_harmonics;
  // The report's own timestamp is copied as it is, without the zero rule of apply_step. The
  // optional fields are copied even when empty, but their metrics are pushed only when a value
  // exists.
  f.timestamp = r.timestamp;
  f.loop_support = r.loop_support;
  f.collapse_total = r.collapse_total;
  f.z_signal = r.z_bias;
  f.script_hint = r.script_hint;
  if (r.source) f.push_note("source:" + *r.source);
  f.push_metric("loop.frames", as_f32(s.frames));
  f.push_metric("loop.energy", s.mean_energy);
  f.push_metric("loop.drift", s.mean_drift);
  if (r.collapse_total) f.push_metric("collapse.total", *r.collapse_total);
  if (r.z_bias) f.push_metric("z.bias", *r.z_bias);
  return f;
}

AtlasFragment desire_fragment(const DesireStepTelemetry& d) {
  AtlasFragment f;
  f.push_metric("desire.entropy", d.entropy);
  f.push_metric("desire.temperature", d.temperature);
  f.push_metric("desire.hypergrad_penalty", d.hypergrad_penalty);
  f.push_metric("desire.avoidance_energy", d.avoidance_energy);
  f.push_metric("desire.logit_energy", d.logit_energy);
  f.push_metric("desire.weights.alpha", d.weights.alpha);
  f.push_metric("desire.weights.beta", d.weights.beta);
  f.push_metric("desire.weights.gamma", d.weights.gamma);
  f.push_metric("desire.weights.lambda", d.weights.lambda);
  f.push_metric("desire.alpha", d.alpha);
  f.push_metric("desire.beta", d.beta);
  f.push_metric("desire.gamma", d.gamma);
  f.push_metric("desire.lambda", d.lambda);
  f.push_metric("desire.trigger_emitted", flag(d.trigger_emitted));
  f.push_note("desire.phase:" + std::string(desire_phase_name(d.phase)));
  if (d.trigger) {
    f.push_metric("desire.trigger.mean_penalty", d.trigger->mean_penalty);
    f.push_metric("desire.trigger.mean_entropy", d.trigger->mean_entropy);
    f.push_metric("desire.trigger.temperature", d.trigger->temperature);
    f.push_metric("desire.trigger.samples", as_f32(d.trigger->samples));
  }
  if (d.avoidance) {
    f.push_metric("desire.avoidance.tokens", as_f32(d.avoidance->tokens.size()));
    const auto& scores = d.avoidance->scores;
    if (!scores.empty()) {
      float sum = 0.0f;
      // The infinities are starting points that any ordinary score replaces. NaN scores are
      // skipped for the two extremes but remain in the sum, so 1, NaN and 3 give a maximum of 3, a
      // minimum of 1 and a mean of NaN.
      float hi = -std::numeric_limits<float>::infinity();
      float lo = std::numeric_limits<float>::infinity();
      for (float s : scores) {
        sum += s;
        if (std::isnan(s)) continue;
        hi = std::max(hi, s);
        lo = std::min(lo, s);
      }
      f.push_metric("desire.avoidance.score_mean", sum / as_f32(scores.size()));
      f.push_metric("desire.avoidance.score_max", hi);
      f.push_metric("desire.avoidance.score_min", lo);
    }
  }
  if (d.z_feedback) {
    push_softlogic_metrics(f, "desire.z_feedback", *d.z_feedback);
    f.z_signal = d.z_feedback->z_signal;
  }
  push_psi_component_metrics(f, "desire.psi", d.psi_breakdown);
  if (d.psi_total) f.push_metric("desire.psi.total", *d.psi_total);
  const auto since = d.wall_time.time_since_epoch();
  // A wall time before the epoch leaves the timestamp unset. Otherwise whole seconds and the
  // remaining nanoseconds are converted separately and added, so 1.5 seconds becomes 1 + 500000000
  // / 1e9.
  if (since >= std::chrono::system_clock::duration::zero()) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    const double t = static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
    if (std::isfinite(t)) f.timestamp = static_cast<float>(t);
  }
  // The returned step is deliberately unused: the timestamp here is in seconds of wall time, and a
  // step number would mix units.
  push_psi_event_metrics(f, "desire.psi", d.psi_events);
  return f;
}

}  // namespace qn::telemetry
