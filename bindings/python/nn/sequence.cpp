// The mixing and recurrent layer classes of quenlith.nn.
#include "nn/scaler.h"
#include "python/nn/layer.h"

namespace qn::py {

namespace {

struct ZSpaceMixerClass {
  using Layer = nn::ZSpaceMixer;
  static constexpr const char* kName = "ZSpaceMixer";
  static constexpr const char* kTypePath = "quenlith::nn::PyZSpaceMixer";
  static constexpr unsigned kOps = layer::kAllOps;
};

nb::object mixer_init(nb::handle self, Args& a) {
  const std::string name = to_string(a[0], "name");
  const size_t features = to_usize(a[1], "features");
  layer::construct<ZSpaceMixerClass>(self, unwrap(nn::ZSpaceMixer::create(name, features)));
  return nb::none();
}

}  // namespace

void register_sequence_classes(nb::handle nn) {
  layer::register_class<ZSpaceMixerClass, mixer_init>(nn, "(name, features)");
}

}  // namespace qn::py
