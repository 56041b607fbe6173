// The atlas: fragments (partial updates of named metrics, notes, concepts and
// scalar readings) merged into frames (the consolidated state at one moment),
// and the grouping of a frame's metrics into districts. Plain values without
// locking; no operation fails, bad input is dropped at the member it concerns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::telemetry {

// Smallest timestamp of a merged frame (the f32 machine epsilon).
inline constexpr float kAtlasMinTimestamp = 1.1920929e-7f;

struct ChronoSummary {
  std::uint64_t frames = 0;
  float duration = 0.0f;
  float latest_timestamp = 0.0f;
  float mean_drift = 0.0f;
  float mean_abs_drift = 0.0f;
  float drift_std = 0.0f;
  float mean_energy = 0.0f;
  float energy_std = 0.0f;
  float mean_decay = 0.0f;
  float min_energy = 0.0f;
  float max_energy = 0.0f;
};

struct HarmonicPeak {
  float frequency = 0.0f;
  float magnitude = 0.0f;
  float phase = 0.0f;
};

struct ChronoHarmonics {
  std::vector<float> drift_power;
  std::vector<float> energy_power;
  std::optional<HarmonicPeak> dominant_drift;
  std::optional<HarmonicPeak> dominant_energy;
  std::uint64_t frames = 0;
  float duration = 0.0f;
  float sample_rate = 0.0f;
  float nyquist = 0.0f;
};

enum class MaintainerStatus : std::uint8_t { Stable = 0, Dormant = 1, Clamp = 2, Rewrite = 3 };
std::string_view maintainer_status_name(MaintainerStatus status);

enum class ConceptSense : std::uint8_t {
  MavrelGiven = 0,
  PellornSubjectivity = 1,
  HurnelKnowledge = 2,
  DorvaneHard = 3,
  VastrelIit = 4,
  GeneralDiscourse = 5,
};
// The glossary key ("qualia.mavrel_given", ...) and description of a sense.
std::string_view concept_sense_key(ConceptSense sense);
std::string_view concept_sense_description(ConceptSense sense);

struct AtlasConcept {
  std::string term;
  std::optional<std::string> rationale;
  ConceptSense sense = ConceptSense::GeneralDiscourse;
};

struct AtlasMetric {
  std::string name;
  std::optional<std::string> district;  // absent: inferred from the name
  float value = 0.0f;
};

// Leading and trailing Unicode white space removed; nothing when the input is
// absent or nothing remains.
std::optional<std::string> normalize_atlas_text(std::optional<std::string_view> text);

struct AtlasFragment {
  std::optional<ChronoSummary> chrono_summary;
  std::vector<AtlasMetric> metrics;
  std::vector<std::string> notes;
  std::vector<AtlasConcept> concepts;
  std::optional<ChronoHarmonics> chrono_harmonics;
  std::optional<std::string> script_hint;
  std::optional<std::string> maintainer_diagnostic;
  std::optional<float> timestamp;
  std::optional<float> loop_support;
  std::optional<float> collapse_total;
  std::optional<float> z_signal;
  std::optional<float> suggested_max_scale;
  std::optional<float> suggested_pressure;
  std::optional<MaintainerStatus> maintainer_status;

  // True when every optional member is absent and every list empty.
  bool is_empty() const;
  // Appends the metric only when the value is finite.
  void push_metric(std::string_view name, float value);
  void push_metric(std::string_view name, float value, std::optional<std::string_view> district);
  // Appends the normalised note when something remains.
  void push_note(std::string_view note);
};

struct AtlasDistrict {
  std::string name;
  std::vector<AtlasMetric> metrics;  // in frame order
  float mean = 0.0f;
  float span = 0.0f;  // max - min; 0 for a single metric
};

struct AtlasFrame {
  std::optional<ChronoSummary> chrono_summary;
  std::vector<AtlasMetric> metrics;
  std::vector<std::string> notes;  // distinct, most recently mentioned last
  std::vector<AtlasConcept> concepts;
  std::optional<ChronoHarmonics> chrono_harmonics;
  std::optional<std::string> script_hint;
  std::optional<std::string> maintainer_diagnostic;
  std::optional<float> collapse_total;
  std::optional<float> z_signal;
  std::optional<float> suggested_max_scale;
  std::optional<float> suggested_pressure;
  float timestamp = 0.0f;
  float loop_support = 0.0f;
  std::optional<MaintainerStatus> maintainer_status;

  // A frame keeps at most this many notes, the most recently mentioned ones.
  static constexpr std::size_t kMaxNotes = 256;

  // Nothing for an empty fragment; otherwise the fragment merged into an
  // empty frame.
  static std::optional<AtlasFrame> from_fragment(AtlasFragment fragment);
  void merge(AtlasFragment fragment);

  // The first metric named exactly `name`, any district.
  std::optional<float> metric_value(std::string_view name) const;
  // Metrics whose name starts with `prefix`, by name in byte order (stable).
  std::vector<AtlasMetric> metrics_with_prefix(std::string_view prefix) const;
  // Groups by explicit district or inferred one, ordered by district text.
  std::vector<AtlasDistrict> districts() const;
};

// "Surface", "Substrate", "Concourse" or "Unknown" by the name's root token.
std::string infer_district(std::string_view name);
// The first non-empty token of the trimmed name split at ". / - : _", case
// kept; empty when there is none.
std::string metric_root_token(std::string_view name);

}  // namespace qn::telemetry
