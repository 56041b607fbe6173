// The two linear policy agents: PPO (a clipped-ratio policy step and a linear
// value head) and SAC (temperature-softmax sampling and weight jitter). A
// policy holds one row of state_dim weights per action. States shorter or
// longer than state_dim use their first min(len, state_dim) entries.
//
// Thread safety: plain values owned by one caller; not synchronised.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kits/rl/error.h"
#include "util/rng.h"

namespace qn::rl {

// Unit value in [0, 1) from one 32-bit word through the [1, 2) float whose
// mantissa is the word's top 23 bits.
float unit_from_mantissa(uint32_t word);

class PpoAgent {
 public:
  // A zero dimension fails with StateShape and a NaN clip_range with
  // ClipRange; clip_range is clamped into [0, 1].
  static RlResult<PpoAgent> create(uint64_t state_dim, uint64_t action_dim, float learning_rate, float clip_range);

  std::vector<float> score_actions(std::span<const float> state) const;
  float value(std::span<const float> state) const;
  // One clipped policy step on the row of `action` plus the value-head step;
  // an action beyond action_dim fails with ActionOutOfRange, a step that would
  // leave a weight NaN or infinite with the tensor error NonFiniteValue
  // ("ppo_policy", then "ppo_value_weights"); a failure changes nothing.
  RlStatus update(std::span<const float> state, uint64_t action, float advantage, float old_log_prob);

  uint64_t state_dim() const { return state_dim_; }
  uint64_t action_dim() const { return action_dim_; }
  float learning_rate() const { return learning_rate_; }
  float clip_range() const { return clip_range_; }
  const std::vector<float>& policy() const { return policy_; }
  const std::vector<float>& value_weights() const { return value_weights_; }

 private:
  PpoAgent() = default;

  std::vector<float> policy_;
  std::vector<float> value_weights_;
  uint64_t state_dim_ = 0;
  uint64_t action_dim_ = 0;
  float learning_rate_ = 0.0f;
  float clip_range_ = 0.0f;
};

class SacAgent {
 public:
  // The temperature must be positive and finite with twice it finite (NaN is
  // refused): otherwise the range [-temperature, temperature] has no finite
  // width. Dimensions may be 0.
  static RlResult<SacAgent> create(uint64_t state_dim, uint64_t action_dim, float temperature);

  // An action from the temperature softmax of the linear scores; 0 without a
  // draw when the total weight is at most the f32 epsilon. When the total
  // overflows, the max-subtracted softmax is sampled instead.
  uint64_t sample_action(std::span<const float> state);
  // weight = tanh(d * entropy_target + weight), d drawn per weight. A weight
  // that would not be finite fails with the tensor error NonFiniteValue
  // ("sac_policy") and changes nothing (no draw is taken either).
  RlStatus jitter(float entropy_target);

  uint64_t state_dim() const { return state_dim_; }
  uint64_t action_dim() const { return action_dim_; }
  float temperature() const { return temperature_; }
  const std::vector<float>& policy() const { return policy_; }

 private:
  SacAgent(util::ChaCha12Rng rng, uint64_t state_dim, uint64_t action_dim, float temperature);
  // A value of the closed range [-temperature, temperature] from one draw.
  float draw();

  util::ChaCha12Rng rng_;
  uint64_t state_dim_;
  uint64_t action_dim_;
  std::vector<float> policy_;
  float temperature_;
  float scale_;  // width of the range, adjusted so the upper end is never exceeded
};

}  // namespace qn::rl
