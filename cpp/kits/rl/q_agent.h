// The tabular Q-learning agent and its linear epsilon schedule.
//
// Every operation checks its state, next-state and action indices before it
// reads or writes anything, so no call touches memory outside the table and a
// refused batch applies no transition.
//
// Thread safety: plain values owned by one caller; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kits/rl/error.h"
#include "util/rng.h"

namespace qn::rl {

// Epsilon moving linearly from `start` to `end` over `decay_steps` steps.
class EpsilonGreedy {
 public:
  // decay_steps 0 is stored as 1.
  EpsilonGreedy(float start, float end, uint32_t decay_steps);

  // (end - start) * min(1, step / decay_steps) + start in f32.
  float value() const;
  // One step more (saturating at the u32 maximum); the new value.
  float advance();
  // step = min(step, decay_steps): how a stored schedule is brought back.
  void restore_step(uint32_t step);

  float start() const { return start_; }
  float end() const { return end_; }
  uint32_t decay_steps() const { return decay_steps_; }
  uint32_t step() const { return step_; }

 private:
  float start_;
  float end_;
  uint32_t decay_steps_;
  uint32_t step_ = 0;
};

// Largest value of a row, ignoring NaN (-inf for a row of NaN only).
float row_maximum(std::span<const float> row);

// Index of the largest value under the total order of f32 (negative NaN < -inf
// < ... < +inf < positive NaN); the highest index wins among equal values.
std::size_t total_order_argmax(std::span<const float> row);

// Uniform f32 in [0, 1) from one 32-bit word: (w >> 8) * 2^-24.
float unit_from_u32(uint32_t word);

// Uniform integer in [0, n), n >= 1, by the widening-multiply method over
// 64-bit draws.
uint64_t uniform_below(util::ChaCha12Rng& rng, uint64_t n);

class QnAgent {
 public:
  // Checks, in order: a zero dimension (StateShape), discount outside [0, 1]
  // or NaN, learning_rate <= 0 (a NaN passes). The table size state_dim *
  // action_dim must be addressable; a product beyond that panics.
  static RlResult<QnAgent> create(uint64_t state_dim, uint64_t action_dim, float discount, float learning_rate);

  // One Q-learning step; returns the new Q-value of (state, action).
  RlResult<float> update(uint64_t state, uint64_t action, float reward, uint64_t next_state);
  // Lengths first (BatchLength), then every index; only then the transitions,
  // in order, a true done flag bootstrapping from 0.
  RlStatus update_batch(std::span<const uint64_t> states, std::span<const uint64_t> actions,
                        std::span<const float> rewards, std::span<const uint64_t> next_states,
                        std::optional<std::span<const bool>> dones);
  // Explore with probability epsilon, else exploit; advances a present
  // schedule once either way.
  RlResult<uint64_t> select_action(uint64_t state);
  // Every state is checked before the first action is chosen.
  RlResult<std::vector<uint64_t>> select_actions(std::span<const uint64_t> states);

  float epsilon() const { return epsilon_; }
  // Clamped into [0, 1] (NaN stays NaN); removes the schedule.
  void set_epsilon(float value);
  // Installs a copy and takes its current value.
  void set_exploration(const EpsilonGreedy& schedule);
  const std::optional<EpsilonGreedy>& exploration() const { return exploration_; }

  const std::vector<float>& table() const { return table_; }
  // Replaces the whole table; a different count fails with StateDictLength
  // ("table", ...) and changes nothing.
  RlStatus load_table(std::span<const float> values);

  uint64_t state_dim() const { return state_dim_; }
  uint64_t action_dim() const { return action_dim_; }
  float discount() const { return discount_; }
  float learning_rate() const { return learning_rate_; }

 private:
  QnAgent(util::ChaCha12Rng rng, uint64_t state_dim, uint64_t action_dim, float discount, float learning_rate);

  RlStatus check_transition(uint64_t state, uint64_t action, uint64_t next_state) const;
  std::span<const float> row(uint64_t state) const;
  void step_schedule();

  util::ChaCha12Rng rng_;
  uint64_t state_dim_;
  uint64_t action_dim_;
  std::vector<float> table_;
  float discount_;
  float learning_rate_;
  float epsilon_ = 0.1f;
  std::optional<EpsilonGreedy> exploration_;
};

// state_dim * action_dim, or std::bad_alloc (MemoryError in Python) when the
// product cannot be held by a vector of f32.
std::size_t checked_table_size(uint64_t a, uint64_t b);

}  // namespace qn::rl
