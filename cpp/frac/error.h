// Error values of the fractional-calculus library. Each carries its payload and
// renders its display text with message(); nested errors show the inner text unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "frac/complex.h"

namespace qn::frac {

// Failure of the GPU series evaluator.
class MellinGpuError {
 public:
  // The kind decides the payload: only DeviceRequest and ShaderCompile are built with a text, and
  // for the other four text() is an empty string.
  enum class Kind : std::uint8_t { EmptySeries, EmptyBatch, NoAdapter, DeviceRequest, ShaderCompile, MapFailed };

  static MellinGpuError empty_series() { return MellinGpuError(Kind::EmptySeries, {}); }
  static MellinGpuError empty_batch() { return MellinGpuError(Kind::EmptyBatch, {}); }
  static MellinGpuError no_adapter() { return MellinGpuError(Kind::NoAdapter, {}); }
  static MellinGpuError device_request(std::string text) { return MellinGpuError(Kind::DeviceRequest, std::move(text)); }
  static MellinGpuError shader_compile(std::string text) { return MellinGpuError(Kind::ShaderCompile, std::move(text)); }
  static MellinGpuError map_failed() { return MellinGpuError(Kind::MapFailed, {}); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string message() const;

 private:
  // Private, so a new error starts from a factory above and its kind and text stay matched. The
  // by-value string is moved into place rather than copied.
  MellinGpuError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Failure of building or evaluating a weighted series.
class WeightedSeriesError {
 public:
  enum class Kind : std::uint8_t { NoSamples, WeightsMismatch, SeriesEmpty, ZValuesEmpty, NonFiniteWeight, NonFiniteCoefficient };

  static WeightedSeriesError no_samples() { return {Kind::NoSamples, 0, 0, 0.0f}; }
  // Both counts have the same type, so swapping them would compile silently; samples go to first()
  // and weights to second().
  static WeightedSeriesError weights_mismatch(std::size_t samples, std::size_t weights) {
    return {Kind::WeightsMismatch, samples, weights, 0.0f};
  }
  static WeightedSeriesError series_empty() { return {Kind::SeriesEmpty, 0, 0, 0.0f}; }
  static WeightedSeriesError z_values_empty() { return {Kind::ZValuesEmpty, 0, 0, 0.0f}; }
  static WeightedSeriesError non_finite_weight(std::size_t index, float value) {
    return {Kind::NonFiniteWeight, index, 0, value};
  }
  // Only the index is kept. value() reads 0.0 for this kind, which is a filler and not the
  // coefficient.
  static WeightedSeriesError non_finite_coefficient(std::size_t index) {
    return {Kind::NonFiniteCoefficient, index, 0, 0.0f};
  }

  Kind kind() const { return kind_; }
  // samples for WeightsMismatch, index for NonFiniteWeight / NonFiniteCoefficient.
  std::size_t first() const { return first_; }
  // weights for WeightsMismatch.
  std::size_t second() const { return second_; }
  // Carries data for NonFiniteWeight alone; the other factories store 0.0. A NaN kept here
  // compares unequal to itself, so test it with std::isnan.
  float value() const { return value_; }
  std::string message() const;

 private:
  // Not explicit on purpose of the factories: their braced return statements would stop compiling
  // if it were.
  WeightedSeriesError(Kind kind, std::size_t first, std::size_t second, float value)
      : kind_(kind), first_(first), second_(second), value_(value) {}
  Kind kind_;
  std::size_t first_;
  std::size_t second_;
  float value_;
};

// The error of the Mellin grid, series and evaluation family.
class MellinError {
 public:
  // Kinds share a small set of payload slots instead of having one each, so read kind() before any
  // accessor.
  enum class Kind : std::uint8_t {
    Gpu,
    InvalidIntegrationBounds,
    InvalidLogStep,
    InvalidLogStart,
    EmptySamples,
    TooFewSamples,
    NonFiniteFunctionValue,
    NonFiniteSample,
    InvalidRate,
    InvalidLearningRate,
    LatticeMismatch,
    SampleLengthMismatch,
    TargetLengthMismatch,
    NegativeInnerProduct,
    NonFiniteZ,
    Series,
  };

  static MellinError gpu(MellinGpuError e);
  static MellinError invalid_integration_bounds() { return MellinError(Kind::InvalidIntegrationBounds); }
  static MellinError invalid_log_step() { return MellinError(Kind::InvalidLogStep); }
  static MellinError invalid_log_start() { return MellinError(Kind::InvalidLogStart); }
  static MellinError empty_samples() { return MellinError(Kind::EmptySamples); }
  static MellinError too_few_samples() { return MellinError(Kind::TooFewSamples); }
  static MellinError non_finite_function_value(float x);
  static MellinError non_finite_sample(std::size_t index);
  static MellinError invalid_rate() { return MellinError(Kind::InvalidRate); }
  static MellinError invalid_learning_rate() { return MellinError(Kind::InvalidLearningRate); }
  static MellinError lattice_mismatch() { return MellinError(Kind::LatticeMismatch); }
  // The expected length comes first here and in target_length_mismatch; both are std::size_t, so
  // the compiler cannot catch a swap.
  static MellinError sample_length_mismatch(std::size_t expected, std::size_t got);
  static MellinError target_length_mismatch(std::size_t expected, std::size_t got);
  static MellinError negative_inner_product(Complex value);
  static MellinError non_finite_z(float re, float im);
  static MellinError series(WeightedSeriesError e);

  Kind kind() const { return kind_; }
  // Reads the same slot as expected(). A stored 3 is a sample position or a length depending on
  // kind(), and 0 for kinds that set neither.
  std::size_t index() const { return a_; }     // NonFiniteSample
  std::size_t expected() const { return a_; }  // length mismatches
  std::size_t got() const { return b_; }
  // The real part of the slot that value() returns whole, so for NonFiniteZ it yields re.
  float x() const { return v_.re; }            // NonFiniteFunctionValue
  Complex value() const { return v_; }         // NegativeInnerProduct; NonFiniteZ as (re, im)
  // Inner errors; valid only for the Gpu and Series variants.
  const MellinGpuError& gpu_error() const { return *gpu_; }
  // Dereferences without a check, and the pointer is null unless the error was built with an inner
  // one, so test kind() first. The reference lasts only while some copy of this error still holds
  // the inner object.
  const WeightedSeriesError& series_error() const { return *series_; }
  std::string message() const;

 private:
  // Sets the kind alone; the sizes and complex value stay zero and both pointers null, which is
  // all a kind without payload needs.
  explicit MellinError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::size_t a_ = 0;
  std::size_t b_ = 0;
  Complex v_{};
  // Shared and const: copying a MellinError copies a pointer, and no copy can change the inner
  // error seen by the others.
  std::shared_ptr<const MellinGpuError> gpu_;
  std::shared_ptr<const WeightedSeriesError> series_;
};

// Test the result before dereferencing it; on failure, error() can be wrapped in an outer error
// type, as the fractal generator does with FractalError::mellin.
template <class T>
using MellinResult = std::expected<T, MellinError>;

}  // namespace qn::frac
