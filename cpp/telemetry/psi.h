// The psi meter: per-step training measurements turned into exponentially
// smoothed components, a weighted total and threshold-crossing events, plus
// the parsing of component lists and the configurations the trainer builds.
// Plain values; the meter is owned and used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>


namespace qn::telemetry {

// A set of component flags. Maps keyed by it order entries by bit value, so
// single-bit keys come out in component bit order.
struct PsiComponent {
  std::uint32_t bits = 0;

  static constexpr std::uint32_t LOSS = 1;
  static constexpr std::uint32_t GRAD_NORM = 2;
  static constexpr std::uint32_t UPDATE_RATIO = 4;
  static constexpr std::uint32_t ACT_DRIFT = 8;
  static constexpr std::uint32_t ATTN_ENTROPY = 16;
  static constexpr std::uint32_t BAND_ENERGY = 32;
  static constexpr std::uint32_t POSITIVE_CURVATURE = 64;
  static constexpr std::uint32_t kNamed = 127;
  static constexpr std::uint32_t kDefault = 79;

  constexpr bool contains(std::uint32_t bit) const { return (bits & bit) == bit && bit != 0; }
  // The display name of a single named bit, else "unknown".
  std::string display() const;
  // "PsiComponent(LOSS | GRAD_NORM)", "PsiComponent(0x0)", "PsiComponent(LOSS | 0x80)".
  std::string debug() const;

  friend constexpr bool operator==(PsiComponent a, PsiComponent b) { return a.bits == b.bits; }
  friend constexpr bool operator<(PsiComponent a, PsiComponent b) { return a.bits < b.bits; }
};

using PsiBreakdown = std::map<PsiComponent, float>;

// The seven named bits in bit order.
inline constexpr std::uint32_t kPsiComponentBits[] = {1, 2, 4, 8, 16, 32, 64};

struct PsiInput {
  float loss = 0.0f;
  float grad_norm = 0.0f;
  float update_ratio = 0.0f;
  float act_drift = 0.0f;
  float attn_entropy = 0.0f;
  float band_energy = 0.0f;
  float positive_curvature = 0.0f;
};

struct PsiReading {
  PsiBreakdown breakdown;
  std::uint64_t step = 0;
  float total = 0.0f;
};

struct PsiEvent {
  std::uint64_t step = 0;
  PsiComponent component;
  float value = 0.0f;
  float threshold = 0.0f;
  bool up = false;
  // "psi.threshold:PsiComponent(GRAD_NORM):up:0.550:0.500@40".
  std::string display() const;
};

struct PsiBandPlan {
  std::uint32_t above = 0;
  std::uint32_t here = 0;
  std::uint32_t beneath = 0;
  float band_mass = 0.0f;
  float drift_weight = 0.0f;
};

struct PsiConfig {
  PsiBreakdown weights;
  PsiBreakdown thresholds;
  PsiComponent components;
  float alpha = 0.0f;
  std::uint32_t sample_rate = 0;
  bool enabled = false;

  // No weights, no thresholds, no components, alpha 0, sample rate 0, disabled.
  static PsiConfig default_config() { return PsiConfig{}; }
  // The configuration sized by a roundtable band plan.
  static PsiConfig from_band_plan(const PsiBandPlan& plan);
};

struct PsiUpdate {
  PsiReading reading;
  std::vector<PsiEvent> events;  // in component bit order
};

class PsiMeter {
 public:
  // Fills in the defaults of an unset configuration.
  static PsiMeter from_config(PsiConfig config);
  PsiUpdate update(const PsiInput& input);

  const PsiConfig& config() const { return config_; }
  const PsiBreakdown& ema() const { return ema_; }
  std::uint64_t step() const { return step_; }

 private:
  PsiConfig config_;
  PsiBreakdown ema_;
  std::uint64_t step_ = 0;
};

// One token (trimmed, ASCII-lowercased) to its bit, or the error message.
std::expected<PsiComponent, std::string> parse_psi_component(std::string_view token);
// Pieces split at ",", "|" and ";"; blank pieces skipped; 79 when none remain.
std::expected<PsiComponent, std::string> parse_psi_components(std::string_view text);

}  // namespace qn::telemetry
