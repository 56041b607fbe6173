// The nn submodule: its classes, its __all__, the attribute on the top-level
// module and the names copied from it to the top level.
#include "python/areas.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/nn/layer.h"
#include "python/nn/vae.h"
#include "python/nn/zrelativity.h"

namespace qn::py {

namespace {

// Submodule names that also appear on the top-level module; names the
// submodule does not hold are skipped.
constexpr const char* kTopLevelNames[] = {
    "Identity", "Linear", "LoraLinear", "ZSpaceProjector", "Relu", "Gelu", "LayerNorm", "ZSpaceLayerNorm",
    "BatchNorm1d", "ZSpaceBatchNorm1d", "Sequential", "MeanSquaredError", "NonLiner", "Scaler", "ZConv",
    "ZConv6DA", "ZPooling", "FeatureReorder2d", "WaveGate", "WaveRnn", "ZSpaceMixer", "Dropout", "Pool2d",
    "ZSpaceCoherenceSequencer", "ZSpaceTraceRecorder", "MellinBasis", "ZSpaceVae", "ZSpaceVaeBatchStats",
    "ZSpaceTextVae", "CurvatureScheduler", "SpectralLearningRatePolicy", "CurvatureDecision",
    "CoherenceChannelReport", "CoherenceSignature", "CoherenceObservation", "PreDiscardTelemetry",
    "PreDiscardPolicy", "PreDiscardSnapshot", "CoherenceDiagnostics", "ZRelativityModule", "is_swap_invariant",
};

}  // namespace

void register_nn_module(nb::handle m) {
  nb::object sub = new_module("nn", "Quenlith neural network primitives");
  register_layer_classes(sub);
  register_zrelativity_module_class(sub);
  register_vae_classes(sub);
  add_submodule(m, sub);
  add_from(m, sub, kTopLevelNames);
}

}  // namespace qn::py
