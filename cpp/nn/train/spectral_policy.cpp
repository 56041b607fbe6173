/*
 * Adapts learning rates from spectral measurements, in two separate ways.
 * SpectralLearningRatePolicy::update() turns a coherence sample, band energies and curvature into
 * smoothed band scales, local rates and one bounded LR factor, keeping its averages, last channel
 * and last label between calls. SpectralScaleAdapter::scale() turns one segment profile into a
 * multiplier and commits its running averages only when the whole calculation is usable. Step
 * order matters in both, since later terms read state that earlier ones have just moved.
 */
#include "nn/train/spectral_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nn/events/nn_events.h"
#include "tensor/observe.h"
#include "util/env_number.h"

namespace qn::nn {

namespace {

bool finite(float x) { return std::isfinite(x); }

// x moved towards t by w; t itself when x is not finite.
float ema(float x, float t, float w) { return finite(x) ? x + w * (t - x) : t; }

// Values beyond the 32-bit range become its maximum instead of wrapping to a small number.
std::uint32_t saturate_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// A NaN fails these three tests, so setters and environment readers built on them keep the
// previous value. valid_bounds() also refuses an equal pair.
bool positive_finite(float v) { return finite(v) && v > 0.0f; }
bool non_negative_finite(float v) { return finite(v) && v >= 0.0f; }
bool valid_bounds(float min, float max) { return finite(min) && finite(max) && min > 0.0f && min < max; }

// Phase base, stuck bonus flag, label LR factor (stuck, not stuck), outer and
// centre band factors of a label.
struct LabelRule {
  float phase_base_factor;  // times phase_gain
  // Whether a stuck channel adds stuck_phase_gain_ on top of the base.
  bool stuck_bonus;
  float lr_factor_stuck;
  float lr_factor;
  // Applied to the above and beneath bands; centre applies to here.
  float outer;
  float centre;
};

// Background is handled after the switch, which also covers a value outside the enumerators. It is
// the one label whose LR factor depends on being stuck, 1.05 against 1. CascadeImbalance has no
// phase base and no bonus, so it leaves the phase multipliers at 1 and acts through its LR and
// band factors.
LabelRule rule_of(CoherenceLabel label) {
  switch (label) {
    case CoherenceLabel::SymmetricPulse: return {0.35f, true, 0.9f, 0.9f, 0.96f, 1.06f};
    case CoherenceLabel::CascadeImbalance: return {0.0f, false, 0.7f, 0.7f, 0.92f, 1.15f};
    case CoherenceLabel::DiffuseDrift: return {1.15f, true, 1.15f, 1.15f, 1.0f, 1.0f};
    case CoherenceLabel::Background: break;
  }
  return {1.0f, true, 1.05f, 1.0f, 1.0f, 1.0f};
}

}  // namespace

std::string_view coherence_label_str(CoherenceLabel label) {
  switch (label) {
    case CoherenceLabel::SymmetricPulse: return "symmetric_pulse";
    case CoherenceLabel::CascadeImbalance: return "cascade_imbalance";
    case CoherenceLabel::DiffuseDrift: return "diffuse_drift";
    case CoherenceLabel::Background: break;
  }
  return "background";
}

// Absent keywords keep the defaults, and a value its setter refuses is dropped without an error.
// The environment is read last, so it wins over keywords when env_overrides is set.
SpectralLearningRatePolicy SpectralLearningRatePolicy::from_keywords(const SpectralPolicyKeywords& k) {
  SpectralLearningRatePolicy p;
  if (k.smoothing) p.set_smoothing(*k.smoothing);
  if (k.event_smoothing) p.set_event_smoothing(*k.event_smoothing);
  if (k.turnover_smoothing) p.set_turnover_smoothing(*k.turnover_smoothing);
  if (k.phase_gain) p.set_phase_gain(*k.phase_gain);
  if (k.stuck_phase_gain) p.set_stuck_phase_gain(*k.stuck_phase_gain);
  if (k.stuck_turnover_threshold) p.set_stuck_turnover_threshold(*k.stuck_turnover_threshold);
  if (k.coherence_gain) p.set_coherence_gain(*k.coherence_gain);
  if (k.sheet_gain) p.set_sheet_gain(*k.sheet_gain);
  if (k.spin_gain) p.set_spin_gain(*k.spin_gain);
  if (k.radius_gain) p.set_radius_gain(*k.radius_gain);
  if (k.energy_gain) p.set_energy_gain(*k.energy_gain);
  if (k.lr_bounds) p.set_lr_bounds(k.lr_bounds->first, k.lr_bounds->second);
  if (k.band_bounds) p.set_band_bounds(k.band_bounds->first, k.band_bounds->second);
  if (k.max_lr_step) p.set_max_lr_step(*k.max_lr_step);
  if (k.env_overrides) p.apply_env_overrides();
  return p;
}

// Zero, negative and non-finite values are ignored, while larger ones are capped: 0 keeps the old
// weight and 5 becomes 1. The upper limit stops an average from overshooting its target.
void SpectralLearningRatePolicy::set_smoothing(float v) {
  if (positive_finite(v)) smoothing_ = clamp_range(v, 0.001f, 1.0f);
}
void SpectralLearningRatePolicy::set_event_smoothing(float v) {
  if (positive_finite(v)) event_smoothing_ = clamp_range(v, 0.001f, 1.0f);
}
void SpectralLearningRatePolicy::set_turnover_smoothing(float v) {
  if (positive_finite(v)) turnover_smoothing_ = clamp_range(v, 0.001f, 1.0f);
}
// Zero is accepted and switches off the base phase gain; a negative value is ignored.
void SpectralLearningRatePolicy::set_phase_gain(float v) {
  if (non_negative_finite(v)) phase_gain_ = v;
}
void SpectralLearningRatePolicy::set_stuck_phase_gain(float v) {
  if (non_negative_finite(v)) stuck_phase_gain_ = v;
}
// Compared with a turnover that stays within 0 to 1. A threshold of 0 means no step counts as
// stuck, and one above 1 makes each step count as stuck.
void SpectralLearningRatePolicy::set_stuck_turnover_threshold(float v) {
  if (non_negative_finite(v)) stuck_turnover_threshold_ = v;
}
// Unlike the phase gains, a negative value here is stored as 0 rather than ignored. The sheet,
// spin, radius and energy gains follow the same rule.
void SpectralLearningRatePolicy::set_coherence_gain(float v) {
  if (finite(v)) coherence_gain_ = std::max(v, 0.0f);
}
void SpectralLearningRatePolicy::set_sheet_gain(float v) {
  if (finite(v)) sheet_gain_ = std::max(v, 0.0f);
}
void SpectralLearningRatePolicy::set_spin_gain(float v) {
  if (finite(v)) spin_gain_ = std::max(v, 0.0f);
}
void SpectralLearningRatePolicy::set_radius_gain(float v) {
  if (finite(v)) radius_gain_ = std::max(v, 0.0f);
}
void SpectralLearningRatePolicy::set_energy_gain(float v) {
  if (finite(v)) energy_gain_ = std::max(v, 0.0f);
}
// The pair is taken whole or not at all, so the stored minimum stays below the maximum.
void SpectralLearningRatePolicy::set_lr_bounds(float min, float max) {
  if (valid_bounds(min, max)) {
    lr_min_ = min;
    lr_max_ = max;
  }
}
void SpectralLearningRatePolicy::set_band_bounds(float min, float max) {
  if (valid_bounds(min, max)) {
    band_min_ = min;
    band_max_ = max;
  }
}
// At least 1, because update() limits the factor to [1 / step, step], a range that would be
// inverted below 1.
void SpectralLearningRatePolicy::set_max_lr_step(float v) {
  if (positive_finite(v)) max_lr_step_ = std::max(v, 1.0f);
}

void SpectralLearningRatePolicy::apply_env_overrides() {
  auto read = [](const char* name) { return util::env_f32(name); };
  auto smoothing = [&](const char* name, float& field) {
    if (auto v = read(name); v && positive_finite(*v)) field = clamp_range(*v, 0.001f, 1.0f);
  };
  auto gain = [&](const char* name, float& field) {
    if (auto v = read(name); v && non_negative_finite(*v)) field = *v;
  };
  // Both variables must be present and form a valid pair; setting only one of them changes
  // nothing.
  auto pair = [&](const char* min_name, const char* max_name, float& min, float& max) {
    const auto lo = read(min_name);
    const auto hi = read(max_name);
    if (lo && hi && valid_bounds(*lo, *hi)) {
      min = *lo;
      max = *hi;
    }
  };
  smoothing("VELLIX_SPECTRAL_POLICY_SMOOTHING", smoothing_);
  smoothing("VELLIX_SPECTRAL_POLICY_EVENT_SMOOTHING", event_smoothing_);
  smoothing("VELLIX_SPECTRAL_POLICY_TURNOVER_SMOOTHING", turnover_smoothing_);
  gain("VELLIX_SPECTRAL_POLICY_PHASE_GAIN", phase_gain_);
  gain("VELLIX_SPECTRAL_POLICY_STUCK_PHASE_GAIN", stuck_phase_gain_);
  gain("VELLIX_SPECTRAL_POLICY_MAX_PHASE_GAIN", max_phase_gain_);
  // Capped at 1, the largest value the turnover can reach.
  if (auto v = read("VELLIX_SPECTRAL_POLICY_STUCK_TURNOVER_THRESHOLD"); v && non_negative_finite(*v))
    stuck_turnover_threshold_ = std::min(*v, 1.0f);
  pair("VELLIX_SPECTRAL_POLICY_LR_MIN", "VELLIX_SPECTRAL_POLICY_LR_MAX", lr_min_, lr_max_);
  pair("VELLIX_SPECTRAL_POLICY_BAND_MIN", "VELLIX_SPECTRAL_POLICY_BAND_MAX", band_min_, band_max_);

  max_lr_step_ = std::max(max_lr_step_, 1.0f);
  // The negated comparison also catches a NaN, which a plain test for values below 0 would let
  // through.
  for (float* g : {&max_phase_gain_, &phase_gain_, &stuck_phase_gain_})
    if (!(*g > 0.0f)) *g = 0.0f;
}

// Returns nothing and leaves all state untouched when there is no sample. Otherwise each call
// advances the averages by one step, so it should run once per training step.
std::optional<SpectralUpdate> SpectralLearningRatePolicy::update(const std::optional<CoherenceSample>& sample,
                                                                 const BandEnergy& energies, float curvature) {
  if (!sample) return std::nullopt;
  const CoherenceSample& s = *sample;

  // 1-2. Sheet and turnover.
  const std::uint64_t n = std::max<std::uint64_t>(s.channel_count, 1);
  // A channel count of 0 is treated as 1, and a dominant channel past the end falls back to the
  // last one. Without a dominant channel, index 0 is used.
  const std::uint64_t i = s.dominant_channel ? std::min(*s.dominant_channel, n - 1) : 0;
  // Must read the previous index before it is replaced below. The first call has none and counts
  // as no turnover.
  const float turned = (last_sheet_index_ && *last_sheet_index_ != i) ? 1.0f : 0.0f;
  // A running rate of channel changes: with a weight of 0.2, a change takes it from 0 to 0.2 and a
  // quiet step then lowers it to 0.16.
  dominant_turnover_ = clamp_range(ema(dominant_turnover_, turned, turnover_smoothing_), 0.0f, 1.0f);
  last_sheet_index_ = i;

  // 3-4. Label change and band smoothing weight.
  const bool label_changed = last_coherence_label_ && *last_coherence_label_ != s.label;
  last_coherence_label_ = s.label;
  // A label change can only speed up the smoothing, never slow it, because the larger weight is
  // taken.
  const float a = label_changed ? std::max(event_smoothing_, smoothing_) : smoothing_;

  // 5-6. Features and energy shares.
  const float z = clamp_range(s.z_bias, -1.0f, 1.0f);
  const float rho = std::fabs(s.mean_coherence);
  const float h = std::max(s.entropy, 0.0f);
  // Only negative curvature contributes, which also keeps the square root real: -4 gives twice the
  // gain.
  const float c = curvature < 0.0f ? curvature_gain_ * std::sqrt(-curvature) : 0.0f;
  // Falls from 1 towards 0 as coherence grows, so the radius terms below weigh most when coherence
  // is weak.
  const float q = 1.0f - std::tanh(rho);
  const float total =
      std::max(std::fabs(energies.above) + std::fabs(energies.here) + std::fabs(energies.beneath), 0.00001f);
  // Shares keep the sign of their energy. The floor on total avoids a division by zero, so
  // all-zero bands give shares of 0.
  const std::array<float, 3> share{clamp_range(energies.above / total, -1.0f, 1.0f),
                                   clamp_range(energies.here / total, -1.0f, 1.0f),
                                   clamp_range(energies.beneath / total, -1.0f, 1.0f)};

  // 7-8. Phase gain and multipliers.
  const bool stuck = stuck_turnover_threshold_ > dominant_turnover_;
  const LabelRule rule = rule_of(s.label);
  // The label sets the base, the stuck bonus is added next, and the sum is capped last, so the
  // bonus cannot pass max_phase_gain_.
  float p = rule.phase_base_factor * phase_gain_;
  if (rule.stuck_bonus && stuck) p += stuck_phase_gain_;
  p = clamp_range(p, 0.0f, max_phase_gain_);
  const float label_lr = stuck ? rule.lr_factor_stuck : rule.lr_factor;
  std::array<float, 3> phase{1.0f - p / 2.0f, 1.0f - p / 2.0f, 1.0f - p / 2.0f};
  // Channels map to bands by remainder, so channel 4 favours band 1. The three multipliers still
  // sum to 3: p = 0.2 gives 1.2 for the favoured band and 0.9 for each of the others.
  phase[i % 3] = 1.0f + p;
  const std::array<float, 3> pair_factor{rule.outer, rule.centre, rule.outer};

  // 9-12. Raw targets, band targets, band scales.
  const float sheet = sheet_gain_ * ((static_cast<float>(i) + 0.5f) / static_cast<float>(n) - 0.5f);
  const float g = spin_gain_ * z;
  const float r = radius_gain_ * q;
  // A positive sheet offset or spin lifts above, and a negative one lifts beneath. With 4
  // channels, channel 3 gives a sheet offset of 0.375 times the gain and channel 0 the negative of
  // that. Curvature adds twice as much to here as to an outer band, while r raises the outer bands
  // and lowers here.
  const std::array<float, 3> raw{
      (1.0f + energy_gain_ * share[0]) * (1.0f + std::max(sheet, 0.0f) + std::max(g, 0.0f) + 0.25f * c + 0.5f * r),
      (1.0f + energy_gain_ * share[1]) *
          (1.0f + 0.5f * sheet_gain_ * std::max(1.0f - std::fabs(sheet), 0.0f) + 0.5f * c + 0.25f * (1.0f - r)),
      (1.0f + energy_gain_ * share[2]) * (1.0f + std::max(-sheet, 0.0f) + std::max(-g, 0.0f) + 0.25f * c + 0.5f * r)};
  for (std::size_t b = 0; b < 3; ++b) {
    // Bounding raw first keeps an extreme value from drowning the phase and label factors. The
    // outer clamp is needed because those factors can push the product out of range again.
    const float target =
        clamp_range(clamp_range(raw[b], band_min_, band_max_) * phase[b] * pair_factor[b], band_min_, band_max_);
    band_scale_[b] = ema(band_scale_[b], target, a);
  }

  // 13-15. Pressure, LR target, local LR.
  const float k = (1.0f - std::tanh(h)) * std::max(s.energy_ratio, 0.0f);
  const float m = (band_scale_[0] + band_scale_[1] + band_scale_[2]) / 3.0f;
  // Uses the band scales just updated, so the phase and label band factors also reach the LR
  // target through their mean.
  const float lr_goal = clamp_range(label_lr * (1.0f + coherence_gain_ * k) * m, lr_min_, lr_max_);
  lr_target_ = ema(lr_target_, lr_goal, a);
  // Divides by the mean to leave only the balance between bands: scales of 2, 1 and 1 aim at 1.5,
  // 0.75 and 0.75 before bounds and smoothing.
  for (std::size_t b = 0; b < 3; ++b)
    local_lr_[b] = ema(local_lr_[b], clamp_range(band_scale_[b] / m, band_min_, band_max_), a);

  // 16. LR factor. A previous scale that is not positive and finite yields
  // factor 1 and the scale restarts from 1, so it cannot stay non-finite.
  float lr_factor = 1.0f;
  float previous = absolute_lr_scale_;
  if (positive_finite(previous)) {
    // A label change allows a step a quarter wider: a limit of 1.2 becomes 1.5.
    const float limit = label_changed ? std::max(1.25f * max_lr_step_, max_lr_step_) : max_lr_step_;
    // Moves from the previous scale towards the target by a bounded ratio. From 1 towards 2 with a
    // limit of 1.5, the factor is 1.5; the next step needs 2 / 1.5, about 1.33, and arrives.
    lr_factor = clamp_range(clamp_range(lr_target_, lr_min_, lr_max_) / previous, 1.0f / limit, limit);
  } else {
    previous = 1.0f;
  }
  absolute_lr_scale_ = clamp_range(previous * lr_factor, lr_min_, lr_max_);

  // 17. The step record.
  SpectralUpdate out;
  out.lr_factor = lr_factor;
  SpectralStep& step = out.step;
  // Reports the channel as the sample gave it, not the index limited to n - 1 above, and leaves
  // the field alone when there is none.
  if (s.dominant_channel) step.sheet_index = saturate_u32(*s.dominant_channel);
  step.absolute_lr_scale = absolute_lr_scale_;
  step.sheet_count = saturate_u32(n);
  step.spin_alignment = z;
  step.spectral_radius = rho;
  step.spectral_entropy = h;
  step.spectral_pressure = k;
  step.energy_ratio = std::max(s.energy_ratio, 0.0f);
  step.band_scale = band_scale_;
  step.local_lr = local_lr_;
  return out;
}

// Returns the hint as it stands; raising 0 to 1 happens only inside scale().
std::size_t SpectralScaleAdapter::segment_count() const { return static_cast<std::size_t>(sheet_hint); }

// Multiplies four terms that are each 1 when a feature matches its reference. If an input, a term
// or the product is unusable, it returns 1 and keeps the old averages. Telemetry is emitted in
// either case.
float SpectralScaleAdapter::scale(std::string_view parameter_name, const runtime::zspace_round::SegmentProfile& profile) {
  const float confidence = profile.dominant_share;
  const float curvature = profile.roughness;
  const float spin = profile.lag1_correlation;
  const float energy = profile.mean_abs;

  // The three checks are kept apart so that the metadata can show whether the profile, the
  // settings or the stored averages blocked the step.
  const bool features_finite = finite(confidence) && finite(curvature) && finite(spin) && finite(energy);
  const bool config_finite = finite(smoothing) && finite(curvature_target) && finite(curvature_gain) &&
                             finite(spin_gain) && finite(energy_gain) && finite(sheet_gain) && finite(min_scale) &&
                             finite(max_scale) && min_scale > 0.0f && max_scale >= min_scale;
  const bool state_finite = finite(avg_curvature) && finite(avg_spin) && finite(avg_energy);

  // Candidates start as the current averages and are stored only at the commit below. A smoothing
  // of 0 or less replaces them with the new values outright.
  float cand_curvature = avg_curvature, cand_spin = avg_spin, cand_energy = avg_energy;
  if (features_finite && config_finite && state_finite) {
    if (smoothing > 0.0f) {
      cand_curvature = avg_curvature + smoothing * (curvature - avg_curvature);
      cand_spin = avg_spin + smoothing * (spin - avg_spin);
      cand_energy = avg_energy + smoothing * (energy - avg_energy);
    } else {
      cand_curvature = curvature;
      cand_spin = spin;
      cand_energy = energy;
    }
  }

  // The NaN carries into curvature_term and raw, so the metadata shows no plausible number for a
  // step that was not computed.
  const float delta = (features_finite && config_finite) ? curvature - curvature_target
                                                         : std::numeric_limits<float>::quiet_NaN();
  // The share a segment would have if all were equal: a hint of 4 gives 0.25, and a hint of 0
  // counts as 1.
  const float expected = 1.0f / static_cast<float>(std::max<std::uint64_t>(sheet_hint, 1));
  const float curvature_term = 1.0f + delta * curvature_gain;
  const float spin_term = 1.0f + spin * spin_gain;
  const float sheet_term = 1.0f + (confidence - expected) * sheet_gain;
  // Compares with the candidate average, which already includes this energy. With an average of 1,
  // an energy of 2 and smoothing 0.25, the difference is 0.75; without smoothing it is 0 and the
  // term is 1.
  const float energy_term = 1.0f + (energy - cand_energy) * energy_gain;
  const float raw = spin_term * curvature_term * sheet_term * energy_term;

  // A product of 0 or less is refused too, since it could not serve as a learning-rate multiplier.
  const bool committed = features_finite && config_finite && state_finite && finite(cand_curvature) &&
                         finite(cand_spin) && finite(cand_energy) && finite(curvature_term) && finite(spin_term) &&
                         finite(sheet_term) && finite(energy_term) && finite(raw) && raw > 0.0f;
  float result = 1.0f;
  if (committed) {
    avg_curvature = cand_curvature;
    avg_spin = cand_spin;
    avg_energy = cand_energy;
    result = clamp_range(raw, min_scale, max_scale);
  }

  tensor::emit_op_event("spectral_lr_scale", {1, 5}, {1, 1});
  // Comes after the commit, so the policy passed here holds the averages this step left behind.
  emit_spectral_lr_scale_metadata("spectral_lr_scale",
                                  SpectralLrScaleFacts{.parameter = parameter_name,
                                                       .profile = profile,
                                                       .policy = *this,
                                                       .expected_sheet_confidence = expected,
                                                       .curvature_delta = delta,
                                                       .features_finite = features_finite,
                                                       .config_finite = config_finite,
                                                       .state_finite = state_finite,
                                                       .state_committed = committed,
                                                       .curvature_term = curvature_term,
                                                       .spin_term = spin_term,
                                                       .sheet_term = sheet_term,
                                                       .energy_term = energy_term,
                                                       .raw_scale = raw,
                                                       .scale = result});
  return result;
}

// value only decides whether the reset happens and is not stored. Zero, negative or non-finite
// values return false and leave the averages alone.
bool SpectralScaleAdapter::reset_averages(float value) {
  if (!positive_finite(value)) return false;
  clear_averages();
  return true;
}

}  // namespace qn::nn
