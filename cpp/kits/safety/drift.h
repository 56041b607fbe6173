// Drift safety scoring: a drift word (one frame signature per channel plus
// four word coefficients) scored against per-channel thresholds into hazards,
// safe radii, an existence load, the count of frames at or above their hazard
// threshold (chi) and the strict-mode verdict.
//
// Every map is ordered by name in ascending byte order. All arithmetic is f32;
// the evaluation is a pure function and cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace qn::safety {

struct FrameSignature {
  float instability_weight = 0.0f;  // in [0, 1]: blends the calm and unstable pairs
  float load = 0.0f;
  float reach = 0.0f;
  float floor_calm = 0.0f;
  float floor_unstable = 0.0f;
  float drive_calm = 0.0f;
  float drive_unstable = 0.0f;
  float radius_reach = 0.0f;
  float anomaly_weight = 0.0f;
};

struct DriftWord {
  std::string name;
  std::map<std::string, FrameSignature> frames;
  float definition_entropy = 0.0f;
  float timing_signal = 0.0f;
  float base_lambda = 0.0f;
  float beta = 0.0f;
};

struct ChannelThreshold {
  float norm_slack = 0.0f;
  float load_slack = 0.0f;
  float hazard = 0.0f;  // the hazard at which a frame counts
};
using ChannelThresholds = std::map<std::string, ChannelThreshold>;

struct DriftSafetyPolicy {
  std::optional<float> hazard_override;  // replaces every channel's hazard when present
  // Direction definitions by name; each becomes one direction signature.
  std::map<std::string, std::string> definitions;
  float min_safe_radius = 0.2f;
};

struct DriftSafetyReport {
  DriftWord word;
  std::map<std::string, float> frame_hazards;
  std::map<std::string, float> safe_radii;  // frames that have a threshold
  std::size_t frame_signatures = 0;
  std::size_t direction_signatures = 0;
  float existence_load = 0.0f;
  std::uint32_t chi = 0;
  bool strict_mode = false;
};

// The hazard a threshold counts from under `policy` (its override when present).
float threshold_hazard(const ChannelThreshold& threshold, const DriftSafetyPolicy& policy);

DriftSafetyReport evaluate_drift_safety(const DriftWord& word, const ChannelThresholds& thresholds,
                                        const DriftSafetyPolicy& policy);

}  // namespace qn::safety
