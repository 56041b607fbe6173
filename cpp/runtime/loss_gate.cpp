/*
 * Derives a loss gate's thresholds from band sizes and advances the gate by one reading per call.
 * The gate goes from warming up to armed, from armed to braking or released when it gives a
 * command, and back to armed once the signal has returned by the margin. The running state lives
 * in the gate passed in, so readings belong in step order.
 */
#include "runtime/loss_gate.h"

#include <algorithm>
#include <cmath>

namespace qn::runtime {

namespace {

// Clamping keeps a NaN, as the gate's comparisons then all fail.
float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

GateBrake brake(const LossGate& g, bool trend, bool deviation) {
  return {g.max_norm, g.lr_decay, g.grad_scale, trend, deviation};
}

}  // namespace

// With 16 band entries n = 16 and r = 4: warm-up is 32 steps, high about 3.10, low 0.28, cooldown
// 2, and grad_scale 0.405 is clamped to 0.4.
LossGate roundtable_params_from_bands(std::uint32_t above, std::uint32_t here, std::uint32_t beneath, float weighted,
                                      float here_share) {
  const std::uint32_t s = above + here + beneath;
  // At least 1, so the divisions by n and r hold for empty bands.
  const float n = static_cast<float>(std::max<std::uint32_t>(s, 1));
  const float ln1 = std::log(1.0f + n);
  const float r = std::sqrt(n);
  LossGate g;
  g.max_norm = 1.0f;
  g.lr_decay = 0.12f;
  g.warmup_steps = std::clamp<std::uint64_t>(2ull * s, 20, 240);
  g.high = clampf(0.6f * ln1 + 1.4f, 1.8f, 4.5f);
  g.low = clampf(0.4f / r + 0.18f, 0.2f, 0.6f);
  g.margin = 0.02f * ln1 + 0.08f;
  g.cooldown_steps = static_cast<std::uint32_t>(clampf(std::round(n / 8.0f), 2.0f, 12.0f));
  g.grad_scale = clampf(0.9f / r + 0.18f, 0.1f, 0.4f);
  g.lr_mul = clampf(weighted / n + 1.05f, 1.05f, 1.6f);
  g.trend_alpha = clampf(1.2f / r + 0.18f, 0.2f, 0.65f);
  g.trend_rise = clampf(weighted / (4.0f + n) + 0.08f, 0.06f, 0.25f);
  // Negative, as it is compared with a falling trend.
  g.trend_fall = -(clampf(here_share, 0.05f, 0.6f) + 0.06f);
  g.level_alpha = clampf(0.04f + 1.5f / (n + 6.0f), 0.05f, 0.3f);
  g.deviation_up = clampf(0.02f * weighted + 0.35f / r + 0.12f, 0.12f, 0.35f);
  g.deviation_down = clampf(0.3f * here_share + 0.1f, 0.1f, 0.35f);
  g.enabled = true;
  return g;
}

// Readings during warm-up and cooldown leave trend, level and previous alone, so the first delta
// after a cooldown spans the whole pause.
LossGateCommand loss_gate_update(LossGate& g, const GateReading& reading) {
  const float x = reading.value;
  g.last_step = reading.step;
  if (!g.enabled) return GateHold{};
  if (reading.step < g.warmup_steps) {
    g.phase = kGateWarmingUp;
    return GateHold{};
  }
  if (g.phase == kGateWarmingUp) g.phase = kGateArmed;
  if (g.cooldown_left > 0) {
    --g.cooldown_left;
    return GateHold{};
  }
  // Taken before the re-arming below, so a reading that re-arms the gate still returns a hold.
  const bool armed = g.phase == kGateArmed;
  LossGateCommand command = GateHold{};
  // The first evaluated reading has no delta; only the high and low thresholds can decide it.
  if (!g.previous) {
    g.level = x;
    g.trend = 0.0f;
    g.previous = x;
    if (armed) {
      if (x >= g.high) command = brake(g, false, false);
      else if (x <= g.low) command = GateRelease{g.lr_mul, false, false};
    }
  } else {
    const float delta = x - *g.previous;
    const float a = clampf(g.trend_alpha, 0.0f, 1.0f);
    g.trend = a > 0.0f ? a * delta + (1.0f - a) * g.trend : delta;
    const float b = clampf(g.level_alpha, 0.0f, 1.0f);
    bool up = false, down = false;
    float level = x;
    if (b > 0.0f) {
      // The deviation is measured from a level that already includes x: with b = 0.1, an old level
      // of 2 and x = 3, the level is 2.1 and d is 0.9.
      level = b * x + (1.0f - b) * g.level.value_or(*g.previous);
      const float d = x - level;
      up = std::isfinite(g.deviation_up) && d >= g.deviation_up;
      down = std::isfinite(g.deviation_down) && d <= -g.deviation_down;
    }
    g.level = level;
    g.previous = x;
    if (armed) {
      const bool rise = std::isfinite(g.trend_rise) && g.trend >= g.trend_rise;
      const bool fall = std::isfinite(g.trend_fall) && g.trend <= g.trend_fall;
      // Braking is tested first, so it wins over release. Even a low or falling reading brakes if
      // it deviates upwards.
      if (x >= g.high || rise) command = brake(g, rise, up);
      else if (x <= g.low || fall) command = up ? LossGateCommand(brake(g, false, true))
                                                : LossGateCommand(GateRelease{g.lr_mul, fall, down});
      else if (up) command = brake(g, false, true);
      else if (down) command = GateRelease{g.lr_mul, false, true};
    }
  }
  if (armed) {
    if (std::holds_alternative<GateBrake>(command)) {
      g.phase = kGateBraking;
      g.cooldown_left = g.cooldown_steps;
    } else if (std::holds_alternative<GateRelease>(command)) {
      g.phase = kGateReleased;
      g.cooldown_left = g.cooldown_steps;
    }
    return command;
  }
  // Braking or released: re-arm once the signal is back across the margin.
  if (g.phase == kGateBraking && x <= g.high - g.margin) g.phase = kGateArmed;
  else if (g.phase == kGateReleased && x >= g.low + g.margin) g.phase = kGateArmed;
  return GateHold{};
}

}  // namespace qn::runtime
