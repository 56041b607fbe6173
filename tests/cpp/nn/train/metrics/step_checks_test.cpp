// The training step's checks and health-metric writers.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/train/metrics/step_checks.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using runtime::BackendKind;
using runtime::DeviceCaps;
using tensor::TensorError;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Converted to double this rounds up to 2^64, so the saturation cases below compare with that
// rounded value and not with the exact integer.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(StepChecks, EnsureFiniteTensorNamesTheFirstBadValue) {
  EXPECT_TRUE(ensure_finite_tensor("trainer_loss", *tensor::Tensor::from_vec(1, 2, {1.0f, -2.0f})));
  // The -inf stands ahead of the NaN, so the equality check below pins the scan order as well as
  // the label and the reported value.
  auto bad = ensure_finite_tensor("trainer_prediction", *tensor::Tensor::from_vec(1, 3, {1.0f, -kInf, kNan}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), TensorError::non_finite_value("trainer_prediction", -kInf));
}

TEST(StepChecks, BandEnergyCheckOrder) {
  using Field = float BandEnergy::*;
  // The order of this table is the order in which the fields must be checked. The loop below
  // depends on it, so a reordered check has to be reordered here too.
  const std::pair<Field, const char*> fields[] = {
      {&BandEnergy::above, "trainer_band_energy_above"},
      {&BandEnergy::here, "trainer_band_energy_here"},
      {&BandEnergy::beneath, "trainer_band_energy_beneath"},
      {&BandEnergy::drift, "trainer_band_energy_drift"},
      {&BandEnergy::sheet_confidence, "trainer_band_spectral_sheet_confidence"},
      {&BandEnergy::curvature, "trainer_band_spectral_curvature"},
      {&BandEnergy::spin, "trainer_band_spectral_spin"},
      {&BandEnergy::energy, "trainer_band_spectral_energy"},
  };
  // A default BandEnergy passes, which lets the loop spoil chosen fields and leave the earlier
  // ones finite.
  EXPECT_TRUE(check_band_energy(BandEnergy{}));
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    // This field infinite and every later one NaN: this field's label wins.
    BandEnergy e;
    e.*fields[i].first = kInf;
    // With i = 0 all eight fields are bad and the first label must be reported. With i = 7 just
    // the energy field is bad, which proves that the last check is reached.
    for (std::size_t j = i + 1; j < std::size(fields); ++j) e.*fields[j].first = kNan;
    auto r = check_band_energy(e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TensorError::non_finite_value(fields[i].second, kInf));
  }
}

TEST(StepChecks, ShapeMetricsSaturate) {
  struct Case {
    std::uint64_t rows, cols;
    double values;
  };
  // 2^40 x 2^40 is 2^80, which does not fit 64 bits, so the product stops at the maximum instead
  // of wrapping to 0. The row {kMax, 1} reaches the same number without overflowing, and a zero
  // dimension gives a plain 0.
  const Case cases[] = {{3, 4, 12}, {0, 9, 0}, {1ull << 40, 1ull << 40, static_cast<double>(kMax)}, {kMax, 1, static_cast<double>(kMax)}};
  for (const Case& c : cases) {
    StepMetrics m;
    write_shape_metrics(m, "batch_input", c.rows, c.cols);
    // Comparing whole maps also fails on an unexpected extra key, which single lookups would miss.
    EXPECT_EQ(m, (StepMetrics{{"batch_input_rows", static_cast<double>(c.rows)},
                              {"batch_input_cols", static_cast<double>(c.cols)},
                              {"batch_input_values", c.values}}));
  }
}

TEST(StepChecks, TensorPolicyKeys) {
  struct Case {
    TensorBackendPolicy policy;
    std::vector<std::string> keys;
  };
  // The six codes are given in the order device, matmul, prepacked matmul, layer norm, attention,
  // softmax. A code has its own meaning per operation: 2 is cpu_simd for matmul, wgpu for
  // attention and gpu for softmax, so one shared name table would not do.
  const Case cases[] = {
      {{static_cast<std::uint8_t>(BackendKind::Cpu), 0, 0, 0, 0, 0},
       {"tensor_policy_device_cpu", "tensor_policy_matmul_auto", "tensor_policy_prepacked_matmul_auto",
        "tensor_policy_layer_norm_auto", "tensor_policy_attention_auto", "tensor_policy_softmax_auto"}},
      {{static_cast<std::uint8_t>(BackendKind::Wgpu), 2, 4, 1, 2, 2},
       {"tensor_policy_device_wgpu", "tensor_policy_matmul_cpu_simd", "tensor_policy_prepacked_matmul_gpu",
        "tensor_policy_layer_norm_cpu", "tensor_policy_attention_wgpu", "tensor_policy_softmax_gpu"}},
      {{static_cast<std::uint8_t>(BackendKind::Hip), 1, 3, 2, 1, 1},
       {"tensor_policy_device_hip", "tensor_policy_matmul_faer", "tensor_policy_prepacked_matmul_naive",
        "tensor_policy_layer_norm_wgpu", "tensor_policy_attention_cpu", "tensor_policy_softmax_cpu"}},
  };
  for (const Case& c : cases) {
    StepMetrics m;
    write_tensor_policy_metrics(c.policy, m);
    StepMetrics want;
    // The choice is carried by the key itself with the value 1.0. Options that were not chosen
    // have no key at all, not a 0.
    for (const auto& k : c.keys) want[k] = 1.0;
    EXPECT_EQ(m, want) << c.keys[0];
  }
}

TEST(StepChecks, CoherenceRepairKeys) {
  // These keys run parallel to Case::values, and the loop below pairs them by index.
  const char* keys[] = {"coherence_repaired_non_finite_weights", "coherence_repaired_negative_weights",
                        "coherence_repaired_weights_total",      "coherence_pre_discard_repaired_non_finite",
                        "coherence_pre_discard_repaired_negative", "coherence_pre_discard_repairs_total",
                        "coherence_repairs_total"};
  struct Case {
    std::uint64_t non_finite, negative, pre_non_finite, pre_negative;
    std::vector<double> values;
    bool detected;
  };
  const double max = static_cast<double>(kMax);
  // In the first row 2 + 1 gives the weights total 3, and adding the empty pre-discard side leaves
  // 3 overall. In the last row kMax + 1 and then kMax + kMax would both wrap, so each sum has to
  // saturate on its own.
  const Case cases[] = {
      {2, 1, 0, 0, {2, 1, 3, 0, 0, 0, 3}, true},
      {0, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0}, false},
      {0, 0, 4, 5, {0, 0, 0, 4, 5, 9, 9}, true},
      {kMax, 1, kMax, 0, {max, 1, max, max, 0, max, max}, true},
  };
  for (const Case& c : cases) {
    CoherenceSample s;
    s.repaired_non_finite_weights = c.non_finite;
    s.repaired_negative_weights = c.negative;
    s.pre_discard_repaired_non_finite = c.pre_non_finite;
    s.pre_discard_repaired_negative = c.pre_negative;
    StepMetrics m;
    write_coherence_repair_metrics(s, m);
    StepMetrics want;
    for (std::size_t i = 0; i < 7; ++i) want[keys[i]] = c.values[i];
    // The detected key is present just when something was repaired. A sample without repairs
    // writes seven zeros and leaves this key out.
    if (c.detected) want["coherence_repaired_detected"] = 1.0;
    EXPECT_EQ(m, want) << c.non_finite << " " << c.pre_non_finite;
  }
  StepMetrics none;
  // No sample writes nothing, which a reader can tell apart from a sample whose counters are zero.
  write_coherence_repair_metrics(std::nullopt, none);
  EXPECT_TRUE(none.empty());
}

TEST(StepChecks, AccumulatorSyncKeys) {
  // The enabled flag is the last member of the state but the first expected value. The default
  // state reports a world size of 1, not 0.
  const std::pair<AccumulatorSyncState, std::vector<double>> cases[] = {
      {AccumulatorSyncState{}, {0, 0, 1, 0, 0}},
      {AccumulatorSyncState{3, 8, 2, 4096, true}, {1, 3, 8, 2, 4096}},
  };
  for (const auto& [state, values] : cases) {
    StepMetrics m;
    write_accumulator_sync_metrics(state, m);
    EXPECT_EQ(m, (StepMetrics{{"optim_accumulator_sync_enabled", values[0]},
                              {"optim_accumulator_sync_rank", values[1]},
                              {"optim_accumulator_sync_world_size", values[2]},
                              {"optim_accumulator_sync_buffers", values[3]},
                              {"optim_accumulator_sync_values", values[4]}}));
  }
}

TEST(StepChecks, SummarizeParamValues) {
  // No count is given here, so the other statistics are ignored and the result is the default
  // summary.
  EXPECT_EQ(summarize_param_values(GradientMomentStats{.l1 = 3.0, .positives = 2, .min = -1.0f}), ParamValueSummary{});

  GradientMomentStats counts;
  // The counters are bounded by the count. Positives keep 4 of 5, which leaves room for 1 negative
  // although 3 were given, and near_zero is cut from 9 to 5 by itself because it may overlap both
  // signs.
  counts.count = 5;
  counts.positives = 4;
  counts.negatives = 3;
  counts.near_zero = 9;
  const ParamValueSummary c = summarize_param_values(counts);
  EXPECT_EQ((std::vector<std::uint64_t>{c.count, c.positives, c.negatives, c.near_zero}),
            (std::vector<std::uint64_t>{5, 4, 1, 5}));

  GradientMomentStats wild;
  wild.count = 2;
  wild.l1 = 1e40;             // beyond f32: becomes 0
  wild.sum = -2.5;            // signed stays
  wild.sum_squares = 16.0;    // l2 = 4
  wild.sum_cubes = -1e300;    // -inf in f32: 0
  wild.sum_fourth = -3.0;     // floored at 0
  wild.max_abs = kNan;
  wild.min = 7.0f;            // min and max swap into order
  wild.max = -kInf;           // non-finite: 0
  const ParamValueSummary w = summarize_param_values(wild);
  EXPECT_EQ(w.l1, 0.0f);
  EXPECT_EQ(w.sum, -2.5f);
  EXPECT_EQ(w.sum_squares, 16.0f);
  EXPECT_EQ(w.l2, 4.0f);
  EXPECT_EQ(w.sum_cubes, 0.0f);
  EXPECT_EQ(w.sum_fourth, 0.0f);
  EXPECT_EQ(w.max_abs, 0.0f);
  // The -inf maximum counts as 0, and the pair 7 and 0 is then put in order, giving 0 and 7.
  EXPECT_EQ(w.min, 0.0f);
  EXPECT_EQ(w.max, 7.0f);
}

TEST(StepChecks, StrictGpuBackendReadsTheVariableEachCall) {
  struct Case {
    std::optional<std::string> value;
    BackendKind device;
    std::optional<BackendKind> want;
  };
  // The accepted spellings are exactly matched: "True" and " 1" are refused, so there is neither
  // case folding nor trimming. A valid value still yields nothing for the Cpu and Mps devices.
  const Case cases[] = {
      {"1", BackendKind::Wgpu, BackendKind::Wgpu},   {"true", BackendKind::Cuda, BackendKind::Cuda},
      {"TRUE", BackendKind::Hip, BackendKind::Hip},  {"True", BackendKind::Wgpu, std::nullopt},
      {"yes", BackendKind::Wgpu, std::nullopt},      {"1", BackendKind::Cpu, std::nullopt},
      {"1", BackendKind::Mps, std::nullopt},         {std::nullopt, BackendKind::Wgpu, std::nullopt},
      {" 1", BackendKind::Wgpu, std::nullopt},       {"\xFF", BackendKind::Wgpu, std::nullopt},
  };
  for (const Case& c : cases) {
    // The variable changes on each pass within one process, so a result cached from the first "1"
    // would fail at "True". An empty optional stands for an unset variable.
    tensor::optest::ScopedEnv env("QUENLITH_STRICT_GPU", c.value);
    EXPECT_EQ(strict_gpu_backend(DeviceCaps::for_backend(c.device)), c.want) << c.value.value_or("<unset>");
  }
}

TEST(StepChecks, SpectralBandClamps) {
  struct Case {
    float sheet_confidence, curvature, spin;
    float confidence, focus, gate;
  };
  // The expected numbers agree with focus = curvature / 4 held to 0..1, and gate = (1 - focus) x
  // |spin| with |spin| capped at 1. In the last row 2 / 4 is 0.5, and 0.5 x 0.8 is 0.4.
  const Case cases[] = {
      {0.5f, 8.0f, 0.9f, 0.5f, 1.0f, 0.0f},
      {-0.2f, -1.0f, 1.5f, 0.0f, 0.0f, 1.0f},
      {1.7f, 2.0f, -0.8f, 1.0f, 0.5f, 0.4f},
  };
  for (const Case& c : cases) {
    BandEnergy e;
    e.sheet_confidence = c.sheet_confidence;
    e.curvature = c.curvature;
    e.spin = c.spin;
    EXPECT_EQ(spectral_band_sheet_confidence(e), c.confidence);
    EXPECT_EQ(spectral_band_focus(e), c.focus);
    EXPECT_FLOAT_EQ(spectral_band_curvature_gate(e), c.gate);
  }
}

}  // namespace
}  // namespace qn::nn
