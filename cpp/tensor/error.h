// TensorError: the error value of every tensor, layer, tape and registry
// operation. Each variant carries the quantities its message needs; message()
// is the fixed display text shown to callers and Python, debug() the diagnostic
// form used where an unrecoverable error carries an error.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace qn::tensor {

struct Shape {
  uint64_t rows = 0;
  uint64_t cols = 0;
  friend bool operator==(const Shape&, const Shape&) = default;
};

class TensorError {
 public:
  enum class Kind : uint8_t {
    InvalidDimensions = 0,
    DataLength,
    ShapeMismatch,
    NonHyperbolicCurvature,
    NonPositiveTemperature,
    NonPositiveLearningRate,
    NonPositiveCoherence,
    NonPositiveTension,
    NonPositiveTolerance,
    NonPositiveSaturation,
    NonPositiveWeight,
    EmptyInput,
    DegenerateBarycenter,
    MissingParameter,
    IoError,
    SerializationError,
    CurvatureMismatch,
    NonFiniteValue,
    TensorVolumeExceeded,
    LoopDetected,
    ConjugateGradientDiverged,
    BackendFailure,
    PorosityOutOfRange,
    InvalidValue,
    UnsupportedLayout,
    DlpackError,
    Generic,
  };

  static TensorError invalid_dimensions(uint64_t rows, uint64_t cols);
  static TensorError data_length(uint64_t expected, uint64_t got);
  static TensorError shape_mismatch(Shape left, Shape right);
  static TensorError non_hyperbolic_curvature(float curvature);
  static TensorError non_positive_temperature(float temperature);
  static TensorError non_positive_learning_rate(float rate);
  static TensorError non_positive_coherence(float coherence);
  static TensorError non_positive_tension(float tension);
  static TensorError non_positive_tolerance(float tolerance);
  static TensorError non_positive_saturation(float saturation);
  static TensorError non_positive_weight(float weight);
  static TensorError empty_input(const char* label);
  static TensorError degenerate_barycenter(float effective_weight);
  static TensorError missing_parameter(std::string name);
  static TensorError io_error(std::string message);
  static TensorError serialization_error(std::string message);
  static TensorError curvature_mismatch(float expected, float got);
  static TensorError non_finite_value(const char* label, float value);
  static TensorError tensor_volume_exceeded(const char* label, uint64_t volume, uint64_t max_volume);
  static TensorError loop_detected(uint64_t depth, uint64_t max_depth);
  static TensorError conjugate_gradient_diverged(float residual, float tolerance);
  static TensorError backend_failure(const char* backend, std::string message);
  static TensorError porosity_out_of_range(float porosity);
  static TensorError invalid_value(const char* label);
  static TensorError unsupported_layout(const char* label);
  static TensorError dlpack_error(std::string message);
  static TensorError generic(std::string message);

  Kind kind() const { return kind_; }
  // Variant name as written in code ("DataLength").
  const char* kind_name() const;
  // Display form: the fixed message text.
  std::string message() const;
  // Diagnostic form: DataLength { expected: 6, got: 5 }.
  std::string debug() const;

  // Fields, by variant: u0/u1 hold counts and dimensions (ShapeMismatch keeps
  // left in u0/u1 and right in u2/u3); f0/f1 hold measured floats; label is the
  // raising code's static text; text the owned message or name.
  uint64_t u0() const { return u_[0]; }
  uint64_t u1() const { return u_[1]; }
  uint64_t u2() const { return u_[2]; }
  uint64_t u3() const { return u_[3]; }
  float f0() const { return f_[0]; }
  float f1() const { return f_[1]; }
  const char* label() const { return label_; }
  const std::string& text() const { return text_; }

  friend bool operator==(const TensorError& a, const TensorError& b);

 private:
  explicit TensorError(Kind kind) : kind_(kind) {}
  Kind kind_;
  uint64_t u_[4] = {0, 0, 0, 0};
  float f_[2] = {0.0f, 0.0f};
  const char* label_ = "";
  std::string text_;
};

template <class T>
using Result = std::expected<T, TensorError>;
using Status = std::expected<void, TensorError>;

inline std::unexpected<TensorError> fail(TensorError e) { return std::unexpected(std::move(e)); }

}  // namespace qn::tensor
