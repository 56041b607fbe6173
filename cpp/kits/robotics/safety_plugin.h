// Safety plugins of the robotics runtime and the drift safety plugin: a step
// (fused frame, energy report, telemetry report) becomes a drift word with one
// frame signature per channel, scored by the drift safety evaluation; the
// review flags the channels whose hazard reaches their threshold and refuses
// the step when telemetry is failsafe, strict mode holds or a channel is
// flagged.
//
// Thread safety: plain values; review changes the plugin (it learns the
// channels it sees) and needs exclusive access.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kits/robotics/geometry.h"
#include "kits/robotics/sensor_fusion.h"
#include "kits/robotics/telemetry.h"
#include "kits/safety/drift.h"

namespace qn::robotics {

struct SafetyReview {
  safety::DriftSafetyReport report;
  std::vector<std::string> flagged_frames;  // ascending
  float hazard_total = 0.0f;
  bool refused = false;
};

class SafetyPlugin {
 public:
  virtual ~SafetyPlugin() = default;
  virtual SafetyReview review(const FusedFrame& frame, const EnergyReport& energy,
                              const TelemetryReport& telemetry) = 0;
};

class DriftSafetyPlugin final : public SafetyPlugin {
 public:
  static constexpr float kDefaultHazardCut = 0.8f;

  // A negative or NaN cut becomes 0.
  explicit DriftSafetyPlugin(std::string word_name = "Robotics", float hazard_cut = kDefaultHazardCut);

  // Inserts or replaces {0.05, 0.1, hazard} for the channel (hazard unclamped).
  void set_threshold(const std::string& channel, float hazard);
  float hazard_cut() const { return hazard_cut_; }
  // Stores max(cut, 0), a NaN storing 0; existing thresholds keep their hazard.
  void set_hazard_cut(float cut);

  const std::string& word_name() const { return word_name_; }
  const safety::DriftSafetyPolicy& policy() const { return policy_; }
  const safety::ChannelThresholds& thresholds() const { return thresholds_; }

  // Gives channels seen for the first time the current cut as their threshold.
  SafetyReview review(const FusedFrame& frame, const EnergyReport& energy,
                      const TelemetryReport& telemetry) override;

 private:
  std::string word_name_;
  safety::DriftSafetyPolicy policy_;
  safety::ChannelThresholds thresholds_;
  float hazard_cut_;
};

}  // namespace qn::robotics
