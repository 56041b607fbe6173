// Z-space stream frames (a batch of equally shaped slice tensors with their
// atlas frame and chrono snapshot) and the frame aggregator: a rolling,
// optionally bounded window of the slices of successive frames that keeps the
// latest atlas frame and pools the chrono snapshots. Slices are shared
// tensors; values are copied only into streamed volumes.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "kits/vision/zspace_volume.h"

namespace qn::vision {

struct ZSpaceStreamFrame {
  std::optional<ChronoSnapshot> chrono_snapshot;
  std::optional<telemetry::AtlasFrame> atlas_frame;
  std::vector<tensor::Tensor> slices;  // never empty, one shape

  // EmptyInput "z_stream_frame_slices" for no slices; ShapeMismatch (first
  // shape, differing shape) for mixed shapes.
  static tensor::Result<ZSpaceStreamFrame> make(std::vector<tensor::Tensor> slices);
  ZSpaceStreamFrame with_atlas(std::optional<telemetry::AtlasFrame> atlas) &&;

  // Statistics over each tensor's stored values.
  tensor::Result<ZSliceProfile> profile() const;
  tensor::Result<VolumeTelemetryReport> telemetry_report() const;
  // A streamed volume of copies; the frame is unchanged.
  tensor::Result<StreamedVolume> to_streamed_volume() const;
  tensor::Result<StreamedVolume> into_streamed_volume() &&;
};

// Pools snapshot `frame` into `into` (absent: nothing changes).
void merge_chrono_snapshot(std::optional<ChronoSnapshot>& into, const std::optional<ChronoSnapshot>& frame);

class ZSpaceStreamFrameAggregator {
 public:
  // A max_depth of 0 is InvalidDimensions (0, 0).
  static tensor::Result<ZSpaceStreamFrameAggregator> make(std::optional<std::size_t> max_depth);

  tensor::Status set_max_depth(std::optional<std::size_t> max_depth);
  std::optional<std::size_t> max_depth() const { return max_depth_; }
  std::optional<std::pair<std::size_t, std::size_t>> slice_shape() const { return slice_shape_; }
  std::size_t len() const { return slices_.size(); }
  bool is_empty() const { return slices_.empty(); }
  const std::optional<telemetry::AtlasFrame>& atlas_frame() const { return atlas_frame_; }
  const std::optional<ChronoSnapshot>& chrono_snapshot() const { return chrono_snapshot_; }

  // Locks the slice shape on the first success; see the steps in the source.
  tensor::Status extend(ZSpaceStreamFrame frame);
  // keep >= 1 trims to the newest keep slices; 0 acts as clear.
  void prune_oldest(std::size_t keep);
  // Drops slices, atlas frame and snapshot; the shape lock and bound stay.
  void clear();
  std::optional<ZSpaceStreamFrame> as_frame() const;
  std::optional<ZSpaceStreamFrame> into_frame() &&;
  tensor::Result<std::optional<VolumeTelemetryReport>> telemetry_report() const;

 private:
  void trim_to(std::size_t keep);

  std::optional<ChronoSnapshot> chrono_snapshot_;
  std::optional<std::pair<std::size_t, std::size_t>> slice_shape_;
  std::optional<std::size_t> max_depth_;
  std::optional<telemetry::AtlasFrame> atlas_frame_;
  std::deque<tensor::Tensor> slices_;  // oldest first
};

}  // namespace qn::vision
