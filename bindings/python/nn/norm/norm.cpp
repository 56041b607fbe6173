// The normalisation layer classes of quenlith.nn: LayerNorm, BatchNorm1d and
// their Z-space forms. Mode switches and the projector-gain methods are
// written once over the class traits and added to each class that has them.
#include <optional>
#include <string>

#include "nn/norm/batch_norm.h"
#include "nn/norm/layer_norm.h"
#include "nn/norm/zspace_norm.h"
#include "python/nn/module/classes.h"
#include "python/nn/module/layer.h"

namespace qn::py {

namespace {

// ---- mode switches: exclusive borrow; set_training converts before the holder check

template <class T>
void set_mode(nb::handle self, nb::handle value, bool fixed) {
  layer::Object<T>& obj = layer::self_of<T>(self);
  ExclusiveBorrow borrow(obj.holder.borrow());
  // A null handle means the caller has already chosen the mode, so fixed applies; a valid handle
  // is converted and fixed is ignored. train() passes a null handle and true and gets true, while
  // set_training(True) passes its argument and an unused false and also gets true. A failing
  // conversion throws before the layer is touched.
  const bool training = value.is_valid() ? to_bool(value, "training") : fixed;
  unwrap(layer::layer_of(obj).set_training(training));
}
template <class T>
nb::object mode_train(nb::handle self, Args&) {
  set_mode<T>(self, nb::handle(), true);
  return nb::none();
}
template <class T>
nb::object mode_eval(nb::handle self, Args&) {
  set_mode<T>(self, nb::handle(), false);
  return nb::none();
}
template <class T>
nb::object mode_set_training(nb::handle self, Args& a) {
  set_mode<T>(self, a[0], false);
  return nb::none();
}

// T::Layer must offer training() and set_training(bool). The property only reads the mode; the
// three methods change it, and all of them go through set_mode.
template <class T>
void add_modes(nb::handle cls) {
  property<layer::get_bool<T, &T::Layer::training>>(cls, "training");
  method<mode_train<T>>(cls, "train", "($self)");
  method<mode_eval<T>>(cls, "eval", "($self)");
  method<mode_set_training<T>>(cls, "set_training", "($self, training)");
}

// ---- projector gain and telemetry (Z-space forms) --------------------------
// The gain lives in the layer beside its caches and changes under the shared
// borrow, like the caches a forward pass fills: the owner thread holds the
// interpreter lock throughout, so no other access can interleave.

template <class T>
nb::object set_projector_gain(nb::handle self, Args& a) {
  layer::Object<T>& obj = layer::self_of<T>(self);
  SharedBorrow borrow(obj.holder.borrow());
  const float gain = to_f32(a[0], "gain");
  // The local may share its name with the namespace: a name before :: is looked up only among
  // namespaces and types, so layer::layer_of still resolves.
  typename T::Layer& layer = layer::layer_of(obj);
  unwrap(layer.set_projector_gain(gain));
  return nb::none();
}

// Unlike set_projector_gain, which returns None, this hands back the number the layer's own
// adaptation yields. Both arguments are converted first, so a bad smoothing value leaves the gain
// as it was.
template <class T>
nb::object adapt_projector_gain(nb::handle self, Args& a) {
  layer::Object<T>& obj = layer::self_of<T>(self);
  SharedBorrow borrow(obj.holder.borrow());
  const float target_radius = to_f32(a[0], "target_radius");
  const float smoothing = to_f32(a[1], "smoothing");
  typename T::Layer& layer = layer::layer_of(obj);
  return float_object(unwrap(layer.adapt_projector_gain(target_radius, smoothing)));
}

// PyDict_SetItemString takes its own references, so callers can pass a temporary object that dies
// at the end of their statement. A non-zero result means a Python error is already set, and
// throw_pending carries it on.
void set_item(nb::handle dict, const char* key, nb::handle value) {
  if (PyDict_SetItemString(dict.ptr(), key, value.ptr()) != 0) throw_pending();
}

// Builds a new dict on each call from the optional record the layer returns. The shared borrow is
// held until the dict is complete.
template <class T>
nb::object telemetry(nb::handle self, Args& a) {
  layer::Object<T>& obj = layer::self_of<T>(self);
  SharedBorrow borrow(obj.holder.borrow());
  const bool full = arg_bool(a, 0, false);
  const std::optional<nn::ZSpaceNormTelemetry> t = layer::layer_of(obj).telemetry();
  // A layer with no record to give yields None rather than an empty dict, so Python callers must
  // test for it before indexing.
  if (!t) return nb::none();
  nb::object dict = nb::steal(PyDict_New());
  if (!dict.is_valid()) throw_pending();
  set_item(dict, "batch", uint_object(t->batch));
  set_item(dict, "features", uint_object(t->features));
  set_item(dict, "mean", float_list(t->mean));
  set_item(dict, "inv_std", float_list(t->inv_std));
  set_item(dict, "radius", float_list(t->radius));
  // The default call returns five keys; full=True adds these three lists, making eight.
  if (full) {
    set_item(dict, "normed", float_list(t->normed));
    set_item(dict, "projected", float_list(t->projected));
    set_item(dict, "jacobian", float_list(t->jacobian));
  }
  return dict;
}

// T::Layer must provide projector_gain, set_projector_gain, adapt_projector_gain and telemetry.
// The property has no setter here, so Python changes the gain through the two methods.
template <class T>
void add_gain_methods(nb::handle cls) {
  property<layer::get_float<T, &T::Layer::projector_gain>>(cls, "projector_gain");
  method<set_projector_gain<T>>(cls, "set_projector_gain", "($self, gain)");
  method<adapt_projector_gain<T>>(cls, "adapt_projector_gain", "($self, target_radius, smoothing)");
  method<telemetry<T>>(cls, "telemetry", "($self, *, full=False)");
}

// ---- constructors ----------------------------------------------------------

nb::object layer_norm_init(nb::handle self, Args& a) {
  std::string name = to_string(a[0], "name");
  const size_t features = to_usize(a[1], "features");
  const float curvature = to_f32(a[2], "curvature");
  const float epsilon = to_f32(a[3], "epsilon");
  layer::construct<LayerNormClass>(self, unwrap(nn::LayerNorm::create(std::move(name), features, curvature, epsilon)));
  return nb::none();
}

// Arguments are converted in signature order, so the first bad one decides the error. The layer is
// finished as a local and moved into self last; a failure on the way leaves self without one.
nb::object batch_norm_init(nb::handle self, Args& a) {
  std::string name = to_string(a[0], "name");
  const size_t features = to_usize(a[1], "features");
  const float momentum = to_f32(a[2], "momentum");
  const float epsilon = to_f32(a[3], "epsilon");
  const bool training = arg_bool(a, 4, true);
  nn::BatchNorm1d layer = unwrap(nn::BatchNorm1d::create(std::move(name), features, momentum, epsilon));
  // Only training=False makes a call; with the default True the layer keeps the mode create gave
  // it.
  if (!training) unwrap(layer.set_training(false));
  layer::construct<BatchNorm1dClass>(self, std::move(layer));
  return nb::none();
}

nb::object zspace_layer_norm_init(nb::handle self, Args& a) {
  std::string name = to_string(a[0], "name");
  const size_t features = to_usize(a[1], "features");
  const float curvature = to_f32(a[2], "curvature");
  const float epsilon = to_f32(a[3], "epsilon");
  // Slot 4 is the keyword-only projector_gain; the index follows its place in the registered
  // signature, and 1.0 repeats the default written there.
  const float gain = arg_f32(a, 4, 1.0f);
  nn::ZSpaceLayerNorm layer = unwrap(nn::ZSpaceLayerNorm::create(std::move(name), features, curvature, epsilon));
  // with_projector_gain takes the layer by move and returns it with the gain set, so the local
  // must not be used afterwards. The gain is passed on even when it is the default, so the same
  // path handles both cases.
  layer::construct<ZSpaceLayerNormClass>(self,
                                         unwrap(nn::ZSpaceLayerNorm::with_projector_gain(std::move(layer), gain)));
  return nb::none();
}

// Curvature sits before momentum here, so momentum is slot 3 and epsilon slot 4, against 2 and 3
// in batch_norm_init. Gain and then mode are applied to the local layer before self receives it.
nb::object zspace_batch_norm_init(nb::handle self, Args& a) {
  std::string name = to_string(a[0], "name");
  const size_t features = to_usize(a[1], "features");
  const float curvature = to_f32(a[2], "curvature");
  const float momentum = to_f32(a[3], "momentum");
  const float epsilon = to_f32(a[4], "epsilon");
  const float gain = arg_f32(a, 5, 1.0f);
  const bool training = arg_bool(a, 6, true);
  nn::ZSpaceBatchNorm1d layer =
      unwrap(nn::ZSpaceBatchNorm1d::create(std::move(name), features, curvature, momentum, epsilon));
  // The result is assigned back because the call consumed the old value; a rejected gain throws
  // before construct.
  layer = unwrap(nn::ZSpaceBatchNorm1d::with_projector_gain(std::move(layer), gain));
  if (!training) unwrap(layer.set_training(false));
  layer::construct<ZSpaceBatchNorm1dClass>(self, std::move(layer));
  return nb::none();
}

}  // namespace

// Each signature string fixes the slot numbers its init function reads, so reordering or inserting
// a parameter means changing both. The defaults shown in a signature are repeated in the arg_f32
// and arg_bool calls and must stay equal.
void register_norm_classes(nb::handle nn) {
  layer::register_class<LayerNormClass, layer_norm_init>(nn, "(name, features, curvature, epsilon)", [](nb::handle c) {
    property<layer::get_size<LayerNormClass, &nn::LayerNorm::features>>(c, "features");
    property<layer::get_float<LayerNormClass, &nn::LayerNorm::curvature>>(c, "curvature");
    property<layer::get_float<LayerNormClass, &nn::LayerNorm::epsilon>>(c, "epsilon");
  });
  // The batch form has a training mode and so gets the mode methods, but no projector gain.
  layer::register_class<BatchNorm1dClass, batch_norm_init>(
      nn, "(name, features, momentum, epsilon, *, training=True)", [](nb::handle c) {
        property<layer::get_size<BatchNorm1dClass, &nn::BatchNorm1d::features>>(c, "features");
        property<layer::get_float<BatchNorm1dClass, &nn::BatchNorm1d::momentum>>(c, "momentum");
        property<layer::get_float<BatchNorm1dClass, &nn::BatchNorm1d::epsilon>>(c, "epsilon");
        add_modes<BatchNorm1dClass>(c);
      });
  // The gain methods are added without the mode methods, and the constructor accordingly takes no
  // training argument.
  layer::register_class<ZSpaceLayerNormClass, zspace_layer_norm_init>(
      nn, "(name, features, curvature, epsilon, *, projector_gain=1.0)", [](nb::handle c) {
        property<layer::get_size<ZSpaceLayerNormClass, &nn::ZSpaceLayerNorm::features>>(c, "features");
        property<layer::get_float<ZSpaceLayerNormClass, &nn::ZSpaceLayerNorm::curvature>>(c, "curvature");
        property<layer::get_float<ZSpaceLayerNormClass, &nn::ZSpaceLayerNorm::epsilon>>(c, "epsilon");
        add_gain_methods<ZSpaceLayerNormClass>(c);
      });
  // The one class here that gets both shared method groups.
  layer::register_class<ZSpaceBatchNorm1dClass, zspace_batch_norm_init>(
      nn, "(name, features, curvature, momentum, epsilon, *, projector_gain=1.0, training=True)", [](nb::handle c) {
        property<layer::get_size<ZSpaceBatchNorm1dClass, &nn::ZSpaceBatchNorm1d::features>>(c, "features");
        property<layer::get_float<ZSpaceBatchNorm1dClass, &nn::ZSpaceBatchNorm1d::curvature>>(c, "curvature");
        property<layer::get_float<ZSpaceBatchNorm1dClass, &nn::ZSpaceBatchNorm1d::momentum>>(c, "momentum");
        property<layer::get_float<ZSpaceBatchNorm1dClass, &nn::ZSpaceBatchNorm1d::epsilon>>(c, "epsilon");
        add_gain_methods<ZSpaceBatchNorm1dClass>(c);
        add_modes<ZSpaceBatchNorm1dClass>(c);
      });
}

}  // namespace qn::py
