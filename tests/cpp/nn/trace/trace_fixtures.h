// Small trace events shared by the trace tests: one event of every variant,
// with values that are exact in binary so their JSON text is short.
#pragma once

#include <cstdint>
#include <vector>

#include "nn/trace/event.h"

namespace qn::nn::testing {

// Builds fixed trace values for tests. The sample helpers each fill one summary struct, and
// one_event_per_variant combines them with inline literals into a list of events. That list is
// positional: the event at index i holds variant i and carries step 10 + i, so an entry can be
// looked up by either number. No state is shared, and each call builds new values that a caller
// may change.
inline MaxwellZPulseSummary sample_pulse() {
  MaxwellZPulseSummary p;
  p.blocks = 4;
  p.mean = 0.5;
  p.standard_error = 0.25;
  p.z_score = 2.0;
  p.band_energy = {1.0f, 0.5f, 0.25f};
  p.z_bias = -0.125f;
  return p;
}

// Filled by position, so the order of the values must follow the order of the fields; the last
// optional field is left empty.
inline NarrativeHint sample_narrative() {
  return {"alpha", {"calm", "wave"}, 0.5f, 1.0f, -0.25f, 0.75f, 0.125f, std::nullopt};
}

// The counts agree with each other: 2 non-finite and 1 negative repair make the total of 3.
inline CoherenceDiagnosticsSummary sample_diagnostics() {
  CoherenceDiagnosticsSummary d;
  d.dominant_channel = 1;
  d.mean_coherence = 0.5f;
  d.energy_ratio = 0.75f;
  d.entropy = 0.5f;
  d.fractional_order = 0.25f;
  d.z_bias = -0.5f;
  d.preserved_channels = 3;
  d.discarded_channels = 1;
  d.repaired_non_finite_weights = 2;
  d.repaired_negative_weights = 1;
  d.repaired_weights_total = 3;
  d.label = "diffuse_drift";
  return d;
}

// The ratios follow from the other fields: 3 preserved of 3 + 1 gives 0.75, and 0.75 survivor
// energy of 0.75 + 0.25 gives 0.75.
inline PreDiscardTelemetrySummary sample_telemetry() {
  PreDiscardTelemetrySummary t;
  t.dominance_ratio = 0.5f;
  t.discarded = 1;
  t.preserved = 3;
  t.survivor_energy = 0.75f;
  t.discarded_energy = 0.25f;
  t.dominant_weight = 0.5f;
  t.preserved_ratio = 0.75f;
  t.survivor_energy_ratio = 0.75f;
  t.repaired_negative = 1;
  t.repairs_total = 1;
  return t;
}

using Window = std::vector<TraceWindowEntry>;

// Index i holds variant i; every event has step 10 + i.
inline std::vector<ZSpaceTraceEvent> one_event_per_variant() {
  using E = ZSpaceTraceEvent;
  // One hint of each form, so that the events below carry a distribution as well as a window.
  const ConceptHintSnapshot dist{ConceptHintSnapshot::Distribution{{0.5f, 0.25f}}};
  const ConceptHintSnapshot window{ConceptHintSnapshot::Window{{{3, 0.5f}}}};
  LinguisticProfileSummary profile{"membrane", 1.5f, 2, "bright"};
  LinguisticChannelReportSummary report{0, 0.5f, "pure_native", std::nullopt, 1.0f, std::nullopt};
  // A new entry belongs at the index of its variant, with the matching step; inserting one
  // elsewhere shifts those after it.
  return {
      E::Projected{10, {2, 8}, {2, 8}},
      E::CoherenceMeasured{11, {0.5f, 0.5f}},
      E::Aggregated{12, {2, 8}, {0.25f, 0.75f}, sample_diagnostics()},
      E::PreDiscardApplied{13, {0.5f, 0.25f}, {1.0f, 0.0f}, sample_telemetry(), {0}, {1}},
      E::LanguageBridged{14, {0.5f}, dist, sample_narrative(), sample_pulse()},
      E::BackendConfigured{15, "fftw"},
      E::LinguisticProfileRegistered{16, profile},
      E::LinguisticProfilesCleared{17},
      E::SemanticWindowDerived{18, Window{{1, 0.5f}, {2, 0.25f}}, 5},
      E::SemanticDistributionDerived{19, {0.75f, 0.25f}, Window{{0, 1.0f}}},
      E::CanonicalConceptSelected{20, "grain_boundary", "beta"},
      E::MaxwellBridgeEmitted{21, "gamma", sample_pulse(), window, std::nullopt},
      E::LinguisticContourEmitted{22, {1.0f}, {0.5f, -0.5f, 0.25f, 2.0f}},
      E::ChannelsDescribed{23, {0.5f}, {report}},
      E::SemanticWindowFused{24, window},
      E::PsiTelemetryPublished{25, sample_pulse(), 3, true},
  };
}

}  // namespace qn::nn::testing
