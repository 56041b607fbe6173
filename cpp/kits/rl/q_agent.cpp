/*
 * Learns action values for numbered states in one flat table and picks actions from it, exploring
 * at random with probability epsilon. A transition is index-checked, then moves one cell toward
 * the reward plus the discounted best value of the next state. Selection compares a draw from the
 * agent's own generator with epsilon, then lets an installed schedule set the epsilon of the next
 * call. Generator, table, epsilon and schedule persist between calls, so call order affects
 * results.
 */
#include "kits/rl/q_agent.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "tensor/kernels/determinism.h"
#include "util/checked_size.h"

namespace qn::rl {

// ---------------------------------------------------------------- schedule

EpsilonGreedy::EpsilonGreedy(float start, float end, uint32_t decay_steps)
    : start_(start), end_(end), decay_steps_(std::max<uint32_t>(decay_steps, 1)) {}

float EpsilonGreedy::value() const {
  // With start 1.0, end 0.1 and decay_steps 10, step 5 gives progress 0.5 and epsilon 0.55.
  const float progress = std::fmin(1.0f, static_cast<float>(step_) / static_cast<float>(decay_steps_));
  return (end_ - start_) * progress + start_;
}

float EpsilonGreedy::advance() {
  // Wrapping to 0 would send epsilon back to its start value.
  if (step_ != std::numeric_limits<uint32_t>::max()) ++step_;
  return value();
}

// Progress is already 1 at decay_steps, so the cut leaves value() unchanged.
void EpsilonGreedy::restore_step(uint32_t step) { step_ = std::min(step, decay_steps_); }

// ---------------------------------------------------------------- helpers

float row_maximum(std::span<const float> row) {
  float m = -std::numeric_limits<float>::infinity();
  for (float v : row) m = std::fmax(m, v);
  return m;
}

namespace {
// Key whose unsigned order is the total order of f32.
uint32_t total_order_key(float v) {
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  // A negative float gets smaller as its bits grow, so its bits are flipped; the others gain the
  // top bit and rank above. For example -1.0 gives 0x407FFFFF, -0.0 gives 0x7FFFFFFF and +0.0
  // gives 0x80000000.
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}
}  // namespace

std::size_t total_order_argmax(std::span<const float> row) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < row.size(); ++i)
    if (total_order_key(row[i]) >= total_order_key(row[best])) best = i;
  return best;
}

// 24 bits fit an f32 significand exactly, so the conversion cannot round up to 1.0.
float unit_from_u32(uint32_t word) { return static_cast<float>(word >> 8) * 0x1p-24f; }

uint64_t uniform_below(util::ChaCha12Rng& rng, uint64_t n) {
  // The high half of word * n is the result; a low half above zone is redrawn, which leaves each
  // result the same number of words. For n = 6 the shift is 61, so zone is 6 * 2^61 - 1 and each
  // result owns 2^61 words. At least half of the words are accepted. n = 0 would make the shift
  // 64, which is undefined.
  const uint64_t zone = (n << std::countl_zero(n)) - 1;
  while (true) {
    const unsigned __int128 product = static_cast<unsigned __int128>(rng.next_u64()) * n;
    if (static_cast<uint64_t>(product) <= zone) return static_cast<uint64_t>(product >> 64);
  }
}

std::size_t checked_table_size(uint64_t a, uint64_t b) { return util::checked_count<float>(a, b); }

// ---------------------------------------------------------------- agent

QnAgent::QnAgent(util::ChaCha12Rng rng, uint64_t state_dim, uint64_t action_dim, float discount,
                 float learning_rate)
    : rng_(std::move(rng)),
      state_dim_(state_dim),
      action_dim_(action_dim),
      table_(checked_table_size(state_dim, action_dim), 0.0f),
      discount_(discount),
      learning_rate_(learning_rate) {}

RlResult<QnAgent> QnAgent::create(uint64_t state_dim, uint64_t action_dim, float discount, float learning_rate) {
  if (state_dim == 0 || action_dim == 0)
    return std::unexpected(RlError::state_shape(state_dim, state_dim, action_dim));
  // The negated test also refuses NaN.
  if (!(discount >= 0.0f && discount <= 1.0f)) return std::unexpected(RlError::discount_out_of_range(discount));
  if (learning_rate <= 0.0f)
    return std::unexpected(RlError::tensor(tensor::TensorError::non_positive_learning_rate(learning_rate)));
  checked_table_size(state_dim, action_dim);
  const std::string label = "qn-vellix-rl/dqn:" + std::to_string(state_dim) + ":" + std::to_string(action_dim);
  return QnAgent(tensor::rng_for_label(label), state_dim, action_dim, discount, learning_rate);
}

// Rows lie one after another, action_dim_ cells each. The state is not checked here, so callers
// must do it first.
std::span<const float> QnAgent::row(uint64_t state) const {
  return std::span<const float>(table_).subspan(state * action_dim_, action_dim_);
}

RlStatus QnAgent::check_transition(uint64_t state, uint64_t action, uint64_t next_state) const {
  if (state >= state_dim_) return std::unexpected(RlError::state_out_of_range(state, state_dim_));
  if (action >= action_dim_) return std::unexpected(RlError::action_out_of_range(action, action_dim_));
  if (next_state >= state_dim_) return std::unexpected(RlError::state_out_of_range(next_state, state_dim_));
  return {};
}

RlResult<float> QnAgent::update(uint64_t state, uint64_t action, float reward, uint64_t next_state) {
  if (auto ok = check_transition(state, action, next_state); !ok) return std::unexpected(ok.error());
  const float m = row_maximum(row(next_state));
  float& q = table_[state * action_dim_ + action];
  const float target = reward + m * discount_;
  // With q 0.5, reward 1, best next value 2, discount 0.9 and rate 0.1, the target is 2.8 and q
  // becomes 0.73.
  q = (target - q) * learning_rate_ + q;
  return q;
}

RlStatus QnAgent::update_batch(std::span<const uint64_t> states, std::span<const uint64_t> actions,
                               std::span<const float> rewards, std::span<const uint64_t> next_states,
                               std::optional<std::span<const bool>> dones) {
  const std::size_t n = states.size();
  const std::optional<uint64_t> done_count =
      dones ? std::optional<uint64_t>(dones->size()) : std::optional<uint64_t>();
  if (actions.size() != n || rewards.size() != n || next_states.size() != n ||
      (dones && dones->size() != actions.size()))
    return std::unexpected(RlError::batch_length(n, actions.size(), rewards.size(), next_states.size(), done_count));
  for (std::size_t i = 0; i < n; ++i)
    if (auto ok = check_transition(states[i], actions[i], next_states[i]); !ok) return ok;
  // Transitions apply one by one, so a later one reads cells that earlier ones have changed.
  for (std::size_t i = 0; i < n; ++i) {
    const bool done = dones && (*dones)[i];
    const float bootstrap = done ? 0.0f : row_maximum(row(next_states[i]));
    float& q = table_[states[i] * action_dim_ + actions[i]];
    q = (bootstrap * discount_ + rewards[i] - q) * learning_rate_ + q;
  }
  return {};
}

void QnAgent::step_schedule() {
  if (exploration_) epsilon_ = exploration_->advance();
}

RlResult<uint64_t> QnAgent::select_action(uint64_t state) {
  if (state >= state_dim_) return std::unexpected(RlError::state_out_of_range(state, state_dim_));
  const float u = unit_from_u32(rng_.next_u32());
  // u is below 1, so epsilon 1 always explores, while epsilon 0 or NaN never does.
  if (epsilon_ > u) {
    step_schedule();
    return uniform_below(rng_, action_dim_);
  }
  const uint64_t action = action_dim_ == 1 ? 0 : total_order_argmax(row(state));
  step_schedule();
  return action;
}

RlResult<std::vector<uint64_t>> QnAgent::select_actions(std::span<const uint64_t> states) {
  for (uint64_t s : states)
    if (s >= state_dim_) return std::unexpected(RlError::state_out_of_range(s, state_dim_));
  std::vector<uint64_t> out;
  out.reserve(states.size());
  // The states were checked above, so the result holds a value. The schedule advances per state,
  // so epsilon can change within one call.
  for (uint64_t s : states) out.push_back(*select_action(s));
  return out;
}

void QnAgent::set_epsilon(float value) {
  epsilon_ = std::clamp(value, 0.0f, 1.0f);
  // A schedule left in place would overwrite this value at the next selection.
  exploration_.reset();
}

void QnAgent::set_exploration(const EpsilonGreedy& schedule) {
  exploration_ = schedule;
  epsilon_ = schedule.value();
}

RlStatus QnAgent::load_table(std::span<const float> values) {
  if (values.size() != table_.size())
    return std::unexpected(RlError::state_dict_length("table", table_.size(), values.size()));
  std::copy(values.begin(), values.end(), table_.begin());
  return {};
}

}  // namespace qn::rl
