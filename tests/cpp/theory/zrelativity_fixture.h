// Builds Z-relativity models for tests in the driver's calling order.
#pragma once

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "theory/zrelativity.h"

namespace qn::theory::zrtest {

// Offsets 0, 5, 10 and 15 are the diagonal of a flat 4 x 4 array in either storage order.
inline Mat4 diag4(double a, double b, double c, double d) {
  Mat4 m{};
  m[0] = a;
  m[5] = b;
  m[10] = c;
  m[15] = d;
  return m;
}

inline DenseMatrix diag(const std::vector<double>& v) {
  DenseMatrix m = DenseMatrix::zeros(v.size(), v.size());
  for (std::size_t i = 0; i < v.size(); ++i) m.at(i, i) = v[i];
  return m;
}

// The defaults describe flat Minkowski space with a two-dimensional identity internal metric,
// hence a 6 x 6 block. A test overrides just the fields it is about.
struct ModelRecipe {
  Mat4 base = diag4(-1, 1, 1, 1);
  DenseMatrix internal = diag({1.0, 1.0});
  std::optional<DenseMatrix> mixed;
  std::optional<double> warp;
  bool learnable_mixed = false;
  bool learnable_internal = false;
  bool learnable_warp = false;
  Rank3 d{};
  Rank4 h{};
  double g = 1.0, c = 1.0, volume = 1.0, lambda = 0.0;
};

// Uses EXPECT because ASSERT needs a void function. The results are dereferenced right after, so a
// recipe must hold valid metrics.
inline ZRelativityGeometry make_geometry(const ModelRecipe& s) {
  auto base = LorentzianMetric::create(s.base);
  EXPECT_TRUE(base.has_value());
  auto internal = InternalMetric::create(s.internal);
  EXPECT_TRUE(internal.has_value());
  internal->learnable = s.learnable_internal;
  std::optional<MixedBlock> mixed;
  if (s.mixed) {
    auto m = MixedBlock::create(*s.mixed, s.internal.rows);
    EXPECT_TRUE(m.has_value());
    mixed = *m;
  }
  std::optional<WarpFactor> warp;
  if (s.warp) warp = WarpFactor{*s.warp, s.learnable_warp};
  BlockMetric block = BlockMetric::assemble(*base, *internal, mixed, warp);
  // Set on the assembled block, which has a mixed part even when the recipe gives none.
  block.mixed.learnable = s.learnable_mixed;
  return ZRelativityGeometry{base_spacetime_manifold(), internal_manifold(s.internal.rows), std::move(block)};
}

inline ZRelativityModel make_model(const ModelRecipe& s) {
  ZRelativityGeometry geometry = make_geometry(s);
  // The curvature reads the base metric out of geometry, so it must be computed before geometry is
  // moved into assemble.
  CurvatureSummary curvature =
      CurvatureSummary::compute(base_spacetime_manifold(), geometry.metric.base, s.d, s.h, SymmetryKind::parse({}),
                                TopologyKind::parse({}), {});
  auto model = ZRelativityModel::assemble(std::move(geometry), std::move(curvature), s.g, s.c, s.volume, s.lambda);
  EXPECT_TRUE(model.has_value());
  return std::move(*model);
}

}  // namespace qn::theory::zrtest
