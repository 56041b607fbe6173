// The stage reports of the coherence sequencer and the plugin interface that
// receives them. The sixteen kinds share their order and names with the trace
// events that record them; a forward pass reports Projected, CoherenceMeasured,
// PreDiscardApplied (with a pre-discard policy) and Aggregated, and the other
// kinds are reported by the language bridges.
//
// Thread safety: stages are plain values (tensors share their storage);
// plugins are shared between threads and must be safe to call concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nn/coherence/records.h"
#include "nn/language/hints.h"
#include "telemetry/psi.h"
#include "tensor/error.h"
#include "tensor/tensor.h"
#include "theory/maxwell.h"

namespace qn::nn {

struct ZSpaceSequencerStage {
  struct Projected {
    tensor::Tensor input;
    tensor::Tensor projected;
  };
  struct CoherenceMeasured {
    std::vector<float> coherence;  // as measured
    tensor::Tensor projected;
  };
  struct Aggregated {
    tensor::Tensor aggregated;
    std::vector<float> coherence;
    CoherenceDiagnostics diagnostics;
  };
  struct PreDiscardApplied {
    std::vector<float> before;
    std::vector<float> after;
    PreDiscardTelemetry telemetry;
    std::vector<std::uint64_t> survivors;
    std::vector<std::uint64_t> discarded;
  };
  struct LanguageBridged {
    std::optional<NarrativeHint> narrative;
    std::vector<float> coherence;
    ConceptHint concept_hint;
    theory::MaxwellPulse pulse;
  };
  struct BackendConfigured {
    CoherenceBackend backend;
  };
  struct LinguisticProfileRegistered {
    LinguisticProfile profile;
  };
  struct LinguisticProfilesCleared {};
  struct SemanticWindowDerived {
    std::uint64_t tokens = 0;
    std::vector<std::pair<std::uint64_t, float>> window;
  };
  struct SemanticDistributionDerived {
    std::vector<std::pair<std::uint64_t, float>> window;
    std::vector<float> distribution;
  };
  struct CanonicalConceptSelected {
    std::string channel;
    CanonicalConcept canonical_concept;
  };
  struct MaxwellBridgeEmitted {
    std::optional<NarrativeHint> narrative;
    std::string channel;
    theory::MaxwellPulse pulse;
    ConceptHint concept_hint;
  };
  struct LinguisticContourEmitted {
    std::vector<float> coherence;
    LinguisticContour contour;
  };
  struct ChannelsDescribed {
    std::vector<float> coherence;
    std::vector<CoherenceChannelReport> reports;
  };
  struct SemanticWindowFused {
    ConceptHint concept_hint;
  };
  struct PsiTelemetryPublished {
    std::optional<telemetry::PsiReading> reading;
    theory::MaxwellPulse pulse;
    std::uint64_t events = 0;
  };

  using Variant = std::variant<Projected, CoherenceMeasured, Aggregated, PreDiscardApplied, LanguageBridged,
                               BackendConfigured, LinguisticProfileRegistered, LinguisticProfilesCleared,
                               SemanticWindowDerived, SemanticDistributionDerived, CanonicalConceptSelected,
                               MaxwellBridgeEmitted, LinguisticContourEmitted, ChannelsDescribed, SemanticWindowFused,
                               PsiTelemetryPublished>;
  Variant value;
};

// A sequencer plugin: each plugin receives its own copy of every stage, in
// installation order, on the sequencer's thread; an error stops the pass.
class ZSpaceSequencerPlugin {
 public:
  virtual ~ZSpaceSequencerPlugin() = default;
  virtual std::string name() const = 0;
  virtual tensor::Status on_stage(ZSpaceSequencerStage stage) = 0;
};

}  // namespace qn::nn
