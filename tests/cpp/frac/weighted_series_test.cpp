/*
 * Checks the evaluators of the power series c0 + c1 z + c2 z^2 + ... and of its derivative, along
 * with the trapezoid step that turns samples into coefficients. Expected values are worked out by
 * hand for small series, so the plain, stable, list and reciprocal routes can be held to the same
 * numbers. Comparison is tolerant where routes may round differently and exact where the results
 * must be identical. The rest pins the order of the input checks, their message texts and what
 * happens on overflow.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "frac/weighted_series.h"

namespace qn::frac {
namespace {

void expect_near(Complex got, Complex want, float tol, const char* what) {
  EXPECT_NEAR(got.re, want.re, tol) << what;
  EXPECT_NEAR(got.im, want.im, tol) << what;
}

const std::vector<Complex> kOneTwoThree = {{1, 0}, {2, 0}, {3, 0}};

TEST(WeightedSeries, InsideUnitDiscAllFormsAgree) {
  const Complex z{0.5f, 0.5f};
  // With z = 0.5 + 0.5i, z^2 is 0.5i, so 1 + 2z + 3z^2 = 1 + (1 + i) + 1.5i = 2 + 2.5i.
  const Complex want{2.0f, 2.5f};
  expect_near(*weighted_series_eval_at(kOneTwoThree, z), want, 1e-6f, "plain");
  expect_near(*weighted_series_eval_at_stable(kOneTwoThree, z), want, 1e-6f, "stable");
  const std::vector<Complex> zs = {z, z};
  auto many = weighted_series_eval_many(kOneTwoThree, zs);
  auto many_stable = weighted_series_eval_many_stable(kOneTwoThree, zs);
  ASSERT_TRUE(many && many_stable);
  ASSERT_EQ(many->size(), 2u);
  // Index 1 is checked so that a list form that fills only its first slot fails.
  expect_near((*many)[1], want, 1e-6f, "many");
  expect_near((*many_stable)[1], want, 1e-6f, "many stable");
}

TEST(WeightedSeries, OutsideUnitDiscValueAndDerivative) {
  const Complex z{2.0f, 1.0f};
  // Here |z|^2 = 5 and z^2 = 3 + 4i, so the value is 1 + (4 + 2i) + (9 + 12i) and the derivative
  // is 2 + 6z. Neighbouring floats near 14 are about 1e-6 apart, so 1e-5 leaves room for some ten
  // rounding steps.
  const Complex value{14.0f, 14.0f};
  const Complex deriv{14.0f, 6.0f};
  expect_near(*weighted_series_eval_at(kOneTwoThree, z), value, 1e-5f, "plain");
  expect_near(*weighted_series_eval_at_stable(kOneTwoThree, z), value, 1e-5f, "stable");
  auto pd = weighted_series_eval_at_with_derivative(kOneTwoThree, z);
  ASSERT_TRUE(pd);
  expect_near(pd->first, value, 1e-5f, "pair value");
  expect_near(pd->second, deriv, 1e-5f, "pair derivative");
  const ComplexPair rec = reciprocal_horner_with_derivative(kOneTwoThree, z);
  expect_near(rec.first, value, 1e-5f, "reciprocal value");
  expect_near(rec.second, deriv, 1e-5f, "reciprocal derivative");
  // One point outside the unit disc and one inside share a call, so the route has to be chosen for
  // each point and not once for the list.
  const std::vector<Complex> zs = {z, {0.25f, 0.0f}};
  auto stable = weighted_series_eval_many_with_derivative_stable(kOneTwoThree, zs);
  auto plain = weighted_series_eval_many_with_derivative(kOneTwoThree, zs);
  ASSERT_TRUE(stable && plain);
  expect_near(stable->first[0], value, 1e-5f, "stable list value");
  expect_near(stable->second[0], deriv, 1e-5f, "stable list derivative");
  // 1 + 2(0.25) + 3(0.0625) and 2 + 6(0.25).
  expect_near(plain->first[1], {1.6875f, 0.0f}, 1e-6f, "inner value");
  expect_near(plain->second[1], {3.5f, 0.0f}, 1e-6f, "inner derivative");
  // Inside the disc the stable list form must give exactly the plain result, so no tolerance is
  // allowed.
  EXPECT_EQ(stable->first[1], plain->first[1]);
  EXPECT_EQ(stable->second[1], plain->second[1]);
}

TEST(WeightedSeries, TwoCoefficientStableDerivative) {
  const std::vector<Complex> c = {{3, 0}, {5, 0}};
  const std::vector<Complex> zs = {{2.0f, 2.0f}};
  auto r = weighted_series_eval_many_with_derivative_stable(c, zs);
  ASSERT_TRUE(r);
  expect_near(r->first[0], {13.0f, 10.0f}, 1e-5f, "value");
  expect_near(r->second[0], {5.0f, 0.0f}, 1e-5f, "derivative");
}

TEST(WeightedSeries, SingleCoefficientIsConstant) {
  const std::vector<Complex> c = {{1.5f, -2.0f}};
  // Zero, a point inside the disc and one outside it (|z|^2 = 130) must each return c0 untouched
  // by rounding, with a derivative of exactly zero.
  const std::vector<Complex> zs = {{0.0f, 0.0f}, {0.3f, 0.1f}, {7.0f, -9.0f}};
  for (Complex z : zs) {
    EXPECT_EQ(*weighted_series_eval_at(c, z), c[0]);
    EXPECT_EQ(*weighted_series_eval_at_stable(c, z), c[0]);
    const auto pd = *weighted_series_eval_at_with_derivative(c, z);
    EXPECT_EQ(pd.first, c[0]);
    EXPECT_EQ(pd.second, (Complex{0, 0}));
    const auto rec = reciprocal_horner_with_derivative(c, z);
    EXPECT_EQ(rec.first, c[0]);
    EXPECT_EQ(rec.second, (Complex{0, 0}));
  }
  auto many = weighted_series_eval_many_with_derivative_stable(c, zs);
  ASSERT_TRUE(many);
  for (std::size_t j = 0; j < zs.size(); ++j) {
    EXPECT_EQ(many->first[j], c[0]);
    EXPECT_EQ(many->second[j], (Complex{0, 0}));
  }
}

TEST(WeightedSeries, ReciprocalRouteAtZeroGivesFirstTwoCoefficients) {
  // 1/z does not exist at zero, so the expected pair is what the polynomial itself gives there:
  // value c0 = 1 and derivative c1 = 2.
  const ComplexPair r = reciprocal_horner_with_derivative(kOneTwoThree, {0.0f, 0.0f});
  EXPECT_EQ(r.first, kOneTwoThree[0]);
  EXPECT_EQ(r.second, kOneTwoThree[1]);
}

TEST(WeightedSeries, UnitModulusUsesPlainHorner) {
  // |i|^2 == 1 counts as inside: the stable value is bit-identical to plain Horner.
  const std::vector<Complex> c = {{0.1f, 0.7f}, {1.3f, -0.2f}, {0.9f, 0.4f}, {-2.2f, 0.5f}};
  // Most of these parts have no exact binary form, so a route with another order of operations
  // would be likely to differ in the last bits.
  const Complex z{0.0f, 1.0f};
  EXPECT_EQ(*weighted_series_eval_at_stable(c, z), *weighted_series_eval_at(c, z));
}

struct ErrorCase {
  const char* name;
  std::vector<Complex> coeffs;
  std::vector<Complex> zs;
  const char* message;
};

TEST(WeightedSeries, ValidationOrderAndTexts) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Where several inputs are bad, the text shows which check runs first: with a NaN in coefficient
  // 1 and an infinite point, the message is about sample 1. A bad point is reported by its value
  // and not by its index.
  const std::vector<ErrorCase> cases = {
      {"empty coefficients first", {}, {}, "series must not be empty"},
      {"empty points", {{1, 0}}, {}, "z-values must not be empty"},
      {"coefficients before points", {{1, 0}, {nan, 0}}, {{inf, 0}}, "sample 1 produced a non-finite value"},
      {"first non-finite point", {{1, 0}}, {{0.5f, 0}, {inf, 0}}, "z value is not finite: re=inf, im=0"},
      {"nan imaginary point", {{1, 0}}, {{0, nan}}, "z value is not finite: re=0, im=NaN"},
  };
  using ManyFn = MellinResult<std::vector<Complex>> (*)(std::span<const Complex>, std::span<const Complex>);
  using PairFn = MellinResult<ComplexLists> (*)(std::span<const Complex>, std::span<const Complex>);
  const ManyFn many_fns[] = {weighted_series_eval_many, weighted_series_eval_many_stable};
  const PairFn pair_fns[] = {weighted_series_eval_many_with_derivative,
                             weighted_series_eval_many_with_derivative_stable};
  for (const ErrorCase& c : cases) {
    for (ManyFn f : many_fns) {
      auto r = f(c.coeffs, c.zs);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    for (PairFn f : pair_fns) {
      auto r = f(c.coeffs, c.zs);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
  // One-point forms check coefficients, then the point.
  EXPECT_EQ(weighted_series_eval_at({}, {inf, 0}).error().message(), "series must not be empty");
  EXPECT_EQ(weighted_series_eval_at_stable(std::vector<Complex>{{inf, 0}}, {inf, 0}).error().message(),
            "sample 0 produced a non-finite value");
  EXPECT_EQ(weighted_series_eval_at_with_derivative(std::vector<Complex>{{1, 0}}, {0, -inf}).error().message(),
            "z value is not finite: re=0, im=-inf");
}

TEST(TrapezoidSeries, WeightsAndChecks) {
  const std::vector<Complex> one = {{2.0f, 0.5f}};
  // A lone sample keeps its full weight instead of being halved as an end point.
  EXPECT_EQ(*trapezoid_series(one), one);
  const std::vector<Complex> three = {{1, 0}, {1, 2}, {-4, 1}};
  // With more samples the two ends are halved and the middle is kept, so -4 + i becomes -2 + 0.5i.
  // Halving is exact for these values, which permits plain equality.
  const std::vector<Complex> want = {{0.5f, 0.0f}, {1.0f, 2.0f}, {-2.0f, 0.5f}};
  EXPECT_EQ(*trapezoid_series(three), want);
  // Two samples 1, 1 at z = 1 sum to 1; three to 2.
  const std::vector<Complex> ones2(2, Complex{1, 0}), ones3(3, Complex{1, 0});
  // The weights are 0.5, 0.5 here and 0.5, 1, 0.5 below, and z = 1 reduces evaluation to their
  // sum.
  EXPECT_EQ(*weighted_series_eval_at(*trapezoid_series(ones2), {1, 0}), (Complex{1, 0}));
  EXPECT_EQ(*weighted_series_eval_at(*trapezoid_series(ones3), {1, 0}), (Complex{2, 0}));
  EXPECT_EQ(trapezoid_series({}).error().message(), "at least one sample is required");
  const std::vector<Complex> bad = {{1, 0}, {1, 0}, {std::numeric_limits<float>::infinity(), 0}};
  EXPECT_EQ(trapezoid_series(bad).error().message(), "sample[2] coefficient is not finite");
}

TEST(WeightedSeries, OverflowIsNotAnError) {
  // The top term is 1000^39 = 1e117, far past the float limit of about 3.4e38. The inputs are
  // finite and pass validation, so the call succeeds and the caller has to test the value itself.
  const std::vector<Complex> c(40, Complex{1.0f, 0.0f});
  auto r = weighted_series_eval_at(c, {1e3f, 0.0f});
  ASSERT_TRUE(r);
  EXPECT_FALSE(cfinite(*r));
}

}  // namespace
}  // namespace qn::frac
