// The records the telemetry hub stores (soft-logic feedback, psychoid
// reading, loop and collapse reports, desire step) and, for each, the builder
// of the atlas fragment the hub merges when the record is published.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "telemetry/atlas.h"
#include "telemetry/psi.h"

namespace qn::telemetry {

// The origin of a Z pulse or of a soft-logic attribution.
struct ZSource {
  enum class Kind : std::uint8_t { Microlocal, Maxwell, Graph, Desire, GW, RealGrad, Other };
  Kind kind = Kind::Other;
  std::string other_name;  // only for Other

  static ZSource of(Kind kind) { return ZSource{kind, {}}; }
  static ZSource other(std::string name) { return ZSource{Kind::Other, std::move(name)}; }
  friend bool operator==(const ZSource&, const ZSource&) = default;
};

// "microlocal", ..., "realgrad"; Other: its name as given.
std::string zsource_name(const ZSource& source);
// As in metric names: Other becomes "other." and the ASCII-lowercased name.
std::string zsource_metric_name(const ZSource& source);

// The Z pulse record the telemetry side exchanges: where it came from, when,
// an optional (radius, log radius) scale and its band-energy summary
// (above, here, beneath).
struct ZPulse {
  ZSource source;
  std::uint64_t ts = 0;
  std::optional<std::pair<float, float>> scale;
  float tempo = 0.0f;
  std::array<float, 3> band_energy{};
  float density_fluctuation = 0.0f;
  float drift = 0.0f;
  float z_bias = 0.0f;
  std::array<float, 3> support{};
  float quality = 0.0f;
  float stderr_ = 0.0f;  // the pulse's standard error ("stderr" is a macro)
  float latency_ms = 0.0f;
  friend bool operator==(const ZPulse&, const ZPulse&) = default;
};

// One elliptic sample of the soft-logic step (orientation, radii, sheet and
// curvature values). Matrices are stored row by row.
struct SoftlogicEllipticSample {
  std::array<float, 4> quaternion{};
  float curvature_radius = 0.0f;
  float geodesic_radius = 0.0f;
  float normalized_radius = 0.0f;
  float spin_alignment = 0.0f;
  std::uint32_t sheet_index = 0;
  float sheet_position = 0.0f;
  float normal_bias = 0.0f;
  std::uint32_t sheet_count = 0;
  std::uint32_t topological_sector = 0;
  std::uint32_t homology_index = 0;
  std::array<float, 3> rotor_field{};
  std::array<float, 3> flow_vector{};
  std::array<std::array<float, 3>, 3> curvature_tensor{};
  float resonance_heat = 0.0f;
  float noise_density = 0.0f;
  std::array<std::array<float, 3>, 3> rotation{};
};

struct SoftlogicAttribution {
  ZSource source;
  float value = 0.0f;
};

// The record the trainer's soft-logic step publishes once per step.
struct SoftlogicZFeedback {
  std::vector<std::string> events;
  std::vector<SoftlogicAttribution> attributions;
  std::optional<std::pair<float, float>> scale;  // physical, log
  std::optional<SoftlogicEllipticSample> elliptic;
  float psi_total = 0.0f;
  float weighted_loss = 0.0f;
  std::array<float, 3> band_energy{};  // above, here, beneath
  float drift = 0.0f;
  float z_signal = 0.0f;

  // True when some event equals `tag` byte for byte.
  bool has_event(std::string_view tag) const;
};

struct PsychoidDreamExport {
  std::string diary;
  std::vector<std::string> symbols;
  std::uint64_t step = 0;
};
struct PsychoidDreamPass {
  std::uint64_t step = 0;
  float cti = 0.0f;
};
using PsychoidEvent = std::variant<PsychoidDreamExport, PsychoidDreamPass>;

// The psychoid feature codes in feature order.
inline constexpr std::string_view kPsychoidFeatureCodes[] = {"D",  "S",   "C",  "K",  "H", "RR",
                                                             "RRI", "NU", "TD", "SE", "AX"};

struct PsychoidReading {
  std::map<std::string, float> raw;  // by feature code
  std::map<std::string, float> z;
  std::uint64_t step = 0;
  float cti = 0.0f;
  std::vector<PsychoidEvent> events;
};

struct LoopSignal {
  ChronoSummary chrono_summary;
  std::optional<ChronoHarmonics> chrono_harmonics;
  std::vector<std::string> entries;  // copied, never read here
  std::optional<std::string> text;
};

struct LoopReport {
  LoopSignal signal;
  std::optional<std::string> source;
  std::optional<std::string> script_hint;
  std::optional<float> collapse_total;
  std::optional<float> z_bias;
  float timestamp = 0.0f;
  float loop_support = 0.0f;

  // Present when `flag` is 1 and `value` finite, absent otherwise.
  LoopReport with_z_bias(std::uint32_t flag, float value) &&;
  LoopReport with_collapse_total(std::uint32_t flag, float value) &&;
  LoopReport with_script_hint(std::optional<std::string> hint) &&;
};

struct CollapseNone {};
struct CollapseCommandCollapse {
  float grad_scale = 0.0f;
  std::optional<float> max_norm;
  std::optional<float> lr_decay;
  bool due_to_trend = false;
  bool due_to_deviation = false;
};
struct CollapseCommandBloom {
  float lr_mul = 0.0f;
  bool due_to_trend = false;
  bool due_to_deviation = false;
};
using CollapseCommand = std::variant<CollapseNone, CollapseCommandCollapse, CollapseCommandBloom>;

// "none", "collapse(scale=0.500,max_norm=1.000,trend)", "bloom(lr_mul=...)".
std::string collapse_command_text(const CollapseCommand& command);

struct CollapseReport {
  std::optional<LoopSignal> signal;
  CollapseCommand command;
  std::uint64_t step = 0;
  float total = 0.0f;
};

enum class DesirePhase : std::uint8_t { Observation = 0, Injection = 1, Integration = 2 };
std::string_view desire_phase_name(DesirePhase phase);

struct DesireTrigger {
  std::uint64_t samples = 0;
  float mean_penalty = 0.0f;
  float mean_entropy = 0.0f;
  float temperature = 0.0f;
};

struct DesireAvoidance {
  std::vector<std::uint32_t> tokens;
  std::vector<float> scores;
};

struct DesireWeights {
  float alpha = 0.0f;
  float beta = 0.0f;
  float gamma = 0.0f;
  float lambda = 0.0f;
};

struct DesireStepTelemetry {
  std::optional<DesireTrigger> trigger;
  std::vector<PsiEvent> psi_events;
  std::optional<DesireAvoidance> avoidance;
  std::optional<SoftlogicZFeedback> z_feedback;
  std::optional<float> psi_total;
  std::chrono::system_clock::time_point wall_time{};
  PsiBreakdown psi_breakdown;
  DesireWeights weights;
  float entropy = 0.0f;
  float temperature = 0.0f;
  float hypergrad_penalty = 0.0f;
  float avoidance_energy = 0.0f;
  float logit_energy = 0.0f;
  float alpha = 0.0f;
  float beta = 0.0f;
  float gamma = 0.0f;
  float lambda = 0.0f;
  bool trigger_emitted = false;
  DesirePhase phase = DesirePhase::Observation;
};

// Reusable metric families (the desire step reuses them under its prefixes).
void push_psi_component_metrics(AtlasFragment& fragment, std::string_view prefix, const PsiBreakdown& breakdown);
// The largest event step, nothing for no events.
std::optional<std::uint64_t> push_psi_event_metrics(AtlasFragment& fragment, std::string_view prefix,
                                                    const std::vector<PsiEvent>& events);
void push_softlogic_metrics(AtlasFragment& fragment, std::string_view prefix, const SoftlogicZFeedback& feedback);

AtlasFragment psi_reading_fragment(const PsiReading& reading);
AtlasFragment psi_events_fragment(const std::vector<PsiEvent>& events);
AtlasFragment softlogic_fragment(const SoftlogicZFeedback& feedback);
AtlasFragment psychoid_fragment(const PsychoidReading& reading);
AtlasFragment collapse_fragment(const CollapseReport& report);
AtlasFragment loop_fragment(const LoopReport& report);
AtlasFragment desire_fragment(const DesireStepTelemetry& step);

}  // namespace qn::telemetry
