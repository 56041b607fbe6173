/*
 * Builds error values and turns them into text. Each factory makes an error of one kind and writes
 * the quantities it was given into shared slots (four integers, two floats, a borrowed label, an
 * owned string), leaving the other slots at their defaults. The meaning of a slot depends on the
 * kind: message() and debug() switch on the kind and read the same slots back, so a factory and
 * its two cases must change together. message() gives a sentence and debug() a structured form
 * with quoted strings, while equality compares the kind and every slot, used or not.
 */
#include "tensor/error.h"

#include <cstring>

#include <fmt/format.h>

#include "util/fmt_float.h"

namespace qn::tensor {
namespace {

using util::format_f32_debug;
using util::format_f32_shortest;

// Wraps the text in double quotes and escapes the quote, the backslash, newline, carriage return
// and tab, so embedded text cannot end the quoted field early or break the line. Other bytes,
// including the remaining control characters and multi-byte sequences, pass through unchanged. The
// text a"b comes out as "a\"b".
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Gives a shape as it appears in both text forms of ShapeMismatch, for example (2, 3) for 2 rows
// and 3 columns.
std::string pair_text(uint64_t r, uint64_t c) { return fmt::format("({}, {})", r, c); }

}  // namespace

// Opens a factory body by declaring a local error named e of the given kind. The constructor is
// private, so this works only inside members of the class; the macro is undefined again after the
// last factory.
#define QN_ERR(kind) TensorError e(Kind::kind)

TensorError TensorError::invalid_dimensions(uint64_t rows, uint64_t cols) {
  QN_ERR(InvalidDimensions); e.u_[0] = rows; e.u_[1] = cols; return e;
}
TensorError TensorError::data_length(uint64_t expected, uint64_t got) {
  QN_ERR(DataLength); e.u_[0] = expected; e.u_[1] = got; return e;
}
TensorError TensorError::shape_mismatch(Shape left, Shape right) {
  QN_ERR(ShapeMismatch);
  // Left goes to slots 0 and 1, right to slots 2 and 3. For (2, 3) against (4, 5) the slots hold
  // 2, 3, 4, 5, and both text forms rebuild the two pairs in that order.
  e.u_[0] = left.rows; e.u_[1] = left.cols; e.u_[2] = right.rows; e.u_[3] = right.cols;
  return e;
}
// Generates the factory of a kind that carries a single float, kept in f_[0]. The value is stored
// as given, NaN and infinities included; whether it is out of range is decided before the factory
// is called.
#define QN_FLOAT_VARIANT(fn, kind) \
  TensorError TensorError::fn(float v) { QN_ERR(kind); e.f_[0] = v; return e; }
QN_FLOAT_VARIANT(non_hyperbolic_curvature, NonHyperbolicCurvature)
QN_FLOAT_VARIANT(non_positive_temperature, NonPositiveTemperature)
QN_FLOAT_VARIANT(non_positive_learning_rate, NonPositiveLearningRate)
QN_FLOAT_VARIANT(non_positive_coherence, NonPositiveCoherence)
QN_FLOAT_VARIANT(non_positive_tension, NonPositiveTension)
QN_FLOAT_VARIANT(non_positive_tolerance, NonPositiveTolerance)
QN_FLOAT_VARIANT(non_positive_saturation, NonPositiveSaturation)
QN_FLOAT_VARIANT(non_positive_weight, NonPositiveWeight)
QN_FLOAT_VARIANT(degenerate_barycenter, DegenerateBarycenter)
QN_FLOAT_VARIANT(porosity_out_of_range, PorosityOutOfRange)
#undef QN_FLOAT_VARIANT

#define QN_LABEL_VARIANT(fn, kind) \
  TensorError TensorError::fn(const char* label) { QN_ERR(kind); e.label_ = label; return e; }
QN_LABEL_VARIANT(empty_input, EmptyInput)
QN_LABEL_VARIANT(invalid_value, InvalidValue)
QN_LABEL_VARIANT(unsupported_layout, UnsupportedLayout)
#undef QN_LABEL_VARIANT

#define QN_TEXT_VARIANT(fn, kind) \
  TensorError TensorError::fn(std::string text) { QN_ERR(kind); e.text_ = std::move(text); return e; }
QN_TEXT_VARIANT(missing_parameter, MissingParameter)
QN_TEXT_VARIANT(io_error, IoError)
QN_TEXT_VARIANT(serialization_error, SerializationError)
QN_TEXT_VARIANT(dlpack_error, DlpackError)
QN_TEXT_VARIANT(generic, Generic)
#undef QN_TEXT_VARIANT

TensorError TensorError::curvature_mismatch(float expected, float got) {
  QN_ERR(CurvatureMismatch); e.f_[0] = expected; e.f_[1] = got; return e;
}
TensorError TensorError::non_finite_value(const char* label, float value) {
  // The label is kept as a pointer and not copied, so its text must outlive the error and every
  // copy of it, as a string literal does. The same holds for each other kind that fills label_.
  QN_ERR(NonFiniteValue); e.label_ = label; e.f_[0] = value; return e;
}
TensorError TensorError::tensor_volume_exceeded(const char* label, uint64_t volume, uint64_t max_volume) {
  QN_ERR(TensorVolumeExceeded); e.label_ = label; e.u_[0] = volume; e.u_[1] = max_volume; return e;
}
TensorError TensorError::loop_detected(uint64_t depth, uint64_t max_depth) {
  QN_ERR(LoopDetected); e.u_[0] = depth; e.u_[1] = max_depth; return e;
}
TensorError TensorError::conjugate_gradient_diverged(float residual, float tolerance) {
  QN_ERR(ConjugateGradientDiverged); e.f_[0] = residual; e.f_[1] = tolerance; return e;
}
TensorError TensorError::backend_failure(const char* backend, std::string message) {
  // The backend name goes into the borrowed label slot and the message is moved into the owned
  // one. A message put together at run time is therefore fine, but a temporary backend name would
  // leave a dangling pointer.
  QN_ERR(BackendFailure); e.label_ = backend; e.text_ = std::move(message); return e;
}
#undef QN_ERR

const char* TensorError::kind_name() const {
  // Indexed by the numeric value of the kind, so the order must match the enum in error.h entry
  // for entry. A kind inserted in the middle of the enum alone would shift the names after it, and
  // one added at the end would read past the array.
  static constexpr const char* kNames[] = {
      "InvalidDimensions", "DataLength", "ShapeMismatch", "NonHyperbolicCurvature",
      "NonPositiveTemperature", "NonPositiveLearningRate", "NonPositiveCoherence",
      "NonPositiveTension", "NonPositiveTolerance", "NonPositiveSaturation", "NonPositiveWeight",
      "EmptyInput", "DegenerateBarycenter", "MissingParameter", "IoError", "SerializationError",
      "CurvatureMismatch", "NonFiniteValue", "TensorVolumeExceeded", "LoopDetected",
      "ConjugateGradientDiverged", "BackendFailure", "PorosityOutOfRange", "InvalidValue",
      "UnsupportedLayout", "DlpackError", "Generic"};
  return kNames[static_cast<int>(kind_)];
}

std::string TensorError::message() const {
  auto f = [](float v) { return format_f32_shortest(v); };
  // The switch lists every kind and has no default, which lets the compiler warn when a new kind
  // has no text yet.
  switch (kind_) {
    case Kind::InvalidDimensions: return fmt::format("invalid tensor dimensions ({} x {})", u_[0], u_[1]);
    case Kind::DataLength: return fmt::format("data length mismatch: expected {}, got {}", u_[0], u_[1]);
    case Kind::ShapeMismatch:
      return fmt::format("shape mismatch: left={}, right={} cannot be combined", pair_text(u_[0], u_[1]),
                         pair_text(u_[2], u_[3]));
    case Kind::NonHyperbolicCurvature:
      return "hyperbolic operations require negative curvature; received " + f(f_[0]);
    case Kind::NonPositiveTemperature:
      return "language wave encoder temperature must be positive, got " + f(f_[0]);
    case Kind::NonPositiveLearningRate: return "learning rate must be positive, got " + f(f_[0]);
    case Kind::NonPositiveCoherence: return "coherence must be positive, got " + f(f_[0]);
    case Kind::NonPositiveTension: return "tension must be positive, got " + f(f_[0]);
    case Kind::NonPositiveTolerance: return "tolerance must be positive, got " + f(f_[0]);
    case Kind::NonPositiveSaturation: return "saturation window must be positive, got " + f(f_[0]);
    case Kind::NonPositiveWeight: return "tensor biome weight must be positive, got " + f(f_[0]);
    case Kind::EmptyInput: return std::string(label_) + " must not be empty for this computation";
    case Kind::DegenerateBarycenter:
      return "z-space barycenter degenerates when the total weight temperature (" + f(f_[0]) +
             ") is non-positive";
    case Kind::MissingParameter: return "missing parameter '" + text_ + "' while loading module state";
    case Kind::IoError: return "i/o error while handling tensor data: " + text_;
    case Kind::SerializationError: return "serialization error while handling tensor data: " + text_;
    case Kind::CurvatureMismatch:
      return "curvature mismatch: expected " + f(f_[0]) + " but pipeline reports " + f(f_[1]);
    case Kind::NonFiniteValue:
      return std::string("non-finite value detected for ") + label_ + "; rewrite monad absorbed " + f(f_[0]);
    case Kind::TensorVolumeExceeded:
      return fmt::format("tensor '{}' volume {} exceeds open-cartesian capacity {}", label_, u_[0], u_[1]);
    case Kind::LoopDetected:
      return fmt::format("topos traversal depth {} exceeded loop-free ceiling {}", u_[0], u_[1]);
    case Kind::ConjugateGradientDiverged:
      return "conjugate gradient residual " + f(f_[0]) + " failed to reach tolerance " + f(f_[1]);
    case Kind::BackendFailure: return std::string(label_) + " backend failure: " + text_;
    case Kind::PorosityOutOfRange: return "porosity must lie in [0, 1]; received " + f(f_[0]);
    case Kind::InvalidValue: return std::string("invalid value: ") + label_;
    case Kind::UnsupportedLayout:
      return std::string("requested operation requires a different tensor layout (") + label_ + ")";
    case Kind::DlpackError: return "dlpack error: " + text_;
    case Kind::Generic: return text_;
  }
  // Reached only when kind_ holds a value outside the enum, since each case above returns.
  return text_;
}

std::string TensorError::debug() const {
  auto d = [](float v) { return format_f32_debug(v); };
  const std::string name = kind_name();
  // Joins finished field texts into one brace form: the first field follows a space, later ones a
  // comma and a space. Shapes (2, 3) and (4, 5) give ShapeMismatch { left: (2, 3), right: (4, 5)
  // }. Values are inserted as they are, so a case with a string field must pass it through
  // quoted() itself.
  auto named = [&](std::initializer_list<std::pair<const char*, std::string>> fields) {
    std::string out = name + " {";
    bool first = true;
    for (const auto& [k, v] : fields) {
      out += first ? " " : ", ";
      first = false;
      out += k;
      out += ": ";
      out += v;
    }
    return out + " }";
  };
  auto u = [](uint64_t v) { return std::to_string(v); };
  switch (kind_) {
    case Kind::InvalidDimensions: return named({{"rows", u(u_[0])}, {"cols", u(u_[1])}});
    case Kind::DataLength: return named({{"expected", u(u_[0])}, {"got", u(u_[1])}});
    case Kind::ShapeMismatch:
      return named({{"left", pair_text(u_[0], u_[1])}, {"right", pair_text(u_[2], u_[3])}});
    case Kind::NonHyperbolicCurvature: return named({{"curvature", d(f_[0])}});
    case Kind::NonPositiveTemperature: return named({{"temperature", d(f_[0])}});
    case Kind::NonPositiveLearningRate: return named({{"rate", d(f_[0])}});
    case Kind::NonPositiveCoherence: return named({{"coherence", d(f_[0])}});
    case Kind::NonPositiveTension: return named({{"tension", d(f_[0])}});
    case Kind::NonPositiveTolerance: return named({{"tolerance", d(f_[0])}});
    case Kind::NonPositiveSaturation: return named({{"saturation", d(f_[0])}});
    case Kind::NonPositiveWeight: return named({{"weight", d(f_[0])}});
    // EmptyInput and Generic print their one value in parentheses without a field name, as in
    // EmptyInput("rows"), where the other kinds name their fields in braces.
    case Kind::EmptyInput: return name + "(" + quoted(label_) + ")";
    case Kind::DegenerateBarycenter: return named({{"effective_weight", d(f_[0])}});
    case Kind::MissingParameter: return named({{"name", quoted(text_)}});
    case Kind::IoError: return named({{"message", quoted(text_)}});
    case Kind::SerializationError: return named({{"message", quoted(text_)}});
    case Kind::CurvatureMismatch: return named({{"expected", d(f_[0])}, {"got", d(f_[1])}});
    case Kind::NonFiniteValue: return named({{"label", quoted(label_)}, {"value", d(f_[0])}});
    case Kind::TensorVolumeExceeded:
      return named({{"label", quoted(label_)}, {"volume", u(u_[0])}, {"max_volume", u(u_[1])}});
    case Kind::LoopDetected: return named({{"depth", u(u_[0])}, {"max_depth", u(u_[1])}});
    case Kind::ConjugateGradientDiverged: return named({{"residual", d(f_[0])}, {"tolerance", d(f_[1])}});
    case Kind::BackendFailure: return named({{"backend", quoted(label_)}, {"message", quoted(text_)}});
    case Kind::PorosityOutOfRange: return named({{"porosity", d(f_[0])}});
    case Kind::InvalidValue: return named({{"label", quoted(label_)}});
    case Kind::UnsupportedLayout: return named({{"label", quoted(label_)}});
    case Kind::DlpackError: return named({{"message", quoted(text_)}});
    case Kind::Generic: return name + "(" + quoted(text_) + ")";
  }
  return name;
}

bool operator==(const TensorError& a, const TensorError& b) {
  if (a.kind_ != b.kind_) return false;
  for (int i = 0; i < 4; ++i)
    if (a.u_[i] != b.u_[i]) return false;
  // Floats are compared by bit pattern. An error carrying NaN therefore equals its own copy, which
  // == on the values would deny, while 0.0 and -0.0 count as different.
  for (int i = 0; i < 2; ++i)
    if (std::memcmp(&a.f_[i], &b.f_[i], sizeof(float)) != 0) return false;
  // Labels are compared by content, so equal texts at different addresses match. strcmp needs
  // non-null pointers; the member's default is an empty string, which keeps kinds without a label
  // comparable.
  return std::strcmp(a.label_, b.label_) == 0 && a.text_ == b.text_;
}

}  // namespace qn::tensor
