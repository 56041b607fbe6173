// The desire pipeline: the per-token driver of the desire Lagrangian. Each
// step runs the Lagrangian, then its automation, samples the geometry bias
// and hands the outcome to the sinks (the bridges into the trainer).
//
// Thread safety: a pipeline runs on its caller's thread and needs exclusive
// access; the bridges its sinks hold are shared and lock for themselves.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "nn/language/bridges.h"
#include "nn/language/desire.h"

namespace qn::nn {

enum class GeometryBiasSource : std::uint8_t { Zspace, Roundtable };
enum class GeometryBiasContext : std::uint8_t { Inference, Training };

struct GeometryBiasSample {
  DesireWallTime wall_time{};
  float weight = 0.0f;
  float coherence = 0.0f;
};

struct GeometryBiasEnergies {
  DesireWallTime wall_time{};
  float z_energy = 0.0f;
  float roundtable_energy = 0.0f;
  float composite_energy = 0.0f;
};

struct GeometryBias {
  std::deque<GeometryBiasSample> samples;
  std::optional<std::vector<float>> zspace;
  std::optional<std::vector<float>> roundtable;
  std::optional<GeometryBiasSample> last_sample;
  std::optional<GeometryBiasEnergies> last_energies;
  std::size_t capacity = 16;
  float zspace_gain = 0.25f;
  float roundtable_gain = 0.1f;
  bool inference_enabled = true;
  bool training_enabled = false;
};

struct GeometryBiasMetrics {
  DesireWallTime last_wall_time{};
  float last_weight = 0.0f;
  float last_coherence = 0.0f;
  std::size_t capacity = 0;
  float mean_weight = 0.0f;     // over the ring, clamped to [0, 1]
  float mean_coherence = 0.0f;  // over the ring, clamped to [0, 1]
};

class DesirePipeline {
 public:
  explicit DesirePipeline(DesireLagrangian lagrangian, std::vector<std::unique_ptr<DesireSink>> sinks = {})
      : lagrangian_(std::move(lagrangian)), sinks_(std::move(sinks)) {}
  DesirePipeline(DesirePipeline&&) = default;
  DesirePipeline& operator=(DesirePipeline&&) = delete;
  // Flushes every sink in order, stopping silently at the first error.
  ~DesirePipeline();

  // One sink per occupied slot, in the order trainer, roundtable.
  void attach_bridges(const DesireBridgeAttachments& set);

  // Lagrangian step, automation, geometry-bias sample, then every sink's
  // on_step and (with a trigger) on_trigger; the first error ends the step
  // (the Lagrangian and earlier sinks have then already recorded it).
  tensor::Result<DesireStepOutcome> step(std::span<const float> logits, std::uint64_t previous_token,
                                         const ConceptHint& hint, DesireMonotonicTime now,
                                         DesireWallTime wall_time);
  tensor::Result<DesireStepOutcome> step_at_now(std::span<const float> logits, std::uint64_t previous_token,
                                                const ConceptHint& hint);
  tensor::Status flush();
  std::size_t sink_count() const { return sinks_.size(); }

  // "geometry bias signal must be finite" for a non-finite value (nothing
  // changes); an empty signal makes the source's signal absent.
  tensor::Status ingest_geometry_bias(std::span<const float> signal, GeometryBiasSource source);
  void clear_geometry_bias();
  std::optional<GeometryBiasMetrics> geometry_bias_metrics() const;
  const std::optional<GeometryBias>& geometry_bias() const { return geometry_bias_; }
  void set_bias_context(GeometryBiasContext context) { bias_context_ = context; }
  GeometryBiasContext bias_context() const { return bias_context_; }

  DesireLagrangian& lagrangian() { return lagrangian_; }
  const DesireLagrangian& lagrangian() const { return lagrangian_; }

 private:
  void sample_geometry_bias(DesireWallTime wall_time);

  DesireLagrangian lagrangian_;
  std::vector<std::unique_ptr<DesireSink>> sinks_;
  std::optional<GeometryBias> geometry_bias_;
  GeometryBiasContext bias_context_ = GeometryBiasContext::Inference;
};

}  // namespace qn::nn
