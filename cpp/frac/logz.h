// Log-Z series: real samples on a logarithmic lattice turned into a complex power
// series (sample times quadrature weight), its evaluation at z, lattice points
// z = exp(s*log_step) and the assembly of P_zeta = |H|^2 / (8 pi^2 max(Re eps, 1e-20) M^2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "frac/complex.h"
#include "frac/error.h"

namespace qn::frac {

enum class LogZWindow : std::uint8_t { Rectangular, Hann };
enum class LogZNormalisation : std::uint8_t { None, L1, L2 };

class LogZError {
 public:
  enum class Kind : std::uint8_t {
    EmptySamples,
    LogStep,
    LogStart,
    NonFiniteSample,
    ZeroNormalisation,
    Incompatible,
    PlanckMass,
    NonFiniteProjection,
    Mellin,
    Series,
  };

  static LogZError empty_samples() { return LogZError(Kind::EmptySamples); }
  static LogZError log_step() { return LogZError(Kind::LogStep); }
  static LogZError log_start() { return LogZError(Kind::LogStart); }
  static LogZError non_finite_sample(std::size_t index);
  static LogZError zero_normalisation() { return LogZError(Kind::ZeroNormalisation); }
  static LogZError incompatible(std::string text);
  static LogZError planck_mass() { return LogZError(Kind::PlanckMass); }
  static LogZError non_finite_projection(const char* label, std::size_t index);
  static LogZError mellin(MellinError e);
  static LogZError series(WeightedSeriesError e);

  Kind kind() const { return kind_; }
  std::size_t index() const { return index_; }
  const std::string& text() const { return text_; }
  const char* label() const { return label_; }
  // Valid only for the Mellin / Series variants.
  const MellinError& mellin_error() const { return *mellin_; }
  const WeightedSeriesError& series_error() const { return *series_; }
  std::string message() const;

 private:
  explicit LogZError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::size_t index_ = 0;
  const char* label_ = "";
  std::string text_;
  std::shared_ptr<const MellinError> mellin_;
  std::shared_ptr<const WeightedSeriesError> series_;
};

template <class T>
using LogZResult = std::expected<T, LogZError>;

// Immutable after construction; safe to share between threads.
class LogZSeries {
 public:
  static LogZResult<LogZSeries> create(std::vector<float> samples, LogZWindow window,
                                       LogZNormalisation normalisation, float log_start, float log_step);

  const std::vector<float>& samples() const { return samples_; }
  const std::vector<float>& weights() const { return weights_; }
  const std::vector<Complex>& series() const { return series_; }
  std::size_t len() const { return samples_.size(); }
  bool is_empty() const { return samples_.empty(); }
  float log_start() const { return log_start_; }
  float log_step() const { return log_step_; }
  LogZWindow window() const { return window_; }
  LogZNormalisation normalisation() const { return normalisation_; }

  LogZResult<Complex> evaluate_z(Complex z) const;
  LogZResult<std::vector<Complex>> evaluate_many_z(std::span<const Complex> zs) const;
  // Same length, log_step and log_start within 1e-6.
  LogZResult<void> ensure_compatible(const LogZSeries& other) const;

 private:
  LogZSeries() = default;
  std::vector<float> samples_;
  std::vector<float> weights_;
  std::vector<Complex> series_;
  float log_start_ = 0.0f;
  float log_step_ = 1.0f;
  LogZWindow window_ = LogZWindow::Rectangular;
  LogZNormalisation normalisation_ = LogZNormalisation::None;
};

namespace logz {

// z = exp(s * log_step) per s; an empty list returns empty without checking log_step.
LogZResult<std::vector<Complex>> log_lattice_z_points(std::span<const Complex> s_values, float log_step);

// P_zeta per z point; no z points returns empty without further checks.
LogZResult<std::vector<float>> assemble_pzeta(std::span<const Complex> z_points, const LogZSeries& h_series,
                                              const LogZSeries& epsilon_series, float planck_mass);

}  // namespace logz

}  // namespace qn::frac
