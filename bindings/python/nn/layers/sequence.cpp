// The mixing and recurrent layer classes of quenlith.nn.
#include "nn/layers/scaler.h"
#include "python/nn/module/classes.h"
#include "python/nn/module/layer.h"

namespace qn::py {

namespace {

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
  const float curvature = to_f32(a[2], "curvature");
  const float temperature = to_f32(a[3], "temperature");
  layer::construct<WaveGateClass>(self, unwrap(nn::WaveGate::create(name, features, curvature, temperature)));
  return nb::none();
}

nb::object wave_rnn_init(nb::handle self, Args& a) {
  const std::string name = to_string(a[0], "name");
  const size_t in_channels = to_usize(a[1], "in_channels");
  const size_t hidden_dim = to_usize(a[2], "hidden_dim");
  const size_t kernel_size = to_usize(a[3], "kernel_size");
  const float curvature = to_f32(a[4], "curvature");
  const float temperature = to_f32(a[5], "temperature");
  const size_t stride = a.given(6) ? to_usize(a[6], "stride") : 1;
  const size_t padding = a.given(7) ? to_usize(a[7], "padding") : 0;
  layer::construct<WaveRnnClass>(self, unwrap(nn::WaveRnn::create(name, in_channels, hidden_dim, kernel_size,
                                                                  curvature, temperature, stride, padding)));
  return nb::none();
}

nb::object mixer_init(nb::handle self, Args& a) {
  const std::string name = to_string(a[0], "name");
  const size_t features = to_usize(a[1], "features");
  layer::construct<ZSpaceMixerClass>(self, unwrap(nn::ZSpaceMixer::create(name, features)));
  return nb::none();
}

}  // namespace

void register_sequence_classes(nb::handle nn) {
  layer::register_class<VellixRnnClass, vellix_rnn_init>(nn, "(name, input_dim, hidden_dim, steps)");
  // infuse_text: the text's wave into the gate, then the bias; a failure keeps
  // what the gate absorbed.
  layer::register_class<WaveGateClass, wave_gate_init>(
      nn, "(name, features, curvature, temperature)",
      [](nb::handle cls) { method<layer::infuse_text<WaveGateClass>>(cls, "infuse_text", "($self, text)"); });
  // backward differentiates the last forward pass from the layer's cache (kept
  // after a backward) and does not read its input argument.
  layer::register_class<WaveRnnClass, wave_rnn_init>(
      nn, "(name, in_channels, hidden_dim, kernel_size, curvature, temperature, *, stride=1, padding=0)",
      [](nb::handle cls) {
        // The recurrent layer takes no text: its Module infusion is the default.
        method<layer::infuse_text<WaveRnnClass>>(cls, "infuse_text", "($self, text)",
                                                 "Checks the text and changes nothing: the layer takes no text.");
      });
  layer::register_class<ZSpaceMixerClass, mixer_init>(nn, "(name, features)");
}

}  // namespace qn::py
