// SensorFusionHub, FusedFrame and ChannelHealth of quenlith.robotics, with the
// payload dictionary and name-to-number dict conversions the other robotics
// bindings reuse. The hub's methods take it exclusively; the frame is
// read-only and every getter builds new objects.
#include <Python.h>

#include <string>

#include "python/frame/borrow.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/kits/robotics/shared.h"

namespace qn::py::robotics_area {

namespace {

// The hub alone has a signature, an empty one, and so can be constructed from Python. Frames and
// health records are built with no_constructor_slots and come out of fuse and the frame's health
// getter.
const ClassSpec kHubSpec{"SensorFusionHub", "quenlith.robotics", "()"};
const ClassSpec kFrameSpec{"FusedFrame", "quenlith.robotics", nullptr};
const ClassSpec kHealthSpec{"ChannelHealth", "quenlith.robotics", nullptr};

// Pairs the hub with its borrow flag, as hub methods change it in place. The two wrappers below
// carry no flag because no handler changes their contents after construction.
struct PySensorFusionHub {
  robotics::SensorFusionHub hub;
  BorrowFlag borrow;
};

struct PyFusedFrame {
  explicit PyFusedFrame(robotics::FusedFrame f) : frame(std::move(f)) {}
  robotics::FusedFrame frame;
};

struct PyChannelHealth {
  explicit PyChannelHealth(robotics::ChannelHealth h) : health(h) {}
  robotics::ChannelHealth health;
};

PySensorFusionHub& hub_self(nb::handle self) {
  return instance_or_throw<PySensorFusionHub>(self, "quenlith::robotics::PySensorFusionHub");
}
// Returns a reference into the Python object, so getters can read it without copying the whole
// frame. It is valid just while that object lives.
const robotics::FusedFrame& frame_self(nb::handle self) {
  return instance_or_throw<PyFusedFrame>(self, "quenlith::robotics::PyFusedFrame").frame;
}
const robotics::ChannelHealth& health_self(nb::handle self) {
  return instance_or_throw<PyChannelHealth>(self, "quenlith::robotics::PyChannelHealth").health;
}

// ---------------------------------------------------------------- SensorFusionHub

nb::object hub_init(nb::handle self, Args&) {
  construct_in_place<PySensorFusionHub>(self);
  return nb::none();
}

// Converts everything before the hub is touched, so a bad argument registers nothing. A call with
// name "arm" and dimension 3 passes no smoothing, optional as false and no staleness limit.
nb::object hub_register_channel(nb::handle self, Args& a) {
  PySensorFusionHub& h = hub_self(self);
  ExclusiveBorrow borrow(h.borrow);
  const std::string name = to_string(a[0], "name");
  const size_t dimension = to_usize(a[1], "dimension");
  const std::optional<float> smoothing = opt_f32(a, 2);
  const bool optional = a.given(3) ? to_bool(a[3], "optional") : false;
  const std::optional<float> max_staleness = opt_f32(a, 4);
  robotics_unwrap(h.hub.register_channel(name, dimension, smoothing, optional, max_staleness));
  return nb::none();
}

nb::object hub_calibrate(nb::handle self, Args& a) {
  PySensorFusionHub& h = hub_self(self);
  ExclusiveBorrow borrow(h.borrow);
  const std::string name = to_string(a[0], "name");
  // Scale is index 2 and bias index 1, although scale is read first here.
  const std::optional<float> scale = opt_f32(a, 2);
  std::optional<std::vector<float>> bias;
  // None and an empty list differ: None leaves the optional empty, while [] gives the hub a bias
  // of length zero.
  if (a.present(1)) bias = unnamed_f32_list(a[1]);
  std::optional<std::span<const float>> bias_span;
  // The span just points at the vector above, so bias must stay alive and unchanged until
  // calibrate returns.
  if (bias) bias_span = std::span<const float>(*bias);
  robotics_unwrap(h.hub.calibrate(name, bias_span, scale));
  return nb::none();
}

nb::object hub_configure_smoothing(nb::handle self, Args& a) {
  PySensorFusionHub& h = hub_self(self);
  ExclusiveBorrow borrow(h.borrow);
  const std::string name = to_string(a[0], "name");
  // The signature gives smoothing no default, so the caller has to pass it, and an optional
  // without a value goes to the hub as such.
  const std::optional<float> smoothing = opt_f32(a, 1);
  robotics_unwrap(h.hub.configure_smoothing(name, smoothing));
  return nb::none();
}

nb::object hub_fuse(nb::handle self, Args& a) {
  PySensorFusionHub& h = hub_self(self);
  ExclusiveBorrow borrow(h.borrow);
  // The whole payload is converted first, so one bad key or value stops the call before the hub
  // sees any channel. The exclusive borrow is already held while this conversion runs Python code.
  const robotics::Payload payloads = payload_dict(a[0], "payloads");
  return wrap_fused_frame(robotics_unwrap(h.hub.fuse(payloads)));
}

void init_hub(nb::handle cls) {
  method<hub_register_channel>(cls, "register_channel",
                               "($self, name, dimension, smoothing=None, optional=False, max_staleness=None)");
  method<hub_calibrate>(cls, "calibrate", "($self, name, bias=None, scale=None)");
  method<hub_configure_smoothing>(cls, "configure_smoothing", "($self, name, smoothing)");
  method<hub_fuse>(cls, "fuse", "($self, payloads)");
}

// ---------------------------------------------------------------- FusedFrame

nb::object frame_coordinates(nb::handle self, Args&) {
  nb::dict out = new_dict();
  for (const auto& [name, values] : frame_self(self).coordinates) out[nb::str(name.data(), name.size())] = float_list(values);
  return out;
}

nb::object frame_health(nb::handle self, Args&) {
  // make_instance below needs the health class to exist, and reading this property may be the
  // first use of it.
  channel_health_class();
  nb::dict out = new_dict();
  for (const auto& [name, health] : frame_self(self).health)
    out[nb::str(name.data(), name.size())] = make_instance<PyChannelHealth>(health);
  return out;
}

nb::object frame_timestamp(nb::handle self, Args&) { return float_object(frame_self(self).timestamp_seconds()); }

nb::object frame_norm(nb::handle self, Args& a) {
  const std::string channel = to_string(a[0], "channel");
  // An empty result from the core becomes None and not an exception, so a caller can tell a
  // missing norm from a norm of 0.0.
  const std::optional<float> n = frame_self(self).norm(channel);
  return n ? float_object(*n) : nb::none();
}

void init_frame(nb::handle cls) {
  property<frame_coordinates>(cls, "coordinates");
  method<frame_norm>(cls, "norm", "($self, channel)");
  property<frame_timestamp>(cls, "timestamp");
  property<frame_health>(cls, "health");
}

// ---------------------------------------------------------------- ChannelHealth

nb::object health_stale(nb::handle self, Args&) { return nb::bool_(health_self(self).stale); }
nb::object health_optional(nb::handle self, Args&) { return nb::bool_(health_self(self).optional); }

void init_health(nb::handle cls) {
  property<health_stale>(cls, "stale");
  property<health_optional>(cls, "optional");
}

}  // namespace

// ---------------------------------------------------------------- shared conversions

void raise_robotics_error(const robotics::RoboticsError& error) { throw_value_error(error.message()); }

// Accepts what sequence_or_throw accepts and narrows each number from double to float. The null
// name means that errors carry no argument name, which suits values nested in a payload.
std::vector<float> unnamed_f32_list(nb::handle value) {
  PyObject* raw = sequence_or_throw(value, nullptr);
  // Takes over the new reference, so raw stays valid until the function ends, also when a
  // conversion throws. For a list, raw is the caller's own list and not a copy.
  nb::object seq = nb::steal(raw);
  std::vector<float> out;
  out.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(raw)));
  // The length is read afresh and each item held: a conversion may change a list.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(raw); ++i) {
    nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(raw, i));
    const double v = PyFloat_AsDouble(item.ptr());
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid element. Just the pending
    // error tells them apart, so [-1.0] converts normally.
    if (v == -1.0 && PyErr_Occurred()) throw_pending();
    out.push_back(static_cast<float>(v));
  }
  return out;
}

robotics::Payload payload_dict(nb::handle value, const char* name) {
  if (!PyDict_Check(value.ptr()))
    throw_argument_error(name, "'" + py_type_name(value) + "' object cannot be converted to 'PyDict'");
  // A snapshot of the items: converting a value may run code that changes the dict.
  nb::object items = nb::steal(PyDict_Items(value.ptr()));
  if (!items.is_valid()) throw_pending();
  robotics::Payload out;
  out.reserve(static_cast<size_t>(PyList_GET_SIZE(items.ptr())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
    // Pair and key are borrowed from the items list, which keeps them alive even if the original
    // dict is emptied meanwhile.
    nb::handle key = PyTuple_GET_ITEM(pair, 0);
    if (!PyUnicode_Check(key.ptr()))
      throw_type_error("'" + py_type_name(key) + "' object cannot be converted to 'PyString'");
    Py_ssize_t size;
    // The buffer belongs to the key object and the call fails for text that has no UTF-8 form,
    // such as a lone surrogate. Passing the size keeps embedded zero characters.
    const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
    if (!text) throw_pending();
    out.insert_or_assign(std::string(text, static_cast<size_t>(size)), unnamed_f32_list(PyTuple_GET_ITEM(pair, 1)));
  }
  return out;
}

// Always throws, and callers such as step_argument depend on that when they dereference their
// pointer afterwards. An int passed as step reads "'int' object cannot be converted to
// 'RuntimeStep'".
void wrong_class(const char* name, nb::handle value, const char* cls) {
  throw_argument_error(name, "'" + py_type_name(value) + "' object cannot be converted to '" + cls + "'");
}

// The source map is unordered, so the order of keys in the dict carries no meaning and may differ
// between equal maps.
nb::object number_map_dict(const std::unordered_map<std::string, float>& map) {
  nb::dict out = new_dict();
  for (const auto& [name, value] : map) out[nb::str(name.data(), name.size())] = float_object(value);
  return out;
}

nb::handle sensor_fusion_hub_class() {
  return class_once<PySensorFusionHub>(kHubSpec, init_hub, init_slot<hub_init>(kHubSpec.text_signature));
}
nb::handle fused_frame_class() { return class_once<PyFusedFrame>(kFrameSpec, init_frame, no_constructor_slots()); }
nb::handle channel_health_class() {
  return class_once<PyChannelHealth>(kHealthSpec, init_health, no_constructor_slots());
}

nb::object wrap_fused_frame(robotics::FusedFrame frame) {
  fused_frame_class();
  return make_instance<PyFusedFrame>(std::move(frame));
}

// Returns a copy of the hub, made while the shared borrow is held, so later changes to either hub
// do not reach the other. An object of another class gives an empty optional and no error, which
// leaves the message to the caller.
std::optional<robotics::SensorFusionHub> sensor_hub_of(nb::handle value) {
  sensor_fusion_hub_class();
  PySensorFusionHub* h = instance_of<PySensorFusionHub>(value);
  if (!h) return std::nullopt;
  SharedBorrow borrow(h->borrow);
  return h->hub;
}

// Needs no borrow, unlike the hub, since a frame never changes once wrapped. The result is again a
// copy.
std::optional<robotics::FusedFrame> fused_frame_of(nb::handle value) {
  fused_frame_class();
  const PyFusedFrame* f = instance_of<PyFusedFrame>(value);
  if (!f) return std::nullopt;
  return f->frame;
}

void fusion_entries(Entries& out) {
  out.emplace_back("SensorFusionHub", nb::borrow(sensor_fusion_hub_class()));
  out.emplace_back("FusedFrame", nb::borrow(fused_frame_class()));
  out.emplace_back("ChannelHealth", nb::borrow(channel_health_class()));
}

}  // namespace qn::py::robotics_area
