/*
 * Tests a store that absorbs labelled, weighted tensors of one shape and returns their weighted
 * mean as the canopy. The topos given at construction sets the saturation and volume limits, which
 * act when a tensor is absorbed; the canopy then reads the stored tensors, weights and running
 * total without consuming them. The cases cover refused input, weights at both ends of the float
 * range, the exact arithmetic for ordinary weights, the cost of growth and the recorded
 * operations.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "pure/biome.h"
#include "tensor/op_capture.h"

namespace qn::pure {
namespace {

using Kind = tensor::TensorError::Kind;
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

OpenCartesianTopos topos(float saturation = 10.0f, size_t volume = 64) {
  return *OpenCartesianTopos::create(-1.0f, 1e-6f, saturation, 8, volume);
}

Tensor make(size_t r, size_t c, std::vector<float> v) { return *Tensor::from_vec(r, c, std::move(v)); }

std::vector<float> values(const Tensor& t) { return {t.data().begin(), t.data().end()}; }

TEST(TensorBiomeCore, RefusedWeightsLeaveTheBiomeAsItWas) {
  TensorBiome biome(topos());
  ASSERT_TRUE(biome.absorb("seed", make(1, 2, {1, 2})).has_value());
  for (float w : {0.0f, -0.0f, -1.0f, kInf, kNaN}) {
    auto r = biome.absorb_weighted("x", make(1, 2, {1, 2}), w);
    ASSERT_FALSE(r.has_value()) << w;
    EXPECT_EQ(r.error().kind(), Kind::NonPositiveWeight);
    EXPECT_EQ(biome.len(), 1u);
    // Still the weight of the seed alone, which also shows that plain absorb uses weight 1.
    EXPECT_EQ(biome.total_weight(), 1.0f);
  }
  // A subnormal weight is still positive, so it is accepted.
  EXPECT_TRUE(biome.absorb_weighted("x", make(1, 2, {1, 2}), 1e-40f).has_value());
  EXPECT_EQ(biome.len(), 2u);
}

TEST(TensorBiomeCore, ShapeVolumeAndSaturationOnAbsorb) {
  // A volume limit of 6 lets the 3 x 2 tensor fit exactly.
  TensorBiome biome(topos(10.0f, 6));
  ASSERT_TRUE(biome.absorb("first", make(3, 2, {1, 2, 3, 4, 5, 6})).has_value());
  auto mismatch = biome.absorb("second", make(2, 3, {1, 2, 3, 4, 5, 6}));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(), "shape mismatch: left=(3, 2), right=(2, 3) cannot be combined");
  auto big = biome.absorb("too_big_label", make(1, 7, std::vector<float>(7, 1)));
  ASSERT_FALSE(big.has_value());
  // The 1 x 7 tensor breaks both the shape and the volume rule; this kind shows that volume is
  // checked first.
  EXPECT_EQ(big.error().kind(), Kind::TensorVolumeExceeded);
  EXPECT_NE(big.error().message().find("too_big_label"), std::string::npos);
  EXPECT_EQ(biome.len(), 1u);

  Tensor caller = make(3, 2, {kNaN, kInf, 1, 2, 3, 40});
  ASSERT_TRUE(biome.absorb("third", caller).has_value());
  // The biome cleans its own copy: the caller's NaN and 40 stay as they were.
  EXPECT_TRUE(std::isnan(caller.data()[0]));
  EXPECT_EQ(caller.data()[5], 40.0f);
  const auto stored = values(biome.shoots().back());
  // NaN and infinity are stored as zero.
  EXPECT_EQ(stored[0], 0.0f);
  EXPECT_EQ(stored[1], 0.0f);
  // For the entry 40 this is 10 * 0.97 = 9.7, so an entry over the limit lands a little below it
  // and is not clamped to 10.
  EXPECT_NEAR(stored[5], 10.0f * (1 - 0.05f * 30.0f / 50.0f), 1e-5f);
}

TEST(TensorBiomeCore, CanopyIsTheSaturatedWeightedMean) {
  TensorBiome biome(topos(10.0f));
  auto empty = biome.canopy();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), Kind::EmptyInput);
  EXPECT_NE(empty.error().message().find("tensor_biome"), std::string::npos);

  ASSERT_TRUE(biome.absorb_weighted("t1", make(2, 2, {1, 2, 3, 4}), 1.0f).has_value());
  ASSERT_TRUE(biome.absorb_weighted("t2", make(2, 2, {5, 6, 7, 8}), 3.0f).has_value());
  for (auto backend : {tensor::TensorBackend::Auto, tensor::TensorBackend::Cpu}) {
    auto c = biome.canopy_with_backend(backend);
    ASSERT_TRUE(c.has_value());
    // The first entry is (1 * 1 + 5 * 3) / 4 = 4. These sums and the factor 1/4 are exact in
    // binary, so exact equality holds.
    EXPECT_EQ(values(*c), (std::vector<float>{4, 5, 6, 7}));
  }
  EXPECT_EQ(biome.len(), 2u);
  EXPECT_EQ(biome.weights(), (std::vector<float>{1, 3}));
  EXPECT_EQ(biome.total_weight(), 4.0f);

  biome.clear();
  EXPECT_TRUE(biome.is_empty());
  // Clearing also forgets the shape, which is why a 1 x 3 tensor is accepted below after the 2 x 2
  // ones.
  EXPECT_FALSE(biome.shape().has_value());
  EXPECT_EQ(biome.total_weight(), 0.0f);
  EXPECT_FALSE(biome.canopy().has_value());
  EXPECT_TRUE(biome.absorb("again", make(1, 3, {1, 2, 3})).has_value());
}

TEST(TensorBiomeCore, CanopyRefusesAnOverflowingTotalWeight) {
  TensorBiome biome(topos(10.0f));
  ASSERT_TRUE(biome.absorb_weighted("a", make(1, 2, {0.5f, 0.25f}), 3e38f).has_value());
  ASSERT_TRUE(biome.absorb_weighted("b", make(1, 2, {0.5f, 0.25f}), 3e38f).has_value());
  // Each weight is finite and accepted, but the float total overflows; only the canopy refuses it,
  // and the stored tensors stay.
  ASSERT_EQ(biome.total_weight(), kInf);
  auto c = biome.canopy();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), Kind::NonPositiveWeight);
  EXPECT_EQ(biome.len(), 2u);
}

// Weights the biome accepts but whose reciprocal total (subnormal weights) or
// weighted sum (weights near the float range) overflows single precision: the
// canopy is still the weighted mean, compared with a double-precision mean of
// the stored weights.
TEST(TensorBiomeCore, CanopyOfExtremeWeightsIsTheWeightedMean) {
  struct Case {
    std::vector<float> weights;
  };
  // For 1e-40 the reciprocal would be 1e40, beyond the float range. For 3e38 the product with -9
  // would overflow. The totals themselves stay finite, unlike in the test above.
  const std::vector<Case> cases = {
      {{1e-40f}}, {{1e-45f}}, {{1e-40f, 3e-40f}}, {{2e-39f, 1e-45f}}, {{1e38f}}, {{3e38f}}, {{1e37f, 2e38f}},
  };
  // Entry i goes with weight i. No value exceeds the saturation of 10, so the expected mean can
  // use these numbers directly.
  const std::vector<std::vector<float>> shoots = {{0.5f, 2.0f, -9.0f}, {3.0f, -4.0f, 10.0f}};
  for (const Case& c : cases) {
    TensorBiome biome(topos(10.0f));
    for (std::size_t i = 0; i < c.weights.size(); ++i) {
      ASSERT_TRUE(biome.absorb_weighted("shoot", make(1, 3, shoots[i]), c.weights[i]).has_value());
    }
    for (auto backend : {tensor::TensorBackend::Auto, tensor::TensorBackend::Cpu}) {
      auto canopy = biome.canopy_with_backend(backend);
      ASSERT_TRUE(canopy.has_value()) << c.weights[0] << ": " << canopy.error().message();
      const auto got = values(*canopy);
      for (std::size_t k = 0; k < 3; ++k) {
        double num = 0.0, den = 0.0;
        for (std::size_t i = 0; i < c.weights.size(); ++i) {
          // Starts from the float weight, so the rounding of tiny values such as 1e-45 is part of
          // the expected mean too.
          num += static_cast<double>(c.weights[i]) * shoots[i][k];
          den += static_cast<double>(c.weights[i]);
        }
        EXPECT_NEAR(got[k], num / den, 1e-5 * 10.0) << c.weights[0] << " entry " << k;
      }
    }
    EXPECT_EQ(biome.len(), c.weights.size());
  }
}

// Ordinary weights keep the plain arithmetic: sum of w·T, then times 1 / total.
TEST(TensorBiomeCore, CanopyOfOrdinaryWeightsKeepsItsArithmetic) {
  TensorBiome biome(topos(10.0f));
  const std::vector<float> a = {0.1f, 0.7f, -3.3f}, b = {1.9f, -0.3f, 7.7f};
  ASSERT_TRUE(biome.absorb_weighted("a", make(1, 3, a), 0.3f).has_value());
  ASSERT_TRUE(biome.absorb_weighted("b", make(1, 3, b), 1.7f).has_value());
  const auto got = values(*biome.canopy());
  const float total = 0.3f + 1.7f;
  for (std::size_t k = 0; k < 3; ++k) {
    // Equality is exact, so the order of additions matters, and so does multiplying by the
    // reciprocal where a division could round differently.
    const float acc = (0.0f + a[k] * 0.3f) + b[k] * 1.7f;
    EXPECT_EQ(got[k], acc * (1.0f / total)) << k;
  }
}

TEST(TensorBiomeCore, ZeroRowShootsAreKept) {
  TensorBiome biome(topos());
  ASSERT_TRUE(biome.absorb("empty_rows", *Tensor::zeros(0, 4)).has_value());
  auto c = biome.canopy();
  ASSERT_TRUE(c.has_value());
  // The canopy keeps the 0 x 4 shape instead of treating a tensor without values as an empty
  // biome.
  EXPECT_EQ(c->rows(), 0u);
  EXPECT_EQ(c->cols(), 4u);
}

TEST(TensorBiomeCore, ManyAbsorbsMoveTheStoredShootsOnlyAFewTimes) {
  // Each move of the stored shoots costs one step per shoot, so a store that
  // moved on every absorb made n absorbs cost n^2 / 2 steps.
  TensorBiome biome(topos());
  const Tensor shoot = make(1, 2, {0.5f, 0.25f});
  const void* shoots_at = nullptr;
  const void* weights_at = nullptr;
  int shoot_moves = 0, weight_moves = 0;
  constexpr int kAbsorbs = 100000;
  for (int i = 0; i < kAbsorbs; ++i) {
    ASSERT_TRUE(biome.absorb("many", shoot).has_value());
    // The start address is null, so the first allocation counts as a move.
    if (biome.shoots().data() != shoots_at) ++shoot_moves;
    if (biome.weights().data() != weights_at) ++weight_moves;
    shoots_at = biome.shoots().data();
    weights_at = biome.weights().data();
  }
  EXPECT_EQ(biome.len(), static_cast<size_t>(kAbsorbs));
  // Doubling reaches 100000 elements in about 18 allocations and growth by 1.5 in about 30, so 40
  // allows either, while growth by a fixed step would exceed it.
  EXPECT_LE(shoot_moves, 40);
  EXPECT_LE(weight_moves, 40);
}

TEST(TensorBiomeCore, EventsOfAbsorbAndCanopy) {
  tensor::optest::OpCapture capture;
  TensorBiome biome(topos(5.0f));
  ASSERT_TRUE(biome.absorb_weighted("labelled", make(2, 3, std::vector<float>(6, 1)), 2.0f).has_value());
  auto ops = capture.ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].op, "tensor_biome_absorb_weighted");
  EXPECT_EQ(ops[0].input, (std::vector<size_t>{2, 3}));
  EXPECT_EQ(ops[0].output, (std::vector<size_t>{1}));
  auto m = capture.single_meta();
  EXPECT_EQ(m.find("kind")->as_string(), "topos_biome_absorb");
  EXPECT_EQ(m.find("label")->as_string(), "labelled");
  EXPECT_EQ(m.find("shoots")->as_uint(), 1u);
  // One stored tensor of 2 * 3 values.
  EXPECT_EQ(m.find("estimated_stored_values")->as_uint(), 6u);
  EXPECT_FLOAT_EQ(m.find("weight")->as_float(), 2.0f);
  EXPECT_FLOAT_EQ(m.find("saturation")->as_float(), 5.0f);

  // Drops the absorb records, so what follows comes from the canopy alone.
  capture.clear();
  ASSERT_TRUE(biome.canopy_with_backend(tensor::TensorBackend::Cpu).has_value());
  bool saw_canopy = false;
  for (const auto& op : capture.ops()) {
    // Computing the canopy may record other operations as well, so they are skipped and not
    // counted.
    if (op.op != "tensor_biome_canopy") continue;
    saw_canopy = true;
    // The number of stored tensors comes first, then the rows and columns.
    EXPECT_EQ(op.input, (std::vector<size_t>{1, 2, 3}));
    EXPECT_EQ(op.output, (std::vector<size_t>{2, 3}));
  }
  EXPECT_TRUE(saw_canopy);
  const auto metas = capture.metas();
  ASSERT_FALSE(metas.empty());
  EXPECT_EQ(metas.back().op, "tensor_biome_canopy");
  EXPECT_EQ(metas.back().data.find("requested_backend")->as_string(), "cpu");
  EXPECT_EQ(metas.back().data.find("weights")->as_uint(), 1u);

  capture.clear();
  EXPECT_FALSE(biome.absorb_weighted("labelled", make(2, 3, std::vector<float>(6, 1)), 0.0f).has_value());
  // A refused weight leaves no operation record.
  EXPECT_TRUE(capture.ops().empty());
}

}  // namespace
}  // namespace qn::pure
