/*
 * Checks the geometry and energy arithmetic under the robotics runtime, and the bridge that turns
 * a 4 x 4 spacetime metric into a runtime geometry. A geometry measures the length of a channel
 * vector, the desire field turns that length into an energy, and gravity wells turn it into a
 * potential. The bridge validates a metric first and then hands over its spatial part; its tests
 * start from a valid flat metric and break one rule at a time.
 */
#include "kits/robotics/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace qn::robotics;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Flat spacetime with signature (-, +, +, +). The empty braces zero the off-diagonal entries, so
// the result is symmetric and valid until a test changes it.
Metric4 minkowski() {
  Metric4 g{};
  g[0][0] = -1.0f;
  g[1][1] = g[2][2] = g[3][3] = 1.0f;
  return g;
}

TEST(ZSpaceGeometry, MetricNorm) {
  const std::vector<float> v{3.0f, 4.0f};
  struct Case {
    ZSpaceGeometry g;
    float expected;
  };
  // Curvature k scales the flat length r = 5 by |k| * r^2 / 6 + 1, multiplying for positive k and
  // dividing for negative. A spatial metric may be smaller than the vector: missing entries read
  // as identity, so {{2}} gives 2 * 9 + 16 = 34. In {{1, 1}, {0}} the one cross term adds 3 * 4 =
  // 12. Time dilation multiplies the root and is raised to at least 1e-6.
  const Case cases[] = {
      {{Euclidean{}}, 5.0f},
      {{NonEuclidean{1e-7f}}, 5.0f},
      {{NonEuclidean{0.5f}}, 5.0f * (0.5f * 5.0f * 5.0f / 6.0f + 1.0f)},
      {{NonEuclidean{-0.5f}}, 5.0f / (0.5f * 5.0f * 5.0f / 6.0f + 1.0f)},
      {{GeneralRelativity{{{2.0f}}, 1.0f}}, std::sqrt(34.0f)},
      {{GeneralRelativity{{{2.0f}}, 0.0f}}, 1e-6f * std::sqrt(34.0f)},
      {{GeneralRelativity{{{1.0f, 1.0f}, {0.0f}}, 2.0f}}, 2.0f * std::sqrt(9.0f + 12.0f + 16.0f)},
      {{GeneralRelativity{{}, 1.0f}}, 5.0f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(c.g.metric_norm(v), c.expected) << c.g.label();
  EXPECT_NEAR(ZSpaceGeometry{NonEuclidean{0.5f}}.metric_norm(v), 15.417f, 1e-3f);
  EXPECT_NEAR(ZSpaceGeometry{NonEuclidean{-0.5f}}.metric_norm(v), 1.6216f, 1e-4f);
  // An empty vector has length 0 in every geometry listed, including those with a metric.
  for (const Case& c : cases) EXPECT_EQ(c.g.metric_norm({}), 0.0f);
}

TEST(GravityField, Potential) {
  GravityField field(1.0f);
  field.wells["n"] = GravityWell{2.0f, std::nullopt};
  field.wells["r"] = GravityWell{2.0f, 2.0f};
  // The plain well gives -1 * 2 / 2 = -1; the optional second value of 2 halves that in the next
  // case.
  EXPECT_EQ(field.potential("n", 2.0f), -1.0f);
  EXPECT_EQ(field.potential("r", 2.0f), -0.5f);
  // A distance close to zero returns 0, where the quotient would be about -2e7.
  EXPECT_EQ(field.potential("n", 1e-7f), 0.0f);
  // An unknown channel gives no value, which callers can tell apart from a potential of 0.
  EXPECT_FALSE(field.potential("none", 2.0f).has_value());
  EXPECT_EQ(GravityField().constant, 6.6743e-11f);
}

TEST(DesireLagrangianField, Energy) {
  FusedFrame frame;
  frame.coordinates["far"] = {3.0f, 4.0f};
  frame.coordinates["near"] = {1.2f};
  frame.coordinates["plain"] = {1.0f};
  DesireLagrangianField field;
  // Channel far has length 5, so it misses its target of 1 by 4; less the tolerance of 0.5 and
  // times the weight of 2, that is 7. Channel near misses by about 0.2, inside the tolerance, and
  // costs 0.
  field.desires["far"] = Desire{1.0f, 0.5f, 2.0f};
  field.desires["near"] = Desire{1.0f, 0.5f, 2.0f};
  field.desires["absent"] = Desire{1.0f, 0.0f, 1.0f};
  GravityField gravity(1.0f);
  gravity.wells["far"] = GravityWell{10.0f, std::nullopt};
  field.dynamics.gravity = gravity;
  const EnergyReport r = field.energy(frame);
  EXPECT_EQ(r.per_channel.at("far"), 7.0f);
  EXPECT_EQ(r.per_channel.at("near"), 0.0f);
  // A channel needs both coordinates and a desire to appear in the report.
  EXPECT_FALSE(r.per_channel.contains("plain"));
  EXPECT_FALSE(r.per_channel.contains("absent"));
  EXPECT_EQ(r.total, 7.0f);
  EXPECT_EQ(r.gravitational_per_channel.size(), 1u);
  // The well gives -1 * 10 / 5 = -2. It is reported on its own and is not part of the total of 7.
  EXPECT_EQ(r.gravitational, -2.0f);
}

TEST(RelativityBridge, ValidationTexts) {
  struct Case {
    int i, j;
    float value;
    bool mirror;
    std::string message;
  };
  // The escaped bytes are the UTF-8 form of a capital delta. A time entry of -1e-4 is still
  // refused, so being just below zero is not enough.
  const Case cases[] = {
      {0, 1, 0.5f, false, "metric tensor must be symmetric at (0,1); |\xCE\x94|=5.000e-1"},
      {2, 3, 123.0f, false, "metric tensor must be symmetric at (2,3); |\xCE\x94|=1.230e2"},
      {0, 0, 0.0f, false, "time-time component must be negative for Lorentzian signature"},
      {0, 0, -1e-4f, false, "time-time component must be negative for Lorentzian signature"},
      {2, 2, 0.0f, false, "spatial diagonal entry (2,2) must be positive"},
      {3, 3, -1.0f, false, "spatial diagonal entry (3,3) must be positive"},
      {1, 2, kNaN, true, "metric tensor entries must be finite"},
      {0, 0, -kInf, false, "metric tensor entries must be finite"},
  };
  for (const Case& c : cases) {
    Metric4 g = minkowski();
    g[c.i][c.j] = c.value;
    // Writing the mirrored entry keeps the NaN row from being merely a one-sided change.
    if (c.mirror) g[c.j][c.i] = c.value;
    EXPECT_EQ(validate_lorentz_metric(g), c.message);
    auto geo = geometry_from_metric(g);
    ASSERT_FALSE(geo.has_value());
    EXPECT_EQ(geo.error().message(), "failed to bridge general relativity metric: " + c.message);
  }
  EXPECT_FALSE(validate_lorentz_metric(minkowski()).has_value());
}

TEST(RelativityBridge, GeometryFromMetric) {
  auto geo = geometry_from_metric(minkowski());
  ASSERT_TRUE(geo.has_value());
  const auto& gr = std::get<GeneralRelativity>(geo->kind);
  EXPECT_EQ(gr.metric, (std::vector<std::vector<float>>{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
  EXPECT_EQ(gr.time_dilation, 1.0f);
  Metric4 g = minkowski();
  // Even with a time entry of -4 and a time-space term, the bridge reports a dilation of 1,
  // whereas the ansatz test below gets 2 from a scale of 4.
  g[0][0] = -4.0f;
  g[0][1] = g[1][0] = 1.0f;
  EXPECT_EQ(std::get<GeneralRelativity>(geometry_from_metric(g)->kind).time_dilation, 1.0f);
  GravityField field(2.0f);
  auto dyn = dynamics_from_metric(minkowski(), field);
  ASSERT_TRUE(dyn.has_value());
  EXPECT_EQ(dyn->gravity->constant, 2.0f);
}

TEST(RelativityBridge, Ansatz) {
  for (const char* name : {"static_spherical", "Homogeneous_Isotropic", "my-own"}) {
    // A scale of 4 fills the spatial diagonal and gives a dilation of sqrt(4) = 2. Names are
    // matched without regard to case, and an unknown one is accepted and kept in lower case.
    auto dyn = dynamics_from_ansatz(MetricAnsatz::parse(name), 4.0, std::nullopt);
    ASSERT_TRUE(dyn.has_value()) << name;
    const auto& gr = std::get<GeneralRelativity>(dyn->geometry.kind);
    EXPECT_EQ(gr.time_dilation, 2.0f);
    EXPECT_EQ(gr.metric, (std::vector<std::vector<float>>{{4, 0, 0}, {0, 4, 0}, {0, 0, 4}}));
  }
  EXPECT_EQ(MetricAnsatz::parse("Static_Spherical").kind, MetricAnsatz::Kind::StaticSpherical);
  EXPECT_EQ(MetricAnsatz::parse("HOMOGENEOUS_ISOTROPIC").kind, MetricAnsatz::Kind::HomogeneousIsotropic);
  EXPECT_EQ(MetricAnsatz::parse("Other").name, "other");
  struct Case {
    double scale;
    std::string message;
  };
  // The scale enters the time entry with its sign flipped, so -2 makes that entry positive. 1e300
  // is finite as a double but overflows to infinity as a float, which is why it fails the
  // finiteness check.
  const Case cases[] = {
      {0.0, "time-time component must be negative for Lorentzian signature"},
      {1e-5, "time-time component must be negative for Lorentzian signature"},
      {-2.0, "time-time component must be negative for Lorentzian signature"},
      {std::numeric_limits<double>::infinity(), "metric tensor entries must be finite"},
      {1e300, "metric tensor entries must be finite"},
      {std::nan(""), "metric tensor entries must be finite"},
  };
  for (const Case& c : cases) {
    auto dyn = dynamics_from_ansatz(MetricAnsatz::parse("x"), c.scale, std::nullopt);
    ASSERT_FALSE(dyn.has_value()) << c.scale;
    EXPECT_EQ(dyn.error().message(), "failed to bridge general relativity metric: " + c.message);
  }
}

TEST(RelativityBridge, ScientificText) {
  struct Case {
    float value;
    const char* text;
  };
  // The exponent has no plus sign and no padding, unlike printf's %e, which would write 5.000e-01.
  const Case cases[] = {{0.5f, "5.000e-1"}, {123.0f, "1.230e2"}, {1.0f, "1.000e0"}, {0.0f, "0.000e0"},
                        {1e-10f, "1.000e-10"}, {3e38f, "3.000e38"}};
  for (const Case& c : cases) EXPECT_EQ(format_sci3(c.value), c.text);
}

}  // namespace
