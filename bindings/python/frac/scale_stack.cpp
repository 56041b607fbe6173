// The scale_stack submodule: ScaleStack objects built from scalar fields or
// from embedding sequences, with their persistence measures. Core errors are
// ValueError with their text; the interpreter lock is held throughout.
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "python/areas.h"
#include "frac/ndarray.h"
#include "frac/scale_stack.h"
#include "python/frac/convert.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"

namespace qn::py {
namespace {

using frac::ScaleStack;

// The one class without a module path: it reports "builtins".
const ClassSpec kScaleStackSpec{"ScaleStack", "", nullptr};

// Plain values, read-only after construction: safe to share between threads.
struct PyScaleStack {
  // The stack is taken by value and moved in, so wrap_stack can hand over a finished result
  // without keeping a second one.
  explicit PyScaleStack(ScaleStack s) : stack(std::move(s)) {}
  ScaleStack stack;
};

// Every slot, property and method of the class reaches its C++ value through here, so an object
// that holds no PyScaleStack raises TypeError instead of being dereferenced. The reference points
// into the Python object and must not be kept beyond the call that received the handle.
const ScaleStack& stack_self(nb::handle self) {
  if (auto* p = instance_of<PyScaleStack>(self)) return p->stack;
  throw_type_error("ScaleStack instance is not initialised");
}

// The metric is read only when the kind is not Scalar. Any metric other than Cosine falls through
// to the euclidean label, so a new enum value needs its own branch here. The repr and the mode
// property share this text.
std::string mode_label(const frac::ScaleStackMode& mode) {
  if (mode.kind == frac::ScaleStackMode::Kind::Scalar) return "scalar";
  return mode.metric == frac::SemanticMetric::Cosine ? "semantic::cosine" : "semantic::euclidean";
}

// An absent measure becomes None, which keeps "no result" apart from a real 0.0.
nb::object optional_float(const std::optional<double>& v) { return v ? nb::object(nb::float_(*v)) : nb::none(); }

// The interpreter calls this slot directly, so a C++ exception must not leave it; the lookup and
// the formatting therefore both run inside text_slot_call. A scalar stack with 4 samples reads
// ScaleStack(mode=scalar, samples=4).
PyObject* stack_repr(PyObject* self) {
  return text_slot_call([&] {
    const ScaleStack& s = stack_self(self);
    return "ScaleStack(mode=" + mode_label(s.mode()) + ", samples=" + std::to_string(s.samples().size()) + ")";
  });
}

// Both factory functions end here. The error test has to come before the dereference, because
// reading the value of an expected that holds an error is undefined. The class is not created on
// demand: register_scale_stack_module has done that before Python can reach a factory.
nb::object wrap_stack(std::expected<ScaleStack, frac::ScaleStackError>&& r) {
  if (!r) throw_value_error(r.error().message());
  return make_instance<PyScaleStack>(std::move(*r));
}

nb::object stack_moment(nb::handle self, Args& a) {
  const ScaleStack& s = stack_self(self);
  const int64_t order = to_i64(a[0], "order");
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  // The order is read as 64 bits and checked before it is narrowed. 2147483648 fits int64_t but
  // would wrap to -2147483648 in the cast, so it raises OverflowError here. Both limits are
  // accepted, and negative orders go on to moment().
  if (order < lo || order > hi) throw_overflow_error("out of range integral type conversion attempted");
  return nb::float_(s.moment(static_cast<int32_t>(order)));
}

// The accessors are captureless lambdas passed as template arguments, so they can carry no state
// and have to find their stack through self on each call.
void init_stack_class(nb::handle cls) {
  property<[](nb::handle self, Args&) -> nb::object { return nb::float_(stack_self(self).threshold()); }>(
      cls, "threshold");
  property<[](nb::handle self, Args&) -> nb::object { return nb::str(mode_label(stack_self(self).mode()).c_str()); }>(
      cls, "mode");
  property<[](nb::handle self, Args&) -> nb::object {
    const auto& samples = stack_self(self).samples();
    // The list starts with null slots that the loop fills. If building a tuple throws halfway, the
    // nb::object frees the list, and Python accepts the slots still null at that point. Each read
    // builds a new list, so changing it in Python does not touch the stack.
    nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(samples.size())));
    if (!list.is_valid()) throw_pending();
    for (size_t i = 0; i < samples.size(); ++i) {
      nb::object t = nb::make_tuple(nb::float_(samples[i].scale), nb::float_(samples[i].value));
      // PyList_SET_ITEM takes over the reference without adding one, hence release(); leaving the
      // tuple owned as well would drop its count twice.
      PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), t.release().ptr());
    }
    return list;
  }>(cls, "samples");
  method<[](nb::handle self, Args&) -> nb::object {
    // The steps are held in a local for the whole loop, and each becomes a (previous_scale, scale,
    // rise) tuple in the order the core returns them.
    const auto steps = stack_self(self).persistence();
    nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(steps.size())));
    if (!list.is_valid()) throw_pending();
    for (size_t i = 0; i < steps.size(); ++i) {
      nb::object t = nb::make_tuple(nb::float_(steps[i].previous_scale), nb::float_(steps[i].scale),
                                    nb::float_(steps[i].rise));
      PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), t.release().ptr());
    }
    return list;
  }>(cls, "persistence", "($self)");
  method<[](nb::handle self, Args&) -> nb::object { return optional_float(stack_self(self).interface_density()); }>(
      cls, "interface_density", "($self)");
  method<stack_moment>(cls, "moment", "($self, order)");
  method<[](nb::handle self, Args& a) -> nb::object {
    const ScaleStack& s = stack_self(self);
    const double ambient_dim = to_f64(a[0], "ambient_dim");
    const size_t window = to_usize(a[1], "window");
    return optional_float(s.boundary_dimension(ambient_dim, window));
  }>(cls, "boundary_dimension", "($self, ambient_dim, window)");
  method<[](nb::handle self, Args& a) -> nb::object {
    const ScaleStack& s = stack_self(self);
    return optional_float(s.coherence_break_scale(to_f64(a[0], "level")));
  }>(cls, "coherence_break_scale", "($self, level)");
  method<[](nb::handle self, Args& a) -> nb::object {
    const ScaleStack& s = stack_self(self);
    const auto levels = fracconv::to_f64_list(a[0], "levels");
    // The list is sized from the profile, not from the levels argument, so the loop bound and the
    // slots agree whatever length the core returns. An entry without a value stays in place as
    // None, which keeps the positions of the others.
    const auto profile = s.coherence_profile(levels);
    nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(profile.size())));
    if (!list.is_valid()) throw_pending();
    for (size_t i = 0; i < profile.size(); ++i)
      PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), optional_float(profile[i]).release().ptr());
    return list;
  }>(cls, "coherence_profile", "($self, levels)");
}

nb::handle scale_stack_class() {
  // The table is static because it is handed to class_once by address, and the zero entry marks
  // its end. With no_constructor_init as the init slot, instances come from the two factory
  // functions through wrap_stack.
  static const PyType_Slot slots[] = {
      {Py_tp_init, reinterpret_cast<void*>(&no_constructor_init)},
      {Py_tp_repr, reinterpret_cast<void*>(&stack_repr)},
      {0, nullptr},
  };
  return class_once<PyScaleStack>(kScaleStackSpec, init_stack_class, slots);
}

nb::object scalar_scale_stack(nb::handle, Args& a) {
  std::vector<float> field = fracconv::to_real_list(a[0], "field");
  std::vector<size_t> shape;
  for (auto& item : fracconv::sequence_items(a[1], "shape")) shape.push_back(to_usize(item, "shape"));
  const std::vector<double> scales = fracconv::to_f64_list(a[2], "scales");
  const float threshold = to_f32(a[3], "threshold");
  // Both vectors are moved from here and must not be read afterwards. The field arrives flat, so a
  // shape of (2, 3) calls for 6 values, and a mismatch surfaces as the ValueError below.
  auto array = frac::NdArray::from_shape_vec(std::move(shape), std::move(field));
  if (!array) throw_value_error("field shape does not match provided dimensions");
  return wrap_stack(ScaleStack::from_scalar_field(std::move(*array), scales, threshold));
}

nb::object semantic_scale_stack(nb::handle, Args& a) {
  std::vector<std::vector<float>> embeddings;
  for (auto& row : fracconv::sequence_items(a[0], "embeddings"))
    embeddings.push_back(fracconv::to_real_list(row, "embeddings"));
  const std::vector<double> scales = fracconv::to_f64_list(a[1], "scales");
  const float threshold = to_f32(a[2], "threshold");
  // The default is spelled here and again in the signature given at registration; the two must be
  // changed together.
  const std::string metric_text = a.given(3) ? to_string(a[3], "metric") : std::string("euclidean");
  // Lowering makes "Cosine" and "COSINE" equal to "cosine". The error text below therefore quotes
  // the lowered name, so "L1" is reported as 'l1'.
  const std::string metric_name = fracconv::ascii_lower(metric_text);
  // Left unset on purpose of the chain below: each branch either assigns it or throws, so it has a
  // value wherever it is used.
  frac::SemanticMetric metric;
  if (metric_name == "euclidean") metric = frac::SemanticMetric::Euclidean;
  else if (metric_name == "cosine") metric = frac::SemanticMetric::Cosine;
  else throw_value_error("unknown semantic metric '" + metric_name + "', expected 'euclidean' or 'cosine'");

  // front() on an empty vector is undefined, so no rows means width 0 and an array of shape {0, 0}
  // is passed on to the core.
  const size_t d = embeddings.empty() ? 0 : embeddings.front().size();
  std::vector<float> flat;
  flat.reserve(embeddings.size() * d);
  for (const auto& row : embeddings) {
    // The first row fixes the width. The total count alone would not catch ragged input: rows of
    // 2, 3 and 1 values add up to 6, the same as three rows of 2, and would be cut at the wrong
    // places.
    if (row.size() != d) throw_value_error("embeddings must share the same feature dimension");
    flat.insert(flat.end(), row.begin(), row.end());
  }
  auto array = frac::NdArray::from_shape_vec({embeddings.size(), d}, std::move(flat));
  if (!array) throw_value_error("field shape does not match provided dimensions");
  return wrap_stack(ScaleStack::from_semantic_field(std::move(*array), scales, 1, metric, threshold));
}

}  // namespace

void register_scale_stack_module(nb::handle m) {
  nb::object sub = new_module("scale_stack");
  // The class and both functions are created once and added to the submodule and to the parent, so
  // both paths give the same Python objects.
  nb::handle cls = scale_stack_class();
  add(sub, "ScaleStack", cls);
  nb::object scalar_fn = function<scalar_scale_stack>("scalar_scale_stack", "(field, shape, scales, threshold)",
                                                      nullptr, sub);
  add(sub, "scalar_scale_stack", scalar_fn);
  nb::object semantic_fn = function<semantic_scale_stack>(
      "semantic_scale_stack", "(embeddings, scales, threshold, metric=\"euclidean\")", nullptr, sub);
  add(sub, "semantic_scale_stack", semantic_fn);
  nb::object all = nb::steal(PyList_New(0));
  if (!all.is_valid()) throw_pending();
  // PyList_Append takes its own reference, unlike PyList_SET_ITEM, so the temporary string may be
  // released at the end of the statement.
  for (const char* name : {"ScaleStack", "scalar_scale_stack", "semantic_scale_stack"})
    if (PyList_Append(all.ptr(), nb::str(name).ptr()) != 0) throw_pending();
  set(sub, "__all__", all);
  set(sub, "__doc__", nb::str("Scale persistence helpers"));

  add_submodule(m, sub);
  add(m, "ScaleStack", cls);
  add(m, "scalar_scale_stack", scalar_fn);
  add(m, "semantic_scale_stack", semantic_fn);
}

}  // namespace qn::py
