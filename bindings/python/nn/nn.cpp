// The nn submodule: its classes and functions in one fixed order, its __all__,
// the attribute on the top-level module and the names copied from it to the
// top level.
//
// The theme steps create their classes and functions in a staging module (also
// named "nn", so functions carry that module name). The builder then adds them
// to the submodule in the fixed order below; an entry that no theme step made
// yet is skipped, and __all__ lists only the names the submodule holds. A name
// made by a theme step but missing from the order fails the import.
#include <string>
#include <string_view>
#include <unordered_set>

#include "python/areas.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/nn/coherence/coherence.h"
#include "python/nn/data/dataset.h"
#include "python/nn/language/desire.h"
#include "python/nn/module/layer.h"
#include "python/nn/state/state_files.h"
#include "python/nn/train/trainer_settings.h"
#include "python/nn/train/training.h"
#include "python/nn/vae/vae.h"
#include "python/nn/layers/zrelativity.h"
#include "python/frame/convert.h"

namespace qn::py {

namespace {

struct Entry {
  const char* name;
  const char* alias_of;  // null: the staged value of that name
};

// 77 entries: 48 classes with the alias after HyperbolicCrossEntropy, 8
// functions, 19 classes, 1 function.
constexpr Entry kOrder[] = {
    {"Identity", nullptr}, {"Linear", nullptr}, {"LoraLinear", nullptr}, {"Embedding", nullptr},
    {"FeatureReorder2d", nullptr}, {"VellixRnn", nullptr}, {"WaveGate", nullptr}, {"WaveRnn", nullptr},
    {"ZSpaceMixer", nullptr}, {"ZSpaceProjector", nullptr}, {"ZSpaceSoftmax", nullptr},
    {"ZSpaceCoherenceScan", nullptr}, {"ZSpaceCoherenceWaveBlock", nullptr}, {"Relu", nullptr}, {"Gelu", nullptr},
    {"LayerNorm", nullptr}, {"ZSpaceLayerNorm", nullptr}, {"BatchNorm1d", nullptr}, {"ZSpaceBatchNorm1d", nullptr},
    {"Sequential", nullptr}, {"MeanSquaredError", nullptr}, {"CategoricalCrossEntropy", nullptr},
    {"HyperbolicCrossEntropy", nullptr}, {"CrossEntropy", "HyperbolicCrossEntropy"}, {"FocalLoss", nullptr},
    {"ContrastiveLoss", nullptr}, {"TripletLoss", nullptr}, {"RoundtableConfig", nullptr},
    {"SoftLogicConfig", nullptr}, {"RoundtableSchedule", nullptr}, {"EpochStats", nullptr},
    {"ModuleTrainer", nullptr}, {"DesireTrainerBridge", nullptr}, {"DesireRoundtableBridge", nullptr},
    {"DesireTelemetryBundle", nullptr}, {"MaxwellDesireBridge", nullptr}, {"NarrativeHint", nullptr},
    {"NarrativeSummary", nullptr}, {"DesirePipeline", nullptr}, {"NonLiner", nullptr}, {"Scaler", nullptr},
    {"ZConv", nullptr}, {"ZConv6DA", nullptr}, {"ZPooling", nullptr}, {"Dropout", nullptr}, {"Pool2d", nullptr},
    {"Dataset", nullptr}, {"DataLoader", nullptr}, {"DataLoaderIter", nullptr},
    {"is_swap_invariant", nullptr}, {"reorder_feature_tensor", nullptr}, {"conv_output_shape", nullptr},
    {"pool_output_shape", nullptr}, {"save_json", nullptr}, {"load_json", nullptr}, {"save_bincode", nullptr},
    {"load_bincode", nullptr},
    {"CoherenceChannelReport", nullptr}, {"CoherenceSignature", nullptr}, {"CoherenceObservation", nullptr},
    {"PreDiscardTelemetry", nullptr}, {"PreDiscardPolicy", nullptr}, {"PreDiscardSnapshot", nullptr},
    {"CoherenceDiagnostics", nullptr}, {"ZSpaceCoherenceSequencer", nullptr}, {"ZSpaceTraceRecorder", nullptr},
    {"MellinBasis", nullptr}, {"ZSpaceVae", nullptr}, {"ZSpaceVaeState", nullptr}, {"ZSpaceVaeStats", nullptr},
    {"ZSpaceVaeBatchStats", nullptr}, {"ZSpaceTextVae", nullptr}, {"ZRelativityModule", nullptr},
    {"CurvatureScheduler", nullptr}, {"SpectralLearningRatePolicy", nullptr}, {"CurvatureDecision", nullptr},
    {"from_samples", nullptr},
};
static_assert(std::size(kOrder) == 77);

// The submodule's __all__ (73 names; SoftLogicConfig, CoherenceSignature,
// CoherenceObservation and is_swap_invariant are attributes only).
constexpr const char* kAllNames[] = {
    "Identity", "Linear", "LoraLinear", "Embedding", "FeatureReorder2d", "VellixRnn", "WaveGate", "WaveRnn",
    "ZSpaceMixer", "ZSpaceProjector", "ZSpaceSoftmax", "ZSpaceCoherenceScan", "ZSpaceCoherenceWaveBlock", "Relu",
    "Gelu", "LayerNorm", "ZSpaceLayerNorm", "BatchNorm1d", "ZSpaceBatchNorm1d", "Sequential", "MeanSquaredError",
    "CategoricalCrossEntropy", "HyperbolicCrossEntropy", "CrossEntropy", "FocalLoss", "ContrastiveLoss",
    "TripletLoss", "RoundtableConfig", "RoundtableSchedule", "EpochStats", "ModuleTrainer", "DesireTrainerBridge",
    "DesireRoundtableBridge", "DesireTelemetryBundle", "MaxwellDesireBridge", "NarrativeHint", "NarrativeSummary",
    "DesirePipeline", "save_json", "load_json", "save_bincode", "load_bincode", "NonLiner", "Scaler", "ZConv",
    "ZConv6DA", "ZPooling", "Dropout", "Pool2d", "Dataset", "DataLoader", "DataLoaderIter",
    "CoherenceChannelReport", "CoherenceDiagnostics", "PreDiscardTelemetry", "PreDiscardPolicy",
    "PreDiscardSnapshot", "ZSpaceCoherenceSequencer", "ZSpaceTraceRecorder", "MellinBasis", "ZSpaceVae",
    "ZSpaceVaeState", "ZSpaceVaeStats", "ZSpaceVaeBatchStats", "ZSpaceTextVae", "ZRelativityModule",
    "CurvatureScheduler", "SpectralLearningRatePolicy", "CurvatureDecision", "from_samples",
    "reorder_feature_tensor", "conv_output_shape", "pool_output_shape",
};
static_assert(std::size(kAllNames) == 73);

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
static_assert(std::size(kTopLevelNames) == 41);

// Every class and function of the submodule, made by the theme steps.
nb::object staged_entries() {
  nb::object staging = new_module("nn");
  register_layer_classes(staging);
  register_sequential_class(staging);
  register_loss_classes(staging);
  register_roundtable_classes(staging);
  register_epoch_stats_class(staging);
  register_nn_module_trainer_class(staging);
  register_trainer_settings_classes(staging);
  register_zrelativity_module_class(staging);
  register_vae_classes(staging);
  register_desire_classes(staging);
  register_dataset_classes(staging);
  register_state_file_functions(staging);
  register_coherence_classes(staging);
  return staging;
}

// The staged value of `name` (borrowed), or null.
PyObject* staged(nb::handle staging, const char* name) {
  return PyDict_GetItemString(PyModule_GetDict(staging.ptr()), name);
}

// Fails when a theme step made a name that has no place in the order.
void check_all_placed(nb::handle staging) {
  std::unordered_set<std::string_view> placed;
  for (const Entry& e : kOrder) placed.insert(e.name);
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(PyModule_GetDict(staging.ptr()), &pos, &key, &value)) {
    Py_ssize_t size;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (!text) throw_pending();
    const std::string_view name(text, static_cast<size_t>(size));
    if (name.starts_with("__") || placed.contains(name)) continue;
    throw_runtime_error("nn entry '" + std::string(name) + "' has no place in the registration order");
  }
}

}  // namespace

void register_nn_module(nb::handle m) {
  nb::object sub = new_module("nn");
  add(sub, "__doc__", nb::str("Quenlith neural network primitives"));
  nb::object staging = staged_entries();
  check_all_placed(staging);
  for (const Entry& e : kOrder) {
    if (e.alias_of) {
      // The alias is looked up on the submodule; a missing original is skipped.
      PyObject* original = PyObject_GetAttrString(sub.ptr(), e.alias_of);
      if (!original) {
        PyErr_Clear();
        continue;
      }
      add(sub, e.name, nb::steal(original));
      continue;
    }
    if (PyObject* value = staged(staging, e.name)) add(sub, e.name, value);
  }
  nb::list all = new_list();
  for (const char* name : kAllNames) {
    if (PyObject_HasAttrString(sub.ptr(), name)) all.append(nb::str(name));
  }
  set(sub, "__all__", all);
  add_submodule(m, sub);
  add_from(m, sub, kTopLevelNames);
}

}  // namespace qn::py
