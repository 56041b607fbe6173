// A named trainable tensor with everything the optimizer needs for it: the
// gradient accumulated since the last clear and two lazily packed copies of
// the value for the matrix products.
//
// What is attached decides where gradients go: a hyperbolic tape (Hypergrad),
// a Euclidean tape (Realgrad) or both receive every gradient and drive every
// update; only while neither is attached does a plain gradient tensor of the
// value's shape do so. Every tensor utility called here takes its backend
// from the calling thread's execution context (tensor_util_route).
//
// Thread safety: a Parameter belongs to its layer and is used by one thread at
// a time; the packed caches are unsynchronised cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pure/hypergrad.h"
#include "pure/realgrad.h"
#include "pure/topos.h"
#include "pure/wave_encoder.h"
#include "runtime/zspace_round.h"
#include "tensor/error.h"
#include "tensor/kernels/packed.h"
#include "tensor/tensor.h"
#include "theory/lattice_math.h"

namespace qn::nn {

// The segment profile a policy step would ask about, worked out ahead of the
// step with a segment count (nullopt: no values to profile).
struct PolicyProfile {
  std::size_t segments = 0;
  std::optional<runtime::zspace_round::SegmentProfile> profile;
};

class Parameter;
// A profile made ahead for one parameter.
struct AheadProfile {
  const Parameter* parameter = nullptr;
  PolicyProfile profile;
};

// A per-parameter learning-rate policy: the step asks it for a factor from
// the segment profile of the parameter's accumulated gradient. A policy may
// learn from what it is asked (running averages), so asking changes it.
class StepPolicy {
 public:
  virtual ~StepPolicy() = default;
  // The number of segments of the profile (0 is read as 1).
  virtual std::size_t segment_count() const = 0;
  // The factor for the named parameter; only a finite factor > 0 that differs
  // from 1 by more than the f32 epsilon scales the accumulators.
  virtual float scale(std::string_view parameter_name, const runtime::zspace_round::SegmentProfile& profile) = 0;
  // Restarts whatever the policy has learnt when `value` is finite and > 0
  // and says whether it did; a policy that keeps nothing answers false.
  virtual bool reset_averages(float value) {
    (void)value;
    return false;
  }
  // Profiles made before the step for the parameters it is about to visit, in
  // visiting order, each by Parameter::policy_profile while the accumulators
  // were as they are at the step (the policy's holder answers for that);
  // empty when there are none.
  virtual std::span<const AheadProfile> ahead_profiles() const { return {}; }
};

// A cross-process reducer of accumulator values (an all-reduce). The trainer
// shares one by reference counting and reads rank and world size; parameters
// use only reduce.
class AccumulatorSynchronizer {
 public:
  virtual ~AccumulatorSynchronizer() = default;
  virtual std::size_t rank() const = 0;
  virtual std::size_t world_size() const = 0;
  // Replaces the values by the reduced ones.
  virtual std::expected<void, theory::AccumulatorSyncError> reduce(std::span<float> values) = 0;
};

class Parameter {
 public:
  // No tapes, no gradient, empty caches.
  Parameter(std::string name, tensor::Tensor value) : name_(std::move(name)), value_(std::move(value)) {}

  const std::string& name() const { return name_; }
  const tensor::Tensor& value() const { return value_; }
  const std::optional<pure::Hypergrad>& hypergrad() const { return hypergrad_; }
  const std::optional<pure::Realgrad>& realgrad() const { return realgrad_; }
  const std::optional<tensor::Tensor>& gradient() const { return gradient_; }
  // The attached tapes for the trainer's visitors (learning-rate scaling,
  // retuning); the value and the accumulated gradient stay as they are.
  pure::Hypergrad* hypergrad_mut() { return hypergrad_ ? &*hypergrad_ : nullptr; }
  pure::Realgrad* realgrad_mut() { return realgrad_ ? &*realgrad_ : nullptr; }

  // ShapeMismatch (value shape, tensor shape) and nothing changes; otherwise
  // the caches are emptied and the value shares the tensor's storage.
  tensor::Status load_value(const tensor::Tensor& tensor);

  // ShapeMismatch (value shape, grad shape); then into the hypergrad tape
  // (routed) and the realgrad tape, hypergrad first; without tapes the first
  // gradient is kept (shared storage) and later ones are added, routed.
  tensor::Status accumulate(const tensor::Tensor& grad);
  // The plain gradient's values when accumulate of a gradient of the value's
  // shape would add it into +0 values on the CPU in one pass: no tape
  // attached, the gradient cleared, row-major, in a buffer of the
  // parameter's own that nothing else holds; empty otherwise. A producer may
  // write each value of its gradient there as (+0) + value, then call
  // cleared_gradient_added, or cleared_gradient_restored when it fails: the
  // gradient and the events are then those of accumulate.
  std::span<float> cleared_gradient_target();
  // The values written into the target are the accumulated gradient, all
  // finite, the largest magnitude `largest`: the addition's events.
  void cleared_gradient_added(float largest);
  // The target back to +0 after a producer wrote into it and failed.
  void cleared_gradient_restored();
  // The text's wave (ShapeMismatch when it is not the value's shape) into the
  // tapes, each encoding the text itself, or into the plain gradient.
  tensor::Status absorb_text(const pure::LanguageWaveEncoder& encoder, std::string_view text);

  // Replace any hypergrad tape by a new one and drop the plain gradient. A
  // tape that cannot be built returns its error and changes nothing.
  tensor::Status attach_hypergrad(float curvature, float learning_rate);
  tensor::Status attach_hypergrad_with_topos(pure::OpenCartesianTopos topos, float curvature, float learning_rate);
  // Replace any realgrad tape; the plain gradient is dropped only when no
  // hypergrad tape is attached.
  tensor::Status attach_realgrad(float learning_rate);

  // Every active accumulator to zero (the plain gradient stays present).
  void zero_accumulators();

  // fallback_lr must be finite and > 0 (NonPositiveLearningRate, nothing
  // changes). Then the hypergrad update, then the realgrad update, each with
  // its own rate; without tapes value -= fallback_lr * gradient after a check
  // of every delta ("parameter_delta") and result ("parameter_update") and the
  // gradient is zeroed. Every step that passed the rate check empties the
  // packed caches (a plain step that wrote the value may leave the packed
  // copy of the new value in place of the old one).
  tensor::Status apply_step(float fallback_lr);
  // The same rate check; with a policy, the accumulators are first scaled by
  // the policy's factor for the segment profile of the first non-empty active
  // accumulator (hypergrad, realgrad, plain gradient).
  tensor::Status apply_step_with_policy(StepPolicy* policy, float fallback_lr);
  // The same, taking the profile from `ahead` when it was made with the
  // segment count the policy names now and the accumulator has not changed
  // since (the caller's promise); otherwise profiling as above.
  tensor::Status apply_step_with_policy(StepPolicy* policy, float fallback_lr, const PolicyProfile* ahead);
  // The profile apply_step_with_policy would make with this segment count of
  // the accumulator it would profile. Reads only.
  PolicyProfile policy_profile(std::size_t segments) const;

  // Every active accumulator times factor (a non-finite factor: nothing). All
  // products are checked first; the first non-finite one fails with
  // NonFiniteValue ("scaled_accumulator") and nothing changes.
  tensor::Status scale_accumulators(float factor);
  // Sum of squares in f64 over the tapes' buffers, or over the plain gradient
  // without tapes; 0 when nothing is present.
  double accumulator_squared_norm() const;

  // The value packed as a matmul right operand (and its transpose), built on
  // first use with pack options (1, 1, 1) and kept until the value changes.
  // A packing error (tiled or chimera layout) leaves the cache empty.
  tensor::Result<tensor::PackedRhs> packed_value() const;
  tensor::Result<tensor::PackedRhs> packed_transpose() const;
  void invalidate_packed();
  // Raised whenever the value may have changed (every change empties the
  // packed caches first): equal counts mean the value is the same one.
  std::uint64_t value_version() const { return value_version_; }

  // NonFiniteValue (label, first NaN or infinite value in storage order)
  // unless every value is finite. A pass is remembered with the packed
  // copies, until the value changes, while the value's buffer is the
  // library's own (a DLPack-imported buffer may be written by its producer,
  // so it is read every time).
  tensor::Status check_value_finite(const char* label) const;

 private:
  // Gives the transposed pack the row-major order of its values when the
  // plain pack holds them.
  void link_packed() const;
  friend tensor::Result<std::size_t> synchronize_parameter_accumulator(Parameter& parameter,
                                                                       std::size_t& value_counter,
                                                                       AccumulatorSynchronizer& synchronizer);

  // The first non-empty active accumulator (hypergrad, realgrad, plain
  // gradient), or nullopt when there is none.
  std::optional<std::span<const float>> policy_accumulator() const;
  // The plain gradient to +0 unless it is known to hold only +0.
  void clear_gradient();
  // The plain-gradient step without tapes: value -= lr · (gradient · factor)
  // (factor 1: the gradient as it is) and the gradient cleared, with the
  // checks, errors and op events of scaling (when `scaled`) followed by
  // apply_step. The packed caches are already emptied.
  tensor::Status plain_step(float lr, float factor, bool scaled);
  // The plain gradient times factor, after its products were checked.
  tensor::Status scale_checked_gradient(float factor);
  // Every write of the plain gradient other than the clearing ones drops
  // what is known about its values.
  void gradient_written() {
    gradient_cleared_ = false;
    gradient_bound_.reset();
  }
  // The plain gradient's values are +0 (this class cleared them).
  void gradient_zeroed();
  // After grad (finite, its largest magnitude `largest`) was added into a
  // cleared plain gradient in one pass: the bound and the addition's events.
  void zeros_added(const tensor::Tensor& grad, float largest);

  std::string name_;
  tensor::Tensor value_;
  std::optional<pure::Hypergrad> hypergrad_;
  std::optional<pure::Realgrad> realgrad_;
  std::optional<tensor::Tensor> gradient_;
  mutable std::optional<tensor::PackedRhs> packed_;
  mutable std::optional<tensor::PackedRhs> packed_transpose_;
  // The buffer of the last packed copy once the value changed, written again
  // by the next packing (no values that matter).
  mutable std::shared_ptr<const tensor::AlignedVec> packed_spare_;
  mutable bool value_finite_ = false;
  std::uint64_t value_version_ = 0;
  // True while the plain gradient is known to hold only +0 (set where this
  // class cleared it, dropped by every write).
  bool gradient_cleared_ = false;
  // The largest |value| while every value is known finite: set by the plain
  // step's write, dropped by every other write of the value. With the bound
  // of the gradient it can prove that no entry of a step can fail.
  std::optional<float> value_bound_;
  // The largest |plain gradient value| while every one is known finite: set
  // where this class cleared the gradient or added into it in one pass,
  // dropped with gradient_cleared_ by every other write.
  std::optional<float> gradient_bound_;
};

// Reduces the parameter's active accumulators through the synchronizer: the
// hypergrad buffer (its statistics marked stale), the realgrad buffer, or the
// plain gradient without tapes. Returns how many buffers were reduced (0, 1
// or 2); the first reduction error is returned at once.
tensor::Result<std::size_t> synchronize_parameter_accumulator(Parameter& parameter, std::size_t& value_counter,
                                                              AccumulatorSynchronizer& synchronizer);

// Reduces a copy of `values` (adding their number to value_counter) and
// copies it back only when the reduction succeeded (else BackendFailure
// "accumulator_synchronizer" with the error's text) and every reduced value
// is finite (else NonFiniteValue "synchronized_accumulator").
tensor::Status reduce_accumulator_values(std::span<float> values, std::size_t& value_counter,
                                         AccumulatorSynchronizer& synchronizer);

}  // namespace qn::nn
