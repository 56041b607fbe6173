// Fractal field generator: octaves of a Gaussian-damped phasor on a logarithmic
// lattice, each modulated by the escape time of w <- w^2 + c with c on the unit circle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "frac/complex.h"
#include "frac/error.h"
#include "frac/mellin.h"

namespace qn::frac {

class FractalError {
 public:
  enum class Kind : std::uint8_t { LogStep, LogStart, EmptyLattice, Octaves, Lacunarity, Gain, Iterations, Mellin };
  static FractalError log_step() { return FractalError(Kind::LogStep); }
  static FractalError log_start() { return FractalError(Kind::LogStart); }
  static FractalError empty_lattice() { return FractalError(Kind::EmptyLattice); }
  static FractalError octaves() { return FractalError(Kind::Octaves); }
  static FractalError lacunarity() { return FractalError(Kind::Lacunarity); }
  static FractalError gain() { return FractalError(Kind::Gain); }
  static FractalError iterations() { return FractalError(Kind::Iterations); }
  static FractalError mellin(MellinError e);

  Kind kind() const { return kind_; }
  const MellinError& mellin_error() const { return *mellin_; }  // Mellin variant only
  std::string message() const;

 private:
  explicit FractalError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::shared_ptr<const MellinError> mellin_;
};

template <class T>
using FractalResult = std::expected<T, FractalError>;

// Immutable; safe to share.
class FractalFieldGenerator {
 public:
  // Checks in the order octaves >= 1, lacunarity finite and > 1, gain finite and > 0,
  // iterations >= 1.
  static FractalResult<FractalFieldGenerator> create(std::uint32_t octaves, float lacunarity, float gain,
                                                     std::uint32_t iterations);

  std::uint32_t octaves() const { return octaves_; }
  float lacunarity() const { return lacunarity_; }
  float gain() const { return gain_; }
  std::uint32_t iterations() const { return iterations_; }

  FractalResult<std::vector<Complex>> generate(std::size_t len, float log_start, float log_step) const;
  FractalResult<MellinLogGrid> spawn_grid(std::size_t len, float log_start, float log_step) const;
  // base samples plus a field on the base lattice, as a new rectangular grid.
  FractalResult<MellinLogGrid> weave_with_grid(const MellinLogGrid& base) const;

 private:
  FractalFieldGenerator(std::uint32_t octaves, float lacunarity, float gain, std::uint32_t iterations)
      : octaves_(octaves), lacunarity_(lacunarity), gain_(gain), iterations_(iterations) {}
  std::uint32_t octaves_;
  float lacunarity_;
  float gain_;
  std::uint32_t iterations_;
};

}  // namespace qn::frac
