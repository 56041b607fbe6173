// MellinBasis: one exponent per position. Projecting a vector raises every
// element's magnitude (at least 1e-9) to its exponent, keeps the element's
// sign bit, and scales the result to unit length. A plain value.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qn::nn::vae {

class MellinBasis {
 public:
  MellinBasis() = default;
  explicit MellinBasis(std::vector<double> exponents) : exponents_(std::move(exponents)) {}

  // `dimension` copies of `exponent`.
  static MellinBasis constant(std::uint64_t dimension, double exponent);
  // Evenly spaced from `start` to `end`; a single `start` when dimension <= 1.
  static MellinBasis ramp(std::uint64_t dimension, double start, double end);

  std::uint64_t dimension() const { return exponents_.size(); }
  const std::vector<double>& exponents() const { return exponents_; }

  // Positions past the basis keep power 1; exponents past the input are unused.
  std::vector<double> project(std::span<const double> input) const;

 private:
  std::vector<double> exponents_;
};

}  // namespace qn::nn::vae
