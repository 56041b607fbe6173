// The Python objects of the vision kit and what the vision binding files share:
// class objects, wrapping and argument access, and the profile and telemetry
// dictionaries of every vision class.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kits/vision/stream_frame.h"
#include "pure/canvas/canvas_spectral.h"
#include "python/frame/borrow.h"
#include "python/frame/frame.h"
#include "python/frame/thread_bound.h"

namespace qn::py {

inline constexpr const char* kVisionModule = "quenlith.vision";
inline constexpr const char* kStreamedVolumeTypePath = "quenlith::vision::PyStreamedVolume";
inline constexpr const char* kStreamFrameTypePath = "quenlith::vision::PyZSpaceStreamFrame";
inline constexpr const char* kAggregatorTypePath = "quenlith::vision::PyZSpaceStreamFrameAggregator";

struct PyChronoSnapshot {
  vision::ChronoSnapshot snapshot;
};
struct PyInfiniteZSpacePatch {
  pure::InfiniteZSpacePatch patch;
};
// What a canvas transformer's snapshot holds.
struct CanvasSnapshotData {
  std::vector<std::vector<float>> canvas, hypergrad, realgrad;
  std::map<std::string, std::map<std::string, float>> summary;  // per tape: its norm summary
  std::optional<std::vector<std::vector<float>>> patch;
};
struct PyCanvasSnapshot {
  CanvasSnapshotData data;
  BorrowFlag borrow;
};
struct PyStreamedVolume {
  explicit PyStreamedVolume(vision::StreamedVolume v) : volume(kStreamedVolumeTypePath, std::move(v)) {}
  ThreadOwned<vision::StreamedVolume> volume;
  BorrowFlag borrow;
};
struct PyZSpaceStreamFrame {
  explicit PyZSpaceStreamFrame(vision::ZSpaceStreamFrame f) : frame(kStreamFrameTypePath, std::move(f)) {}
  ThreadOwned<vision::ZSpaceStreamFrame> frame;
  BorrowFlag borrow;
};

// Class objects, created once per process.
nb::handle chrono_snapshot_class();
nb::handle infinite_patch_class();
nb::handle canvas_snapshot_class();
nb::handle fractal_canvas_class();
nb::handle streamed_volume_class();
nb::handle stream_frame_class();
nb::handle aggregator_class();
nb::handle canvas_projector_class();
nb::handle canvas_transformer_class();

// The four top-level vision functions (apply_vision_update,
// canvas_available_palettes, canvas_canonical_palette, zrelativity_heatmap).
void add_vision_functions(nb::handle module);

nb::object wrap_canvas_snapshot(CanvasSnapshotData data);
nb::object wrap_infinite_patch(pure::InfiniteZSpacePatch patch);
nb::object wrap_chrono_snapshot(const vision::ChronoSnapshot& snapshot);
nb::object wrap_streamed_volume(vision::StreamedVolume volume);
nb::object wrap_stream_frame(vision::ZSpaceStreamFrame frame);

// A copy of the frame held by a ZSpaceStreamFrame argument (shared slices),
// or the argument error naming `name`.
vision::ZSpaceStreamFrame stream_frame_arg(nb::handle value, const char* name);

// The dict forms of a profile and a telemetry report, keys in fixed order.
nb::object profile_dict(const vision::ZSliceProfile& profile);
nb::object telemetry_dict(const vision::VolumeTelemetryReport& report);
// {"timestamp", "metrics", "notes"} of an atlas frame, or None.
nb::object atlas_summary_dict(const std::optional<telemetry::AtlasFrame>& atlas);
// The to_dict form of a chrono snapshot.
nb::object chrono_snapshot_dict(const vision::ChronoSnapshot& snapshot);

}  // namespace qn::py
