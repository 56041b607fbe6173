// The Z-space coherence sequencer: one forward pass projects a batch of
// feature rows onto the Poincare ball of its curvature, measures the phase
// coherence of each feature channel, optionally pre-discards weak channels,
// aggregates the projection with the coherence weights and a
// curvature-dependent smoothing, and reports diagnostics. Every stage is
// offered to the installed plugins in installation order; the first plugin
// error ends the pass.
//
// Thread safety: a sequencer is used from one thread at a time. Its snapshot
// ring is shared behind its own poison-aware lock, which is never held while
// a plugin runs; plugins run on the caller's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <variant>
#include <vector>

#include "nn/coherence/engine.h"
#include "nn/coherence/records.h"
#include "nn/coherence/stage.h"
#include "pure/topos.h"
#include "tensor/error.h"
#include "tensor/tensor.h"
#include "theory/maxwell.h"
#include "util/poison_mutex.h"

namespace qn::nn {

class ZSpaceTraceRecorder;

// The bounded memory of pre-discard applications, oldest first.
struct SnapshotRing {
  std::deque<PreDiscardSnapshot> snapshots;
  std::uint64_t step = 0;    // one more per application, never reset
  std::uint64_t limit = 32;  // at least 1
};

// What the aggregation produced besides the tensor.
struct GeometricAggregate {
  tensor::Tensor aggregated;
  std::uint64_t channel_width = 1;  // max(ceil(cols / channels), 1)
  float total_weight = 0.0f;
  float smoothing_alpha = 0.0f;
  std::uint64_t repaired_non_finite_weights = 0;
  std::uint64_t repaired_negative_weights = 0;
};

struct CoherencePass {
  tensor::Tensor aggregated;
  std::vector<float> coherence;  // after pre-discard
  CoherenceDiagnostics diagnostics;
};

class ZSpaceCoherenceSequencer {
 public:
  // Checks, in order: num_heads 0 (EmptyInput "maxwell_heads"), dim not
  // divisible by num_heads (InvalidDimensions (dim, num_heads)), the topos'
  // curvature more than 1e-6 from curvature (CurvatureMismatch), dim 0
  // (InvalidDimensions (0, 0)), curvature >= 0 (NonHyperbolicCurvature).
  // The engine gets max(dim / 8, num_heads) channels.
  static tensor::Result<ZSpaceCoherenceSequencer> create(std::uint64_t dim, std::uint64_t num_heads, float curvature,
                                                         const pure::OpenCartesianTopos& topos);
  // The topos of a caller without one: tolerance 1e-5, saturation 10,
  // depth 256, volume 8192.
  static pure::OpenCartesianTopos default_topos(float curvature);

  // Projection (for a negative curvature), saturation and guard
  // ("zspace_coherence_project_to_zspace").
  tensor::Result<tensor::Tensor> project_to_zspace(const tensor::Tensor& x) const;
  tensor::Result<CoherencePass> forward_with_diagnostics(const tensor::Tensor& x);
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x);
  tensor::Result<std::pair<tensor::Tensor, std::vector<float>>> forward_with_coherence(const tensor::Tensor& x);
  tensor::Result<CoherenceDiagnostics> diagnostics(const tensor::Tensor& x);

  // The coherence-weighted, smoothed copy of y (op label
  // "zspace_coherence_geometric_aggregate"): EmptyInput "coherence_weights"
  // for no weights, DataLength for another count than the channels.
  tensor::Result<GeometricAggregate> geometric_aggregate(const tensor::Tensor& y, std::span<const float> coherence) const;
  // The pass's Maxwell pulse: statistics of a's values and the coherence's
  // three band energies (a band whose range is empty holds -0). Emits
  // "zspace_maxwell_pulse_summary" (shape and metadata).
  theory::MaxwellPulse maxwell_pulse_summary(const tensor::Tensor& a, std::span<const float> coherence) const;
  float smoothing_alpha() const;

  // Pre-discard.
  void configure_pre_discard(const PreDiscardPolicy& policy) { pre_discard_policy_ = policy; }
  void disable_pre_discard() { pre_discard_policy_.reset(); }
  const std::optional<PreDiscardPolicy>& pre_discard_policy() const { return pre_discard_policy_; }
  // Nothing without a policy; otherwise the policy on `coherence` (in place),
  // PreDiscardApplied to the plugins (their first error is returned, and no
  // snapshot is kept), then one snapshot in the ring.
  tensor::Result<std::optional<PreDiscardTelemetry>> apply_pre_discard(std::vector<float>& coherence);
  void configure_pre_discard_memory(std::uint64_t limit);
  void clear_pre_discard_snapshots();
  std::vector<PreDiscardSnapshot> pre_discard_snapshots() const;
  std::uint64_t pre_discard_memory_limit() const;

  // Plugins.
  void add_plugin(std::shared_ptr<ZSpaceSequencerPlugin> plugin) { plugins_.push_back(std::move(plugin)); }
  const std::vector<std::shared_ptr<ZSpaceSequencerPlugin>>& plugins() const { return plugins_; }
  // Removes every plugin, then appends the plugin of a new recorder. With
  // publishing on, the process-wide plugin registry is created first (its
  // error is returned and nothing changes).
  tensor::Result<std::shared_ptr<ZSpaceTraceRecorder>> install_trace_recorder(std::uint64_t capacity = 256,
                                                                              std::uint64_t max_vector_len = 256,
                                                                              bool publish_plugin_events = true);
  void clear_trace_recorder() { plugins_.clear(); }

  std::uint64_t dim() const { return dim_; }
  std::uint64_t num_heads() const { return num_heads_; }
  float curvature() const { return curvature_; }
  const pure::OpenCartesianTopos& topos() const { return topos_; }
  std::uint64_t maxwell_channels() const { return engine_.channels(); }
  const ZSpaceCoherenceEngine& engine() const { return engine_; }

 private:
  ZSpaceCoherenceSequencer(std::uint64_t dim, std::uint64_t num_heads, float curvature,
                           const pure::OpenCartesianTopos& topos);
  tensor::Status notify(const ZSpaceSequencerStage& stage) const;

  std::optional<PreDiscardPolicy> pre_discard_policy_;
  ZSpaceCoherenceEngine engine_;
  std::vector<std::shared_ptr<ZSpaceSequencerPlugin>> plugins_;
  std::shared_ptr<util::PoisonMutex<SnapshotRing>> snapshots_;
  std::uint64_t dim_;
  std::uint64_t num_heads_;
  pure::OpenCartesianTopos topos_;
  float curvature_;
};

}  // namespace qn::nn
