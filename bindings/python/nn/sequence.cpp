// The mixing and recurrent layer classes of quenlith.nn.
#include "nn/scaler.h"
#include "nn/vellix_rnn.h"
#include "python/nn/layer.h"

namespace qn::py {

namespace {

struct VellixRnnClass {
  using Layer = nn::VellixRnn;
  static constexpr const char* kName = "VellixRnn";
  static constexpr const char* kTypePath = "quenlith::nn::PyVellixRnn";
  static constexpr unsigned kOps = layer::kAllOps;
};

struct ZSpaceMixerClass {
  using Layer = nn::ZSpaceMixer;
  static constexpr const char* kName = "ZSpaceMixer";
  static constexpr const char* kTypePath = "quenlith::nn::PyZSpaceMixer";
  static constexpr unsigned kOps = layer::kAllOps;
};

nb::object vellix_rnn_init(nb::handle self, Args& a) {
  const std::string name = to_string(a[0], "name");
  const size_t input_dim = to_usize(a[1], "input_dim");
  const size_t hidden_dim = to_usize(a[2], "hidden_dim");
  const size_t steps = to_usize(a[3], "steps");
  layer::construct<VellixRnnClass>(self, unwrap(nn::VellixRnn::create(name, input_dim, hidden_dim, steps)));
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
  layer::register_class<ZSpaceMixerClass, mixer_init>(nn, "(name, features)");
}

}  // namespace qn::py
