// RlError: the one error of the reinforcement-learning agents. A Tensor
// variant carries a TensorError and shows its text; every other variant has a
// fixed message built from its payload.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "tensor/error.h"

namespace qn::rl {

class RlError {
 public:
  enum class Kind : uint8_t {
    Tensor,
    StateShape,
    DiscountOutOfRange,
    BatchLength,
    StateDictLength,
    StateOutOfRange,
    ActionOutOfRange,
    Temperature,
    ClipRange,
  };

  static RlError tensor(tensor::TensorError error);
  static RlError state_shape(uint64_t expected, uint64_t rows, uint64_t cols);
  static RlError discount_out_of_range(float discount);
  static RlError batch_length(uint64_t states, uint64_t actions, uint64_t rewards, uint64_t next_states,
                              std::optional<uint64_t> dones);
  static RlError state_dict_length(std::string field, uint64_t expected, uint64_t received);
  // An index at or beyond its count (the state and next-state indices share the
  // state text).
  static RlError state_out_of_range(uint64_t index, uint64_t count);
  static RlError action_out_of_range(uint64_t index, uint64_t count);
  // A SAC temperature that gives no finite sampling range.
  static RlError temperature(float value);
  // A PPO clip range that is NaN (no interval to clip the ratio into).
  static RlError clip_range(float value);

  Kind kind() const { return kind_; }
  // The wrapped tensor error (Kind::Tensor only).
  const tensor::TensorError& tensor_error() const { return *tensor_; }
  std::string message() const;

 private:
  explicit RlError(Kind kind) : kind_(kind) {}
  Kind kind_;
  uint64_t u_[4] = {0, 0, 0, 0};
  std::optional<uint64_t> dones_;
  float f_ = 0.0f;
  std::string field_;
  std::optional<tensor::TensorError> tensor_;
};

template <class T>
using RlResult = std::expected<T, RlError>;
using RlStatus = std::expected<void, RlError>;

}  // namespace qn::rl
