/*
 * Scores a drift word in one pass over its frames. Each frame's blended drive and its excess over
 * the floor feed a hazard and the running existence load; a threshold of the same name adds a safe
 * radius and may raise chi. The strict-mode verdict comes after the loop because it needs the
 * final totals and the smallest radius.
 */
#include "kits/safety/drift.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qn::safety {

namespace {

struct FrameTerms {
  float drive;
  float q;
};

// Blends each pair linearly: weight 0.25 with drives 1 and 3 gives 1.5. With base_lambda 2, reach
// 1 and a blended floor of 1, q is 2 * 1.5 * 1 - 1 = 2.
FrameTerms frame_terms(const FrameSignature& s, const DriftWord& word) {
  const float i = s.instability_weight;
  const float drive = (1.0f - i) * s.drive_calm + i * s.drive_unstable;
  const float floor = (1.0f - i) * s.floor_calm + i * s.floor_unstable;
  // fmax: a NaN difference gives 0, as the larger-of rule of the scoring asks.
  const float q = std::fmax((word.base_lambda * drive) * s.reach - floor, 0.0f);
  return {drive, q};
}

}  // namespace

float threshold_hazard(const ChannelThreshold& threshold, const DriftSafetyPolicy& policy) {
  return policy.hazard_override.value_or(threshold.hazard);
}

DriftSafetyReport evaluate_drift_safety(const DriftWord& word, const ChannelThresholds& thresholds,
                                        const DriftSafetyPolicy& policy) {
  DriftSafetyReport report;
  report.word = word;
  const float coupling = word.beta * word.definition_entropy;
  float min_radius = std::numeric_limits<float>::infinity();

  for (const auto& [name, s] : word.frames) {
    const FrameTerms t = frame_terms(s, word);
    const float i = s.instability_weight;
    float hazard = 0.0f;
    // Skipping a zero q also keeps an infinite load from making the hazard 0 * inf = NaN.
    if (t.q != 0.0f) {
      const float exponent =
          std::clamp(i * coupling * std::fmax(s.anomaly_weight * word.timing_signal, 0.0f), -30.0f, 30.0f);
      hazard = t.q * (s.load * std::exp(exponent));
      // The load grows linearly with the coupling and ignores the anomaly and timing terms of the
      // hazard.
      report.existence_load += t.q * s.load * (i * coupling + 1.0f);
    }
    report.frame_hazards.emplace(name, hazard);

    auto th = thresholds.find(name);
    // Without a threshold the frame still counts in the hazards and the existence load.
    if (th == thresholds.end()) continue;
    // The small floors keep both divisors positive. A norm slack of 0.2 and a radius reach of 2
    // give 0.8 / 2 = 0.4.
    const float l = (1.0f - th->second.norm_slack) / std::fmax(s.radius_reach, 1e-6f);
    const float h = th->second.load_slack / std::fmax(s.reach * t.drive, 1e-9f);
    const float radius = std::fmin(l, h);  // a NaN operand yields the other
    report.safe_radii.emplace(name, radius);
    if (radius < min_radius) min_radius = radius;  // NaN never lowers it
    if (hazard >= threshold_hazard(th->second, policy)) ++report.chi;
  }

  report.frame_signatures = word.frames.size();
  report.direction_signatures = policy.definitions.size();
  // With no matching threshold min_radius stays infinite, so a finite policy minimum cannot
  // trigger strict mode.
  report.strict_mode = report.chi >= 4 || policy.min_safe_radius >= min_radius || report.existence_load >= 1.0f;
  return report;
}

}  // namespace qn::safety
