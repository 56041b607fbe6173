// Atlas routes: an ordered, optionally bounded list of atlas frames (oldest
// first) and what is derived from it: the route summary (loop support,
// collapse and z-signal trends, latest verdicts, latest notes, per-district
// and per-concept statistics), ranked beacons, a perspective on one district,
// flux figures and concept mention totals. Plain values; nothing here fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/atlas.h"

namespace qn::telemetry {

struct AtlasFocusMetric {
  std::string name;
  std::uint64_t coverage = 0;  // finite values seen
  float mean = 0.0f;
  float latest = 0.0f;
  float delta = 0.0f;
  float momentum = 0.0f;
  float std_dev = 0.0f;
};

struct AtlasDistrictSummary {
  std::string name;
  std::vector<AtlasFocusMetric> focus;  // at most 8
  std::uint64_t coverage = 0;           // frames with a finite district mean
  float mean = 0.0f;
  float latest = 0.0f;
  float min = 0.0f;
  float max = 0.0f;
  float delta = 0.0f;
  float std_dev = 0.0f;
};

struct AtlasConceptPulse {
  std::string term;
  std::optional<std::string> last_rationale;
  std::uint64_t mentions = 0;
  ConceptSense sense = ConceptSense::GeneralDiscourse;
};

enum class AtlasTrend : std::uint8_t { Rising, Falling, Steady };
// "rising", "falling", "steady".
std::string_view atlas_trend_name(AtlasTrend trend);

struct AtlasBeacon {
  std::string district;
  std::string metric;
  std::string narrative;
  std::uint64_t coverage = 0;
  float mean = 0.0f;
  float latest = 0.0f;
  float delta = 0.0f;
  float momentum = 0.0f;
  float volatility = 0.0f;
  float intensity = 0.0f;
  AtlasTrend trend = AtlasTrend::Steady;
};

struct AtlasPerspective {
  std::string district;
  std::vector<AtlasFocusMetric> focus;
  std::string guidance;
  std::uint64_t coverage = 0;
  float mean = 0.0f;
  float latest = 0.0f;
  float delta = 0.0f;
  float momentum = 0.0f;
  float volatility = 0.0f;
  float stability = 0.0f;
};

struct AtlasRouteFlux {
  std::uint64_t frames = 0;
  float loop_range = 0.0f;
  float loop_std = 0.0f;
  float collapse_drift = 0.0f;
  float z_signal_drift = 0.0f;
  float note_density = 0.0f;
  float concept_density = 0.0f;
};

struct ConceptMentionStats {
  std::uint64_t distinct_terms = 0;
  std::map<ConceptSense, std::uint32_t> by_sense;
  std::map<std::string, std::uint32_t> by_term;
  std::uint32_t total = 0;  // saturating
};

struct AtlasRouteSummary {
  std::vector<std::string> latest_notes;  // at most 16, oldest first
  std::vector<AtlasDistrictSummary> districts;
  std::vector<AtlasConceptPulse> concept_pulses;
  std::optional<std::string> maintainer_diagnostic;
  std::optional<std::string> script_hint;
  std::optional<float> loop_trend;
  std::optional<float> latest_collapse_total;
  std::optional<float> collapse_trend;
  std::optional<float> latest_z_signal;
  std::optional<float> z_signal_trend;
  std::optional<float> suggested_max_scale;
  std::optional<float> suggested_pressure;
  std::uint64_t frames = 0;
  std::uint64_t total_notes = 0;
  float latest_timestamp = 0.0f;
  float mean_loop_support = 0.0f;
  float loop_std = 0.0f;
  float loop_min = 0.0f;
  float loop_max = 0.0f;
  float loop_total = 0.0f;
  std::optional<MaintainerStatus> maintainer_status;

  // Ranked highlights of moving focus metrics; a limit of 0 keeps all.
  std::vector<AtlasBeacon> beacons(std::size_t limit) const;
  // The district named exactly `district`; non-empty prefixes filter its
  // focus (the whole focus stays when none matches).
  std::optional<AtlasPerspective> perspective_for(std::string_view district,
                                                  const std::vector<std::string>& focus_prefixes = {}) const;
  // Nothing for a summary of no frames.
  std::optional<AtlasRouteFlux> flux() const;
  ConceptMentionStats concept_mentions() const;
};

class AtlasRoute {
 public:
  // Drops a frame whose timestamp is not greater than 0; otherwise appends it
  // and, for a bound above 0, removes the oldest frames beyond the bound.
  void push_bounded(AtlasFrame frame, std::size_t bound);
  std::size_t len() const { return frames_.size(); }
  bool is_empty() const { return frames_.empty(); }
  std::optional<float> latest_timestamp() const;
  const std::vector<AtlasFrame>& frames() const { return frames_; }

  // Reports the op "atlas_route_summary" on every call.
  AtlasRouteSummary summary() const;

 private:
  std::vector<AtlasFrame> frames_;  // oldest first
};

}  // namespace qn::telemetry
