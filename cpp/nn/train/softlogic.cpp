/*
 * Computes three smoothed band weights per training step and a feedback record that moves the Z
 * signal. band_weights() derives an inertia from the bands and the current Z signal, builds target
 * weights, optionally equalises and normalises them, and blends the stored weights towards them.
 * feedback() then hands over the events gathered so far and sets the Z signal that the next step
 * reads. Both paths assume a sanitized config, which with_config(), from_env() and set_config()
 * provide.
 */
#include "nn/train/softlogic.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>

#include "util/env_number.h"

namespace qn::nn {

namespace {

// Clamp that keeps a NaN (the inputs here are sanitized or measured values).
float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

void SoftLogicConfig::sanitize() {
  // Non-finite fields must go first, because std::clamp passes a NaN through unchanged.
  const SoftLogicConfig defaults;
  for (const SoftLogicField& f : kSoftLogicFields)
    if (!std::isfinite(this->*f.member)) this->*f.member = defaults.*f.member;
  // inertia is settled before inertia_min, which is capped by it: an inertia of 0.1 pulls an
  // inertia_min of 0.15 down to 0.1. The loop below therefore skips both.
  inertia = std::clamp(inertia, 0.0f, 0.95f);
  inertia_min = std::min(std::clamp(inertia_min, 0.0f, 0.95f), inertia);
  for (const SoftLogicField& f : kSoftLogicFields) {
    if (f.member == &SoftLogicConfig::inertia || f.member == &SoftLogicConfig::inertia_min) continue;
    this->*f.member = std::clamp(this->*f.member, f.lo, f.hi);
  }
}

void SoftLogicConfig::apply_env_overrides() {
  for (const SoftLogicField& f : kSoftLogicFields)
    if (auto v = util::env_f32(f.env)) this->*f.member = *v;
  // Runs once after all variables are read, so inertia and inertia_min are judged as a pair
  // whatever their order.
  sanitize();
}

SoftLogicConfig SoftLogicConfig::from_env() {
  SoftLogicConfig c;
  c.apply_env_overrides();
  return c;
}

SoftLogicState SoftLogicState::with_config(SoftLogicConfig config) {
  config.sanitize();
  SoftLogicState s;
  s.config = config;
  s.inertia = config.inertia;
  return s;
}

SoftLogicState SoftLogicState::from_env() { return with_config(SoftLogicConfig::from_env()); }

// Adds up signs of change into t, at most 0.9, and shrinks the configured inertia by that part.
// With the default config, zero drift, Z signal, curvature and spin give t = 0.12 and an inertia
// of 0.88 * 0.65 = 0.572. At t = 0.9 the product 0.065 is raised to inertia_min, 0.15.
float SoftLogicState::inertia_for(const BandEnergy& e) const {
  const SoftLogicConfig& c = config;
  const float a = std::tanh(std::fabs(e.drift) * c.inertia_drift_k);
  const float b = std::fabs(z_signal) * c.inertia_z_k;
  const float curv = clampf(
      0.18f * clampf(e.curvature / 4.0f, 0.0f, 1.0f) + 0.12f * clampf(1.0f - std::fabs(e.spin), 0.0f, 1.0f), 0.0f,
      0.3f);
  float t = clampf(a + b + curv, 0.0f, 0.9f);
  if (c.energy_equalize_auto > 0.0f) {
    const float aa = std::fabs(e.above), ah = std::fabs(e.here), ab = std::fabs(e.beneath);
    // d is the largest band's share, 1/3 when the bands are equal and 1 when one holds everything.
    // Shares of 0.8, 0.1 and 0.1 give (0.8 - 1/3) / (2/3) = 0.7, adding 0.245 to t at full auto.
    // All-zero bands add nothing.
    const float d = std::max({aa, ah, ab}) / std::max(aa + ah + ab, 0.0001f);
    t = clampf(t + 0.35f * clampf((d - 1.0f / 3.0f) / (2.0f / 3.0f), 0.0f, 1.0f) * c.energy_equalize_auto, 0.0f,
               0.9f);
  }
  return clampf((1.0f - t) * c.inertia, c.inertia_min, 0.95f);
}

float SoftLogicState::adapt_inertia(const BandEnergy& e) {
  inertia = inertia_for(e);
  return inertia;
}

std::array<float, 3> SoftLogicState::band_weights(const BandEnergy& e) {
  const SoftLogicConfig& c = config;
  // Room for this step's events (at most three) is made before any field
  // moves, so that a failed allocation leaves the state as it was; the
  // equalisation texts are too long for a short string's own buffer.
  events.reserve(events.size() + 3);
  std::string guard_text, clamp_text;
  if (c.energy_equalize_gain > 0.0f && c.energy_equalize_auto > 0.0f) {
    guard_text.reserve(sizeof "equalize.guard.off");
    clamp_text.reserve(sizeof "equalize.clamp.off");
  }
  const float i = adapt_inertia(e);
  equalize_gain_eff = equalize_strength = equalize_over = equalize_state = 0.0f;
  normalize_gain_eff = normalize_need = normalize_state = mean_target = 0.0f;

  const float aa = std::fabs(e.above), ah = std::fabs(e.here), ab = std::fabs(e.beneath);
  const float total = std::max(aa + ah + ab, 0.0001f);
  // s runs from -1 to 1. With default gains, energies 3, 1, 0 and no drift or Z signal, s is 0.75
  // and the targets start at 1.1875, 1.0875 and 0.8125.
  const float s = (e.above - e.beneath) / total;
  const float z = z_signal;
  float wa = 1.0f + c.drift_gain * s + c.psi_gain * z;
  float wh = 1.0f + c.loss_gain * (e.here - std::fabs(e.drift)) / total;
  float wb = 1.0f - c.drift_gain * s - c.psi_gain * z - 0.5f * c.drift_gain * std::tanh(e.drift);

  const float p = clampf(e.sheet_confidence, 0.0f, 1.0f);
  // Positive spin lifts above and negative spin lifts beneath, scaled by confidence. Strong spin
  // at low curvature lifts here, while curvature trims it by up to 8 percent.
  if (p > 0.0f) {
    const float cv = clampf(e.curvature / 4.0f, 0.0f, 1.0f);
    const float q = clampf((1.0f - cv) * std::fabs(e.spin), 0.0f, 1.0f);
    const float sp = clampf(e.spin, -1.0f, 1.0f);
    const float w = 0.25f * c.drift_gain * p;
    wa *= 1.0f + std::max(sp, 0.0f) * w;
    wb *= 1.0f + std::max(-sp, 0.0f) * w;
    wh *= (1.0f + 0.2f * c.loss_gain * q) * (1.0f - 0.08f * p * cv);
  }
  // The scale and region stages act only on observations this system never
  // provides (a feedback scale, a loss region): they leave the weights alone.
  region_scale = {1.0f, 1.0f, 1.0f};

  if (c.energy_equalize_gain > 0.0f) {
    // The share floor keeps the ratios finite when a band is empty. Shares of 0.8, 0.1 and 0.1
    // give ratios of about 0.42, 3.33 and 3.33, and a level of ln 3.33 / ln 9, about 0.55.
    const float sa = std::max(aa / total, 0.0001f), sh = std::max(ah / total, 0.0001f),
                sb = std::max(ab / total, 0.0001f);
    const float ra = (1.0f / 3.0f) / sa, rh = (1.0f / 3.0f) / sh, rb = (1.0f / 3.0f) / sb;
    const float m = std::max({ra, rh, rb});
    float level = 0.0f;
    if (std::isinf(m) && m > 0.0f)
      level = 2.0f;
    else if (std::isfinite(m) && m > 0.0f)
      level = clampf(std::log(m) / std::log(9.0f), 0.0f, 2.0f);
    const float strength = std::min(level, 1.0f);
    // Stays 0 up to a strength of 0.85 and reaches 1 when the smallest share is 1/27 or less. The
    // target below then drops from 1 to 0.25.
    const float over = clampf((strength - 0.85f) / 0.15f, 0.0f, 1.0f);
    const float g = std::min(c.energy_equalize_gain, 1.0f);
    const float automatic = clampf(c.energy_equalize_auto, 0.0f, 1.0f);
    float gain = g;
    if (automatic > 0.0f) {
      const float target = clampf(1.0f - 0.75f * over, 0.05f, 1.0f);
      const float rate = clampf((1.0f - i) * automatic, 0.0f, 1.0f);
      // Carried from step to step: from 1 with a target of 0.25 and a rate of 0.5 it moves to
      // 0.625.
      equalize_clamp = std::min(std::max(0.0f, equalize_clamp + rate * (target - equalize_clamp)), 1.0f);
      const bool guard = target < 0.999f;
      // Events mark changes only, so a condition that persists is reported once.
      if (guard != equalize_guard_on) {
        guard_text = guard ? "equalize.guard.on" : "equalize.guard.off";
        events.push_back(std::move(guard_text));
        equalize_guard_on = guard;
      }
      const bool clamp_on = ra > 9.0f || rh > 9.0f || rb > 9.0f;
      if (clamp_on != equalize_clamp_on) {
        clamp_text = clamp_on ? "equalize.clamp.on" : "equalize.clamp.off";
        events.push_back(std::move(clamp_text));
        equalize_clamp_on = clamp_on;
      }
      gain = g * equalize_clamp;
      equalize_state = equalize_clamp;
    } else {
      // Without auto the smoothed memory is cleared, so switching auto on later starts from 1.
      equalize_clamp = 1.0f;
      equalize_guard_on = equalize_clamp_on = false;
      equalize_state = 1.0f;
    }
    equalize_gain_eff = gain;
    equalize_strength = strength;
    equalize_over = over;
    // The gain is an exponent: 0 leaves a weight alone and 1 applies the full ratio. A ratio of
    // 3.33 at gain 0.5 multiplies by about 1.83.
    wa *= std::pow(clampf(ra, 1.0f / 9.0f, 9.0f), gain);
    wh *= std::pow(clampf(rh, 1.0f / 9.0f, 9.0f), gain);
    wb *= std::pow(clampf(rb, 1.0f / 9.0f, 9.0f), gain);
  }

  auto floor_and_caps = [&] {
    wa = std::min(std::max(wa, c.floor), 3.0f);
    wh = std::min(std::max(wh, c.floor), 2.5f);
    wb = std::min(std::max(wb, c.floor), 3.0f);
  };
  floor_and_caps();

  const float mean = (wa + wh + wb) / 3.0f;
  if (c.mean_normalize_gain > 0.0f && std::isfinite(mean) && mean > 0.0f) {
    mean_target = mean;
    float g = std::min(c.mean_normalize_gain, 1.0f);
    const float automatic = clampf(c.mean_normalize_auto, 0.0f, 1.0f);
    // Reaches 1 when the mean is off by a factor of about 1.49 either way; the 0.25 threshold
    // below corresponds to about 1.105.
    const float need = std::min(std::fabs(std::log(mean)) / 0.4f, 1.0f);
    if (automatic > 0.0f) {
      const float rate = clampf((1.0f - i) * automatic, 0.0f, 1.0f);
      normalize_factor = clampf(normalize_factor + rate * (need - normalize_factor), 0.0f, 1.0f);
      const bool on = need > 0.25f;
      if (on != normalize_on) {
        events.emplace_back(on ? "normalize.on" : "normalize.off");
        normalize_on = on;
      }
      g *= normalize_factor;
      normalize_state = normalize_factor;
    } else {
      normalize_factor = 1.0f;
      normalize_on = false;
      normalize_state = 1.0f;
    }
    // Moves the mean towards 1 by the fraction g: a mean of 1.5 with g = 0.5 gives a factor of
    // 0.833 and a mean of 1.25. The limits are applied again because scaling can cross them.
    const float factor = g / mean + (1.0f - g);
    wa *= factor;
    wh *= factor;
    wb *= factor;
    floor_and_caps();
    normalize_gain_eff = g;
    normalize_need = need;
  }

  const float step = 1.0f - i;
  weights[0] = weights[0] + step * (wa - weights[0]);
  weights[1] = weights[1] + step * (wh - weights[1]);
  weights[2] = weights[2] + step * (wb - weights[2]);
  return weights;
}

telemetry::SoftlogicZFeedback SoftLogicState::feedback(const BandEnergy& e, float weighted_loss,
                                                       std::optional<float> psi_total,
                                                       std::optional<std::pair<float, float>> scale) {
  FeedbackStep step = next_feedback(e, weighted_loss, psi_total, scale);
  // The copy is taken before the commit, so if it throws the state is still untouched.
  telemetry::SoftlogicZFeedback record = step.record;
  commit_feedback(std::move(step));
  return record;
}

SoftLogicState::FeedbackStep SoftLogicState::next_feedback(const BandEnergy& e, float weighted_loss,
                                                           std::optional<float> psi_total,
                                                           std::optional<std::pair<float, float>> scale) const {
  FeedbackStep step;
  step.inertia = inertia_for(e);
  const float i = step.inertia;
  const float psi = psi_total.value_or(0.0f);
  const float total = std::max(e.above + e.here + e.beneath, 0.0001f);
  const float s = (e.above - e.beneath) / total;
  // tanh bounds the target to [-1, 1]. With s = 0.75, no psi, a loss of 0.5 and no drift it is
  // about -0.075; at an inertia of 0.65 a Z signal of 0 moves to about -0.026.
  const float target = std::tanh(0.3f * s + 0.6f * (psi - weighted_loss) + 0.1f * e.drift);

  telemetry::SoftlogicZFeedback& record = step.record;
  record.events = events;
  record.scale = scale;
  // An absent psi is recorded as 0, the value used in the target.
  record.psi_total = psi;
  record.weighted_loss = weighted_loss;
  record.band_energy = {e.above, e.here, e.beneath};
  record.drift = e.drift;
  record.z_signal = z_signal + (target - z_signal) * (1.0f - i);
  return step;
}

// The commit moves the record in and clears the events: no allocation.
static_assert(std::is_nothrow_move_assignable_v<std::optional<telemetry::SoftlogicZFeedback>>);

// Clears events added since next_feedback() copied them too, so band_weights() should not run
// between the two calls.
void SoftLogicState::commit_feedback(FeedbackStep step) noexcept {
  inertia = step.inertia;
  z_signal = step.record.z_signal;
  events.clear();
  last_feedback = std::move(step.record);
}

void SoftLogicState::set_config(SoftLogicConfig c) {
  c.sanitize();
  config = c;
  inertia = c.inertia;
  equalize_clamp = normalize_factor = 1.0f;
  equalize_gain_eff = equalize_strength = equalize_over = equalize_state = 0.0f;
  normalize_gain_eff = normalize_need = normalize_state = mean_target = 0.0f;
  events.clear();
  equalize_guard_on = equalize_clamp_on = normalize_on = false;
}

// Reads the environment again, so a config installed through set_config() or with_config() is
// dropped.
void SoftLogicState::reset() { *this = from_env(); }

}  // namespace qn::nn
