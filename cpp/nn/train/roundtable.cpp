/*
 * Turns a gradient shape and three requested band sizes into rank plans, then reports them three
 * ways: an event on the plugin bus, a decorated telemetry set through RoundtablePlanTelemetry, and
 * a plain set sent straight to the global registry. plan_roundtable() drives this, while the local
 * helpers convert a RankPlan into a band summary, metric rows or an event object. Bands are walked
 * by index in the order above, here, beneath. No report feeds back into the returned schedule.
 */
#include "nn/train/roundtable.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "plugin/registry.h"
#include "util/log.h"

namespace qn::nn {

namespace {

using telemetry::EcosystemMetric;
using telemetry::EcosystemRegistry;
using telemetry::RoundtableBandSummary;
using telemetry::RoundtableConfigSummary;
using telemetry::RoundtableSample;
using runtime::RankKind;
using runtime::RankPlan;

// Entry i must name the plan that plans_of() returns for i. The names also become the "band" tag
// and the keys of the event's bands object.
constexpr const char* kBandNames[3] = {"above", "here", "beneath"};

RoundtableConfigSummary config_summary(const RoundtableConfig& c) {
  auto s = RoundtableConfigSummary::make(c.top_k, c.mid_k, c.bottom_k, c.here_tolerance);
  s.flags = {{"psychoid", false}, {"psi", false}, {"collapse", false}};
  return s;
}

RoundtableBandSummary band_summary(const RankPlan& p) {
  RoundtableBandSummary s;
  s.rows = p.rows;
  s.cols = p.cols;
  s.k = p.k;
  s.workgroup = p.workgroup;
  s.lanes = p.lanes;
  s.channel_stride = p.channel_stride;
  s.tile = p.tile;
  s.compaction_tile = p.compaction_tile;
  s.fft_tile = p.fft_tile;
  s.fft_radix = p.fft_radix;
  s.fft_segments = p.fft_segments;
  s.kind = static_cast<std::uint8_t>(p.kind);
  s.subgroup = p.subgroup;
  return s;
}

// An index other than 0 or 1 yields beneath, so callers keep i within 0 to 2. The pointer is valid
// only while s lives.
const RankPlan* plans_of(const RoundtableSchedule& s, std::size_t i) {
  return i == 0 ? &s.above : i == 1 ? &s.here : &s.beneath;
}

// Reads the clock on each call, so the decorated and plain samples of one plan carry their own
// timestamps. Position in bands identifies the band.
RoundtableSample sample_of(std::uint32_t rows, std::uint32_t cols, const RoundtableConfig& config,
                           const RoundtableSchedule& plans) {
  RoundtableSample sample;
  for (std::size_t i = 0; i < 3; ++i) sample.bands.push_back(band_summary(*plans_of(plans, i)));
  sample.timestamp = std::chrono::system_clock::now();
  sample.config = config_summary(config);
  sample.rows = rows;
  sample.cols = cols;
  sample.autopilot_enabled = false;
  return sample;
}

struct MetricRow {
  const char* name;
  double value;
  const char* unit;
};

// The seven plan metrics, carrying the config's values.
std::vector<MetricRow> plan_metrics(std::uint32_t rows, std::uint32_t cols, const RoundtableConfig& c) {
  return {
      {"roundtable.rows", static_cast<double>(rows), "rows"},
      {"roundtable.cols", static_cast<double>(cols), "cols"},
      {"roundtable.autopilot", 0.0, "flag"},
      {"roundtable.config.top_k", static_cast<double>(c.top_k), "items"},
      {"roundtable.config.mid_k", static_cast<double>(c.mid_k), "items"},
      {"roundtable.config.bottom_k", static_cast<double>(c.bottom_k), "items"},
      {"roundtable.config.here_tolerance", static_cast<double>(c.here_tolerance), "ratio"},
  };
}

// The names are the same for each band, so the caller must add the "band" tag to tell the rows
// apart.
std::vector<MetricRow> band_metrics(const RankPlan& p) {
  auto d = [](std::uint32_t v) { return static_cast<double>(v); };
  return {
      {"roundtable.band.rows", d(p.rows), "rows"},
      {"roundtable.band.cols", d(p.cols), "cols"},
      {"roundtable.band.k", d(p.k), "items"},
      {"roundtable.band.workgroup", d(p.workgroup), "threads"},
      {"roundtable.band.lanes", d(p.lanes), "lanes"},
      {"roundtable.band.channel_stride", d(p.channel_stride), "stride"},
      {"roundtable.band.tile", d(p.tile), "tile"},
      {"roundtable.band.compaction_tile", d(p.compaction_tile), "tile"},
      {"roundtable.band.subgroup", p.subgroup ? 1.0 : 0.0, "flag"},
      {"roundtable.band.fft_tile", d(p.fft_tile), "tile"},
      {"roundtable.band.fft_radix", d(p.fft_radix), "radix"},
      {"roundtable.band.fft_segments", d(p.fft_segments), "segments"},
  };
}

EcosystemMetric metric_of(const MetricRow& row) {
  return EcosystemMetric::make(row.name, row.value).with_unit(row.unit);
}

tensor::MetaValue plan_object(const RankPlan& p) {
  tensor::MetaValue choice = tensor::MetaValue::object();
  choice.put_bool("subgroup", p.subgroup);
  choice.put_bool("use_2ce", p.use_two_stage);
  choice.put_uint("wg", p.workgroup);
  choice.put_uint("kl", p.lanes);
  choice.put_uint("ch", p.channel_stride);
  choice.put_uint("tile", p.tile);
  choice.put_uint("ctile", p.compaction_tile);
  choice.put_uint("fft_tile", p.fft_tile);
  choice.put_uint("fft_radix", p.fft_radix);
  choice.put_uint("fft_segments", p.fft_segments);
  tensor::MetaValue plan = tensor::MetaValue::object();
  plan.put_str("kind", runtime::rank_kind_label(p.kind));
  plan.put_uint("rows", p.rows);
  plan.put_uint("cols", p.cols);
  plan.put_uint("k", p.k);
  plan.put("choice", std::move(choice));
  return plan;
}

}  // namespace

RoundtablePlanTelemetry::Builder& RoundtablePlanTelemetry::Builder::with_tag(std::string_view key,
                                                                             std::string_view value) {
  tags_.insert_or_assign(std::string(key), std::string(value));
  return *this;
}

// Keeps only the address, so the registry must outlive the builder and the contexts built from it.
RoundtablePlanTelemetry::Builder& RoundtablePlanTelemetry::Builder::with_registry(EcosystemRegistry& registry) {
  registry_ = &registry;
  return *this;
}

// Leaves the builder unchanged, so it can build again. record() relies on the registry pointer
// being non-null, which the fallback to the global registry ensures.
RoundtablePlanTelemetry RoundtablePlanTelemetry::Builder::build() const {
  RoundtablePlanTelemetry out;
  out.name = name_;
  out.tags = tags_;
  out.registry = registry_ ? registry_ : &EcosystemRegistry::global();
  out.pi_estimate = theory::ramanujan_pi(pi_terms_);
  out.leech = theory::LeechProjector::create(leech_rank_, leech_weight_);
  return out;
}

RoundtablePlanTelemetry RoundtablePlanTelemetry::for_trainer() {
  return Builder("module_trainer").with_tag("component", "module_trainer").build();
}

// Sends the summaries first, then the sample, then the event: 10 plan-level metrics, 36 band
// metrics, one sample and one event per call. Needs a context from Builder::build(), since a
// default one has a null registry and a pi estimate of 0.
void RoundtablePlanTelemetry::record(std::uint32_t rows, std::uint32_t cols, const RoundtableConfig& config,
                                     const RoundtableSchedule& plans) const {
  RoundtableSample sample = sample_of(rows, cols, config, plans);
  // The Euclidean norm of the shape, from which the three geodesic metrics derive: 3 rows by 4
  // columns give 5, and a ratio of about 1.59.
  const double g = std::hypot(static_cast<double>(rows), static_cast<double>(cols));
  const double density = leech.enrich(g);
  const double ratio = g / pi_estimate;

  // The loop drops the result of with_tag(), so it relies on that call changing out in place. The
  // "band" tag is added later by the caller.
  auto decorate = [&](EcosystemMetric&& m) -> EcosystemMetric {
    EcosystemMetric out = std::move(m).with_tag("pipeline", name);
    for (const auto& [k, v] : tags) std::move(out).with_tag(k, v);
    return std::move(out).with_tag("autopilot", "false");
  };

  std::vector<MetricRow> rows_table = plan_metrics(rows, cols, config);
  rows_table.push_back({"roundtable.geodesic.norm", g, "geodesic"});
  rows_table.push_back({"roundtable.geodesic.leech_density", density, "density"});
  rows_table.push_back({"roundtable.geodesic.ramanujan_ratio", ratio, "ratio"});
  for (const MetricRow& row : rows_table) registry->record_summary(decorate(metric_of(row)));
  for (std::size_t i = 0; i < 3; ++i)
    for (const MetricRow& row : band_metrics(*plans_of(plans, i)))
      registry->record_summary(decorate(metric_of(row)).with_tag("band", kBandNames[i]));
  registry->record_sample(std::move(sample));

  telemetry::EcosystemEvent event;
  event.kind = "roundtable";
  // Later writes win here. A context tag named "pipeline" replaces the name, while one named
  // "rows", "cols", "autopilot" or "plans" is overwritten by the values set after the loop.
  event.tags.insert_or_assign("pipeline", name);
  for (const auto& [k, v] : tags) event.tags.insert_or_assign(k, v);
  event.tags.insert_or_assign("rows", std::to_string(rows));
  event.tags.insert_or_assign("cols", std::to_string(cols));
  event.tags.insert_or_assign("autopilot", "false");
  std::string kinds;
  for (std::size_t i = 0; i < 3; ++i) {
    if (i) kinds += ",";
    kinds += runtime::rank_kind_label(plans_of(plans, i)->kind);
  }
  event.tags.insert_or_assign("plans", std::move(kinds));
  event.timestamp = std::chrono::system_clock::now();
  registry->record_event(std::move(event));
}

// The nested objects are finished first and then moved into data. Consumers find each band's plan
// by name, not by position.
tensor::MetaValue roundtable_event_data(std::uint32_t rows, std::uint32_t cols, const RoundtableConfig& config,
                                        const RoundtableSchedule& schedule) {
  tensor::MetaValue cfg = tensor::MetaValue::object();
  cfg.put_uint("top_k", config.top_k);
  cfg.put_uint("mid_k", config.mid_k);
  cfg.put_uint("bottom_k", config.bottom_k);
  cfg.put_f32("here_tolerance", config.here_tolerance);
  tensor::MetaValue bands = tensor::MetaValue::object();
  for (std::size_t i = 0; i < 3; ++i) bands.put(kBandNames[i], plan_object(*plans_of(schedule, i)));
  tensor::MetaValue data = tensor::MetaValue::object();
  data.put_uint("rows", rows);
  data.put_uint("cols", cols);
  data.put("config", std::move(cfg));
  data.put_bool("autopilot_enabled", false);
  data.put_null("autopilot_picks");
  data.put("bands", std::move(bands));
  return data;
}

RoundtableSchedule plan_roundtable(const runtime::DeviceCaps& caps, std::uint32_t rows, std::uint32_t cols,
                                   const RoundtableConfig& config) {
  // Zero columns count as one, so the clamp below keeps a valid range. With 8 columns a request of
  // 0 becomes 1 and one of 20 becomes 8; with 0 columns each request becomes 1.
  const std::uint32_t limit = std::max<std::uint32_t>(cols, 1);
  auto plan = [&](RankKind kind, std::uint32_t requested) {
    const std::uint32_t k = std::min(limit, std::max<std::uint32_t>(requested, 1));
    return runtime::plan_rank(kind, rows, cols, k, caps);
  };
  RoundtableSchedule schedule;
  // The bands are clamped separately, not against each other: with 8 columns and three requests of
  // 6, each keeps 6 although they sum to 18.
  schedule.above = plan(RankKind::TopK, config.top_k);
  schedule.here = plan(RankKind::MidK, config.mid_k);
  schedule.beneath = plan(RankKind::BottomK, config.bottom_k);
  schedule.here_tolerance = config.here_tolerance;

  // A missing plugin registry costs only the announcement. The warning is logged, and the
  // telemetry and the returned schedule follow as usual.
  if (auto registry = plugin::PluginRegistry::global_checked(); !registry) {
    util::log_event(util::LogLevel::Warn, "qn_core::nn::roundtable", "plugin registry unavailable; plan not published",
                    {{"error", registry.error().message()}});
  } else {
    const plugin::EventBus& bus = plugin::PluginRegistry::global().event_bus();
    // The event data is built only when someone listens. Publishing comes before the telemetry, so
    // listeners run before this plan's metrics reach the registry.
    if (bus.has_listeners(kRoundtablePlannedEventType))
      bus.publish(plugin::PluginEvent::custom_json(kRoundtablePlannedEventType,
                                                   roundtable_event_data(rows, cols, config, schedule)));
  }

  // The trainer context names no registry, so this set lands in the same global registry as the
  // plain one below. The "pipeline" tag tells the two apart.
  RoundtablePlanTelemetry::for_trainer().record(rows, cols, config, schedule);

  // The planner's plain set, straight into the global registry.
  EcosystemRegistry& global = EcosystemRegistry::global();
  RoundtableSample sample = sample_of(rows, cols, config, schedule);
  for (const MetricRow& row : plan_metrics(rows, cols, config))
    global.record_summary(metric_of(row).with_tag("autopilot", "false"));
  for (std::size_t i = 0; i < 3; ++i)
    for (const MetricRow& row : band_metrics(*plans_of(schedule, i)))
      global.record_summary(metric_of(row).with_tag("band", kBandNames[i]).with_tag("autopilot", "false"));
  global.record_sample(std::move(sample));
  return schedule;
}

}  // namespace qn::nn
