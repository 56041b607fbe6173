// The bounded queue of relation patches behind a canvas projector: pushes keep
// the newest patches (the oldest are evicted when full), a running total of the
// patch weights coherence / (tension + 1) lives beside the queue, and fold
// turns the queue into the weighted mean of the unit-norm patch relations.
//
// A shared handle: copies share one queue behind one mutex, held by every
// operation for its whole duration (the fold included). Nothing is reserved up
// front, so a huge capacity costs nothing until patches arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::pure {

struct FractalPatch {
  tensor::Tensor relation;
  float coherence = 1.0f;
  float tension = 1.0f;
  std::uint32_t depth = 0;

  // coherence and tension must be > 0 (NaN refused): NonPositiveCoherence,
  // then NonPositiveTension.
  static tensor::Result<FractalPatch> create(tensor::Tensor relation, float coherence, float tension,
                                             std::uint32_t depth);
  float weight() const { return coherence / (tension + 1.0f); }
};

class FractalScheduler {
 public:
  // capacity 0: EmptyInput "fractal scheduler capacity".
  static tensor::Result<FractalScheduler> create(std::size_t capacity);

  void push(FractalPatch patch);
  std::optional<FractalPatch> pop();
  std::size_t len() const;
  std::size_t capacity() const;
  float total_weight() const;
  // EmptyInput "fractal scheduler queue" for an empty queue or one without a
  // positive weight; the tensor operations' errors otherwise (ShapeMismatch for
  // patches of different shapes). The queue is not changed.
  tensor::Result<tensor::Tensor> fold() const;

 private:
  struct State {
    std::mutex mutex;
    std::deque<FractalPatch> queue;
    std::size_t capacity = 1;
    float total_weight = 0.0f;
  };
  explicit FractalScheduler(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // A running total left non-finite by a removal is summed again over the queue.
  static void settle_total_weight(State& state);
  std::shared_ptr<State> state_;
};

}  // namespace qn::pure
