// Scale stacks: for each scale, the fraction of cells of a field whose Euclidean-ball
// neighbourhood of that radius holds a contrast above a threshold (value range for a
// scalar field, feature distance for a semantic field), kept as a running maximum,
// with the measures derived from that curve. Immutable once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frac/ndarray.h"

namespace qn::frac {

// Euclidean distance grows with vector magnitude, while Cosine is one minus the cosine similarity
// and stays between 0 and 2, so a threshold suited to one rarely suits the other.
enum class SemanticMetric : std::uint8_t { Euclidean, Cosine };

// The defaults describe a scalar stack and from_scalar_field stores exactly them, so the modes of
// two scalar stacks compare equal.
struct ScaleStackMode {
  enum class Kind : std::uint8_t { Scalar, Semantic };
  Kind kind = Kind::Scalar;
  SemanticMetric metric = SemanticMetric::Euclidean;  // Semantic only
  std::size_t feature_axis = 0;                       // Semantic only
  friend bool operator==(const ScaleStackMode&, const ScaleStackMode&) = default;
};

// Instances come from the named factories; axis and ndim carry information only for
// FeatureAxisOutOfBounds and are zero for the other kinds.
class ScaleStackError {
 public:
  enum class Kind : std::uint8_t { NoScales, InvalidScales, NegativeThreshold, FeatureAxisOutOfBounds, EmptyFeatureAxis };
  static ScaleStackError no_scales() { return {Kind::NoScales, 0, 0}; }
  static ScaleStackError invalid_scales() { return {Kind::InvalidScales, 0, 0}; }
  static ScaleStackError negative_threshold() { return {Kind::NegativeThreshold, 0, 0}; }
  static ScaleStackError feature_axis_out_of_bounds(std::size_t axis, std::size_t ndim) {
    return {Kind::FeatureAxisOutOfBounds, axis, ndim};
  }
  static ScaleStackError empty_feature_axis() { return {Kind::EmptyFeatureAxis, 0, 0}; }
  Kind kind() const { return kind_; }
  std::size_t axis() const { return axis_; }
  std::size_t ndim() const { return ndim_; }
  std::string message() const;

 private:
  ScaleStackError(Kind kind, std::size_t axis, std::size_t ndim) : kind_(kind), axis_(axis), ndim_(ndim) {}
  Kind kind_;
  std::size_t axis_;
  std::size_t ndim_;
};

// One point of the curve; value is the running maximum of the marked fraction and lies between 0
// and 1.
struct ScaleSample {
  double scale;
  double value;
};

// An interval over which the curve rose; rise is strictly positive, and previous_scale is 0 when
// the interval ends at the first sample.
struct PersistenceStep {
  double previous_scale;
  double scale;
  double rise;
};

class ScaleStack {
 public:
  static std::expected<ScaleStack, ScaleStackError> from_scalar_field(NdArray field, std::span<const double> scales,
                                                                      float threshold);
  // Scales and threshold are checked before the feature axis, so with several bad arguments the
  // scale or threshold error is the one reported.
  static std::expected<ScaleStack, ScaleStackError> from_semantic_field(NdArray embeddings,
                                                                        std::span<const double> scales,
                                                                        std::size_t feature_axis,
                                                                        SemanticMetric metric, float threshold);

  const std::vector<ScaleSample>& samples() const { return samples_; }
  const ScaleStackMode& mode() const { return mode_; }
  float threshold() const { return threshold_; }

  std::vector<PersistenceStep> persistence() const;
  // Empty when the curve never leaves zero.
  std::optional<double> interface_density() const;
  // Order 0 gives the sum of the rises, which is the last sample's value up to rounding.
  double moment(std::int32_t order) const;
  std::optional<double> boundary_dimension(double ambient_dim, std::size_t window) const;
  // Returns the first scale whose value reaches level, so level 0 gives the first scale. Empty if
  // level is outside 0 to 1 or is not reached.
  std::optional<double> coherence_break_scale(double level) const;
  std::vector<std::optional<double>> coherence_profile(std::span<const double> levels) const;

 private:
  ScaleStack() = default;
  std::vector<ScaleSample> samples_;
  ScaleStackMode mode_;
  float threshold_ = 0.0f;
};

}  // namespace qn::frac
