/*
 * Checks numerical Mellin transforms of samples on a logarithmic grid against a direct
 * double-precision sum, across the one-point, batch, mesh, plan and derivative forms. Batches may
 * run on the GPU and fall back to the processor when it fails, so GPU-capable results are compared
 * with a tolerance and processor results exactly. A failure counter shared with the GPU module
 * lets a test force the processor path; it is global state and must be reset after use. Further
 * tests cover the Hilbert product and norm near the limits of float, lattice matching, and the
 * order of argument checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "frac/mellin.h"
#include "frac/mellin_wgpu.h"

namespace qn::frac {
namespace {

// Samples are taken by value and moved into the grid, so callers can pass temporaries or keep
// their own copy.
MellinLogGrid grid_of(std::vector<Complex> samples, float log_start, float log_step,
                      MellinWindow window = MellinWindow::Rectangular, bool preserve = false) {
  auto g = MellinLogGrid::with_window(std::move(samples), window, preserve, log_start, log_step);
  EXPECT_TRUE(g.has_value());
  return *g;
}

// log_step * sum_k w_k f_k e^(s (log_start + k log_step)), in double precision.
std::complex<double> reference_mellin(const MellinLogGrid& g, std::complex<double> s) {
  std::complex<double> sum = 0.0;
  for (std::size_t k = 0; k < g.len(); ++k) {
    // The position is computed afresh from k instead of by repeated addition, so rounding does not
    // build up along the grid and the sum can serve as a reference.
    const double u = static_cast<double>(g.log_start()) + static_cast<double>(k) * g.log_step();
    const std::complex<double> f(g.samples()[k].re, g.samples()[k].im);
    sum += static_cast<double>(g.weights()[k]) * f * std::exp(s * u);
  }
  return static_cast<double>(g.log_step()) * sum;
}

// The tolerance is relative for values above 1 and absolute below: with rel 2e-5, a value of 50
// may be off by 1e-3 and a value of 0.1 by 2e-5. This avoids demanding impossible accuracy where
// terms cancel to almost zero.
void expect_close(Complex got, std::complex<double> want, double rel, const char* what) {
  const double scale = std::max(1.0, std::abs(want));
  EXPECT_NEAR(got.re, want.real(), rel * scale) << what;
  EXPECT_NEAR(got.im, want.imag(), rel * scale) << what;
}

// Runs f with the GPU evaluator failing, so that batches take the processor path.
template <class F>
auto on_processor(F f) {
  // One failure is armed, so f should make a single batch call; a second batch inside it would be
  // free to use the GPU.
  mellin_wgpu::testing::fail_next_evaluations(1);
  auto r = f();
  // Clears a failure that f did not use up, for instance when it returned on an argument error, so
  // that it cannot leak into a later evaluation.
  mellin_wgpu::testing::fail_next_evaluations(0);
  return r;
}

// Runs a real one-term evaluation, so the answer covers the whole GPU path and not just the
// presence of a device. With a failure armed it would report false.
bool gpu_available() {
  const std::vector<Complex> one = {{1.0f, 0.0f}};
  return mellin_wgpu::evaluate_series(one, one).has_value();
}

// The 24 samples lie at log positions -3 to 2.75. The start and step must be the same in both
// calls, since the first decides where the function is sampled and the second where the grid
// believes the samples are.
MellinLogGrid decay_grid() {
  auto samples = exp_decay_samples(24, -3.0f, 0.25f);
  EXPECT_TRUE(samples.has_value());
  return grid_of(*samples, -3.0f, 0.25f, MellinWindow::Hann, true);
}

TEST(MellinEval, OnePointOnTheReferenceGrid) {
  const MellinLogGrid g = grid_of({{1, 0}, {2, 0}, {3, 0}}, 0.0f, 0.5f);
  auto v = g.evaluate({0.0f, 0.0f});
  ASSERT_TRUE(v);
  // The trapezoid weights are 0.5, 1, 0.5 and at s = 0 every exponential is 1, so the result is
  // 0.5 * (0.5 + 2 + 1.5) = 2.
  EXPECT_EQ(*v, (Complex{2.0f, 0.0f}));
}

// The points have real parts of both signs and zero because z = exp(s * log_step): a series in z
// behaves differently inside and outside the unit circle, and the stable forms must agree with the
// plain ones in either region.
TEST(MellinEval, AllFormsMatchTheQuadratureSum) {
  const MellinLogGrid g = decay_grid();
  // Points with |z| below, at and above 1 (Re s * log_step sign decides).
  const std::vector<Complex> points = {{0.5f, 0.0f}, {1.0f, 2.0f}, {0.0f, -1.5f}, {-0.75f, 0.5f}, {2.5f, 3.0f}};
  for (Complex s : points) {
    const std::complex<double> want = reference_mellin(g, {s.re, s.im});
    expect_close(*g.evaluate(s), want, 2e-5, "evaluate");
    expect_close(*g.evaluate_stable(s), want, 2e-5, "evaluate_stable");
    expect_close(g.evaluate_with_derivative(s)->first, want, 2e-5, "with_derivative value");
    expect_close(g.evaluate_with_derivative_stable(s)->first, want, 2e-5, "with_derivative_stable value");
    expect_close(*g.evaluate_with_series(s, g.weighted()), want, 2e-5, "with_series");
  }
  auto many = g.evaluate_many(points);
  auto stable = g.evaluate_many_stable(points);
  auto deriv = g.evaluate_many_with_derivative(points);
  auto deriv_stable = g.evaluate_many_with_derivative_stable(points);
  // weighted() already includes the quadrature weights, so a caller passing its own series must
  // supply weighted values, not raw samples.
  auto with_series = g.evaluate_many_with_series(points, g.weighted());
  auto with_series_d = g.evaluate_many_with_series_with_derivative(points, g.weighted());
  ASSERT_TRUE(many && stable && deriv && deriv_stable && with_series && with_series_d);
  for (std::size_t j = 0; j < points.size(); ++j) {
    const std::complex<double> want = reference_mellin(g, {points[j].re, points[j].im});
    expect_close((*many)[j], want, 2e-5, "many");
    // The caller-series batch runs on the processor only, like one-point evaluation.
    EXPECT_EQ((*with_series)[j], *g.evaluate(points[j])) << j;
    expect_close((*stable)[j], want, 2e-5, "many stable");
    expect_close(deriv->first[j], want, 2e-5, "many derivative value");
    expect_close(deriv_stable->first[j], want, 2e-5, "many derivative stable value");
    // Exact equality holds the caller-series and built-in derivative batches to the same
    // arithmetic, for both the value and the derivative.
    EXPECT_EQ(with_series_d->first[j], deriv->first[j]) << j;
    EXPECT_EQ(with_series_d->second[j], deriv->second[j]) << j;
  }
}

// The sum is analytic in s, so a step along the real axis alone gives the full complex derivative.
// In double precision with h = 1e-4 the difference quotient is far more accurate than the 1e-4
// tolerance, so a failure points at the tested code.
TEST(MellinEval, DerivativeMatchesCentralDifference) {
  const MellinLogGrid g = decay_grid();
  const std::vector<Complex> points = {{0.5f, 0.25f}, {1.5f, -1.0f}, {-0.5f, 2.0f}};
  auto batch = g.evaluate_many_with_derivative(points);
  auto batch_stable = g.evaluate_many_with_derivative_stable(points);
  ASSERT_TRUE(batch && batch_stable);
  const double h = 1e-4;
  for (std::size_t j = 0; j < points.size(); ++j) {
    const std::complex<double> s(points[j].re, points[j].im);
    const std::complex<double> want = (reference_mellin(g, s + h) - reference_mellin(g, s - h)) / (2.0 * h);
    expect_close(g.evaluate_with_derivative(points[j])->second, want, 1e-4, "one point");
    expect_close(g.evaluate_with_derivative_stable(points[j])->second, want, 1e-4, "one point stable");
    expect_close(g.evaluate_with_series_with_derivative(points[j], g.weighted())->second, want, 1e-4, "series");
    expect_close(batch->second[j], want, 1e-4, "batch");
    expect_close(batch_stable->second[j], want, 1e-4, "batch stable");
  }
}

// Real parts select rows and imaginary parts columns, so entry r * 3 + c belongs to s = re[r] + i
// im[c]; index 5, for example, is 1.5 + 2i.
TEST(MellinEval, MeshIsRowMajorAndMatchesOnePointValues) {
  const MellinLogGrid g = decay_grid();
  const std::vector<float> re = {0.5f, 1.5f};
  const std::vector<float> im = {-1.0f, 0.0f, 2.0f};
  auto plan = g.plan_mesh(re, im);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->shape(), (std::pair<std::size_t, std::size_t>{2, 3}));
  EXPECT_EQ(plan->len(), 6u);
  auto mesh = g.evaluate_mesh(re, im);
  auto from_plan = plan->evaluate(g);
  auto mag = g.evaluate_mesh_magnitude_flat(re, im);
  ASSERT_TRUE(mesh && from_plan && mag);
  ASSERT_EQ(mesh->size(), 6u);
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      const Complex one = *g.evaluate({re[r], im[c]});
      const std::complex<double> want(one.re, one.im);
      expect_close((*mesh)[r * 3 + c], want, 1e-5, "mesh");
      // Evaluating through a stored plan must give exactly what the direct mesh call gives, so the
      // two can be swapped freely.
      EXPECT_EQ((*from_plan)[r * 3 + c], (*mesh)[r * 3 + c]);
      EXPECT_NEAR((*mag)[r * 3 + c], std::hypot(one.re, one.im), 1e-5f * std::max(1.0f, std::hypot(one.re, one.im)));
    }
  }
  auto line = g.evaluate_vertical_line(1.5f, im);
  auto line_plan = g.plan_vertical_line(1.5f, im);
  ASSERT_TRUE(line && line_plan);
  EXPECT_EQ(line_plan->shape(), (std::pair<std::size_t, std::size_t>{1, 3}));
  // A vertical line is a one-row mesh: the line at real part 1.5 must equal the mesh's second row,
  // entries 3 to 5.
  for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ((*line)[c], (*mesh)[3 + c]);
}

// Each batch form gets its own forced failure, since one armed failure covers one evaluation. The
// caller must see a normal result rather than the GPU error.
TEST(MellinEval, GpuFailureFallsBackToTheProcessorAndLaterBatchesStillTryTheGpu) {
  const MellinLogGrid g = decay_grid();
  const std::vector<Complex> points = {{0.5f, 0.0f}, {1.0f, 2.0f}, {-0.75f, 0.5f}, {2.5f, 3.0f}};
  const std::vector<float> re = {0.5f, 1.5f};
  const std::vector<float> im = {-1.0f, 2.0f};
  auto many = on_processor([&] { return g.evaluate_many(points); });
  auto stable = on_processor([&] { return g.evaluate_many_stable(points); });
  auto deriv = on_processor([&] { return g.evaluate_many_with_derivative(points); });
  auto deriv_stable = on_processor([&] { return g.evaluate_many_with_derivative_stable(points); });
  auto mesh = on_processor([&] { return g.evaluate_mesh(re, im); });
  ASSERT_TRUE(many && stable && deriv && deriv_stable && mesh);
  // The processor path uses the one-point arithmetic exactly.
  for (std::size_t j = 0; j < points.size(); ++j) {
    EXPECT_EQ((*many)[j], *g.evaluate(points[j])) << j;
    EXPECT_EQ((*stable)[j], *g.evaluate_stable(points[j])) << j;
    EXPECT_EQ(deriv->first[j], g.evaluate_with_derivative(points[j])->first) << j;
    EXPECT_EQ(deriv->second[j], g.evaluate_with_derivative(points[j])->second) << j;
    EXPECT_EQ(deriv_stable->first[j], g.evaluate_with_derivative_stable(points[j])->first) << j;
    EXPECT_EQ(deriv_stable->second[j], g.evaluate_with_derivative_stable(points[j])->second) << j;
  }
  // The mesh has two columns here, so index 3 is row 1, column 1, which is s = 1.5 + 2i.
  EXPECT_EQ((*mesh)[3], *g.evaluate({1.5f, 2.0f}));
  // A failed batch does not disable the evaluator: the next one runs normally.
  auto again = g.evaluate_many(points);
  ASSERT_TRUE(again);
  // This batch may have run on the GPU, so it is compared with a tolerance, unlike the processor
  // results above.
  for (std::size_t j = 0; j < points.size(); ++j) {
    expect_close((*again)[j], std::complex<double>((*many)[j].re, (*many)[j].im), 1e-5, "after failure");
  }
  // Without a working GPU there is nothing further to prove, and the test still passes on the
  // processor results alone.
  if (gpu_available()) {
    EXPECT_TRUE(mellin_wgpu::evaluate_series(g.weighted(), std::vector<Complex>{{0.5f, 0.5f}}).has_value());
  }
}

// A batch over a series longer than a software adapter's loop budget gives the
// one-point values, not a sum cut short on the GPU.
TEST(MellinEval, BatchOverALongSeriesMatchesOnePointValues) {
  // All samples are 1, so at s = 0 the value is 1e-4 * 69999 = 6.9999. A sum that stopped early
  // would fall short in proportion to the terms it dropped, far beyond the tolerance.
  const MellinLogGrid g = grid_of(std::vector<Complex>(70000, Complex{1.0f, 0.0f}), 0.0f, 1e-4f);
  const std::vector<Complex> points = {{0.0f, 0.0f}, {0.5f, 0.1f}, {-0.25f, 2.0f}};
  auto many = g.evaluate_many(points);
  ASSERT_TRUE(many);
  for (std::size_t j = 0; j < points.size(); ++j) {
    const Complex one = *g.evaluate(points[j]);
    expect_close((*many)[j], std::complex<double>(one.re, one.im), 1e-4, "long series");
  }
}

// A positive, finite epsilon gives log(m + epsilon); every other value tested falls back to log(1
// + m) without an error. For m = 1, epsilon 0.01 gives about 0.00995, while epsilon 0 gives 0.693.
TEST(MellinEval, LogMagnitudeEpsilonRule) {
  const MellinLogGrid g = decay_grid();
  const std::vector<float> re = {0.5f};
  const std::vector<float> im = {0.0f, 1.0f};
  auto plan = g.plan_mesh(re, im);
  auto m = plan->evaluate_magnitude(g);
  ASSERT_TRUE(m);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float epsilon;
    bool uses_epsilon;
  };
  const Case cases[] = {{0.0f, false}, {0.01f, true}, {-1.0f, false}, {inf, false}, {nan, false}};
  // The plan and the flat mesh call are held to the same rule, each computed from the plan's own
  // magnitudes so that the comparison can be exact.
  for (const Case& c : cases) {
    auto lm = plan->evaluate_log_magnitude(g, c.epsilon);
    auto flat = g.evaluate_mesh_log_magnitude_flat(re, im, c.epsilon);
    ASSERT_TRUE(lm && flat);
    for (std::size_t j = 0; j < m->size(); ++j) {
      const float want = c.uses_epsilon ? std::log((*m)[j] + c.epsilon) : std::log1p((*m)[j]);
      EXPECT_EQ((*lm)[j], want) << c.epsilon;
      EXPECT_EQ((*flat)[j], want) << c.epsilon;
    }
  }
}

TEST(MellinEval, HilbertProductAndNorm) {
  const MellinLogGrid g = grid_of({{1, 0}, {2, 0}, {3, 0}}, 0.0f, 0.5f);
  // The weighted squares are 0.5 * 1 + 4 + 0.5 * 9 = 9; times the step 0.5 that is 4.5, the inner
  // product checked next, and its root is 2.1213.
  EXPECT_FLOAT_EQ(*g.hilbert_norm(), 2.1213202f);
  EXPECT_EQ(*g.hilbert_inner_product(g), (Complex{4.5f, 0.0f}));

  const MellinLogGrid i_grid = grid_of({{0, 1}}, 0.0f, 1.0f);
  const MellinLogGrid one_grid = grid_of({{1, 0}}, 0.0f, 1.0f);
  // The first argument is the conjugated one: conj(i) * 1 = -i. Conjugating the second instead
  // would give +i.
  const Complex ip = *i_grid.hilbert_inner_product(one_grid);
  EXPECT_EQ(ip.re, 0.0f);
  EXPECT_EQ(ip.im, -1.0f);

  // The Blackman end value 0.42 - 0.5 + 0.08 rounds to just below zero in float. Halved by the
  // trapezoid rule it is about -7.45e-9, and times 100^2 it gives the -7.45e-5 in the message. A
  // negative product has no real root, so the norm is an error rather than NaN.
  const MellinLogGrid blackman = grid_of({{100, 0}, {0, 0}, {0, 0}}, 0.0f, 1.0f, MellinWindow::Blackman, false);
  auto norm = blackman.hilbert_norm();
  ASSERT_FALSE(norm);
  EXPECT_EQ(norm.error().message(), "hilbert inner product became negative: -0.000074505806+0i");
}

// sqrt(log_step * sum w_k |a_k|^2) in double.
double reference_norm(const MellinLogGrid& g) {
  // Squares of magnitudes as large as 1e38 reach 1e76, which double holds easily, so the reference
  // needs no scaling.
  double sum = 0.0;
  for (std::size_t k = 0; k < g.len(); ++k) {
    const double re = g.samples()[k].re;
    const double im = g.samples()[k].im;
    sum += static_cast<double>(g.weights()[k]) * (re * re + im * im);
  }
  return std::sqrt(static_cast<double>(g.log_step()) * sum);
}

TEST(MellinEval, HilbertNormOfSamplesWhoseSquaresLeaveTheFloatRange) {
  // |a|^2 overflows past about 1.8e19 and underflows below about 1e-19, while the
  // norm itself is an ordinary float: it came out 0 (the overflow made the sum NaN).
  struct Case {
    float magnitude;
    MellinWindow window;
  };
  const Case cases[] = {{1e30f, MellinWindow::Rectangular}, {1e30f, MellinWindow::Hann}, {1e38f, MellinWindow::Tukey},
                        {1e-25f, MellinWindow::Rectangular}, {1e-30f, MellinWindow::Hann}};
  for (const Case& c : cases) {
    // The small step is applied to the squared sum, so it must be carried through any rescaling.
    // With plain trapezoid weights the squares at magnitude 1e30 sum to 4e60, giving a norm of
    // 2e30 for step 1 and 2e20 for step 1e-20.
    for (float log_step : {1.0f, 1e-20f}) {
      const MellinLogGrid g = grid_of({{c.magnitude, 0}, {0, -c.magnitude}, {c.magnitude, c.magnitude}, {0, 0},
                                       {-c.magnitude, 0}},
                                      0.0f, log_step, c.window, true);
      auto norm = g.hilbert_norm();
      ASSERT_TRUE(norm) << c.magnitude;
      const double want = reference_norm(g);
      EXPECT_NEAR(*norm, want, want * 1e-6) << c.magnitude << " " << log_step;
    }
  }
  // Beyond the float range the norm is infinite; a negative end weight that meets
  // an overflowing square is the negative-product error, as it is in range.
  EXPECT_EQ(*grid_of({{3e38f, 0}, {3e38f, 0}, {3e38f, 0}}, 0.0f, 1.0f).hilbert_norm(),
            std::numeric_limits<float>::infinity());
  // The tiny negative end weight times 1e50 is about -7e41, beyond the float range, so the message
  // shows -inf in place of a number.
  auto negative = grid_of({{1e25f, 0}, {0, 0}, {0, 0}}, 0.0f, 1.0f, MellinWindow::Blackman, false).hilbert_norm();
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "hilbert inner product became negative: -inf+0i");
}

// The lattice comparison is stricter than ==: a start of -0 does not match a start of +0, although
// the two compare equal as floats. The inner product needs equal lengths as well.
TEST(MellinEval, LatticeMismatch) {
  const MellinLogGrid a = grid_of({{1, 0}, {2, 0}}, 0.0f, 0.5f);
  const MellinLogGrid step = grid_of({{1, 0}, {2, 0}}, 0.0f, 0.25f);
  const MellinLogGrid neg_zero = grid_of({{1, 0}, {2, 0}}, -0.0f, 0.5f);
  const MellinLogGrid longer = grid_of({{1, 0}, {2, 0}, {3, 0}}, 0.0f, 0.5f);
  const char* text = "mellin lattices do not match";
  for (const MellinLogGrid* other : {&step, &neg_zero, &longer}) {
    EXPECT_EQ(a.hilbert_inner_product(*other).error().message(), text);
  }
  const std::vector<float> none;
  // A plan without points still remembers its lattice, so the mismatch must be reported even
  // though there is nothing to evaluate.
  auto empty_plan = MellinEvalPlan::mesh(none, none, 0.0f, 0.5f);
  auto plan = MellinEvalPlan::for_s_values(std::vector<Complex>{{0.5f, 0.0f}}, 0.0f, 0.5f);
  ASSERT_TRUE(empty_plan && plan);
  for (const MellinLogGrid* other : {&step, &neg_zero}) {
    for (const MellinEvalPlan* p : {&*empty_plan, &*plan}) {
      EXPECT_EQ(p->evaluate(*other).error().message(), text);
      EXPECT_EQ(p->evaluate_stable(*other).error().message(), text);
      EXPECT_EQ(p->evaluate_magnitude(*other).error().message(), text);
      EXPECT_EQ(p->evaluate_log_magnitude(*other, 0.0f).error().message(), text);
      EXPECT_EQ(p->evaluate_with_derivative(*other).error().message(), text);
      EXPECT_EQ(p->evaluate_with_derivative_stable(*other).error().message(), text);
    }
  }
  // Same lattice, different length: plans only compare the lattice.
  EXPECT_TRUE(plan->evaluate(longer).has_value());
}

// An empty axis makes the whole plan empty, with shape 0 x 0 even when the other axis has two
// entries. The lattice is then not validated: a NaN start and a negative step are accepted.
TEST(MellinEval, EmptyPlansAndEmptyBatches) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> two = {1.0f, 2.0f};
  const std::vector<float> none;
  for (auto plan : {MellinEvalPlan::mesh(two, none, nan, -1.0f), MellinEvalPlan::mesh(none, two, nan, -1.0f),
                    MellinEvalPlan::vertical_line(none, nan, 0.0f, 1.0f)}) {
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->shape(), (std::pair<std::size_t, std::size_t>{0, 0}));
    EXPECT_EQ(plan->len(), 0u);
    // The start is stored as given, not replaced by a default.
    EXPECT_TRUE(std::isnan(plan->log_start()));
  }
  // On a valid grid, an empty list of points gives an empty success in every form, including the
  // pairs returned with derivatives.
  const MellinLogGrid g = grid_of({{1, 0}, {2, 0}}, 0.0f, 0.5f);
  const std::vector<Complex> no_s;
  EXPECT_TRUE(g.evaluate_many(no_s)->empty());
  EXPECT_TRUE(g.evaluate_many_stable(no_s)->empty());
  EXPECT_TRUE(g.evaluate_many_with_derivative(no_s)->first.empty());
  EXPECT_TRUE(g.evaluate_many_with_derivative_stable(no_s)->second.empty());
  EXPECT_TRUE(g.evaluate_mesh(two, none)->empty());
  EXPECT_TRUE(g.evaluate_vertical_line(0.0f, none)->empty());
  EXPECT_TRUE(g.evaluate_mesh_magnitude_flat(none, two)->empty());
  EXPECT_TRUE(g.evaluate_many_with_series(no_s, g.weighted())->empty());
}

// With points on both axes the same bad lattice values are rejected, in contrast to the empty
// plans.
TEST(MellinEval, PlanBuilderChecks) {
  const std::vector<float> two = {1.0f, 2.0f};
  EXPECT_EQ(MellinEvalPlan::mesh(two, two, 0.0f, -1.0f).error().message(), "log_step must be positive and finite");
  EXPECT_EQ(MellinEvalPlan::mesh(two, two, std::numeric_limits<float>::infinity(), 1.0f).error().message(),
            "log_start must be finite");
  EXPECT_EQ(MellinEvalPlan::vertical_line(two, 0.0f, 0.0f, 1.0f).error().message(),
            "log_step must be positive and finite");
}

TEST(MellinEval, SeriesLengthAndOverflowErrors) {
  const MellinLogGrid g = grid_of({{1, 0}, {2, 0}, {3, 0}}, 0.0f, 0.5f);
  const std::vector<Complex> short_series = {{1, 0}, {2, 0}};
  const std::vector<Complex> s = {{1.0f, 0.0f}};
  const char* mismatch = "weights must match samples (samples=3, weights=2)";
  EXPECT_EQ(g.evaluate_with_series({1, 0}, short_series).error().message(), mismatch);
  EXPECT_EQ(g.evaluate_with_series_with_derivative({1, 0}, short_series).error().message(), mismatch);
  EXPECT_EQ(g.evaluate_many_with_series(s, short_series).error().message(), mismatch);
  // The series length is checked before the points are looked at, so the mismatch is reported even
  // for an empty batch.
  EXPECT_EQ(g.evaluate_many_with_series_with_derivative(std::vector<Complex>{}, short_series).error().message(),
            mismatch);
  const std::vector<Complex> bad_series = {{1, 0}, {std::numeric_limits<float>::quiet_NaN(), 0}, {3, 0}};
  // A non-finite entry in the caller's series is reported by its index, and the good entry before
  // it must not hide it.
  EXPECT_EQ(g.evaluate_with_series({1, 0}, bad_series).error().message(), "sample 1 produced a non-finite value");

  // Re s * log_step above ~88.7 overflows z: the processor path reports the point.
  const Complex huge{200.0f, 0.0f};
  // The first point is ordinary and the second has 200 * 0.5 = 100 as its exponent, so one bad
  // point must fail the whole batch on the processor and not return a partial result.
  const std::vector<Complex> pts = {{0.5f, 0.0f}, huge};
  // exp(100) overflows and inf * sin(0) is NaN.
  const char* z_text = "z value is not finite: re=inf, im=NaN";
  EXPECT_EQ(g.evaluate(huge).error().message(), z_text);
  EXPECT_EQ(g.evaluate_with_derivative_stable(huge).error().message(), z_text);
  EXPECT_EQ(g.evaluate_many_with_series(pts, g.weighted()).error().message(), z_text);
  EXPECT_EQ(on_processor([&] { return g.evaluate_many(pts); }).error().message(), z_text);
  EXPECT_EQ(on_processor([&] { return g.evaluate_many_stable(pts); }).error().message(), z_text);
  EXPECT_EQ(on_processor([&] { return g.evaluate_many_with_derivative(pts); }).error().message(), z_text);
  EXPECT_EQ(on_processor([&] { return g.evaluate_many_with_derivative_stable(pts); }).error().message(), z_text);
  if (gpu_available()) {
    // The GPU path checks no values: the overflowing point comes back non-finite.
    auto values = g.evaluate_many(pts);
    ASSERT_TRUE(values);
    // The overflow must stay confined to its own point; the neighbour in the same batch keeps a
    // finite value. Callers of GPU-capable batches therefore have to test values as well as the
    // returned status.
    EXPECT_TRUE(cfinite((*values)[0]));
    EXPECT_FALSE(cfinite((*values)[1]));
  }
}

}  // namespace
}  // namespace qn::frac
