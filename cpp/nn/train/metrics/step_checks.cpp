/*
 * Turns the records of a training step into metric entries, error statuses and bounded summaries.
 * The writers go through put_metric and put_count into a map the caller owns, so a key that is
 * already there is overwritten and stale keys are not removed. Backend codes first pass through
 * label tables that tolerate unknown codes, and the label then becomes part of the key. Nothing
 * here is kept between calls, and the strict-GPU query reads the environment afresh each time.
 */
#include "nn/train/metrics/step_checks.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "nn/module/execution.h"
#include "nn/train/metrics/value_stats.h"
#include "tensor/backend.h"
#include "tensor/op_attrs.h"
#include "util/env.h"

namespace qn::nn {

namespace {

using tensor::attrs::sat_add;
using tensor::attrs::sat_mul;

// The code indexes the table, so the order of the labels must match the codes documented for
// TensorBackendPolicy. A code past the end, such as 5, reads as "auto" instead of running off the
// array.
std::string_view matmul_label(std::uint8_t code) {
  static constexpr std::string_view kLabels[] = {"auto", "faer", "cpu_simd", "naive", "gpu"};
  return code < std::size(kLabels) ? kLabels[code] : "auto";
}

std::string_view softmax_label(std::uint8_t code) {
  static constexpr std::string_view kLabels[] = {"auto", "cpu", "gpu"};
  return code < std::size(kLabels) ? kLabels[code] : "auto";
}

// Cpu is taken as the highest valid code, so a kind numbered after it would be reported as
// "unknown". The range test must come before the cast, because the byte may hold a value no
// enumerator has.
std::string_view device_label(std::uint8_t code) {
  if (code > static_cast<std::uint8_t>(runtime::BackendKind::Cpu)) return "unknown";
  return runtime::backend_label(static_cast<runtime::BackendKind>(code));
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// NaN and both infinities become 0, which keeps one overflowing sum from spreading through the
// summary.
float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

tensor::Status ensure_finite_tensor(const char* label, const tensor::Tensor& tensor) {
  return tensor::check_finite(label, tensor.data());
}

tensor::Status check_band_energy(const BandEnergy& e) {
  const std::pair<const char*, float> checks[] = {
      {"trainer_band_energy_above", e.above},
      {"trainer_band_energy_here", e.here},
      {"trainer_band_energy_beneath", e.beneath},
      {"trainer_band_energy_drift", e.drift},
      {"trainer_band_spectral_sheet_confidence", e.sheet_confidence},
      {"trainer_band_spectral_curvature", e.curvature},
      {"trainer_band_spectral_spin", e.spin},
      {"trainer_band_spectral_energy", e.energy},
  };
  // Stops at the first non-finite entry, so the order of the table decides which label is reported
  // when several fields are bad.
  for (const auto& [label, value] : checks)
    if (!std::isfinite(value)) return tensor::fail(tensor::TensorError::non_finite_value(label, value));
  return {};
}

void write_shape_metrics(StepMetrics& metrics, std::string_view prefix, std::uint64_t rows, std::uint64_t cols) {
  const std::string p(prefix);
  put_count(metrics, p + "_rows", rows);
  put_count(metrics, p + "_cols", cols);
  put_count(metrics, p + "_values", sat_mul(rows, cols));
}

// The choice is encoded in the key and the value is a constant 1.0: matmul code 2 gives
// "tensor_policy_matmul_cpu_simd". Writing a second, different policy into the same map therefore
// adds keys next to the old ones instead of replacing them.
void write_tensor_policy_metrics(const TensorBackendPolicy& policy, StepMetrics& metrics) {
  auto put = [&](const char* slot, std::string_view label) {
    put_metric(metrics, std::string(slot) + sanitize_metric_key(label), 1.0);
  };
  put("tensor_policy_device_", device_label(policy.device));
  put("tensor_policy_matmul_", matmul_label(policy.matmul));
  put("tensor_policy_prepacked_matmul_", matmul_label(policy.prepacked_matmul));
  put("tensor_policy_layer_norm_", route_label(policy.layer_norm));
  put("tensor_policy_attention_", route_label(policy.attention));
  put("tensor_policy_softmax_", softmax_label(policy.softmax));
}

void write_coherence_repair_metrics(const std::optional<CoherenceSample>& sample, StepMetrics& metrics) {
  if (!sample) return;
  const CoherenceSample& s = *sample;
  // Saturating sums keep a huge counter from wrapping to a small total, which could otherwise hide
  // repairs from the test on total below.
  const std::uint64_t weights = sat_add(s.repaired_non_finite_weights, s.repaired_negative_weights);
  const std::uint64_t pre_discard = sat_add(s.pre_discard_repaired_non_finite, s.pre_discard_repaired_negative);
  const std::uint64_t total = sat_add(weights, pre_discard);
  put_count(metrics, "coherence_repaired_non_finite_weights", s.repaired_non_finite_weights);
  put_count(metrics, "coherence_repaired_negative_weights", s.repaired_negative_weights);
  put_count(metrics, "coherence_repaired_weights_total", weights);
  put_count(metrics, "coherence_pre_discard_repaired_non_finite", s.pre_discard_repaired_non_finite);
  put_count(metrics, "coherence_pre_discard_repaired_negative", s.pre_discard_repaired_negative);
  put_count(metrics, "coherence_pre_discard_repairs_total", pre_discard);
  put_count(metrics, "coherence_repairs_total", total);
  // The key is left out when nothing was repaired, so readers test for its presence. A zero total
  // does not erase one written earlier into the same map.
  if (total != 0) put_metric(metrics, "coherence_repaired_detected", 1.0);
}

void write_accumulator_sync_metrics(const AccumulatorSyncState& state, StepMetrics& metrics) {
  put_metric(metrics, "optim_accumulator_sync_enabled", state.enabled ? 1.0 : 0.0);
  put_count(metrics, "optim_accumulator_sync_rank", state.rank);
  put_count(metrics, "optim_accumulator_sync_world_size", state.world_size);
  put_count(metrics, "optim_accumulator_sync_buffers", state.buffers);
  put_count(metrics, "optim_accumulator_sync_values", state.values);
}

ParamValueSummary summarize_param_values(const GradientMomentStats& st) {
  ParamValueSummary out;
  if (st.count == 0) return out;
  out.count = st.count;
  // Positives are bounded first and negatives get what is left, so the two together never exceed
  // count. With count 10, positives 7 and negatives 5, negatives becomes 3. Near-zero values may
  // also be counted as positive or negative, hence their separate bound against count.
  out.positives = std::min(st.positives, out.count);
  out.negatives = std::min(st.negatives, out.count - out.positives);
  out.near_zero = std::min(st.near_zero, out.count);
  // The f64 sum may exceed the f32 range when narrowed; the infinite result then becomes 0, and
  // the floor removes negative input.
  out.l1 = std::max(finite_or_zero(static_cast<float>(st.l1)), 0.0f);
  out.sum_fourth = std::max(finite_or_zero(static_cast<float>(st.sum_fourth)), 0.0f);
  out.max_abs = std::max(finite_or_zero(st.max_abs), 0.0f);
  out.sum_squares = std::max(finite_or_zero(static_cast<float>(st.sum_squares)), 0.0f);
  out.sum = finite_or_zero(static_cast<float>(st.sum));
  out.sum_cubes = finite_or_zero(static_cast<float>(st.sum_cubes));
  // Taken from the already cleaned sum, so the root never sees a negative or non-finite number. If
  // sum_squares was reset to 0, l2 is 0 too, even when l1 is not.
  out.l2 = std::sqrt(out.sum_squares);
  // Each bound is cleaned by itself, which can reverse their order: min 2 with an infinite max
  // becomes 2 and 0. Sorting them afterwards restores min <= max.
  const float lo = finite_or_zero(st.min), hi = finite_or_zero(st.max);
  out.min = std::min(lo, hi);
  out.max = std::max(lo, hi);
  return out;
}

std::optional<runtime::BackendKind> strict_gpu_backend(const runtime::DeviceCaps& caps) {
  if (!util::env_is_one_of("QUENLITH_STRICT_GPU", {"1", "true", "TRUE"})) return std::nullopt;
  switch (caps.backend) {
    case runtime::BackendKind::Wgpu:
    case runtime::BackendKind::Cuda:
    case runtime::BackendKind::Hip:
      return caps.backend;
    // The variable alone does not force a GPU; a device of another kind yields no backend even
    // when strict mode is requested.
    default:
      return std::nullopt;
  }
}

float spectral_band_sheet_confidence(const BandEnergy& e) { return clamp01(e.sheet_confidence); }

// Reaches 1 at curvature 4, and negative curvature gives 0.
float spectral_band_focus(const BandEnergy& e) { return clamp01(0.25f * e.curvature); }

// Focus closes the gate and spin of either sign opens it. Curvature 2 gives focus 0.5, so spin
// -0.8 yields 0.5 x 0.8 = 0.4; from curvature 4 upwards the gate is 0 whatever the finite spin.
float spectral_band_curvature_gate(const BandEnergy& e) {
  return clamp01((1.0f - spectral_band_focus(e)) * std::fabs(e.spin));
}

}  // namespace qn::nn
