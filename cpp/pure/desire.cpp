/*
 * Condenses two gradient summaries into bounded comparison readings and derives training control
 * settings and event bits from them. desire_control drives the flow: desire_interpretation takes
 * the moments of both summaries, penalty_gain combines the readings, and the remaining settings
 * are clamped blends of the same values. desire_event_names later turns the event bits into text.
 * Nothing is kept between calls, so equal inputs give equal settings.
 */
#include "pure/desire.h"

#include <algorithm>
#include <cmath>

namespace qn::pure {
namespace {

// A NaN x passes through, since both comparisons with it are false; callers must screen NaN
// themselves. lo must not exceed hi, or the result is hi.
float clampf(float x, float lo, float hi) { return std::min(std::max(x, lo), hi); }

// Moments of a summary (0 for an empty one).
struct Moments {
  float n = 0, mean = 0, e2 = 0, e3 = 0, e4 = 0, rms = 0, std = 0, lean = 0;
};

Moments moments(const GradientSummary& s) {
  Moments m;
  if (s.count == 0) return m;
  m.n = static_cast<float>(s.count);
  m.mean = s.sum / m.n;
  m.e2 = s.sum_squares / m.n;
  m.e3 = s.sum_cubes / m.n;
  m.e4 = s.sum_quartic / m.n;
  m.rms = s.l2 / std::sqrt(m.n);
  // Rounding can push the difference slightly below zero for nearly constant values; the max keeps
  // the square root from giving NaN.
  m.std = std::sqrt(std::max(m.e2 - m.mean * m.mean, 0.0f));
  // The sign imbalance: 6 positive and 2 negative entries out of 8 give 0.5.
  m.lean = (static_cast<float>(s.positive_count) - static_cast<float>(s.negative_count)) / m.n;
  return m;
}

float activation_of(const GradientSummary& s) {
  if (s.count == 0) return 0.0f;
  const float n = static_cast<float>(s.count);
  return 1.0f - static_cast<float>(std::min(s.count, s.near_zero_count)) / n;
}

// Position is meaning: entry i names bit i of the event mask, so reordering the names or the flags
// alone would mislabel events.
constexpr std::string_view kEventNames[] = {"lr_increase",     "lr_decrease",      "lr_clipped", "temperature_suppress",
                                            "quality_weight",  "quality_suppress", "z_suppress", "lr_slew_limit"};

}  // namespace

// Neutral readings (balance, stability, alignment and activation 1, sharpness 0) give exactly 1.
// The caps on the terms hold the sum to 2.55 at most; a balance of 3 with the rest neutral gives 1
// + 0.35 * 2 = 1.7.
float DesireGradientInterpretation::penalty_gain() const {
  const float a = std::min(std::fabs(balance - 1.0f), 2.0f);
  const float b = std::min(1.0f - stability, 1.0f);
  const float c = std::min(0.25f * sharpness, 1.0f);
  const float d = std::min(1.0f - sign_alignment, 1.0f);
  const float e = std::min(1.0f - activation, 1.0f);
  const float g = 1.0f + 0.35f * a + 0.35f * b + 0.2f * c + 0.2f * d + 0.1f * e;
  return clampf(g, 1.0f, 3.5f);
}

std::vector<std::string_view> desire_event_names(std::uint32_t events) {
  std::vector<std::string_view> out;
  for (int bit = 0; bit < 8; ++bit) {
    if (events & (1u << bit)) out.push_back(kEventNames[bit]);
  }
  return out;
}

DesireGradientInterpretation desire_interpretation(const GradientSummary& h, const GradientSummary& r) {
  const Moments mh = moments(h), mr = moments(r);
  DesireGradientInterpretation out;
  out.hyper_pressure = h.count ? h.l1 / mh.n : 0.0f;
  out.real_pressure = r.count ? r.l1 / mr.n : 0.0f;
  if (r.count > 0 && mr.rms > 1e-6f) {
    out.balance = clampf(mh.rms / mr.rms, 0.0f, 16.0f);
  } else {
    // With almost no real signal the ratio is undefined: an active hyper side counts as the
    // maximum imbalance, two quiet sides as balanced.
    out.balance = mh.rms > 1e-6f ? 16.0f : 1.0f;
  }
  // Pressures of 3 and 1 give 1 - 2/4 = 0.5. The small constant avoids 0/0 when both are zero,
  // which then reads as fully stable.
  out.stability = clampf(1.0f - std::fabs(out.hyper_pressure - out.real_pressure) /
                                    (out.hyper_pressure + out.real_pressure + 1e-6f),
                         0.0f, 1.0f);
  out.saturation = std::max(h.linf, r.linf);
  out.hyper_std = mh.std;
  out.real_std = mr.std;
  if (out.hyper_std <= 1e-6f) {
    out.sharpness = 0.0f;
  } else {
    const float v = std::max(mh.e2 - mh.mean * mh.mean, 0.0f);
    const float m = mh.mean;
    // The fourth central moment expanded from raw moments, so no second pass over the values is
    // needed. Dividing by the squared variance and subtracting 3 gives excess kurtosis: 0 for a
    // normal distribution, and a sharpness of 2 for values split evenly between -1 and 1.
    const float m4 = mh.e4 - 4.0f * m * mh.e3 + 6.0f * m * m * mh.e2 - 3.0f * m * m * m * m;
    if (h.count > 1 && v > 1e-12f && m4 > 0.0f) {
      out.sharpness = std::min(std::fabs(m4 / (v * v) - 3.0f), 4.0f);
    } else {
      // Reached when the variance is too small to divide by or rounding leaves m4 non-positive; 3
      // is what the formula gives for a ratio of 0.
      out.sharpness = 3.0f;
    }
  }
  out.activation = (activation_of(h) + activation_of(r)) / 2.0f;
  // Leans of 0.5 and -0.5 differ by 1, which halves to an alignment of 0.5.
  out.sign_alignment = clampf(1.0f - std::fabs(mh.lean - mr.lean) / 2.0f, 0.0f, 1.0f);
  out.sign_entropy = clampf((h.sign_entropy() + r.sign_entropy()) / 2.0f, 0.0f, 1.0f);
  return out;
}

DesireGradientControl desire_control(const GradientSummary& hyper, const GradientSummary& real, float gain) {
  const DesireGradientInterpretation in = desire_interpretation(hyper, real);
  // A NaN gain is no gain: clamped as is it would make every gain-scaled
  // setting and both rate scales NaN.
  const float g = std::isnan(gain) ? 0.0f : clampf(gain, 0.0f, 1.0f);
  const float t = clampf(std::tanh(in.saturation), 0.0f, 1.0f);
  const float s4 = std::min(in.sharpness / 4.0f, 1.0f);
  const float act = clampf(in.activation, 0.0f, 1.0f);
  const float stab = clampf(in.stability, 0.0f, 1.0f);
  const float align = clampf(in.sign_alignment, 0.0f, 1.0f);
  const float ent = clampf(in.sign_entropy, 0.0f, 1.0f);
  // Shortfalls from the ideal reading of 1; the settings below mostly move away from their calm
  // values as these grow.
  const float i = 1.0f - act, us = 1.0f - stab, ua = 1.0f - align;
  const float e = clampf(in.balance - 1.0f, -4.0f, 4.0f);

  DesireGradientControl c;
  c.penalty_gain = in.penalty_gain();
  // Each factor has its own lower bound, so one poor reading weakens the mix without cancelling
  // it; ideal readings give 0.2 + 0.8 = 1.
  c.bias_mix = clampf(0.2f + 0.8f * in.stability * clampf(1.0f / (1.0f + 0.5f * in.sharpness), 0.25f, 1.0f) *
                                 clampf(0.4f + 0.6f * in.sign_alignment, 0.25f, 1.0f) *
                                 clampf(0.3f + 0.7f * in.activation, 0.2f, 1.0f),
                      0.1f, 1.0f);
  c.observation_gain = clampf(0.4f + 0.6f * (1.0f - t) * (1.0f - 0.25f * s4) *
                                         clampf(0.4f + 0.6f * in.activation, 0.2f, 1.0f) *
                                         clampf(0.5f + 0.5f * in.sign_entropy, 0.25f, 1.0f),
                              0.25f, 1.0f);
  c.damping = clampf(0.4f + 0.4f * t + 0.2f * i, 0.1f, 1.0f);
  c.operator_mix = clampf(0.25f + 0.45f * stab + 0.2f * align + 0.1f * ent, 0.2f, 1.0f);
  c.operator_gain = clampf(c.penalty_gain * (1.0f - 0.35f * t) * (0.7f + 0.3f * act), 0.5f, 1.6f);
  c.tuning_gain = g;
  c.target_entropy = 3.5f + 0.6f * (1.0f - ent) + 0.8f * us;
  // The gain multiplies outside the clamp, so a gain of 0 switches the rate off despite the inner
  // minimum of 0.05.
  c.learning_rate_eta = g * clampf(0.08f + 0.14f * us + 0.05f * ua, 0.05f, 0.3f);
  c.learning_rate_min = 0.0001f;
  c.learning_rate_max = 0.003f;
  c.learning_rate_slew = clampf(0.25f - 0.15f * us - 0.05f * i, 0.05f, 0.25f);
  const float floor = clampf(0.18f + 0.12f * us + 0.05f * ua, 0.15f, 0.35f);
  const float n = std::min(std::max((1.0f + 0.2f * ua) * std::max({in.saturation, (2.5f + 0.5f * ua) * in.hyper_pressure,
                                                                   (3.0f + i) * in.real_pressure}),
                                    floor),
                           32.0f);
  // Derived from n so that clip_norm always has room above it. With saturation 1, lower weighted
  // pressures and no shortfalls, n is 1, the floor 0.18 and the ceiling 1.6.
  const float ceiling = std::max(std::max(1.6f * n, n + 0.05f), floor + 0.000001f);
  c.clip_floor = floor;
  c.clip_ceiling = ceiling;
  c.clip_norm = clampf(n, floor, ceiling);
  c.clip_ema = clampf(0.25f + 0.35f * us + 0.1f * ua, 0.2f, 0.65f);
  c.temperature_kappa = g * clampf(0.02f + 0.08f * us + 0.04f * ua, 0.0f, 0.16f);
  c.temperature_slew = clampf(0.22f - 0.1f * us - 0.05f * i, 0.05f, 0.22f);
  c.quality_gain = std::max(g * clampf(0.6f + 0.3f * (1.0f - us) + 0.1f * align, 0.4f, 1.0f), 0.0f);
  c.quality_bias = 0.1f;

  float h_hyper, h_real;
  // The stronger side is slowed and the weaker one sped up. A balance of 2 gives e = 1, so hyper
  // gets 0.5 and real 1.5; a balance of 0.5 gives 1.25 and about 0.67.
  if (e >= 0.0f) {
    h_hyper = clampf(1.0f / (1.0f + e), 0.25f, 1.0f);
    h_real = clampf(1.0f + 0.5f * e, 1.0f, 1.8f);
  } else {
    h_hyper = clampf(1.0f - 0.5f * e, 1.0f, 1.8f);
    h_real = clampf(1.0f / (1.0f - e), 0.25f, 1.0f);
  }
  const float k_hyper = clampf(1.0f - 0.6f * us - 0.4f * t - 0.25f * ua, 0.2f, 1.0f);
  const float k_real = clampf(1.0f - 0.4f * us - 0.25f * t - 0.2f * i, 0.25f, 1.0f);
  // A logistic curve over the quality gain: gain 0 gives 0.5, which sets neither quality bit
  // below, and a quality gain of 1 gives about 0.71.
  const float q = 1.0f / (1.0f + std::exp(-c.quality_gain * clampf(1.0f - c.quality_bias, -4.0f, 4.0f)));
  const float z = 0.0f;  // the controller state's z pressure: none for this operation
  const float f = (0.4f + 0.9f * q) * clampf(std::exp(-z * c.temperature_kappa), 0.05f, 1.0f);
  c.hyper_rate_scale = clampf(f * clampf(h_hyper * k_hyper, 0.25f, 1.8f), 0.1f, 2.0f);
  c.real_rate_scale = clampf(f * clampf(h_real * k_real, 0.25f, 1.8f), 0.1f, 2.0f);

  const float drive = clampf(c.target_entropy - 0.8f, -8.0f, 8.0f);
  if (drive > 0.05f) c.events |= kLrIncrease;
  if (drive < -0.05f) c.events |= kLrDecrease;
  if (std::fabs(c.clip_ceiling - c.clip_floor) < 0.0001f) c.events |= kLrClipped;
  // Instability and inactivity must combine to get here: stability 0.1 with activation 0.5 gives
  // 0.25 - 0.135 - 0.025 = 0.09.
  if (c.learning_rate_slew < 0.1f) c.events |= kLrSlewLimit;
  if (q > 0.55f) c.events |= kQualityWeight;
  if (q < 0.45f) c.events |= kQualitySuppress;
  if (c.temperature_kappa > 0.0f && z > 0.001f) c.events |= kTemperatureSuppress | kZSuppress;
  return c;
}

}  // namespace qn::pure
