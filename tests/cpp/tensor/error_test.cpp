/*
 * Checks the two texts a TensorError can produce, message() for people and debug() as a structured
 * dump, together with the number returned by kind(). A table pairs an error built by a factory
 * with both expected strings, and one loop compares them, so the row order is part of the test. A
 * second test covers infinite floats, which the table leaves out. The comparisons are on exact
 * text, so a change of wording, spacing or float formatting fails here.
 */
#include "tensor/error.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using qn::tensor::TensorError;

// One table row. It holds the error itself, but only pointers to the expected strings, which are
// literals and outlive the table.
struct Case {
  TensorError error;
  const char* display;
  const char* debug;
};

// Position i of the table must hold the error whose kind() is i, from invalid_dimensions at 0 to
// generic at 26. A variant inserted in the enum needs its row at the same position, or the rows
// after it fail as well.
TEST(TensorError, EveryVariantPrintsBothForms) {
  // NaN is unequal even to itself, so this value is checked through its printed form and not as a
  // number.
  const float nan = std::nanf("");
  // The float rows show where the two forms part: 1.0f prints as 1 in the message but 1.0 in the
  // dump, and 1e-7f as 0.0000001 but 1e-7. The dump quotes strings and escapes inner quotes, as in
  // the serialization_error row.
  const Case cases[] = {
      {TensorError::invalid_dimensions(0, 3), "invalid tensor dimensions (0 x 3)",
       "InvalidDimensions { rows: 0, cols: 3 }"},
      {TensorError::data_length(6, 5), "data length mismatch: expected 6, got 5",
       "DataLength { expected: 6, got: 5 }"},
      {TensorError::shape_mismatch({2, 3}, {3, 2}), "shape mismatch: left=(2, 3), right=(3, 2) cannot be combined",
       "ShapeMismatch { left: (2, 3), right: (3, 2) }"},
      {TensorError::non_hyperbolic_curvature(1.0f), "hyperbolic operations require negative curvature; received 1",
       "NonHyperbolicCurvature { curvature: 1.0 }"},
      {TensorError::non_positive_temperature(-0.5f), "language wave encoder temperature must be positive, got -0.5",
       "NonPositiveTemperature { temperature: -0.5 }"},
      {TensorError::non_positive_learning_rate(0.0f), "learning rate must be positive, got 0",
       "NonPositiveLearningRate { rate: 0.0 }"},
      {TensorError::non_positive_coherence(-1.0f), "coherence must be positive, got -1",
       "NonPositiveCoherence { coherence: -1.0 }"},
      {TensorError::non_positive_tension(1e-7f), "tension must be positive, got 0.0000001",
       "NonPositiveTension { tension: 1e-7 }"},
      {TensorError::non_positive_tolerance(-2.5f), "tolerance must be positive, got -2.5",
       "NonPositiveTolerance { tolerance: -2.5 }"},
      {TensorError::non_positive_saturation(0.0f), "saturation window must be positive, got 0",
       "NonPositiveSaturation { saturation: 0.0 }"},
      {TensorError::non_positive_weight(-3.0f), "tensor biome weight must be positive, got -3",
       "NonPositiveWeight { weight: -3.0 }"},
      {TensorError::empty_input("Tensor::cat_rows"), "Tensor::cat_rows must not be empty for this computation",
       "EmptyInput(\"Tensor::cat_rows\")"},
      {TensorError::degenerate_barycenter(-0.25f),
       "z-space barycenter degenerates when the total weight temperature (-0.25) is non-positive",
       "DegenerateBarycenter { effective_weight: -0.25 }"},
      {TensorError::missing_parameter("linear::weight"),
       "missing parameter 'linear::weight' while loading module state",
       "MissingParameter { name: \"linear::weight\" }"},
      {TensorError::io_error("disk full"), "i/o error while handling tensor data: disk full",
       "IoError { message: \"disk full\" }"},
      {TensorError::serialization_error("bad \"tag\""),
       "serialization error while handling tensor data: bad \"tag\"",
       "SerializationError { message: \"bad \\\"tag\\\"\" }"},
      {TensorError::curvature_mismatch(-1.0f, -0.5f), "curvature mismatch: expected -1 but pipeline reports -0.5",
       "CurvatureMismatch { expected: -1.0, got: -0.5 }"},
      {TensorError::non_finite_value("matmul_output", nan),
       "non-finite value detected for matmul_output; rewrite monad absorbed NaN",
       "NonFiniteValue { label: \"matmul_output\", value: NaN }"},
      {TensorError::tensor_volume_exceeded("weights", 100, 64),
       "tensor 'weights' volume 100 exceeds open-cartesian capacity 64",
       "TensorVolumeExceeded { label: \"weights\", volume: 100, max_volume: 64 }"},
      {TensorError::loop_detected(9, 8), "topos traversal depth 9 exceeded loop-free ceiling 8",
       "LoopDetected { depth: 9, max_depth: 8 }"},
      {TensorError::conjugate_gradient_diverged(0.5f, 0.001f),
       "conjugate gradient residual 0.5 failed to reach tolerance 0.001",
       "ConjugateGradientDiverged { residual: 0.5, tolerance: 0.001 }"},
      {TensorError::backend_failure("wgpu", "device lost"), "wgpu backend failure: device lost",
       "BackendFailure { backend: \"wgpu\", message: \"device lost\" }"},
      {TensorError::porosity_out_of_range(1.5f), "porosity must lie in [0, 1]; received 1.5",
       "PorosityOutOfRange { porosity: 1.5 }"},
      {TensorError::invalid_value("random_normal_std"), "invalid value: random_normal_std",
       "InvalidValue { label: \"random_normal_std\" }"},
      {TensorError::unsupported_layout("Tensor::view requires row-major storage"),
       "requested operation requires a different tensor layout (Tensor::view requires row-major storage)",
       "UnsupportedLayout { label: \"Tensor::view requires row-major storage\" }"},
      {TensorError::dlpack_error("unsupported device"), "dlpack error: unsupported device",
       "DlpackError { message: \"unsupported device\" }"},
      {TensorError::generic("plain text"), "plain text", "Generic(\"plain text\")"},
  };
  int index = 0;
  for (const auto& c : cases) {
    // A mismatch does not stop the loop, and index still advances, so later rows are compared with
    // their own positions. The display text tells which row failed.
    EXPECT_EQ(static_cast<int>(c.error.kind()), index++) << c.display;
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// An infinity keeps its sign in message(), and debug() prints it as inf without the .0 that a
// whole finite number such as 1.0 gets.
TEST(TensorError, InfinitiesPrintWithoutExponent) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(TensorError::non_finite_value("x_output", -inf).message(),
            "non-finite value detected for x_output; rewrite monad absorbed -inf");
  EXPECT_EQ(TensorError::non_hyperbolic_curvature(inf).debug(), "NonHyperbolicCurvature { curvature: inf }");
}

}  // namespace
