/*
 * Turns the coherence pipeline's live results into the owned summary records that trace events
 * store, and answers what kind of event a record is and which step it belongs to. Each from_
 * function reads its source by const reference and returns a fresh value, with no shared state
 * between calls. Sums and ratios are worked out once, at conversion, so editing a summary's counts
 * later leaves its totals stale. Kind names come from a table looked up by variant index.
 */
#include "nn/trace/event.h"

#include <algorithm>
#include <array>

#include "nn/train/spectral_policy.h"
#include "tensor/op_attrs.h"

namespace qn::nn {
namespace {

using tensor::attrs::sat_add;

// Entry i names alternative i of ZSpaceTraceEvent::Variant, so both lists must change together.
// Swapping two names still compiles but mislabels events, and a missing name leaves an empty entry
// at the end.
constexpr std::array<std::string_view, ZSpaceTraceEvent::kVariants> kKindNames = {
    "Projected",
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
    "PsiTelemetryPublished",
};

}  // namespace

MaxwellZPulseSummary MaxwellZPulseSummary::from_pulse(const theory::MaxwellPulse& pulse) {
  // Filled by position: the order must follow the struct's declaration, since swapping two
  // neighbouring doubles would still compile.
  return {pulse.blocks, pulse.mean, pulse.standard_error, pulse.z_score, pulse.band_energy, pulse.z_bias};
}

LinguisticContourSummary LinguisticContourSummary::from_contour(const LinguisticContour& c) {
  return {c.coherence_strength, c.articulation_bias, c.prosody_index, c.timbre_spread};
}

LinguisticProfileSummary LinguisticProfileSummary::from_profile(const LinguisticProfile& profile) {
  LinguisticProfileSummary s;
  s.concept_label = profile.canonical_concept.label();
  s.emphasis = profile.emphasis;
  if (profile.harmonic_bias) s.harmonic_bias_len = profile.harmonic_bias->size();
  s.descriptor = profile.descriptor;
  return s;
}

PreDiscardTelemetrySummary PreDiscardTelemetrySummary::from_telemetry(const PreDiscardTelemetry& t) {
  PreDiscardTelemetrySummary s;
  s.dominance_ratio = t.dominance_ratio;
  s.energy_floor = t.energy_floor;
  s.discarded = t.discarded;
  s.preserved = t.preserved;
  s.used_fallback = t.used_fallback;
  s.survivor_energy = t.survivor_energy;
  s.discarded_energy = t.discarded_energy;
  s.dominant_weight = t.dominant_weight;
  s.repaired_non_finite = t.repaired_non_finite;
  s.repaired_negative = t.repaired_negative;
  s.repairs_total = t.repairs_total();
  s.preserved_ratio = t.preserved_ratio();
  s.survivor_energy_ratio = t.survivor_energy_ratio();
  return s;
}

CoherenceDiagnosticsSummary CoherenceDiagnosticsSummary::from_diagnostics(const CoherenceDiagnostics& d) {
  CoherenceDiagnosticsSummary s;
  s.dominant_channel = d.dominant_channel;
  s.mean_coherence = d.mean_coherence;
  s.energy_ratio = d.energy_ratio;
  s.entropy = d.entropy;
  s.fractional_order = d.fractional_order;
  s.z_bias = d.z_bias;
  // Zero, negative and NaN values all fail the test, so {0.5, 0, -0.1, NaN, 0.2} counts 2.
  s.preserved_channels = static_cast<std::uint64_t>(
      std::count_if(d.coherence.begin(), d.coherence.end(), [](float v) { return v > 0.0f; }));
  s.repaired_non_finite_weights = d.repaired_non_finite_weights;
  s.repaired_negative_weights = d.repaired_negative_weights;
  s.repaired_weights_total = sat_add(d.repaired_non_finite_weights, d.repaired_negative_weights);
  // Without telemetry these four counts keep their default 0, which reads the same as a
  // pre-discard that dropped and repaired nothing.
  if (d.pre_discard) {
    s.discarded_channels = d.pre_discard->discarded;
    s.pre_discard_repaired_non_finite = d.pre_discard->repaired_non_finite;
    s.pre_discard_repaired_negative = d.pre_discard->repaired_negative;
    // Reads the two summary fields set just above, so it has to come after them.
    s.pre_discard_repairs_total = sat_add(s.pre_discard_repaired_non_finite, s.pre_discard_repaired_negative);
  }
  s.label = std::string(coherence_label_str(d.observation_label()));
  return s;
}

LinguisticChannelReportSummary LinguisticChannelReportSummary::from_report(const CoherenceChannelReport& r) {
  LinguisticChannelReportSummary s;
  s.channel = r.channel;
  s.weight = r.weight;
  s.backend = r.backend.label();
  if (r.dominant_concept) s.dominant_concept = r.dominant_concept->label();
  s.emphasis = r.emphasis;
  s.descriptor = r.descriptor;
  return s;
}

ConceptHintSnapshot ConceptHintSnapshot::from_hint(const ConceptHint& hint, std::uint64_t limit) {
  const std::uint64_t keep_at_most = std::max<std::uint64_t>(limit, 1);
  // Copies the leading entries of either list type. Taking the smaller of size and cap keeps the
  // end iterator in range: 5 entries with limit 0 keep 1, 2 entries with limit 3 keep 2, and an
  // empty list stays empty.
  const auto head = [&](const auto& list) {
    const auto n = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(list.size(), keep_at_most));
    return std::remove_cvref_t<decltype(list)>(list.begin(), list.begin() + n);
  };
  if (const auto* d = std::get_if<ConceptHint::Distribution>(&hint.value)) {
    return {Distribution{head(d->weights)}};
  }
  return {Window{head(std::get<ConceptHint::Window>(hint.value).entries)}};
}

std::string_view zspace_trace_kind_name(std::size_t index) noexcept {
  // The bounds check also covers variant_npos, the index of a valueless variant.
  return index < kKindNames.size() ? kKindNames[index] : std::string_view();
}

std::string_view ZSpaceTraceEvent::kind() const noexcept { return zspace_trace_kind_name(value.index()); }

std::uint64_t ZSpaceTraceEvent::step() const noexcept {
  // Compiles only while every alternative has a `step` of the same type, so a new event kind must
  // carry one.
  return std::visit([](const auto& v) { return v.step; }, value);
}

}  // namespace qn::nn
