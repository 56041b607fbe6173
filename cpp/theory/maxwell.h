// Maxwell Z-pulses: a running z statistic over block samples (SequentialZ), the
// projector that turns a significant statistic into a pulse with band energies
// and a Leech-scaled bias, and the expected and simulated z curves used to plan
// how many blocks a test needs.
//
// Thread safety: SequentialZ and MaxwellPulse are plain values. A projector
// keeps its last pulse in an unsynchronised cell: use one projector from one
// thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "theory/lattice_math.h"

namespace qn::theory {

class SequentialZ {
 public:
  // One Welford step; returns the z statistic after it, when defined.
  std::optional<double> push(double sample);
  // sqrt(m2 / (count - 1) / count) when count >= 2 and it is a positive normal
  // number.
  std::optional<double> standard_error() const;
  std::optional<double> z_stat() const;
  void reset() { count_ = 0, mean_ = 0.0, m2_ = 0.0; }

  std::uint64_t count() const { return count_; }
  double mean() const { return mean_; }
  double m2() const { return m2_; }

 private:
  std::uint64_t count_ = 0;
  double mean_ = 0.0;
  double m2_ = 0.0;
};

struct MaxwellPulse {
  std::uint64_t blocks = 0;
  double mean = 0.0;
  double standard_error = 0.0;
  double z_score = 0.0;
  std::array<float, 3> band_energy{};  // above, here, beneath
  float z_bias = 0.0f;
};

class MaxwellProjector {
 public:
  // Leech scaling of (rank, weight): sqrt(max(rank, 1)), max(weight, 0) with
  // NaN giving 0; min_blocks 2, min_z 0, bias_gain 1, no last pulse.
  static MaxwellProjector create(std::uint64_t rank, double weight);

  MaxwellProjector with_min_blocks(std::uint64_t n) const;  // max(n, 1)
  MaxwellProjector with_min_z(double value) const;          // value when > 0, else 0
  MaxwellProjector with_bias_gain(float gain) const;        // unchanged

  // The gate: "min_blocks", "undefined_stderr", "min_z", else a pulse that
  // becomes the last pulse. Every call reports the op event
  // "maxwell_z_project" and its metadata event.
  std::optional<MaxwellPulse> project(const SequentialZ& tracker) const;
  std::optional<MaxwellPulse> last_pulse() const { return last_pulse_; }

  std::uint64_t min_blocks() const { return min_blocks_; }
  double min_z() const { return min_z_; }
  float bias_gain() const { return bias_gain_; }
  const LeechProjector& leech() const { return leech_; }
  double leech_weight() const { return leech_.weight; }
  double leech_sqrt_rank() const { return leech_.sqrt_rank; }

 private:
  LeechProjector leech_;
  std::uint64_t min_blocks_ = 2;
  double min_z_ = 0.0;
  float bias_gain_ = 1.0f;
  mutable std::optional<MaxwellPulse> last_pulse_;
};

struct ZCurveError {
  enum class Kind : unsigned char { NonPositiveSigma, NonFiniteKappa, NonFiniteLambda, NonFiniteSample,
                                    NonFiniteCoefficient };
  Kind kind = Kind::NonFiniteCoefficient;
  std::uint64_t index = 0;  // NonFiniteSample
  double value = 0.0;       // every variant but NonFiniteCoefficient

  std::string message() const;
};

// c * sqrt(j) for j = 1..blocks with c = kappa * lambda / sigma.
std::expected<std::vector<double>, ZCurveError> maxwell_expected_z_curve(std::uint64_t blocks, double sigma,
                                                                         double kappa, double lambda);
// A seeded Monte-Carlo run of normal samples (sigma, mean kappa * lambda): 0.0
// first, then the running z statistic after each later sample.
std::expected<std::vector<double>, ZCurveError> maxwell_simulate_z_curve(std::uint64_t blocks, std::uint64_t seed,
                                                                         double sigma, double kappa, double lambda);

// How unevenly three band energies are spread, in [0, 1].
float band_energy_dispersion(const std::array<float, 3>& band_energy);

}  // namespace qn::theory
