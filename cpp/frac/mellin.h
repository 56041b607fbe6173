// Mellin transforms on logarithmic grids.
//
// A MellinLogGrid holds samples f(x_k) at x_k = exp(log_start + k*log_step) with
// trapezoid quadrature weights (optionally tapered and sum-preserving); its Mellin
// transform M(s) = log_step * e^(s*log_start) * sum_k c_k z^k, z = e^(s*log_step),
// is evaluated by the family below. Batches try the GPU evaluator first and fall back
// to the processor on any GPU error; single points always run on the processor.
// Grids and plans are immutable values, safe to read from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "frac/complex.h"
#include "frac/error.h"
#include "frac/weighted_series.h"

namespace qn::frac {

enum class MellinWindow : std::uint8_t { Rectangular = 0, Hann = 1, Tukey = 2, Blackman = 3 };

class MellinEvalPlan;

class MellinLogGrid {
 public:
  // Trapezoid weights, then the window (n >= 3 only), then, when preserve_sum is set,
  // rescaling to the trapezoid sum; validates weights and samples.
  static MellinResult<MellinLogGrid> with_window(std::vector<Complex> samples, MellinWindow window,
                                                 bool preserve_sum, float log_start, float log_step);
  // Rectangular window, plain trapezoid weights.
  static MellinResult<MellinLogGrid> create(std::vector<Complex> samples, float log_start, float log_step);

  const std::vector<Complex>& samples() const { return samples_; }
  const std::vector<float>& weights() const { return weights_; }
  const std::vector<Complex>& weighted() const { return weighted_; }
  float log_start() const { return log_start_; }
  float log_step() const { return log_step_; }
  std::size_t len() const { return samples_.size(); }
  bool is_empty() const { return samples_.empty(); }
  // (exp(log_start), exp(log_start + (n-1)*log_step)) in f32.
  std::pair<float, float> support() const;
  // A copy of the weighted series.
  MellinResult<std::vector<Complex>> weighted_series() const;

  // One point (processor only).
  MellinResult<Complex> evaluate(Complex s) const;
  MellinResult<Complex> evaluate_stable(Complex s) const;
  MellinResult<ComplexPair> evaluate_with_derivative(Complex s) const;
  MellinResult<ComplexPair> evaluate_with_derivative_stable(Complex s) const;
  MellinResult<Complex> evaluate_with_series(Complex s, std::span<const Complex> series) const;
  MellinResult<ComplexPair> evaluate_with_series_with_derivative(Complex s, std::span<const Complex> series) const;

  // Batches (GPU first).
  MellinResult<std::vector<Complex>> evaluate_many(std::span<const Complex> s_values) const;
  MellinResult<std::vector<Complex>> evaluate_mesh(std::span<const float> real_values,
                                                   std::span<const float> imag_values) const;
  MellinResult<std::vector<Complex>> evaluate_vertical_line(float real, std::span<const float> imag_values) const;
  MellinResult<std::vector<float>> evaluate_mesh_magnitude_flat(std::span<const float> real_values,
                                                                std::span<const float> imag_values) const;
  MellinResult<std::vector<float>> evaluate_mesh_log_magnitude_flat(std::span<const float> real_values,
                                                                    std::span<const float> imag_values,
                                                                    float epsilon) const;
  MellinResult<std::vector<Complex>> evaluate_many_stable(std::span<const Complex> s_values) const;
  MellinResult<ComplexLists> evaluate_many_with_derivative(std::span<const Complex> s_values) const;
  MellinResult<ComplexLists> evaluate_many_with_derivative_stable(std::span<const Complex> s_values) const;
  // Processor only, over the caller's series (its length must equal len()).
  MellinResult<std::vector<Complex>> evaluate_many_with_series(std::span<const Complex> s_values,
                                                               std::span<const Complex> series) const;
  MellinResult<ComplexLists> evaluate_many_with_series_with_derivative(std::span<const Complex> s_values,
                                                                       std::span<const Complex> series) const;

  MellinResult<MellinEvalPlan> plan_mesh(std::span<const float> real_values, std::span<const float> imag_values) const;
  MellinResult<MellinEvalPlan> plan_vertical_line(float real, std::span<const float> imag_values) const;

  // log_step * sum_k w_k conj(a_k) b_k with this grid's weights; same lattice required.
  MellinResult<Complex> hilbert_inner_product(const MellinLogGrid& other) const;
  MellinResult<float> hilbert_norm() const;

 private:
  MellinLogGrid() = default;
  std::vector<Complex> samples_;
  std::vector<float> weights_;
  std::vector<Complex> weighted_;
  float log_start_ = 0.0f;
  float log_step_ = 1.0f;
};

// Precomputed point factors of a set of Mellin arguments on one lattice, row-major
// (point j = r*cols + c).
class MellinEvalPlan {
 public:
  // s = re + i*im for every real value (outer) and every imaginary value (inner).
  static MellinResult<MellinEvalPlan> mesh(std::span<const float> real_values, std::span<const float> imag_values,
                                           float log_start, float log_step);
  static MellinResult<MellinEvalPlan> vertical_line(std::span<const float> imag_values, float log_start,
                                                    float log_step, float real);
  static MellinResult<MellinEvalPlan> for_s_values(std::span<const Complex> s_values, float log_start,
                                                   float log_step);

  const std::vector<Complex>& prefactors() const { return prefactors_; }
  const std::vector<Complex>& z_values() const { return z_values_; }
  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::pair<std::size_t, std::size_t> shape() const { return {rows_, cols_}; }
  std::size_t len() const { return z_values_.size(); }
  bool is_empty() const { return z_values_.empty(); }
  float log_start() const { return log_start_; }
  float log_step() const { return log_step_; }

  MellinResult<std::vector<Complex>> evaluate(const MellinLogGrid& grid) const;
  MellinResult<std::vector<Complex>> evaluate_stable(const MellinLogGrid& grid) const;
  MellinResult<std::vector<float>> evaluate_magnitude(const MellinLogGrid& grid) const;
  MellinResult<std::vector<float>> evaluate_log_magnitude(const MellinLogGrid& grid, float epsilon) const;
  MellinResult<ComplexLists> evaluate_with_derivative(const MellinLogGrid& grid) const;
  MellinResult<ComplexLists> evaluate_with_derivative_stable(const MellinLogGrid& grid) const;

 private:
  friend class MellinLogGrid;
  MellinEvalPlan() = default;
  // The derivative batch over any series (GPU first); the lattice is not checked.
  MellinResult<ComplexLists> series_with_derivative(std::span<const Complex> series) const;
  static MellinEvalPlan empty(float log_start, float log_step);
  MellinResult<void> check_lattice(const MellinLogGrid& grid) const;
  std::vector<Complex> prefactors_;
  std::vector<Complex> z_values_;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  float log_start_ = 0.0f;
  float log_step_ = 1.0f;
};

// len samples exp(-exp(x_k)) + 0i with x_k = k*log_step + log_start.
MellinResult<std::vector<Complex>> exp_decay_samples(std::size_t len, float log_start, float log_step);
// exp(-exp(x_k) * rate) + 0i; the first non-finite sample fails with NonFiniteSample.
MellinResult<std::vector<Complex>> exp_decay_samples_scaled(std::size_t len, float log_start, float log_step,
                                                            float rate);

namespace detail {
// log_step positive and finite (a positive subnormal passes).
inline bool valid_log_step(float v) { return v > 0.0f && v <= std::numeric_limits<float>::max(); }
}  // namespace detail

}  // namespace qn::frac
