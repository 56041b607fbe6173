/*
 * Checks the path from a resonance to a measurement: a configuration is normalised, the
 * resonance's shell weights become a profile, the profile and a sine term are mixed into one
 * weight per qubit, and measure ranks these weights against a threshold. The expected numbers fix
 * the formulas themselves, including the fallbacks for empty, zero and NaN input. The last tests
 * fill a measurement by hand to check its summaries and the policy update without going through an
 * overlay.
 */
#include "kits/qr/quantum_overlay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace {

using qn::qr::QuantumMeasurement;
using qn::qr::QuantumOverlayConfig;
using qn::qr::QuantumRealityStudio;
using qn::qr::ZOverlayCircuit;
using qn::qr::ZResonance;
using qn::theory::MaxwellPulse;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

MaxwellPulse pulse(double mean, std::array<float, 3> bands, float z_bias) {
  MaxwellPulse p;
  p.mean = mean;
  p.band_energy = bands;
  p.z_bias = z_bias;
  return p;
}

// Skips the overlay step, so ranking and thresholds can be checked on chosen weights, NaN
// included.
ZOverlayCircuit circuit_of(std::vector<double> weights) {
  ZOverlayCircuit c;
  c.weights = std::move(weights);
  return c;
}

TEST(QuantumOverlayConfig, ChainNormalises) {
  const auto d = QuantumOverlayConfig::build(-1.0, 24, 0.35, 24);
  EXPECT_EQ(d.curvature, -1.0);
  EXPECT_EQ(d.qubits, 24u);
  // Bad input is repaired rather than refused: a NaN curvature becomes -1, zero counts become 1,
  // and the bias is clamped to [0, 1].
  const auto z = QuantumOverlayConfig::build(kNaN, 0, 2.0, 0);
  EXPECT_EQ(z.curvature, -1.0);
  EXPECT_EQ(z.qubits, 1u);
  EXPECT_EQ(z.packing_bias, 1.0);
  EXPECT_EQ(z.leech_shells, 1u);
  EXPECT_EQ(QuantumOverlayConfig::build(kInf, 3, -4.0, 2).packing_bias, 0.0);
  // An infinite bias is replaced by 0.35 rather than clamped to 1. The setter differs: NaN there
  // leaves the earlier 0.9 in place.
  EXPECT_EQ(QuantumOverlayConfig::build(2.5, 3, kInf, 2).packing_bias, 0.35);
  EXPECT_EQ(QuantumOverlayConfig::build(2.5, 3, 0.9, 2).with_packing_bias(kNaN).packing_bias, 0.9);
}

TEST(ZResonance, FromSpectrum) {
  const ZResonance r = ZResonance::from_spectrum({1.0, -2.0, 0.5}, 0.25f);
  // Each weight is |value| * (index + 1), so -2 at index 1 gives 4 and 0.5 at index 2 gives 1.5.
  EXPECT_EQ(r.shell_weights, (std::vector<double>{1.0, 4.0, 1.5}));
  EXPECT_EQ(r.spectrum, (std::vector<double>{1.0, -2.0, 0.5}));
  EXPECT_EQ(r.eta_hint, 0.25f);
  EXPECT_EQ(ZResonance::from_spectrum({}, -3.0f).eta_hint, 0.0f);
  EXPECT_EQ(ZResonance::from_spectrum({}, std::nanf("")).eta_hint, 0.0f);
}

TEST(ZResonance, FromPulses) {
  // A shell weight is the sum of a pulse's three bands, floored at 0: 1 + 2 + 0.5 = 3.5, while -3
  // + 1 + 0 and the sum with NaN both give 0.
  const std::vector<MaxwellPulse> pulses{pulse(0.5, {1.0f, 2.0f, 0.5f}, -1.0f),
                                         pulse(-2.0, {-3.0f, 1.0f, 0.0f}, std::nanf("")),
                                         pulse(1.0, {std::nanf(""), 1.0f, 1.0f}, 0.5f)};
  const ZResonance r = ZResonance::from_pulses(pulses);
  EXPECT_EQ(r.spectrum, (std::vector<double>{0.5, -2.0, 1.0}));
  EXPECT_EQ(r.shell_weights, (std::vector<double>{3.5, 0.0, 0.0}));
  EXPECT_EQ(r.eta_hint, 1.5f / 3.0f);  // the NaN bias adds 0 but counts in the divisor
  // The hint averages the magnitudes of the biases, so opposite signs don't cancel. (5 + 4) / 2 =
  // 4.5 is then capped at 2.
  const std::vector<MaxwellPulse> strong{pulse(0.0, {}, 5.0f), pulse(0.0, {}, -4.0f)};
  EXPECT_EQ(ZResonance::from_pulses(strong).eta_hint, 2.0f);
  const ZResonance none = ZResonance::from_pulses({});
  EXPECT_TRUE(none.spectrum.empty() && none.shell_weights.empty());
  EXPECT_EQ(none.eta_hint, 0.0f);
}

TEST(QuantumOverlay, DefaultCase) {
  const QuantumRealityStudio studio(QuantumOverlayConfig::build(-1.0, 24, 0.35, 24));
  // Both ways of getting an empty resonance must lead to the same circuit.
  for (const ZResonance& r : {ZResonance{}, ZResonance::from_pulses({})}) {
    const ZOverlayCircuit c = studio.overlay(r);
    ASSERT_EQ(c.weights.size(), 24u);
    // With no shell weights the profile is 1, 1/2, 1/3 and so on, and the pressure is its mean:
    // 3.77596 / 24 = 0.15733. With a hint of 0, eta_bar is the tanh of that pressure.
    EXPECT_NEAR(c.packing_pressure, 0.1573316, 5e-8);
    EXPECT_NEAR(c.eta_bar, 0.1560462, 5e-8);
    // Qubit 0 has no sine part because sin(0) = 0, which leaves (1 - 0.35) * tanh(1).
    EXPECT_EQ(c.weights[0], 0.65 * std::tanh(1.0));
    // The bias enters the sine part twice: 0.65 * tanh(0.5) + 0.35 * 0.35 * sin(2 pi / 24) =
    // 0.30038 + 0.03171.
    EXPECT_NEAR(c.weights[1], 0.3320815, 5e-8);
    // The next weight, about 0.270, is below 0.3, so two qubits are active although all 24 logits
    // are returned.
    const QuantumMeasurement m = c.measure(0.3);
    EXPECT_EQ(m.active_qubits, (std::vector<std::uint64_t>{0, 1}));
    ASSERT_EQ(m.policy_logits.size(), 24u);
    EXPECT_EQ(m.policy_logits[0], static_cast<float>(c.weights[0]));
    EXPECT_EQ(m.policy_logits[1], static_cast<float>(c.weights[1]));
    EXPECT_EQ(m.eta_bar, static_cast<float>(c.eta_bar));
    EXPECT_EQ(c.config.qubits, 24u);
  }
}

TEST(QuantumOverlay, ShellProfileRules) {
  struct Case {
    std::vector<double> weights;
    std::uint64_t shells;
    std::vector<double> profile;
  };
  // Given weights are divided by the sum of their magnitudes, 7 for the stretched list 1, -2, 1,
  // 2, 1. The fallbacks for an empty and an all-zero list are not scaled to a sum of 1.
  const Case cases[] = {
      {{}, 3, {1.0, 0.5, 1.0 / 3.0}},
      {{0.0, 0.0}, 3, {1.0, 1.0, 1.0}},
      {{1.0, -2.0}, 5, {1.0 / 7, -2.0 / 7, 1.0 / 7, 2.0 / 7, 1.0 / 7}},  // stretched with absolute values
      {{1.0, 2.0, 3.0, 4.0}, 2, {0.1, 0.2, 0.3, 0.4}},                  // longer lists are kept whole
      {{-1.0, 1.0, 2.0}, 3, {-0.25, 0.25, 0.5}},
  };
  for (const Case& c : cases) {
    const auto p = qn::qr::shell_profile(c.weights, c.shells);
    ASSERT_EQ(p.size(), c.profile.size());
    for (std::size_t j = 0; j < p.size(); ++j) EXPECT_DOUBLE_EQ(p[j], c.profile[j]) << j;
  }
  // One NaN reaches every entry through the shared divisor.
  for (double v : qn::qr::shell_profile({1.0, kNaN}, 2)) EXPECT_TRUE(std::isnan(v));
}

TEST(QuantumOverlay, ZeroAndLongAndNegativeShells) {
  ZResonance zero{{}, {0.0, 0.0, 0.0}, 0.0f};
  // Zero curvature is raised to a magnitude of 1e-6 and the all-zero shells become a profile of
  // ones, so each weight is tanh(1 * 1e-6).
  const auto c0 = QuantumRealityStudio::overlay(QuantumOverlayConfig::build(0.0, 4, 0.0, 6), zero);
  EXPECT_EQ(c0.packing_pressure, 1.0);
  for (double w : c0.weights) EXPECT_EQ(w, std::tanh(1e-6));

  ZResonance longer{{}, {1.0, 2.0, 3.0, 4.0}, 0.0f};
  // The profile is 0.1, 0.2, 0.3, 0.4 with mean 0.25. With bias 0 a weight is the tanh of its
  // profile entry times the curvature's magnitude.
  const auto c1 = QuantumRealityStudio::overlay(QuantumOverlayConfig::build(2.0, 2, 0.0, 2), longer);
  EXPECT_DOUBLE_EQ(c1.packing_pressure, 0.25);  // the whole profile, not the first two entries
  EXPECT_EQ(c1.weights.size(), 2u);
  EXPECT_EQ(c1.weights[1], std::tanh(0.2 * 2.0));

  ZResonance negative{{}, {-1.0, 1.0, 2.0}, 0.0f};
  // The profile is -0.25, 0.25, 0.5, and its signed mean is 0.5 / 3.
  const auto c2 = QuantumRealityStudio::overlay(QuantumOverlayConfig::build(-1.0, 3, 0.0, 3), negative);
  EXPECT_DOUBLE_EQ(c2.packing_pressure, 0.5 / 3.0);
  EXPECT_EQ(c2.weights[0], c2.weights[1]);  // the sign only reaches the pressure
}

TEST(QuantumOverlay, FullPackingBias) {
  // At bias 1 the tanh part drops out and only |sin(2 pi i / qubits)| remains.
  const auto c = QuantumRealityStudio::overlay(QuantumOverlayConfig::build(-1.0, 8, 1.0, 8), ZResonance{});
  EXPECT_EQ(c.weights[0], 0.0);
  for (std::size_t i = 0; i < 8; ++i)
    EXPECT_DOUBLE_EQ(c.weights[i], std::fabs(std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / 8.0))) << i;
}

TEST(QuantumOverlay, MeasurementThresholdsAndRanking) {
  struct Case {
    std::vector<double> weights;
    double threshold;
    std::vector<std::uint64_t> active;
    std::vector<std::uint64_t> order;  // qubit behind each logit
  };
  // Ranking is by descending weight, ties go to the lower index, and NaN comes last. If no weight
  // reaches the threshold, the top-ranked qubit is active alone, even when it is NaN. In these
  // cases a non-finite threshold makes all qubits active.
  const Case cases[] = {
      {{0.3, 0.5, 0.3, 0.5}, 0.4, {1, 3}, {1, 3, 0, 2}},
      {{0.3, 0.5, 0.1}, 0.9, {1}, {1, 0, 2}},
      {{0.3, 0.5, 0.1}, kNaN, {1, 0, 2}, {1, 0, 2}},
      {{0.3, 0.5, 0.1}, kInf, {1, 0, 2}, {1, 0, 2}},
      {{0.2, kNaN, 0.5, kNaN, 0.1}, 0.15, {2, 0}, {2, 0, 4, 1, 3}},
      {{kNaN, kNaN, kNaN}, 0.0, {0}, {0, 1, 2}},
      {{0.1, 0.9, 0.4}, -kInf, {1, 2, 0}, {1, 2, 0}},
  };
  for (const Case& c : cases) {
    const QuantumMeasurement m = circuit_of(c.weights).measure(c.threshold);
    EXPECT_EQ(m.active_qubits, c.active) << c.threshold;
    ASSERT_EQ(m.policy_logits.size(), c.order.size());
    for (std::size_t j = 0; j < c.order.size(); ++j) {
      // Logits are stored in ranking order and narrowed to float, so the expected value has to be
      // narrowed as well.
      const float expected = static_cast<float>(c.weights[c.order[j]]);
      if (std::isnan(expected)) EXPECT_TRUE(std::isnan(m.policy_logits[j]));
      else EXPECT_EQ(m.policy_logits[j], expected);
    }
  }
}

TEST(QuantumMeasurement, TopQubitsAndDensity) {
  QuantumMeasurement m;
  m.policy_logits = {0.9f, 0.5f, 0.5f, 0.1f};
  m.active_qubits = {3, 1};
  // A request for 0 is raised to 1, and one beyond the length is cut to the length.
  EXPECT_EQ(m.top_qubits(0).size(), 1u);
  // The first member of a pair is the position in policy_logits; active_qubits plays no part. The
  // tie at 0.5 goes to the lower position.
  EXPECT_EQ(m.top_qubits(2), (std::vector<std::pair<std::uint64_t, float>>{{0, 0.9f}, {1, 0.5f}}));
  EXPECT_EQ(m.top_qubits(std::nullopt).size(), 4u);
  EXPECT_EQ(m.top_qubits(99).size(), 4u);
  EXPECT_EQ(m.activation_density(), 0.5f);
  m.active_qubits = {0, 1, 2, 3};
  EXPECT_EQ(m.activation_density(), 1.0f);
  EXPECT_EQ(QuantumMeasurement{}.activation_density(), 0.0f);
  EXPECT_TRUE(QuantumMeasurement{}.top_qubits(3).empty());
  // Logits set out of order are ranked again, with NaN at the end.
  QuantumMeasurement unsorted;
  unsorted.policy_logits = {0.1f, std::nanf(""), 0.7f};
  const auto top = unsorted.top_qubits(std::nullopt);
  EXPECT_EQ(top[0].first, 2u);
  EXPECT_EQ(top[1].first, 0u);
  EXPECT_EQ(top[2].first, 1u);
}

TEST(QuantumMeasurement, PolicyUpdate) {
  QuantumMeasurement m;
  m.policy_logits = {0.8f, -0.6f, 0.2f, 0.1f};
  m.active_qubits = {4, 7};
  m.eta_bar = -0.4f;
  m.packing_pressure = -0.2f;
  struct Case {
    float base, used;
  };
  // A negative or NaN base rate counts as 0.
  for (const Case c : {Case{0.5f, 0.5f}, Case{-1.0f, 0.0f}, Case{std::nanf(""), 0.0f}}) {
    const auto u = m.to_policy_update(c.base);
    ASSERT_EQ(u.size(), 5u);
    EXPECT_EQ(u[0].first, "learning_rate");
    // The magnitudes of eta_bar and the pressure are used, so with base 0.5 the rate is 0.4 + 0.1
    // + 0.5 = 1. The entries reported under their own names keep their sign.
    EXPECT_EQ(u[0].second, (0.4f + 0.5f * 0.2f) + c.used);
    EXPECT_EQ(u[1].first, "gauge");
    EXPECT_EQ(u[1].second, (0.8f + 0.2f) / 2.0f + (c.used + 0.5f));  // the two best-ranked logits, not the first two
    EXPECT_EQ(u[2], (std::pair<std::string, float>{"eta_bar", -0.4f}));
    EXPECT_EQ(u[3], (std::pair<std::string, float>{"packing_pressure", -0.2f}));
    EXPECT_EQ(u[4], (std::pair<std::string, float>{"activation_density", 0.5f}));
  }
  // With no logits the averages and the density contribute 0, which leaves the base alone.
  const auto empty = QuantumMeasurement{}.to_policy_update(0.25f);
  EXPECT_EQ(empty[0].second, 0.25f);
  EXPECT_EQ(empty[1].second, 0.25f);
  EXPECT_EQ(empty[4].second, 0.0f);
}

}  // namespace
