#include "kits/rl/policy_agents.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "kits/rl/q_agent.h"
#include "tensor/kernels/determinism.h"

namespace qn::rl {

namespace {

std::string dims_label(const char* prefix, uint64_t state_dim, uint64_t action_dim) {
  return std::string(prefix) + std::to_string(state_dim) + ":" + std::to_string(action_dim);
}

// The first of w[k] + x[k] * step (k < n) that is not finite, if any.
std::optional<float> first_non_finite_step(const float* w, std::span<const float> x, std::size_t n, float step) {
  for (std::size_t k = 0; k < n; ++k) {
    const float next = w[k] + x[k] * step;
    if (!std::isfinite(next)) return next;
  }
  return std::nullopt;
}

// Σ_{k<n} w[k] * x[k] from -0.0 in index order, n = min(|x|, |w|).
float dot(std::span<const float> w, std::span<const float> x) {
  const std::size_t n = std::min(w.size(), x.size());
  float sum = -0.0f;
  for (std::size_t k = 0; k < n; ++k) sum += w[k] * x[k];
  return sum;
}

std::span<const float> policy_row(const std::vector<float>& policy, uint64_t state_dim, uint64_t a) {
  return std::span<const float>(policy).subspan(a * state_dim, state_dim);
}

constexpr float kOneMinusHalfUlp = 1.0f - 0x1p-24f;

}  // namespace

float unit_from_mantissa(uint32_t word) {
  return std::bit_cast<float>((word >> 9) | 0x3f800000u) - 1.0f;
}

// ---------------------------------------------------------------- PPO

RlResult<PpoAgent> PpoAgent::create(uint64_t state_dim, uint64_t action_dim, float learning_rate,
                                    float clip_range) {
  if (state_dim == 0 || action_dim == 0)
    return std::unexpected(RlError::state_shape(state_dim, state_dim, action_dim));
  // A NaN range would leave fmin/fmax in update() passing the ratio through
  // unclipped, however far it strays.
  if (std::isnan(clip_range)) return std::unexpected(RlError::clip_range(clip_range));
  PpoAgent agent;
  agent.policy_.resize(checked_table_size(action_dim, state_dim));
  agent.value_weights_.assign(state_dim, 0.0f);
  agent.state_dim_ = state_dim;
  agent.action_dim_ = action_dim;
  agent.learning_rate_ = learning_rate;
  agent.clip_range_ = std::clamp(clip_range, 0.0f, 1.0f);
  util::ChaCha12Rng rng = tensor::rng_for_label(dims_label("qn-vellix-rl/ppo:init:", state_dim, action_dim));
  // The scale is the f32 two steps above 0.1: weights spread from -0.05 to just above 0.05.
  constexpr float kScale = 0.10000001639127731f;
  for (float& w : agent.policy_) w = unit_from_mantissa(rng.next_u32()) * kScale - 0.05f;
  return agent;
}

std::vector<float> PpoAgent::score_actions(std::span<const float> state) const {
  std::vector<float> logits(action_dim_);
  for (uint64_t a = 0; a < action_dim_; ++a) logits[a] = dot(policy_row(policy_, state_dim_, a), state);
  return logits;
}

float PpoAgent::value(std::span<const float> state) const { return dot(value_weights_, state); }

RlStatus PpoAgent::update(std::span<const float> state, uint64_t action, float advantage, float old_log_prob) {
  if (action >= action_dim_) return std::unexpected(RlError::action_out_of_range(action, action_dim_));
  const std::vector<float> logits = score_actions(state);
  float m = -std::numeric_limits<float>::infinity();
  for (float l : logits) m = std::fmax(m, l);
  float sum = 0.0f;
  for (float l : logits) sum += std::exp(l - m);
  const float lse = m + std::log(sum);
  const float ratio = std::exp((logits[action] - lse) - old_log_prob);
  const float clipped = std::fmin(1.0f + clip_range_, std::fmax(1.0f - clip_range_, ratio));
  const float step = clipped * advantage * learning_rate_;
  const std::size_t n = std::min<std::size_t>(state.size(), state_dim_);
  float* row = policy_.data() + action * state_dim_;
  const float value_step = advantage * learning_rate_;
  // The new weights are checked before any is written: a NaN or infinite
  // state entry, advantage or old_log_prob (or a product past the f32 range)
  // fails and leaves the agent as it was, instead of a policy that scores NaN
  // from then on.
  if (const auto bad = first_non_finite_step(row, state, n, step))
    return std::unexpected(RlError::tensor(tensor::TensorError::non_finite_value("ppo_policy", *bad)));
  if (const auto bad = first_non_finite_step(value_weights_.data(), state, n, value_step))
    return std::unexpected(RlError::tensor(tensor::TensorError::non_finite_value("ppo_value_weights", *bad)));
  for (std::size_t k = 0; k < n; ++k) row[k] += state[k] * step;
  for (std::size_t k = 0; k < n; ++k) value_weights_[k] += state[k] * value_step;
  return {};
}

// ---------------------------------------------------------------- SAC

SacAgent::SacAgent(util::ChaCha12Rng rng, uint64_t state_dim, uint64_t action_dim, float temperature)
    : rng_(std::move(rng)), state_dim_(state_dim), action_dim_(action_dim), temperature_(temperature) {
  scale_ = (2.0f * temperature) / kOneMinusHalfUlp;
  while (scale_ * kOneMinusHalfUlp - temperature > temperature) scale_ = std::nextafter(scale_, 0.0f);
}

RlResult<SacAgent> SacAgent::create(uint64_t state_dim, uint64_t action_dim, float temperature) {
  if (!(temperature > 0.0f) || !std::isfinite(2.0f * temperature))
    return std::unexpected(RlError::temperature(temperature));
  const std::size_t weights = checked_table_size(action_dim, state_dim);
  SacAgent agent(tensor::rng_for_label(dims_label("qn-vellix-rl/sac:init:", state_dim, action_dim)), state_dim,
                 action_dim, temperature);
  agent.policy_.resize(weights);
  for (float& w : agent.policy_) w = agent.draw();
  return agent;
}

float SacAgent::draw() { return unit_from_mantissa(rng_.next_u32()) * scale_ - temperature_; }

uint64_t SacAgent::sample_action(std::span<const float> state) {
  std::vector<float> scaled(action_dim_);
  for (uint64_t a = 0; a < action_dim_; ++a)
    scaled[a] = dot(policy_row(policy_, state_dim_, a), state) / temperature_;
  std::vector<float> p(action_dim_);
  float total = 0.0f;
  for (uint64_t a = 0; a < action_dim_; ++a) {
    p[a] = std::exp(scaled[a]);
    total += p[a];
  }
  if (total <= std::numeric_limits<float>::epsilon()) return 0;
  if (std::isinf(total)) {
    // The plain weights overflowed: the same distribution, scaled by exp(-max).
    float m = -std::numeric_limits<float>::infinity();
    for (float s : scaled) m = std::fmax(m, s);
    total = 0.0f;
    for (uint64_t a = 0; a < action_dim_; ++a) {
      p[a] = std::exp(scaled[a] - m);
      total += p[a];
    }
  }
  const float threshold = unit_from_u32(rng_.next_u32()) * total;
  float running = 0.0f;
  for (uint64_t a = 0; a < action_dim_; ++a) {
    running += p[a];
    if (running >= threshold) return a;
  }
  return action_dim_ - 1;
}

RlStatus SacAgent::jitter(float entropy_target) {
  // Formed on copies of the weights and the generator, committed only when
  // every new weight is finite: a NaN target (or an infinite one meeting a
  // zero draw) fails and leaves the policy and the generator as they were,
  // instead of a policy of NaN that samples its last action for good.
  std::vector<float> jittered(policy_);
  const util::ChaCha12Rng saved = rng_;
  for (float& w : jittered) {
    w = std::tanh(draw() * entropy_target + w);
    if (!std::isfinite(w)) {
      rng_ = saved;
      return std::unexpected(RlError::tensor(tensor::TensorError::non_finite_value("sac_policy", w)));
    }
  }
  policy_ = std::move(jittered);
  return {};
}

}  // namespace qn::rl
