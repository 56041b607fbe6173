// Small stateless helpers of the training step: finiteness checks of tensors
// and of the band energy record, the health metrics it adds to the step
// metrics map (coherence repairs, tensor backend policy, batch shapes,
// accumulator synchronisation), the gradient summary the curvature scheduler
// observes, the per-epoch strict-GPU read and the band clamps of the spectral
// report.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "nn/coherence/coherence_sample.h"
#include "nn/module/gradient_bands.h"
#include "nn/train/metrics/step_metrics.h"
#include "runtime/backend.h"
#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::nn {

// The backend requests of one step. device is a runtime::BackendKind code;
// matmul and prepacked_matmul use 0 "auto", 1 "faer", 2 "cpu_simd", 3 "naive",
// 4 "gpu"; layer_norm and attention 0 "auto", 1 "cpu", 2 "wgpu"; softmax
// 0 "auto", 1 "cpu", 2 "gpu".
struct TensorBackendPolicy {
  std::uint8_t device = static_cast<std::uint8_t>(runtime::BackendKind::Cpu);
  std::uint8_t matmul = 0;
  std::uint8_t prepacked_matmul = 0;
  std::uint8_t layer_norm = 0;
  std::uint8_t attention = 0;
  std::uint8_t softmax = 0;
};

// The accumulator synchroniser's state as the optimizer step leaves it.
struct AccumulatorSyncState {
  std::uint64_t rank = 0;
  std::uint64_t world_size = 1;
  std::uint64_t buffers = 0;
  std::uint64_t values = 0;
  bool enabled = false;
  friend bool operator==(const AccumulatorSyncState&, const AccumulatorSyncState&) = default;
};

// The gradient-summary record over the finite gradient values of all
// parameters (sums in f64).
struct GradientMomentStats {
  double l1 = 0.0;
  double sum = 0.0;
  double sum_squares = 0.0;
  double sum_cubes = 0.0;
  double sum_fourth = 0.0;
  std::uint64_t count = 0;  // finite values
  std::uint64_t positives = 0;
  std::uint64_t negatives = 0;
  std::uint64_t near_zero = 0;  // |x| <= 0.00001
  float max_abs = 0.0f;
  float min = 0.0f;
  float max = 0.0f;
};

// What the curvature scheduler observes.
struct ParamValueSummary {
  std::uint64_t count = 0;
  std::uint64_t positives = 0;
  std::uint64_t negatives = 0;
  std::uint64_t near_zero = 0;
  float l1 = 0.0f;
  float l2 = 0.0f;
  float max_abs = 0.0f;
  float sum = 0.0f;
  float sum_squares = 0.0f;
  float sum_cubes = 0.0f;
  float sum_fourth = 0.0f;
  float min = 0.0f;
  float max = 0.0f;
  friend bool operator==(const ParamValueSummary&, const ParamValueSummary&) = default;
};

// NonFiniteValue (label, x) for the first NaN or infinite x in storage order.
tensor::Status ensure_finite_tensor(const char* label, const tensor::Tensor& tensor);

// Checks above, here, beneath, drift, sheet_confidence, curvature, spin and
// energy in that order ("trainer_band_energy_*", "trainer_band_spectral_*").
tensor::Status check_band_energy(const BandEnergy& energy);

// prefix + "_rows", "_cols" and "_values" (rows x cols, saturating).
void write_shape_metrics(StepMetrics& metrics, std::string_view prefix, std::uint64_t rows, std::uint64_t cols);

// Six "tensor_policy_<slot>_<label>" keys of value 1.0.
void write_tensor_policy_metrics(const TensorBackendPolicy& policy, StepMetrics& metrics);

// The seven repair counts and, when any repair happened,
// "coherence_repaired_detected"; nothing without a sample.
void write_coherence_repair_metrics(const std::optional<CoherenceSample>& sample, StepMetrics& metrics);

// "optim_accumulator_sync_enabled", "_rank", "_world_size", "_buffers", "_values".
void write_accumulator_sync_metrics(const AccumulatorSyncState& state, StepMetrics& metrics);

// The f32 summary: counts bounded by the finite count, sums rounded to f32 with
// non-finite results as 0, non-negative quantities floored at 0, min <= max.
ParamValueSummary summarize_param_values(const GradientMomentStats& stats);

// The device's backend when QUENLITH_STRICT_GPU is exactly "1", "true" or
// "TRUE" (read now) and the device is wgpu, cuda or hip; otherwise none.
std::optional<runtime::BackendKind> strict_gpu_backend(const runtime::DeviceCaps& caps);

// sheet_confidence clamped to [0, 1].
float spectral_band_sheet_confidence(const BandEnergy& energy);
// 0.25 x curvature clamped to [0, 1].
float spectral_band_focus(const BandEnergy& energy);
// (1 - focus) x |spin| clamped to [0, 1].
float spectral_band_curvature_gate(const BandEnergy& energy);

}  // namespace qn::nn
