// The heat map of one psi branch: locking strength over a grid of couplings
// (rows) and drive frequencies (columns) with its Arnold tongues, its
// statistical summary and the three views a run derives from it (psi reading,
// Z pulse, atlas fragment with the "psi.synchro.*" metrics).
//
// Thread safety: plain values; every operation reads the record only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/atlas.h"
#include "telemetry/hub_records.h"
#include "telemetry/psi.h"

namespace qn::nn::psi {

struct ArnoldTonguePeak {
  std::int64_t ratio_p = 0;
  std::int64_t ratio_q = 1;
  double rotation = 0.0;  // rotation number at the peak cell
  double lam = 0.0;
  double wd = 0.0;
  double strength = 0.0;  // sum over every cell locked to this ratio
  double peak_strength = 0.0;
  double error = 0.0;  // |rotation - p/q| at the peak cell
  friend bool operator==(const ArnoldTonguePeak&, const ArnoldTonguePeak&) = default;
};

struct HeatmapAnalytics {
  double total_energy = 0.0;
  double leading_sum = 0.0;
  double central_sum = 0.0;
  double trailing_sum = 0.0;
  double dominant_lam = 0.0;
  double dominant_wd = 0.0;
  double peak_value = 0.0;
  float leading_norm = 0.0f;
  float central_norm = 0.0f;
  float trailing_norm = 0.0f;
  float peak_ratio = 0.0f;
  float radius = 0.0f;
  float log_radius = 0.0f;
  float bias = 0.0f;
  float drift = 0.0f;
  float quality = 0.0f;
  float stderr_ = 0.0f;  // "stderr" is a macro
  float entropy = 0.0f;
};

struct HeatmapResult {
  std::string branch_id;
  std::vector<double> lam_grid;
  std::vector<double> wd_grid;
  std::vector<std::vector<double>> matrix;  // lam_grid rows x wd_grid columns
  std::vector<ArnoldTonguePeak> tongues;    // strongest peak first
  double gamma = 0.0;
  double kappa_hat = 0.0;

  // The summary, or nothing when the matrix is empty or holds no positive
  // finite energy. Emits the "psi_heatmap_distribution" op and metadata events.
  std::optional<HeatmapAnalytics> analyse() const;
  // The tongue with the largest cleaned peak strength (the later one on ties).
  const ArnoldTonguePeak* dominant_tongue() const;
  std::optional<telemetry::PsiReading> to_psi_reading(std::uint64_t step) const;
  // Always a pulse of the custom source "psi"; only source and ts are set when
  // the analysis gives nothing.
  telemetry::ZPulse to_zpulse(std::uint64_t ts) const;
  std::optional<telemetry::AtlasFragment> to_atlas_fragment(std::optional<float> timestamp) const;

  friend bool operator==(const HeatmapResult&, const HeatmapResult&) = default;
};

// A non-finite value counts as 0, a finite one as max(value, 0).
double clean_energy(double value);
// Appends {name, value, district "psi"} when value is finite.
void push_psi_metric(telemetry::AtlasFragment& fragment, std::string_view name, float value);


}  // namespace qn::nn::psi
