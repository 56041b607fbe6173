// Traits of layer classes of quenlith.nn (see layer.h) that other sources
// reach through the frame's accessors take_inner / inner / inner_mut:
// containers, the module-state functions, the trainer dispatch and the C++
// tests of the frame.
//
// A class whose objects a container accepts in one layout only names that
// layout (kContainerLayout) and reads an object's own layout from its settings
// (layout_text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "nn/layers/activations.h"
#include "nn/norm/batch_norm.h"
#include "nn/layers/recurrent/coherence_scan.h"
#include "nn/layers/recurrent/coherence_wave.h"
#include "nn/layers/conv/conv.h"
#include "nn/layers/conv/conv6da.h"
#include "nn/layers/dropout.h"
#include "nn/layers/embedding.h"
#include "nn/norm/layer_norm.h"
#include "nn/layers/linear.h"
#include "nn/layers/lora.h"
#include "nn/layers/non_liner.h"
#include "nn/layers/conv/pool.h"
#include "nn/layers/scaler.h"
#include "nn/layers/structural.h"
#include "nn/layers/recurrent/vellix_rnn.h"
#include "nn/layers/recurrent/wave_gate.h"
#include "nn/layers/recurrent/wave_rnn.h"
#include "nn/norm/zspace_norm.h"
#include "nn/layers/zspace_projector.h"
#include "nn/layers/zspace_softmax.h"
#include "python/nn/module/layer.h"

namespace qn::py {

// Parameter-free classes: the passes and the empty state.
inline constexpr unsigned kParameterFreeOps = layer::kPasses | layer::kEmptyState;

struct LinearClass {
  using Layer = nn::Linear;
  static constexpr const char* kName = "Linear";
  static constexpr unsigned kOps = layer::kAllOps;
};

// Stateless: a container makes a new layer from the object, which stays usable.
struct GeluClass {
  using Layer = nn::Gelu;
  static constexpr const char* kName = "Gelu";
  static constexpr unsigned kOps = layer::kPasses;
};

struct ReluClass {
  using Layer = nn::Relu;
  static constexpr const char* kName = "Relu";
  static constexpr unsigned kOps = layer::kPasses;
};

struct DropoutClass {
  using Layer = nn::Dropout;
  static constexpr const char* kName = "Dropout";
  static constexpr unsigned kOps = layer::kPasses;
};

struct VellixRnnClass {
  using Layer = nn::VellixRnn;
  static constexpr const char* kName = "VellixRnn";
  static constexpr unsigned kOps = layer::kAllOps;
};

struct WaveGateClass {
  using Layer = nn::WaveGate;
  static constexpr const char* kName = "WaveGate";
  static constexpr unsigned kOps = layer::kAllOps;
};

struct WaveRnnClass {
  using Layer = nn::WaveRnn;
  static constexpr const char* kName = "WaveRnn";
  static constexpr unsigned kOps = layer::kAllOps;
};

struct ZSpaceProjectorClass {
  using Layer = nn::ZSpaceProjector;
  static constexpr const char* kName = "ZSpaceProjector";
  static constexpr unsigned kOps = kParameterFreeOps;
};

struct ZSpaceSoftmaxClass {
  using Layer = nn::ZSpaceSoftmax;
  static constexpr const char* kName = "ZSpaceSoftmax";
  static constexpr unsigned kOps = kParameterFreeOps;
};

struct ZSpaceCoherenceScanClass {
  using Layer = nn::ZSpaceCoherenceScan;
  static constexpr const char* kName = "ZSpaceCoherenceScan";
  static constexpr unsigned kOps = kParameterFreeOps;
};

struct ZSpaceCoherenceWaveBlockClass {
  using Layer = nn::ZSpaceCoherenceWaveBlock;
  static constexpr const char* kName = "ZSpaceCoherenceWaveBlock";
  static constexpr unsigned kOps = layer::kPasses | layer::kStateDict | layer::kLoadState;
};

struct NonLinerClass {
  using Layer = nn::NonLiner;
  static constexpr const char* kName = "NonLiner";
  static constexpr unsigned kOps = layer::kAllOps;
};

struct ScalerClass {
  using Layer = nn::Scaler;
  static constexpr const char* kName = "Scaler";
  static constexpr unsigned kOps = layer::kPasses | layer::kSteps | layer::kStateDict | layer::kLoadState;
};

struct ZSpaceMixerClass {
  using Layer = nn::ZSpaceMixer;
  static constexpr const char* kName = "ZSpaceMixer";
  static constexpr unsigned kOps = layer::kAllOps;
};

struct LayerNormClass {
  using Layer = nn::LayerNorm;
  static constexpr const char* kName = "LayerNorm";
  static constexpr unsigned kOps = layer::kAllOps;
};

struct BatchNorm1dClass {
  using Layer = nn::BatchNorm1d;
  static constexpr const char* kName = "BatchNorm1d";
  static constexpr unsigned kOps = layer::kAllOps;
};

struct ZSpaceLayerNormClass {
  using Layer = nn::ZSpaceLayerNorm;
  static constexpr const char* kName = "ZSpaceLayerNorm";
  static constexpr unsigned kOps = layer::kAllOps;
};

struct ZSpaceBatchNorm1dClass {
  using Layer = nn::ZSpaceBatchNorm1d;
  static constexpr const char* kName = "ZSpaceBatchNorm1d";
  static constexpr unsigned kOps = layer::kAllOps;
};

struct EmbeddingClass {
  using Layer = nn::Embedding;
  static constexpr const char* kName = "Embedding";
  static constexpr unsigned kOps = layer::kAllOps;
};

struct LoraLinearClass {
  using Layer = nn::LoraLinear;
  static constexpr const char* kName = "LoraLinear";
  static constexpr unsigned kOps = layer::kAllOps;
};

struct FeatureReorder2dClass {
  using Layer = nn::FeatureReorder2d;
  static constexpr const char* kName = "FeatureReorder2d";
  static constexpr unsigned kOps = layer::kPasses;
};

// ZPooling: the pooling layer works channel-first; the object converts the
// caller's layout around every pass.
enum class PoolMode : uint8_t { Max, Avg };

using Pair = nn::Size2d;

// A tuple of exactly two sizes (argument TypeError for another type; another
// length is a ValueError without prefix); the optional form takes None or an
// absent argument as nullopt.
Pair pair_arg(nb::handle value, const char* name);
std::optional<Pair> optional_pair_arg(const Args& args, size_t i, const char* name);

// The rows an image-like layer takes or gives: channels x (h, w) values each.
struct RowsShape {
  size_t channels = 0;
  Pair hw;
};

// Feature rows between the caller's layout and the layers' channel-major
// order (reorder_feature_rows; its ShapeMismatch raised).
tensor::Tensor rows_to_canonical(const tensor::Tensor& t, RowsShape shape, nn::FeatureLayout layout);
nb::object rows_to_caller(const tensor::Tensor& t, RowsShape shape, nn::FeatureLayout layout);
const char* layout_name(nn::FeatureLayout layout);

// The geometry of ZPooling and Pool2d objects. ZPooling stores its output
// size; Pool2d derives it from the other fields whenever it needs it, and its
// layout changes through set_layout.
struct PoolSettings {
  size_t channels = 0;
  Pair input, output, kernel, stride, padding;
  PoolMode mode = PoolMode::Max;
  nn::FeatureLayout layout = nn::FeatureLayout::NCHW;
};
// The pooling output size of the settings, or its ValueError (reorder.cpp).
Pair pool_output(const PoolSettings& s);

struct ZPoolingClass {
  using Layer = nn::detail::Pool2dBase;  // a MaxPool2d or an AvgPool2d
  using Extra = PoolSettings;
  static constexpr const char* kName = "ZPooling";
  static constexpr unsigned kOps = 0;  // forward and backward convert layouts (reorder.cpp)
  static constexpr const char* kContainerLayout = "NCHW";
  static const char* layout_text(const PoolSettings& s) { return layout_name(s.layout); }
  static RowsShape input_rows(const PoolSettings& s) { return {s.channels, s.input}; }
  static RowsShape output_rows(const PoolSettings& s) { return {s.channels, s.output}; }
};

// Pool2d: a MaxPool2d or an AvgPool2d behind the caller's layout, with no
// parameter operations.
struct Pool2dClass {
  using Layer = nn::detail::Pool2dBase;
  using Extra = PoolSettings;
  static constexpr const char* kName = "Pool2d";
  static constexpr unsigned kOps = 0;  // forward and backward convert layouts (reorder.cpp)
  static constexpr const char* kContainerLayout = "NCHW";
  static const char* layout_text(const PoolSettings& s) { return layout_name(s.layout); }
  static RowsShape input_rows(const PoolSettings& s) { return {s.channels, s.input}; }
  // Derived on each call: a window beyond the padded input raises here.
  static RowsShape output_rows(const PoolSettings& s) { return {s.channels, pool_output(s)}; }
};

// ZConv: the convolution works channel-major; the object keeps the caller's
// layout (fixed) and a copy of the geometry, whose dilation and output size
// change through set_dilation.
struct ZConvSettings {
  size_t in_channels = 0, out_channels = 0;
  Pair input, output, kernel, stride, padding, dilation;
  nn::FeatureLayout layout = nn::FeatureLayout::NCHW;
};

struct ZConvClass {
  using Layer = nn::ZConv;
  using Extra = ZConvSettings;
  static constexpr const char* kName = "ZConv";
  // forward, __call__ and backward convert layouts (conv.cpp).
  static constexpr unsigned kOps = layer::kHypergrad | layer::kSteps | layer::kStateDict | layer::kLoadState;
  static constexpr const char* kContainerLayout = "NCHW";
  static const char* layout_text(const ZConvSettings& s) { return layout_name(s.layout); }
  static RowsShape input_rows(const ZConvSettings& s) { return {s.in_channels, s.input}; }
  static RowsShape output_rows(const ZConvSettings& s) { return {s.out_channels, s.output}; }
};

// forward / __call__ and backward of the image-like classes T (input_rows,
// output_rows and a layout in T::Extra), in this order: the input reordered
// to channel-major, (backward: the output shape, grad_output reordered,) the
// moved check, the layer's pass, the result reordered to the caller's layout.
template <class T>
nb::object image_forward(nb::handle self, Args& a) {
  layer::Object<T>& obj = layer::self_of<T>(self);
  SharedBorrow borrow(obj.holder.borrow());
  ReadTensor input(a[0], a.name(0));
  const auto& s = obj.extra;
  const tensor::Tensor canonical = rows_to_canonical(input.tensor, T::input_rows(s), s.layout);
  const tensor::Tensor out = unwrap(layer::layer_of(obj).forward(canonical));
  return rows_to_caller(out, T::output_rows(s), s.layout);
}
template <class T>
nb::object image_call(nb::handle self, Args& a) {
  return image_forward<T>(self, a);
}
template <class T>
nb::object image_backward(nb::handle self, Args& a) {
  layer::Object<T>& obj = layer::self_of<T>(self);
  ExclusiveBorrow borrow(obj.holder.borrow());
  ReadTensor input(a[0], "input");
  ReadTensor grad(a[1], "grad_output");
  const auto& s = obj.extra;
  const RowsShape in = T::input_rows(s);
  const tensor::Tensor x = rows_to_canonical(input.tensor, in, s.layout);
  const tensor::Tensor g = rows_to_canonical(grad.tensor, T::output_rows(s), s.layout);
  const tensor::Tensor dx = unwrap(layer::layer_of(obj).backward(x, g));
  return rows_to_caller(dx, in, s.layout);
}

// ZConv6DA: the layer works channel-major; the object converts a channel-last
// volume around every pass.
enum class VolumeLayout : uint8_t { Ncdhw, Ndhwc };

struct VolumeShape {
  size_t channels, depth, height, width;
};

struct Conv6daSettings {
  std::vector<nn::NeighborOffset> offsets;
  VolumeShape input{}, output{};
  size_t leech_rank = 24;
  double leech_weight = 1.0;
  VolumeLayout layout = VolumeLayout::Ncdhw;
};

struct ZConv6DAClass {
  using Layer = nn::ZConv6DA;
  using Extra = Conv6daSettings;
  static constexpr const char* kName = "ZConv6DA";
  // forward, __call__ and backward convert layouts (volume.cpp).
  static constexpr unsigned kOps = layer::kHypergrad | layer::kSteps | layer::kStateDict | layer::kLoadState;
  static constexpr const char* kContainerLayout = "NCDHW";
  static const char* layout_text(const Conv6daSettings& s) { return s.layout == VolumeLayout::Ncdhw ? "NCDHW" : "NDHWC"; }
};

// Identity objects hold no layer (layer.cpp): the class object (null before
// registration), and a new Identity layer for an Identity object `obj` after
// its thread check under a shared borrow (the argument TypeError under `name`
// for another object).
PyTypeObject* identity_type();
std::unique_ptr<nn::Module> new_identity_layer(nb::handle obj, const char* name);

}  // namespace qn::py
