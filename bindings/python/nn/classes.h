// Traits of layer classes of quenlith.nn (see layer.h) that other sources
// reach through the frame's accessors take_inner / inner / inner_mut:
// containers, the module-state functions, the trainer dispatch and the C++
// tests of the frame.
#pragma once

#include "nn/coherence_scan.h"
#include "nn/coherence_wave.h"
#include "nn/dropout.h"
#include "nn/linear.h"
#include "nn/non_liner.h"
#include "nn/scaler.h"
#include "nn/vellix_rnn.h"
#include "nn/wave_gate.h"
#include "nn/wave_rnn.h"
#include "nn/zspace_projector.h"
#include "nn/zspace_softmax.h"
#include "python/nn/layer.h"

namespace qn::py {

// Parameter-free classes: the passes and the empty state.
inline constexpr unsigned kParameterFreeOps = layer::kPasses | layer::kEmptyState;

// Compile-time description of one layer class, with no data of its own: the wrapped layer type,
// the two names and the operations as a bit mask. The other traits here use the same four member
// names, so a template that takes one can take another; renaming a member means renaming it in
// each of them.
struct LinearClass {
  using Layer = nn::Linear;
  static constexpr const char* kName = "Linear";
  static constexpr const char* kTypePath = "quenlith::nn::PyLinear";
  static constexpr unsigned kOps = layer::kAllOps;
};

// The mask holds kPasses alone. Unlike ZSpaceProjector and the others that use kParameterFreeOps,
// it does not include kEmptyState.
struct DropoutClass {
  using Layer = nn::Dropout;
  static constexpr const char* kName = "Dropout";
  static constexpr const char* kTypePath = "quenlith::nn::PyDropout";
  static constexpr unsigned kOps = layer::kPasses;
};

struct VellixRnnClass {
  using Layer = nn::VellixRnn;
  static constexpr const char* kName = "VellixRnn";
  static constexpr const char* kTypePath = "quenlith::nn::PyVellixRnn";
  static constexpr unsigned kOps = layer::kAllOps;
};

struct WaveGateClass {
  using Layer = nn::WaveGate;
  static constexpr const char* kName = "WaveGate";
  static constexpr const char* kTypePath = "quenlith::nn::PyWaveGate";
  static constexpr unsigned kOps = layer::kAllOps;
};

struct WaveRnnClass {
  using Layer = nn::WaveRnn;
  static constexpr const char* kName = "WaveRnn";
  static constexpr const char* kTypePath = "quenlith::nn::PyWaveRnn";
  static constexpr unsigned kOps = layer::kAllOps;
};

// Uses the shared parameter-free mask, so a change to kParameterFreeOps also reaches ZSpaceSoftmax
// and ZSpaceCoherenceScan.
struct ZSpaceProjectorClass {
  using Layer = nn::ZSpaceProjector;
  static constexpr const char* kName = "ZSpaceProjector";
  static constexpr const char* kTypePath = "quenlith::nn::PyZSpaceProjector";
  static constexpr unsigned kOps = kParameterFreeOps;
};

struct ZSpaceSoftmaxClass {
  using Layer = nn::ZSpaceSoftmax;
  static constexpr const char* kName = "ZSpaceSoftmax";
  static constexpr const char* kTypePath = "quenlith::nn::PyZSpaceSoftmax";
  static constexpr unsigned kOps = kParameterFreeOps;
};

struct ZSpaceCoherenceScanClass {
  using Layer = nn::ZSpaceCoherenceScan;
  static constexpr const char* kName = "ZSpaceCoherenceScan";
  static constexpr const char* kTypePath = "quenlith::nn::PyZSpaceCoherenceScan";
  static constexpr unsigned kOps = kParameterFreeOps;
};

// Joins the passes with saving and loading state, but leaves out kSteps, which ScalerClass does
// include.
struct ZSpaceCoherenceWaveBlockClass {
  using Layer = nn::ZSpaceCoherenceWaveBlock;
  static constexpr const char* kName = "ZSpaceCoherenceWaveBlock";
  static constexpr const char* kTypePath = "quenlith::nn::PyZSpaceCoherenceWaveBlock";
  static constexpr unsigned kOps = layer::kPasses | layer::kStateDict | layer::kLoadState;
};

struct NonLinerClass {
  using Layer = nn::NonLiner;
  static constexpr const char* kName = "NonLiner";
  static constexpr const char* kTypePath = "quenlith::nn::PyNonLiner";
  static constexpr unsigned kOps = layer::kAllOps;
};

// Spells out its four flags instead of using kAllOps. A flag added to kAllOps later therefore
// reaches Linear, NonLiner and the recurrent and gate layers, but not this class until it is
// listed here.
struct ScalerClass {
  using Layer = nn::Scaler;
  static constexpr const char* kName = "Scaler";
  static constexpr const char* kTypePath = "quenlith::nn::PyScaler";
  static constexpr unsigned kOps = layer::kPasses | layer::kSteps | layer::kStateDict | layer::kLoadState;
};

}  // namespace qn::py
