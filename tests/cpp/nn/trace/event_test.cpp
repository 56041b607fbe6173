/*
 * Checks the event type and the summaries built from diagnostics, telemetry, profiles, reports,
 * pulses and hints. The conversions copy fields and derive a few: ratios with guarded
 * denominators, totals that saturate, counts, and a label chosen by ordered rules. The tests fill
 * a source struct, convert it and compare the result, with case tables placed around the bounds
 * where a rule changes its answer. CoherenceDiagnosticsSummary also takes in pre-discard telemetry
 * when the diagnostics carry it. The last test ties a variant's index to its name.
 */
#include "nn/trace/event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "nn/trace/trace_fixtures.h"

namespace {

using namespace qn::nn;
// Adding to it wraps to a small number unless the sum saturates.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(ZSpaceTraceEvent, PreDiscardRatiosGuardTheirDenominators) {
  struct Case {
    std::uint64_t preserved, discarded;
    float survivor, discarded_energy;
    float preserved_ratio, survivor_ratio;
  };
  // Ratios are part over total: 3 and 1 channels give 3/4, energies 2 and 2 give 2/4. With -1 and
  // 3 the quotient is -1/2 and becomes 0; with 5 and -1 it is 5/4 and becomes 1. A total of 1e-7
  // is below the float epsilon, about 1.19e-7, so the ratio is 0 and not 1.
  const Case cases[] = {
      {0, 0, 0.0f, 0.0f, 0.0f, 0.0f},       // both denominators fall back
      {3, 1, 2.0f, 2.0f, 0.75f, 0.5f},
      {1, 0, -1.0f, 3.0f, 1.0f, 0.0f},      // negative survivor energy clamps to 0
      {0, 4, 5.0f, -1.0f, 0.0f, 1.0f},      // ratio above 1 clamps to 1
      {2, 2, 1e-7f, 0.0f, 0.5f, 0.0f},      // total below f32 epsilon
      {kMax, 1, 1.0f, 0.0f, 1.0f, 1.0f},    // the channel total saturates instead of wrapping to 0
  };
  for (const auto& c : cases) {
    PreDiscardTelemetry t;
    t.preserved = c.preserved;
    t.discarded = c.discarded;
    t.survivor_energy = c.survivor;
    t.discarded_energy = c.discarded_energy;
    const auto s = PreDiscardTelemetrySummary::from_telemetry(t);
    EXPECT_EQ(s.preserved_ratio, c.preserved_ratio) << c.preserved << "/" << c.discarded;
    EXPECT_EQ(s.survivor_energy_ratio, c.survivor_ratio) << c.survivor << "/" << c.discarded_energy;
  }
}

TEST(ZSpaceTraceEvent, PreDiscardSummaryCopiesTheTelemetry) {
  // By position, discarded comes before preserved. The derived values are 1 + 4 = 5 repairs, 3 /
  // (3 + 1) = 0.75 and 5 / (5 + 2).
  PreDiscardTelemetry t{2, 5, 1, 4, 0.5f, 0.125f, 3.0f, 1.0f, 0.625f, true};
  const auto s = PreDiscardTelemetrySummary::from_telemetry(t);
  EXPECT_EQ(s.discarded, 2u);
  EXPECT_EQ(s.preserved, 5u);
  EXPECT_EQ(s.repaired_non_finite, 1u);
  EXPECT_EQ(s.repaired_negative, 4u);
  EXPECT_EQ(s.repairs_total, 5u);
  EXPECT_EQ(s.dominance_ratio, 0.5f);
  EXPECT_EQ(s.energy_floor, 0.125f);
  EXPECT_EQ(s.survivor_energy, 3.0f);
  EXPECT_EQ(s.discarded_energy, 1.0f);
  EXPECT_EQ(s.dominant_weight, 0.625f);
  EXPECT_TRUE(s.used_fallback);
  EXPECT_EQ(s.survivor_energy_ratio, 0.75f);
  EXPECT_EQ(s.preserved_ratio, 5.0f / 7.0f);

  // A NaN energy is not hidden as a ratio of 0.
  t.survivor_energy = kNaN;
  // NaN is unequal to itself, so isnan is needed. Neither the guard on the denominator nor the
  // clamp may turn it into a number.
  EXPECT_TRUE(std::isnan(PreDiscardTelemetrySummary::from_telemetry(t).survivor_energy_ratio));
}

TEST(ZSpaceTraceEvent, RepairTotalsSaturate) {
  PreDiscardTelemetry t;
  t.repaired_non_finite = kMax;
  t.repaired_negative = 5;
  EXPECT_EQ(PreDiscardTelemetrySummary::from_telemetry(t).repairs_total, kMax);

  CoherenceDiagnostics d;
  // kMax - 1 plus 2 would wrap to 0, which would look like no repairs at all.
  d.repaired_non_finite_weights = kMax - 1;
  d.repaired_negative_weights = 2;
  // Brings the counters from above into the diagnostics; the summary keeps them apart from the
  // weight repairs.
  d.pre_discard = t;
  const auto s = CoherenceDiagnosticsSummary::from_diagnostics(d);
  EXPECT_EQ(s.repaired_weights_total, kMax);
  EXPECT_EQ(s.pre_discard_repaired_non_finite, kMax);
  EXPECT_EQ(s.pre_discard_repaired_negative, 5u);
  EXPECT_EQ(s.pre_discard_repairs_total, kMax);
}

TEST(ZSpaceTraceEvent, DiagnosticsLabelRulesApplyInOrder) {
  struct Case {
    const char* name;
    std::vector<float> coherence;
    std::vector<float> arrangement;
    float mean, energy_ratio, entropy;
    const char* label;
  };
  const std::vector<float> uneven = {0.2f, 0.8f};
  const std::vector<float> even = {0.5f, 0.5f};
  // The first rule that holds gives the label: empty coherence, then energy ratio and entropy both
  // 0, then an even arrangement, then the cascade, else diffuse_drift. The cascade's bounds are
  // inclusive: mean 0.05 and energy ratio 0.7 pass, while 0.049 or 0.69 alone drops the case to
  // diffuse_drift. The swap invariant case, with mean 0.5 and energy ratio 0.8, also meets those
  // bounds but is caught earlier.
  const Case cases[] = {
      {"empty list wins over everything", {}, uneven, 0.9f, 0.9f, 0.9f, "background"},
      {"no energy and no entropy", {0.5f, 0.5f}, even, 0.5f, 0.0f, 0.0f, "background"},
      {"energy alone is not background", {0.5f, 0.5f}, even, 0.5f, 0.0f, 0.1f, "symmetric_pulse"},
      {"swap invariant", {0.5f, 0.5f}, even, 0.5f, 0.8f, 0.7f, "symmetric_pulse"},
      {"single value is invariant", {1.0f}, {1.0f}, 1.0f, 1.0f, 0.5f, "symmetric_pulse"},
      {"cascade at the bounds", {0.2f, 0.8f}, uneven, 0.05f, 0.7f, 0.5f, "cascade_imbalance"},
      {"mean just below", {0.2f, 0.8f}, uneven, 0.049f, 0.8f, 0.5f, "diffuse_drift"},
      {"energy just below", {0.2f, 0.8f}, uneven, 0.5f, 0.69f, 0.5f, "diffuse_drift"},
  };
  for (const auto& c : cases) {
    CoherenceDiagnostics d;
    d.coherence = c.coherence;
    d.normalized_weights = c.arrangement;
    d.mean_coherence = c.mean;
    d.energy_ratio = c.energy_ratio;
    d.entropy = c.entropy;
    EXPECT_EQ(CoherenceDiagnosticsSummary::from_diagnostics(d).label, c.label) << c.name;
  }
}

TEST(ZSpaceTraceEvent, SwapInvarianceToleratesSmallSpreadsAndIgnoresNonFinite) {
  struct Case {
    std::vector<float> values;
    bool invariant;
  };
  // A list passes when the spread of its finite values stays within a tolerance that scales with
  // the smallest one. Infinity and NaN are left out, so a list of NaN counts as empty and passes.
  // Next to 0 the scaled tolerance vanishes and the floor decides: a spread of 5e-7 passes, 2e-6
  // does not.
  const Case cases[] = {
      {{}, true},
      {{kNaN, kNaN}, true},
      {{1.0f, 1.00005f}, true},
      {{1.0f, 1.1f}, false},
      {{1.0f, kInf, 1.00005f}, true},
      {{0.0f, 5e-7f}, true},  // the absolute floor 1e-6
      {{0.0f, 2e-6f}, false},
      {{-2.0f, -2.0001f}, true},  // tolerance from |smallest|
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_swap_invariant(c.values), c.invariant) << ::testing::PrintToString(c.values);
  }
}

TEST(ZSpaceTraceEvent, DiagnosticsSummaryCountsPositiveChannels) {
  CoherenceDiagnostics d;
  // Counted are values above 0, here 0.3 and 0.7; zero of either sign, -1 and NaN fail the
  // comparison.
  d.coherence = {0.0f, -1.0f, 0.3f, kNaN, -0.0f, 0.7f};
  d.dominant_channel = 5;
  d.mean_coherence = 0.25f;
  d.energy_ratio = 0.5f;
  d.entropy = 0.75f;
  d.fractional_order = 0.5f;
  d.z_bias = -0.25f;
  auto s = CoherenceDiagnosticsSummary::from_diagnostics(d);
  EXPECT_EQ(s.preserved_channels, 2u);
  EXPECT_EQ(s.discarded_channels, 0u);  // no pre-discard telemetry
  EXPECT_EQ(s.pre_discard_repairs_total, 0u);
  EXPECT_EQ(s.dominant_channel, std::optional<std::uint64_t>(5));
  EXPECT_EQ(s.mean_coherence, 0.25f);
  EXPECT_EQ(s.energy_ratio, 0.5f);
  EXPECT_EQ(s.entropy, 0.75f);
  EXPECT_EQ(s.fractional_order, 0.5f);
  EXPECT_EQ(s.z_bias, -0.25f);

  PreDiscardTelemetry t;
  // discarded_channels is taken from the telemetry; it is not derived from the four entries left
  // uncounted.
  t.discarded = 4;
  t.preserved = 9;  // not the diagnostics' own count
  d.pre_discard = t;
  d.dominant_channel.reset();
  s = CoherenceDiagnosticsSummary::from_diagnostics(d);
  EXPECT_EQ(s.discarded_channels, 4u);
  EXPECT_EQ(s.preserved_channels, 2u);
  EXPECT_FALSE(s.dominant_channel.has_value());
}

TEST(ZSpaceTraceEvent, ProfileSummaryTellsAbsentFromEmptyHarmonicBias) {
  LinguisticProfile p;
  p.canonical_concept = {CanonicalConcept::Kind::NeuronalPattern, {}};
  p.emphasis = 1.5f;
  EXPECT_FALSE(LinguisticProfileSummary::from_profile(p).harmonic_bias_len.has_value());
  // An empty list is present, so its length is 0; nullopt is kept for a profile that has no list.
  p.harmonic_bias = std::vector<float>{};
  EXPECT_EQ(LinguisticProfileSummary::from_profile(p).harmonic_bias_len, std::optional<std::uint64_t>(0));
  p.harmonic_bias = std::vector<float>{0.1f, 0.2f, 0.3f};
  p.descriptor = "warm";
  const auto s = LinguisticProfileSummary::from_profile(p);
  EXPECT_EQ(s.harmonic_bias_len, std::optional<std::uint64_t>(3));
  EXPECT_EQ(s.concept_label, "neuronal_pattern");
  EXPECT_EQ(s.emphasis, 1.5f);
  EXPECT_EQ(s.descriptor, std::optional<std::string>("warm"));
}

TEST(ZSpaceTraceEvent, BackendAndConceptLabels) {
  using B = CoherenceBackend::Kind;
  // The second member is left empty for the named kinds. Custom text comes back unchanged: quotes
  // are not escaped, and an empty text gives an empty label with no fallback name.
  const std::pair<CoherenceBackend, const char*> backends[] = {
      {{B::PureNative, {}}, "pure_native"}, {{B::Fftw, {}}, "fftw"},     {{B::Cufft, {}}, "cufft"},
      {{B::Polars, {}}, "polars"},          {{B::Arrow, {}}, "arrow"},   {{B::WebGpu, {}}, "webgpu"},
      {CoherenceBackend::custom_label("my \"gpu\""), "my \"gpu\""},    {CoherenceBackend::custom_label(""), ""},
  };
  for (const auto& [backend, label] : backends) EXPECT_EQ(backend.label(), label);

  using C = CanonicalConcept::Kind;
  const std::pair<CanonicalConcept, const char*> concepts[] = {
      {{C::Membrane, {}}, "membrane"},
      {{C::GrainBoundary, {}}, "grain_boundary"},
      {{C::NeuronalPattern, {}}, "neuronal_pattern"},
      {{C::DropletCoalescence, {}}, "droplet_coalescence"},
      {CanonicalConcept::custom_label(" spaced out "), " spaced out "},
      {CanonicalConcept::custom_label(""), ""},
  };
  for (const auto& [c, label] : concepts) EXPECT_EQ(c.label(), label);
}

TEST(ZSpaceTraceEvent, ChannelReportSummaryNamesBackendAndConcept) {
  CoherenceChannelReport r{7, 0.25f, CoherenceBackend::custom_label("simd"), std::nullopt, 2.0f, std::nullopt};
  auto s = LinguisticChannelReportSummary::from_report(r);
  // The backend is turned into its label, and an absent concept stays absent instead of becoming
  // an empty string.
  EXPECT_EQ(s, (LinguisticChannelReportSummary{7, 0.25f, "simd", std::nullopt, 2.0f, std::nullopt}));
  r.dominant_concept = CanonicalConcept{CanonicalConcept::Kind::DropletCoalescence, {}};
  r.descriptor = "edge";
  s = LinguisticChannelReportSummary::from_report(r);
  EXPECT_EQ(s.dominant_concept, std::optional<std::string>("droplet_coalescence"));
  EXPECT_EQ(s.descriptor, std::optional<std::string>("edge"));
}

TEST(ZSpaceTraceEvent, PulseAndContourSummariesCopyEveryField) {
  qn::theory::MaxwellPulse p;
  p.blocks = 9;
  p.mean = 0.1;
  p.standard_error = 0.2;
  p.z_score = 3.5;
  // Negative and infinite bands must come through unclamped; infinity, unlike NaN, equals itself,
  // so whole structs can be compared.
  p.band_energy = {1.0f, -2.0f, kInf};
  p.z_bias = -0.75f;
  const auto s = MaxwellZPulseSummary::from_pulse(p);
  EXPECT_EQ(s, (MaxwellZPulseSummary{9, 0.1, 0.2, 3.5, {1.0f, -2.0f, kInf}, -0.75f}));
  EXPECT_EQ(LinguisticContourSummary::from_contour({0.5f, -1.0f, 2.0f, 0.25f}),
            (LinguisticContourSummary{0.5f, -1.0f, 2.0f, 0.25f}));
}

TEST(ZSpaceTraceEvent, ConceptHintSnapshotKeepsLeadingEntries) {
  std::vector<float> weights;
  std::vector<std::pair<std::uint64_t, float>> entries;
  for (int i = 0; i < 10; ++i) {
    weights.push_back(static_cast<float>(i) * 0.5f);
    entries.emplace_back(100 + i, static_cast<float>(i));
  }
  struct Case {
    std::uint64_t limit;
    std::size_t kept;
  };
  // A limit above the length keeps all 10 entries, and a limit of 0 acts as 1, so a filled hint
  // keeps at least its first entry.
  const Case cases[] = {{4, 4}, {256, 10}, {10, 10}, {1, 1}, {0, 1}};
  for (const auto& c : cases) {
    const auto d = ConceptHintSnapshot::from_hint({ConceptHint::Distribution{weights}}, c.limit);
    const auto* dist = std::get_if<ConceptHintSnapshot::Distribution>(&d.value);
    ASSERT_NE(dist, nullptr);
    EXPECT_EQ(dist->weights, std::vector<float>(weights.begin(), weights.begin() + c.kept)) << c.limit;

    const auto w = ConceptHintSnapshot::from_hint({ConceptHint::Window{entries}}, c.limit);
    const auto* win = std::get_if<ConceptHintSnapshot::Window>(&w.value);
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(win->entries, std::vector<TraceWindowEntry>(entries.begin(), entries.begin() + c.kept)) << c.limit;
  }
  // The minimum of one entry must not reach past the end of an empty list.
  const auto empty = ConceptHintSnapshot::from_hint({ConceptHint::Distribution{}}, 4);
  EXPECT_TRUE(std::get<ConceptHintSnapshot::Distribution>(empty.value).weights.empty());
}

TEST(ZSpaceTraceEvent, VariantIndexNameAndStep) {
  const char* names[] = {"Projected",
                         "CoherenceMeasured",
                         "Aggregated",
                         "PreDiscardApplied",
                         "LanguageBridged",
                         "BackendConfigured",
                         "LinguisticProfileRegistered",
                         "LinguisticProfilesCleared",
                         "SemanticWindowDerived",
                         "SemanticDistributionDerived",
                         "CanonicalConceptSelected",
                         "MaxwellBridgeEmitted",
                         "LinguisticContourEmitted",
                         "ChannelsDescribed",
                         "SemanticWindowFused",
                         "PsiTelemetryPublished"};
  const auto events = qn::nn::testing::one_event_per_variant();
  // Fatal, since names is indexed by the same i below.
  ASSERT_EQ(events.size(), ZSpaceTraceEvent::kVariants);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].index(), i);
    EXPECT_EQ(events[i].kind(), names[i]);
    EXPECT_EQ(zspace_trace_kind_name(i), names[i]);
    // The fixture numbers its steps from 10 in variant order, so a step read from another event
    // would differ.
    EXPECT_EQ(events[i].step(), 10 + i);
  }
  EXPECT_EQ(zspace_trace_kind_name(ZSpaceTraceEvent::kVariants), "");

  // Copies own their lists.
  ZSpaceTraceEvent copy = events[1];
  // If the copy shared its list with the original, this write would change events[1] too.
  std::get<ZSpaceTraceEvent::CoherenceMeasured>(copy.value).coherence[0] = 9.0f;
  EXPECT_EQ(events[1].get_if<ZSpaceTraceEvent::CoherenceMeasured>()->coherence[0], 0.5f);
}

}  // namespace
