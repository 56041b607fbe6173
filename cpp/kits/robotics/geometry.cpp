/*
 * Measures channel vectors, turns their lengths into gravity potentials and desire energies, and
 * builds geometries from 4 x 4 metrics. Energy scoring takes one length per channel from the
 * geometry and feeds it to both the desire term and the gravity term. On the metric side
 * everything passes through the Lorentz validation first, and the ansatz path only builds a scaled
 * diagonal metric and joins that same route, so a bad scale is refused there. A refusal travels
 * back as an error value.
 */
#include "kits/robotics/geometry.h"
#include "util/fmt_float.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace qn::robotics {

namespace {
// Merges the lambdas' call operators into one overload set, so std::visit picks the branch by the
// held type. A new geometry alternative without its own lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
}  // namespace

float ZSpaceGeometry::metric_norm(std::span<const float> values) const {
  if (values.empty()) return 0.0f;
  float squares = 0.0f;
  for (float v : values) squares += v * v;
  const float d = std::sqrt(squares);
  return std::visit(
      Overload{
          [&](const Euclidean&) { return d; },
          [&](const NonEuclidean& g) {
            // Curvature within 1e-6 of zero counts as flat. Positive curvature stretches and
            // negative curvature shrinks: with d = 2, k = 0.5 gives 2 * (2/6 + 1) = 2.667 and k =
            // -0.5 gives 2 / 1.333 = 1.5.
            const float k = g.curvature;
            if (std::fabs(k) < 1e-6f) return d;
            if (k > 0.0f) return d * (k * d * d / 6.0f + 1.0f);
            return d / std::fmax(std::fabs(k) * d * d / 6.0f + 1.0f, 1e-6f);
          },
          [&](const GeneralRelativity& g) {
            const std::size_t n = values.size();
            float s = 0.0f;
            for (std::size_t a = 0; a < n; ++a) {
              for (std::size_t b = 0; b < n; ++b) {
                float entry = a == b ? 1.0f : 0.0f;
                if (a < g.metric.size() && b < g.metric[a].size()) entry = g.metric[a][b];
                s += entry * values[a] * values[b];
              }
            }
            // The quadratic form can be negative for an indefinite metric, so its magnitude goes
            // under the root. The floor keeps the factor positive, also for a NaN dilation.
            return std::fmax(g.time_dilation, 1e-6f) * std::sqrt(std::fabs(s));
          },
      },
      kind);
}

const char* ZSpaceGeometry::label() const {
  // The cases follow the order of the alternatives in the variant, so reordering them there means
  // changing this switch.
  switch (kind.index()) {
    case 0: return "euclidean";
    case 1: return "non_euclidean";
    default: return "general_relativity";
  }
}

std::optional<float> GravityField::potential(const std::string& channel, float r) const {
  auto it = wells.find(channel);
  if (it == wells.end()) return std::nullopt;
  // Avoids dividing by a vanishing length, and still differs from the absent result for a channel
  // without a well.
  if (r <= 1e-6f) return 0.0f;
  float p = (-constant * it->second.mass) / r;
  // The factor equals c / (r + c), with c floored at 1e-6: r = 3 and c = 1 leave a quarter of the
  // plain potential.
  if (it->second.speed_of_light) p *= 1.0f / (r / std::fmax(*it->second.speed_of_light, 1e-6f) + 1.0f);
  return p;
}

EnergyReport DesireLagrangianField::energy(const FusedFrame& frame) const {
  EnergyReport report;
  for (const auto& [name, values] : frame.coordinates) {
    const float r = dynamics.geometry.metric_norm(values);
    if (auto it = desires.find(name); it != desires.end()) {
      const Desire& d = it->second;
      // Deviation inside the tolerance costs nothing. Target 1, tolerance 0.1, weight 2 and r =
      // 1.5 give (0.5 - 0.1) * 2 = 0.8.
      const float e = std::fmax(std::fabs(r - d.target_norm) - d.tolerance, 0.0f) * d.weight;
      report.total += e;
      report.per_channel[name] = e;
    }
    // Independent of the desires: a channel with a well but no desire still adds to the
    // gravitational sum.
    if (dynamics.gravity) {
      if (auto p = dynamics.gravity->potential(name, r)) {
        report.gravitational += *p;
        report.gravitational_per_channel[name] = *p;
      }
    }
  }
  return report;
}

std::string format_sci3(float value) {
  // NaN and infinities have no exponent to split, so they must return before the parsing below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = util::format_scientific_c(value, 3);
  const std::size_t e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = exponent[0] == '-';
  // Skips the sign and then leading zeros but keeps the last digit, so "-04" becomes "-4" and
  // "+00" becomes "0".
  std::size_t start = (exponent[0] == '-' || exponent[0] == '+') ? 1 : 0;
  while (start + 1 < exponent.size() && exponent[start] == '0') ++start;
  return mantissa + "e" + (negative ? "-" : "") + exponent.substr(start);
}

std::optional<std::string> validate_lorentz_metric(const Metric4& g) {
  // Must run first: a NaN makes the comparisons below false and would pass them.
  for (const auto& row : g)
    for (float v : row)
      if (!std::isfinite(v)) return "metric tensor entries must be finite";
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      const float diff = std::fabs(g[i][j] - g[j][i]);
      if (diff > 1e-4f)
        return "metric tensor must be symmetric at (" + std::to_string(i) + "," + std::to_string(j) + "); |\xCE\x94|=" +
               format_sci3(diff);
    }
  }
  if (g[0][0] >= -1e-4f) return "time-time component must be negative for Lorentzian signature";
  for (int k = 1; k <= 3; ++k)
    if (g[k][k] <= 1e-4f)
      return "spatial diagonal entry (" + std::to_string(k) + "," + std::to_string(k) + ") must be positive";
  return std::nullopt;
}

RoboticsResult<ZSpaceGeometry> geometry_from_metric(const Metric4& g) {
  if (auto failure = validate_lorentz_metric(g)) return std::unexpected(RoboticsError::relativity_bridge(*failure));
  GeneralRelativity gr;
  // Keeps only the spatial block, so component 0 of a channel vector pairs with metric index 1,
  // and components past the third fall back to the identity.
  for (int i = 1; i <= 3; ++i) gr.metric.push_back({g[i][1], g[i][2], g[i][3]});
  const double g01 = g[0][1], g02 = g[0][2], g03 = g[0][3];
  const double shift = std::sqrt(g01 * g01 + g02 * g02 + g03 * g03);
  // Validation has ensured g[0][0] < -1e-4, so the root is real. With g[0][0] = -4 and a shift of
  // length 1 the dilation is 2 / (1 + 1) = 1.
  const double dilation = std::max(std::sqrt(-static_cast<double>(g[0][0])) / (shift + 1.0), 1e-6);
  gr.time_dilation = std::max(static_cast<float>(dilation), 1e-6f);
  return ZSpaceGeometry{std::move(gr)};
}

RoboticsResult<ZSpaceDynamics> dynamics_from_metric(const Metric4& g, std::optional<GravityField> gravity) {
  auto geometry = geometry_from_metric(g);
  if (!geometry) return std::unexpected(geometry.error());
  return ZSpaceDynamics{std::move(*geometry), std::move(gravity)};
}

MetricAnsatz MetricAnsatz::parse(std::string_view name) {
  MetricAnsatz a;
  a.name.reserve(name.size());
  for (char c : name) a.name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  // Other names keep the default Custom kind and their lower-cased text.
  if (a.name == "static_spherical") a.kind = Kind::StaticSpherical;
  else if (a.name == "homogeneous_isotropic") a.kind = Kind::HomogeneousIsotropic;
  return a;
}

Metric4 ansatz_metric(double scale) {
  const float s = static_cast<float>(scale);
  const float z = static_cast<float>(0.0 * scale);  // NaN for an infinite scale, refused by the checks
  Metric4 g;
  for (auto& row : g) row.fill(z);
  // A scale of 2 gives diag(-2, 2, 2, 2). A zero or negative scale leaves the time-time entry
  // non-negative, which validation refuses.
  g[0][0] = -s;
  g[1][1] = g[2][2] = g[3][3] = s;
  return g;
}

RoboticsResult<ZSpaceDynamics> dynamics_from_ansatz(const MetricAnsatz&, double scale,
                                                    std::optional<GravityField> gravity) {
  return dynamics_from_metric(ansatz_metric(scale), std::move(gravity));
}

}  // namespace qn::robotics
