// How the robotics kit measures a channel vector (flat, constant curvature or
// a general-relativity metric), gravity wells that turn a length into a
// potential, the desire field that scores a fused frame, and the bridges from
// a 4 x 4 Lorentzian metric (or a scaled ansatz) to geometry and dynamics.
//
// Thread safety: plain values.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kits/robotics/error.h"
#include "kits/robotics/sensor_fusion.h"

namespace qn::robotics {

struct Euclidean {};
struct NonEuclidean {
  float curvature = 0.0f;
};
struct GeneralRelativity {
  std::vector<std::vector<float>> metric;  // rows of any length; missing entries read as the identity's
  float time_dilation = 1.0f;
};

struct ZSpaceGeometry {
  std::variant<Euclidean, NonEuclidean, GeneralRelativity> kind;

  // Length of `values` under this geometry, in f32 (0 for an empty slice).
  float metric_norm(std::span<const float> values) const;
  // "euclidean", "non_euclidean" or "general_relativity".
  const char* label() const;
};

struct GravityWell {
  float mass = 0.0f;
  std::optional<float> speed_of_light;  // present for a relativistic well
};

inline constexpr float kGravitationalConstant = 6.6743e-11f;

struct GravityField {
  explicit GravityField(std::optional<float> constant = std::nullopt)
      : constant(constant.value_or(kGravitationalConstant)) {}

  // Absent without a well for the channel; 0 for r <= 1e-6.
  std::optional<float> potential(const std::string& channel, float r) const;

  std::unordered_map<std::string, GravityWell> wells;
  float constant;
};

struct ZSpaceDynamics {
  ZSpaceGeometry geometry;
  std::optional<GravityField> gravity;
};

struct Desire {
  float target_norm = 0.0f;
  float tolerance = 0.0f;
  float weight = 0.0f;
};

struct EnergyReport {
  std::unordered_map<std::string, float> per_channel;
  std::unordered_map<std::string, float> gravitational_per_channel;
  float total = 0.0f;
  float gravitational = 0.0f;
};

struct DesireLagrangianField {
  EnergyReport energy(const FusedFrame& frame) const;

  ZSpaceDynamics dynamics;
  std::unordered_map<std::string, Desire> desires;
};

// Row-major 4 x 4 metric, index 0 = time.
using Metric4 = std::array<std::array<float, 4>, 4>;

// Refuses non-finite entries first, then checks symmetry, the time-time sign
// and the spatial diagonal; the failure message, or nullopt.
std::optional<std::string> validate_lorentz_metric(const Metric4& g);
RoboticsResult<ZSpaceGeometry> geometry_from_metric(const Metric4& g);
RoboticsResult<ZSpaceDynamics> dynamics_from_metric(const Metric4& g, std::optional<GravityField> gravity);

// A metric ansatz by name (ASCII lower-cased): the two known kinds or a custom
// name. Every kind gives the same scaled metric diag(-s, s, s, s).
struct MetricAnsatz {
  enum class Kind { StaticSpherical, HomogeneousIsotropic, Custom };
  static MetricAnsatz parse(std::string_view name);
  Kind kind = Kind::Custom;
  std::string name;
};
Metric4 ansatz_metric(double scale);
RoboticsResult<ZSpaceDynamics> dynamics_from_ansatz(const MetricAnsatz& ansatz, double scale,
                                                    std::optional<GravityField> gravity);

// {:.3e} with an unpadded exponent: 0.5 -> "5.000e-1", 123 -> "1.230e2".
std::string format_sci3(float value);

}  // namespace qn::robotics
