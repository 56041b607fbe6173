/*
 * Pins the exact text that each error type of the fractional and fractal code returns from
 * message(). Every test builds a table of errors through their named factories, pairs each text
 * with a literal, and hands the table to one shared comparison loop. The rows cover fixed
 * sentences, texts that carry indices, counts or floats, and errors that wrap another error. The
 * tests share no state and can run in any order. A change of wording, number format or argument
 * order in a covered message shows up here as a mismatch.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "frac/error.h"
#include "frac/fractal.h"
#include "frac/fractional.h"
#include "frac/logz.h"
#include "frac/scale_stack.h"

namespace qn::frac {
namespace {

// One row of a table. The received text is held as an owned string, so it stays valid after the
// temporary error that produced it is gone; the expected side points at a literal, which lives for
// the whole run.
struct TextCase {
  std::string got;
  const char* expected;
};

// The check is non-fatal, so one wrong text does not hide the rows after it. A failure is reported
// at this loop and not at the table row, so the two printed strings are what identify the case.
// Comparing a std::string with a C string compares contents, not pointers.
void expect_texts(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) EXPECT_EQ(c.got, c.expected);
}

// The two errors that take a detail string put it after a fixed prefix and a colon, so the caller
// passes only the detail: "lost" becomes "failed to acquire WGPU device: lost".
TEST(ErrorText, MellinGpuError) {
  expect_texts({
      {MellinGpuError::empty_series().message(), "weighted series must not be empty"},
      {MellinGpuError::empty_batch().message(), "evaluation batch must not be empty"},
      {MellinGpuError::no_adapter().message(), "no compatible WGPU adapter was found"},
      {MellinGpuError::device_request("lost").message(), "failed to acquire WGPU device: lost"},
      {MellinGpuError::shader_compile("bad token").message(), "failed to compile Mellin WGSL shader: bad token"},
      {MellinGpuError::map_failed().message(), "failed to map GPU buffer for readback"},
  });
}

TEST(ErrorText, WeightedSeriesError) {
  const float inf = std::numeric_limits<float>::infinity();
  // The mismatch factory takes the sample count first and the weight count second, so (3, 2) reads
  // samples=3, weights=2. A non-finite weight is printed with its index and value, with the
  // spellings -inf and NaN, whereas a non-finite coefficient reports its index alone.
  expect_texts({
      {WeightedSeriesError::no_samples().message(), "at least one sample is required"},
      {WeightedSeriesError::weights_mismatch(3, 2).message(), "weights must match samples (samples=3, weights=2)"},
      {WeightedSeriesError::series_empty().message(), "series must not be empty"},
      {WeightedSeriesError::z_values_empty().message(), "z-values must not be empty"},
      {WeightedSeriesError::non_finite_weight(4, -inf).message(), "weight[4] is not finite: -inf"},
      {WeightedSeriesError::non_finite_weight(0, std::numeric_limits<float>::quiet_NaN()).message(),
       "weight[0] is not finite: NaN"},
      {WeightedSeriesError::non_finite_coefficient(7).message(), "sample[7] coefficient is not finite"},
  });
}

// Errors wrapped by gpu() and series() show the inner text as it is, without a prefix of their
// own. Floats use the shortest plain decimal form: 2.0f prints as 2, and 0.000001f keeps its
// decimals where printf's %g would give 1e-06. In a complex value the sign of the imaginary part
// doubles as the separator, so (-0.5, 0) gives -0.5+0i and (-1.25, -2) gives -1.25-2i.
TEST(ErrorText, MellinErrorIncludingNestedAndNumbers) {
  const float inf = std::numeric_limits<float>::infinity();
  expect_texts({
      {MellinError::gpu(MellinGpuError::device_request("x")).message(), "failed to acquire WGPU device: x"},
      {MellinError::invalid_integration_bounds().message(), "integration bounds must be positive, finite, and ordered"},
      {MellinError::invalid_log_step().message(), "log_step must be positive and finite"},
      {MellinError::invalid_log_start().message(), "log_start must be finite"},
      {MellinError::empty_samples().message(), "samples must not be empty"},
      {MellinError::too_few_samples().message(), "at least two samples required for trapezoidal rule"},
      {MellinError::non_finite_function_value(2.0f).message(), "function evaluated to a non-finite value at x=2"},
      {MellinError::non_finite_function_value(0.000001f).message(),
       "function evaluated to a non-finite value at x=0.000001"},
      {MellinError::non_finite_sample(5).message(), "sample 5 produced a non-finite value"},
      {MellinError::invalid_rate().message(), "rate must be positive and finite"},
      {MellinError::invalid_learning_rate().message(), "learning rate must be positive and finite"},
      {MellinError::lattice_mismatch().message(), "mellin lattices do not match"},
      {MellinError::sample_length_mismatch(4, 3).message(), "sample length mismatch (expected=4, got=3)"},
      {MellinError::target_length_mismatch(2, 9).message(), "target length mismatch (expected=2, got=9)"},
      {MellinError::negative_inner_product({-0.5f, 0.0f}).message(), "hilbert inner product became negative: -0.5+0i"},
      {MellinError::negative_inner_product({-1.25f, -2.0f}).message(),
       "hilbert inner product became negative: -1.25-2i"},
      {MellinError::negative_inner_product({3.0f, 0.5f}).message(), "hilbert inner product became negative: 3+0.5i"},
      {MellinError::non_finite_z(inf, 0.0f).message(), "z value is not finite: re=inf, im=0"},
      {MellinError::non_finite_z(std::numeric_limits<float>::quiet_NaN(), -1.5f).message(),
       "z value is not finite: re=NaN, im=-1.5"},
      {MellinError::series(WeightedSeriesError::z_values_empty()).message(), "z-values must not be empty"},
  });
}

// Similar conditions are worded differently by type, so the texts cannot be shared: LogZError says
// "log step must be finite and positive" while FractalError says "log_step must be positive and
// finite". Wrapped Mellin and series errors again pass their text through unchanged. The feature
// axis row uses the smallest index that is out of range, since axes count from zero and a field
// with 2 axes has only 0 and 1.
TEST(ErrorText, LogZFractalFracAndScaleStackErrors) {
  expect_texts({
      {LogZError::empty_samples().message(), "sample sequence must not be empty"},
      {LogZError::log_step().message(), "log step must be finite and positive"},
      {LogZError::log_start().message(), "log start must be finite"},
      {LogZError::non_finite_sample(2).message(), "sample at index 2 is not finite"},
      {LogZError::zero_normalisation().message(), "weight normalisation produced zero divisor"},
      {LogZError::incompatible("length mismatch 4 vs 5").message(),
       "series are not compatible: length mismatch 4 vs 5"},
      {LogZError::planck_mass().message(), "Planck mass must be finite and positive"},
      {LogZError::non_finite_projection("H", 3).message(), "projection for H at index 3 is not finite"},
      {LogZError::mellin(MellinError::non_finite_sample(1)).message(), "sample 1 produced a non-finite value"},
      {LogZError::series(WeightedSeriesError::non_finite_coefficient(0)).message(),
       "sample[0] coefficient is not finite"},
      {FractalError::log_step().message(), "log_step must be positive and finite"},
      {FractalError::log_start().message(), "log_start must be finite"},
      {FractalError::empty_lattice().message(), "at least one lattice sample is required"},
      {FractalError::octaves().message(), "octaves must be at least 1"},
      {FractalError::lacunarity().message(), "lacunarity must be > 1.0"},
      {FractalError::gain().message(), "gain must be positive"},
      {FractalError::iterations().message(), "iteration count must be at least 1"},
      {FractalError::mellin(MellinError::empty_samples()).message(), "samples must not be empty"},
      {fractional::FracError::kernel_len().message(), "kernel_len must be > 0"},
      {fractional::FracError::tol().message(), "tol must be > 0"},
      {ScaleStackError::no_scales().message(), "scale stack requires at least one scale"},
      {ScaleStackError::invalid_scales().message(), "scales must be strictly increasing and positive"},
      {ScaleStackError::negative_threshold().message(), "threshold must be non-negative"},
      {ScaleStackError::feature_axis_out_of_bounds(2, 2).message(), "feature axis 2 out of bounds for field with 2 axes"},
      {ScaleStackError::empty_feature_axis().message(), "semantic fields require a non-empty feature axis"},
  });
}

}  // namespace
}  // namespace qn::frac
