/*
 * Builds the message text of the library's errors and the MellinError values that carry data. A
 * factory picks the kind and stores its details in shared slots: v_ for float or complex values,
 * a_ and b_ for an index or a pair of lengths, and a pointer for a wrapped error. message()
 * switches on the kind and reads the same slots back, so a factory and its case must agree on what
 * each slot holds.
 */
#include "frac/error.h"

#include <cmath>

#include "util/fmt_float.h"

namespace qn::frac {

using qn::util::format_f32_shortest;

namespace {
// Uses the sign bit, not `v < 0`, so that -0.0 keeps its minus. A NaN may also carry a sign bit,
// which is ignored.
bool negative(float v) { return !std::isnan(v) && std::signbit(v); }
}  // namespace

std::string format_complex(Complex z) {
  std::string out;
  if (negative(z.re)) out += '-';
  // The sign is written separately, so the magnitude is formatted without one. The imaginary part
  // always gets a sign, which also separates the two parts: (1.5, -2) becomes "1.5-2i".
  out += format_f32_shortest(std::fabs(z.re));
  out += negative(z.im) ? '-' : '+';
  out += format_f32_shortest(std::fabs(z.im));
  out += 'i';
  return out;
}

std::string MellinGpuError::message() const {
  switch (kind_) {
    case Kind::EmptySeries: return "weighted series must not be empty";
    case Kind::EmptyBatch: return "evaluation batch must not be empty";
    case Kind::NoAdapter: return "no compatible WGPU adapter was found";
    case Kind::DeviceRequest: return "failed to acquire WGPU device: " + text_;
    case Kind::ShaderCompile: return "failed to compile Mellin WGSL shader: " + text_;
    case Kind::MapFailed: return "failed to map GPU buffer for readback";
  }
  // Reached just when kind_ matches none of the cases above.
  return {};
}

std::string WeightedSeriesError::message() const {
  switch (kind_) {
    case Kind::NoSamples: return "at least one sample is required";
    // Here first_ and second_ are the two lengths; in the non-finite kinds below, first_ is the
    // index of the bad element.
    case Kind::WeightsMismatch:
      return "weights must match samples (samples=" + std::to_string(first_) + ", weights=" +
             std::to_string(second_) + ")";
    case Kind::SeriesEmpty: return "series must not be empty";
    case Kind::ZValuesEmpty: return "z-values must not be empty";
    case Kind::NonFiniteWeight:
      return "weight[" + std::to_string(first_) + "] is not finite: " + format_f32_shortest(value_);
    case Kind::NonFiniteCoefficient: return "sample[" + std::to_string(first_) + "] coefficient is not finite";
  }
  return {};
}

MellinError MellinError::gpu(MellinGpuError e) {
  MellinError out(Kind::Gpu);
  // The wrapped error is held through a shared pointer to const, so copies of a MellinError share
  // one record that none of them can change.
  out.gpu_ = std::make_shared<const MellinGpuError>(std::move(e));
  return out;
}

MellinError MellinError::series(WeightedSeriesError e) {
  MellinError out(Kind::Series);
  out.series_ = std::make_shared<const WeightedSeriesError>(e);
  return out;
}

MellinError MellinError::non_finite_function_value(float x) {
  MellinError out(Kind::NonFiniteFunctionValue);
  // A real value uses the `re` half of v_, and message() reads just that half for this kind.
  out.v_ = {x, 0.0f};
  return out;
}

MellinError MellinError::non_finite_sample(std::size_t index) {
  MellinError out(Kind::NonFiniteSample);
  out.a_ = index;
  return out;
}

// The order of the arguments matters, as both are plain lengths: (8, 6) reads "sample length
// mismatch (expected=8, got=6)".
MellinError MellinError::sample_length_mismatch(std::size_t expected, std::size_t got) {
  MellinError out(Kind::SampleLengthMismatch);
  out.a_ = expected;
  out.b_ = got;
  return out;
}

MellinError MellinError::target_length_mismatch(std::size_t expected, std::size_t got) {
  MellinError out(Kind::TargetLengthMismatch);
  out.a_ = expected;
  out.b_ = got;
  return out;
}

MellinError MellinError::negative_inner_product(Complex value) {
  MellinError out(Kind::NegativeInnerProduct);
  out.v_ = value;
  return out;
}

MellinError MellinError::non_finite_z(float re, float im) {
  MellinError out(Kind::NonFiniteZ);
  out.v_ = {re, im};
  return out;
}

std::string MellinError::message() const {
  switch (kind_) {
    // Dereferences the pointer that gpu() sets, so an error of this kind must be made through that
    // factory. The Series case relies on series() in the same way.
    case Kind::Gpu: return gpu_->message();
    case Kind::InvalidIntegrationBounds: return "integration bounds must be positive, finite, and ordered";
    case Kind::InvalidLogStep: return "log_step must be positive and finite";
    case Kind::InvalidLogStart: return "log_start must be finite";
    case Kind::EmptySamples: return "samples must not be empty";
    case Kind::TooFewSamples: return "at least two samples required for trapezoidal rule";
    case Kind::NonFiniteFunctionValue:
      return "function evaluated to a non-finite value at x=" + format_f32_shortest(v_.re);
    case Kind::NonFiniteSample: return "sample " + std::to_string(a_) + " produced a non-finite value";
    case Kind::InvalidRate: return "rate must be positive and finite";
    case Kind::InvalidLearningRate: return "learning rate must be positive and finite";
    case Kind::LatticeMismatch: return "mellin lattices do not match";
    case Kind::SampleLengthMismatch:
      return "sample length mismatch (expected=" + std::to_string(a_) + ", got=" + std::to_string(b_) + ")";
    case Kind::TargetLengthMismatch:
      return "target length mismatch (expected=" + std::to_string(a_) + ", got=" + std::to_string(b_) + ")";
    case Kind::NegativeInnerProduct: return "hilbert inner product became negative: " + format_complex(v_);
    case Kind::NonFiniteZ:
      return "z value is not finite: re=" + format_f32_shortest(v_.re) + ", im=" + format_f32_shortest(v_.im);
    case Kind::Series: return series_->message();
  }
  return {};
}

}  // namespace qn::frac
