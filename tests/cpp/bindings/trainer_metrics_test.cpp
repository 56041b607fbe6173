// The trainer's metric dicts built from records a training epoch leaves:
// which source is reported, the key layout of each source, and the derived
// band measures.
#include <Python.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nanobind/stl/string.h>

#include "nn/train/metrics/op_meta_capture.h"
#include "nn/train/module_trainer.h"
#include "python/nn/train/training.h"
#include "runtime/backend.h"

namespace qn::py {
namespace {

nn::ModuleTrainer new_trainer() {
  return nn::ModuleTrainer(runtime::DeviceCaps::for_backend(runtime::BackendKind::Cpu), -1.0f, 0.01f, 0.01f);
}

// Python dicts keep insertion order, so comparing this list checks the order of the keys as well
// as their presence.
std::vector<std::string> keys(nb::handle d) {
  std::vector<std::string> out;
  for (nb::handle k : nb::borrow<nb::dict>(d).keys()) out.push_back(nb::cast<std::string>(k));
  return out;
}

// The cast throws when the value is None, so use this for keys that are expected to hold a number.
double number(nb::handle d, const char* key) { return nb::cast<double>(d[key]); }

// The three band values have mixed signs so that a sum of magnitudes differs from a plain sum: 1 +
// 2 + 4 = 7, against 1 - 2 + 4 = 3. The fixed values are exact in binary, which lets the tests
// compare with equality after the float to double conversion.
nn::BandEnergy sample(float curvature, float spin, float confidence) {
  nn::BandEnergy s;
  s.sheet_index = 3;
  s.sheet_confidence = confidence;
  s.curvature = curvature;
  s.spin = spin;
  s.energy = 0.5f;
  s.above = 1.0f;
  s.here = -2.0f;
  s.beneath = 4.0f;
  s.drift = 0.25f;
  return s;
}

const std::vector<std::string> kHead = {"source", "turnover", "label", "label_code", "adjustment"};
const std::vector<std::string> kAdjustment = {"absolute_lr_scale", "sheet_index",      "sheet_count",
                                              "spin_alignment",    "spectral_radius",  "spectral_entropy",
                                              "spectral_pressure", "energy_ratio",     "band_scale",
                                              "local_lr"};
// The "band" key is left out here because it is present even when there is no band sample, whereas
// these flat keys then disappear.
const std::vector<std::string> kBand = {
    "band_above",      "band_here",  "band_beneath",     "band_drift", "band_l1",
    "band_sheet_index", "band_sheet_confidence", "band_curvature", "band_spin", "band_mean_energy",
    "band_focus",      "band_curvature_gate", "band_stability"};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SpectralMetricsDict, SourceFollowsWhatTheTrainerHolds) {
  nb::gil_scoped_acquire gil;
  nb::module_::import_("quenlith");
  nn::ModuleTrainer t = new_trainer();
  EXPECT_TRUE(spectral_metrics_dict(t).is_none());
  t.last_band_sheet = sample(2.0f, -0.5f, 0.5f);
  EXPECT_TRUE(spectral_metrics_dict(t).is_none()) << "a band sample without a policy reports nothing";
  // Clearing the sample lets the next check see the policy with nothing else beside it.
  t.last_band_sheet.reset();
  t.enable_spectral_learning_rate();
  t.disable_zspace_trace_coherence_bridge();
  EXPECT_TRUE(spectral_metrics_dict(t).is_none()) << "a policy alone reports nothing";

  t.last_band_sheet = sample(2.0f, -0.5f, 0.5f);
  nb::object band_only = spectral_metrics_dict(t);
  EXPECT_EQ(nb::cast<std::string>(band_only["source"]), "band_energy");
  // Without a spectral step the "adjustment" key stays with the value None, and the flat
  // adjustment keys are absent instead of being filled with None.
  EXPECT_EQ(keys(band_only), join({kHead, {"band"}, kBand}));
  EXPECT_TRUE(band_only["adjustment"].is_none());

  // The sheet index is left unset on purpose: it must come out as None both in the flat keys and
  // in the nested dict, while the sheet count set next to it is reported as 4.
  nn::SpectralStep step;
  step.sheet_count = 4;
  step.band_scale = {0.5f, 1.0f, 2.0f};
  t.last_spectral_step = step;
  nb::object combined = spectral_metrics_dict(t);
  EXPECT_EQ(nb::cast<std::string>(combined["source"]), "combined");
  EXPECT_EQ(keys(combined), join({kHead, kAdjustment, {"band"}, kBand}));
  // The nested dict repeats the flat adjustment keys in the same order and without the head keys,
  // so a key added to one form has to be added to the other.
  EXPECT_EQ(keys(combined["adjustment"]), kAdjustment);
  EXPECT_TRUE(combined["sheet_index"].is_none());
  EXPECT_TRUE(combined["adjustment"]["sheet_index"].is_none());
  EXPECT_EQ(nb::cast<int>(combined["sheet_count"]), 4);
  EXPECT_EQ(nb::cast<double>(combined["band_scale"][2]), 2.0);

  t.last_band_sheet.reset();
  // A band sample on its own needed the policy to be reported, but a recorded step does not: with
  // the policy gone the dict is still built.
  t.spectral_policy.reset();  // the adjustment alone decides
  nb::object adjustment_only = spectral_metrics_dict(t);
  EXPECT_EQ(nb::cast<std::string>(adjustment_only["source"]), "coherence_adjustment");
  EXPECT_EQ(keys(adjustment_only), join({kHead, kAdjustment, {"band"}}));
  EXPECT_TRUE(adjustment_only["band"].is_none());
}

TEST(SpectralMetricsDict, LabelTurnoverAndBandMeasures) {
  nb::gil_scoped_acquire gil;
  nb::module_::import_("quenlith");
  nn::ModuleTrainer t = new_trainer();
  // No policy is installed in this test; the recorded step is what makes the dict appear, even
  // before a label or turnover exists.
  nn::SpectralStep step;
  step.sheet_index = 7;
  t.last_spectral_step = step;
  EXPECT_TRUE(spectral_metrics_dict(t)["label"].is_none());
  EXPECT_TRUE(spectral_metrics_dict(t)["label_code"].is_none());
  EXPECT_TRUE(spectral_metrics_dict(t)["turnover"].is_none());
  EXPECT_EQ(nb::cast<int>(spectral_metrics_dict(t)["sheet_index"]), 7);
  t.last_coherence_label = nn::CoherenceLabel::CascadeImbalance;
  t.phase_last_turnover = 0.125f;
  nb::object d = spectral_metrics_dict(t);
  EXPECT_EQ(nb::cast<std::string>(d["label"]), "cascade_imbalance");
  // The label is reported twice, as text and as a number, and both must describe the same enum
  // value.
  EXPECT_EQ(nb::cast<int>(d["label_code"]), 2);
  EXPECT_EQ(number(d, "turnover"), 0.125);

  struct Case {
    float curvature, spin, confidence;
    double gate, stability, focus;
  };
  // Gate: curvature 8 saturates at 1, 2 gives 0.5 and -4 gives 0. Focus is the confidence held
  // within 0 and 1, so 1.7 becomes 1 and -0.2 becomes 0. The stability values agree with (1 -
  // gate) times the magnitude of the spin, held to 1: 0 * 0.5 = 0, 0.5 * 0.5 = 0.25, and 1 * 2
  // held to 1.
  const Case cases[] = {{8.0f, -0.5f, 1.7f, 1.0, 0.0, 1.0}, {2.0f, -0.5f, -0.2f, 0.5, 0.25, 0.0},
                        {-4.0f, 2.0f, 0.5f, 0.0, 1.0, 0.5}};
  for (const Case& c : cases) {
    // The step stored above is still present, so the band sample is reported here although the
    // trainer has no policy.
    t.last_band_sheet = sample(c.curvature, c.spin, c.confidence);
    nb::object m = spectral_metrics_dict(t);
    EXPECT_EQ(number(m, "band_curvature_gate"), c.gate) << c.curvature;
    EXPECT_EQ(number(m, "band_stability"), c.stability) << c.curvature;
    EXPECT_EQ(number(m, "band_focus"), c.focus) << c.confidence;
    EXPECT_EQ(number(m, "band_l1"), 7.0);
    EXPECT_EQ(number(m, "band_drift"), 0.25);
    EXPECT_EQ(number(m, "band_mean_energy"), 0.5);
    EXPECT_EQ(nb::cast<int>(m["band_sheet_index"]), 3);
    // The nested band dict holds the drift at its top level but the energy and stability one level
    // down, under "spectral"; the values must match the flat keys.
    EXPECT_EQ(number(m["band"], "drift"), 0.25);
    EXPECT_EQ(number(m["band"]["spectral"], "energy"), 0.5);
    EXPECT_EQ(number(m["band"]["spectral"], "stability"), c.stability);
  }
}

TEST(CurvatureMetricsDict, ThreeKeysOrNone) {
  nb::gil_scoped_acquire gil;
  nb::module_::import_("quenlith");
  nn::ModuleTrainer t = new_trainer();
  EXPECT_TRUE(curvature_metrics_dict(t).is_none());
  // The initialiser sets raw pressure, smoothed pressure and curvature by position. Three
  // different values would expose a mix-up, and the check below reads the last.
  t.last_curvature_decision = nn::CurvatureMetrics{0.5f, 0.25f, -1.5f};
  nb::object d = curvature_metrics_dict(t);
  EXPECT_EQ(keys(d), (std::vector<std::string>{"raw_pressure", "smoothed_pressure", "curvature"}));
  EXPECT_EQ(number(d, "curvature"), -1.5);
}

TEST(TensorBackendReportDict, ThirtyKeysSaturatingTotalsAndRates) {
  nb::gil_scoped_acquire gil;
  nb::module_::import_("quenlith");
  nn::TensorBackendTotals t;
  nb::object zero = tensor_backend_report_dict(t);
  // This has to be an assertion that stops the test, since the checks below index the key list up
  // to position 29.
  ASSERT_EQ(keys(zero).size(), 30u);
  for (const std::string& key : keys(zero)) {
    // With nothing counted a rate has a zero denominator and is reported as None, not as 0, so a
    // reader can tell "no requests" from "no hits". The plain counters do report 0.
    if (key.ends_with("_rate")) EXPECT_TRUE(zero[key.c_str()].is_none()) << key;
    else EXPECT_EQ(nb::cast<std::uint64_t>(zero[key.c_str()]), 0u) << key;
  }
  EXPECT_EQ(keys(zero)[18], "requested_wgpu_total");
  EXPECT_EQ(keys(zero)[25], "requested_wgpu_component_fallback_rate");
  EXPECT_EQ(keys(zero)[29], "embedding_token_repairs");

  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  t.ops_total = kMax;
  // Three hits and one fallback give a total of 4, hence rates of 3/4 = 0.75 and 1/4 = 0.25.
  t.requested_wgpu_hits = 3;
  t.requested_wgpu_runtime_fallbacks = 1;
  // The largest 64-bit value plus 1 would wrap to 0 and turn the rates into None. The total must
  // stay at the maximum instead, which makes the hit rate exactly 1.
  t.requested_wgpu_component_hits = kMax;
  t.requested_wgpu_component_fallbacks = 1;
  t.embedding_token_repairs = 9;
  nb::object d = tensor_backend_report_dict(t);
  // The full unsigned range must reach Python unchanged; a detour through a double or a signed
  // integer would alter this value.
  EXPECT_EQ(nb::cast<std::uint64_t>(d["ops_total"]), kMax);
  EXPECT_EQ(nb::cast<std::uint64_t>(d["requested_wgpu_total"]), 4u);
  EXPECT_EQ(number(d, "requested_wgpu_hit_rate"), 0.75);
  EXPECT_EQ(number(d, "requested_wgpu_runtime_fallback_rate"), 0.25);
  EXPECT_EQ(nb::cast<std::uint64_t>(d["requested_wgpu_component_total"]), kMax);
  EXPECT_EQ(number(d, "requested_wgpu_component_hit_rate"), 1.0);
  EXPECT_EQ(number(d, "requested_wgpu_component_fallback_rate"), 1.0 / static_cast<double>(kMax));
  EXPECT_EQ(nb::cast<std::uint64_t>(d["embedding_token_repairs"]), 9u);
}

}  // namespace
}  // namespace qn::py
