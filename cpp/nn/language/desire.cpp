/*
 * Chooses a probability distribution over candidate tokens from model logits plus weighted
 * offsets, and adapts its own bias and temperature as it goes. The step counter and the schedules
 * give the weights, and these with the counter give the phase, which decides whether a step
 * gathers observations, applies the resulting bias, or also measures a penalty. observe_step is
 * meant to follow step, since it blends the vectors step has just updated into a slower automation
 * bias and collects penalties and entropies. Once enough penalties average at or above the
 * threshold and the cooldown has passed, it attaches a trigger and starts new histories. Numeric
 * edge cases such as infinities, overflowing sums and zero mass take their own branches
 * throughout.
 */
#include "nn/language/desire.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "nn/module/execution.h"
#include "nn/language/schrodinger.h"
#include "nn/events/nn_events.h"
#include "tensor/observe.h"
#include "tensor/softmax.h"
#include "tensor/tensor.h"
#include "telemetry/telemetry_hub.h"

namespace qn::nn {
namespace {

using tensor::TensorError;

constexpr float kEps32 = 1.1920929e-7f;  // 2^-23
constexpr float kLowest = -3.4028235e38f;
constexpr float kInf = std::numeric_limits<float>::infinity();

// min(max(x, lo), hi) where a NaN operand of max or min gives the other one.
float clamp_ignoring_nan(float x, float lo, float hi) { return std::fmin(std::fmax(x, lo), hi); }
// max(x, 0) with NaN giving 0.
float non_negative(float x) { return x > 0.0f ? x : 0.0f; }

// The largest value, NaN ignored, never below the lowest finite f32.
float max_ignoring_nan(std::span<const float> v) {
  float m = kLowest;
  for (float x : v) {
    if (x > m) m = x;
  }
  return m;
}

// -sum over p > 0 of p ln(max(p, 1e-9)).
float entropy_of(std::span<const float> p) {
  float h = 0.0f;
  for (float x : p) {
    // The floor applies inside the logarithm only, so a tiny p still counts with its own weight.
    // NaN fails the comparison and adds nothing.
    if (x > 0.0f) h += x * std::log(std::max(x, 1e-9f));
  }
  return -h;
}

float sum_of(std::span<const float> v) {
  // Negative zero is the neutral start of a float sum: it leaves even a sum of negative zeros
  // unchanged, where +0 would turn it positive.
  float s = -0.0f;
  for (float x : v) s += x;
  return s;
}

float largest_finite(std::span<const float> v) {
  float m = 0.0f;
  for (float x : v) {
    if (std::isfinite(x) && x > m) m = x;
  }
  return m;
}

// Strongest entries of `values` that are finite and above `floor`, highest
// first with ties in token order, at most `limit`.
std::pair<std::vector<std::uint64_t>, std::vector<float>> strongest(std::span<const float> values, float floor,
                                                                    std::size_t limit) {
  std::vector<std::uint64_t> tokens;
  for (std::size_t t = 0; t < values.size(); ++t) {
    // Filtering before the sort keeps NaN out of the comparator, which would otherwise not be a
    // valid ordering.
    if (std::isfinite(values[t]) && values[t] > floor) tokens.push_back(t);
  }
  const std::size_t keep = std::min(limit, tokens.size());
  // (value desc, token asc) is a total order, so this equals a stable sort.
  std::partial_sort(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(keep), tokens.end(),
                    [&](std::uint64_t a, std::uint64_t b) { return values[a] > values[b] || (values[a] == values[b] && a < b); });
  tokens.resize(keep);
  std::vector<float> scores(keep);
  for (std::size_t i = 0; i < keep; ++i) scores[i] = values[tokens[i]];
  return {std::move(tokens), std::move(scores)};
}

// The two counts do not overlap: minus infinity counts as non-finite, not as negative.
struct ClipCounts {
  std::uint64_t non_finite = 0;
  std::uint64_t negative = 0;  // finite, below zero, not zero
};

ClipCounts count_bad(std::span<const float> v) {
  ClipCounts c;
  for (float x : v) {
    if (!std::isfinite(x)) {
      ++c.non_finite;
    } else if (x < 0.0f) {
      ++c.negative;
    }
  }
  return c;
}

std::uint64_t count_non_finite(std::span<const float> v) {
  std::uint64_t n = 0;
  for (float x : v) n += !std::isfinite(x);
  return n;
}

std::uint64_t count_positive(std::span<const float> v) {
  return static_cast<std::uint64_t>(std::count_if(v.begin(), v.end(), [](float x) { return x > 0.0f; }));
}

}  // namespace

// ---- schedules and temperature --------------------------------------------

float WeightSchedule::value(std::uint64_t s) const {
  if (!ramp) return start;
  // Handled apart because step 0 would otherwise compute 0/0.
  if (ramp->warmup_steps == 0) return ramp->end;
  // Progress stops at 1, so the end value holds after the warm-up. From start 0 to end 1 over 200
  // steps, step 50 gives 0.25 and step 500 gives 1.
  const float progress = std::min(1.0f, static_cast<float>(s) / static_cast<float>(ramp->warmup_steps));
  return start + (ramp->end - start) * progress;
}

TemperatureController TemperatureController::create(float target_entropy, float eta, float min, float max) {
  TemperatureController c;
  // The lower limit is settled first because the upper one is raised to it: min 0.5 with max 0.2
  // yields 0.5 for both. fmax also replaces a NaN argument with the fallback.
  c.min = std::fmax(min, 0.001f);
  c.max = std::fmax(max, c.min);
  c.target_entropy = std::fmax(target_entropy, 1e-4f);
  c.eta = std::fmax(eta, 0.0f);
  // The start is 1 pulled into the range as given, then corrected to the settled limits, so the
  // first step already sees a temperature within them.
  float t = std::fmin(max, std::fmax(min, 1.0f));
  if (!(t >= c.min)) t = c.min;
  c.temperature = std::fmin(t, c.max);
  return c;
}

float TemperatureController::update(std::span<const float> probabilities,
                                    const std::optional<telemetry::SoftlogicZFeedback>& feedback) {
  const float h = entropy_of(probabilities);
  // A NaN result ends at min here, because the clamp ignores NaN operands.
  temperature = clamp_ignoring_nan(temperature + eta * (h - target_entropy), min, max);
  if (!feedback) return temperature;
  const auto& f = *feedback;
  // The signed band energies can cancel the total, so the floor keeps the divisor of the drift
  // positive.
  const float d =
      std::fmax(std::fabs(f.psi_total) + f.band_energy[0] + f.band_energy[1] + f.band_energy[2], 0.001f);
  const float a = std::fmin(std::fabs(f.drift / d), 4.0f);
  const float z = std::fmin(std::fabs(f.z_signal), 4.0f);
  // At most one of pos and neg is above zero. With a = 1.5 and z = 0.5, pos is 1 and neg is 0.
  const float pos = std::fmax(a - z, 0.0f);
  const float neg = std::fmax(z - a, 0.0f);
  drift_ema = ema_alpha * (pos - neg) + (1.0f - ema_alpha) * drift_ema;
  // Uses the average updated just above. With kappa 0.1, z 0.5, pos 1, neg 0 and drift_ema 0.2,
  // the factor is 0.951 * 1.12 / 1 = 1.065. With kappa 0 it is 1.
  temperature = clamp_ignoring_nan(temperature * std::exp(-kappa * z) *
                                       (1.0f + kappa * (std::fmax(drift_ema, 0.0f) + pos)) /
                                       (1.0f + kappa * (std::fmax(-drift_ema, 0.0f) + neg)),
                                   min, max);
  if (scale_gain > 0.0f && f.scale) {
    // tanh bounds a single reading to [-1, 1] before it enters the average, and the factor built
    // from that average is held within [0.5, 2].
    scale_ema = ema_alpha * std::tanh(-f.scale->second) + (1.0f - ema_alpha) * scale_ema;
    temperature =
        clamp_ignoring_nan(temperature * clamp_ignoring_nan(1.0f + scale_gain * scale_ema, 0.5f, 2.0f), min, max);
  }
  return temperature;
}

// ---- desire_normalise -----------------------------------------------------

std::vector<float> desire_normalise(std::span<const float> values) {
  // Turns values into shares of their non-negative part: {1, -2, 3} is clipped to {1, 0, 3}, sums
  // to 4 and becomes {0.25, 0, 0.75}. The result has the input's length, also when it is all
  // zeros.
  const std::size_t n = values.size();
  // Figures that only the metadata event reports are left out without an observer.
  const bool observed = tensor::op_metadata_observer_present();
  DesireNormaliseFacts facts;
  facts.weights = values;
  if (observed) {
    const ClipCounts bad = count_bad(values);
    facts.non_finite = bad.non_finite;
    facts.clipped_negative = bad.negative;
  } else {
    // Counted even without an observer, because this figure selects the clipping and scaling
    // branches below.
    facts.non_finite = count_non_finite(values);
  }
  std::vector<float> clipped;
  if (facts.non_finite == 0) {
    clipped = detail::routed_clip(values, facts.sanitize_backend);
  } else {
    clipped = detail::clip_non_negative(values);
    facts.sanitize_backend = "probability_cpu";
  }
  if (observed) facts.positive = count_positive(clipped);
  facts.raw_sum = sum_of(clipped);
  // Written as a negated comparison so that a NaN sum also lands here. Empty input and input
  // without positive mass do too, and get zeros instead of a division by almost nothing.
  if (!(facts.raw_sum > kEps32)) {
    tensor::emit_op_event("desire_normalise", {n}, {n});
    emit_desire_normalise_cpu_metadata("desire_normalise", facts);
    return std::vector<float>(n, 0.0f);
  }
  std::vector<float> out;
  // Both special cases come before plain scaling, since an infinite sum would make the factor
  // 1/raw_sum zero and wipe out every share. The first handles infinite entries, the second finite
  // entries whose sum overflows.
  if (auto share = facts.non_finite == 0 ? std::nullopt : detail::infinite_mass_share(clipped)) {
    out = std::move(*share);
    facts.scale_backend = "cpu";
  } else if (auto shares = detail::overflowed_sum_shares(clipped, facts.raw_sum)) {
    out = std::move(*shares);
    facts.scale_backend = "cpu";
  } else {
    ScaledDistribution p = scale_distribution(std::move(clipped), 1.0f / facts.raw_sum);
    out = std::move(p.values);
    facts.scale_backend = p.backend;
  }
  if (observed) {
    facts.distribution_sum = sum_of(out);
    facts.dominant_probability = largest_finite(out);
  }
  tensor::emit_op_event("desire_normalise", {n}, {n});
  emit_desire_normalise_hybrid_metadata("desire_normalise", facts);
  return out;
}

// step() multiplies by penalty_gain, bias_mix and observation_gain, so their value of 1 leaves its
// built-in rates unchanged.
pure::DesireGradientControl default_desire_control() {
  pure::DesireGradientControl c;
  c.penalty_gain = 1.0f, c.bias_mix = 1.0f, c.observation_gain = 1.0f, c.damping = 1.0f;
  c.hyper_rate_scale = 1.0f, c.real_rate_scale = 1.0f, c.operator_mix = 1.0f, c.operator_gain = 1.0f;
  c.tuning_gain = 0.0f, c.target_entropy = 3.5f, c.learning_rate_eta = 1.0f, c.learning_rate_min = 1e-4f;
  c.learning_rate_max = 0.003f, c.learning_rate_slew = 0.2f, c.clip_norm = 1.0f, c.clip_floor = 0.1f;
  c.clip_ceiling = 8.0f, c.clip_ema = 0.5f, c.temperature_kappa = 0.0f, c.temperature_slew = 0.15f;
  c.quality_gain = 4.0f, c.quality_bias = 0.1f, c.events = 0;
  return c;
}

// ---- construction ---------------------------------------------------------

DesireLagrangian::DesireLagrangian(SymbolGeometry geometry, RepressionField repression, SemanticBridge bridge,
                                   TemperatureController controller)
    : control(default_desire_control()),
      geometry_(std::move(geometry)),
      repression_(std::move(repression)),
      bridge_(std::move(bridge)),
      controller_(controller),
      observation_accumulator_(geometry_.vocab_size(), 0.0f),
      desire_bias_(geometry_.vocab_size(), 0.0f) {}

tensor::Result<DesireLagrangian> DesireLagrangian::bind_fields(SymbolGeometry geometry, RepressionField repression,
                                                               SemanticBridge bridge,
                                                               TemperatureController controller) {
  // Read before geometry is moved into the object. The equal sizes checked here are what allow
  // step() to index the repression field by token without a further check.
  const std::size_t v = geometry.vocab_size();
  if (repression.size() != v) return tensor::fail(TensorError::invalid_value("repression field must match vocabulary"));
  if (bridge.vocab_size() != v) {
    return tensor::fail(TensorError::invalid_value("semantic bridge must align with vocabulary"));
  }
  return DesireLagrangian(std::move(geometry), std::move(repression), std::move(bridge), controller);
}

// Resets the automation state only: histories, automation bias, last trigger and trigger count.
// The step counter, schedules and observation data of the passed object are kept.
DesireLagrangian DesireLagrangian::create(DesireLagrangian fields, std::uint64_t min_samples,
                                          std::uint64_t cooldown_sec, float score_thresh) {
  fields.penalty_history_.clear();
  fields.entropy_history_.clear();
  fields.automation_bias_.assign(fields.vocab_size(), 0.0f);
  fields.last_trigger_.reset();
  fields.min_samples_ = min_samples;
  fields.cooldown_sec_ = cooldown_sec;
  fields.score_thresh_ = score_thresh;
  fields.trigger_count_ = 0;
  return fields;
}

DesireWeights DesireLagrangian::weights_at() const {
  // A schedule that goes negative or NaN counts as weight 0, so later code can rely on
  // non-negative weights.
  return DesireWeights{non_negative(alpha.value(step_)), non_negative(beta.value(step_)),
                       non_negative(gamma.value(step_)), non_negative(lambda.value(step_))};
}

DesirePhase DesireLagrangian::phase_for(const DesireWeights& w) const {
  // An explicit horizon wins, then alpha's warm-up if it is not 0, then 128 steps.
  std::uint64_t h_o = 128;
  if (observation_horizon) {
    h_o = *observation_horizon;
  } else if (alpha.ramp && alpha.ramp->warmup_steps != 0) {
    h_o = alpha.ramp->warmup_steps;
  }
  // Without an explicit horizon this is the longest warm-up of alpha, beta and gamma; lambda's
  // ramp does not count. If there is none, it is at least 256 and never before h_o.
  std::uint64_t h_i = 0;
  if (integration_horizon) {
    h_i = *integration_horizon;
  } else {
    for (const WeightSchedule* s : {&alpha, &beta, &gamma}) {
      if (s->ramp) h_i = std::max(h_i, s->ramp->warmup_steps);
    }
    if (h_i == 0) h_i = std::max<std::uint64_t>(h_o, 256);
  }
  // With no ramps or horizons and zero alpha and beta, steps 0 to 127 are Observation, 128 to 255
  // Injection and later ones Integration. A noticeable alpha or beta skips Observation altogether,
  // and if h_i is not above h_o, step h_o goes straight to Integration.
  if (step_ < h_o) return (w.alpha > 1e-4f || w.beta > 1e-4f) ? DesirePhase::Injection : DesirePhase::Observation;
  return step_ < h_i ? DesirePhase::Injection : DesirePhase::Integration;
}

// ---- the step -------------------------------------------------------------

tensor::Result<DesireStep> DesireLagrangian::step(std::span<const float> logits, std::uint64_t previous_token,
                                                  const ConceptHint& hint) {
  // Both error returns below come before the first member is assigned, so a rejected call leaves
  // the counter, phase and bias untouched.
  const std::size_t v = vocab_size();
  if (logits.size() != v) return tensor::fail(TensorError::invalid_value("LM logits must match vocabulary"));
  const DesireWeights w = weights_at();
  const std::vector<float> c = concept_hint_distribution(hint, bridge_);

  // Candidates.
  if (v == 0 || (top_k && *top_k == 0)) {
    return tensor::fail(TensorError::invalid_value("no candidate tokens available for desire step"));
  }
  // From here on, position i runs over candidates and indices[i] is the token. logp, offsets and
  // probabilities go by position; the bias, accumulator, repression and boost go by token.
  std::vector<std::uint64_t> indices(v);
  std::iota(indices.begin(), indices.end(), std::uint64_t{0});
  if (top_k) {
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(*top_k, v));
    // Highest logit first, equal logits in token order, NaN logits last: a
    // total order, so the partial sort equals a stable sort.
    auto before = [&](std::uint64_t a, std::uint64_t b) {
      const float x = logits[a], y = logits[b];
      const bool xn = std::isnan(x), yn = std::isnan(y);
      if (xn != yn) return yn;
      if (!xn && x != y) return x > y;
      return a < b;
    };
    std::partial_sort(indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(keep), indices.end(), before);
    indices.resize(keep);
  }
  const std::size_t n = indices.size();

  // Candidate log-probabilities.
  std::vector<float> logp(n);
  {
    std::vector<float> l(n);
    for (std::size_t i = 0; i < n; ++i) l[i] = logits[indices[i]];
    // Subtracting the maximum keeps each exponential at or below 1, so large logits cannot
    // overflow. Logits 1000 and 999 give 1 and 0.368, hence 0.731 and 0.269.
    const float m = max_ignoring_nan(l);
    std::vector<float> q(n);
    if (m == kInf) {
      // The limit of an infinite logit: the +inf candidates share the mass.
      q = *detail::infinite_mass_share(l);
    } else {
      float s = 0.0f;
      for (std::size_t i = 0; i < n; ++i) s += (q[i] = std::exp(l[i] - m));
      const float denom = std::fmax(s, epsilon);
      for (float& x : q) x /= denom;
    }
    // A candidate whose share is zero gets ln(epsilon), so the offsets can still lift it.
    for (std::size_t i = 0; i < n; ++i) logp[i] = std::log(std::fmax(q[i], epsilon));
  }

  const std::vector<float> boost =
      schrodinger_iterations == 0 ? std::vector<float>{}
                                  : schrodinger_boost(geometry_, repression_, bridge_, w, c, schrodinger_iterations);

  // Phase.
  const DesirePhase phase = phase_for(w);
  if (phase != phase_) {
    if (phase != DesirePhase::Observation && !observation_accumulator_.empty()) {
      // Runs before the offsets, so the first step of the new phase already uses this bias. It
      // also runs on the change from Injection to Integration, where the stored observations
      // replace the bias blended in between.
      desire_bias_ = desire_normalise(observation_accumulator_);
    }
    phase_ = phase;
  }

  // Offsets and adjusted logits.
  const float temperature = controller_.temperature;
  std::vector<float> offsets(n), adjusted(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t t = indices[i];
    const float syn = geometry_.syntactic.value(previous_token, t);
    const float par = geometry_.paradigm.value(previous_token, t);
    const float rep = repression_[t];
    const float sem = bridge_.expected_log_coupling(t, c);
    float d = 0.0f;
    if (phase == DesirePhase::Injection) d = desire_bias_[t] * w.alpha;
    if (phase == DesirePhase::Integration) d = desire_bias_[t] * (w.alpha + w.gamma);
    const float b = boost.empty() ? 0.0f : boost[t];
    // Example in Integration: gamma 0.5 * sem 0.4, beta 0.2 * par 1 and alpha 0.1 * syn 2 give
    // 0.6, minus lambda 0.3 * rep 1 leaves 0.3, and bias 0.05 * (0.1 + 0.5) adds 0.03, so the
    // offset is 0.33.
    offsets[i] = d + ((w.gamma * sem + ((w.beta * par + w.alpha * syn) - w.lambda * rep)) + b);
    // Only the log-probability is divided by the temperature; the offsets keep their full size at
    // any temperature.
    adjusted[i] = logp[i] / temperature + offsets[i];
  }

  // Distribution.
  std::vector<float> shifted(n);
  const float big = max_ignoring_nan(adjusted);
  bool all_finite = true;
  std::uint64_t finite = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // An infinite maximum makes its own difference NaN, which clears all_finite and sends the step
    // to the scalar branch.
    shifted[i] = adjusted[i] - big;
    const bool ok = std::isfinite(shifted[i]);
    all_finite = all_finite && ok;
    finite += ok;
  }
  DesireSoftmaxFacts facts;
  facts.logits = adjusted;
  facts.finite_logits = finite;
  std::vector<float> probabilities;
  if (all_finite) {
    const std::optional<ExecutionContext> ctx = ExecutionContext::current();
    const std::uint8_t code = ctx ? ctx->softmax : 0;
    const tensor::TensorBackend backend = code == 1   ? tensor::TensorBackend::Cpu
                                          : code == 2 ? tensor::TensorBackend::Wgpu
                                                      : tensor::TensorBackend::Auto;
    // A failure to build the row or run the softmax is not returned: tensor_softmax stays false
    // and the scalar branch below does the work.
    if (auto row = tensor::Tensor::from_span(1, n, shifted)) {
      if (auto soft = tensor::row_softmax_with_backend(*row, backend)) {
        const auto d = soft->data();
        probabilities.assign(d.begin(), d.end());
        facts.tensor_softmax = true;
        facts.softmax_backend = code == 1 ? "cpu" : code == 2 ? "gpu" : "auto";
      }
    }
  }
  if (!facts.tensor_softmax) {
    if (auto share = detail::infinite_mass_share(adjusted)) {
      // The limit of an infinite adjusted logit: the +inf candidates share the mass.
      probabilities = std::move(*share);
      facts.exp_sum = kInf;
      facts.softmax_backend = "cpu";
    } else {
      const float m2 = max_ignoring_nan(shifted);
      std::vector<float> e(n);
      float z = 0.0f;
      for (std::size_t i = 0; i < n; ++i) {
        const float x = std::exp(shifted[i] - m2);
        e[i] = std::isnan(x) ? 0.0f : x;  // a NaN candidate gets no mass
        z += e[i];
      }
      facts.exp_sum = z;
      // The floor on z turns a row without any mass into zeros instead of dividing by zero.
      ScaledDistribution p = scale_distribution(std::move(e), 1.0f / std::fmax(z, 1e-6f));
      probabilities = std::move(p.values);
      facts.softmax_backend = p.backend;
    }
  }
  facts.distribution_sum = sum_of(probabilities);
  facts.dominant_probability = largest_finite(probabilities);
  {
    // This entropy goes to the metadata event only. The step returns the one from entropy_of,
    // which floors the argument of the logarithm.
    float h = -0.0f;
    for (float p : probabilities) {
      if (std::isfinite(p) && p > 0.0f) h += p * std::log(p);
    }
    facts.entropy = -h;
  }
  tensor::emit_op_event("desire_softmax", {n}, {probabilities.size()});
  emit_desire_softmax_hybrid_metadata("desire_softmax", facts);

  const float entropy = entropy_of(probabilities);
  // Changes the controller for the next step; the probabilities above are already fixed.
  const float new_temperature = controller_.update(probabilities, telemetry::latest_softlogic_feedback());

  // Bias update.
  const std::size_t updated = std::min(probabilities.size(), n);
  if (phase == DesirePhase::Observation) {
    for (std::size_t i = 0; i < updated; ++i) {
      const std::uint64_t t = indices[i];
      // The less likely a candidate, the more it gathers: p = 0.25 adds 0.75 at gain 1. Tokens cut
      // off by top_k gather nothing.
      if (t < v) observation_accumulator_[t] += std::fmax(1.0f - probabilities[i], 0.0f) * control.observation_gain;
    }
  } else if (!desire_bias_.empty()) {
    const float base = phase == DesirePhase::Integration ? 0.02f : 0.05f;
    // The clamp keeps the blend below a weighted average. In Injection with bias_mix 1, a bias of
    // 0.1 and p = 0.2 give 0.8 * 0.05 + 0.1 * 0.95 = 0.135.
    const float r = clamp_ignoring_nan(base * control.bias_mix, 0.0f, 1.0f);
    for (std::size_t i = 0; i < updated; ++i) {
      const std::uint64_t t = indices[i];
      if (t < v) desire_bias_[t] = std::fmax(1.0f - probabilities[i], 0.0f) * r + desire_bias_[t] * (1.0f - r);
    }
    // Candidates were moved while other tokens kept their bias, so the vector has to be brought
    // back to a sum of 1.
    desire_bias_ = desire_normalise(desire_bias_);
  }

  // Penalty.
  float penalty = 0.0f;
  // Compares the mean offset under the probabilities with the one under the updated bias. Offsets
  // 0.2 and 0.6 with probabilities 0.5 and 0.5 give 0.4, with bias 0.25 and 0.75 they give 0.5, so
  // the penalty is 0.1.
  if (phase == DesirePhase::Integration && !desire_bias_.empty()) {
    float a = 0.0f, b = 0.0f;
    for (std::size_t i = 0; i < std::min(probabilities.size(), offsets.size()); ++i) a += probabilities[i] * offsets[i];
    for (std::size_t i = 0; i < std::min(n, offsets.size()); ++i) {
      const std::uint64_t t = indices[i];
      if (t < v) b += desire_bias_[t] * offsets[i];
    }
    penalty = std::fabs(b - a) * control.penalty_gain;
  }

  // Avoidance report.
  std::optional<DesireAvoidanceReport> avoidance;
  const std::vector<float>& source = phase == DesirePhase::Observation ? observation_accumulator_ : desire_bias_;
  if (!source.empty()) {
    // Reports up to 8 tokens; when none exceeds the floor, the report is left out.
    auto [tokens, scores] = strongest(source, 1e-4f, 8);
    if (!tokens.empty()) avoidance = DesireAvoidanceReport{std::move(tokens), std::move(scores)};
  }

  // Stops at the maximum, since wrapping to 0 would restart the schedules and phases.
  if (step_ != std::numeric_limits<std::uint64_t>::max()) ++step_;

  DesireStep out;
  out.indices = std::move(indices);
  out.probabilities = std::move(probabilities);
  out.logit_offsets = std::move(offsets);
  for (std::string_view e : pure::desire_event_names(control.events)) out.events.emplace_back(e);
  out.avoidance = std::move(avoidance);
  out.narrative = narrative;
  out.weights = w;
  // This is the temperature after the update, not the one that shaped these probabilities.
  out.temperature = new_temperature;
  out.entropy = entropy;
  out.hypergrad_penalty = penalty;
  out.control = control;
  out.phase = phase;
  return out;
}

// ---- automation -----------------------------------------------------------

void DesireLagrangian::push_history(std::deque<float>& history, float value) const {
  history.push_back(value);
  // The cap is never below min_samples_, otherwise a large minimum could not be reached and no
  // trigger would fire.
  const std::size_t cap = static_cast<std::size_t>(std::max<std::uint64_t>(256, min_samples_));
  while (history.size() > cap) history.pop_front();
}

DesireStepOutcome DesireLagrangian::observe_step(DesireStep step, DesireMonotonicTime now) {
  // Observation and Injection steps only feed the automation bias, at different rates and from
  // different vectors; just Integration steps can lead to a trigger.
  if (step.phase == DesirePhase::Observation) {
    blend_automation_bias(observation_accumulator_, 0.35f);
    return {std::move(step), std::nullopt};
  }
  blend_automation_bias(desire_bias_, 0.65f);
  if (step.phase == DesirePhase::Injection) return {std::move(step), std::nullopt};

  if (std::isfinite(step.hypergrad_penalty)) push_history(penalty_history_, std::fmax(step.hypergrad_penalty, 0.0f));
  if (std::isfinite(step.entropy)) push_history(entropy_history_, std::fmax(step.entropy, 0.0f));
  // The histories hold finite values only; when their f32 sum overflows, the
  // mean comes from the f64 sum.
  auto mean = [](const std::deque<float>& h) {
    detail::OverflowSafeMean m;
    for (float x : h) m.add(x);
    return m.over(h.size());
  };
  // A minimum of 0 is treated as 1, so the mean below is never taken over an empty history.
  if (penalty_history_.size() < std::max<std::uint64_t>(min_samples_, 1)) return {std::move(step), std::nullopt};
  const float mean_penalty = mean(penalty_history_);
  if (mean_penalty < score_thresh_) return {std::move(step), std::nullopt};
  if (last_trigger_) {
    using Ns = std::chrono::steady_clock::duration;
    constexpr std::int64_t kMax = std::numeric_limits<Ns::rep>::max();
    constexpr std::int64_t kPerSecond = std::chrono::duration_cast<Ns>(std::chrono::seconds(1)).count();
    const std::int64_t last = last_trigger_->time_since_epoch().count();
    // A cooldown too long for the clock's range blocks every further trigger. Checking this first
    // keeps the multiplication below from overflowing.
    if (cooldown_sec_ > static_cast<std::uint64_t>(kMax / kPerSecond)) return {std::move(step), std::nullopt};
    const std::int64_t wait = static_cast<std::int64_t>(cooldown_sec_) * kPerSecond;
    // Compares by subtraction because last + wait could overflow; a deadline beyond the clock's
    // range counts as not reached.
    if (last > kMax - wait) return {std::move(step), std::nullopt};
    // The deadline itself is enough: after a trigger at 10 s with a cooldown of 5 s, a step at 15
    // s may fire. The first trigger has no cooldown to wait for.
    if (now < DesireMonotonicTime(Ns(last + wait))) return {std::move(step), std::nullopt};
  }
  DesireTrigger trigger;
  std::tie(trigger.tokens, trigger.scores) = top_bias(12);
  trigger.samples = penalty_history_.size();
  trigger.mean_penalty = mean_penalty;
  trigger.mean_entropy = mean(entropy_history_);
  trigger.temperature = step.temperature;
  if (trigger_count_ != std::numeric_limits<std::uint64_t>::max()) ++trigger_count_;
  last_trigger_ = now;
  // Clearing both histories means the next trigger needs a full set of new samples besides the
  // cooldown.
  penalty_history_.clear();
  entropy_history_.clear();
  return {std::move(step), std::move(trigger)};
}

void DesireLagrangian::blend_automation_bias(std::span<const float> x, float rate) {
  if (x.empty()) return;
  std::vector<float>& bias = automation_bias_;
  bias.resize(x.size(), 0.0f);
  float s = 0.0f;
  for (float v : x) s += v;
  // Without usable mass in x the old bias only fades, for example 0.4 to 0.26 at rate 0.35, and
  // returns without normalising or emitting an event.
  if (s <= 1e-6f) {
    for (float& b : bias) b *= (1.0f - rate);
    return;
  }
  // For x = {1, 3}, bias {0.5, 0.5} and rate 0.65 the result is {0.3375, 0.6625}, which again sums
  // to 1.
  for (std::size_t i = 0; i < x.size(); ++i) bias[i] = non_negative(x[i] / s) * rate + bias[i] * (1.0f - rate);

  const std::size_t n = bias.size();
  const bool observed = tensor::op_metadata_observer_present();
  AutomationVectorFacts facts;
  if (observed) {
    const ClipCounts bad = count_bad(bias);
    facts.non_finite = bad.non_finite;
    facts.negative = bad.negative;
    facts.raw_sum = sum_of(bias);
  } else {
    facts.non_finite = count_non_finite(bias);
  }
  std::vector<float> clipped;
  if (facts.non_finite == 0) {
    clipped = detail::routed_clip(bias, facts.sanitize_backend);
  } else {
    clipped = detail::clip_non_negative(bias);
    facts.sanitize_backend = "probability_cpu";
  }
  if (observed) facts.positive = count_positive(clipped);
  facts.sanitized_sum = sum_of(clipped);
  constexpr const char* kOp = "desire_automation_vector_normalise";
  if (!(facts.sanitized_sum > 1e-6f)) {
    // Unlike desire_normalise, which returns zeros in this case, the small clipped values are
    // kept.
    bias = std::move(clipped);
    facts.vector = bias;
    tensor::emit_op_event(kOp, {n}, {n});
    emit_automation_vector_normalise_cpu_metadata(kOp, facts);
    return;
  }
  // Infinite entries share the mass among themselves; ordinary scaling would multiply them by
  // 1/infinity.
  if (auto share = facts.non_finite == 0 ? std::nullopt : detail::infinite_mass_share(clipped)) {
    bias = std::move(*share);
    facts.scale_backend = "cpu";
  } else {
    ScaledDistribution p = scale_distribution(std::move(clipped), 1.0f / facts.sanitized_sum);
    bias = std::move(p.values);
    facts.scale_backend = p.backend;
  }
  facts.vector = bias;
  if (observed) {
    facts.distribution_sum = sum_of(bias);
    facts.dominant_probability = largest_finite(bias);
  }
  tensor::emit_op_event(kOp, {n}, {n});
  emit_automation_vector_normalise_hybrid_metadata(kOp, facts);
}

std::pair<std::vector<std::uint64_t>, std::vector<float>> DesireLagrangian::top_bias(std::size_t k) const {
  // A request for 0 entries is treated as 1, and fewer than k come back when not enough tokens
  // exceed the floor.
  return strongest(automation_bias_, 1e-6f, std::max<std::size_t>(k, 1));
}

}  // namespace qn::nn
