/*
 * Translates a step's energy, telemetry and channel lengths into drift frame signatures and turns
 * the evaluated hazards into a verdict. Thresholds persist between reviews: a channel gets one
 * when first seen unless one was set beforehand, and this happens before the evaluation reads
 * them. Flagging then compares each hazard with the threshold of its channel.
 */
#include "kits/robotics/safety_plugin.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace qn::robotics {

namespace {

constexpr float kNormSlack = 0.05f;
constexpr float kLoadSlack = 0.1f;

// NaN fails the comparison and so becomes 0.
float non_negative(float value) { return value > 0.0f ? value : 0.0f; }

// Anomalies that weigh on a channel: the four global words, and the stale
// marks whose name begins with the channel's (so "stale:arm2" counts for "arm").
float channel_anomalies(const std::vector<std::string>& anomalies, const std::string& channel) {
  float n = 0.0f;
  for (const std::string& word : anomalies) {
    const std::string_view w = word;
    const bool global =
        w == "instability" || w == "norm_overflow" || w == "energy_overflow" || w == "gravity_overflow";
    // The prefix test runs first, so taking the text after its six characters stays within the
    // word.
    const bool stale = w.starts_with("stale:") && w.substr(6).starts_with(channel);
    if (global || stale) n += 1.0f;
  }
  return n;
}

// Magnitude only: gravity potentials may be negative, and a channel without an entry counts as 0.
float abs_entry(const std::unordered_map<std::string, float>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? 0.0f : std::fabs(it->second);
}

}  // namespace

DriftSafetyPlugin::DriftSafetyPlugin(std::string word_name, float hazard_cut)
    : word_name_(std::move(word_name)), hazard_cut_(non_negative(hazard_cut)) {}

void DriftSafetyPlugin::set_threshold(const std::string& channel, float hazard) {
  // Overrides a threshold the plugin learned by itself as well as one set earlier.
  thresholds_.insert_or_assign(channel, safety::ChannelThreshold{kNormSlack, kLoadSlack, hazard});
}

void DriftSafetyPlugin::set_hazard_cut(float cut) { hazard_cut_ = non_negative(cut); }

SafetyReview DriftSafetyPlugin::review(const FusedFrame& frame, const EnergyReport& energy,
                                       const TelemetryReport& telemetry) {
  const float n = static_cast<float>(telemetry.anomalies.size());
  safety::DriftWord word;
  word.name = word_name_;
  word.definition_entropy = n + 1.0f;
  word.timing_signal = n + 1.0f;
  word.base_lambda = 1.0f;
  // Keeps beta between 1 and 3: a total of -0.5 gives 1.5, and a total of 5 gives 3.
  word.beta = std::fmin(std::fabs(energy.total), 2.0f) + 1.0f;

  const float F = telemetry.failsafe ? 1.0f : 0.0f;
  // Instability is the complement of stability, held in [0, 1]: stability 0.75 gives 0.25.
  const float o = std::clamp(1.0f - telemetry.stability, 0.0f, 1.0f);
  for (const auto& [channel, values] : frame.coordinates) {
    // Leaves an existing threshold alone, so a later change of the cut reaches only channels not
    // seen or set before.
    thresholds_.try_emplace(channel, safety::ChannelThreshold{kNormSlack, kLoadSlack, hazard_cut_});
    const float D = abs_entry(energy.per_channel, channel);
    const float G = abs_entry(energy.gravitational_per_channel, channel);
    // This is the plain Euclidean length, not the one measured by the configured geometry.
    const float r = frame.norm(channel).value_or(0.0f);
    const float N = channel_anomalies(telemetry.anomalies, channel);
    safety::FrameSignature s;
    s.instability_weight = o;
    // With D = 0.5, G = 0.25, N = 1, F = 0, r = 2 and o = 0.25, the load is 2.75, the reach 4, the
    // unstable floor -1.75, the calm drive 2.5 and the unstable drive 3.125.
    s.load = D + 1.0f + G + N + F;
    s.reach = r + 1.0f + N;
    s.floor_calm = -(D + F);
    s.floor_unstable = -(G + D + N + F);
    s.drive_calm = D + 1.0f + N + F;
    s.drive_unstable = (1.0f + o) * s.drive_calm;
    s.radius_reach = s.reach + F;
    s.anomaly_weight = 1.0f + N;
    word.frames.emplace(channel, s);
  }

  SafetyReview review;
  review.report = safety::evaluate_drift_safety(word, thresholds_, policy_);
  for (const auto& [channel, hazard] : review.report.frame_hazards) {
    review.hazard_total += hazard;
    auto th = thresholds_.find(channel);
    // Reaching the threshold exactly already flags the channel. A hazard without a threshold
    // counts towards the total only.
    if (th != thresholds_.end() && hazard >= safety::threshold_hazard(th->second, policy_))
      review.flagged_frames.push_back(channel);
  }
  // Any one of the three conditions is enough to refuse.
  review.refused = telemetry.failsafe || review.report.strict_mode || !review.flagged_frames.empty();
  return review;
}

}  // namespace qn::robotics
