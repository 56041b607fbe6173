// The mixing and recurrent layer classes of quenlith.nn.
#include "nn/scaler.h"
#include "nn/vellix_rnn.h"
#include "nn/wave_gate.h"
#include "python/nn/layer.h"

namespace qn::py {

namespace {

// Compile-time description of one Python class, passed as template argument to layer::construct
// and layer::register_class. The three structs here differ in the wrapped layer and the names; all
// ask for the full set of shared operations.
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

struct ZSpaceMixerClass {
  using Layer = nn::ZSpaceMixer;
  static constexpr const char* kName = "ZSpaceMixer";
  static constexpr const char* kTypePath = "quenlith::nn::PyZSpaceMixer";
  static constexpr unsigned kOps = layer::kAllOps;
};

// The arguments are converted in signature order, so the first bad one is the one reported.
// create's Result is unwrapped before construct is called, so refused dimensions never reach the
// object.
nb::object vellix_rnn_init(nb::handle self, Args& a) {
  const std::string name = to_string(a[0], "name");
  const size_t input_dim = to_usize(a[1], "input_dim");
  const size_t hidden_dim = to_usize(a[2], "hidden_dim");
  const size_t steps = to_usize(a[3], "steps");
  layer::construct<VellixRnnClass>(self, unwrap(nn::VellixRnn::create(name, input_dim, hidden_dim, steps)));
  return nb::none();
}

nb::object wave_gate_init(nb::handle self, Args& a) {
  const std::string name = to_string(a[0], "name");
  const size_t features = to_usize(a[1], "features");
  // Curvature and temperature are narrowed to 32-bit floats here; any limit on their values is
  // left to create, whose failure unwrap passes on.
  const float curvature = to_f32(a[2], "curvature");
  const float temperature = to_f32(a[3], "temperature");
  layer::construct<WaveGateClass>(self, unwrap(nn::WaveGate::create(name, features, curvature, temperature)));
  return nb::none();
}

// The text's wave goes into the gate, then the bias; a failure keeps what the
// gate absorbed.
nb::object wave_gate_infuse_text(nb::handle self, Args& a) {
  layer::Object<WaveGateClass>& obj = layer::self_of<WaveGateClass>(self);
  // Taken before the text is converted, so a conflicting use of the gate shows up ahead of a bad
  // argument.
  ExclusiveBorrow borrow(obj.holder.borrow());
  const std::string text = to_string(a[0], "text");
  unwrap(layer::layer_of(obj).infuse_text(text));
  return nb::none();
}

// Follows the pattern of the two constructors above, with the name and the feature count as the
// sole settings.
nb::object mixer_init(nb::handle self, Args& a) {
  const std::string name = to_string(a[0], "name");
  const size_t features = to_usize(a[1], "features");
  layer::construct<ZSpaceMixerClass>(self, unwrap(nn::ZSpaceMixer::create(name, features)));
  return nb::none();
}

}  // namespace

// Each signature must list its parameters in the order the matching init function indexes them.
// WaveGate alone passes a callback, which adds infuse_text to the shared methods.
void register_sequence_classes(nb::handle nn) {
  layer::register_class<VellixRnnClass, vellix_rnn_init>(nn, "(name, input_dim, hidden_dim, steps)");
  layer::register_class<WaveGateClass, wave_gate_init>(nn, "(name, features, curvature, temperature)",
                                                       [](nb::handle cls) {
                                                         method<wave_gate_infuse_text>(cls, "infuse_text",
                                                                                       "($self, text)");
                                                       });
  layer::register_class<ZSpaceMixerClass, mixer_init>(nn, "(name, features)");
}

}  // namespace qn::py
