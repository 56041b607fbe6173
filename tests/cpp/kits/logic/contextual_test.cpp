/*
 * Follows a row of 0/1 placements from graph to pulse. PlacementGraph holds sites and edges, and
 * narrate turns them into an observation (signature, orientation, signal and spectrum) with a
 * summary and highlights. ContextualLagrangianGate turns an observation into a ZPulse through
 * emit_pulse, and project does both steps and returns them as one frame. Invalid graph input
 * panics, whereas invalid gate settings come back as an error value. The spectrum is held to
 * bitwise equality with a plain loop, whatever the number of threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "kits/logic/contextual_gate.h"
#include "kits/logic/contextual_observation.h"
#include "telemetry/hub_records.h"
#include "util/panic.h"

namespace {

using qn::logic::ContextGauge;
using qn::logic::ContextualLagrangianGate;
using qn::logic::ContextualObservation;
using qn::logic::ContextualSignature;
using qn::logic::GateSettings;
using qn::logic::PlacementGraph;
using Edges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using Strings = std::vector<std::string>;

qn::logic::ContextualNarration narrate(const PlacementGraph& g, ContextGauge gauge = ContextGauge::Preserve) {
  auto n = g.narrate(gauge);
  EXPECT_TRUE(n.has_value());
  return std::move(n.value());
}

// Copies the elements out so that tensors can be compared, and printed on failure, as plain
// vectors.
std::vector<float> values(const qn::tensor::Tensor& t) { return {t.data().begin(), t.data().end()}; }

TEST(PlacementGraph, EdgesSortedWithExactRepeatsRemoved) {
  const PlacementGraph g = PlacementGraph::create({0, 1, 0}, Edges{{1, 2}, {0, 1}, {0, 1}, {1, 0}});
  EXPECT_EQ(g.edges(), (Edges{{0, 1}, {1, 0}, {1, 2}}));
  // Each kept edge enters the lists of both its ends. (0, 1) and (1, 0) are different edges, so
  // sites 0 and 1 list each other twice.
  EXPECT_EQ(g.adjacency(), (std::vector<std::vector<std::uint64_t>>{{1, 1}, {0, 0, 2}, {1}}));
  // (0, 1) and (1, 0) are two boundary edges; the repeat counts once.
  EXPECT_EQ(PlacementGraph::create({0, 1}, Edges{{0, 1}, {0, 1}, {1, 0}}).boundary_edges(), 2u);
}

TEST(PlacementGraph, BrokenPreconditionsAreInvariantFailures) {
  struct Case {
    std::vector<std::uint8_t> placements;
    Edges edges;
    const char* message;
  };
  // Rows three and four hold the same two bad edges in opposite order, and the one given first
  // decides the message. The edges must therefore be checked before they are sorted, since sorting
  // would put (0, 5) first in both rows.
  const std::vector<Case> cases = {
      {{0, 1}, {{0, 2}}, "edge indices must be in-bounds"},
      {{0, 1}, {{1, 1}}, "self-loops are not allowed"},
      {{0, 1}, {{0, 5}, {1, 1}}, "edge indices must be in-bounds"},
      {{0, 1}, {{1, 1}, {0, 5}}, "self-loops are not allowed"},
      {{0, 2}, {}, "placements must be 0 or 1"},
  };
  for (const Case& c : cases) {
    try {
      (void)PlacementGraph::create(c.placements, c.edges);
      // Reached only if create returned normally. Without it, a precondition that is no longer
      // checked would let the case pass silently.
      ADD_FAILURE() << "no panic for " << c.message;
    } catch (const qn::Panic& p) {
      EXPECT_EQ(p.message(), c.message);
    }
  }
}

TEST(PlacementGraph, ClustersFollowEdgesNotIndices) {
  // Chain 1 0 1 1 0: ones {0}, {2, 3}; zeros {1}, {4}.
  const PlacementGraph chain = PlacementGraph::chain({1, 0, 1, 1, 0});
  EXPECT_EQ(chain.cluster_counts(), (std::pair<std::uint64_t, std::uint64_t>{2, 2}));
  // Sites 0 and 2 are joined directly; 1 stands alone although it lies between them.
  const PlacementGraph g = PlacementGraph::create({1, 0, 1, 0}, Edges{{0, 2}, {1, 2}});
  // The pair gives the clusters of zeros first and then those of ones. The zeros at sites 1 and 3
  // share no edge and make two clusters, while the ones at 0 and 2 make one.
  EXPECT_EQ(g.cluster_counts(), (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
  // Only edge (1, 2) joins unlike sites, so the boundary is 1. Two ones against two zeros give a
  // population difference of 0, and one cluster of ones less two of zeros gives -1.
  EXPECT_EQ(g.signature(), (ContextualSignature{1, 0, -1}));
}

TEST(PlacementGraph, NarrationEdgeCases) {
  struct Case {
    std::vector<std::uint8_t> placements;
    ContextGauge gauge;
    std::string summary;
    Strings highlights;
  };
  // In the first row bins 1 and 3 both have magnitude sqrt(8) / 4, about 0.707, and the later one
  // is reported. The rows with {1, 1, 0} differ only in the gauge: swapping it turns orientation b
  // into a and leaves every number alone. Without a boundary the signature and orientation lines
  // are missing, and without sites the frequency line is missing too.
  const std::vector<Case> cases = {
      {{0, 1, 1, 0},
       ContextGauge::Preserve,
       "Contextual signature spans 4 sites with 2 boundary edges but remains gauge-free.",
       {"boundary 2", "population |Δ| 0", "cluster imbalance -1", "dominant freq bin 3 0.707", "lexical weight 0.562"}},
      {{1, 1, 1},
       ContextGauge::Preserve,
       "Pure arrangement over 3 sites remains observationally silent.",
       {"dominant freq bin 0 1.000", "lexical weight 0.000"}},
      {{1, 1, 0},
       ContextGauge::Preserve,
       "Context resolved toward b with weight 0.500 across 3 sites.",
       {"boundary 1", "population |Δ| 1", "cluster imbalance 0", "orientation b", "dominant freq bin 2 0.667",
        "lexical weight 0.500"}},
      {{1, 1, 0},
       ContextGauge::Swap,
       "Context resolved toward a with weight 0.500 across 3 sites.",
       {"boundary 1", "population |Δ| 1", "cluster imbalance 0", "orientation a", "dominant freq bin 2 0.667",
        "lexical weight 0.500"}},
      {{}, ContextGauge::Preserve, "Pure arrangement over 0 sites remains observationally silent.", {"lexical weight 0.000"}},
  };
  for (const Case& c : cases) {
    const auto n = narrate(PlacementGraph::chain(c.placements), c.gauge);
    EXPECT_EQ(n.summary, c.summary);
    EXPECT_EQ(n.highlights, c.highlights) << c.summary;
  }
}

TEST(PlacementGraph, EmptyAndSingleSiteSpectra) {
  // With no sites the tensors keep one row and have zero columns, so code that reads the shape
  // still works, and there is no bin to call dominant.
  const auto empty = narrate(PlacementGraph::chain({}));
  EXPECT_EQ(empty.observation.spectrum.rows(), 1u);
  EXPECT_EQ(empty.observation.spectrum.cols(), 0u);
  EXPECT_EQ(empty.observation.signal.cols(), 0u);
  EXPECT_FALSE(empty.observation.dominant_bin().has_value());
  EXPECT_FALSE(empty.observation.signature.has_value());

  for (std::uint8_t p : {0, 1}) {
    const auto one = narrate(PlacementGraph::chain({p}));
    EXPECT_EQ(values(one.observation.spectrum), std::vector<float>{1.0f});
    // A placement of 1 becomes +1 and 0 becomes -1. The spectrum keeps only the magnitude, so it
    // is 1 for both.
    EXPECT_EQ(values(one.observation.signal), std::vector<float>{p == 1 ? 1.0f : -1.0f});
  }
}

// The transform written as plainly as possible: separate sine and cosine, one bin at a time.
std::vector<float> plain_spectrum(const std::vector<float>& signal) {
  const std::size_t n = signal.size();
  const float nf = static_cast<float>(n);
  std::vector<float> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    float re = 0.0f, im = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      // The grouping is part of the expected result: bin times minus two pi, then times the index,
      // then divided by the length. Float products round after each step, so another grouping may
      // change the last bits.
      const float angle = ((static_cast<float>(k) * -6.2831855f) * static_cast<float>(i)) / nf;
      // The terms are added in index order in single precision. Summing in another order, or in
      // parts, can round differently and break the bitwise comparison.
      re += signal[i] * std::cos(angle);
      im += signal[i] * std::sin(angle);
    }
    // Multiplying by the rounded reciprocal is not always the same as dividing by n, so this too
    // has to match the tested function.
    out[k] = std::hypot(re, im) * (1.0f / nf);
  }
  return out;
}

bool bitwise_equal(const std::vector<float>& a, const std::vector<float>& b) {
  // Comparing bytes is stricter than comparing floats, as it tells +0 from -0 and accepts equal
  // NaN patterns. The lengths are checked first so that memcmp never reads past the shorter
  // vector.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(ContextualSpectrum, MatchesThePlainTransformBitForBitOnAnyThreadCount) {
  // The lengths take in the shortest pair, odd lengths and a power of two. A shortcut that suits
  // only one kind of length would show up in the others.
  for (std::size_t n : {2u, 5u, 7u, 64u, 301u}) {
    std::vector<float> signal(n);
    for (std::size_t i = 0; i < n; ++i) signal[i] = (i * 7 + i / 3) % 3 == 0 ? 1.0f : -1.0f;
    const std::vector<float> expected = plain_spectrum(signal);
    EXPECT_TRUE(bitwise_equal(qn::logic::direct_magnitude_spectrum(signal), expected)) << n;
    {
      // Limits oneTBB to one thread until the end of this block. The result must have the same
      // bits as the call above, so splitting the work may not affect any sum.
      oneapi::tbb::global_control one(oneapi::tbb::global_control::max_allowed_parallelism, 1);
      EXPECT_TRUE(bitwise_equal(qn::logic::direct_magnitude_spectrum(signal), expected)) << n;
    }
    // Against the exact transform in double precision.
    for (std::size_t k = 0; k < n; ++k) {
      double re = 0, im = 0;
      for (std::size_t i = 0; i < n; ++i) {
        // Taking the product modulo n drops whole turns in exact integer arithmetic. For n = 301
        // and k = i = 300 the product 90000 reduces to 1, so the angle stays small and loses no
        // precision.
        const double a = -2.0 * M_PI * static_cast<double>(k * i % n) / static_cast<double>(n);
        re += signal[i] * std::cos(a);
        im += signal[i] * std::sin(a);
      }
      // The single-precision angles grow with bin and index and carry rounding error into the
      // sums, so this comparison needs a tolerance where the one above needs none.
      EXPECT_NEAR(expected[k], std::hypot(re, im) / static_cast<double>(n), 2e-4) << n << " bin " << k;
    }
  }
}

TEST(ContextualObservation, DominantBinKeepsTheLastMaximum) {
  struct Case {
    std::vector<float> spectrum;
    std::uint64_t bin;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One rule explains these results: a later value takes over unless it compares less than the one
  // held. The equal 0.5 in bin 3 replaces that in bin 1. Comparisons with NaN are false, so a NaN
  // takes over, and 0.05 then takes over from it, which gives bin 2.
  const std::vector<Case> cases = {{{0.1f, 0.5f, 0.2f, 0.5f}, 3}, {{0.7f}, 0}, {{0.9f, 0.1f, 0.2f}, 0},
                                   {{0.1f, nan, 0.05f}, 2}, {{0.1f, 0.3f, nan}, 2}};
  for (const Case& c : cases) {
    ContextualObservation obs;
    obs.spectrum = qn::tensor::Tensor::from_vec(1, c.spectrum.size(), c.spectrum).value();
    ASSERT_TRUE(obs.dominant_bin().has_value());
    EXPECT_EQ(obs.dominant_bin()->first, c.bin);
  }
}

// ---------------------------------------------------------------- gate

GateSettings tuned_settings() {
  // No two gains are equal, so applying one in place of another would shift the expected numbers.
  GateSettings s;
  s.energy_gain = 1.5f;
  s.drift_gain = 0.7f;
  s.bias_gain = 0.3f;
  s.support_gain = 1.2f;
  s.quality_floor = 0.05f;
  s.stderr_gain = 1.1f;
  s.tempo_normaliser = 2.0f;
  return s;
}

// The observation is filled in by hand so that the signature stays fixed while the orientation
// varies, which a real graph would not allow.
ContextualObservation four_sites(std::optional<std::uint8_t> orientation) {
  ContextualObservation obs;
  obs.sites = 4;
  obs.boundary = 3;
  obs.signature = ContextualSignature{3, 2, -1};
  obs.orientation = orientation;
  obs.spectrum = qn::tensor::Tensor::from_vec(1, 4, {0.1f, 0.5f, 0.2f, 0.5f}).value();
  return obs;
}

TEST(ContextualGate, PulseFromSignatureAndOrientation) {
  const auto gate = ContextualLagrangianGate::create(-1.0f, 0.5f, "preserve", tuned_settings()).value();
  const qn::telemetry::ZPulse b = gate.emit_pulse(four_sites(1), 17);
  EXPECT_EQ(qn::telemetry::zsource_name(b.source), "contextual-lagrangian");
  EXPECT_EQ(b.ts, 17u);
  // The settings leave the scale at its default, and the pulse still carries a pair.
  EXPECT_EQ(b.scale, (std::optional<std::pair<float, float>>{{1.0f, 0.0f}}));
  EXPECT_FLOAT_EQ(b.tempo, 1.5f);
  EXPECT_FLOAT_EQ(b.drift, 4.2f);
  EXPECT_FLOAT_EQ(b.z_bias, 0.31875f);
  EXPECT_FLOAT_EQ(b.band_energy[0], 3.31875f);
  EXPECT_FLOAT_EQ(b.band_energy[1], 1.1625f);
  EXPECT_FLOAT_EQ(b.band_energy[2], 3.0f);
  // The expected values here are rounded to five decimals, so they need a wider tolerance than the
  // few last-place units that EXPECT_FLOAT_EQ allows.
  EXPECT_NEAR(b.support[0], 4.11614f, 1e-5);
  EXPECT_NEAR(b.support[1], 1.995f, 1e-5);
  EXPECT_NEAR(b.support[2], 3.50053f, 1e-5);
  EXPECT_EQ(b.quality, 1.0f);
  EXPECT_FLOAT_EQ(b.stderr_, 0.011f);
  EXPECT_NEAR(b.density_fluctuation, 0.127023f, 1e-6);
  EXPECT_EQ(b.latency_ms, 0.0f);

  const qn::telemetry::ZPulse a = gate.emit_pulse(four_sites(0), 17);
  // Turning the orientation round must flip the signs and exchange the outer bands exactly, with
  // no rounding difference, hence the plain equality.
  EXPECT_EQ(a.drift, -b.drift);
  EXPECT_EQ(a.z_bias, -b.z_bias);
  EXPECT_EQ(a.band_energy[0], b.band_energy[2]);
  EXPECT_EQ(a.band_energy[2], b.band_energy[0]);
  EXPECT_EQ(a.support[0], b.support[2]);

  // Without an orientation neither side is favoured: drift and bias vanish and the outer bands
  // match.
  const qn::telemetry::ZPulse none = gate.emit_pulse(four_sites(std::nullopt), 17);
  EXPECT_EQ(none.drift, 0.0f);
  EXPECT_EQ(none.z_bias, 0.0f);
  EXPECT_EQ(none.support[0], none.support[2]);
  EXPECT_EQ(none.band_energy[0], none.band_energy[2]);
}

TEST(ContextualGate, PulseWithoutSignature) {
  GateSettings s;
  s.stderr_gain = 1.1f;
  s.quality_floor = 0.05f;
  const auto gate = ContextualLagrangianGate::create(-1.0f, 0.5f, "preserve", s).value();
  ContextualObservation obs;
  obs.sites = 3;
  const qn::telemetry::ZPulse p = gate.emit_pulse(obs, 0);
  EXPECT_EQ(p.band_energy, (std::array<float, 3>{}));
  EXPECT_EQ(p.density_fluctuation, 0.0f);
  // Quality does not fall to the floor of 0.05 but ends near 0.119, as 0.1 times ln 2 is added.
  // The error is then stderr_gain itself, 1.1, a hundred times the 0.011 of the four-site pulse
  // with the same gain.
  EXPECT_NEAR(p.quality, 0.05f + 0.1f * std::log(2.0f), 1e-6);
  EXPECT_FLOAT_EQ(p.stderr_, 1.1f);
  EXPECT_EQ(p.support, (std::array<float, 3>{}));
  EXPECT_EQ(p.tempo, 0.0f);  // empty spectrum
}

TEST(ContextualGate, InfiniteSupportBecomesZero) {
  GateSettings s;
  // The gain is finite and so passes construction, but multiplying the largest float by a value
  // above 1 overflows to infinity. All three support entries are then expected as 0.
  s.support_gain = std::numeric_limits<float>::max();
  const auto gate = ContextualLagrangianGate::create(-1.0f, 0.5f, "preserve", s).value();
  const qn::telemetry::ZPulse p = gate.emit_pulse(four_sites(1), 0);
  EXPECT_EQ(p.support, (std::array<float, 3>{}));
}

TEST(ContextualGate, GaugeNames) {
  for (const char* name : {"SWAP", "Flip", "invert", "swap"})
    EXPECT_EQ(qn::logic::parse_context_gauge(name), ContextGauge::Swap) << name;
  for (const char* name : {"preserve", "KEEP", "Stable"})
    EXPECT_EQ(qn::logic::parse_context_gauge(name), ContextGauge::Preserve) << name;
  // The whole name has to match, whatever its case: a trailing space is enough to refuse it. The
  // check is on whether a gauge was returned, not on which one.
  for (const char* name : {"Preserved", "", "swap "}) EXPECT_FALSE(qn::logic::parse_context_gauge(name)) << name;
  EXPECT_EQ(qn::logic::unknown_gauge_message("Preserved"), "unknown gauge 'preserved' (expected 'preserve' or 'swap')");
  EXPECT_EQ(qn::logic::unknown_gauge_message(""), "unknown gauge '' (expected 'preserve' or 'swap')");
}

// The prefix shows which alternative the error holds, so the right words in the wrong kind of
// error still fail the comparison.
std::string error_text(const qn::logic::GateError& e) {
  if (const auto* t = std::get_if<qn::tensor::TensorError>(&e)) return "tensor: " + t->message();
  return "value: " + std::get<std::string>(e);
}

TEST(ContextualGate, ConstructionChecksInOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float curvature, temperature;
    const char* gauge;
    std::optional<std::pair<float, float>> scale;
    std::string error;  // empty: accepted
  };
  // The first four rows remove one fault at a time from the front, which fixes the order of the
  // checks: curvature, temperature, gauge, scale. The second scale component only has to be finite
  // and may be negative. NaN passes the curvature and temperature checks, as the last row expects.
  const std::vector<Case> cases = {
      {0.0f, 0.0f, "bogus", std::pair{0.0f, 0.0f}, "tensor: hyperbolic operations require negative curvature; received 0"},
      {-1.0f, 0.0f, "bogus", std::pair{0.0f, 0.0f}, "tensor: language wave encoder temperature must be positive, got 0"},
      {-1.0f, 0.5f, "Bogus", std::pair{0.0f, 0.0f}, "value: unknown gauge 'bogus' (expected 'preserve' or 'swap')"},
      {-1.0f, 0.5f, "keep", std::pair{0.0f, 0.0f}, "value: scale must have positive finite radius components"},
      {-1.0f, 0.5f, "keep", std::pair{-1.0f, 0.0f}, "value: scale must have positive finite radius components"},
      {-1.0f, 0.5f, "keep", std::pair{1.0f, inf}, "value: scale must have positive finite radius components"},
      {-1.0f, 0.5f, "keep", std::pair{inf, 0.0f}, "value: scale must have positive finite radius components"},
      {-1.0f, 0.5f, "keep", std::pair{2.0f, -5.0f}, ""},
      {nan, nan, "flip", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    GateSettings s;
    s.scale = c.scale;
    auto gate = ContextualLagrangianGate::create(c.curvature, c.temperature, c.gauge, s);
    // An accepted gate is compared as the empty string, so one line covers both outcomes.
    EXPECT_EQ(gate ? std::string() : error_text(gate.error()), c.error);
  }
  // Negative gains, the floor and the normaliser are raised to 0, and so is a NaN support gain.
  // drift_gain is the exception: it keeps its sign, so a caller can reverse the drift.
  GateSettings negative;
  negative.energy_gain = -1.0f;
  negative.support_gain = nan;
  negative.quality_floor = -0.5f;
  negative.stderr_gain = -2.0f;
  negative.tempo_normaliser = -3.0f;
  negative.drift_gain = -0.5f;
  negative.scale = std::pair{2.0f, -5.0f};
  const auto g = ContextualLagrangianGate::create(-2.0f, 0.25f, "invert", negative).value();
  EXPECT_EQ(g.energy_gain, 0.0f);
  EXPECT_EQ(g.support_gain, 0.0f);
  EXPECT_EQ(g.quality_floor, 0.0f);
  EXPECT_EQ(g.stderr_gain, 0.0f);
  EXPECT_EQ(g.tempo_normaliser, 0.0f);
  EXPECT_EQ(g.drift_gain, -0.5f);
  EXPECT_EQ(g.scale, (std::pair{2.0f, -5.0f}));
  EXPECT_EQ(g.gauge, ContextGauge::Swap);
  EXPECT_EQ(g.curvature, -2.0f);
  EXPECT_EQ(g.temperature, 0.25f);
}

TEST(ContextualGate, ProjectionFrame) {
  const auto gate = ContextualLagrangianGate::create(-1.0f, 0.5f, "preserve").value();
  struct Case {
    std::vector<std::uint8_t> placements;
    std::optional<ContextGauge> gauge;
    std::optional<std::string> label;
  };
  const std::vector<Case> cases = {{{1, 1, 0}, std::nullopt, "b"},
                                   {{1, 1, 0}, ContextGauge::Swap, "a"},
                                   {{0, 1, 1, 0}, std::nullopt, std::nullopt},
                                   {{1, 1, 1}, std::nullopt, std::nullopt},
                                   {{}, std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    const PlacementGraph g = PlacementGraph::chain(c.placements);
    auto frame = gate.project(g, c.gauge, 9);
    ASSERT_TRUE(frame.has_value());
    // A missing gauge has to act like Preserve, which is also the gauge this gate was created
    // with.
    const auto narration = narrate(g, c.gauge.value_or(ContextGauge::Preserve));
    EXPECT_EQ(frame->label, c.label);
    EXPECT_EQ(frame->summary, narration.summary);
    EXPECT_EQ(frame->highlights, narration.highlights);
    EXPECT_EQ(frame->signature, narration.observation.signature);
    // The frame's support is the number of sites and is unrelated to the three support values in
    // the pulse.
    EXPECT_EQ(frame->support, c.placements.size());
    EXPECT_EQ(frame->lexical_weight, narration.observation.lexical_weight());
    // The same timestamp goes into both calls because it is part of the pulse. The whole pulse is
    // compared, so project may not add or change anything on the way.
    EXPECT_EQ(frame->pulse, gate.emit_pulse(narration.observation, 9));
    // The label is absent exactly when no orientation line is among the highlights.
    bool oriented = false;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    for (const auto& h : frame->highlights) oriented |= h.rfind("orientation ", 0) == 0;
    EXPECT_EQ(frame->label.has_value(), oriented);
  }
}

}  // namespace
