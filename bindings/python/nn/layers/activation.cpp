// The activation and scaling layer classes of quenlith.nn: NonLiner, with its
// output geometry, its two forward metrics and the view of its plain
// gradients, and Scaler, with its calibration and psi probe.
#include <cmath>
#include <optional>
#include <string>

#include "python/nn/module/classes.h"
#include "python/nn/module/layer.h"

namespace qn::py {

namespace {

using Self = layer::Object<NonLinerClass>;

// A kind other than Euclidean counts as curved, including one added later. This single test
// decides both what a reconfiguration carries over and whether the geometry properties answer with
// a number or None.
bool is_curved(const nn::NonLinerGeometry& g) { return g.kind() != nn::NonLinerGeometry::Kind::Euclidean; }

// The geometry the given values describe. `current` is called where the
// reconfiguration needs the layer (the constructor passes one returning
// null): it checks the holder and returns the geometry a curved result
// carries z_scale and retention over from.
template <class Current>
nn::NonLinerGeometry resolve_geometry(std::optional<float> curvature, std::optional<float> z_scale,
                                      std::optional<float> retention, Current&& current) {
  if (!curvature) {
    // z_scale is tested before retention, so when both are given without a curvature the z_scale
    // message wins. Retention is let through at zero because the constructor passes 0.0 even when
    // its caller named none.
    if (z_scale) throw_value_error("z_scale requires curvature");
    // NaN is not equal to 0.0; -0.0 is.
    if (retention && !(*retention == 0.0f)) throw_value_error("retention requires curvature");
    (void)current();
    // Nothing is carried over here: configure_geometry() without arguments replaces a curved
    // geometry by the default one. The call just above discards its result but must stay, since
    // configure_geometry relies on it to fill in its layer pointer.
    return nn::NonLinerGeometry();
  }
  // Both 0.0 and -0.0 stop here, before the layer is looked up. NaN compares unequal to zero and
  // goes on to the factory below.
  if (*curvature == 0.0f) throw_value_error("curvature must be non-zero for non-Euclidean geometry");
  const nn::NonLinerGeometry* g = current();
  // Only a curved geometry has settings worth keeping. A new layer (null) or a flat one starts
  // from scale 1 and retention 0.
  const bool carry = g != nullptr && is_curved(*g);
  // The two defaults belong together: 0 is the natural logarithm of 1. Whoever changes one must
  // change the other.
  float scale = 1.0f, log_scale = 0.0f;
  if (z_scale) {
    // Written as a negated conjunction so that NaN fails along with zero, negatives and infinity.
    // The logarithm taken next is therefore finite.
    if (!(std::isfinite(*z_scale) && *z_scale > 0.0f)) throw_value_error("z_scale must be positive and finite");
    scale = *z_scale;
    log_scale = std::log(scale);
  } else if (carry) {
    // The scale and its logarithm are copied as a pair, so the logarithm is not derived a second
    // time from a rounded scale.
    scale = g->z_scale();
    log_scale = g->log_z_scale();
  }
  // An explicit retention wins, even 0.0. If a curved layer reports z_scale 2 and retention 0.25,
  // passing only curvature=-0.5 requests scale 2 and retention 0.25 again, while adding
  // retention=0.0 clears the retention and keeps the scale.
  const float kept = retention ? *retention : (carry ? g->retention() : 0.0f);
  // NaN takes the positive branch, whose check names the curvature.
  if (*curvature < 0.0f) return unwrap(nn::NonLinerGeometry::negative_curvature(*curvature, scale, kept, log_scale));
  return unwrap(nn::NonLinerGeometry::positive_curvature(*curvature, scale, kept, log_scale));
}

// Arguments are converted in signature order, so the first bad one is the one reported; the
// activation name and the geometry are judged after that. The object receives its layer in the
// last step, once everything that can reject the input has passed.
nb::object init(nb::handle self, Args& a) {
  const std::string name = to_string(a[0], "name");
  const size_t features = to_usize(a[1], "features");
  const std::string activation = a.given(2) ? to_string(a[2], "activation") : std::string("tanh");
  const float slope = a.given(3) ? to_f32(a[3], "slope") : 1.0f;
  const float gain = a.given(4) ? to_f32(a[4], "gain") : 1.0f;
  const float bias = a.given(5) ? to_f32(a[5], "bias") : 0.0f;
  const std::optional<float> curvature = opt_f32(a, 6);
  const std::optional<float> z_scale = opt_f32(a, 7);
  // Unlike curvature and z_scale this is a plain number, so resolve_geometry sees a retention in
  // every constructor call and cannot tell an omitted one from 0.0.
  const float retention = a.given(8) ? to_f32(a[8], "retention") : 0.0f;
  // Matching ignores ASCII case, so "TanH" selects tanh. The error message quotes the lowered
  // text, not the caller's spelling.
  const std::string lower = ascii_case(activation, false);
  // Empty until a name matches. The dereference further down relies on throw_value_error not
  // returning.
  std::optional<nn::NonLinerActivation> kind;
  if (lower == "tanh") kind = nn::NonLinerActivation::Tanh;
  else if (lower == "sigmoid") kind = nn::NonLinerActivation::Sigmoid;
  else if (lower == "softsign") kind = nn::NonLinerActivation::Softsign;
  else throw_value_error("unknown activation '" + lower + "', expected 'tanh', 'sigmoid', or 'softsign'");
  const nn::NonLinerGeometry geometry =
      resolve_geometry(curvature, z_scale, retention, []() -> const nn::NonLinerGeometry* { return nullptr; });
  layer::construct<NonLinerClass>(self,
                                  unwrap(nn::NonLiner::create(name, features, *kind, geometry, slope, gain, bias)));
  return nb::none();
}

nb::object get_activation(nb::handle self, Args&) {
  layer::Read<NonLinerClass> r(layer::self_of<NonLinerClass>(self));
  const std::string_view text = nn::non_liner_activation_name(r.layer.activation());
  // The length is passed explicitly because a string view need not end in a null byte. Python
  // copies the text, so the result does not depend on the view.
  return nb::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// The accessor is a template argument, so one body serves gain, slope and bias, and each instance
// can be registered as a property of its own.
template <const nn::Parameter& (nn::NonLiner::*P)() const>
nb::object get_parameter(nb::handle self, Args&) {
  layer::Read<NonLinerClass> r(layer::self_of<NonLinerClass>(self));
  return wrap_tensor((r.layer.*P)().value());
}

nb::object optional_float(std::optional<float> v) { return v ? float_object(*v) : nb::none(); }

// The same scheme for the geometry's numbers. A flat layer answers None whatever its geometry
// object holds, so Python code can tell flat from curved by testing curvature.
template <float (nn::NonLinerGeometry::*F)() const>
nb::object get_geometry_value(nb::handle self, Args&) {
  layer::Read<NonLinerClass> r(layer::self_of<NonLinerClass>(self));
  const nn::NonLinerGeometry& g = r.layer.geometry();
  return is_curved(g) ? float_object((g.*F)()) : nb::none();
}

nb::object get_psi_drift(nb::handle self, Args&) {
  layer::Read<NonLinerClass> r(layer::self_of<NonLinerClass>(self));
  return optional_float(r.layer.psi_drift());
}

nb::object get_last_radius(nb::handle self, Args&) {
  layer::Read<NonLinerClass> r(layer::self_of<NonLinerClass>(self));
  return optional_float(r.layer.last_hyperbolic_radius());
}

// The order is gain, slope, bias, which differs from the constructor's slope, gain, bias. A
// parameter without a gradient gives None in its place, so the tuple keeps its length of three.
// One read guard covers all three.
nb::object gradients(nb::handle self, Args&) {
  layer::Read<NonLinerClass> r(layer::self_of<NonLinerClass>(self));
  auto grad = [](const nn::Parameter& p) { return p.gradient() ? wrap_tensor(*p.gradient()) : nb::none(); };
  nb::object gain = grad(r.layer.gain()), slope = grad(r.layer.slope()), bias = grad(r.layer.bias());
  // PyTuple_Pack takes its own references, so the three locals may release theirs on return. On
  // failure it returns null with a Python error set, which is then raised.
  PyObject* tuple = PyTuple_Pack(3, gain.ptr(), slope.ptr(), bias.ptr());
  if (!tuple) throw_pending();
  return nb::steal(tuple);
}

// The metrics live in the layer's own cells, cleared under the shared borrow
// like a forward pass writes them.
nb::object reset_metrics(nb::handle self, Args&) {
  Self& obj = layer::self_of<NonLinerClass>(self);
  SharedBorrow borrow(obj.holder.borrow());
  layer::layer_of(obj).reset_metrics();
  return nb::none();
}

nb::object configure_geometry(nb::handle self, Args& a) {
  Self& obj = layer::self_of<NonLinerClass>(self);
  // Taken before the arguments are converted and held to the end, so the geometry read for
  // carrying over is the one that gets replaced.
  ExclusiveBorrow borrow(obj.holder.borrow());
  const std::optional<float> curvature = opt_f32(a, 0);
  const std::optional<float> z_scale = opt_f32(a, 1);
  const std::optional<float> retention = opt_f32(a, 2);
  // Filled in by the callback below. Both paths on which resolve_geometry returns normally call it
  // first, and the others throw, so the pointer is set when it is used; an edit to
  // resolve_geometry must keep that.
  nn::NonLiner* held = nullptr;
  const nn::NonLinerGeometry geometry = resolve_geometry(curvature, z_scale, retention, [&] {
    held = &layer::layer_of(obj);
    return &held->geometry();
  });
  // The new geometry is complete before the layer is touched, so a rejected argument leaves the
  // old geometry and metrics in place. The metrics are cleared afterwards because they were
  // recorded under the old geometry.
  held->set_geometry(geometry);
  held->reset_metrics();
  return nb::none();
}

// ---- Scaler -------------------------------------------------------------------
// Its hyperbolic tape comes in two methods: attach_hypergrad without a topos
// keyword and attach_hypergrad_with_topos (the frame's form) with one.

using ScalerSelf = layer::Object<ScalerClass>;

nb::object scaler_init(nb::handle self, Args& a) {
  const std::string name = to_string(a[0], "name");
  const size_t features = to_usize(a[1], "features");
  layer::construct<ScalerClass>(self, unwrap(nn::Scaler::create(name, features)));
  return nb::none();
}

// A static method, so the first handle goes unused. There is no features argument: the gain tensor
// is all that describes the layer besides its name.
nb::object scaler_from_gain(nb::handle, Args& a) {
  const std::string name = to_string(a[0], "name");
  ReadTensor gain(a[1], "gain");
  return make_instance<ScalerSelf>(unwrap(nn::Scaler::from_gain(name, gain.tensor)));
}

nb::object scaler_attach_hypergrad(nb::handle self, Args& a) {
  ScalerSelf& obj = layer::self_of<ScalerClass>(self);
  ExclusiveBorrow borrow(obj.holder.borrow());
  const float curvature = to_f32(a[0], "curvature");
  const float learning_rate = to_f32(a[1], "learning_rate");
  unwrap(layer::layer_of(obj).attach_hypergrad(curvature, learning_rate));
  return nb::none();
}

nb::object scaler_calibrate(nb::handle self, Args& a) {
  ScalerSelf& obj = layer::self_of<ScalerClass>(self);
  ExclusiveBorrow borrow(obj.holder.borrow());
  // The samples are opened before epsilon is converted, so a bad tensor is reported first. The
  // guard keeps the tensor readable until calibration has finished.
  ReadTensor samples(a[0], "samples");
  const float epsilon = to_f32(a[1], "epsilon");
  unwrap(layer::layer_of(obj).calibrate(samples.tensor, epsilon));
  return nb::none();
}

nb::object scaler_gradient(nb::handle self, Args&) {
  layer::Read<ScalerClass> r(layer::self_of<ScalerClass>(self));
  // A reference into the layer, not a copy, so it must not be used beyond the read guard above it.
  const auto& grad = r.layer.gain().gradient();
  return grad ? wrap_tensor(*grad) : nb::none();
}

nb::object scaler_psi_probe(nb::handle self, Args&) {
  layer::Read<ScalerClass> r(layer::self_of<ScalerClass>(self));
  return optional_float(r.layer.psi_probe());
}

nb::object scaler_psi_components(nb::handle self, Args&) {
  layer::Read<ScalerClass> r(layer::self_of<ScalerClass>(self));
  // Two outcomes are kept apart: a failure is raised by unwrap, while a success without components
  // becomes None.
  std::optional<tensor::Tensor> components = unwrap(r.layer.psi_components());
  return components ? wrap_tensor(*components) : nb::none();
}

nb::object scaler_gain(nb::handle self, Args&) {
  layer::Read<ScalerClass> r(layer::self_of<ScalerClass>(self));
  return wrap_tensor(r.layer.gain().value());
}

nb::object scaler_baseline(nb::handle self, Args&) {
  layer::Read<ScalerClass> r(layer::self_of<ScalerClass>(self));
  return wrap_tensor(r.layer.baseline());
}

}  // namespace

// The position of a parameter in a signature text, not counting $self, is the index its function
// uses on Args: retention is a[8] in the constructor and a[2] in configure_geometry. Reordering a
// signature means renumbering the function, and the constructor's defaults are written in both
// places.
void register_activation_classes(nb::handle m) {
  layer::register_class<NonLinerClass, init>(
      m,
      "(name, features, *, activation=\"tanh\", slope=1.0, gain=1.0, bias=0.0, curvature=None, z_scale=None, "
      "retention=0.0)",
      [](nb::handle cls) {
        property<get_activation>(cls, "activation");
        property<get_parameter<&nn::NonLiner::gain>>(cls, "gain");
        property<get_parameter<&nn::NonLiner::slope>>(cls, "slope");
        property<get_parameter<&nn::NonLiner::bias>>(cls, "bias");
        property<get_geometry_value<&nn::NonLinerGeometry::curvature>>(cls, "curvature");
        property<get_geometry_value<&nn::NonLinerGeometry::z_scale>>(cls, "z_scale");
        property<get_geometry_value<&nn::NonLinerGeometry::retention>>(cls, "retention");
        property<get_psi_drift>(cls, "psi_drift");
        property<get_last_radius>(cls, "last_hyperbolic_radius");
        method<gradients>(cls, "gradients", "($self)");
        method<reset_metrics>(cls, "reset_metrics", "($self)");
        // Retention defaults to None here, not to 0.0 as in the constructor, because leaving it
        // out means keeping the old value while 0.0 means clearing it.
        method<configure_geometry>(cls, "configure_geometry",
                                   "($self, *, curvature=None, z_scale=None, retention=None)");
      });
  layer::register_class<ScalerClass, scaler_init>(m, "(name, features)", [](nb::handle cls) {
    static_method<scaler_from_gain>(cls, "from_gain", "(name, gain)");
    method<scaler_attach_hypergrad>(cls, "attach_hypergrad", "($self, curvature, learning_rate)");
    // This one is the template from the shared layer code; the form without topos is the function
    // defined above.
    method<layer::attach_hypergrad<ScalerClass>>(cls, "attach_hypergrad_with_topos",
                                                 "($self, curvature, learning_rate, *, topos=None)");
    method<scaler_calibrate>(cls, "calibrate", "($self, samples, epsilon)");
    method<scaler_gradient>(cls, "gradient", "($self)");
    method<scaler_psi_probe>(cls, "psi_probe", "($self)");
    method<scaler_psi_components>(cls, "psi_components", "($self)");
    property<scaler_gain>(cls, "gain");
    property<scaler_baseline>(cls, "baseline");
  });
}

}  // namespace qn::py
