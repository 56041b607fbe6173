/*
 * Tests the Z-relativity chain from metric validation through curvature and dimensional reduction
 * to the assembled model and its tensor bundle, and then the Weyl invariants. Most expectations
 * are small cases worked by hand or identities such as a matrix times its inverse, scaling laws
 * and symmetries, so they do not repeat the implementation. Models come from the shared fixture,
 * which builds geometry, then curvature, then the model. Tests on events open a capture just
 * before the step they watch, because earlier steps emit events too. Mat4 metrics are indexed as
 * row + 4 * column, while the curvature arrays put the first index slowest.
 */
#include "theory/zrelativity.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "theory/zrelativity_fixture.h"
#include "tensor/op_capture.h"

namespace qn::theory {
namespace {

using zrtest::diag;
using zrtest::diag4;
using zrtest::make_geometry;
using zrtest::make_model;
using zrtest::ModelRecipe;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The size test comes first, since the subtraction of unsigned sizes would wrap around for a
// string shorter than tail.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Flat offset with the first index slowest. For metric derivatives the direction of
// differentiation comes first, so i3(1, 0, 0) = 16 addresses the x derivative of g_tt.
std::size_t i3(int a, int b, int c) { return static_cast<std::size_t>(16 * a + 4 * b + c); }
// Same layout with four indices: i4(1, 1, 0, 0) = 64 + 16 = 80 addresses the second x derivative
// of g_tt.
std::size_t i4(int a, int b, int c, int d) { return static_cast<std::size_t>(64 * a + 16 * b + 4 * c + d); }

// ---------------------------------------------------------------- metrics

TEST(LorentzianMetric, MinkowskiIsItsOwnInverseWithUnitVolume) {
  auto g = LorentzianMetric::create(diag4(-1, 1, 1, 1));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->inverse, g->components);
  EXPECT_EQ(g->signature, (std::array<std::int8_t, 4>{-1, 1, 1, 1}));
  EXPECT_DOUBLE_EQ(g->determinant(), -1.0);
  ASSERT_TRUE(g->volume_element().has_value());
  EXPECT_DOUBLE_EQ(*g->volume_element(), 1.0);
}

// The signs are listed by diagonal position, so a time direction in the last slot is accepted and
// stays there.
TEST(LorentzianMetric, SignatureFollowsDiagonalOrder) {
  auto g = LorentzianMetric::create(diag4(1, 1, 1, -1));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->signature, (std::array<std::int8_t, 4>{1, 1, 1, -1}));
}

TEST(LorentzianMetric, NonDiagonalMetricHasExactInverse) {
  // A boosted Minkowski metric plus a small spatial shear.
  Mat4 m = diag4(-1.5, 2.0, 1.0, 3.0);
  // Both mirrored offsets are written, as a one-sided entry would be refused as asymmetric.
  m[1] = m[4] = 0.5;   // (0,1)
  m[9] = m[6] = 0.25;  // (1,2)
  auto g = LorentzianMetric::create(m);
  ASSERT_TRUE(g.has_value());
  // Off-diagonal terms leave the position of the negative sign open, so the test counts signs and
  // does not compare the array.
  int negatives = 0;
  for (auto s : g->signature) negatives += s < 0;
  EXPECT_EQ(negatives, 1);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      // Entry (r, c) of metric times inverse, with both factors read as row + 4 * column; it must
      // reproduce the identity.
      double sum = 0.0;
      for (int k = 0; k < 4; ++k) sum += m[r + 4 * k] * g->inverse[k + 4 * c];
      EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-12) << r << "," << c;
    }
}

struct MetricErrorCase {
  const char* name;
  Mat4 components;
  MetricError::Kind kind;
};

TEST(LorentzianMetric, RejectsInvalidComponents) {
  Mat4 asym = diag4(-1, 1, 1, 1);
  asym[1] = 2e-12;  // (1,0) = 2e-12, (0,1) = 0
  // The degenerate row fixes the order of checks: a zero on the diagonal is reported as not
  // invertible before its signature is judged. Two negative directions give determinant +1, so
  // that row is invertible and fails on the signature alone.
  const MetricErrorCase cases[] = {
      {"euclidean", diag4(1, 1, 1, 1), MetricError::Kind::NotLorentzian},
      {"degenerate", diag4(-1, 0, 1, 1), MetricError::Kind::NotInvertible},
      {"two negative", diag4(-1, -1, 1, 1), MetricError::Kind::NotLorentzian},
      {"asymmetric", asym, MetricError::Kind::NonSymmetric},
  };
  for (const auto& c : cases) {
    auto g = LorentzianMetric::create(c.components);
    ASSERT_FALSE(g.has_value()) << c.name;
    EXPECT_EQ(g.error().kind, c.kind) << c.name;
  }
}

// A difference of exactly 1e-12 passes while the 2e-12 of the previous test fails, which pins the
// limit from both sides.
TEST(LorentzianMetric, SymmetryToleranceIsInclusive) {
  Mat4 m = diag4(-1, 1, 1, 1);
  m[1] = 1e-12;
  EXPECT_TRUE(LorentzianMetric::create(m).has_value());
}

// Multiplying by -1 turns the signature into (+,-,-,-) with three negative directions, so scaled
// has to validate its result again. A factor of 2 halves the inverse, giving -0.5 in the time
// slot.
TEST(LorentzianMetric, ScaledByMinusOneIsNotLorentzian) {
  auto g = LorentzianMetric::create(diag4(-1, 1, 1, 1));
  ASSERT_TRUE(g.has_value());
  auto s = LorentzianMetric::scaled(*g, -1.0);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, MetricError::Kind::NotLorentzian);
  auto twice = LorentzianMetric::scaled(*g, 2.0);
  ASSERT_TRUE(twice.has_value());
  EXPECT_DOUBLE_EQ(twice->inverse[0], -0.5);
}

TEST(MetricError, Messages) {
  // The string literals are split after \x97 because a hex escape swallows every hex digit that
  // follows, so a digit placed directly after it would become part of the escape. The tolerance is
  // expected in plain decimals, not as 1e-12.
  const std::pair<MetricError, std::string> cases[] = {
      {MetricError::non_symmetric(1e-12),
       "metric tensor must be symmetric (|g_{\xCE\xBC\xCE\xBD} - g_{\xCE\xBD\xCE\xBC}| < 0.000000000001)"},
      {MetricError::not_invertible(), "metric tensor is degenerate and cannot be inverted"},
      {MetricError::not_lorentzian(), "metric tensor is not Lorentzian (expected signature (-,+,+,+))"},
      {MetricError::not_square(2, 3), "metric tensor must be square but had shape 2\xC3\x97" "3"},
      {MetricError::not_positive_definite(), "internal metric tensor must be positive-definite"},
      {MetricError::cross_term_shape(4, 2, 3, 2),
       "cross-term block must have shape 4\xC3\x97" "2 but had 3\xC3\x97" "2"},
      {MetricError::non_positive_warp(), "warp factor must be strictly positive"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err.message(), text);
  EXPECT_TRUE(ends_with(MetricError::non_symmetric(1e-12).message(), "0.000000000001)"));
  EXPECT_EQ(reduction_error_message(InternalVolumeError{}), "internal volume must be positive");
}

TEST(InternalMetric, RejectsInvalidComponents) {
  struct Case {
    const char* name;
    DenseMatrix m;
    MetricError::Kind kind;
  };
  DenseMatrix asym = diag({1.0, 1.0});
  asym.at(0, 1) = 0.5;
  // Three diagonal rows separate the two failure kinds. An exact zero is not invertible, whereas
  // -1 and 1e-12 are invertible but not positive-definite. The 1e-12 row shows that positivity is
  // judged against a floor above zero.
  const Case cases[] = {
      {"not square", DenseMatrix::zeros(2, 3), MetricError::Kind::NotSquare},
      {"asymmetric", asym, MetricError::Kind::NonSymmetric},
      {"tiny eigenvalue", diag({1.0, 1e-12}), MetricError::Kind::NotPositiveDefinite},
      {"negative", diag({1.0, -1.0}), MetricError::Kind::NotPositiveDefinite},
      {"singular", diag({1.0, 0.0}), MetricError::Kind::NotInvertible},
  };
  for (const auto& c : cases) {
    auto h = InternalMetric::create(c.m);
    ASSERT_FALSE(h.has_value()) << c.name;
    EXPECT_EQ(h.error().kind, c.kind) << c.name;
  }
  auto shape = InternalMetric::create(DenseMatrix::zeros(2, 3));
  // Compares the whole error, so the reported shape 2 by 3 is checked along with the kind.
  EXPECT_EQ(shape.error(), MetricError::not_square(2, 3));
}

TEST(InternalMetric, InverseForClosedFormAndLuSizes) {
  for (std::size_t n : {1u, 2u, 3u, 4u, 6u}) {
    DenseMatrix m = DenseMatrix::zeros(n, n);
    // The off-diagonal term depends on i + j and is therefore symmetric. It is also small: for n =
    // 6 the first row sums to 0.435 off the diagonal against 3 on it, and such diagonal dominance
    // guarantees a positive-definite matrix.
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) m.at(i, j) = i == j ? 3.0 + static_cast<double>(i) : 0.3 / (1.0 + i + j);
    auto h = InternalMetric::create(m);
    ASSERT_TRUE(h.has_value()) << n;
    EXPECT_FALSE(h->learnable);
    EXPECT_EQ(h->dimension(), n);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t c = 0; c < n; ++c) {
        double sum = 0.0;
        for (std::size_t k = 0; k < n; ++k) sum += m.at(r, k) * h->inverse.at(k, c);
        EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-12) << n;
      }
  }
}

TEST(Linalg, DeterminantsAgreeAcrossMethods) {
  // The zero in the top left corner forces a row exchange, since elimination could not divide by
  // that entry.
  DenseMatrix m = DenseMatrix::from_rows({{0, 2, 1, 0, 0}, {1, 0, 0, 0, 3}, {0, 0, 4, 1, 0}, {2, 1, 0, 5, 0}, {0, 0, 1, 0, 1}});
  // Cofactor-free reference: the 3 x 3 closed form against LU.
  DenseMatrix small = DenseMatrix::from_rows({{2, -1, 0}, {1, 3, 2}, {0, 1, 4}});
  EXPECT_NEAR(linalg::determinant(small), linalg::lu_determinant(small), 1e-12);
  // Expansion along the first row: 2 * (3 * 4 - 2 * 1) + 1 * (1 * 4 - 2 * 0) = 24.
  EXPECT_NEAR(linalg::determinant(small), 2 * (12 - 2) + 1 * (4 - 0), 1e-12);
  // A row swap of the identity has determinant -1.
  DenseMatrix swap = DenseMatrix::from_rows({{0, 1, 0, 0, 0}, {1, 0, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1}});
  EXPECT_DOUBLE_EQ(linalg::determinant(swap), -1.0);
  auto inv = linalg::inverse(m);
  ASSERT_TRUE(inv.has_value());
  // The determinants of a matrix and its inverse multiply to 1, so no hand-computed determinant of
  // the 5 x 5 matrix is needed.
  EXPECT_NEAR(linalg::determinant(m) * linalg::determinant(*inv), 1.0, 1e-12);
  EXPECT_FALSE(linalg::inverse(DenseMatrix::zeros(5, 5)).has_value());
}

// Entries far from 1 whose inverse and eigenvalues are still representable:
// the cofactor products (three or four entries) and the sums of squares of the
// eigenvalue sweeps must not overflow or underflow on the way.
TEST(Linalg, ExtremeScalesKeepInverseAndEigenvalues) {
  const std::vector<std::vector<double>> base = {{-2.0, 0.3, 0.0, 0.1}, {0.3, 1.5, 0.2, 0.0}, {0.0, 0.2, 1.0, 0.0},
                                                 {0.1, 0.0, 0.0, 3.0}};
  // Eigenvalues 3 and -1 (twice): indefinite at every scale.
  const std::vector<std::vector<double>> indefinite = {{1.0, 2.0, 2.0}, {2.0, 1.0, 2.0}, {2.0, 2.0, 1.0}};
  // The scales are picked to break naive arithmetic in doubles, which end near 1.8e308. Four
  // factors of 1e80 give 1e320, three of 1e110 give 1e330, and the square of 1e160 gives 1e320.
  // The small scales underflow to zero in the same way.
  for (double s : {1e80, 1e110, 1e160, 1e200, 1e-80, 1e-200}) {
    for (std::size_t n : {2u, 3u, 4u, 6u}) {
      DenseMatrix m = DenseMatrix::zeros(n, n);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
          m.at(i, j) = s * (n == 4 ? base[i][j] : (i == j ? 3.0 + static_cast<double>(i) : 0.3 / (1.0 + i + j)));
      // The reference is the scaled matrix divided back by s, so it carries the same rounding as m
      // and not that of the original literals.
      const DenseMatrix unit = [&] {
        DenseMatrix u = m;
        for (double& v : u.values) v /= s;
        return u;
      }();
      auto inv = linalg::inverse(m);
      auto inv_unit = linalg::inverse(unit);
      ASSERT_TRUE(inv.has_value()) << s << " " << n;
      ASSERT_TRUE(inv_unit.has_value());
      // The inverse of s * A is the inverse of A divided by s, hence the factor s. The bound is
      // relative to the entry, with 1e-15 added for entries close to zero.
      for (std::size_t k = 0; k < n * n; ++k)
        EXPECT_NEAR(inv->values[k] * s, inv_unit->values[k], 1e-12 * std::fabs(inv_unit->values[k]) + 1e-15)
            << s << " " << n << " " << k;
      const std::vector<double> eig = linalg::symmetric_eigenvalues(m);
      const std::vector<double> eig_unit = linalg::symmetric_eigenvalues(unit);
      // Eigenvalues grow linearly with s. Pairing them by index relies on both calls returning the
      // same order.
      for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(eig[k] / s, eig_unit[k], 1e-12) << s << " " << n;
    }
    DenseMatrix ind = DenseMatrix::from_rows(indefinite);
    for (double& v : ind.values) v *= s;
    const std::vector<double> eig = linalg::symmetric_eigenvalues(ind);
    // Counts signs only, since losing a negative eigenvalue to overflow would let an indefinite
    // matrix pass as positive.
    EXPECT_EQ(std::count_if(eig.begin(), eig.end(), [](double v) { return v < 0.0; }), 2) << s;
  }
  // The validations built on them: an indefinite internal metric and a base
  // metric with two negative directions stay refused with huge entries, and a
  // huge Lorentzian metric gets its exact inverse.
  DenseMatrix big_indefinite = DenseMatrix::from_rows(indefinite);
  for (double& v : big_indefinite.values) v *= 1e160;
  auto h = InternalMetric::create(big_indefinite);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().kind, MetricError::Kind::NotPositiveDefinite);
  Mat4 two_negative{};
  // The upper block has eigenvalues 3 and -1, and the lower diagonal adds another -1. The
  // determinant is +3 before scaling, so its sign alone cannot reveal the second negative
  // direction.
  const double two[4][4] = {{1, 2, 0, 0}, {2, 1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) two_negative[static_cast<std::size_t>(i + 4 * j)] = 1e160 * two[i][j];
  auto g2 = LorentzianMetric::create(two_negative);
  ASSERT_FALSE(g2.has_value());
  EXPECT_EQ(g2.error().kind, MetricError::Kind::NotLorentzian);
  // The product of the four diagonal entries would be 1e400, beyond the range of a double,
  // although the inverse entries of 1e-100 are harmless.
  auto g = LorentzianMetric::create(diag4(-1e100, 1e100, 1e100, 1e100));
  ASSERT_TRUE(g.has_value());
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(g->inverse[static_cast<std::size_t>(5 * i)], i == 0 ? -1e-100 : 1e-100);
}

// The row count is fixed at 4 for spacetime, and the column count must match the internal
// dimension passed in. The error records the expected shape before the actual one.
TEST(MixedBlock, ShapeMustBeFourByN) {
  auto bad = MixedBlock::create(DenseMatrix::zeros(3, 2), 2);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), MetricError::cross_term_shape(4, 2, 3, 2));
  auto ok = MixedBlock::create(DenseMatrix::zeros(4, 2), 2);
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(ok->learnable);
}

TEST(BlockMetric, AssemblesDirectSumWarpAndCrossTerms) {
  // Four different values in the corners make a transposed or shifted cross block show up as a
  // wrong number.
  DenseMatrix mixed = DenseMatrix::zeros(4, 2);
  mixed.at(0, 0) = 1;
  mixed.at(0, 1) = 2;
  mixed.at(3, 0) = 7;
  mixed.at(3, 1) = 8;
  struct Case {
    std::optional<double> warp;
    std::optional<DenseMatrix> mixed;
  };
  // Covers the four combinations of warp and cross terms, because the warp must act on the base
  // block and leave the cross terms alone.
  const Case cases[] = {{std::nullopt, std::nullopt}, {2.0, std::nullopt}, {std::nullopt, mixed}, {0.5, mixed}};
  for (const auto& c : cases) {
    ModelRecipe recipe;
    recipe.internal = diag({2.0, 3.0});
    recipe.warp = c.warp;
    recipe.mixed = c.mixed;
    const BlockMetric bm = make_geometry(recipe).metric;
    ASSERT_EQ(bm.block.rows, 6u);
    // A missing warp behaves like the factor 1.
    const double s = c.warp.value_or(1.0);
    for (std::size_t r = 0; r < 6; ++r)
      for (std::size_t q = 0; q < 6; ++q) {
        double want = 0.0;
        // Expected layout: the warped base in the upper left, the unscaled internal metric in the
        // lower right, and the cross block with its transpose in the remaining corners.
        if (r < 4 && q < 4) want = s * recipe.base[r + 4 * q];
        else if (r >= 4 && q >= 4) want = recipe.internal.at(r - 4, q - 4);
        else if (c.mixed) want = r < 4 ? c.mixed->at(r, q - 4) : c.mixed->at(q, r - 4);
        EXPECT_DOUBLE_EQ(bm.block.at(r, q), want) << r << "," << q;
      }
    // The mixed part has four rows even in the cases that supply no cross terms.
    EXPECT_EQ(bm.mixed.matrix.rows, 4u);
    EXPECT_FALSE(bm.mixed.learnable);
  }
}

TEST(Manifolds, NamesAndCoordinates) {
  const Manifold base = base_spacetime_manifold();
  EXPECT_EQ(base.name, "Z");
  ASSERT_EQ(base.charts.size(), 1u);
  EXPECT_EQ(base.charts[0].name, "global");
  EXPECT_EQ(base.charts[0].coordinates, (std::vector<std::string>{"t", "x", "y", "z"}));
  const Manifold inner = internal_manifold(3);
  EXPECT_EQ(inner.name, "Z-internal");
  EXPECT_EQ(inner.charts[0].coordinates, (std::vector<std::string>{"z0", "z1", "z2"}));
  EXPECT_EQ(coordinate_count(inner), 3u);
  // A manifold without charts must count as zero coordinates and not read a first chart.
  EXPECT_EQ(coordinate_count(Manifold{"empty", {}}), 0u);
}

// ---------------------------------------------------------------- curvature

TEST(Descriptors, ParseTexts) {
  EXPECT_EQ(SymmetryKind::parse("static_spherical").tag, SymmetryTag::StaticSpherical);
  EXPECT_EQ(SymmetryKind::parse("homogeneous_isotropic").tag, SymmetryTag::HomogeneousIsotropic);
  EXPECT_EQ(SymmetryKind::parse(std::nullopt).text, "unspecified Z-space symmetry");
  EXPECT_EQ(SymmetryKind::parse("").text, "unspecified Z-space symmetry");
  // Matching is case-sensitive, so a different capitalisation ends up as a custom symmetry and not
  // as an error.
  EXPECT_EQ(SymmetryKind::parse("Static_Spherical").tag, SymmetryTag::CustomSymmetry);
  EXPECT_EQ(TopologyKind::parse("r4").tag, TopologyTag::R4);
  EXPECT_EQ(TopologyKind::parse("r3xs1").tag, TopologyTag::R3xS1);
  // An absent topology falls back to R4, while an unknown text such as "torus" is kept as custom.
  EXPECT_EQ(TopologyKind::parse(std::nullopt).tag, TopologyTag::R4);
  EXPECT_EQ(TopologyKind::parse("torus").tag, TopologyTag::CustomTopology);
  EXPECT_EQ(BoundaryKind::parse("asymptotically_flat").tag, BoundaryTag::AsymptoticallyFlat);
  EXPECT_EQ(BoundaryKind::parse("regularity").tag, BoundaryTag::Regularity);
  EXPECT_EQ(BoundaryKind::parse("periodic").tag, BoundaryTag::Periodic);
  const BoundaryKind empty = BoundaryKind::parse("");
  EXPECT_EQ(empty.tag, BoundaryTag::CustomBoundary);
  EXPECT_EQ(empty.text, "");
}

// Computes the summary at one point from the metric, its first derivatives d and its second
// derivatives h. The metric has to be valid, because the result is dereferenced even after a
// failed EXPECT.
CurvatureSummary curvature_of(const Mat4& g, const Rank3& d, const Rank4& h) {
  auto metric = LorentzianMetric::create(g);
  EXPECT_TRUE(metric.has_value());
  return CurvatureSummary::compute(base_spacetime_manifold(), *metric, d, h, SymmetryKind::parse({}),
                                   TopologyKind::parse({}), {});
}

TEST(Curvature, FlatInputsGiveZeros) {
  const CurvatureSummary c = curvature_of(diag4(-1, 1, 1, 1), Rank3{}, Rank4{});
  for (double v : c.christoffel) EXPECT_EQ(v, 0.0);
  for (double v : c.riemann) EXPECT_EQ(v, 0.0);
  for (double v : c.ricci) EXPECT_EQ(v, 0.0);
  for (double v : c.einstein) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(c.scalar_curvature, 0.0);
  EXPECT_EQ(c.kretschmann, 0.0);
  EXPECT_EQ(c.ricci_square, 0.0);
}

TEST(Curvature, QuadraticLapseExample) {
  Rank4 h{};
  h[i4(1, 1, 0, 0)] = 2.0;  // g_tt = -1 + x^2 near x = 0
  auto metric = LorentzianMetric::create(diag4(-1, 1, 1, 1));
  ASSERT_TRUE(metric.has_value());
  // At x = 0 the first derivatives vanish, so only h contributes. The x derivative of Gamma^t_tx
  // is 0.5 * g^tt * 2 = -1, and that of Gamma^x_tt is -0.5 * g^xx * 2 = -1. The index order is
  // derivative, upper, then the two lower indices, in which the symbol is symmetric.
  const Rank4 dg = christoffel_derivatives(*metric, Rank3{}, h);
  EXPECT_DOUBLE_EQ(dg[i4(1, 0, 1, 0)], -1.0);
  EXPECT_DOUBLE_EQ(dg[i4(1, 0, 0, 1)], -1.0);
  EXPECT_DOUBLE_EQ(dg[i4(1, 1, 0, 0)], -1.0);

  const CurvatureSummary c = curvature_of(diag4(-1, 1, 1, 1), Rank3{}, h);
  // The four nonzero components are those with t and x in each pair. Swapping the last two indices
  // flips the sign, as between (0, 1, 1, 0) and (0, 1, 0, 1).
  EXPECT_DOUBLE_EQ(c.riemann[i4(0, 1, 1, 0)], -1.0);
  EXPECT_DOUBLE_EQ(c.riemann[i4(1, 0, 1, 0)], -1.0);
  EXPECT_DOUBLE_EQ(c.riemann[i4(0, 1, 0, 1)], 1.0);
  EXPECT_DOUBLE_EQ(c.riemann[i4(1, 0, 0, 1)], 1.0);
  // R_tt = -1 and R_xx = 1 give the scalar g^tt R_tt + g^xx R_xx = 2. Subtracting half the scalar
  // times the metric cancels both entries and leaves -1 in the yy and zz slots.
  const Rank2 ricci{-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Rank2 einstein{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1};
  EXPECT_EQ(c.ricci, ricci);
  EXPECT_EQ(c.einstein, einstein);
  EXPECT_DOUBLE_EQ(c.scalar_curvature, 2.0);
  // The sum is -1 * 1 + 1 * 1 = 0 because one inverse metric is applied, not two. The Kretschmann
  // value adds the four unit components squared.
  EXPECT_DOUBLE_EQ(c.ricci_square, 0.0);
  EXPECT_DOUBLE_EQ(c.kretschmann, 4.0);
}

TEST(Curvature, ConstantMetricIsLinearInSecondDerivatives) {
  Rank4 h{};
  h[i4(2, 2, 1, 1)] = 0.7;
  // Mixed second derivatives commute, so the (3, 1) and (1, 3) slots must be set to the same
  // value.
  h[i4(3, 1, 0, 0)] = -0.4;
  h[i4(1, 3, 0, 0)] = -0.4;
  Rank4 h2 = h;
  for (double& v : h2) v *= 2.0;
  const CurvatureSummary a = curvature_of(diag4(-1, 1, 1, 1), Rank3{}, h);
  const CurvatureSummary b = curvature_of(diag4(-1, 1, 1, 1), Rank3{}, h2);
  for (double v : a.christoffel) EXPECT_EQ(v, 0.0);
  // With zero first derivatives the terms quadratic in the Christoffel symbols drop out, which
  // leaves the Riemann tensor exactly linear in h.
  for (std::size_t i = 0; i < 256; ++i) EXPECT_DOUBLE_EQ(b.riemann[i], 2.0 * a.riemann[i]);
  EXPECT_NE(a.scalar_curvature, 0.0);
}

TEST(Curvature, ScalingMetricKeepsChristoffelAndScalesScalar) {
  Rank3 d{};
  d[i3(1, 0, 0)] = 0.3;
  d[i3(2, 1, 1)] = -0.2;
  // The yz component is set in both orders, as the metric and its derivatives are symmetric in the
  // last two indices.
  d[i3(0, 2, 3)] = d[i3(0, 3, 2)] = 0.1;
  Rank4 h{};
  h[i4(1, 1, 0, 0)] = 2.0;
  h[i4(2, 2, 3, 3)] = 0.5;
  const double s = 3.0;
  Rank3 ds = d;
  Rank4 hs = h;
  for (double& v : ds) v *= s;
  for (double& v : hs) v *= s;
  const CurvatureSummary a = curvature_of(diag4(-1, 1, 1, 1), d, h);
  // A constant factor s cancels between the inverse metric and the derivatives, so the Christoffel
  // symbols and the Ricci tensor stay the same. The scalar takes one more inverse metric and
  // shrinks by 1/s.
  const CurvatureSummary b = curvature_of(diag4(-s, s, s, s), ds, hs);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_NEAR(b.christoffel[i], a.christoffel[i], 1e-14);
  EXPECT_NEAR(b.scalar_curvature, a.scalar_curvature / s, 1e-12);
  EXPECT_NE(a.scalar_curvature, 0.0);
}

// A NaN input must surface in the result and not be replaced by a plausible zero; replacing
// happens in the reported statistics.
TEST(Curvature, NonFiniteInputsPropagate) {
  Rank4 h{};
  h[i4(1, 1, 0, 0)] = kNaN;
  const CurvatureSummary c = curvature_of(diag4(-1, 1, 1, 1), Rank3{}, h);
  EXPECT_TRUE(std::isnan(c.scalar_curvature));
}

// ---------------------------------------------------------------- reduction

TEST(FieldStatistics, SkipsNonFiniteEntries) {
  const double values[] = {3.0, -4.0, kNaN, std::numeric_limits<double>::infinity()};
  // Only 3 and -4 count: the mean of absolute values is 3.5, the maximum 4 and the norm sqrt(9 +
  // 16) = 5.
  const FieldStatistics st = FieldStatistics::of(values, 4);
  EXPECT_EQ(st.finite, 2u);
  EXPECT_EQ(st.non_finite, 2u);
  EXPECT_DOUBLE_EQ(st.abs_mean, 3.5);
  EXPECT_DOUBLE_EQ(st.abs_max, 4.0);
  EXPECT_DOUBLE_EQ(st.frobenius_norm, 5.0);
  // The last two entries are NaN and infinity, so nothing finite is left to average; the results
  // must be 0, not 0 / 0.
  const FieldStatistics none = FieldStatistics::of(values + 2, 2);
  EXPECT_EQ(none.abs_mean, 0.0);
  EXPECT_EQ(none.abs_max, 0.0);
}

TEST(Reduction, EffectiveMetricNewtonConstantAndGauge) {
  ModelRecipe plain;
  ZRelativityGeometry g0 = make_geometry(plain);
  auto r0 = reduce_dimensions(g0, 6.674e-11, 2.0);
  ASSERT_TRUE(r0.has_value());
  EXPECT_EQ(r0->effective_metric.components, g0.metric.base.components);
  EXPECT_EQ(r0->effective_metric.inverse, g0.metric.base.inverse);
  EXPECT_EQ(r0->effective_metric.signature, g0.metric.base.signature);
  // The Newton constant is divided by the internal volume: 6.674e-11 / 2 = 3.337e-11.
  EXPECT_DOUBLE_EQ(r0->effective_newton_constant, 3.337e-11);
  EXPECT_EQ(r0->gauge_field, DenseMatrix::zeros(4, 2));
  EXPECT_EQ(r0->scalar_moduli.components, plain.internal);

  ModelRecipe warped;
  warped.warp = 4.0;
  auto r1 = reduce_dimensions(make_geometry(warped), 1.0, 1.0);
  ASSERT_TRUE(r1.has_value());
  // The warp of 4 multiplies the whole base metric, time entry included.
  EXPECT_EQ(r1->effective_metric.components, diag4(-4, 4, 4, 4));
}

TEST(Reduction, FailuresAndTheirPrecedence) {
  struct Case {
    const char* name;
    double volume;
    bool break_base;
    bool break_gauge;
    std::string message;
  };
  const std::string volume_text = "internal volume must be positive";
  // The last two rows break two things at once. Both keep a zero volume, so the message shows
  // which check runs first: the metric and the gauge shape are validated before the volume.
  const Case cases[] = {
      {"zero volume", 0.0, false, false, volume_text},
      {"negative volume", -1.0, false, false, volume_text},
      {"nan volume", kNaN, false, false, volume_text},
      {"base beats volume", 0.0, true, false, MetricError::not_lorentzian().message()},
      {"gauge beats volume", 0.0, false, true, MetricError::cross_term_shape(4, 2, 4, 3).message()},
  };
  for (const auto& c : cases) {
    ZRelativityGeometry geo = make_geometry(ModelRecipe{});
    // Overwrites a member after construction, because the create functions would refuse these
    // values and the reduction would not be reached.
    if (c.break_base) geo.metric.base.components = diag4(1, 1, 1, 1);
    if (c.break_gauge) geo.metric.mixed.matrix = DenseMatrix::zeros(4, 3);
    tensor::optest::OpCapture capture;
    auto r = reduce_dimensions(geo, 1.0, c.volume);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(reduction_error_message(r.error()), c.message) << c.name;
    // A failed reduction must leave no trace, neither an operation nor metadata.
    EXPECT_TRUE(capture.ops().empty()) << c.name;
    EXPECT_TRUE(capture.metas().empty()) << c.name;
  }
}

TEST(Reduction, EventsReportShapesAndStatistics) {
  ModelRecipe recipe;
  recipe.internal = diag({2.0, 3.0, 5.0});
  recipe.warp = 2.0;
  // Opened before make_geometry, yet one operation is expected, so building the geometry itself
  // must not emit any.
  tensor::optest::OpCapture capture;
  ASSERT_TRUE(reduce_dimensions(make_geometry(recipe), 1.0, 4.0).has_value());
  auto ops = capture.ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].op, "zrelativity_dimensional_reduction");
  EXPECT_EQ(ops[0].input, (std::vector<std::size_t>{7, 7}));
  EXPECT_EQ(ops[0].output, (std::vector<std::size_t>{7, 7}));
  const tensor::MetaValue m = capture.single_meta();
  EXPECT_EQ(m.size(), 33u);
  EXPECT_EQ(m.find("kind")->as_string(), "qn_core_zrelativity_dimensional_reduction");
  EXPECT_EQ(m.find("internal_dim")->as_uint(), 3u);
  // Four spacetime plus three internal directions make 7, and the 7 x 7 block has 49 finite
  // entries.
  EXPECT_EQ(m.find("total_dim")->as_uint(), 7u);
  EXPECT_DOUBLE_EQ(m.find("warp_scale")->as_float(), 2.0);
  EXPECT_EQ(m.find("block_finite")->as_uint(), 49u);
  EXPECT_DOUBLE_EQ(m.find("gauge_abs_mean")->as_float(), 0.0);
  EXPECT_DOUBLE_EQ(m.find("gauge_frobenius_norm")->as_float(), 0.0);
  // The density is the product 2 * 3 * 5 of the internal diagonal, without a square root. The
  // warped metric has determinant -(2^4) = -16, whose volume element is sqrt(16) = 4.
  EXPECT_DOUBLE_EQ(m.find("internal_volume_density")->as_float(), 30.0);
  EXPECT_DOUBLE_EQ(m.find("effective_metric_determinant")->as_float(), -16.0);
  EXPECT_DOUBLE_EQ(m.find("effective_volume_element")->as_float(), 4.0);
  EXPECT_DOUBLE_EQ(m.find("effective_newton_constant")->as_float(), 0.25);
}

// ---------------------------------------------------------------- model

TEST(Model, FieldPrefactorAndNewtonConstant) {
  struct Case {
    double g, c, volume, newton, kappa;
  };
  const double pi = 3.141592653589793;
  // The prefactor is 8 pi times the effective Newton constant over the fourth power of the speed
  // c. Volume 2 halves the constant and gives 4 pi; with g = 3 and c = 2 the factor is 3 / 16.
  const Case cases[] = {
      {1.0, 1.0, 1.0, 1.0, 25.132741228718345},
      {1.0, 1.0, 2.0, 0.5, 4.0 * pi},
      {3.0, 2.0, 1.0, 3.0, 25.132741228718345 * 3.0 / 16.0},
  };
  for (const auto& c : cases) {
    ModelRecipe recipe;
    recipe.g = c.g;
    recipe.c = c.c;
    recipe.volume = c.volume;
    const ZRelativityModel m = make_model(recipe);
    EXPECT_DOUBLE_EQ(m.effective_newton_constant, c.newton);
    EXPECT_DOUBLE_EQ(m.field_prefactor, c.kappa);
  }
}

TEST(Model, FieldEquationIsEinsteinPlusLambdaBlock) {
  DenseMatrix mixed = DenseMatrix::zeros(4, 2);
  mixed.at(1, 0) = 0.25;
  mixed.at(2, 1) = -0.5;
  for (double lambda : {0.0, 0.5}) {
    ModelRecipe recipe;
    recipe.internal = diag({2.0, 3.0});
    recipe.mixed = mixed;
    recipe.warp = 2.0;
    recipe.h[i4(1, 1, 0, 0)] = 2.0;
    recipe.lambda = lambda;
    const ZRelativityModel m = make_model(recipe);
    const DenseMatrix& f = m.field_equation;
    ASSERT_EQ(f.rows, 6u);
    for (std::size_t r = 0; r < 6; ++r)
      for (std::size_t c = 0; c < 6; ++c) {
        // Outside the spacetime corner the equation is just lambda times the block metric, so the
        // cross terms and the internal part vanish when lambda is 0.
        double want = lambda * m.geometry.metric.block.at(r, c);
        // The Einstein tensor is read as 4 * r + c and the metric as r + 4 * c. Both are
        // symmetric, so the orders agree in value. The metric here is the warped one.
        if (r < 4 && c < 4) want = m.curvature.einstein[4 * r + c] + lambda * m.effective_metric.components[r + 4 * c];
        EXPECT_DOUBLE_EQ(f.at(r, c), want) << lambda << ":" << r << "," << c;
      }
    // A fixed number guards against both sides being zero: the lapse gives -1 in the yy slot, and
    // the warp makes the metric entry 2.
    EXPECT_DOUBLE_EQ(f.at(2, 2), -1.0 + lambda * 2.0);
  }
}

TEST(Model, FlatZeroLambdaFieldEquationIsZeroWithStatistics) {
  tensor::optest::OpCapture capture;
  const ZRelativityModel m = make_model(ModelRecipe{});
  for (double v : m.field_equation.values) EXPECT_EQ(v, 0.0);
  auto ops = capture.ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].op, "zrelativity_dimensional_reduction");
  // The order is part of the check, because assemble runs the reduction first and emits its own
  // event afterwards. metas[1] below relies on that order.
  EXPECT_EQ(ops[1].op, "zrelativity_model_assemble");
  EXPECT_EQ(ops[1].input, (std::vector<std::size_t>{6, 6}));
  auto metas = capture.metas();
  ASSERT_EQ(metas.size(), 2u);
  const tensor::MetaValue& d = metas[1].data;
  EXPECT_EQ(d.size(), 27u);
  EXPECT_EQ(d.find("kind")->as_string(), "qn_core_zrelativity_model_assemble");
  EXPECT_EQ(d.find("lhs_finite")->as_uint(), 36u);
  EXPECT_EQ(d.find("lhs_non_finite")->as_uint(), 0u);
  EXPECT_DOUBLE_EQ(d.find("lhs_abs_mean")->as_float(), 0.0);
  EXPECT_DOUBLE_EQ(d.find("lhs_abs_max")->as_float(), 0.0);
  EXPECT_DOUBLE_EQ(d.find("lhs_frobenius_norm")->as_float(), 0.0);
  EXPECT_EQ(d.find("spacetime_patches")->as_uint(), 1u);
  EXPECT_FALSE(d.find("has_warp")->as_bool());
}

TEST(Model, AssemblyEventReportsTheCurvatureInvariants) {
  ModelRecipe recipe;
  recipe.h[i4(1, 1, 0, 0)] = 2.0;  // the quadratic lapse
  tensor::optest::OpCapture capture;
  const ZRelativityModel m = make_model(recipe);
  auto metas = capture.metas();
  ASSERT_EQ(metas.size(), 2u);
  const tensor::MetaValue& d = metas[1].data;
  EXPECT_DOUBLE_EQ(d.find("base_scalar_curvature")->as_float(), 2.0);
  EXPECT_DOUBLE_EQ(d.find("base_kretschmann")->as_float(), 4.0);
  EXPECT_DOUBLE_EQ(d.find("base_ricci_square")->as_float(), 0.0);
  // The invariants record inside the curvature must agree with the value in the event.
  EXPECT_DOUBLE_EQ(m.curvature.invariants.kretschmann, 4.0);
}

TEST(Model, AssemblyFailureReturnsReductionError) {
  ModelRecipe recipe;
  ZRelativityGeometry geometry = make_geometry(recipe);
  // Evaluated before the next statement moves geometry away, since it still reads the base metric.
  CurvatureSummary curvature = CurvatureSummary::compute(base_spacetime_manifold(), geometry.metric.base, Rank3{},
                                                         Rank4{}, SymmetryKind{}, TopologyKind{}, {});
  auto m = ZRelativityModel::assemble(std::move(geometry), std::move(curvature), 1.0, 1.0, -1.0, 0.0);
  ASSERT_FALSE(m.has_value());
  // The reduction error is a variant; the volume of -1 has to arrive as the volume alternative,
  // not as a metric error.
  EXPECT_TRUE(std::holds_alternative<InternalVolumeError>(m.error()));
}

TEST(Model, DimensionsAndVolumeDensity) {
  struct Case {
    DenseMatrix internal;
    std::size_t total;
    double density;
  };
  // The totals are 4 plus the internal size and the densities are products of the diagonal. Sizes
  // 1 to 5 are chosen so that small and larger determinants are both used.
  const Case cases[] = {
      {diag({2.0, 3.0}), 6, 6.0},
      {diag({1.5}), 5, 1.5},
      {diag({1.0, 2.0, 3.0}), 7, 6.0},
      {diag({1.0, 2.0, 3.0, 4.0, 5.0}), 9, 120.0},
  };
  for (const auto& c : cases) {
    ModelRecipe recipe;
    recipe.internal = c.internal;
    const ZRelativityModel m = make_model(recipe);
    EXPECT_EQ(m.total_dimension(), c.total);
    EXPECT_EQ(m.internal_dimension(), c.total - 4);
    EXPECT_NEAR(m.internal_volume_density(), c.density, 1e-12);
  }
}

// ---------------------------------------------------------------- tensor bundle

std::vector<float> row(const tensor::Tensor& t, std::size_t r) {
  // Copies row r out of the flat data, which holds the rows one after another, so r must be below
  // the row count.
  auto d = t.data();
  return std::vector<float>(d.begin() + static_cast<std::ptrdiff_t>(r * t.cols()),
                            d.begin() + static_cast<std::ptrdiff_t>((r + 1) * t.cols()));
}

TEST(TensorBundle, GaugeRowsAndShapes) {
  DenseMatrix mixed = DenseMatrix::zeros(4, 2);
  mixed.at(0, 0) = 1;
  mixed.at(0, 1) = 2;
  mixed.at(3, 0) = 7;
  mixed.at(3, 1) = 8;
  ModelRecipe recipe;
  recipe.mixed = mixed;
  recipe.internal = diag({2.0, 3.0});
  recipe.warp = 1.5;
  const ZRelativityModel m = make_model(recipe);
  auto b = m.tensor_bundle();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->gauge_field.shape(), (tensor::Shape{4, 2}));
  EXPECT_EQ(row(b->gauge_field, 0), (std::vector<float>{1, 2}));
  EXPECT_EQ(row(b->gauge_field, 3), (std::vector<float>{7, 8}));
  EXPECT_EQ(b->block_metric.shape(), (tensor::Shape{6, 6}));
  // Cross terms sit at (0, 4..5) and mirrored at (4..5, 0); the base block is warped.
  EXPECT_EQ(row(b->block_metric, 0), (std::vector<float>{-1.5f, 0, 0, 0, 1, 2}));
  // The second internal direction: its cross terms 2 and 8 come from column 1 of the mixed block,
  // followed by the internal row (0, 3).
  EXPECT_EQ(row(b->block_metric, 5), (std::vector<float>{2, 0, 0, 8, 0, 3}));
  EXPECT_EQ(row(b->effective_metric, 1), (std::vector<float>{0, 1.5f, 0, 0}));
  EXPECT_EQ(row(b->scalar_moduli, 1), (std::vector<float>{0, 3}));
  ASSERT_TRUE(b->warp.has_value());
  EXPECT_EQ(b->warp->data()[0], 1.5f);
  EXPECT_FLOAT_EQ(b->internal_volume_density, 6.0f);
}

TEST(TensorBundle, CountsAndEventsWithAndWithoutWarp) {
  struct Case {
    std::optional<double> warp;
    std::size_t tensors, values;
  };
  // With one internal dimension the values add up as 25 for the block metric, 25 for the field
  // equation, 16 for the effective metric, 4 for the gauge field and 1 for the moduli, 71 in all.
  // A warp adds one tensor with one value.
  const Case cases[] = {{std::nullopt, 5, 71}, {2.0, 6, 72}};
  for (const auto& c : cases) {
    ModelRecipe recipe;
    recipe.internal = diag({3.0});
    recipe.warp = c.warp;
    const ZRelativityModel m = make_model(recipe);
    // Opened after make_model, so the events of reduction and assembly stay out and a single
    // operation remains.
    tensor::optest::OpCapture capture;
    auto b = m.tensor_bundle();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->warp.has_value(), c.warp.has_value());
    EXPECT_EQ(b->field_equation.shape(), (tensor::Shape{5, 5}));
    EXPECT_EQ(b->scalar_moduli.shape(), (tensor::Shape{1, 1}));
    EXPECT_FLOAT_EQ(b->internal_volume_density, 3.0f);
    auto ops = capture.ops();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].op, "zrelativity_tensor_bundle");
    EXPECT_EQ(ops[0].input, (std::vector<std::size_t>{5, 5}));
    // The output slot of this event carries the number of tensors and the number of values, not a
    // matrix shape.
    EXPECT_EQ(ops[0].output, (std::vector<std::size_t>{c.tensors, c.values}));
    const tensor::MetaValue d = capture.single_meta();
    EXPECT_EQ(d.size(), 26u);
    EXPECT_EQ(d.find("kind")->as_string(), "qn_core_zrelativity_tensor_bundle");
    EXPECT_EQ(d.find("has_warp")->as_bool(), c.warp.has_value());
    EXPECT_EQ(d.find("warp_rows")->as_uint(), c.warp ? 1u : 0u);
    EXPECT_EQ(d.find("warp_cols")->as_uint(), c.warp ? 1u : 0u);
    EXPECT_EQ(d.find("total_values")->as_uint(), c.values);
    EXPECT_EQ(d.find("tensor_count")->as_uint(), c.tensors);
  }
}

TEST(TensorBundle, FieldPrefactorRoundsToF32) {
  const ZRelativityModel m = make_model(ModelRecipe{});
  auto b = m.tensor_bundle();
  ASSERT_TRUE(b.has_value());
  // The double 25.132741228718345 is not representable as a float; the expected number is its
  // nearest float widened back to double.
  EXPECT_EQ(static_cast<double>(b->field_prefactor), 25.132741928100586);
}

// Writes into the copy and then reads the original. The block entry must still be 2 * -1 = -2,
// which holds only if the clone owns its own storage.
TEST(Model, CloneSharesNothing) {
  ModelRecipe recipe;
  recipe.warp = 2.0;
  const ZRelativityModel m = make_model(recipe);
  ZRelativityModel copy = m.clone_for_module();
  copy.geometry.metric.block.at(0, 0) = 42.0;
  copy.field_equation.values.assign(copy.field_equation.values.size(), 7.0);
  EXPECT_DOUBLE_EQ(m.geometry.metric.block.at(0, 0), -2.0);
  EXPECT_DOUBLE_EQ(m.field_equation.values[0], 0.0);
}


// ---------------------------------------------------------------- Weyl invariants

Complex det3(const ComplexMat3& m) {
  // Cofactor expansion along the first row.
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// Minkowski at the point (so the fixed projection is adapted to the metric) with
// first and second derivatives in several slots, mixing electric and magnetic
// Weyl parts.
// `scale` multiplies the metric and both derivative arrays.
CurvatureSummary generic_curvature(double scale = 1.0) {
  const Mat4 g = diag4(-scale, scale, scale, scale);
  Rank3 d{};
  d[i3(0, 1, 1)] = 0.3;
  d[i3(2, 0, 3)] = d[i3(2, 3, 0)] = -0.25;
  d[i3(3, 2, 2)] = 0.15;
  Rank4 h{};
  // Writes a second derivative to its symmetric slots, swapping the two directions and the two
  // metric indices. Where indices coincide, the same slot is simply written again with the same
  // value.
  const auto sym = [&h](int r, int a, int b, int c, double v) {
    h[i4(r, a, b, c)] = h[i4(a, r, b, c)] = h[i4(r, a, c, b)] = h[i4(a, r, c, b)] = v;
  };
  sym(1, 1, 0, 0, 2.0);
  sym(2, 3, 0, 1, 0.7);
  sym(0, 2, 3, 3, -0.4);
  sym(3, 3, 1, 2, 0.55);
  sym(0, 1, 2, 2, 0.35);
  // The derivatives must grow with the metric; scaling g alone would describe a different
  // geometry, not a constant rescaling.
  for (double& v : d) v *= scale;
  for (double& v : h) v *= scale;
  return curvature_of(g, d, h);
}

TEST(WeylInvariants, InvariantsUnderAConstantRescalingOfTheMetric) {
  const double s = 2.5;
  const WeylInvariants a = generic_curvature().invariants;
  const WeylInvariants b = generic_curvature(s).invariants;
  // The lowered Riemann tensor grows like s, and its square is contracted with four inverse
  // metrics, which leaves s^2 / s^4. For s = 2.5 the factor is 0.16.
  const double f = 1.0 / (s * s);
  EXPECT_NEAR(b.scalar_curvature, a.scalar_curvature / s, 1e-12);
  EXPECT_NEAR(b.kretschmann, a.kretschmann * f, 1e-12);
  EXPECT_NEAR(b.weyl_square, a.weyl_square * f, 1e-12);
  EXPECT_NEAR(b.weyl_dual_contraction, a.weyl_dual_contraction * f, 1e-12);
  // One inverse metric only: Ric is unchanged, so the Ricci square scales like R.
  EXPECT_NEAR(b.ricci_square, a.ricci_square / s, 1e-12);
  EXPECT_NE(a.ricci_square, 0.0);
}

TEST(WeylInvariants, FlatShortcutKeepsOnlyTheScalarCurvature) {
  const WeylInvariants flat = curvature_of(diag4(-1, 1, 1, 1), Rank3{}, Rank4{}).invariants;
  // The scalar is handed in and not derived from the zero tensors. Its tiny value must still
  // select the flat path and come back unchanged.
  const WeylInvariants given = WeylInvariants::compute(Rank4{}, *LorentzianMetric::create(diag4(-1, 1, 1, 1)),
                                                       Rank2{}, 5e-13);
  for (const WeylInvariants* w : {&flat, &given}) {
    // Exact comparison, because these members are expected to keep their zero defaults and not to
    // hold rounding residue.
    for (const Complex& z : w->self_dual) EXPECT_EQ(z, Complex{});
    for (const Complex& z : w->anti_self_dual) EXPECT_EQ(z, Complex{});
    for (const Complex& z : w->eigenvalues) EXPECT_EQ(z, Complex{});
    EXPECT_EQ(w->invariant_i, Complex{});
    EXPECT_EQ(w->invariant_j, Complex{});
    EXPECT_EQ(w->discriminant, Complex{});
    for (double v : {w->ricci_square, w->kretschmann, w->weyl_square, w->weyl_dual_contraction,
                     w->weyl_self_dual_squared, w->weyl_anti_self_dual_squared})
      EXPECT_EQ(v, 0.0);
  }
  EXPECT_EQ(flat.scalar_curvature, 0.0);
  EXPECT_EQ(given.scalar_curvature, 5e-13);
}

TEST(WeylInvariants, QuadraticLapseExample) {
  Rank4 h{};
  h[i4(1, 1, 0, 0)] = 2.0;
  const WeylInvariants w = curvature_of(diag4(-1, 1, 1, 1), Rank3{}, h).invariants;
  EXPECT_DOUBLE_EQ(w.scalar_curvature, 2.0);
  EXPECT_DOUBLE_EQ(w.ricci_square, 0.0);
  EXPECT_DOUBLE_EQ(w.kretschmann, 4.0);
  // The Weyl square follows from Kretschmann - 2 * |Ric|^2 + R^2 / 3 = 4 - 4 + 4/3. Here |Ric|^2 =
  // 2 uses two inverse metrics and so differs from ricci_square, which is 0.
  EXPECT_NEAR(w.weyl_square, 4.0 / 3.0, 1e-14);
  EXPECT_NEAR(w.weyl_dual_contraction, 0.0, 1e-14);
  // With a vanishing dual contraction the Weyl square splits evenly into two halves of 2/3.
  EXPECT_NEAR(w.weyl_self_dual_squared, 2.0 / 3.0, 1e-14);
  EXPECT_NEAR(w.weyl_anti_self_dual_squared, 2.0 / 3.0, 1e-14);
  for (const ComplexMat3* q : {&w.self_dual, &w.anti_self_dual})
    for (const Complex& z : *q) EXPECT_NEAR(std::abs(z), 0.0, 1e-15);
  EXPECT_NEAR(std::abs(w.invariant_i), 0.0, 1e-15);
  EXPECT_NEAR(std::abs(w.invariant_j), 0.0, 1e-15);
  EXPECT_NEAR(std::abs(w.discriminant), 0.0, 1e-15);
  // The bound is much looser than the others because three roots meet at zero: an error of 1e-15
  // in the cubic can move them by its cube root, about 1e-5.
  for (const Complex& z : w.eigenvalues) EXPECT_NEAR(std::abs(z), 0.0, 1e-5);
}

TEST(WeylInvariants, SelfDualPartIsConsistentOnAGenericCurvature) {
  const CurvatureSummary c = generic_curvature();
  const WeylInvariants& w = c.invariants;
  // The record's scalars agree with the curvature summary's own.
  EXPECT_DOUBLE_EQ(w.scalar_curvature, c.scalar_curvature);
  EXPECT_NEAR(w.ricci_square, c.ricci_square, 1e-12 * (1.0 + std::fabs(c.ricci_square)));
  EXPECT_NEAR(w.kretschmann, c.kretschmann, 1e-12 * (1.0 + std::fabs(c.kretschmann)));
  // Makes sure that both Weyl contractions are clearly nonzero; otherwise the identities below
  // could hold trivially.
  EXPECT_GT(std::fabs(w.weyl_square), 1e-3);
  EXPECT_GT(std::fabs(w.weyl_dual_contraction), 1e-3);
  EXPECT_DOUBLE_EQ(w.weyl_self_dual_squared, 0.5 * (w.weyl_square + w.weyl_dual_contraction));
  EXPECT_DOUBLE_EQ(w.weyl_anti_self_dual_squared, 0.5 * (w.weyl_square - w.weyl_dual_contraction));
  // The Weyl tensor is traceless, so Q+ is; a real W makes Q- the conjugate of Q+.
  EXPECT_NEAR(std::abs(w.self_dual[0] + w.self_dual[4] + w.self_dual[8]), 0.0, 1e-12);
  for (std::size_t k = 0; k < 9; ++k) {
    EXPECT_NEAR(std::abs(w.anti_self_dual[k] - std::conj(w.self_dual[k])), 0.0, 1e-13) << k;
    // The index swaps row and column, so k = 5 is compared with k = 7. Equality is exact since the
    // matrix is symmetrised.
    EXPECT_EQ(w.self_dual[k], w.self_dual[3 * (k % 3) + k / 3]) << k;  // symmetrised
  }
  // The discriminant I^3 - 27 J^2, recomputed here from the two invariants in the record.
  const Complex disc = w.invariant_i * w.invariant_i * w.invariant_i - 27.0 * w.invariant_j * w.invariant_j;
  EXPECT_NEAR(std::abs(w.discriminant - disc), 0.0, 1e-12 * (1.0 + std::abs(disc)));
  // Each root is an eigenvalue of Q+; they sum to its trace, zero.
  const double scale = 1.0 + std::abs(w.invariant_i);
  Complex sum{};
  for (const Complex& l : w.eigenvalues) {
    // Subtracts the root from the diagonal of a copy of Q+; the determinant then vanishes for a
    // true eigenvalue.
    ComplexMat3 m = w.self_dual;
    m[0] -= l;
    m[4] -= l;
    m[8] -= l;
    EXPECT_NEAR(std::abs(det3(m)), 0.0, 1e-10 * scale * scale) << l;
    sum += l;
  }
  EXPECT_NEAR(std::abs(sum), 0.0, 1e-10 * scale);
  // The roots are sorted by real part, and equal real parts are allowed.
  for (std::size_t k = 0; k + 1 < 3; ++k) EXPECT_LE(w.eigenvalues[k].real(), w.eigenvalues[k + 1].real());
}

// R^e_bcd for a lowered tensor given by its independent entries at a Minkowski point.
Rank4 minkowski_riemann(std::initializer_list<std::pair<std::array<int, 4>, double>> entries) {
  Rank4 low{};
  for (const auto& [ix, v] : entries) {
    const auto [a, b, c, d] = ix;
    // Each entry is also stored with its two index pairs exchanged, and every pair gets both
    // orders with opposite signs, so eight slots are written. When the pairs are equal, as in (0,
    // 1, 0, 1), four slots are written twice with the same values.
    for (const auto& [p, q, r, t] : {std::array<int, 4>{a, b, c, d}, std::array<int, 4>{c, d, a, b}}) {
      low[i4(p, q, r, t)] = v;
      low[i4(q, p, r, t)] = -v;
      low[i4(p, q, t, r)] = -v;
      low[i4(q, p, t, r)] = v;
    }
  }
  // Raising the first index at a Minkowski point changes just the sign of the time slot, because
  // the spatial inverse entries are 1.
  Rank4 up = low;
  for (int b = 0; b < 4; ++b)
    for (int c = 0; c < 4; ++c)
      for (int d = 0; d < 4; ++d) up[i4(0, b, c, d)] = -low[i4(0, b, c, d)];
  return up;
}

TEST(WeylInvariants, BivectorProjectionOfAGivenTensor) {
  // Without Ricci terms C equals the lowered tensor: W(01,01) = 2, W(01,02) = 1,
  // W(12,12) = 1, which project to Q = [[1, 1/2, 0], [1/2, 0, 0], [0, 0, 1/2]].
  const Rank4 riemann = minkowski_riemann({{{0, 1, 0, 1}, 4.0}, {{0, 1, 0, 2}, 2.0}, {{1, 2, 1, 2}, 2.0}});
  auto metric = LorentzianMetric::create(diag4(-1, 1, 1, 1));
  ASSERT_TRUE(metric.has_value());
  const WeylInvariants w = WeylInvariants::compute(riemann, *metric, Rank2{}, 0.0);
  const ComplexMat3 q{Complex(1.0), Complex(0.5), Complex(0.0), Complex(0.5), Complex(0.0),
                      Complex(0.0), Complex(0.0), Complex(0.0), Complex(0.5)};
  for (std::size_t k = 0; k < 9; ++k) {
    EXPECT_NEAR(std::abs(w.self_dual[k] - q[k]), 0.0, 1e-15) << k;
    EXPECT_NEAR(std::abs(w.anti_self_dual[k] - q[k]), 0.0, 1e-15) << k;
  }
  EXPECT_NEAR(std::abs(w.invariant_i - Complex(0.875)), 0.0, 1e-15);
  EXPECT_NEAR(std::abs(w.invariant_j - Complex(-0.3125)), 0.0, 1e-15);
  EXPECT_NEAR(std::abs(w.discriminant - Complex(-1.966796875)), 0.0, 1e-14);
  // With no Ricci tensor and no scalar there is nothing to subtract, so the Weyl and the Riemann
  // squares coincide.
  EXPECT_DOUBLE_EQ(w.weyl_square, w.kretschmann);
  // Two time indices raise with sign +: 4 copies of 4^2, 8 of 2^2, 4 of 2^2.
  EXPECT_DOUBLE_EQ(w.kretschmann, 4.0 * 16.0 + 8.0 * 4.0 + 4.0 * 4.0);
  EXPECT_EQ(w.ricci_square, 0.0);
  // This Q has trace 1.5, so the roots are not its eigenvalues; they are tested against the
  // trace-free cubic that defines them.
  for (const Complex& l : w.eigenvalues)
    EXPECT_NEAR(std::abs(l * l * l - w.invariant_i * l + 2.0 * w.invariant_j), 0.0, 1e-14) << l;
}

// Two invariants and the expected roots of l^3 - i * l + 2 * j = 0, in the order in which they are
// returned.
struct RootCase {
  const char* label;
  Complex i, j;
  std::array<Complex, 3> roots;
};

TEST(WeylInvariants, ClosedFormRootsInAscendingOrder) {
  const double s3 = 1.7320508075688774;
  // The cubics are l^3 - 3l, (l - 1)^2 (l + 2), l^3 - 8 and l^3. The conjugate pair -1 -+ i
  // sqrt(3) shares its real part and is ordered by the imaginary part. The middle root of the
  // first case is zero up to rounding.
  const RootCase cases[] = {
      {"three real roots", {3.0, 0.0}, {0.0, 0.0}, {{{-s3, 0.0}, {-3.6739403974420594e-16, 0.0}, {s3, 0.0}}}},
      {"double root", {3.0, 0.0}, {1.0, 0.0}, {{{-2.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}}}},
      {"one real root", {0.0, 0.0}, {-4.0, 0.0}, {{{-1.0, -s3}, {-1.0, s3}, {2.0, 0.0}}}},
      {"triple zero", {0.0, 0.0}, {0.0, 0.0}, {{{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}}}},
  };
  for (const RootCase& rc : cases) {
    const std::array<Complex, 3> got = self_dual_eigenvalues(rc.i, rc.j);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(got[k].real(), rc.roots[k].real(), 1e-15) << rc.label << " root " << k;
      EXPECT_NEAR(got[k].imag(), rc.roots[k].imag(), 1e-15) << rc.label << " root " << k;
    }
  }
}

TEST(WeylInvariants, ComplexBranchAgreesWithRealBranch) {
  // Imaginary parts this small barely move the roots but make the input complex, so the two ways
  // of solving can be compared.
  const Complex nudges[] = {{0.0, 2e-12}, {0.0, -2e-12}};
  // The pairs have discriminants 27, -432, 282.25 and -242, none of them near zero. A double root
  // would shift by about the square root of the nudge, 1.4e-6, and miss the 1e-9 bound.
  const std::pair<double, double> invariants[] = {{3.0, 0.0}, {0.0, -4.0}, {7.0, 1.5}, {1.0, -3.0}};
  for (const auto& [ir, jr] : invariants) {
    const std::array<Complex, 3> real = self_dual_eigenvalues({ir, 0.0}, {jr, 0.0});
    for (const Complex& nudge : nudges) {
      // The nudge goes into one invariant at a time, so a complex value in either argument is
      // exercised alone.
      for (const bool on_i : {true, false}) {
        const Complex i = on_i ? Complex(ir, 0.0) + nudge : Complex(ir, 0.0);
        const Complex j = on_i ? Complex(jr, 0.0) : Complex(jr, 0.0) + nudge;
        const std::array<Complex, 3> cplx = self_dual_eigenvalues(i, j);
        // A conjugate pair may swap places under the nudge: match each root to its nearest.
        for (std::size_t k = 0; k < 3; ++k) {
          double nearest = std::numeric_limits<double>::infinity();
          for (const Complex& c : cplx) nearest = std::min(nearest, std::abs(c - real[k]));
          EXPECT_NEAR(nearest, 0.0, 1e-9) << ir << " " << jr << " root " << k;
        }
        // The roots solve the cubic in complex arithmetic.
        for (const Complex& l : cplx) EXPECT_NEAR(std::abs(l * l * l - i * l + 2.0 * j), 0.0, 1e-9);
      }
    }
  }
}

TEST(WeylInvariants, RicciSquareUsesOneInverseMetric) {
  auto metric = LorentzianMetric::create(diag4(-2, 1, 1, 1));
  ASSERT_TRUE(metric.has_value());
  Rank2 ricci{};
  ricci[0] = 3.0;  // R_tt
  ricci[1] = 1.0;  // R_tx
  ricci[4] = 1.0;  // R_xt
  ricci[5] = 2.0;  // R_xx
  // g^tt (R_tt^2 + R_tx^2) + g^xx (R_xt^2 + R_xx^2) = -0.5 * 10 + 1 * 5
  EXPECT_DOUBLE_EQ(ricci_square(ricci, *metric), 0.0);
  ricci[5] = 4.0;
  // With R_xx = 4 the spatial part becomes 1 + 16 = 17 while the time part stays -0.5 * 10, so the
  // total is 12.
  EXPECT_DOUBLE_EQ(ricci_square(ricci, *metric), -5.0 + 17.0);
}

TEST(WeylInvariants, RaiseAllIndicesAppliesTheInverseOnEveryAxis) {
  // The diagonal entries all differ, so a skipped axis or one raised with the wrong entry changes
  // the product.
  const Mat4 inv = diag4(-0.5, 2.0, 1.0, 3.0);
  Rank4 t{};
  t[i4(0, 1, 2, 3)] = 1.0;
  t[i4(1, 1, 0, 0)] = 2.0;
  const Rank4 up = raise_all_indices(t, inv);
  EXPECT_DOUBLE_EQ(up[i4(0, 1, 2, 3)], -0.5 * 2.0 * 1.0 * 3.0);
  // Two x and two t axes: 2 * (2 * 2) * (-0.5)^2 = 2; the sign disappears because the time entry
  // is used twice.
  EXPECT_DOUBLE_EQ(up[i4(1, 1, 0, 0)], 2.0 * 2.0 * 2.0 * 0.25);
  double others = 0.0;
  // A diagonal inverse must not mix components, so the remaining 254 slots stay exactly zero.
  for (std::size_t k = 0; k < 256; ++k)
    if (k != i4(0, 1, 2, 3) && k != i4(1, 1, 0, 0)) others += std::fabs(up[k]);
  EXPECT_EQ(others, 0.0);
}

}  // namespace
}  // namespace qn::theory
