/*
 * Checks a weighted barycenter of densities against values worked out by hand from short vectors.
 * Calls take weights, densities, an entropy weight, a coupling weight and an optional coupling
 * matrix, and return the density with its energies and five interpolation steps. Further tests pin
 * which error each bad input gives, count the normalisations that the guarded variant sends
 * through its topos, and check the normalising and divergence helpers directly.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "pure/barycenter.h"
#include "tensor/op_capture.h"

namespace qn::pure {
namespace {

using Kind = tensor::TensorError::Kind;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Dereferences the result unchecked, so v must hold exactly r * c values.
Tensor make(size_t r, size_t c, std::vector<float> v) { return *Tensor::from_vec(r, c, std::move(v)); }
std::vector<float> values(const Tensor& t) { return {t.data().begin(), t.data().end()}; }

void expect_near(const std::vector<float>& a, const std::vector<float>& b, float tol) {
  // Stops the helper before the loop could read past the end of the shorter vector.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tol) << i;
}

TEST(Barycenter, IdenticalDensities) {
  const Tensor d = make(1, 4, {0.1f, 0.2f, 0.3f, 0.4f});
  std::vector<Tensor> ds{d, d};
  std::vector<float> w{1, 1};
  auto r = z_space_barycenter(w, ds, 0.0f, 0.0f, nullptr);
  ASSERT_TRUE(r.has_value());
  expect_near(values(r->density), values(d), 1e-6f);
  EXPECT_NEAR(r->kl_energy, 0.0f, 1e-6f);
  // Without a coupling matrix the term is exactly zero, hence the exact comparison.
  EXPECT_EQ(r->coupling_energy, 0.0f);
  // The effective weight is the weight sum plus the entropy weight: 1 + 1 + 0.
  EXPECT_EQ(r->effective_weight, 2.0f);
  ASSERT_EQ(r->intermediates.size(), 5u);
  const float ts[] = {0, 0.25f, 0.5f, 0.75f, 1};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(r->intermediates[i].interpolation, ts[i]);
    expect_near(values(r->intermediates[i].density), values(d), 1e-6f);
  }
  // Shannon entropy with the natural logarithm, written out for the four entries.
  const float h = -(0.1f * std::log(0.1f) + 0.2f * std::log(0.2f) + 0.3f * std::log(0.3f) + 0.4f * std::log(0.4f));
  EXPECT_NEAR(r->entropy, h, 1e-5f);
  EXPECT_NEAR(r->objective, r->coupling_energy + r->kl_energy, 1e-6f);
}

TEST(Barycenter, WeightsTemperatureAndCoupling) {
  const Tensor a = make(2, 1, {0.2f, 0.8f});
  const Tensor b = make(2, 1, {0.6f, 0.4f});
  std::vector<Tensor> ds{a, b};
  // Weights (1, 0) select the first density, baseline included.
  auto first = *z_space_barycenter(std::vector<float>{1, 0}, ds, 0.0f, 0.0f, nullptr);
  expect_near(values(first.density), values(a), 1e-6f);
  expect_near(values(first.intermediates[0].density), values(a), 1e-6f);
  // gamma = -1 with weights (1, 1): temperature 1, the plain product, normalised.
  auto product = *z_space_barycenter(std::vector<float>{1, 1}, ds, -1.0f, 0.0f, nullptr);
  EXPECT_EQ(product.effective_weight, 1.0f);
  // The products are 0.12 and 0.32, so after normalising the density is about 0.273 and 0.727.
  const float p0 = 0.2f * 0.6f, p1 = 0.8f * 0.4f;
  expect_near(values(product.density), {p0 / (p0 + p1), p1 / (p0 + p1)}, 1e-6f);
  // A larger entropy weight flattens the barycenter.
  auto flat = *z_space_barycenter(std::vector<float>{1, 1}, ds, 100.0f, 0.0f, nullptr);
  EXPECT_GT(flat.entropy, product.entropy);
  // The coupling sums C[j,l] times the symmetric divergence, halved and scaled by beta.
  const float skl = *symmetric_kl(values(a), values(b));
  auto off = make(2, 2, {0, 1, 1, 0});
  auto coupled = *z_space_barycenter(std::vector<float>{1, 1}, ds, 0.0f, 3.0f, &off);
  // The two off-diagonal entries each contribute skl, so half of their sum is skl, and beta = 3
  // scales it.
  EXPECT_NEAR(coupled.coupling_energy, 3.0f * 0.5f * 2 * skl, 1e-5f);
  EXPECT_NEAR(coupled.objective, coupled.coupling_energy + coupled.kl_energy, 1e-5f);
  // A zero matrix has nothing to add, and the identity pairs each density only with itself, where
  // the divergence is zero.
  for (const auto& c : {make(2, 2, {0, 0, 0, 0}), make(2, 2, {1, 0, 0, 1})}) {
    auto r = *z_space_barycenter(std::vector<float>{1, 1}, ds, 0.0f, 5.0f, &c);
    EXPECT_NEAR(r.coupling_energy, 0.0f, 1e-6f);
  }
  // An all-zero density becomes uniform.
  auto zero = *z_space_barycenter(std::vector<float>{1}, std::vector<Tensor>{make(1, 4, {0, 0, 0, 0})}, 0, 0, nullptr);
  expect_near(values(zero.density), {0.25f, 0.25f, 0.25f, 0.25f}, 1e-6f);
}

TEST(Barycenter, ErrorsInOrder) {
  const Tensor d = make(1, 2, {0.5f, 0.5f});
  const Tensor other_shape = make(2, 1, {0.5f, 0.5f});
  const Tensor with_nan = make(1, 2, {kNaN, 0.5f});
  const Tensor coupling23 = make(2, 3, std::vector<float>(6, 1));
  const Tensor skewed = make(1, 2, {0.9f, 0.1f});
  struct Case {
    std::vector<float> weights;
    std::vector<Tensor> densities;
    float gamma, beta;
    // Points at a tensor local to the test, which outlives the table; null means no coupling.
    const Tensor* coupling;
    Kind kind;
    // A substring of the message. An empty text matches whatever the message is, so that row
    // checks only the kind.
    std::string text;
  };
  // A negative weight is refused however small, as with -1e-40. The sum 1.8e38 + 1.8e38 = 3.6e38
  // passes the float limit of about 3.4e38, although each weight is finite. In the same way, 1e38
  // + 3e38 overflows the effective weight.
  const Case cases[] = {
      {{}, {}, 0, 0, nullptr, Kind::EmptyInput, "z_space_barycenter"},
      {{1, 1, 1}, {d, d}, 0, 0, nullptr, Kind::DataLength, "expected 2, got 3"},
      {{1}, {d}, kNaN, 0, nullptr, Kind::NonFiniteValue, "entropy_weight"},
      {{1}, {d}, 0, kNaN, nullptr, Kind::NonFiniteValue, "beta_j"},
      {{-0.5f, 1}, {d, d}, 0, 0, nullptr, Kind::NonFiniteValue, "barycenter weight"},
      {{-1e-40f, 1}, {d, d}, 0, 0, nullptr, Kind::NonFiniteValue, "barycenter weight"},
      {{kInf, 1}, {d, d}, 0, 0, nullptr, Kind::NonFiniteValue, "barycenter weight"},
      {{0, 0}, {d, d}, 0, 0, nullptr, Kind::NonFiniteValue, "weight_sum"},
      // Finite weights whose sum overflows.
      {{1.8e38f, 1.8e38f}, {d, d}, 0, 0, nullptr, Kind::NonFiniteValue, "weight_sum"},
      // A finite sum whose weighted logarithms overflow (1e38 * ln 0.1, twice).
      {{1e38f, 1e38f}, {skewed, skewed}, 0, 0, nullptr, Kind::NonFiniteValue, "barycenter component"},
      {{1, 1}, {d, d}, -2, 0, nullptr, Kind::DegenerateBarycenter, ""},
      // A finite entropy weight and weight sum whose temperature overflows.
      {{1e38f}, {d}, 3e38f, 0, nullptr, Kind::NonFiniteValue, "effective_weight"},
      {{1, 1}, {d, other_shape}, 0, 0, nullptr, Kind::ShapeMismatch, "left=(1, 2), right=(2, 1)"},
      {{1, 1}, {d, with_nan}, 0, 0, nullptr, Kind::NonFiniteValue, "z_space_barycenter_density"},
      {{1, 1}, {d, d}, 0, 1, &coupling23, Kind::ShapeMismatch, "left=(2, 2), right=(2, 3)"},
  };
  for (const Case& c : cases) {
    auto r = z_space_barycenter(c.weights, c.densities, c.gamma, c.beta, c.coupling);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
  }
  auto degenerate = z_space_barycenter(std::vector<float>{1, 1}, std::vector<Tensor>{d, d}, -2, 0, nullptr);
  // The error carries the effective weight that made it degenerate: 1 + 1 - 2 = 0.
  EXPECT_EQ(degenerate.error().f0(), 0.0f);
  // -0 weights and an infinite entropy weight pass the checks.
  EXPECT_TRUE(z_space_barycenter(std::vector<float>{-0.0f, 1}, std::vector<Tensor>{d, d}, kInf, 0, nullptr)
                  .has_value());
}

TEST(Barycenter, GuardedRunsEveryNormalisationThroughTheSite) {
  // Must exist before the calls it observes. The unguarded call records nothing, so the operations
  // counted later belong to the guarded one.
  tensor::optest::OpCapture capture;
  auto topos = *OpenCartesianTopos::create(-1.0f, 1e-6f, 10.0f, 8, 64);
  const Tensor a = make(1, 3, {1, 2, 3});
  std::vector<Tensor> ds{a, a};
  auto plain = *z_space_barycenter(std::vector<float>{1, 1}, ds, 0, 0, nullptr);
  EXPECT_TRUE(capture.ops().empty());
  auto guarded = *z_space_barycenter_guarded(&topos, std::vector<float>{1, 1}, ds, 0, 0, nullptr);
  // Two densities, the baseline, the mode and five intermediates.
  EXPECT_EQ(capture.ops().size(), 9u);
  for (const auto& op : capture.ops()) EXPECT_EQ(op.op, "lawvere_guard_probability_slice");
  expect_near(values(guarded.density), values(plain.density), 1e-6f);
}

TEST(Barycenter, NormaliseAndDivergence) {
  std::vector<float> v{0, 1, 3};
  ASSERT_TRUE(normalise_density("n", v).has_value());
  // The input sums to 4 and the expected value is 1e-12 / 4, so a zero entry ends up tiny but
  // positive and its logarithm stays finite.
  EXPECT_NEAR(v[0], 0.25e-12f, 1e-18f);
  EXPECT_NEAR(v[2], 0.75f, 1e-6f);
  std::vector<float> bad{1, kInf};
  auto r = normalise_density("n_label", bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("n_label"), std::string::npos);
  std::vector<float> p{0.5f, 0.5f}, q{0.25f, 0.75f};
  // The sum of both directed divergences, p against q and then q against p, without halving: about
  // 0.2747.
  const float expected = 0.5f * std::log(2.0f) + 0.5f * std::log(0.5f / 0.75f) + 0.25f * std::log(0.5f) +
                         0.75f * std::log(1.5f);
  EXPECT_NEAR(*symmetric_kl(p, q), expected, 1e-6f);
  std::vector<float> nan_q{0.5f, kNaN};
  auto kl_err = symmetric_kl(p, nan_q);
  ASSERT_FALSE(kl_err.has_value());
  // The NaN sits in the second argument, so the error names the denominator.
  EXPECT_NE(kl_err.error().message().find("kl denominator"), std::string::npos);
}

}  // namespace
}  // namespace qn::pure
