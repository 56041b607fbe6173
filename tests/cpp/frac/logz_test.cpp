/*
 * Checks a sampled series on a logarithmic lattice, from its construction to the spectrum
 * assembled from two such series. Creation turns samples into quadrature weights and a weighted
 * series, and evaluation treats that series as the coefficients of a polynomial in z. The assembly
 * tests evaluate an H series and an epsilon series at the same z points and combine the two values
 * with a mass into one real number per point. Many error cases break several rules at once,
 * because the order of the checks is part of the behaviour being fixed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "frac/logz.h"

namespace qn::frac {
namespace {

// The defaults give plain trapezoid weights, 0.5 at the ends and 1 inside, so a two-sample series
// is simply half of each sample. Creation is checked with EXPECT_TRUE because ASSERT_TRUE cannot
// be used in a function that returns a value.
LogZSeries series_of(std::vector<float> samples, LogZWindow w = LogZWindow::Rectangular,
                     LogZNormalisation n = LogZNormalisation::None, float log_start = 0.0f, float log_step = 0.1f) {
  auto s = LogZSeries::create(std::move(samples), w, n, log_start, log_step);
  EXPECT_TRUE(s.has_value());
  return *s;
}

struct WeightCase {
  const char* name;
  std::vector<float> samples;
  LogZWindow window;
  LogZNormalisation norm;
  std::vector<float> weights;
};

// Weights are the trapezoid rule times the window, then normalised. For four samples, 0.5, 1, 1,
// 0.5 sum to 3, so L1 gives 1/6, 1/3, 1/3, 1/6. For two samples under L2, 0.5 / sqrt(0.25 + 0.25)
// = 0.7071. The three-point Hann window is 0, 1, 0 and removes both ends.
TEST(LogZSeries, WeightsWindowAndNormalisation) {
  const float r2 = 1.0f / std::sqrt(2.0f);
  const std::vector<WeightCase> cases = {
      {"one sample l1", {3.0f}, LogZWindow::Hann, LogZNormalisation::L1, {1.0f}},
      {"one sample l2", {3.0f}, LogZWindow::Rectangular, LogZNormalisation::L2, {1.0f}},
      {"two none", {2.0f, 4.0f}, LogZWindow::Rectangular, LogZNormalisation::None, {0.5f, 0.5f}},
      {"two l1", {2.0f, 4.0f}, LogZWindow::Rectangular, LogZNormalisation::L1, {0.5f, 0.5f}},
      {"two l2", {2.0f, 4.0f}, LogZWindow::Rectangular, LogZNormalisation::L2, {r2, r2}},
      {"three hann none", {1.0f, 1.0f, 1.0f}, LogZWindow::Hann, LogZNormalisation::None, {0.0f, 1.0f, 0.0f}},
      {"three hann l1", {1.0f, 1.0f, 1.0f}, LogZWindow::Hann, LogZNormalisation::L1, {0.0f, 1.0f, 0.0f}},
      {"four l1", {1, 1, 1, 1}, LogZWindow::Rectangular, LogZNormalisation::L1, {1.0f / 6, 1.0f / 3, 1.0f / 3, 1.0f / 6}},
  };
  for (const WeightCase& c : cases) {
    const LogZSeries s = series_of(c.samples, c.window, c.norm);
    ASSERT_EQ(s.weights().size(), c.weights.size()) << c.name;
    for (std::size_t k = 0; k < c.weights.size(); ++k) {
      EXPECT_NEAR(s.weights()[k], c.weights[k], 1e-6f) << c.name << " k=" << k;
      // The product uses the computed weight rather than the expected one, so this comparison can
      // be exact while the weight itself is allowed a rounding tolerance.
      EXPECT_EQ(s.series()[k], (Complex{s.weights()[k] * c.samples[k], 0.0f})) << c.name << " k=" << k;
    }
    EXPECT_EQ(s.samples(), c.samples) << c.name;
  }
}

// The cases fix the order of the checks: empty samples, then step, then start, then the samples,
// where the first bad index is reported. The first case breaks three rules and must still report
// the empty sequence.
TEST(LogZSeries, ConstructionErrors) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> samples;
    float log_start, log_step;
    LogZWindow window;
    LogZNormalisation norm;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"empty first", {}, nan, 0.0f, LogZWindow::Rectangular, LogZNormalisation::L1,
       "sample sequence must not be empty"},
      {"zero step before start", {1}, nan, 0.0f, LogZWindow::Rectangular, LogZNormalisation::L1,
       "log step must be finite and positive"},
      {"negative step", {1}, 0.0f, -1.0f, LogZWindow::Rectangular, LogZNormalisation::L1,
       "log step must be finite and positive"},
      {"nan start", {1}, nan, 0.1f, LogZWindow::Rectangular, LogZNormalisation::L1, "log start must be finite"},
      {"infinite sample", {1, inf, nan}, 0.0f, 0.1f, LogZWindow::Rectangular, LogZNormalisation::L1,
       "sample at index 1 is not finite"},
  };
  for (const Case& c : cases) {
    auto s = LogZSeries::create(c.samples, c.window, c.norm, c.log_start, c.log_step);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.message) << c.name;
  }
  // The smallest denormal is still positive and finite, so the step check must accept it.
  EXPECT_TRUE(LogZSeries::create({1}, LogZWindow::Rectangular, LogZNormalisation::None, 0.0f,
                                 std::numeric_limits<float>::denorm_min()));
}

TEST(LogZSeries, EvaluationUsesTheSeries) {
  const LogZSeries s = series_of({1.0f, 2.0f, 3.0f});  // series 0.5, 2, 1.5
  const Complex z{0.5f, 0.5f};
  auto v = s.evaluate_z(z);
  ASSERT_TRUE(v);
  // 0.5 + 2z + 1.5 z^2 with z^2 = 0.5i.
  EXPECT_NEAR(v->re, 1.5f, 1e-6f);
  // With z = 0.5 + 0.5i, 2z gives 1 + i and 1.5 z^2 gives 0.75i, so the sum is 1.5 + 1.75i.
  EXPECT_NEAR(v->im, 1.75f, 1e-6f);
  const std::vector<Complex> zs = {z, {1.0f, 0.0f}};
  auto many = s.evaluate_many_z(zs);
  ASSERT_TRUE(many);
  EXPECT_EQ((*many)[0], *v);
  // At z = 1 the polynomial is the sum of its coefficients, 0.5 + 2 + 1.5 = 4.
  EXPECT_EQ((*many)[1], (Complex{4.0f, 0.0f}));
  EXPECT_EQ(s.evaluate_many_z({}).error().message(), "z-values must not be empty");
  EXPECT_EQ(s.evaluate_z({std::numeric_limits<float>::infinity(), 1.0f}).error().message(),
            "z value is not finite: re=inf, im=1");
}

// Steps are compared with a tolerance: 0.1 and 0.1000005 pass, while 0.1 and 0.1001 do not. Series
// built from the same nominal lattice therefore stay compatible despite rounding.
TEST(LogZSeries, Compatibility) {
  const LogZSeries four = series_of({1, 1, 1, 1});
  const LogZSeries five = series_of({1, 1, 1, 1, 1});
  EXPECT_EQ(four.ensure_compatible(five).error().message(), "series are not compatible: length mismatch 4 vs 5");
  const LogZSeries a = series_of({1, 1}, LogZWindow::Rectangular, LogZNormalisation::None, 0.0f, 0.1f);
  const LogZSeries close = series_of({1, 1}, LogZWindow::Rectangular, LogZNormalisation::None, 0.0f, 0.1000005f);
  const LogZSeries far = series_of({1, 1}, LogZWindow::Rectangular, LogZNormalisation::None, 0.0f, 0.1001f);
  const LogZSeries shifted = series_of({1, 1}, LogZWindow::Rectangular, LogZNormalisation::None, 0.5f, 0.1f);
  EXPECT_TRUE(a.ensure_compatible(close));
  EXPECT_EQ(a.ensure_compatible(far).error().message(), "series are not compatible: log_step mismatch 0.1 vs 0.1001");
  EXPECT_EQ(a.ensure_compatible(shifted).error().message(), "series are not compatible: log_start mismatch 0 vs 0.5");
}

// Each point is exp(s * step). With step 0.5, s = 2 gives e, and s = i pi / 0.5 gives exp(i pi) =
// -1.
TEST(LogLatticeZPoints, ExponentialOfScaledArgument) {
  const float step = 0.5f;
  const float pi = 3.14159265f;
  const std::vector<Complex> s = {{0.0f, 0.0f}, {0.0f, pi / step}, {2.0f, 0.0f}};
  auto z = logz::log_lattice_z_points(s, step);
  ASSERT_TRUE(z);
  EXPECT_EQ((*z)[0], (Complex{1.0f, 0.0f}));
  EXPECT_NEAR((*z)[1].re, -1.0f, 1e-6f);
  EXPECT_NEAR((*z)[1].im, 0.0f, 1e-6f);
  EXPECT_EQ((*z)[2], (Complex{std::exp(1.0f), 0.0f}));
  // An empty list returns before the step is checked, so even a negative step succeeds here.
  EXPECT_TRUE(logz::log_lattice_z_points({}, -1.0f)->empty());
  EXPECT_EQ(logz::log_lattice_z_points(s, -1.0f).error().message(), "log step must be finite and positive");
}

TEST(AssemblePzeta, FormulaAndChecks) {
  const LogZSeries h = series_of({2.0f, 2.0f});    // series 1, 1
  const LogZSeries eps = series_of({0.4f, 0.4f});  // series 0.2, 0.2
  const std::vector<Complex> z = {{0.0f, 0.0f}, {1.0f, 0.0f}};
  auto p = logz::assemble_pzeta(z, h, eps, 2.0f);
  ASSERT_TRUE(p);
  // This is 8 pi^2 M^2 for M = 2, and each result is |H|^2 / (eps * v). With H = 1 + z and eps =
  // 0.2 + 0.2z, the point z = 1 gives 4 / (0.4 v).
  const float v = (78.95684f * 2.0f) * 2.0f;
  EXPECT_FLOAT_EQ((*p)[0], 1.0f / (0.2f * v));  // H = 1, eps = 0.2
  EXPECT_FLOAT_EQ((*p)[1], 4.0f / (0.4f * v));  // H = 2, eps = 0.4

  // Re eps <= 0 is floored at 1e-20.
  const LogZSeries neg = series_of({-1.0f, -1.0f});
  auto floored = logz::assemble_pzeta(z, h, neg, 1.0f);
  ASSERT_TRUE(floored);
  EXPECT_FLOAT_EQ((*floored)[0], 1.0f / (1e-20f * 78.95684f));
  EXPECT_TRUE(std::isfinite((*floored)[0]));

  const LogZSeries three = series_of({1, 1, 1});
  // No points means an empty result, ahead of the mass and length checks that this call would
  // otherwise fail.
  EXPECT_TRUE(logz::assemble_pzeta({}, h, three, -1.0f)->empty());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The mass is checked before the two series are compared, so the length mismatch shows only once
  // the mass is valid.
  EXPECT_EQ(logz::assemble_pzeta(z, h, three, 0.0f).error().message(), "Planck mass must be finite and positive");
  EXPECT_EQ(logz::assemble_pzeta(z, h, three, nan).error().message(), "Planck mass must be finite and positive");
  EXPECT_EQ(logz::assemble_pzeta(z, h, three, 1.0f).error().message(),
            "series are not compatible: length mismatch 2 vs 3");
  const std::vector<Complex> bad_z = {{0.0f, 0.0f}, {nan, 0.0f}};
  EXPECT_EQ(logz::assemble_pzeta(bad_z, h, eps, 1.0f).error().message(), "z value is not finite: re=NaN, im=0");
  // A series value that overflows: H is checked before epsilon at each index.
  const std::vector<Complex> big = {{1.0f, 0.0f}, {3e38f, 0.0f}};
  const LogZSeries large = series_of({4.0f, 4.0f});  // series 2, 2
  // H is 2 + 2 * 3e38, which overflows. In the next call H is 1 + 3e38, still finite, so the same
  // overflow is reported for epsilon instead.
  EXPECT_EQ(logz::assemble_pzeta(big, large, large, 1.0f).error().message(),
            "projection for H at index 1 is not finite");
  EXPECT_EQ(logz::assemble_pzeta(big, h, large, 1.0f).error().message(),
            "projection for epsilon at index 1 is not finite");
}

TEST(AssemblePzeta, PlanckMassesAndRatesBeyondTheRangeOfTheirSquares) {
  // 8 pi^2 M^2 overflows the float range from M = 2e18 (the reduced Planck mass in
  // GeV is 2.435e18), |H|^2 from |H| = 1.8e19, and both underflow for tiny values:
  // P was then 0 or NaN although it is an ordinary float. Compared with the double
  // formula at the f32 inputs.
  struct Case {
    float h;
    float eps;
    float planck_mass;
  };
  // In the first case 8 pi^2 M^2 is about 4.7e38, past the float limit of 3.4e38, yet at z = 0 the
  // result is 1e26 / 4.68e36, about 2.1e-11. The last case has a negative epsilon and so also goes
  // through the floor.
  const Case cases[] = {{1e13f, 0.01f, 2.435e18f}, {1e13f, 0.01f, 1.22e19f}, {1e20f, 0.01f, 2.435e18f},
                        {1e-25f, 0.5f, 1e-22f},    {3e-20f, 1e-3f, 1e-18f}, {1e30f, -1.0f, 3e38f}};
  for (const Case& c : cases) {
    // Two-sample weights are 0.5 each, so the samples are doubled to make every series entry equal
    // the case value.
    const LogZSeries h = series_of({2.0f * c.h, 2.0f * c.h});          // series h, h
    const LogZSeries eps = series_of({2.0f * c.eps, 2.0f * c.eps});    // series eps, eps
    const std::vector<Complex> z = {{0.0f, 0.0f}, {0.5f, 0.5f}};
    auto p = logz::assemble_pzeta(z, h, eps, c.planck_mass);
    ASSERT_TRUE(p) << c.planck_mass;
    for (std::size_t i = 0; i < z.size(); ++i) {
      const std::complex<double> zi(z[i].re, z[i].im);
      const std::complex<double> hv = static_cast<double>(h.series()[0].re) + static_cast<double>(h.series()[1].re) * zi;
      const std::complex<double> ev =
          static_cast<double>(eps.series()[0].re) + static_cast<double>(eps.series()[1].re) * zi;
      // The reference uses the float value of the floor, widened to double, to match the constant
      // applied in float code.
      const double e = std::max(ev.real(), static_cast<double>(1e-20f));
      const double m = c.planck_mass;
      // std::norm is the squared magnitude, not the magnitude, so it needs no further squaring.
      const double want = std::norm(hv) / (e * static_cast<double>(78.95684f) * m * m);
      EXPECT_NEAR((*p)[i], want, want * 1e-5) << c.h << " " << c.planck_mass << " at " << i;
    }
  }
  // Where the quotient itself is beyond the float range it is infinite.
  const LogZSeries h = series_of({2e13f, 2e13f});
  const LogZSeries eps = series_of({0.02f, 0.02f});
  // Here 1e26 / (0.01 * 78.96 * 1e-60) is about 1e86, so infinity is the accepted result and not
  // an error.
  EXPECT_EQ((*logz::assemble_pzeta(std::vector<Complex>{{0.0f, 0.0f}}, h, eps, 1e-30f))[0],
            std::numeric_limits<float>::infinity());
}

}  // namespace
}  // namespace qn::frac
