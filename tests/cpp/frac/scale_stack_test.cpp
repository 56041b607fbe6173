/*
 * Checks the scale stack, which measures for each scale what fraction of grid cells sees a spread
 * above a threshold within a ball around the cell. Small fields with countable answers go in as
 * scalars or as embedding vectors, and the resulting samples feed the checks on persistence,
 * moments, break scales and boundary dimension. The array, index iterator and mask helpers are
 * tested first. The last test fixes the order of argument checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "frac/ndarray.h"
#include "frac/scale_stack.h"

namespace qn::frac {
namespace {

// Callers must pass as many values as the shape's product. ASSERT_TRUE only works in functions
// returning void, so this helper uses EXPECT_TRUE.
NdArray array(std::vector<std::size_t> shape, std::vector<float> data) {
  auto a = NdArray::from_shape_vec(std::move(shape), std::move(data));
  EXPECT_TRUE(a.has_value());
  return *a;
}

ScaleStack scalar(std::vector<std::size_t> shape, std::vector<float> data, std::vector<double> scales, float thr) {
  auto s = ScaleStack::from_scalar_field(array(std::move(shape), std::move(data)), scales, thr);
  EXPECT_TRUE(s.has_value());
  return *s;
}

// Drops the scales and keeps the measured fractions in sample order, so a test can compare a whole
// stack with one list.
std::vector<double> values(const ScaleStack& s) {
  std::vector<double> v;
  for (const ScaleSample& x : s.samples()) v.push_back(x.value);
  return v;
}

TEST(NdArrayHelpers, ShapeStridesLookupIterationAndMask) {
  const NdArray a = array({2, 3}, {0, 1, 2, 3, 4, 5});
  EXPECT_EQ(a.strides(), (std::vector<std::size_t>{3, 1}));
  const std::size_t idx[] = {1, 2};
  // Row-major lookup: 1 * 3 + 2 * 1 = 5, and the data holds its own offsets.
  EXPECT_EQ(a.at(idx), 5.0f);
  EXPECT_FALSE(NdArray::from_shape_vec({2, 2}, {1, 2, 3}).has_value());
  // A shape without axes has an empty product of 1, so it needs exactly one value; zero values are
  // refused.
  EXPECT_TRUE(NdArray::from_shape_vec({}, {7}).has_value());
  EXPECT_FALSE(NdArray::from_shape_vec({}, {}).has_value());

  std::vector<std::vector<std::size_t>> seen;
  // The last axis moves fastest, matching the row-major strides.
  for (MultiIndexIter it({2, 2}); !it.done(); it.next()) seen.emplace_back(it.index().begin(), it.index().end());
  EXPECT_EQ(seen, (std::vector<std::vector<std::size_t>>{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
  std::size_t count = 0;
  // An axis of length zero means no indices at all, while the empty shape below yields one empty
  // index. The count carries over, so it ends at 1.
  for (MultiIndexIter it({3, 0}); !it.done(); it.next()) ++count;
  EXPECT_EQ(count, 0u);
  for (MultiIndexIter it({}); !it.done(); it.next()) ++count;
  EXPECT_EQ(count, 1u);

  const std::size_t shape[] = {2, 3};
  ByteMask m(shape);
  EXPECT_EQ(m.size(), 6u);
  EXPECT_EQ(m.sum(), 0u);
  m.set(1, 1);
  m.set(4, 1);
  EXPECT_EQ(m.sum(), 2u);
}

TEST(ScaleStack, StepFieldAndItsMeasures) {
  // The step lies between cells 2 and 3. Radius 1 reaches it from 2 of 6 cells, radius 2 from 4
  // and radius 3 from 6, which gives 1/3, 2/3 and 1.
  const ScaleStack s = scalar({6}, {0, 0, 0, 1, 1, 1}, {1, 2, 3}, 0.5f);
  EXPECT_EQ(s.mode().kind, ScaleStackMode::Kind::Scalar);
  EXPECT_EQ(s.threshold(), 0.5f);
  const std::vector<double> v = values(s);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_DOUBLE_EQ(v[0], 1.0 / 3);
  EXPECT_DOUBLE_EQ(v[1], 2.0 / 3);
  EXPECT_DOUBLE_EQ(v[2], 1.0);
  const std::vector<PersistenceStep> steps = s.persistence();
  ASSERT_EQ(steps.size(), 3u);
  // Each row holds previous scale, scale and rise. The first interval starts at scale 0, so the
  // first value counts as a rise from nothing.
  const double expect_steps[3][3] = {{0, 1, 1.0 / 3}, {1, 2, 1.0 / 3}, {2, 3, 1.0 / 3}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(steps[i].previous_scale, expect_steps[i][0]);
    EXPECT_DOUBLE_EQ(steps[i].scale, expect_steps[i][1]);
    EXPECT_NEAR(steps[i].rise, expect_steps[i][2], 1e-15);
  }
  EXPECT_DOUBLE_EQ(*s.interface_density(), 1.0 / 3);
  // A moment sums each rise times a power of its interval's midpoint: (0.5 + 1.5 + 2.5) / 3 = 1.5.
  EXPECT_NEAR(s.moment(1), 1.5, 1e-12);
  // (0.5^0 + 1.5^0 + 2.5^0) / 3 and the reciprocal powers.
  EXPECT_NEAR(s.moment(0), 1.0, 1e-12);
  EXPECT_NEAR(s.moment(-1), (2.0 + 1.0 / 1.5 + 1.0 / 2.5) / 3.0, 1e-12);
  // The answer is the first stored scale whose value reaches the level, without interpolation: 1/3
  // falls short of 0.5 and 2/3 passes it. Levels outside 0 to 1 and NaN give no scale.
  EXPECT_EQ(*s.coherence_break_scale(0.5), 2.0);
  EXPECT_NEAR(*s.boundary_dimension(1.0, 10), 0.0, 1e-12);
  EXPECT_FALSE(s.coherence_break_scale(1.5).has_value());
  EXPECT_FALSE(s.coherence_break_scale(-0.1).has_value());
  EXPECT_FALSE(s.coherence_break_scale(std::nan("")).has_value());
  const std::vector<double> levels = {0.0, 0.5, 2.0};
  // The profile keeps one entry per level in the order given, with an empty entry where no scale
  // qualifies.
  const std::vector<std::optional<double>> profile = s.coherence_profile(levels);
  EXPECT_EQ(profile, (std::vector<std::optional<double>>{1.0, 2.0, std::nullopt}));
  EXPECT_FALSE(s.boundary_dimension(1.0, 1).has_value());
}

TEST(ScaleStack, TwoDimensionalBlockUsesEuclideanBalls) {
  std::vector<float> field(16, 0.0f);
  for (std::size_t r : {2u, 3u}) {
    for (std::size_t c : {2u, 3u}) field[r * 4 + c] = 1.0f;
  }
  const ScaleStack s = scalar({4, 4}, field, {1, 2}, 0.5f);
  // At radius 1, four zeros touch the block and three of its cells touch a zero; corner cell (3,3)
  // does not. That makes 7, where a square neighbourhood would also count (1,1). At radius 2 only
  // (0,0), (0,1) and (1,0) stay out of reach, leaving 13.
  EXPECT_EQ(values(s), (std::vector<double>{7.0 / 16, 13.0 / 16}));
  // Scale 1.5 uses radius 2 and scale 0.2 radius 1.
  const ScaleStack fractional = scalar({4, 4}, field, {0.2, 1.5}, 0.5f);
  EXPECT_EQ(values(fractional), (std::vector<double>{7.0 / 16, 13.0 / 16}));
}

TEST(ScaleStack, ConstantFieldAndThresholdZero) {
  const ScaleStack flat = scalar({3, 3}, std::vector<float>(9, 2.0f), {1, 2}, 0.0f);
  // The comparison with the threshold is strict, so a spread of 0 does not exceed a threshold of
  // 0. With no rises, there are no persistence steps and no interface density.
  EXPECT_EQ(values(flat), (std::vector<double>{0.0, 0.0}));
  EXPECT_TRUE(flat.persistence().empty());
  EXPECT_FALSE(flat.interface_density().has_value());
  const double m = flat.moment(1);
  EXPECT_EQ(m, 0.0);
  // An empty sum comes out as negative zero. Equality treats both zeros alike, so the sign needs
  // its own check.
  EXPECT_TRUE(std::signbit(m));
  // Level 0 is already reached by a value of 0, hence the first scale.
  EXPECT_EQ(*flat.coherence_break_scale(0.0), 1.0);
  EXPECT_FALSE(flat.coherence_break_scale(0.5).has_value());

  // Threshold 0 marks a cell as soon as two different values meet.
  const ScaleStack tiny = scalar({4}, {0.0f, 0.0f, 0.0f, 1e-6f}, {1}, 0.0f);
  EXPECT_EQ(values(tiny), (std::vector<double>{0.5}));
}

TEST(ScaleStack, RunningMaximumAndNaNValues) {
  // NaN neighbours change neither the minimum nor the maximum.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const ScaleStack s = scalar({3}, {nan, 0.0f, nan}, {1, 5}, 0.0f);
  EXPECT_EQ(values(s), (std::vector<double>{0.0, 0.0}));
  // The spike is visible from cells 1 to 3 at radius 1. Scale 1e30 is beyond the range of a 64-bit
  // index, so the radius has to be bounded before it becomes an integer; it then covers the whole
  // field.
  const ScaleStack big = scalar({5}, {0, 0, 9, 0, 0}, {1, 1e30}, 1.0f);
  EXPECT_EQ(values(big), (std::vector<double>{3.0 / 5, 1.0}));
}

TEST(ScaleStack, GridCornerCases) {
  EXPECT_EQ(values(scalar({}, {5.0f}, {1.0}, 0.0f)), (std::vector<double>{0.0}));
  // A grid without cells reports 0 instead of dividing zero by zero.
  EXPECT_EQ(values(scalar({0, 3}, {}, {1.0, 2.0}, 0.0f)), (std::vector<double>{0.0, 0.0}));
  // Taking away the only axis as features leaves a single cell with no neighbour to differ from.
  auto only_features = ScaleStack::from_semantic_field(array({3}, {1, 2, 3}), std::vector<double>{1.0}, 0,
                                                       SemanticMetric::Euclidean, 0.0f);
  ASSERT_TRUE(only_features);
  EXPECT_EQ(values(*only_features), (std::vector<double>{0.0}));
}

TEST(ScaleStack, SemanticEmbeddings) {
  for (SemanticMetric metric : {SemanticMetric::Euclidean, SemanticMetric::Cosine}) {
    // The embeddings are (1,0), (1,0) and (0,1). The last two cells differ by the square root of 2
    // in Euclidean distance and by 1 in cosine distance, both above 0.5, so 2 of 3 cells count.
    auto s = ScaleStack::from_semantic_field(array({3, 2}, {1, 0, 1, 0, 0, 1}), std::vector<double>{1.0}, 1, metric,
                                             0.5f);
    ASSERT_TRUE(s);
    EXPECT_EQ(values(*s), (std::vector<double>{2.0 / 3}));
    EXPECT_EQ(s->mode().kind, ScaleStackMode::Kind::Semantic);
    EXPECT_EQ(s->mode().metric, metric);
    EXPECT_EQ(s->mode().feature_axis, 1u);
  }
  // Feature axis first: the same embeddings stored transposed.
  auto t = ScaleStack::from_semantic_field(array({2, 3}, {1, 1, 0, 0, 0, 1}), std::vector<double>{1.0}, 0,
                                           SemanticMetric::Euclidean, 0.5f);
  ASSERT_TRUE(t);
  EXPECT_EQ(values(*t), (std::vector<double>{2.0 / 3}));
  // Cosine against an all-zero vector is distance 0.
  auto zero = ScaleStack::from_semantic_field(array({2, 2}, {0, 0, 1, 0}), std::vector<double>{1.0}, 1,
                                              SemanticMetric::Cosine, 0.0f);
  ASSERT_TRUE(zero);
  EXPECT_EQ(values(*zero), (std::vector<double>{0.0}));
  auto euclid = ScaleStack::from_semantic_field(array({2, 2}, {0, 0, 1, 0}), std::vector<double>{1.0}, 1,
                                                SemanticMetric::Euclidean, 0.0f);
  // The same pair is 1 apart in Euclidean distance, so both cells count where cosine found none.
  EXPECT_EQ(values(*euclid), (std::vector<double>{1.0}));
}

TEST(ScaleStack, ValidationOrder) {
  struct Case {
    const char* name;
    std::vector<double> scales;
    float threshold;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no scales first", {}, -1.0f, "scale stack requires at least one scale"},
      {"threshold before scales", {2, 1}, -1.0f, "threshold must be non-negative"},
      {"zero scale", {0, 1}, 0.0f, "scales must be strictly increasing and positive"},
      {"repeated", {1, 1}, 0.0f, "scales must be strictly increasing and positive"},
      {"negative", {-1}, 0.0f, "scales must be strictly increasing and positive"},
      {"decreasing", {2, 1}, 0.0f, "scales must be strictly increasing and positive"},
      {"nan", {1, std::nan("")}, 0.0f, "scales must be strictly increasing and positive"},
  };
  for (const Case& c : cases) {
    auto s = ScaleStack::from_scalar_field(array({2}, {0, 1}), c.scales, c.threshold);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.message) << c.name;
    // Axis 5 is out of bounds for this array, yet the scale and threshold messages are expected:
    // those checks come before the one on the feature axis.
    auto sem = ScaleStack::from_semantic_field(array({2, 1}, {0, 1}), c.scales, 5, SemanticMetric::Cosine,
                                               c.threshold);
    ASSERT_FALSE(sem) << c.name;
    EXPECT_EQ(sem.error().message(), c.message) << c.name;
  }
  // Negative zero is not below zero, so it passes as a threshold.
  EXPECT_TRUE(ScaleStack::from_scalar_field(array({2}, {0, 1}), std::vector<double>{1.0}, -0.0f));
  const std::vector<double> one = {1.0};
  EXPECT_EQ(ScaleStack::from_semantic_field(array({2, 2}, {0, 1, 1, 0}), one, 2, SemanticMetric::Cosine, 0.0f)
                .error()
                .message(),
            "feature axis 2 out of bounds for field with 2 axes");
  // The axis itself exists here but has length 0, which is reported separately from an axis out of
  // bounds.
  EXPECT_EQ(ScaleStack::from_semantic_field(array({3, 0}, {}), one, 1, SemanticMetric::Cosine, 0.0f).error().message(),
            "semantic fields require a non-empty feature axis");
}

}  // namespace
}  // namespace qn::frac
