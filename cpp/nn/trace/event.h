// Z-space trace events: the owned record of one stage of the coherence
// pipeline, as the trace recorder keeps it. An event holds only plain values
// (counts, floats, texts, lists and small summary records), so it can be
// stored, copied out, written as JSON and read back.
//
// The variants, their order (the variant index), their names and the names
// and order of their fields are part of the trace format. A field that the
// format calls `concept` is named `concept_label` (a text) or `concept_hint` (a
// concept-hint snapshot) here, since `concept` is a C++ keyword.
//
// Thread safety: plain values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "nn/coherence/records.h"
#include "nn/language/hints.h"
#include "theory/maxwell.h"

namespace qn::nn {

using TraceShape = std::pair<std::uint64_t, std::uint64_t>;  // (rows, cols)
using TraceWindowEntry = std::pair<std::uint64_t, float>;     // (index, weight)

struct MaxwellZPulseSummary {
  std::uint64_t blocks = 0;
  double mean = 0.0;
  double standard_error = 0.0;
  double z_score = 0.0;
  std::array<float, 3> band_energy{};  // above, here, beneath
  float z_bias = 0.0f;

  static MaxwellZPulseSummary from_pulse(const theory::MaxwellPulse& pulse);
  friend bool operator==(const MaxwellZPulseSummary&, const MaxwellZPulseSummary&) = default;
};

struct LinguisticContourSummary {
  float coherence_strength = 0.0f;
  float articulation_bias = 0.0f;
  float prosody_index = 0.0f;
  float timbre_spread = 0.0f;

  static LinguisticContourSummary from_contour(const LinguisticContour& contour);
  friend bool operator==(const LinguisticContourSummary&, const LinguisticContourSummary&) = default;
};

struct LinguisticProfileSummary {
  std::string concept_label;
  float emphasis = 0.0f;
  std::optional<std::uint64_t> harmonic_bias_len;  // absent without a list; an empty list gives 0
  std::optional<std::string> descriptor;

  static LinguisticProfileSummary from_profile(const LinguisticProfile& profile);
  friend bool operator==(const LinguisticProfileSummary&, const LinguisticProfileSummary&) = default;
};

struct PreDiscardTelemetrySummary {
  float dominance_ratio = 0.0f;
  float energy_floor = 0.0f;
  std::uint64_t discarded = 0;
  std::uint64_t preserved = 0;
  bool used_fallback = false;
  float survivor_energy = 0.0f;
  float discarded_energy = 0.0f;
  float dominant_weight = 0.0f;
  float preserved_ratio = 0.0f;        // preserved / max(preserved + discarded, 1), at most 1
  float survivor_energy_ratio = 0.0f;  // survivor / (survivor + discarded) in [0, 1]; 0 for a tiny total
  std::uint64_t repaired_non_finite = 0;
  std::uint64_t repaired_negative = 0;
  std::uint64_t repairs_total = 0;  // saturating sum of the two repair counts

  static PreDiscardTelemetrySummary from_telemetry(const PreDiscardTelemetry& telemetry);
  friend bool operator==(const PreDiscardTelemetrySummary&, const PreDiscardTelemetrySummary&) = default;
};

struct CoherenceDiagnosticsSummary {
  std::optional<std::uint64_t> dominant_channel;
  float mean_coherence = 0.0f;
  float energy_ratio = 0.0f;
  float entropy = 0.0f;
  float fractional_order = 0.0f;
  float z_bias = 0.0f;
  std::uint64_t preserved_channels = 0;  // strictly positive coherence values
  std::uint64_t discarded_channels = 0;  // the pre-discard telemetry's count, else 0
  std::uint64_t repaired_non_finite_weights = 0;
  std::uint64_t repaired_negative_weights = 0;
  std::uint64_t repaired_weights_total = 0;
  std::uint64_t pre_discard_repaired_non_finite = 0;
  std::uint64_t pre_discard_repaired_negative = 0;
  std::uint64_t pre_discard_repairs_total = 0;
  // "background", "symmetric_pulse", "cascade_imbalance" or "diffuse_drift".
  std::string label;

  static CoherenceDiagnosticsSummary from_diagnostics(const CoherenceDiagnostics& diagnostics);
  friend bool operator==(const CoherenceDiagnosticsSummary&, const CoherenceDiagnosticsSummary&) = default;
};

struct LinguisticChannelReportSummary {
  std::uint64_t channel = 0;
  float weight = 0.0f;
  std::string backend;
  std::optional<std::string> dominant_concept;
  float emphasis = 0.0f;
  std::optional<std::string> descriptor;

  static LinguisticChannelReportSummary from_report(const CoherenceChannelReport& report);
  friend bool operator==(const LinguisticChannelReportSummary&, const LinguisticChannelReportSummary&) = default;
};

// The owned form of a concept hint, keeping at most a limit of leading entries.
struct ConceptHintSnapshot {
  struct Distribution {
    std::vector<float> weights;
    friend bool operator==(const Distribution&, const Distribution&) = default;
  };
  struct Window {
    std::vector<TraceWindowEntry> entries;
    friend bool operator==(const Window&, const Window&) = default;
  };
  std::variant<Distribution, Window> value;

  // The same variant with the first min(length, limit) entries; a limit of 0
  // acts as 1.
  static ConceptHintSnapshot from_hint(const ConceptHint& hint, std::uint64_t limit);
  friend bool operator==(const ConceptHintSnapshot&, const ConceptHintSnapshot&) = default;
};

struct ZSpaceTraceEvent {
  struct Projected {
    std::uint64_t step = 0;
    TraceShape input_shape;
    TraceShape projected_shape;
    friend bool operator==(const Projected&, const Projected&) = default;
  };
  struct CoherenceMeasured {
    std::uint64_t step = 0;
    std::vector<float> coherence;
    friend bool operator==(const CoherenceMeasured&, const CoherenceMeasured&) = default;
  };
  struct Aggregated {
    std::uint64_t step = 0;
    TraceShape aggregated_shape;
    std::vector<float> coherence;
    CoherenceDiagnosticsSummary diagnostics;
    friend bool operator==(const Aggregated&, const Aggregated&) = default;
  };
  struct PreDiscardApplied {
    std::uint64_t step = 0;
    std::vector<float> original;
    std::vector<float> filtered;
    PreDiscardTelemetrySummary telemetry;
    std::vector<std::uint64_t> survivors;
    std::vector<std::uint64_t> discarded;
    friend bool operator==(const PreDiscardApplied&, const PreDiscardApplied&) = default;
  };
  struct LanguageBridged {
    std::uint64_t step = 0;
    std::vector<float> coherence;
    ConceptHintSnapshot concept_hint;
    std::optional<NarrativeHint> narrative;
    MaxwellZPulseSummary pulse;
    friend bool operator==(const LanguageBridged&, const LanguageBridged&) = default;
  };
  struct BackendConfigured {
    std::uint64_t step = 0;
    std::string backend;
    friend bool operator==(const BackendConfigured&, const BackendConfigured&) = default;
  };
  struct LinguisticProfileRegistered {
    std::uint64_t step = 0;
    LinguisticProfileSummary profile;
    friend bool operator==(const LinguisticProfileRegistered&, const LinguisticProfileRegistered&) = default;
  };
  struct LinguisticProfilesCleared {
    std::uint64_t step = 0;
    friend bool operator==(const LinguisticProfilesCleared&, const LinguisticProfilesCleared&) = default;
  };
  struct SemanticWindowDerived {
    std::uint64_t step = 0;
    std::vector<TraceWindowEntry> window;
    std::uint64_t tokens = 0;
    friend bool operator==(const SemanticWindowDerived&, const SemanticWindowDerived&) = default;
  };
  struct SemanticDistributionDerived {
    std::uint64_t step = 0;
    std::vector<float> distribution;
    std::vector<TraceWindowEntry> window;
    friend bool operator==(const SemanticDistributionDerived&, const SemanticDistributionDerived&) = default;
  };
  struct CanonicalConceptSelected {
    std::uint64_t step = 0;
    std::string concept_label;
    std::string channel;
    friend bool operator==(const CanonicalConceptSelected&, const CanonicalConceptSelected&) = default;
  };
  struct MaxwellBridgeEmitted {
    std::uint64_t step = 0;
    std::string channel;
    MaxwellZPulseSummary pulse;
    ConceptHintSnapshot hint;
    std::optional<NarrativeHint> narrative;
    friend bool operator==(const MaxwellBridgeEmitted&, const MaxwellBridgeEmitted&) = default;
  };
  struct LinguisticContourEmitted {
    std::uint64_t step = 0;
    std::vector<float> coherence;
    LinguisticContourSummary contour;
    friend bool operator==(const LinguisticContourEmitted&, const LinguisticContourEmitted&) = default;
  };
  struct ChannelsDescribed {
    std::uint64_t step = 0;
    std::vector<float> coherence;
    std::vector<LinguisticChannelReportSummary> reports;
    friend bool operator==(const ChannelsDescribed&, const ChannelsDescribed&) = default;
  };
  struct SemanticWindowFused {
    std::uint64_t step = 0;
    ConceptHintSnapshot concept_hint;
    friend bool operator==(const SemanticWindowFused&, const SemanticWindowFused&) = default;
  };
  struct PsiTelemetryPublished {
    std::uint64_t step = 0;
    MaxwellZPulseSummary pulse;
    std::uint64_t events = 0;
    bool reading_present = false;
    friend bool operator==(const PsiTelemetryPublished&, const PsiTelemetryPublished&) = default;
  };

  using Variant = std::variant<Projected, CoherenceMeasured, Aggregated, PreDiscardApplied, LanguageBridged,
                               BackendConfigured, LinguisticProfileRegistered, LinguisticProfilesCleared,
                               SemanticWindowDerived, SemanticDistributionDerived, CanonicalConceptSelected,
                               MaxwellBridgeEmitted, LinguisticContourEmitted, ChannelsDescribed, SemanticWindowFused,
                               PsiTelemetryPublished>;
  static constexpr std::size_t kVariants = std::variant_size_v<Variant>;

  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ZSpaceTraceEvent(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from a variant

  std::size_t index() const noexcept { return value.index(); }
  // The variant's name ("Projected" ... "PsiTelemetryPublished").
  std::string_view kind() const noexcept;
  std::uint64_t step() const noexcept;

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const ZSpaceTraceEvent&, const ZSpaceTraceEvent&) = default;
};

// The variant names in variant order; "" past the last.
std::string_view zspace_trace_kind_name(std::size_t index) noexcept;

}  // namespace qn::nn
