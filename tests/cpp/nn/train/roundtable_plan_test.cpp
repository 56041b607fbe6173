// Roundtable planning: k clamping, the "RoundtablePlanned" announcement and
// the plan telemetry of both record sets.
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/train/roundtable.h"
#include "plugin/registry.h"
#include "telemetry/ecosystem.h"
#include "theory/lattice_math.h"

namespace qn::nn {
namespace {

using runtime::BackendKind;
using runtime::DeviceCaps;
using runtime::RankPlan;
using telemetry::EcosystemMetric;
using telemetry::EcosystemRegistry;
using tensor::MetaValue;

// Plans roundtables for a fixed CPU description and checks what each plan leaves behind: the
// schedule, the event on the global plugin bus, and the metrics, event and sample in an ecosystem
// registry. plan_roundtable writes to the process-wide registry, so tests of that side effect
// count the growth rather than the totals. The tests of the decorated record set use
// RoundtablePlanTelemetry with a registry of their own, where positions and totals are exact. The
// requested config and the clamped plan are both recorded, and many checks exist to keep the two
// apart.
const DeviceCaps kCpu = DeviceCaps::for_backend(BackendKind::Cpu);

// Collects "RoundtablePlanned" payloads for its lifetime.
class PlannedListener {
 public:
  PlannedListener() {
    // The callback captures `this`, so the listener has to stay at one address while it is
    // subscribed.
    id_ = bus().subscribe(kRoundtablePlannedEventType, plugin::make_listener([this](const plugin::PluginEvent& e) {
      // The payload is copied, so it can still be read after the event has been delivered.
      if (const MetaValue* data = e.json_payload()) payloads_.push_back(*data);
    }));
  }
  // The bus outlives the test. Without this, a later plan would call back into a destroyed object.
  ~PlannedListener() { bus().unsubscribe(kRoundtablePlannedEventType, id_); }
  const std::vector<MetaValue>& payloads() const { return payloads_; }

 private:
  static plugin::EventBus& bus() { return plugin::PluginRegistry::global().event_bus(); }
  plugin::SubscriptionId id_ = 0;
  std::vector<MetaValue> payloads_;
};

// Follows nested keys to an unsigned number. A missing key records a failure and returns the
// largest value instead of dereferencing null; the ASSERT macros cannot be used here because they
// need a function returning void.
std::uint64_t uint_at(const MetaValue& v, std::initializer_list<const char*> path) {
  const MetaValue* m = &v;
  for (const char* key : path) {
    m = m->find(key);
    if (!m) ADD_FAILURE() << "missing " << key;
    if (!m) return ~0ull;
  }
  return m->as_uint();
}

// Each k ends up between 1 and the column count, and the upper limit itself is at least 1. With
// 100 columns, requests of 0, 100 and 101 become 1, 100 and 100; with no columns all three become
// 1. The row count of 3 plays no part in the limit.
TEST(RoundtablePlanning, KIsClampedToTheColumns) {
  struct Case {
    std::uint32_t cols;
    RoundtableConfig config;
    std::uint32_t above, here, beneath;
  };
  const Case cases[] = {
      {0, {8, 8, 8, 1e-5f}, 1, 1, 1},
      {4, {8, 2, 3, 1e-5f}, 4, 2, 3},
      {100, {0, 100, 101, 0.0f}, 1, 100, 100},
      {5, {5, 1, 6, 0.5f}, 5, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cols);
    const RoundtableSchedule s = plan_roundtable(kCpu, 3, c.cols, c.config);
    EXPECT_EQ(s.above.k, c.above);
    EXPECT_EQ(s.here.k, c.here);
    EXPECT_EQ(s.beneath.k, c.beneath);
    EXPECT_EQ(s.above.kind, runtime::RankKind::TopK);
    EXPECT_EQ(s.here.kind, runtime::RankKind::MidK);
    EXPECT_EQ(s.beneath.kind, runtime::RankKind::BottomK);
    // The whole plan is compared, which shows that the clamped k was the one given to plan_rank,
    // not one patched in afterwards.
    EXPECT_EQ(s.above, runtime::plan_rank(runtime::RankKind::TopK, 3, c.cols, c.above, kCpu));
    EXPECT_EQ(s.here_tolerance, c.config.here_tolerance);
  }
}

TEST(RoundtablePlanning, ListenersGetOnePlannedEvent) {
  PlannedListener listener;
  const RoundtableConfig config{8, 2, 3, 0.25f};
  const RoundtableSchedule s = plan_roundtable(kCpu, 7, 4, config);
  ASSERT_EQ(listener.payloads().size(), 1u);
  const MetaValue& data = listener.payloads()[0];
  EXPECT_EQ(data.keys(), (std::vector<std::string>{"autopilot_enabled", "autopilot_picks", "bands", "cols",
                                                   "config", "rows"}));
  EXPECT_EQ(uint_at(data, {"rows"}), 7u);
  EXPECT_EQ(uint_at(data, {"cols"}), 4u);
  // The config is announced as requested, so top_k stays 8 even though the plan for `above`,
  // checked below, is cut to the 4 columns.
  EXPECT_EQ(uint_at(data, {"config", "top_k"}), 8u);
  EXPECT_EQ(uint_at(data, {"config", "mid_k"}), 2u);
  EXPECT_EQ(uint_at(data, {"config", "bottom_k"}), 3u);
  // 0.25 is exact in binary, so the float can be compared with a double literal without widening
  // it first.
  EXPECT_EQ(data.find("config")->find("here_tolerance")->as_float(), 0.25);
  EXPECT_FALSE(data.find("autopilot_enabled")->as_bool());
  EXPECT_TRUE(data.find("autopilot_picks")->is_null());
  EXPECT_EQ(uint_at(data, {"bands", "above", "k"}), 4u);

  // Pairs each announced band with the plan it must mirror, so bands swapped in the payload would
  // show up.
  const std::pair<const char*, const RankPlan*> bands[] = {{"above", &s.above}, {"here", &s.here}, {"beneath", &s.beneath}};
  for (const auto& [name, plan] : bands) {
    SCOPED_TRACE(name);
    const MetaValue& band = *data.find("bands")->find(name);
    EXPECT_EQ(band.find("kind")->as_string(), runtime::rank_kind_label(plan->kind));
    EXPECT_EQ(uint_at(band, {"rows"}), plan->rows);
    EXPECT_EQ(uint_at(band, {"cols"}), plan->cols);
    EXPECT_EQ(uint_at(band, {"k"}), plan->k);
    const MetaValue& choice = *band.find("choice");
    EXPECT_EQ(choice.keys(), (std::vector<std::string>{"ch", "ctile", "fft_radix", "fft_segments", "fft_tile", "kl",
                                                       "subgroup", "tile", "use_2ce", "wg"}));
    EXPECT_EQ(choice.find("subgroup")->as_bool(), plan->subgroup);
    EXPECT_EQ(choice.find("use_2ce")->as_bool(), plan->use_two_stage);
    // Ties the short keys of the payload to the plan fields they are read from. Together with the
    // two flags above they cover the ten keys of `choice`.
    const std::pair<const char*, std::uint32_t> numbers[] = {
        {"wg", plan->workgroup}, {"kl", plan->lanes},          {"ch", plan->channel_stride},
        {"tile", plan->tile},    {"ctile", plan->compaction_tile}, {"fft_tile", plan->fft_tile},
        {"fft_radix", plan->fft_radix}, {"fft_segments", plan->fft_segments}};
    for (const auto& [key, value] : numbers) EXPECT_EQ(uint_at(choice, {key}), value) << key;
  }
}

// One plan adds 46 decorated and 43 plain metrics, 89 in all, plus one sample per set but a single
// event. The loop runs with and without a listener because the telemetry must not depend on anyone
// being subscribed.
TEST(RoundtablePlanning, EveryCallRecordsBothSetsInTheGlobalRegistry) {
  EcosystemRegistry& global = EcosystemRegistry::global();
  const auto& caps = global.capacities();
  for (bool listening : {false, true}) {
    SCOPED_TRACE(listening);
    // An optional lets the listener exist in only one of the two rounds, and emplace builds it in
    // place, so the captured `this` stays valid.
    std::optional<PlannedListener> listener;
    if (listening) listener.emplace();
    const std::size_t metrics = global.summaries().size(), samples = global.samples().size(),
                      events = global.events().size();
    // Growth in size equals the number of records only while there is room left, so a nearly full
    // registry stops the test here rather than giving misleading counts.
    ASSERT_LE(metrics + 89, caps.summaries) << "registry too full to count";
    ASSERT_LE(samples + 2, caps.samples);
    ASSERT_LE(events + 1, caps.events);
    plan_roundtable(kCpu, 3, 4, RoundtableConfig{});
    const auto summaries = global.summaries();
    ASSERT_EQ(summaries.size(), metrics + 89);
    EXPECT_EQ(global.samples().size(), samples + 2);
    EXPECT_EQ(global.events().size(), events + 1);
    std::size_t decorated = 0, plain = 0;
    // Looks only at entries after the earlier count; those before it belong to other plans made in
    // this process.
    for (std::size_t i = metrics; i < summaries.size(); ++i) {
      const auto& tags = summaries[i].tags;
      EXPECT_EQ(tags.at("autopilot"), "false") << summaries[i].name;
      if (tags.contains("pipeline")) {
        EXPECT_EQ(tags.at("pipeline"), "module_trainer");
        EXPECT_EQ(tags.at("component"), "module_trainer");
        ++decorated;
        // Holds only if no plain metric came earlier: the first decorated entry must be at offset
        // 0, the second at offset 1, and so on.
        EXPECT_EQ(i - metrics, decorated - 1) << "decorated set first";
      } else {
        EXPECT_FALSE(tags.contains("component"));
        // The plain set has no geodesic metrics, and those three make the difference between 46
        // and 43.
        EXPECT_EQ(summaries[i].name.find("geodesic"), std::string::npos);
        ++plain;
      }
    }
    EXPECT_EQ(decorated, 46u);
    EXPECT_EQ(plain, 43u);
  }
}

std::vector<EcosystemMetric> recorded_plan(EcosystemRegistry& registry, std::uint32_t rows, std::uint32_t cols,
                                           const RoundtableConfig& config) {
  // Planning also records to the global registry. The given registry receives only the explicit
  // record call below, so it holds one decorated set and nothing else.
  const RoundtableSchedule s = plan_roundtable(kCpu, rows, cols, config);
  RoundtablePlanTelemetry::Builder("module_trainer")
      .with_tag("component", "module_trainer")
      .with_registry(registry)
      .build()
      .record(rows, cols, config, s);
  return registry.summaries();
}

// Returns the first match. Band metrics share one name across the three bands, so a lookup by name
// suits only the metrics that occur once. The NaN returned for a missing name also fails any
// equality check made by the caller.
double value_of(const std::vector<EcosystemMetric>& metrics, const std::string& name) {
  for (const auto& m : metrics)
    if (m.name == name) return m.value;
  ADD_FAILURE() << "no metric " << name;
  return NAN;
}

TEST(RoundtablePlanTelemetry, DecoratedSetTable) {
  EcosystemRegistry registry;
  // top_k and mid_k exceed the 4 columns on purpose, so the requested values (8, 5, 2) differ from
  // the planned ones (4, 4, 2).
  const RoundtableConfig config{8, 5, 2, 0.125f};
  const auto metrics = recorded_plan(registry, 3, 4, config);
  ASSERT_EQ(metrics.size(), 46u);
  const std::vector<std::pair<std::string, std::string>> head = {
      {"roundtable.rows", "rows"},
      {"roundtable.cols", "cols"},
      {"roundtable.autopilot", "flag"},
      {"roundtable.config.top_k", "items"},
      {"roundtable.config.mid_k", "items"},
      {"roundtable.config.bottom_k", "items"},
      {"roundtable.config.here_tolerance", "ratio"},
      {"roundtable.geodesic.norm", "geodesic"},
      {"roundtable.geodesic.leech_density", "density"},
      {"roundtable.geodesic.ramanujan_ratio", "ratio"},
  };
  // The whole tag map is compared, so a stray `band` tag on one of these ten metrics would fail.
  for (std::size_t i = 0; i < head.size(); ++i) {
    EXPECT_EQ(metrics[i].name, head[i].first);
    EXPECT_EQ(metrics[i].unit, head[i].second);
    EXPECT_EQ(metrics[i].tags, (std::map<std::string, std::string>{
                                   {"autopilot", "false"}, {"component", "module_trainer"}, {"pipeline", "module_trainer"}}));
  }
  // The config metrics carry the config, the band k metric the plan's k.
  const std::vector<double> head_values = {3, 4, 0, 8, 5, 2, 0.125};
  for (std::size_t i = 0; i < head_values.size(); ++i) EXPECT_EQ(metrics[i].value, head_values[i]) << metrics[i].name;
  // The norm is the length of the shape taken as a vector: sqrt(3 * 3 + 4 * 4) = 5. The two
  // metrics after it are computed from this 5, the last one as 5 / 3.14159 = 1.5915.
  EXPECT_EQ(metrics[7].value, 5.0);
  EXPECT_DOUBLE_EQ(metrics[8].value, 0.35 * theory::kLeechPackingDensity * 5.0 * std::sqrt(24.0));
  EXPECT_DOUBLE_EQ(metrics[9].value, 5.0 / theory::ramanujan_pi(3));
  EXPECT_NEAR(metrics[9].value, 1.5915, 1e-4);

  const char* band_names[] = {"above", "here", "beneath"};
  const std::vector<std::pair<std::string, std::string>> band_table = {
      {"roundtable.band.rows", "rows"},         {"roundtable.band.cols", "cols"},
      {"roundtable.band.k", "items"},           {"roundtable.band.workgroup", "threads"},
      {"roundtable.band.lanes", "lanes"},       {"roundtable.band.channel_stride", "stride"},
      {"roundtable.band.tile", "tile"},         {"roundtable.band.compaction_tile", "tile"},
      {"roundtable.band.subgroup", "flag"},     {"roundtable.band.fft_tile", "tile"},
      {"roundtable.band.fft_radix", "radix"},   {"roundtable.band.fft_segments", "segments"},
  };
  const double ks[] = {4, 4, 2};
  for (std::size_t b = 0; b < 3; ++b)
    for (std::size_t j = 0; j < band_table.size(); ++j) {
      // Ten head metrics come first, then twelve for each band. The k of `beneath` is at 10 + 2 *
      // 12 + 2 = 36, and the last index is 45, which matches the count of 46.
      const EcosystemMetric& m = metrics[10 + b * 12 + j];
      EXPECT_EQ(m.name, band_table[j].first);
      EXPECT_EQ(m.unit, band_table[j].second);
      EXPECT_EQ(m.tags.at("band"), band_names[b]);
      EXPECT_EQ(m.tags.at("pipeline"), "module_trainer");
      if (j == 2) EXPECT_EQ(m.value, ks[b]) << band_names[b];
    }

  const auto events = registry.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "roundtable");
  // Event tags are strings, so the shape appears as text, and `plans` lists the rank kinds in band
  // order.
  EXPECT_EQ(events[0].tags, (std::map<std::string, std::string>{{"autopilot", "false"},
                                                               {"cols", "4"},
                                                               {"component", "module_trainer"},
                                                               {"pipeline", "module_trainer"},
                                                               {"plans", "topk,midk,bottomk"},
                                                               {"rows", "3"}}));
  const auto samples = registry.samples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].config.flags, (std::map<std::string, bool>{{"collapse", false}, {"psi", false}, {"psychoid", false}}));
  // The sample keeps both sides: the requested mid_k of 5 in its config and the planned k in its
  // bands.
  EXPECT_EQ(samples[0].config.mid_k, 5u);
  ASSERT_EQ(samples[0].bands.size(), 3u);
  EXPECT_EQ(samples[0].bands[0].k, 4u);
  EXPECT_EQ(samples[0].bands[2].kind, 2u);
  EXPECT_FALSE(samples[0].autopilot_enabled);
}

// A 0 by 0 shape has a norm of 0, and the other two geodesics are multiples of the norm, so all
// three must be exactly zero rather than NaN.
TEST(RoundtablePlanTelemetry, ZeroShapeGivesZeroGeodesics) {
  EcosystemRegistry registry;
  const auto metrics = recorded_plan(registry, 0, 0, RoundtableConfig{});
  for (const char* name : {"roundtable.geodesic.norm", "roundtable.geodesic.leech_density",
                           "roundtable.geodesic.ramanujan_ratio"})
    EXPECT_EQ(value_of(metrics, name), 0.0) << name;
}

// Setting a tag twice keeps the later value, and a builder that was given no registry records to
// the global one.
TEST(RoundtablePlanTelemetry, BuilderTagsAndDefaults) {
  const RoundtablePlanTelemetry t =
      RoundtablePlanTelemetry::Builder("x").with_tag("a", "1").with_tag("a", "2").with_tag("b", "3").build();
  EXPECT_EQ(t.tags, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(t.registry, &EcosystemRegistry::global());
  EXPECT_EQ(t.pi_estimate, theory::ramanujan_pi(3));
  EXPECT_EQ(t.leech.sqrt_rank, std::sqrt(24.0));
  EXPECT_EQ(t.leech.weight, 0.35);
  EXPECT_EQ(t.leech.scale, 1.0);
}

}  // namespace
}  // namespace qn::nn
