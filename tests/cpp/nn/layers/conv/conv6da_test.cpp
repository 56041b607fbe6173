#include "nn/layers/conv/conv6da.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "tensor/random.h"
#include "theory/lattice_math.h"

namespace qn::nn {
namespace {

using tensor::Shape;
using tensor::Tensor;
using tensor::TensorError;

Tensor t(std::size_t r, std::size_t c, std::vector<float> v) { return Tensor::from_vec(r, c, std::move(v)).value(); }
Tensor rnd(std::size_t r, std::size_t c, std::uint64_t seed) { return tensor::randn(r, c, 0.0f, 1.0f, seed).value(); }
std::vector<float> values(const Tensor& x) { return {x.data().begin(), x.data().end()}; }

const float kCorrection = static_cast<float>(theory::ramanujan_pi(6) - std::numbers::pi);
constexpr double kDensity = 0.0019295743094039225;

ZConv6DA make(std::size_t c, std::size_t o, ZConv6DA::Grid grid, double leech_weight = 1.0, std::size_t rank = 24,
              std::vector<NeighborOffset> offsets = standard_neighbor_offsets()) {
  return ZConv6DA::create("vox", c, o, grid, leech_weight, rank, std::move(offsets)).value();
}

TEST(ZConv6DA, ConstructionErrorsAndStartingValues) {
  for (ZConv6DA::Grid g : {ZConv6DA::Grid{0, 2, 2}, {2, 0, 2}, {2, 2, 0}}) {
    EXPECT_EQ(ZConv6DA::create("v", 1, 1, g, 1.0, 24, standard_neighbor_offsets()).error(),
              TensorError::invalid_dimensions(1, 0));
  }
  EXPECT_EQ(ZConv6DA::create("v", 0, 1, {2, 2, 2}, 1.0, 24, standard_neighbor_offsets()).error(),
            TensorError::invalid_dimensions(1, 0));
  EXPECT_EQ(ZConv6DA::create("v", 1, 1, {2, 2, 2}, 1.0, 24, {}).error(), TensorError::empty_input("conv6da_neighbors"));
  const ZConv6DA layer = make(2, 3, {2, 2, 2});
  EXPECT_EQ(layer.weight().value().shape(), (Shape{3, 14}));
  EXPECT_EQ(layer.weight().value().data()[0], 0.01f);
  EXPECT_NEAR(layer.weight().value().data()[1], 0.0131f, 1e-8f);
  EXPECT_EQ(values(layer.bias().value()), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(layer.state_dict()->size(), 2u);
}

TEST(ZConv6DA, NeighbourTableCountsValidNeighbours) {
  struct Case {
    ZConv6DA::Grid grid;
    std::size_t voxel;
    std::size_t valid;
  };
  const Case cases[] = {
      {{2, 2, 2}, 0, 4},   // a corner: itself and three
      {{3, 3, 3}, 13, 7},  // the centre
      {{3, 3, 3}, 4, 6},   // the middle of a face
      {{1, 1, 1}, 0, 1},
  };
  for (const Case& c : cases) {
    const ZConv6DA layer = make(1, 1, c.grid);
    std::size_t valid = 0;
    for (std::size_t k = 0; k < 7; ++k) valid += layer.neighbor_table()[c.voxel * 7 + k] >= 0;
    EXPECT_EQ(valid, c.valid) << c.voxel;
  }
  // The first listed neighbour of voxel 0 is itself, the second (dz = +1) the voxel one plane down.
  const ZConv6DA layer = make(1, 1, {2, 3, 4});
  EXPECT_EQ(layer.neighbor_table()[0], 0);
  EXPECT_EQ(layer.neighbor_table()[1], 12);
  EXPECT_EQ(layer.neighbor_table()[2], -1);
  // Offsets at the ends of the i64 range never wrap into the grid.
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  const ZConv6DA far = make(1, 1, {2, 2, 2}, 1.0, 24, {{lo, 0, 0}, {hi, 0, 0}, {0, lo + 1, hi}});
  for (std::int64_t entry : far.neighbor_table()) EXPECT_EQ(entry, -1);
}

TEST(ZConv6DA, SingleTapOutputsFollowTheFormula) {
  struct Case {
    double leech_weight;
    std::size_t rank;
  };
  for (const Case& c : {Case{1.0, 24}, Case{2.5, 0}, Case{0.0, 24}, Case{-3.0, 24}}) {
    SCOPED_TRACE(c.leech_weight);
    ZConv6DA layer = make(1, 1, {1, 2, 2}, c.leech_weight, c.rank, {{0, 0, 0}});
    ASSERT_TRUE(layer.load_state_dict({{"vox::weight", t(1, 1, {0.5f})}, {"vox::bias", t(1, 1, {0.25f})}}));
    const std::vector<float> x = {2.0f, -1.0f, 0.0f, 4.0f};
    const Tensor y = layer.forward(t(1, 4, x)).value();
    const double w = std::max(c.leech_weight, 0.0);
    for (std::size_t v = 0; v < 4; ++v) {
      const double e = w * kDensity * std::sqrt(double(std::max<std::size_t>(c.rank, 1))) * std::fabs(x[v]);
      EXPECT_NEAR(y.data()[v], 0.25 + static_cast<float>(e) + kCorrection + 0.5 * x[v], 1e-6) << v;
    }
  }
}

TEST(ZConv6DA, ZeroInputGivesBiasPlusTheCorrection) {
  ZConv6DA layer = make(2, 3, {2, 2, 2});
  ASSERT_TRUE(layer.load_state_dict({{"vox::weight", layer.weight().value()}, {"vox::bias", t(1, 3, {1, 2, 3})}}));
  const Tensor zero = *Tensor::zeros(2, 16);
  const Tensor y = layer.forward(zero).value();
  for (std::size_t b = 0; b < 2; ++b)
    for (std::size_t o = 0; o < 3; ++o)
      for (std::size_t v = 0; v < 8; ++v) EXPECT_EQ(y.data()[b * 24 + o * 8 + v], float(o + 1) + kCorrection);
  // With S = 0 there is no enrichment gradient: dX is exactly the weight term.
  ZConv6DA plain = make(2, 3, {2, 2, 2}, 0.0);
  const Tensor g = rnd(2, 24, 3);
  EXPECT_EQ(values(layer.backward(zero, g).value()), values(plain.backward(zero, g).value()));
}

// Sum of G * forward(x), in double.
double loss(const ZConv6DA& layer, const Tensor& x, const Tensor& g) {
  const Tensor y = layer.forward(x).value();
  double s = 0.0;
  for (std::size_t i = 0; i < y.data().size(); ++i) s += double(y.data()[i]) * g.data()[i];
  return s;
}

TEST(ZConv6DA, BackwardMatchesFiniteDifferences) {
  ZConv6DA layer = make(2, 2, {2, 2, 3}, 40.0);  // a large Leech weight makes the enrichment term visible
  const Tensor w = rnd(2, 14, 7);
  ASSERT_TRUE(layer.load_state_dict({{"vox::weight", w}, {"vox::bias", t(1, 2, {0.1f, -0.2f})}}));
  const Tensor x = rnd(2, 24, 8);
  const Tensor g = rnd(2, 24, 9);
  const Tensor dx = layer.backward(x, g).value();
  const double h = 1e-2;
  for (std::size_t i = 0; i < 48; ++i) {
    std::vector<float> plus = values(x), minus = values(x);
    plus[i] += float(h);
    minus[i] -= float(h);
    const double numeric = (loss(layer, t(2, 24, plus), g) - loss(layer, t(2, 24, minus), g)) / (2 * h);
    EXPECT_NEAR(dx.data()[i], numeric, 2e-3 * std::max(1.0, std::fabs(numeric))) << i;
  }
  // dW and db are batch means: the loss over the batch divided by 2.
  const Tensor dw = *layer.weight().gradient();
  for (std::size_t i = 0; i < 28; ++i) {
    std::vector<float> plus = values(w), minus = values(w);
    plus[i] += float(h);
    minus[i] -= float(h);
    ZConv6DA p = layer, m = layer;
    ASSERT_TRUE(p.load_state_dict({{"vox::weight", t(2, 14, plus)}, {"vox::bias", layer.bias().value()}}));
    ASSERT_TRUE(m.load_state_dict({{"vox::weight", t(2, 14, minus)}, {"vox::bias", layer.bias().value()}}));
    const double numeric = (loss(p, x, g) - loss(m, x, g)) / (2 * h) / 2.0;
    EXPECT_NEAR(dw.data()[i], numeric, 2e-3 * std::max(1.0, std::fabs(numeric))) << i;
  }
  const Tensor db = *layer.bias().gradient();
  for (std::size_t o = 0; o < 2; ++o) {
    double sum = 0.0;
    for (std::size_t b = 0; b < 2; ++b)
      for (std::size_t v = 0; v < 12; ++v) sum += g.data()[b * 24 + o * 12 + v];
    EXPECT_NEAR(db.data()[o], sum / 2.0, 1e-5);
  }
}

// A patch norm so small (or an output gradient so large) that sigma * coef /
// norm passes the f32 range still gives the enrichment terms patch * sigma *
// coef / norm, each at most |sigma| * coef: finite, never inf or 0 * inf.
TEST(ZConv6DA, EnrichmentGradientStaysFiniteForTinyPatchNorms) {
  struct Case {
    const char* what;
    float value;     // of the one non-zero input (voxel 0 of a 1 x 1 x 2 grid)
    float gradient;  // every output gradient value
  };
  const Case cases[] = {
      {"denormal input", 1e-45f, 1.0f},
      {"tiny normal input", 2e-38f, 1.0f},
      {"large gradient", 1e-4f, 1e37f},
  };
  const double coef = 40.0 * kDensity * std::sqrt(24.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZConv6DA layer = make(1, 1, {1, 1, 2}, 40.0, 24, {{0, 0, 0}, {0, 0, 1}});
    ASSERT_TRUE(layer.load_state_dict({{"vox::weight", t(1, 2, {0.0f, 0.0f})}, {"vox::bias", t(1, 1, {0.0f})}}));
    const Tensor dx = layer.backward(t(1, 2, {c.value, 0.0f}), t(1, 2, {c.gradient, c.gradient})).value();
    // Voxel 0's patch is (x0, 0) and voxel 1's is (0, <outside>): only voxel 0
    // has a norm, |x0|, and it sends sigma * coef * sign(x0) back to x0 and 0 to x1.
    const float want = static_cast<float>(static_cast<double>(c.gradient) * coef);
    EXPECT_FLOAT_EQ(dx.data()[0], want);
    EXPECT_EQ(dx.data()[1], 0.0f);
  }
}

TEST(ZConv6DA, ShapeErrorsAndEmptyBatch) {
  ZConv6DA layer = make(2, 3, {2, 2, 2});
  EXPECT_EQ(layer.forward(*Tensor::zeros(1, 15)).error(), TensorError::shape_mismatch({1, 15}, {1, 16}));
  EXPECT_EQ(layer.backward(*Tensor::zeros(1, 15), *Tensor::zeros(1, 24)).error(),
            TensorError::shape_mismatch({1, 15}, {1, 16}));
  EXPECT_EQ(layer.backward(*Tensor::zeros(2, 16), *Tensor::zeros(1, 24)).error(),
            TensorError::shape_mismatch({1, 24}, {2, 24}));
  EXPECT_EQ(layer.backward(*Tensor::zeros(2, 16), *Tensor::zeros(2, 23)).error(),
            TensorError::shape_mismatch({2, 23}, {2, 24}));
  auto dx = layer.backward(*Tensor::zeros(0, 16), *Tensor::zeros(0, 24));
  ASSERT_TRUE(dx.has_value());
  EXPECT_EQ(dx->shape(), (Shape{0, 16}));
  EXPECT_FALSE(layer.weight().gradient().has_value());
  EXPECT_EQ(layer.forward(*Tensor::zeros(0, 16))->shape(), (Shape{0, 24}));
}

}  // namespace
}  // namespace qn::nn
