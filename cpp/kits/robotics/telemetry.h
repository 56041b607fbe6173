// The psi telemetry monitor: a short window of total desire energies, a
// stability score from their spread, and the checks of a frame and its energy
// report against the stability, energy and norm limits.
//
// A non-finite total energy, gravitational energy or channel length counts as
// beyond its limit (so NaN sensor data trips the failsafe), and a stability
// that is not a number (a non-finite energy in the window) reads 0.
//
// Thread safety: a plain value; observe needs exclusive access.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "kits/robotics/geometry.h"
#include "kits/robotics/sensor_fusion.h"

namespace qn::robotics {

struct TelemetryReport {
  std::vector<std::string> anomalies;  // sorted byte-wise, no repeats
  float energy = 0.0f;
  float stability = 0.0f;
  bool failsafe = false;
};

class PsiTelemetry {
 public:
  static constexpr std::size_t kDefaultWindow = 8;

  // A window of 0 is kept as 1; the three limits are not validated.
  explicit PsiTelemetry(std::size_t window = kDefaultWindow, float stability_threshold = 0.5f,
                        float failure_energy = 5.0f, float norm_limit = 10.0f, ZSpaceGeometry geometry = {});

  void set_geometry(ZSpaceGeometry geometry) { geometry_ = std::move(geometry); }
  // Advances the history by the report's total and checks the limits.
  TelemetryReport observe(const FusedFrame& frame, const EnergyReport& energy);

  std::size_t window_size() const { return window_size_; }
  float stability_threshold() const { return stability_threshold_; }
  float failure_energy() const { return failure_energy_; }
  float norm_limit() const { return norm_limit_; }
  const ZSpaceGeometry& geometry() const { return geometry_; }
  const std::deque<float>& history() const { return history_; }

 private:
  std::deque<float> history_;
  ZSpaceGeometry geometry_;
  std::size_t window_size_;
  float stability_threshold_;
  float failure_energy_;
  float norm_limit_;
};

}  // namespace qn::robotics
