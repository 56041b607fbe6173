// The vision registration step: the nine vision and canvas classes and the
// four functions on the top-level module in their fixed order, then __doc__.
#include "python/areas.h"
#include "python/frame/frame.h"
#include "python/kits/vision/objects.h"

namespace qn::py {

void register_vision(nb::handle m) {
  add(m, "ChronoSnapshot", chrono_snapshot_class());
  add(m, "ZSpaceStreamFrame", stream_frame_class());
  add(m, "StreamedVolume", streamed_volume_class());
  add(m, "ZSpaceStreamFrameAggregator", aggregator_class());
  add(m, "CanvasTransformer", canvas_transformer_class());
  add(m, "CanvasSnapshot", canvas_snapshot_class());
  add(m, "CanvasProjector", canvas_projector_class());
  add(m, "FractalCanvas", fractal_canvas_class());
  add(m, "InfiniteZSpacePatch", infinite_patch_class());
  add_vision_functions(m);
  set(m, "__doc__", nb::str("Canvas transformer utilities"));
}

}  // namespace qn::py
