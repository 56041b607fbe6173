// The trainer's op-metadata capture: for one epoch a chained metadata
// observer accounts every tensor-op metadata event (backend and kernel used,
// requested-GPU hits and fallbacks, backend-policy decisions, embedding token
// repairs, recurrent work estimates, malformed values) into per-batch
// statistics and hands the event on to the observer that was installed
// before. Then the accounting of a batch: the strict-GPU audit, the epoch
// totals and the step metrics.
//
// Thread safety: one epoch in the process captures at a time (a process-wide
// capture mutex, held by the capture); the observer runs on any emitting
// thread and takes the statistics mutex, never together with the holder's
// mutex; the previous observer is called outside both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "nn/train/metrics/step_metrics.h"
#include "runtime/backend.h"
#include "tensor/error.h"
#include "tensor/observe.h"

namespace qn::nn {

using CountMap = std::unordered_map<std::string, std::uint64_t>;
class BatchTally;

struct TensorMetaStats {
  std::uint64_t events = 0, null_values = 0, non_finite_strings = 0;
  std::uint64_t ops_total = 0, backend_fallbacks = 0, requested_wgpu_hits = 0, requested_wgpu_runtime_fallbacks = 0,
                requested_wgpu_component_hits = 0, requested_wgpu_component_fallbacks = 0;
  CountMap backend, kernel_backend, op, op_backend, op_kernel_backend, requested_wgpu_hit, wgpu_runtime_fallback,
      component_hit, component_fallback;
  std::uint64_t embedding_tokens = 0, embedding_unique_token_indices = 0, embedding_repeated_token_indices = 0,
                embedding_non_finite_tokens = 0, embedding_rounded_tokens = 0, embedding_clamped_low_tokens = 0,
                embedding_clamped_high_tokens = 0;
  std::uint64_t lstm_forward_gate_ops = 0, lstm_forward_gate_cpu_debt_ops = 0, lstm_forward_gate_wgpu_ops = 0,
                lstm_backward_gate_ops = 0, lstm_backward_gate_cpu_debt_ops = 0, lstm_backward_gate_wgpu_ops = 0,
                lstm_bptt_ops = 0, lstm_bptt_cpu_debt_ops = 0, lstm_bptt_wgpu_ops = 0,
                lstm_bptt_gate_derivative_ops = 0, lstm_bptt_cell_recurrence_ops = 0, lstm_bptt_state_carry_ops = 0,
                lstm_bptt_scan_steps = 0;
  std::uint64_t policy_events = 0, wgpu_choices = 0, unison_choices = 0, kdsl_env_events = 0, kdsl_kv_events = 0,
                kv_soft_events = 0, wasm_tuner_events = 0, tensor_util_routes = 0;
  CountMap policy_status, policy_source;
  std::optional<double> wgpu_last_workgroup, wgpu_last_lanes, wgpu_last_compaction_tile, wgpu_last_fft_radix,
      wgpu_last_fft_segments, wgpu_last_override_count;
  std::optional<double> unison_last_candidate_count, unison_last_best_score, unison_last_baseline_score,
      unison_last_wgpu_generated_score, unison_last_wgpu_generated_score_delta;
  std::optional<double> tensor_util_last_values, tensor_util_last_threshold;

  // Accounts one metadata event (the observer's work, without forwarding).
  void account(std::string_view op_name, const tensor::MetaValue& data);

 private:
  friend class OpMetaCapture;
  // The per-label counts of backend, kernel_backend, op, op_backend and
  // op_kernel_backend are summed in `tally` until it is settled into these
  // maps.
  void account(std::string_view op_name, const tensor::MetaValue& data, BatchTally& tally);
};

// The sanitised label with "simd" read as "cpu_simd" and "wgpu_dense" as "wgpu".
std::string normalize_backend_label(std::string_view label);
// "view", "hybrid", "composite", "semantic_bridge_window_distribution".
bool is_neutral_backend_label(std::string_view label);
// A "fallback" object from "wgpu" for "runtime_unavailable", or one whose
// message tells that no WGPU adapter could be had.
bool has_wgpu_runtime_fallback(const tensor::MetaValue& data);

class OpMetaCapture {
 public:
  // Runs `wait` (which must call its argument) when another epoch holds the
  // capture, so the caller can release its own locks while blocked.
  using WaitHook = std::function<void(const std::function<void()>& wait)>;

  // Takes the capture mutex (waiting for another thread's epoch), installs the
  // chained observer and keeps the previous one. InvalidValue
  // "trainer_nested_epoch" when this thread already holds the capture; a
  // generic error, without waiting, when the holder waits (through other
  // threads, for locks of any kind in util/wait_graph.h) for a lock this
  // thread holds.
  static tensor::Result<OpMetaCapture> install(const WaitHook& wait = {});

  OpMetaCapture(OpMetaCapture&& other) noexcept
      : shared_(std::move(other.shared_)),
        lock_(std::move(other.lock_)),
        active_(std::exchange(other.active_, false)) {}
  OpMetaCapture& operator=(OpMetaCapture&&) = delete;
  OpMetaCapture(const OpMetaCapture&) = delete;
  OpMetaCapture& operator=(const OpMetaCapture&) = delete;
  // Puts the previous observer (and its demand test) back, then releases the capture.
  ~OpMetaCapture();

  // Starts a batch: clears the statistics and accounts events again.
  void reset_batch();
  // The statistics of the events since the last reset_batch or take_batch.
  TensorMetaStats take_batch();
  // take_batch, after which no event is accounted until the next
  // reset_batch; meanwhile an event is built only when the observer
  // installed before the capture wants it.
  TensorMetaStats close_batch();

 private:
  struct Shared;
  OpMetaCapture() = default;
  static bool wanted(const void* context);
  void set_accounting(bool on);
  TensorMetaStats take(bool close);
  std::shared_ptr<Shared> shared_;
  std::unique_lock<std::mutex> lock_;
  bool active_ = false;
};

// The 24 epoch counters (saturating).
struct TensorBackendTotals {
  std::uint64_t ops_total = 0, fallbacks = 0, meta_events = 0, meta_non_finite_sentinels = 0, backend_wgpu = 0,
                backend_cuda = 0, backend_hip = 0, backend_cpu = 0, backend_cpu_simd = 0, backend_f64_cpu = 0,
                backend_faer = 0, backend_naive = 0, backend_other = 0, kernel_backend_wgpu_dense = 0,
                kernel_backend_simd = 0, kernel_backend_other = 0, requested_wgpu_hits = 0,
                requested_wgpu_runtime_fallbacks = 0, requested_wgpu_component_hits = 0,
                requested_wgpu_component_fallbacks = 0, embedding_tokens = 0, embedding_unique_token_indices = 0,
                embedding_repeated_token_indices = 0, embedding_token_repairs = 0;
  friend bool operator==(const TensorBackendTotals&, const TensorBackendTotals&) = default;
};

// BackendFailure (backend name) when no non-neutral backend label was counted
// or when some counted label is neither neutral nor the backend's.
tensor::Status audit_strict_gpu_kernels(const TensorMetaStats& stats, runtime::BackendKind backend);
void accumulate_tensor_backend_totals(TensorBackendTotals& totals, const TensorMetaStats& stats);
void write_tensor_meta_metrics(const TensorMetaStats& stats, StepMetrics& metrics);

}  // namespace qn::nn
