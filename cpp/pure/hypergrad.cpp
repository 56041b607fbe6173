/*
 * Keeps a running gradient for one weight tensor, feeds it from waves, prediction and target pairs
 * or text, and applies it as a projected weight update. Accumulation and scaling write their
 * result to a scratch buffer and swap it in only once it is complete, so a step that fails its
 * checks leaves the gradient as it was. Two flags tie the buffer to its cached statistics: one
 * marks the cache out of date, the other marks the buffer as already zero. A successful apply
 * clears the tape, so the usual cycle is accumulate, optionally rescale, then apply.
 */
#include "pure/hypergrad.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pure/events.h"
#include "pure/tape_kernels.h"
#include "tensor/elementwise.h"
#include "tensor/gpu/wgpu_dense.h"
#include "tensor/observe.h"

namespace qn::pure {

using tensor::TensorBackend;
using tensor::TensorError;

namespace {

// One single-precision step above 1. A factor this close to 1 counts as no change, which spares a
// pass over the buffer and keeps the cached statistics valid.
constexpr float kUnitFactorSlack = 1.1920929e-7f;

// The negated comparisons reject NaN as well as zero and the wrong sign, and the isfinite tests
// stop infinities, which would pass a sign test. Dimensions are checked first, so an empty shape
// is reported ahead of a bad curvature or rate.
Status check_tape_arguments(std::size_t rows, std::size_t cols, float curvature, float learning_rate) {
  if (rows == 0 || cols == 0) return tensor::fail(TensorError::invalid_dimensions(rows, cols));
  if (!std::isfinite(curvature) || !(curvature < 0.0f)) {
    return tensor::fail(TensorError::non_hyperbolic_curvature(curvature));
  }
  if (!std::isfinite(learning_rate) || !(learning_rate > 0.0f)) {
    return tensor::fail(TensorError::non_positive_learning_rate(learning_rate));
  }
  return {};
}

// Gives what a full pass over n zeros would yield, without reading them: all n entries are finite
// and near zero, and the norms, sums and extremes stay at 0.
GradientSummary zero_summary(std::size_t n) {
  GradientSummary s;
  s.count = n;
  s.near_zero_count = n;
  return s;
}

// The topos's saturation becomes the kernels' window; the brace order matters because both values
// are floats.
kernels::Saturation saturation_of(const OpenCartesianTopos& t) { return {t.saturation(), t.porosity()}; }

}  // namespace

// rows * cols is multiplied here without an overflow check, so a factory must have bounded the
// volume first. The statistics start out matching the zero-filled buffer.
Hypergrad::Hypergrad(std::size_t rows, std::size_t cols, float curvature, float learning_rate,
                     OpenCartesianTopos topos)
    : gradient_(rows * cols, 0.0f),
      rows_(rows),
      cols_(cols),
      curvature_(curvature),
      learning_rate_(learning_rate),
      topos_(std::move(topos)),
      stats_(zero_summary(rows * cols)) {}

Result<Hypergrad> Hypergrad::create(std::size_t rows, std::size_t cols, float curvature, float learning_rate) {
  if (auto ok = check_tape_arguments(rows, cols, curvature, learning_rate); !ok) return tensor::fail(ok.error());
  const std::uint64_t volume = tensor::saturating_product(rows, cols);
  // Depth is four times the volume but at least 8: a 2 by 3 tape gets max(24, 8) = 24, a 1 by 1
  // tape max(4, 8) = 8.
  const std::uint64_t depth = std::max<std::uint64_t>(tensor::saturating_product(4, volume), 8);
  // Must come before construction: a product too large for 64 bits sticks at the top value and is
  // refused here, so the constructor's plain multiplication cannot wrap.
  if (volume > std::vector<float>().max_size()) return tensor::fail(TensorError::invalid_dimensions(rows, cols));
  return Hypergrad(rows, cols, curvature, learning_rate,
                   OpenCartesianTopos::from_parts(curvature, 1e-6f, 1000000.0f, depth, volume));
}

Result<Hypergrad> Hypergrad::with_topos(std::size_t rows, std::size_t cols, const OpenCartesianTopos& topos,
                                        float curvature, float learning_rate) {
  if (auto ok = check_tape_arguments(rows, cols, curvature, learning_rate); !ok) return tensor::fail(ok.error());
  const std::uint64_t volume = tensor::saturating_product(rows, cols);
  if (volume > topos.max_volume()) {
    return tensor::fail(TensorError::tensor_volume_exceeded("hypergradient_tape", volume, topos.max_volume()));
  }
  // Still needed after the topos limit, because a topos may permit a volume larger than a vector
  // can hold.
  if (volume > std::vector<float>().max_size()) return tensor::fail(TensorError::invalid_dimensions(rows, cols));
  return Hypergrad(rows, cols, curvature, learning_rate, topos);
}

// Returns the work buffer at the gradient's size. It may hold leftovers, such as the gradient
// swapped out by the last commit, so a caller has to write every entry before committing.
std::vector<float>& Hypergrad::scratch() {
  scratch_.resize(gradient_.size());
  return scratch_;
}

// Swaps the finished scratch buffer in without copying. Call it only when all entries are written
// and checked, since the old gradient then becomes scratch. Both flags must change here, or
// summary() would return old statistics and fill_zero() could skip a buffer that is no longer
// zero.
void Hypergrad::commit_scratch() {
  gradient_.swap(scratch_);
  stale_ = true;
  zeroed_ = false;
}

void Hypergrad::fill_zero() {
  // The flag is tested before it is set, so clearing an already cleared tape skips the write. The
  // statistics of a zero buffer are known, so the cache is filled directly instead of being marked
  // stale.
  if (!zeroed_) kernels::fill_zero(gradient_);
  zeroed_ = true;
  stats_ = zero_summary(gradient_.size());
  stale_ = false;
}

// ---------------------------------------------------------------- statistics

GradientSummary Hypergrad::summary() const {
  // Recomputes only after a commit and otherwise returns the cached copy. Even this const call can
  // therefore write stats_ and stale_.
  if (stale_) {
    stats_ = GradientSummary::from_values(gradient_);
    stale_ = false;
  }
  return stats_;
}

std::size_t Hypergrad::finite_count() { return summary().count; }

std::size_t Hypergrad::non_finite_count() {
  const std::size_t finite = finite_count();
  // The comparison keeps the unsigned subtraction from wrapping.
  return gradient_.size() > finite ? gradient_.size() - finite : 0;
}

float Hypergrad::non_finite_ratio() {
  if (gradient_.empty()) return 0.0f;
  return static_cast<float>(non_finite_count()) / static_cast<float>(gradient_.size());
}

bool Hypergrad::has_non_finite() { return finite_count() < gradient_.size(); }

HypergradTelemetry Hypergrad::telemetry() {
  HypergradTelemetry t;
  // The summary is taken once and the counts and ratio derive from that copy, so they agree with
  // each other: 6 finite entries out of 8 give 2 non-finite and a ratio of 0.25.
  t.summary = summary();
  t.max_depth = topos_.max_depth();
  t.max_volume = topos_.max_volume();
  t.finite_count = t.summary.count;
  t.non_finite_count = gradient_.size() > t.finite_count ? gradient_.size() - t.finite_count : 0;
  t.rows = rows_;
  t.cols = cols_;
  t.curvature = curvature_;
  t.learning_rate = learning_rate_;
  t.saturation = topos_.saturation();
  t.porosity = topos_.porosity();
  t.tolerance = topos_.tolerance();
  t.non_finite_ratio =
      gradient_.empty() ? 0.0f : static_cast<float>(t.non_finite_count) / static_cast<float>(gradient_.size());
  return t;
}

// ---------------------------------------------------------------- accumulation

Status Hypergrad::accumulate_pair(const Tensor& prediction, const Tensor& target) {
  const tensor::Shape tape{rows_, cols_};
  if (prediction.shape() != tape) return tensor::fail(TensorError::shape_mismatch(prediction.shape(), tape));
  // The prediction already matches the tape, so comparing the target with it settles all three
  // shapes and lets the kernel use a single length.
  if (target.shape() != prediction.shape()) {
    return tensor::fail(TensorError::shape_mismatch(prediction.shape(), target.shape()));
  }
  if (auto ok = topos_.guard_tensor("hypergrad_prediction", prediction); !ok) return ok;
  if (auto ok = topos_.guard_tensor("hypergrad_target", target); !ok) return ok;
  std::vector<float>& next = scratch();
  // The kernel reads the current gradient and writes next. On a bad entry it returns an index into
  // next, and leaving before the commit keeps the old gradient.
  if (auto bad = kernels::pair_step(gradient_.data(), prediction.data().data(), target.data().data(), next.data(),
                                    next.size(), saturation_of(topos_))) {
    return tensor::fail(TensorError::non_finite_value("hypergrad_accumulate_pair", next[*bad]));
  }
  commit_scratch();
  tensor::emit_op_event("hypergrad_accumulate_pair", {rows_, cols_, rows_, cols_}, {rows_, cols_});
  // Has to follow the commit, because the record reads the tape's summary.
  emit_hypergrad_accumulate_pair_metadata("hypergrad_accumulate_pair", *this, prediction, target);
  return {};
}

Status Hypergrad::accumulate_wave(const Tensor& wave, TensorBackend backend) {
  const tensor::Shape tape{rows_, cols_};
  if (wave.shape() != tape) return tensor::fail(TensorError::shape_mismatch(wave.shape(), tape));
  if (auto ok = topos_.guard_tensor("hypergrad_wave", wave); !ok) return ok;
  std::optional<std::string> fallback;
  // Only an explicit Wgpu request with an available context tries the GPU; Auto and the other
  // backends go straight to the CPU kernel.
  if (backend == TensorBackend::Wgpu && tensor::gpu_context_available()) {
    auto gpu = tensor::gpu_attempt([&] {
      return tensor::wgpu_dense::hypergrad_accumulate_wave(gradient_, wave.data(), rows_, cols_, curvature_,
                                                           topos_.tolerance(), topos_.saturation(),
                                                           topos_.porosity());
    });
    if (gpu) {
      // A GPU run that completes with a NaN or an infinity is an error, not a reason to fall back;
      // only a failed attempt can reach the CPU path.
      if (auto bad = tensor::first_non_finite_index(*gpu)) {
        return tensor::fail(TensorError::non_finite_value("hypergrad_accumulate_wave", (*gpu)[*bad]));
      }
      // The swap would adopt a buffer of any length, so a wrong size has to be caught before the
      // move or the tape would no longer match rows_ and cols_.
      if (gpu->size() != gradient_.size()) {
        return tensor::fail(TensorError::data_length(gradient_.size(), gpu->size()));
      }
      scratch() = std::move(*gpu);
      commit_scratch();
      tensor::emit_op_event("hypergrad_accumulate_wave", {rows_, cols_}, {rows_, cols_});
      emit_hypergrad_accumulate_wave_gpu_metadata("hypergrad_accumulate_wave", *this, wave);
      return {};
    }
    if (tensor::strict_gpu_flag()) {
      return tensor::fail(TensorError::backend_failure(
          "wgpu", "wgpu hypergrad_accumulate_wave path failed (" + gpu.error() + "); fallback disabled"));
    }
    // Keeps the GPU error for the CPU record below. The strict check comes first, since it still
    // needs the message.
    fallback = std::move(gpu.error());
  }
  std::vector<float>& next = scratch();
  if (auto bad = kernels::wave_step(gradient_.data(), wave.data().data(), next.data(), next.size(), curvature_,
                                    topos_.tolerance(), saturation_of(topos_))) {
    return tensor::fail(TensorError::non_finite_value("hypergrad_accumulate_wave", next[*bad]));
  }
  commit_scratch();
  tensor::emit_op_event("hypergrad_accumulate_wave", {rows_, cols_}, {rows_, cols_});
  emit_hypergrad_accumulate_wave_cpu_metadata("hypergrad_accumulate_wave", tensor::tensor_backend_label(backend),
                                              *this, wave, fallback);
  return {};
}

Status Hypergrad::accumulate_complex_wave(const ComplexTensor& wave) {
  auto real = wave.to_tensor();
  if (!real) return tensor::fail(real.error());
  // The shape is checked on the converted tensor, inside accumulate_wave.
  return accumulate_wave(*real, TensorBackend::Auto);
}

Status Hypergrad::absorb_text(const LanguageWaveEncoder& encoder, std::string_view text) {
  // The encoder must share the tape's curvature to within 1e-6, an absolute difference: -1.0
  // against -1.001 is refused.
  if (std::fabs(encoder.curvature() - curvature_) > 1e-6f) {
    return tensor::fail(TensorError::curvature_mismatch(curvature_, encoder.curvature()));
  }
  const std::u32string chars = decode_utf8_lossy(text);
  // The length is counted in code points, not bytes, and the limit itself is excluded: with a max
  // depth of 24, 23 characters pass and 24 fail. Checking first avoids encoding text that would be
  // rejected.
  if (chars.size() >= topos_.max_depth()) {
    return tensor::fail(TensorError::loop_detected(chars.size(), topos_.max_depth()));
  }
  auto wave = encoder.encode_z_space(text);
  if (!wave) return tensor::fail(wave.error());
  return accumulate_wave(*wave, TensorBackend::Auto);
}

Status Hypergrad::accumulate_barycenter_path(std::span<const BarycenterIntermediate> steps) {
  if (steps.empty()) return tensor::fail(TensorError::empty_input("barycenter_intermediates"));
  const tensor::Shape tape{rows_, cols_};
  // All shapes are checked before the first accumulation, so a mismatch late in the path leaves
  // the tape untouched.
  for (const BarycenterIntermediate& s : steps) {
    if (s.density.shape() != tape) return tensor::fail(TensorError::shape_mismatch(s.density.shape(), tape));
  }
  if (auto ok = accumulate_wave(steps.front().density, TensorBackend::Auto); !ok) return ok;
  // Each later density is paired with its predecessor as target: three steps run wave(d0),
  // pair(d1, d0), pair(d2, d1). If one of these fails, the steps before it stay accumulated.
  for (std::size_t i = 1; i < steps.size(); ++i) {
    if (auto ok = accumulate_pair(steps[i].density, steps[i - 1].density); !ok) return ok;
  }
  return {};
}

// ---------------------------------------------------------------- apply

Status Hypergrad::apply(Tensor& weights, TensorBackend backend) {
  const tensor::Shape tape{rows_, cols_};
  if (weights.shape() != tape) return tensor::fail(TensorError::shape_mismatch(weights.shape(), tape));
  if (auto ok = topos_.guard_tensor("hypergrad_weights", weights); !ok) return ok;
  // Uses a fresh buffer rather than the scratch, because it becomes the storage of the new weight
  // tensor.
  tensor::AlignedVec updated = tensor::AlignedVec::alloc(gradient_.size());
  if (auto bad = kernels::apply_step(weights.data().data(), gradient_.data(), updated.data(), updated.size(),
                                     curvature_, topos_.tolerance(), learning_rate_, saturation_of(topos_))) {
    // bad->check indexes this table, so its order must follow the numbering of the checks in
    // apply_step.
    static constexpr const char* kLabels[] = {"hypergrad_step", "hypergrad_delta", "hypergrad_update"};
    return tensor::fail(TensorError::non_finite_value(kLabels[bad->check], bad->value));
  }
  auto stepped = Tensor::from_aligned(rows_, cols_, std::move(updated), weights.layout());
  if (!stepped) return tensor::fail(stepped.error());
  tensor::emit_op_event("hypergrad_apply_update", {rows_, cols_, rows_, cols_}, {rows_, cols_});
  // Emitted while the tape still holds the applied gradient. Projection comes later, so the event
  // is sent even if that step then fails.
  emit_hypergrad_apply_update_metadata("hypergrad_apply_update", *this, *stepped,
                                       tensor::tensor_backend_label(backend));
  auto projected = tensor::project_to_poincare_with_backend(*stepped, backend, curvature_);
  if (!projected) return tensor::fail(projected.error());
  if (auto ok = topos_.guard_tensor("hypergrad_weights_post_projection", *projected); !ok) return ok;
  // The weights are replaced only after projection and the last guard succeed; until then an error
  // leaves weights and gradient as they were. Clearing the tape afterwards keeps this gradient
  // from being applied twice.
  weights = std::move(*projected);
  fill_zero();
  return {};
}

// ---------------------------------------------------------------- scaling

void Hypergrad::scale_gradient(float factor) {
  // A factor that is NaN or infinite drops the gradient instead of spreading into it.
  if (!std::isfinite(factor)) {
    fill_zero();
    return;
  }
  if (std::fabs(factor - 1.0f) <= kUnitFactorSlack) return;
  std::vector<float>& next = scratch();
  const kernels::Saturation sat = saturation_of(topos_);
  // Each product passes through saturation, so large entries need not scale in exact proportion.
  for (std::size_t i = 0; i < next.size(); ++i) next[i] = saturate_value(factor * gradient_[i], sat.window, sat.porosity);
  commit_scratch();
}

Status Hypergrad::scaled_gradient(TensorBackend backend, float factor) {
  if (!std::isfinite(factor)) {
    fill_zero();
    return {};
  }
  if (std::fabs(factor - 1.0f) <= kUnitFactorSlack) return {};
  // The backend operation takes a tensor, so the gradient is copied into one; the tape itself
  // changes only at the commit.
  auto copy = Tensor::from_span(rows_, cols_, gradient_);
  if (!copy) return tensor::fail(copy.error());
  auto scaled = tensor::scale_with_backend(*copy, backend, factor);
  if (!scaled) return tensor::fail(scaled.error());
  std::vector<float>& next = scratch();
  if (auto bad = kernels::saturate_checked(scaled->data().data(), next.data(), next.size(), saturation_of(topos_))) {
    // Reports the scaled value before saturation, read from the kernel's input rather than from
    // next.
    return tensor::fail(TensorError::non_finite_value("hypergrad_scaled_gradient", scaled->data()[*bad]));
  }
  commit_scratch();
  return {};
}

// Returns the factor used. A non-finite target changes nothing and returns 1; a target of zero or
// less clears the tape and returns 0. Four entries of 3 have l2 = 6 and rms = 6 / 2 = 3, so a
// target of 1.5 gives 0.5.
float Hypergrad::rescale_rms(float target) {
  if (!std::isfinite(target)) return 1.0f;
  if (target <= 0.0f) {
    fill_zero();
    return 0.0f;
  }
  const GradientSummary s = summary();
  if (s.count == 0) return 0.0f;
  const float rms = s.l2 / std::sqrt(static_cast<float>(s.count));
  // An almost zero gradient cannot be scaled up sensibly, and an rms of 0 would divide by zero.
  // The buffer stays as it is and 0 is returned.
  if (rms <= 1e-12f) return 0.0f;
  const float factor = target / rms;
  scale_gradient(factor);
  return factor;
}

void Hypergrad::scale_learning_rate(float factor) {
  if (!std::isfinite(factor) || !(factor > 0.0f)) return;
  const float next = factor * learning_rate_;
  // The product is checked again because two valid numbers can overflow to infinity or underflow
  // to 0; the old rate then stays.
  if (std::isfinite(next) && next > 0.0f) learning_rate_ = next;
}

void Hypergrad::reset() { fill_zero(); }

// Validates the new values and the topos limits before the first assignment, so an error leaves
// the tape as it was.
Status Hypergrad::retune(float curvature, float learning_rate) {
  if (!(curvature < 0.0f)) return tensor::fail(TensorError::non_hyperbolic_curvature(curvature));
  if (!(learning_rate > 0.0f)) return tensor::fail(TensorError::non_positive_learning_rate(learning_rate));
  if (!(topos_.tolerance() > 0.0f)) return tensor::fail(TensorError::non_positive_tolerance(topos_.tolerance()));
  if (!(topos_.saturation() > 0.0f)) return tensor::fail(TensorError::non_positive_saturation(topos_.saturation()));
  if (topos_.max_depth() == 0) return tensor::fail(TensorError::empty_input("topos max depth"));
  if (topos_.max_volume() == 0) return tensor::fail(TensorError::empty_input("topos max volume"));
  curvature_ = curvature;
  learning_rate_ = learning_rate;
  // Rebuilds the topos with the old limits so that its curvature matches the tape's. The gradient
  // gathered under the former curvature is then cleared.
  topos_ = OpenCartesianTopos::from_parts(curvature, topos_.tolerance(), topos_.saturation(), topos_.max_depth(),
                                          topos_.max_volume());
  fill_zero();
  return {};
}

DesireGradientInterpretation Hypergrad::desire_interpretation(const GradientSummary& real) {
  // The tape supplies the hyperbolic side and the caller the Euclidean one. The pure:: prefix is
  // required because the member's name hides the free function.
  return pure::desire_interpretation(summary(), real);
}

DesireGradientControl Hypergrad::desire_control(const GradientSummary& real, float gain) {
  return pure::desire_control(summary(), real, gain);
}

}  // namespace qn::pure
