// The hyperbolic gradient tape of one rows x cols parameter: contributions
// (prediction/target pairs, waves, encoded text, barycenter paths) accumulate
// into a buffer saturated by the tape's topos and are applied to weights with a
// curvature-aware step followed by a projection onto the Poincaré ball.
//
// Every operation computes its new values into a copy and commits them only
// when every entry succeeded, so a failing operation leaves the tape (and, for
// apply, the weights) as they were; the one exception is
// accumulate_barycenter_path, whose earlier steps stay. The statistics of the
// buffer are recomputed when summary() reads them after a change.
//
// A plain value without locking: mutating operations need exclusive access.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "pure/barycenter.h"
#include "pure/complex_tensor.h"
#include "pure/desire.h"
#include "pure/gradient_summary.h"
#include "pure/topos.h"
#include "pure/wave_encoder.h"
#include "tensor/backend.h"

namespace qn::pure {

struct HypergradTelemetry {
  GradientSummary summary;
  std::size_t max_depth = 0;
  std::size_t max_volume = 0;
  std::size_t finite_count = 0;
  std::size_t non_finite_count = 0;
  std::size_t rows = 0;
  std::size_t cols = 0;
  float curvature = 0.0f;
  float learning_rate = 0.0f;
  float saturation = 0.0f;
  float porosity = 0.0f;
  float tolerance = 0.0f;
  float non_finite_ratio = 0.0f;
};

class Hypergrad {
 public:
  // rows, cols > 0; curvature finite and < 0; learning_rate finite and > 0.
  // The default topos: max_depth max(4·rows·cols, 8), max_volume rows·cols,
  // tolerance 1e-6, saturation 1e6.
  static Result<Hypergrad> create(std::size_t rows, std::size_t cols, float curvature, float learning_rate);
  // The same checks, then rows·cols must fit the topos's max_volume.
  static Result<Hypergrad> with_topos(std::size_t rows, std::size_t cols, const OpenCartesianTopos& topos,
                                      float curvature, float learning_rate);

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  float curvature() const { return curvature_; }
  float learning_rate() const { return learning_rate_; }
  const OpenCartesianTopos& topos() const { return topos_; }
  std::span<const float> gradient() const { return gradient_; }
  // The buffer for an in-place rewrite by the caller (a cross-process
  // reduction); the statistics are marked stale first.
  std::span<float> gradient_mut() {
    stale_ = true;
    zeroed_ = false;
    return gradient_;
  }

  // The statistics of the buffer, kept until it changes (a cache filled on
  // first read; one thread at a time, as every other use of the tape).
  GradientSummary summary() const;
  HypergradTelemetry telemetry();
  std::size_t finite_count();
  std::size_t non_finite_count();
  float non_finite_ratio();
  bool has_non_finite();

  Status accumulate_pair(const Tensor& prediction, const Tensor& target);
  Status accumulate_wave(const Tensor& wave, tensor::TensorBackend backend);
  Status accumulate_complex_wave(const ComplexTensor& wave);
  Status absorb_text(const LanguageWaveEncoder& encoder, std::string_view text);
  Status accumulate_barycenter_path(std::span<const BarycenterIntermediate> intermediates);
  // All or nothing: on any failure, the post-projection guard included, the
  // weights and the tape stay as they were. Success leaves the tape at zero.
  Status apply(Tensor& weights, tensor::TensorBackend backend);

  Status scaled_gradient(tensor::TensorBackend backend, float factor);
  void scale_gradient(float factor);
  float rescale_rms(float target_rms);
  void scale_learning_rate(float factor);
  void reset();
  Status retune(float curvature, float learning_rate);

  DesireGradientInterpretation desire_interpretation(const GradientSummary& real);
  DesireGradientControl desire_control(const GradientSummary& real, float gain);

 private:
  Hypergrad(std::size_t rows, std::size_t cols, float curvature, float learning_rate, OpenCartesianTopos topos);
  // Replaces the buffer by the scratch values (the statistics go stale).
  void commit_scratch();
  void fill_zero();
  std::vector<float>& scratch();

  std::vector<float> gradient_;
  std::vector<float> scratch_;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  float curvature_ = -1.0f;
  float learning_rate_ = 0.01f;
  OpenCartesianTopos topos_;
  mutable GradientSummary stats_;
  mutable bool stale_ = false;
  // True while the buffer is known to hold only +0 (cleared here, not written since).
  bool zeroed_ = true;
};

}  // namespace qn::pure
