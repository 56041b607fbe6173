// Streamed Z-space volumes: a stack of equally shaped slices (depth x height x
// width f32 values) with the atlas frame and chrono snapshot that came with
// the frames that built it, the temporal blend that folds new frames in, and
// per-slice profiles and telemetry reports. All arithmetic is f32 in index
// order, so results repeat bit for bit. Plain owned data; errors are values.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "telemetry/atlas.h"
#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::vision {

// A chrono summary with its timestamp (finite) and time step (finite, >= 0).
struct ChronoSnapshot {
  telemetry::ChronoSummary summary;
  float timestamp = 0.0f;
  float dt = 0.0f;

  // timestamp: the summary's latest timestamp when finite, else 0; a
  // negative or non-finite dt becomes 0 (-0.0 stays).
  static ChronoSnapshot make(const telemetry::ChronoSummary& summary, float dt);
};

// One entry per slice, in slice order.
struct ZSliceProfile {
  std::vector<float> means, stds, energies;

  float average_mean() const;
  float average_std() const;
  float average_energy() const;
  float total_energy() const;
  float max_energy() const;      // from 0, NaN skipped
  float energy_entropy() const;  // bits
};

struct VolumeTelemetryReport {
  std::size_t depth = 0;
  float mean_intensity = 0.0f;
  float mean_std = 0.0f;
  float mean_energy = 0.0f;
  float total_energy = 0.0f;
  float max_energy = 0.0f;
  float energy_entropy = 0.0f;

  static VolumeTelemetryReport from_profile(const ZSliceProfile& profile);
};

// Mean, standard deviation and mean square of n values (0, 0, 0 for none).
struct SliceStats {
  float mean = 0.0f, std = 0.0f, energy = 0.0f;
};
SliceStats slice_stats(const float* values, std::size_t n);

struct ZSpaceVolume {
  std::size_t depth = 0;
  std::size_t height = 0;
  std::size_t width = 0;
  std::vector<float> values;  // slice after slice, each in its tensor's storage order

  // EmptyInput "z_space_volume_slices" for no slices; ShapeMismatch (first
  // shape, differing shape) for a slice of another shape.
  static tensor::Result<ZSpaceVolume> from_slices(const std::vector<tensor::Tensor>& slices);
  // A new height x width tensor; InvalidValue "z_slice_index" past the end.
  tensor::Result<tensor::Tensor> slice(std::size_t index) const;
  // v = other_v * alpha + v * (1 - alpha); ShapeMismatch first, then
  // InvalidValue "temporal_alpha" for alpha outside [0, 1] or not finite.
  tensor::Status blend_from(const ZSpaceVolume& other, float alpha);
  // EmptyInput "z_space_volume" for depth 0.
  tensor::Result<ZSliceProfile> profile() const;
};

struct StreamedVolume {
  std::optional<ChronoSnapshot> chrono_snapshot;
  std::optional<telemetry::AtlasFrame> atlas_frame;
  ZSpaceVolume volume;

  static tensor::Result<StreamedVolume> from_parts(const std::vector<tensor::Tensor>& slices,
                                                   std::optional<telemetry::AtlasFrame> atlas_frame,
                                                   std::optional<ChronoSnapshot> chrono_snapshot);
  tensor::Result<ZSliceProfile> profile() const { return volume.profile(); }
  tensor::Result<VolumeTelemetryReport> telemetry_report() const;

  // Folds the frame's slices into this volume (blend when the shapes agree,
  // replacement otherwise) and returns the result record: this volume's
  // values with the frame's atlas frame and snapshot, the atlas frame made or
  // stamped from the snapshot. Only this object's volume changes here.
  tensor::Result<StreamedVolume> ingest_frame(const std::vector<tensor::Tensor>& slices,
                                              std::optional<telemetry::AtlasFrame> atlas_frame,
                                              std::optional<ChronoSnapshot> chrono_snapshot, float alpha);
};

}  // namespace qn::vision
