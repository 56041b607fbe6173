// The loss gate: watches one scalar training signal step by step and tells the
// trainer when to brake (clip, decay and scale down) or release (raise the
// learning rate again), from level thresholds, a smoothed trend, a smoothed
// level, a warm-up, a cooldown after each transition and hysteresis before it
// re-arms. Its thresholds come from the roundtable's band sizes.
//
// Thread safety: a plain value owned by its trainer.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

namespace qn::runtime {

struct LossGate {
  std::optional<float> max_norm;
  std::optional<float> lr_decay;
  std::uint64_t warmup_steps = 0;
  float high = 0.0f;
  float low = 0.0f;
  float margin = 0.0f;
  std::uint32_t cooldown_steps = 0;
  float grad_scale = 0.0f;
  float lr_mul = 0.0f;
  float trend_alpha = 0.0f;
  float trend_rise = 0.0f;
  float trend_fall = 0.0f;
  float level_alpha = 0.0f;
  float deviation_up = 0.0f;
  float deviation_down = 0.0f;
  bool enabled = true;
  // Running state.
  std::optional<float> previous;
  std::optional<float> level;
  std::uint64_t last_step = 0;
  std::uint32_t cooldown_left = 0;
  float trend = 0.0f;
  std::uint8_t phase = 0;  // 0 warming up, 1 armed, 2 braking, 3 released
};

inline constexpr std::uint8_t kGateWarmingUp = 0;
inline constexpr std::uint8_t kGateArmed = 1;
inline constexpr std::uint8_t kGateBraking = 2;
inline constexpr std::uint8_t kGateReleased = 3;

struct GateHold {
  friend bool operator==(const GateHold&, const GateHold&) = default;
};
struct GateBrake {
  std::optional<float> max_norm;
  std::optional<float> lr_decay;
  float grad_scale = 0.0f;
  bool due_to_trend = false;
  bool due_to_deviation = false;
  friend bool operator==(const GateBrake&, const GateBrake&) = default;
};
struct GateRelease {
  float lr_mul = 0.0f;
  bool due_to_trend = false;
  bool due_to_deviation = false;
  friend bool operator==(const GateRelease&, const GateRelease&) = default;
};
using LossGateCommand = std::variant<GateHold, GateBrake, GateRelease>;

// A gate configured from the band counts, enabled, with empty running state.
LossGate roundtable_params_from_bands(std::uint32_t above, std::uint32_t here, std::uint32_t beneath, float weighted,
                                      float here_share);

// The reading of one step: its number and the signal value.
struct GateReading {
  std::uint64_t step = 0;
  float value = 0.0f;
};

LossGateCommand loss_gate_update(LossGate& gate, const GateReading& reading);

}  // namespace qn::runtime
