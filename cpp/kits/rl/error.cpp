/*
 * Builds each kind of RlError and renders it as text on request. The factories store their payload
 * in shared slots, integers in u_ and a single float in f_, and message() reads them back by
 * position, so a factory and its case must agree on the slot order.
 */
#include "kits/rl/error.h"

#include <utility>

#include "util/fmt_float.h"

namespace qn::rl {

using std::to_string;

RlError RlError::tensor(tensor::TensorError error) {
  RlError e(Kind::Tensor);
  // No other factory fills tensor_, and both message() and tensor_error() dereference it, so it
  // must be set together with this kind.
  e.tensor_ = std::move(error);
  return e;
}

RlError RlError::state_shape(uint64_t expected, uint64_t rows, uint64_t cols) {
  RlError e(Kind::StateShape);
  e.u_[0] = expected;
  e.u_[1] = rows;
  e.u_[2] = cols;
  return e;
}

RlError RlError::discount_out_of_range(float discount) {
  RlError e(Kind::DiscountOutOfRange);
  e.f_ = discount;
  return e;
}

RlError RlError::batch_length(uint64_t states, uint64_t actions, uint64_t rewards, uint64_t next_states,
                              std::optional<uint64_t> dones) {
  RlError e(Kind::BatchLength);
  e.u_[0] = states;
  e.u_[1] = actions;
  e.u_[2] = rewards;
  e.u_[3] = next_states;
  // Kept apart from u_ so that a missing count differs from zero: one prints as None, the other as
  // Some(0).
  e.dones_ = dones;
  return e;
}

RlError RlError::state_dict_length(std::string field, uint64_t expected, uint64_t received) {
  RlError e(Kind::StateDictLength);
  e.field_ = std::move(field);
  e.u_[0] = expected;
  e.u_[1] = received;
  return e;
}

RlError RlError::state_out_of_range(uint64_t index, uint64_t count) {
  RlError e(Kind::StateOutOfRange);
  e.u_[0] = index;
  e.u_[1] = count;
  return e;
}

RlError RlError::action_out_of_range(uint64_t index, uint64_t count) {
  RlError e(Kind::ActionOutOfRange);
  e.u_[0] = index;
  e.u_[1] = count;
  return e;
}

RlError RlError::temperature(float value) {
  RlError e(Kind::Temperature);
  e.f_ = value;
  return e;
}

RlError RlError::clip_range(float value) {
  RlError e(Kind::ClipRange);
  e.f_ = value;
  return e;
}

std::string RlError::message() const {
  switch (kind_) {
    case Kind::Tensor:
      return tensor_->message();
    case Kind::StateShape:
      // state_shape(4, 2, 3) reads as expected (1, 4), received (2, 3).
      return "state tensor must be shaped as (1, " + to_string(u_[0]) + ") but received (" + to_string(u_[1]) +
             ", " + to_string(u_[2]) + ")";
    case Kind::DiscountOutOfRange:
      return "discount factor must lie in [0, 1]; received " + util::format_f32_shortest(f_);
    case Kind::BatchLength:
      // The states count acts as the reference length: 32 states with 31 actions reports length 32
      // and actions=31.
      return "batch inputs must have consistent length " + to_string(u_[0]) + "; received actions=" +
             to_string(u_[1]) + ", rewards=" + to_string(u_[2]) + ", next_states=" + to_string(u_[3]) +
             ", dones=" + (dones_ ? "Some(" + to_string(*dones_) + ")" : std::string("None"));
    case Kind::StateDictLength:
      return "state dictionary field '" + field_ + "' expected length " + to_string(u_[0]) + " but received " +
             to_string(u_[1]);
    case Kind::StateOutOfRange:
      // Valid indices end at count - 1, so index 5 with a count of 5 is already reported.
      return "state index " + to_string(u_[0]) + " exceeds configured state count " + to_string(u_[1]);
    case Kind::ActionOutOfRange:
      return "action index " + to_string(u_[0]) + " exceeds configured action count " + to_string(u_[1]);
    case Kind::Temperature:
      return "SAC temperature must be positive and finite, got " + util::format_f32_shortest(f_);
    case Kind::ClipRange:
      return "PPO clip_range must be a number, got " + util::format_f32_shortest(f_);
  }
  // Reached only if kind_ holds none of the enumerators, since each case above returns.
  return {};
}

}  // namespace qn::rl
