/*
 * Fixes how typed readings are flattened into AtlasFragment objects: metric names and their order,
 * note texts, timestamps and signals. The *_fragment functions return a new fragment, while the
 * push_* functions append to one the caller owns, under a prefix the caller chooses. Many checks
 * compare the whole ordered list, so adding, renaming or moving a metric in a converter means
 * changing the lists here as well.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/hub_records.h"

namespace qn::telemetry {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using Metrics = std::vector<std::pair<std::string, float>>;

// Also checks that no converter sets a district, which leaves the district to be inferred from the
// metric name. The check has to be an EXPECT, because gtest's ASSERT macros work only in functions
// that return void.
Metrics metrics_of(const AtlasFragment& f) {
  Metrics out;
  for (const auto& m : f.metrics) {
    EXPECT_FALSE(m.district.has_value()) << m.name;
    out.emplace_back(m.name, m.value);
  }
  return out;
}

// Takes raw component bits, so a test can also use bits for which no metric is written.
PsiBreakdown breakdown(std::initializer_list<std::pair<std::uint32_t, float>> entries) {
  PsiBreakdown b;
  for (const auto& [bit, v] : entries) b[PsiComponent{bit}] = v;
  return b;
}

TEST(PsiReadingFragment, ComponentsTotalNoteAndStep) {
  // The entries are given out of order, yet the metrics come out by ascending bit: 1, then 32. NaN
  // under bit 16 is skipped, and bit 64 yields no metric although its value is finite. The total
  // is the reading's own 3, not the sum of the listed components, 1.5 + 0.5 = 2.
  PsiReading r{breakdown({{64, 9.0f}, {32, 0.5f}, {1, 1.5f}, {16, kNaN}}), 12, 3.0f};
  const AtlasFragment f = psi_reading_fragment(r);
  EXPECT_EQ(metrics_of(f), (Metrics{{"psi.loss", 1.5f}, {"psi.band_energy", 0.5f}, {"psi.total", 3.0f}}));
  EXPECT_EQ(f.notes, std::vector<std::string>{"psi.step:12"});
  EXPECT_EQ(f.timestamp, 12.0f);

  // Step 0 still produces its note but sets no timestamp.
  const AtlasFragment zero = psi_reading_fragment(PsiReading{breakdown({{64, 1.0f}}), 0, 2.0f});
  EXPECT_EQ(metrics_of(zero), (Metrics{{"psi.total", 2.0f}}));
  EXPECT_EQ(zero.notes, std::vector<std::string>{"psi.step:0"});
  EXPECT_FALSE(zero.timestamp.has_value());
}

TEST(PsiEventsFragment, EventMetricsCountsAndLatestStep) {
  const std::vector<PsiEvent> one = {{7, PsiComponent{2}, 0.2f, 0.5f, false}};
  const AtlasFragment f = psi_events_fragment(one);
  const Metrics m = metrics_of(f);
  // Three metrics for the event, the total and the down count make five. No up count is written,
  // because no event went up.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].first, "psi.event.value.grad_norm");
  EXPECT_EQ(m[1], (std::pair<std::string, float>{"psi.event.threshold.grad_norm", 0.5f}));
  EXPECT_EQ(m[2].first, "psi.event.delta.grad_norm");
  // The delta is the distance from the threshold without a sign: 0.2 against 0.5 gives 0.3, not
  // -0.3.
  EXPECT_FLOAT_EQ(m[2].second, 0.3f);
  EXPECT_EQ(m[3], (std::pair<std::string, float>{"psi.events.total", 1.0f}));
  EXPECT_EQ(m[4], (std::pair<std::string, float>{"psi.events.down", 1.0f}));
  EXPECT_EQ(f.notes, std::vector<std::string>{"psi.event:psi.threshold:PsiComponent(GRAD_NORM):down:0.200:0.500@7"});
  EXPECT_EQ(f.timestamp, 7.0f);

  AtlasFragment two;
  const std::vector<PsiEvent> events = {{9, PsiComponent{1}, 0.6f, 0.5f, true}, {4, PsiComponent{8}, 0.1f, 0.2f, false}};
  // The result is the highest step, 9, and not that of the last event, 4. The up count is written
  // before the down count, whatever the order of the events.
  EXPECT_EQ(push_psi_event_metrics(two, "x", events), 9u);
  EXPECT_EQ(two.metrics[two.metrics.size() - 2].name, "x.events.up");
  EXPECT_EQ(two.metrics.back().name, "x.events.down");
  AtlasFragment none;
  // Without events there is no latest step, but a total of 0 is still written.
  EXPECT_FALSE(push_psi_event_metrics(none, "x", {}).has_value());
  EXPECT_EQ(metrics_of(none), (Metrics{{"x.events.total", 0.0f}}));
}

// Shared by the softlogic and desire tests. It mixes in awkward entries on purpose: an empty
// event, a padded one and a NaN attribution.
SoftlogicZFeedback sample_feedback() {
  SoftlogicZFeedback fb;
  fb.events = {"spike", "", " pad "};
  fb.attributions = {{ZSource::of(ZSource::Kind::Maxwell), 2.0f},
                     {ZSource::of(ZSource::Kind::GW), -1.0f},
                     {ZSource::other("Custom"), kNaN}};
  fb.scale = std::pair{1.25f, 0.5f};
  fb.psi_total = 1.0f;
  fb.weighted_loss = 2.0f;
  fb.band_energy = {1.0f, 2.0f, 3.0f};
  fb.drift = 0.1f;
  fb.z_signal = 0.7f;
  SoftlogicEllipticSample e;
  e.curvature_radius = 1.0f;
  e.sheet_index = 3;
  e.sheet_count = 5;
  fb.elliptic = e;
  return fb;
}

TEST(SoftlogicFragment, MetricsNotesAndSignal) {
  const AtlasFragment f = softlogic_fragment(sample_feedback());
  // The event count is 3 because it includes the empty event, which gets no note. The band total
  // is 1 + 2 + 3 = 6. The NaN attribution has no metric of its own, and elliptic members left at
  // their defaults are still written as 0.
  const Metrics expect = {
      {"softlogic.psi_total", 1.0f},       {"softlogic.weighted_loss", 2.0f},
      {"softlogic.band.above", 1.0f},      {"softlogic.band.here", 2.0f},
      {"softlogic.band.beneath", 3.0f},    {"softlogic.band.total", 6.0f},
      {"softlogic.drift", 0.1f},           {"softlogic.z_signal", 0.7f},
      {"softlogic.scale.physical", 1.25f}, {"softlogic.scale.log", 0.5f},
      {"softlogic.events", 3.0f},          {"softlogic.attribution.maxwell", 2.0f},
      {"softlogic.attribution.gw", -1.0f}, {"softlogic.attribution.total", 2.0f},
      {"softlogic.elliptic.curvature_radius", 1.0f}, {"softlogic.elliptic.geodesic_radius", 0.0f},
      {"softlogic.elliptic.normalized_radius", 0.0f}, {"softlogic.elliptic.spin_alignment", 0.0f},
      {"softlogic.elliptic.sheet_index", 3.0f},       {"softlogic.elliptic.sheet_position", 0.0f},
      {"softlogic.elliptic.sheet_count", 5.0f},       {"softlogic.elliptic.normal_bias", 0.0f},
  };
  EXPECT_EQ(metrics_of(f), expect);
  // Trimming applies to the finished note and not to the event text. The blank before "pad" is
  // then in the middle and stays, while the one after it goes.
  EXPECT_EQ(f.notes, (std::vector<std::string>{"softlogic.event:spike", "softlogic.event: pad",
                                               "softlogic.scale.radius:1.250@0.500"}));
  EXPECT_EQ(f.z_signal, 0.7f);
  EXPECT_FALSE(f.timestamp.has_value());

  AtlasFragment custom;
  SoftlogicZFeedback fb;
  fb.attributions = {{ZSource::other("Custom"), 1.0f}};
  push_softlogic_metrics(custom, "p", fb);
  // Eight base metrics and the event count fill indexes 0 to 8, as no scale is set, so the
  // attribution lands at 9. The metric name uses the source name in lower case, while zsource_name
  // keeps the capital.
  EXPECT_EQ(custom.metrics[9].name, "p.attribution.other.custom");
  EXPECT_EQ(zsource_name(ZSource::other("Custom")), "Custom");
}

TEST(PsychoidFragment, SumsInFeatureOrderAndNamesLeadingKey) {
  PsychoidReading r;
  r.step = 5;
  r.cti = 0.4f;
  r.raw = {{"D", 1.0f}, {"AX", 2.0f}, {"H", 3.0f}};
  r.z = {{"S", -2.0f}, {"C", 2.0f}, {"D", 1.0f}};
  const AtlasFragment f = psychoid_fragment(r);
  // The raw total is 1 + 2 + 3 = 6. The z figures use magnitudes: (2 + 2 + 1) / 3 for the mean and
  // 2 for the maximum, so -2 and 2 tie.
  EXPECT_EQ(metrics_of(f), (Metrics{{"psychoid.cti", 0.4f},
                                    {"psychoid.raw.metrics", 3.0f},
                                    {"psychoid.z.metrics", 3.0f},
                                    {"psychoid.raw.total", 6.0f},
                                    {"psychoid.z.abs_mean", 5.0f / 3.0f},
                                    {"psychoid.z.abs_max", 2.0f}}));
  // Equal maxima: S comes before C in feature order.
  EXPECT_EQ(f.notes, std::vector<std::string>{"psychoid.leading_z:S"});
  EXPECT_EQ(f.timestamp, 5.0f);

  PsychoidReading flat;
  // When all z values are 0, the maximum is still reported, but no key is named as leading.
  flat.z = {{"D", 0.0f}, {"S", 0.0f}};
  const AtlasFragment g = psychoid_fragment(flat);
  EXPECT_EQ(g.metrics.back().name, "psychoid.z.abs_max");
  EXPECT_EQ(g.metrics.back().value, 0.0f);
  EXPECT_TRUE(g.notes.empty());
  EXPECT_FALSE(g.timestamp.has_value());
}

TEST(CollapseFragment, CommandTextsAndMetrics) {
  struct Case {
    CollapseCommand command;
    const char* note;
    std::vector<std::string> command_metrics;
  };
  // The note lists only the causes that are true, whereas the metrics carry both cause flags
  // either way. The limit left unset in the collapse row shows up neither in the text nor among
  // the metrics.
  const Case cases[] = {
      {CollapseNone{}, "collapse.command:none", {}},
      {CollapseCommandCollapse{0.5f, 1.0f, std::nullopt, true, false},
       "collapse.command:collapse(scale=0.500,max_norm=1.000,trend)",
       {"collapse.command.grad_scale", "collapse.command.max_norm", "collapse.command.due_to_trend",
        "collapse.command.due_to_deviation"}},
      {CollapseCommandBloom{1.5f, false, true}, "collapse.command:bloom(lr_mul=1.500,deviation)",
       {"collapse.command.lr_mul", "collapse.command.due_to_trend", "collapse.command.due_to_deviation"}},
  };
  for (const Case& c : cases) {
    CollapseReport r{std::nullopt, c.command, 3, 0.75f};
    const AtlasFragment f = collapse_fragment(r);
    EXPECT_EQ(f.notes, std::vector<std::string>{c.note});
    std::vector<std::string> names;
    for (const auto& m : f.metrics) names.push_back(m.name);
    // Total and step come first for every command, and the command's own metrics follow.
    // CollapseNone adds none.
    std::vector<std::string> expect = {"collapse.total", "collapse.step"};
    expect.insert(expect.end(), c.command_metrics.begin(), c.command_metrics.end());
    EXPECT_EQ(names, expect) << c.note;
    EXPECT_EQ(f.collapse_total, 0.75f);
    EXPECT_EQ(f.timestamp, 3.0f);
  }
  // A signal adds three loop metrics at the end and passes its chrono summary and harmonics on to
  // the fragment. Step 0 is still written as a metric, although it gives no timestamp.
  CollapseReport with_signal{LoopSignal{}, CollapseNone{}, 0, 1.0f};
  with_signal.signal->chrono_summary.frames = 4;
  with_signal.signal->chrono_summary.mean_energy = 2.0f;
  with_signal.signal->chrono_harmonics = ChronoHarmonics{};
  const AtlasFragment f = collapse_fragment(with_signal);
  EXPECT_EQ(metrics_of(f), (Metrics{{"collapse.total", 1.0f}, {"collapse.step", 0.0f}, {"collapse.loop.frames", 4.0f},
                                    {"collapse.loop.energy", 2.0f}, {"collapse.loop.drift", 0.0f}}));
  EXPECT_TRUE(f.chrono_summary.has_value());
  EXPECT_TRUE(f.chrono_harmonics.has_value());
  EXPECT_FALSE(f.timestamp.has_value());
}

TEST(LoopFragment, FieldsAndBuilders) {
  // A first argument of 0 makes the builder leave the field unset, so the collapse total of 2 is
  // ignored, while 1 lets the bias of 0.3 through. A NaN bias is refused even with 1.
  LoopReport r = LoopReport{}.with_z_bias(1, 0.3f).with_collapse_total(0, 2.0f).with_script_hint("hint");
  EXPECT_EQ(r.z_bias, 0.3f);
  EXPECT_FALSE(r.collapse_total.has_value());
  EXPECT_FALSE(LoopReport{}.with_z_bias(1, kNaN).z_bias.has_value());
  r.signal.chrono_summary.frames = 6;
  r.source = "trainer";
  // A loop report carries its timestamp directly, so 0 is kept here, unlike the step 0 of the
  // other readings.
  r.timestamp = 0.0f;
  r.loop_support = -1.0f;
  const AtlasFragment f = loop_fragment(r);
  EXPECT_EQ(metrics_of(f), (Metrics{{"loop.frames", 6.0f}, {"loop.energy", 0.0f}, {"loop.drift", 0.0f},
                                    {"z.bias", 0.3f}}));
  EXPECT_EQ(f.notes, std::vector<std::string>{"source:trainer"});
  EXPECT_EQ(f.timestamp, 0.0f);
  // Negative support is passed on unchanged. It is AtlasFrame::merge that ignores it later.
  EXPECT_EQ(f.loop_support, -1.0f);
  // The bias serves twice, as the metric z.bias and as the fragment's signal.
  EXPECT_EQ(f.z_signal, 0.3f);
  EXPECT_FALSE(f.collapse_total.has_value());
  EXPECT_EQ(f.script_hint, "hint");
}

TEST(DesireFragment, MetricsInOrderWithOptionalParts) {
  DesireStepTelemetry d;
  // An infinite entropy must disappear from the output, so the expected list starts with the
  // temperature.
  d.entropy = kInf;
  d.temperature = 0.9f;
  d.trigger_emitted = true;
  d.phase = DesirePhase::Injection;
  d.trigger = DesireTrigger{3, 0.1f, 0.2f, 0.3f};
  // The NaN score is passed over, leaving 1 and 3 to supply the minimum and maximum.
  d.avoidance = DesireAvoidance{{1, 2, 3}, {1.0f, kNaN, 3.0f}};
  d.psi_breakdown = breakdown({{1, 0.5f}});
  d.psi_total = 0.5f;
  d.wall_time = std::chrono::system_clock::time_point(std::chrono::milliseconds(2500));
  const AtlasFragment f = desire_fragment(d);
  std::vector<std::string> names;
  for (const auto& m : f.metrics) names.push_back(m.name);
  // The list fixes the order of the parts: base values, weights, trigger, avoidance, then psi. The
  // psi event total appears although the step has no events.
  const std::vector<std::string> expect = {
      "desire.temperature", "desire.hypergrad_penalty", "desire.avoidance_energy", "desire.logit_energy",
      "desire.weights.alpha", "desire.weights.beta", "desire.weights.gamma", "desire.weights.lambda",
      "desire.alpha", "desire.beta", "desire.gamma", "desire.lambda", "desire.trigger_emitted",
      "desire.trigger.mean_penalty", "desire.trigger.mean_entropy", "desire.trigger.temperature",
      "desire.trigger.samples", "desire.avoidance.tokens", "desire.avoidance.score_max",
      "desire.avoidance.score_min", "desire.psi.loss", "desire.psi.total", "desire.psi.events.total"};
  EXPECT_EQ(names, expect);
  EXPECT_EQ(f.notes, std::vector<std::string>{"desire.phase:injection"});
  // Wall time is given in seconds since the epoch, with the fraction kept: 2500 ms becomes 2.5.
  EXPECT_EQ(f.timestamp, 2.5f);
  EXPECT_FALSE(f.z_signal.has_value());

  DesireStepTelemetry z;
  z.z_feedback = sample_feedback();
  // With NaN as the only score there is no maximum or minimum to report, so both score metrics
  // must be missing.
  z.avoidance = DesireAvoidance{{}, {kNaN}};
  const AtlasFragment g = desire_fragment(z);
  EXPECT_EQ(g.z_signal, 0.7f);
  EXPECT_EQ(g.timestamp, 0.0f);  // the epoch itself is not before it
  bool has_feedback = false, has_score = false;
  // Searches by name because only the presence of a few metrics matters here. The prefix test
  // covers score_max and score_min together.
  for (const auto& m : g.metrics) {
    has_feedback = has_feedback || m.name == "desire.z_feedback.attribution.maxwell";
    has_score = has_score || m.name.starts_with("desire.avoidance.score");
  }
  EXPECT_TRUE(has_feedback);
  EXPECT_FALSE(has_score);
  DesireStepTelemetry before;
  // A clock set five seconds before the epoch would give a negative time, so the timestamp is left
  // out.
  before.wall_time = std::chrono::system_clock::time_point(-std::chrono::seconds(5));
  EXPECT_FALSE(desire_fragment(before).timestamp.has_value());
}

}  // namespace
}  // namespace qn::telemetry
