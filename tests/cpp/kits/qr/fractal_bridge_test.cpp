/*
 * Checks how a density patch turns into a list of pulses, how the pulses reduce to a resonance,
 * and how a session averages several resonances by weight. from_values repairs or fills in its
 * arguments, each density value then yields one pulse, and the pulse means become the spectrum. A
 * session adds weighted resonances to running sums until clear, and measure builds an overlay from
 * their mean. Many comparisons are exact, so the order of the floating-point operations in the
 * tested code matters.
 */
#include "kits/qr/fractal_bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using qn::qr::FractalQuantumSession;
using qn::qr::PatchView;
using qn::qr::QuantumOverlayConfig;
using qn::qr::QuantumRealityStudio;
using qn::qr::ZResonance;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

PatchView patch(std::vector<double> density, std::pair<double, double> support = {0.0, 1.0}) {
  return PatchView::from_values(std::move(density), support, std::nullopt, std::nullopt);
}

// Keeps only the pulse means, which are positions spread evenly over the support, so a support
// rule can be checked as one vector.
std::vector<double> means(const PatchView& p) {
  std::vector<double> out;
  for (const auto& pulse : qn::qr::pulses_from_fractal_patch(p, 1.0)) out.push_back(pulse.mean);
  return out;
}

TEST(FractalPatch, Defaults) {
  const PatchView v = PatchView::from_values(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(v.dimension, 2.0);
  EXPECT_EQ(v.zoom, 1.0);
  const auto pulses = qn::qr::pulses_from_fractal_patch(v, 1.0);
  ASSERT_EQ(pulses.size(), 1u);
  EXPECT_EQ(pulses[0].blocks, 0u);
  EXPECT_EQ(pulses[0].mean, 0.0);
  EXPECT_EQ(pulses[0].standard_error, 1.0);
  EXPECT_EQ(pulses[0].z_score, 0.0);
  EXPECT_EQ(pulses[0].z_bias, 0.0f);
  const ZResonance r = qn::qr::resonance_from_fractal_patch(v, 1.0);
  EXPECT_EQ(r.spectrum, std::vector<double>{0.0});
  EXPECT_EQ(r.shell_weights, std::vector<double>{0.0});
  EXPECT_EQ(r.eta_hint, 0.0f);
}

TEST(FractalPatch, SingleDensityValue) {
  const auto pulses = qn::qr::pulses_from_fractal_patch(patch({2.0}), 1.0);
  ASSERT_EQ(pulses.size(), 1u);
  // The score is (dimension + position) * density, here (2 + 0) * 2 = 4. The three bands add up to
  // 10, the shell weight expected below.
  EXPECT_EQ(pulses[0].z_score, 4.0);
  EXPECT_EQ(pulses[0].band_energy, (std::array<float, 3>{6.0f, 2.0f, 2.0f}));
  EXPECT_EQ(pulses[0].z_bias, static_cast<float>(std::tanh(4.0)));
  const ZResonance r = qn::qr::resonance_from_fractal_patch(patch({2.0}), 1.0);
  EXPECT_EQ(r.shell_weights, std::vector<double>{10.0});
  EXPECT_NEAR(r.eta_hint, 0.9993293f, 1e-7f);
}

TEST(FractalPatch, SupportAndSpan) {
  struct Case {
    std::pair<double, double> support;
    std::vector<double> means;
  };
  // A reversed pair is put in order and a span of zero length is widened to 1, so {3, 3} gives 3,
  // 3.5, 4. With one NaN end the other end is the start, so {NaN, 2} covers 2 to 3.
  const Case cases[] = {
      {{2.0, 0.0}, {0.0, 1.0, 2.0}},
      {{3.0, 3.0}, {3.0, 3.5, 4.0}},
      {{0.0, kInf}, {0.0, 0.5, 1.0}},
      {{-kInf, 5.0}, {0.0, 2.5, 5.0}},
      {{kNaN, 2.0}, {2.0, 2.5, 3.0}},
      {{kNaN, kNaN}, {0.0, 0.5, 1.0}},
  };
  for (const Case& c : cases) EXPECT_EQ(means(patch({1.0, 1.0, 1.0}, c.support)), c.means);
}

TEST(FractalPatch, FloorsAndEtaScale) {
  struct Case {
    double dimension, zoom, expected_dimension, expected_zoom;
  };
  // The magnitude is taken before the floor: dimension -4 becomes 4, while -0.5 becomes 0.5 and is
  // raised to 1. Zoom has the floor 1e-6, and NaN lands on the floor in both.
  const Case cases[] = {{0.5, 0.0, 1.0, 1e-6}, {-0.5, -3.0, 1.0, 3.0}, {kNaN, kNaN, 1.0, 1e-6}, {-4.0, 2.0, 4.0, 2.0}};
  for (const Case& c : cases) {
    const PatchView v = PatchView::from_values(std::nullopt, std::nullopt, c.dimension, c.zoom);
    EXPECT_EQ(v.dimension, c.expected_dimension);
    EXPECT_EQ(v.zoom, c.expected_zoom);
  }
  // An infinite density gives empty bands and must not spoil its neighbour, which sits at position
  // 1 and scores (2 + 1) * 1 = 3.
  const auto inf_density = qn::qr::pulses_from_fractal_patch(patch({kInf, 1.0}), 1.0);
  EXPECT_EQ(inf_density[0].band_energy, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(inf_density[1].z_score, (2.0 + 1.0) * 1.0);
  // A zero, negative or NaN eta scale switches the bias off instead of flipping its sign or
  // spreading NaN.
  for (double e : {0.0, -1.0, kNaN}) {
    for (const auto& p : qn::qr::pulses_from_fractal_patch(patch({1.0, 2.0}), e)) EXPECT_EQ(p.z_bias, 0.0f);
    EXPECT_EQ(qn::qr::resonance_from_fractal_patch(patch({1.0, 2.0}), e).eta_hint, 0.0f);
  }
  const auto two = qn::qr::pulses_from_fractal_patch(patch({1.0, 3.0}), 0.5);
  EXPECT_EQ(two[1].blocks, 1u);
  EXPECT_EQ(two[1].standard_error, std::sqrt(0.5));
  EXPECT_EQ(two[1].band_energy[1], 3.0f * (1.0f * 1.0f + 1.0f));
}

TEST(FractalQuantumSession, WeightedMeanAndClear) {
  const auto config = QuantumOverlayConfig::build(-1.0, 6, 0.35, 6);
  FractalQuantumSession s(config, 0.2, 1.0);
  const PatchView a = patch({1.0, 2.0});
  const PatchView b = patch({3.0});
  const ZResonance ra = s.ingest(a, 1.0);
  EXPECT_EQ(ra.spectrum, qn::qr::resonance_from_fractal_patch(a, 1.0).spectrum);
  const ZResonance rb = s.ingest(b, 3.0);
  EXPECT_EQ(s.ingested(), 2u);
  EXPECT_EQ(s.total_weight(), 4.0);
  const ZResonance mean = s.resonance();
  ASSERT_EQ(mean.spectrum.size(), 2u);
  // The weights 1 and 3 total 4, hence the factor 0.25. The patch with one value adds nothing at
  // index 1, but its weight still counts in the divisor.
  EXPECT_EQ(mean.spectrum[0], (ra.spectrum[0] + 3.0 * rb.spectrum[0]) * 0.25);
  EXPECT_EQ(mean.spectrum[1], ra.spectrum[1] * 0.25);  // the longer sum keeps its entry
  EXPECT_EQ(mean.shell_weights[0], (ra.shell_weights[0] + 3.0 * rb.shell_weights[0]) * 0.25);
  EXPECT_EQ(mean.eta_hint, static_cast<float>(0.25 * (double(ra.eta_hint) + 3.0 * double(rb.eta_hint))));
  const auto direct = QuantumRealityStudio::overlay(config, mean);
  // Without an argument the session's own threshold of 0.2 applies. The override of 10 lies above
  // all weights, and the strongest qubit is still reported.
  EXPECT_EQ(s.measure(std::nullopt).active_qubits, direct.measure(0.2).active_qubits);
  EXPECT_EQ(s.measure(10.0).active_qubits.size(), 1u);

  // Clearing drops the sums and the count but keeps the threshold and configuration, so measuring
  // afterwards equals overlaying an empty resonance.
  s.clear();
  EXPECT_EQ(s.ingested(), 0u);
  EXPECT_EQ(s.threshold(), 0.2);
  EXPECT_TRUE(s.resonance().spectrum.empty());
  EXPECT_EQ(s.measure(std::nullopt).policy_logits,
            QuantumRealityStudio::overlay(config, ZResonance{}).measure(0.2).policy_logits);
}

TEST(FractalQuantumSession, NonPositiveWeightsAndFallbackShells) {
  FractalQuantumSession s(QuantumOverlayConfig::build(-1.0, 4, 0.35, 4), 0.0, kNaN);
  EXPECT_EQ(s.eta_scale(), 0.0);
  // The caller still gets the patch's resonance back for such weights, but nothing enters the
  // sums.
  for (double w : {0.0, -1.0, kNaN}) {
    const ZResonance r = s.ingest(patch({2.0}), w);
    EXPECT_EQ(r.shell_weights, std::vector<double>{10.0});
  }
  EXPECT_EQ(s.ingested(), 0u);
  EXPECT_TRUE(s.resonance().spectrum.empty());
  // Missing shell weights are derived from the spectrum as |value| * (index + 1): 2 * 1 and 1 * 2.
  s.ingest_resonance(ZResonance{{2.0, -1.0}, {}, 0.0f}, 2.0);
  EXPECT_EQ(s.resonance().shell_weights, (std::vector<double>{2.0, 2.0}));
  // An empty resonance still adds its weight, so the first spectrum entry falls to 2 * 2 / 4 = 1.
  // It brings a single shell of weight 1, giving (4 + 2) / 4 = 1.5.
  s.ingest_resonance(ZResonance{}, 2.0);
  EXPECT_EQ(s.ingested(), 2u);
  EXPECT_EQ(s.resonance().spectrum, (std::vector<double>{1.0, -0.5}));
  EXPECT_EQ(s.resonance().shell_weights, (std::vector<double>{(4.0 + 2.0) / 4.0, 1.0}));
}

}  // namespace
