// The normalisation layer classes of quenlith.nn.
#include "nn/layer_norm.h"
#include "python/nn/layer.h"

namespace qn::py {

namespace {

// Binds nn::LayerNorm to Python as a class whose constructor converts four arguments and builds
// the native layer, and whose three properties each read one value back from it through a
// layer::Read. The traits struct ties these functions and the registration to one layer type.
struct LayerNormClass {
  using Layer = nn::LayerNorm;
  static constexpr const char* kName = "LayerNorm";
  static constexpr const char* kTypePath = "quenlith::nn::PyLayerNorm";
  static constexpr unsigned kOps = layer::kAllOps;
};

nb::object layer_norm_init(nb::handle self, Args& a) {
  std::string name = to_string(a[0], "name");
  const size_t features = to_usize(a[1], "features");
  const float curvature = to_f32(a[2], "curvature");
  const float epsilon = to_f32(a[3], "epsilon");
  // The argument is evaluated before construct runs, so a create that fails leaves self without a
  // layer.
  layer::construct<LayerNormClass>(self, unwrap(nn::LayerNorm::create(std::move(name), features, curvature, epsilon)));
  return nb::none();
}

nb::object layer_norm_features(nb::handle self, Args&) {
  // r stays in scope until the Python integer has been built from the layer's value.
  layer::Read<LayerNormClass> r(layer::self_of<LayerNormClass>(self));
  return uint_object(r.layer.features());
}
nb::object layer_norm_curvature(nb::handle self, Args&) {
  layer::Read<LayerNormClass> r(layer::self_of<LayerNormClass>(self));
  return float_object(r.layer.curvature());
}
nb::object layer_norm_epsilon(nb::handle self, Args&) {
  layer::Read<LayerNormClass> r(layer::self_of<LayerNormClass>(self));
  return float_object(r.layer.epsilon());
}

}  // namespace

void register_norm_classes(nb::handle nn) {
  layer::register_class<LayerNormClass, layer_norm_init>(nn, "(name, features, curvature, epsilon)", [](nb::handle c) {
    property<layer_norm_features>(c, "features");
    property<layer_norm_curvature>(c, "curvature");
    property<layer_norm_epsilon>(c, "epsilon");
  });
}

}  // namespace qn::py
