/*
 * Keeps frames in the order they were pushed and folds them, in one pass from oldest to newest,
 * into a summary. Accumulators keyed by district, metric and concept collect first, latest and
 * spread figures during that pass; afterwards they are turned into ranked lists. Beacons,
 * perspective, flux and mention totals are computed from the finished summary alone, so they never
 * look at the frames again and show the route as it was when the summary was taken. Push order is
 * what decides first and latest; timestamps are not compared.
 */
#include "telemetry/atlas_route.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <utility>

#include "telemetry/core_events.h"
#include "tensor/observe.h"
#include "util/text_trim.h"
#include "util/fmt_float.h"

namespace qn::telemetry {
namespace {

constexpr std::size_t kLatestNotes = 16;
constexpr std::size_t kFocusMetrics = 8;
// Changes up to and including this size count as no movement, both when beacons are picked and
// when trends are put into words.
constexpr float kStill = 1e-6f;

// Mean and population deviation of f32 values, summed in f64. The deviation
// is the square root of (sum of squares / n - mean^2): in f32 the square of a
// value near 4096 already has an ulp of 2, so the difference of the two terms
// lost small deviations (4096 and 4097 gave 0 instead of 0.5) and squares
// above 1.8e19 overflowed. In f64 that difference still cancels when the
// spread is tiny against the values and the series long (1000 values of 1e6
// and the next float up gave 0, 100000 of them 1.06, for 0.03125), so a
// Welford sum of squared deviations runs beside it and gives the deviation
// whenever the difference is not well above the rounding error of the sums.
struct Moments {
  std::uint64_t count = 0;
  double sum = 0.0, sum_sq = 0.0;
  double welford_mean = 0.0, welford_m2 = 0.0;

  // The two factors of the last product differ on purpose: d is taken against the mean before the
  // update, the other against the mean after it. For 4096 then 4097, d is 1, the mean moves to
  // 4096.5 and the product adds 0.5, so the variance is 0.5 / 2 = 0.25.
  void add(float v) {
    ++count;
    sum += v;
    sum_sq += static_cast<double>(v) * v;
    const double d = v - welford_mean;
    welford_mean += d / static_cast<double>(count);
    welford_m2 += d * (v - welford_mean);
  }
  // Needs at least one value, since an empty set would divide 0 by 0; the callers check the count
  // or return early.
  float mean() const { return static_cast<float>(sum / static_cast<double>(count)); }
  float std_dev() const {
    const double n = static_cast<double>(count);
    const double m = sum / n;
    const double mean_sq = sum_sq / n;
    const double var = mean_sq - m * m;
    // The sums' rounding error is at most about (n + 2) eps of the mean
    // square; a difference 2^24 times above it keeps f32 precision.
    constexpr double kEps = 0x1p-52;
    // Values 1 and 3 give 5 - 4 = 1, far above the threshold, and return here. For 4096 and 4097
    // the difference 0.25 lies just under the threshold of about 0.25006, so the Welford sum
    // answers instead, also with 0.5.
    if (std::isfinite(var) && var > mean_sq * (n + 2.0) * kEps * 0x1p24) return static_cast<float>(std::sqrt(var));
    // Squares of finite f32 values fit easily in f64, so this is reached through an infinite or
    // NaN input. The difference is then NaN as well, and fmax picks the 0, giving a deviation of 0
    // rather than NaN.
    if (!std::isfinite(welford_m2)) return static_cast<float>(std::sqrt(std::fmax(var, 0.0)));
    return static_cast<float>(std::sqrt(std::fmax(welford_m2 / n, 0.0)));
  }
};

// Adds the first and latest value to the moments, so that a change over the route can be told from
// a spread. Values must arrive in frame order.
struct MetricAccumulator {
  Moments moments;
  float first = 0.0f, latest = 0.0f;

  std::uint64_t count() const { return moments.count; }
  void add(float v) {
    // Has to run before the moments are updated, because the count of 0 is what marks the first
    // value.
    if (moments.count == 0) first = v;
    moments.add(v);
    latest = v;
  }
  float mean() const { return moments.mean(); }
  float std_dev() const { return moments.std_dev(); }
};

// Collects one district over the route: its mean in each frame as one series, and the readings of
// each metric as separate series keyed by name.
struct DistrictAccumulator {
  MetricAccumulator means;
  float min = 0.0f, max = 0.0f;  // start at 0, not at the first mean
  std::map<std::string, MetricAccumulator> metrics;
};

// "%+.3f" and "%.3f" of a float.
std::string signed3(float v) { return util::format_fixed_c(v, 3, true); }
std::string plain3(float v) { return util::format_fixed_c(v, 3); }

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

std::string_view atlas_trend_name(AtlasTrend trend) {
  switch (trend) {
    case AtlasTrend::Rising: return "rising";
    case AtlasTrend::Falling: return "falling";
    case AtlasTrend::Steady: return "steady";
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer.
  return "steady";
}

void AtlasRoute::push_bounded(AtlasFrame frame, std::size_t bound) {
  // Written as a negated comparison so that a NaN timestamp is dropped too.
  if (!(frame.timestamp > 0.0f)) return;
  frames_.push_back(std::move(frame));
  // Trimming follows the append, so the new frame survives any bound above 0: with 5 frames and a
  // bound of 3, the two at the front go.
  if (bound > 0 && frames_.size() > bound)
    frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(frames_.size() - bound));
}

std::optional<float> AtlasRoute::latest_timestamp() const {
  if (frames_.empty()) return std::nullopt;
  return frames_.back().timestamp;
}

AtlasRouteSummary AtlasRoute::summary() const {
  constexpr std::string_view kOp = "atlas_route_summary";
  AtlasRouteSummary s;
  if (frames_.empty()) {
    // An empty route still reports its event and metadata, then returns the default summary; the
    // code below relies on at least one frame.
    tensor::emit_op_event(kOp, {0, 0, 0}, {1, 1});
    emit_atlas_route_summary_metadata(kOp, s);
    return s;
  }
  const std::size_t n = frames_.size();
  s.frames = n;
  s.latest_timestamp = frames_.back().timestamp;

  float loop_min = std::numeric_limits<float>::infinity(), loop_max = 0.0f;
  Moments loop;
  std::optional<float> first_collapse, last_collapse, first_z, last_z;
  std::deque<std::string> notes;
  std::map<std::pair<std::string, ConceptSense>, AtlasConceptPulse> concepts;
  std::map<std::string, DistrictAccumulator> districts;

  for (const AtlasFrame& frame : frames_) {
    // fmax returns the other operand for NaN, so NaN and negative support both count as 0 and the
    // frame still weighs in the mean.
    const float support = std::fmax(frame.loop_support, 0.0f);
    loop_min = std::min(loop_min, support);
    loop_max = std::max(loop_max, support);
    loop.add(support);

    // Non-finite readings are passed over, so first and last are the outermost usable readings and
    // may come from frames inside the route.
    if (frame.collapse_total && std::isfinite(*frame.collapse_total)) {
      if (!first_collapse) first_collapse = frame.collapse_total;
      last_collapse = frame.collapse_total;
    }
    if (frame.z_signal && std::isfinite(*frame.z_signal)) {
      if (!first_z) first_z = frame.z_signal;
      last_z = frame.z_signal;
    }
    // Each of these members is overwritten on its own by later frames that carry it, so the values
    // in one summary can stem from different frames.
    if (frame.maintainer_status) s.maintainer_status = frame.maintainer_status;
    if (frame.maintainer_diagnostic && !frame.maintainer_diagnostic->empty())
      s.maintainer_diagnostic = frame.maintainer_diagnostic;
    if (frame.script_hint && !frame.script_hint->empty()) s.script_hint = frame.script_hint;
    if (frame.suggested_max_scale && std::isfinite(*frame.suggested_max_scale))
      s.suggested_max_scale = frame.suggested_max_scale;
    if (frame.suggested_pressure && std::isfinite(*frame.suggested_pressure))
      s.suggested_pressure = frame.suggested_pressure;

    // Counts the notes as held by the frames, including blank ones and repeats that the latest
    // list leaves out.
    s.total_notes += frame.notes.size();
    for (const std::string& raw : frame.notes) {
      const std::string_view note = util::trim_unicode_whitespace(raw);
      if (note.empty()) continue;
      // A repeated note moves to the back instead of appearing twice: a, b, a leaves b, a. The
      // limit therefore drops the note whose last mention is oldest.
      const auto held = std::find(notes.begin(), notes.end(), note);
      if (held != notes.end()) notes.erase(held);
      notes.emplace_back(note);
      while (notes.size() > kLatestNotes) notes.pop_front();
    }

    for (const AtlasConcept& mention : frame.concepts) {
      // The key joins term and sense, so one term used in two senses yields two pulses.
      AtlasConceptPulse& pulse = concepts[{mention.term, mention.sense}];
      pulse.term = mention.term;
      pulse.sense = mention.sense;
      ++pulse.mentions;
      // A later mention without a rationale leaves the earlier one in place.
      if (mention.rationale) pulse.last_rationale = mention.rationale;
    }

    for (const AtlasDistrict& district : frame.districts()) {
      // Skipping the district here also skips its metrics for this frame, even those with finite
      // values.
      if (!std::isfinite(district.mean)) continue;
      DistrictAccumulator& acc = districts[district.name];
      acc.means.add(district.mean);
      acc.min = std::min(acc.min, district.mean);
      acc.max = std::max(acc.max, district.mean);
      for (const AtlasMetric& metric : district.metrics)
        if (std::isfinite(metric.value)) acc.metrics[metric.name].add(metric.value);
    }
  }

  s.loop_total = static_cast<float>(loop.sum);
  s.mean_loop_support = loop.mean();
  s.loop_std = n == 1 ? 0.0f : loop.std_dev();
  s.loop_min = std::isinf(loop_min) ? 0.0f : loop_min;
  s.loop_max = loop_max;
  // Clamped like the values in the loop above, so the trend agrees with the minimum and maximum. A
  // single frame gives 0.
  s.loop_trend = std::fmax(frames_.back().loop_support, 0.0f) - std::fmax(frames_.front().loop_support, 0.0f);
  if (last_collapse) {
    s.latest_collapse_total = last_collapse;
    // first_collapse is set whenever last_collapse is. One usable reading gives a trend of 0,
    // while none leaves both members absent.
    s.collapse_trend = *last_collapse - *first_collapse;
  }
  if (last_z) {
    s.latest_z_signal = last_z;
    s.z_signal_trend = *last_z - *first_z;
  }
  s.latest_notes.assign(notes.begin(), notes.end());

  for (auto& [name, acc] : districts) {
    if (acc.means.count() == 0) continue;
    AtlasDistrictSummary d;
    d.name = name;
    d.coverage = acc.means.count();
    d.mean = acc.means.mean();
    d.latest = acc.means.latest;
    d.min = acc.min;
    d.max = acc.max;
    d.delta = acc.means.latest - acc.means.first;
    d.std_dev = acc.means.std_dev();
    for (const auto& [metric, m] : acc.metrics) {
      if (m.count() == 0) continue;
      AtlasFocusMetric f;
      f.name = metric;
      f.coverage = m.count();
      f.mean = m.mean();
      f.latest = m.latest;
      f.delta = m.latest - m.first;
      // Divides by the number of readings, not by the steps between them: 1, 2, 4 gives a delta of
      // 3 and a momentum of 1.
      f.momentum = f.delta / static_cast<float>(m.count());
      f.std_dev = m.std_dev();
      d.focus.push_back(std::move(f));
    }
    // Ranking must come before the cut below, so that the metrics kept are those seen most often,
    // then those with the higher latest value. Only finite values were gathered, which keeps the
    // comparison of latest consistent.
    std::stable_sort(d.focus.begin(), d.focus.end(), [](const AtlasFocusMetric& a, const AtlasFocusMetric& b) {
      if (a.coverage != b.coverage) return a.coverage > b.coverage;
      if (a.latest != b.latest) return a.latest > b.latest;
      return a.name < b.name;
    });
    if (d.focus.size() > kFocusMetrics) d.focus.resize(kFocusMetrics);
    s.districts.push_back(std::move(d));
  }
  std::stable_sort(s.districts.begin(), s.districts.end(),
                   [](const AtlasDistrictSummary& a, const AtlasDistrictSummary& b) {
                     if (a.coverage != b.coverage) return a.coverage > b.coverage;
                     return a.name < b.name;
                   });

  // Pulses are moved out of the map, which is not read after this point.
  for (auto& [key, pulse] : concepts)
    if (pulse.mentions > 0) s.concept_pulses.push_back(std::move(pulse));
  std::stable_sort(s.concept_pulses.begin(), s.concept_pulses.end(),
                   [](const AtlasConceptPulse& a, const AtlasConceptPulse& b) {
                     if (a.mentions != b.mentions) return a.mentions > b.mentions;
                     if (a.term != b.term) return a.term < b.term;
                     // Ties are settled by the text of the sense key, not by the enumerator's
                     // number.
                     return concept_sense_key(a.sense) < concept_sense_key(b.sense);
                   });

  // The second shape never has a zero dimension; without districts it is 1 by 1, as for an empty
  // route.
  tensor::emit_op_event(kOp, {n, s.districts.size(), s.concept_pulses.size()},
                        {1, std::max<std::size_t>(s.districts.size(), 1)});
  emit_atlas_route_summary_metadata(kOp, s);
  return s;
}

// Turns each moving focus metric into a sentence with its figures, then ranks them across all
// districts. Readings 1.0 and 1.5 give delta 0.5, momentum 0.25 and deviation 0.25, so the text
// says "is surging" and "with adaptive variance".
std::vector<AtlasBeacon> AtlasRouteSummary::beacons(std::size_t limit) const {
  std::vector<AtlasBeacon> out;
  for (const AtlasDistrictSummary& district : districts) {
    for (const AtlasFocusMetric& metric : district.focus) {
      if (metric.coverage == 0) continue;
      AtlasBeacon b;
      // Replacing non-finite figures with 0 keeps NaN out of the intensity, which the sort below
      // needs for a consistent order.
      b.delta = finite_or_zero(metric.delta);
      b.momentum = finite_or_zero(metric.momentum);
      b.volatility = std::isfinite(metric.std_dev) && metric.std_dev > 0.0f ? metric.std_dev : 0.0f;
      b.intensity = std::max(std::fabs(b.delta), std::fabs(b.momentum));
      if (b.intensity <= kStill) continue;
      b.trend = std::fabs(b.delta) <= kStill ? AtlasTrend::Steady
                                              : (b.delta < 0.0f ? AtlasTrend::Falling : AtlasTrend::Rising);
      const char* trend_phrase =
          b.trend == AtlasTrend::Steady ? "holds steady" : (b.trend == AtlasTrend::Falling ? "is easing" : "is surging");
      const char* momentum_phrase = std::fabs(b.momentum) <= kStill ? "flat momentum" : "momentum";
      // The upper limits are exclusive: 0.25 already reads as adaptive and 0.75 as turbulent.
      const char* variance_phrase = b.volatility <= kStill   ? "with calm variance"
                                    : b.volatility < 0.25f   ? "with mild variance"
                                    : b.volatility < 0.75f   ? "with adaptive variance"
                                                             : "with turbulent variance";
      b.narrative = district.name + "::" + metric.name + " " + trend_phrase + " (\u0394 " + signed3(b.delta) + ", " +
                    momentum_phrase + " " + signed3(b.momentum) + ", \u03c3 " + plain3(b.volatility) + ") " +
                    variance_phrase + ".";
      b.district = district.name;
      b.metric = metric.name;
      b.coverage = metric.coverage;
      b.mean = metric.mean;
      b.latest = metric.latest;
      out.push_back(std::move(b));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const AtlasBeacon& a, const AtlasBeacon& b) {
    if (a.intensity != b.intensity) return a.intensity > b.intensity;
    return a.metric < b.metric;
  });
  // Cut only after sorting, so the strongest beacons remain.
  if (limit > 0 && limit < out.size()) out.resize(limit);
  return out;
}

std::optional<AtlasPerspective> AtlasRouteSummary::perspective_for(
    std::string_view district, const std::vector<std::string>& focus_prefixes) const {
  const auto it = std::find_if(districts.begin(), districts.end(),
                               [&](const AtlasDistrictSummary& d) { return d.name == district; });
  if (it == districts.end()) return std::nullopt;
  const AtlasDistrictSummary& d = *it;
  AtlasPerspective p;
  p.district = d.name;
  p.focus = d.focus;
  p.coverage = d.coverage;
  p.mean = d.mean;
  p.latest = d.latest;
  p.delta = d.delta;
  p.momentum = d.coverage == 0 ? 0.0f : d.delta / static_cast<float>(d.coverage);
  p.volatility = d.std_dev;
  // Maps a deviation of 0 to 1 and falls towards 0 as it grows. With the limits used below,
  // deviations up to about 0.33 read as stable and up to about 1.22 as adaptive; 1 gives 0.5.
  p.stability = 1.0f / (std::fabs(d.std_dev) + 1.0f);
  if (!focus_prefixes.empty()) {
    std::vector<AtlasFocusMetric> kept;
    for (const AtlasFocusMetric& f : d.focus) {
      const bool match = std::any_of(focus_prefixes.begin(), focus_prefixes.end(),
                                     [&](const std::string& prefix) { return f.name.starts_with(prefix); });
      if (match) kept.push_back(f);
    }
    if (!kept.empty()) p.focus = std::move(kept);
  }
  const char* trend = std::fabs(p.delta) <= kStill ? "is steady" : (p.delta < 0.0f ? "is cooling" : "is rising");
  const char* stability = p.stability >= 0.75f ? "stable" : (p.stability >= 0.45f ? "adaptive" : "turbulent");
  std::string focus;
  // Names at most the first three metrics of the possibly filtered focus, in their ranked order.
  for (std::size_t i = 0; i < p.focus.size() && i < 3; ++i) {
    if (i > 0) focus += ", ";
    focus += p.focus[i].name;
  }
  if (focus.empty()) focus = "baseline flow";
  p.guidance = p.district + " district " + trend + " with " + stability + " stability (momentum " +
               signed3(p.momentum) + ", volatility " + plain3(p.volatility) + "); focus on " + focus + ".";
  return p;
}

std::optional<AtlasRouteFlux> AtlasRouteSummary::flux() const {
  if (frames == 0) return std::nullopt;
  AtlasRouteFlux f;
  const float count = static_cast<float>(frames);
  f.frames = frames;
  f.loop_range = std::fmax(loop_max - loop_min, 0.0f);
  f.loop_std = std::fmax(loop_std, 0.0f);
  // An absent trend becomes 0 here, so the flux cannot tell missing readings from unchanged ones.
  f.collapse_drift = collapse_trend.value_or(0.0f);
  f.z_signal_drift = z_signal_trend.value_or(0.0f);
  // Repeats and blank notes count here: 6 notes over 4 frames give 1.5.
  f.note_density = static_cast<float>(total_notes) / count;
  f.concept_density = static_cast<float>(concept_mentions().total) / count;
  return f;
}

ConceptMentionStats AtlasRouteSummary::concept_mentions() const {
  ConceptMentionStats stats;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  for (const AtlasConceptPulse& pulse : concept_pulses) {
    if (pulse.mentions == 0) continue;
    const auto m = static_cast<std::uint32_t>(std::min(pulse.mentions, kMax));
    stats.by_sense[pulse.sense] += m;
    stats.by_term[pulse.term] += m;
    // Added in 64 bits and then capped, so the total stops at the 32-bit maximum instead of
    // wrapping: 4294967290 plus 10 gives 4294967295.
    stats.total = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{stats.total} + m, kMax));
  }
  // Counted over terms, not pulses, so a term mentioned in two senses counts once.
  for (const auto& [term, n] : stats.by_term) stats.distinct_terms += n != 0 ? 1 : 0;
  return stats;
}

}  // namespace qn::telemetry
