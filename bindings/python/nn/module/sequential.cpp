// The Sequential class of quenlith.nn: a native container that layer objects
// are moved into, run and trained as one module.
//
// add() tests its argument against the rows of one table, in the table's
// order; the first class the object is an instance of decides. A row names its
// class, finds its class object, optionally checks the object's layout and
// takes the layer out (or, for the stateless classes, makes a new one). The
// TypeError for an object that no row accepts lists the rows' names, so the
// list and the table are one.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "nn/module/sequential.h"
#include "python/nn/module/classes.h"
#include "python/nn/module/layer.h"

namespace qn::py {

namespace {

constexpr const char* kTypePath = "quenlith::nn::PySequential";
const ClassSpec kSpec{"Sequential", "quenlith.nn", "()"};

// ---- the add table -----------------------------------------------------------

using TakeFn = std::unique_ptr<nn::Module> (*)(nb::handle layer);

struct AddRow {
  const char* name;
  PyTypeObject* (*type)();          // the class object; null before its registration
  void (*check_layout)(nb::handle);  // null: the class has no layout rule
  TakeFn take;
};

template <class T>
PyTypeObject* class_type() {
  return reinterpret_cast<PyTypeObject*>(nb::type<layer::Object<T>>().ptr());
}

// The layer slot emptied; the moved ValueError when it already was.
template <class T>
std::unique_ptr<nn::Module> take_layer(nb::handle obj) {
  return layer::take_inner<T>(obj, "layer");
}

// Stateless classes: the object is only read, and each add appends a new layer.
template <class T>
std::unique_ptr<nn::Module> new_layer(nb::handle obj) {
  layer::Object<T>& o = layer::object_arg<T>(obj, "layer");
  SharedBorrow borrow(o.holder.borrow());
  return std::make_unique<typename T::Layer>();
}

std::unique_ptr<nn::Module> new_identity(nb::handle obj) { return new_identity_layer(obj, "layer"); }

// Under an exclusive borrow: the object's layout must be T::kContainerLayout.
template <class T>
void check_layout(nb::handle obj) {
  layer::Object<T>& o = layer::object_arg<T>(obj, "layer");
  ExclusiveBorrow borrow(o.holder.borrow());
  if (std::strcmp(T::layout_text(o.extra), T::kContainerLayout) != 0)
    throw_value_error(std::string("Sequential.add only supports ") + T::kName + " with layout='" +
                      T::kContainerLayout + "'");
}

template <class T>
constexpr AddRow moved_in() {
  return {T::kName, &class_type<T>, nullptr, &take_layer<T>};
}
template <class T>
constexpr AddRow moved_in_with_layout() {
  return {T::kName, &class_type<T>, &check_layout<T>, &take_layer<T>};
}
template <class T>
constexpr AddRow made_anew() {
  return {T::kName, &class_type<T>, nullptr, &new_layer<T>};
}

constexpr AddRow kAddRows[] = {
    moved_in<LinearClass>(),
    moved_in<LoraLinearClass>(),
    moved_in<EmbeddingClass>(),
    moved_in<FeatureReorder2dClass>(),
    moved_in<VellixRnnClass>(),
    moved_in<WaveGateClass>(),
    moved_in<WaveRnnClass>(),
    moved_in<ZSpaceMixerClass>(),
    moved_in<ZSpaceProjectorClass>(),
    moved_in<ZSpaceSoftmaxClass>(),
    moved_in<ZSpaceCoherenceScanClass>(),
    moved_in<ZSpaceCoherenceWaveBlockClass>(),
    made_anew<ReluClass>(),
    made_anew<GeluClass>(),
    {"Identity", &identity_type, nullptr, &new_identity},
    moved_in<LayerNormClass>(),
    moved_in<ZSpaceLayerNormClass>(),
    moved_in<BatchNorm1dClass>(),
    moved_in<ZSpaceBatchNorm1dClass>(),
    moved_in<NonLinerClass>(),
    moved_in<ScalerClass>(),
    moved_in<DropoutClass>(),
    moved_in_with_layout<Pool2dClass>(),
    moved_in_with_layout<ZPoolingClass>(),
    moved_in_with_layout<ZConvClass>(),
    moved_in_with_layout<ZConv6DAClass>(),
};
static_assert(std::size(kAddRows) == 26);

[[noreturn]] void throw_unsupported_layer() {
  std::string text = "Sequential.add expects a quenlith.nn layer (supported: ";
  for (size_t i = 0; i < std::size(kAddRows); ++i) {
    if (i > 0) text += ", ";
    text += kAddRows[i].name;
  }
  throw_type_error(text + ")");
}

// The layer of `obj` as the table's first matching row yields it.
std::unique_ptr<nn::Module> layer_for_container(nb::handle obj) {
  for (const AddRow& row : kAddRows) {
    PyTypeObject* type = row.type();
    if (!type || !PyObject_TypeCheck(obj.ptr(), type)) continue;
    if (row.check_layout) row.check_layout(obj);
    return row.take(obj);
  }
  throw_unsupported_layer();
}

// ---- the object --------------------------------------------------------------

struct Container {
  nn::Sequential native;
};

struct PySequential {
  ThreadOwned<Container> container{kTypePath};
  BorrowFlag borrow;
};

// Runs body(container) after the thread check under the object's shared
// (Exclusive false) or exclusive borrow.
template <bool Exclusive, class Body>
nb::object with_container(nb::handle self, Body&& body) {
  PySequential& obj = instance_or_throw<PySequential>(self, "Sequential");
  Container& c = obj.container.get(panic_exception_type());
  if constexpr (Exclusive) {
    ExclusiveBorrow borrow(obj.borrow);
    return body(c);
  } else {
    SharedBorrow borrow(obj.borrow);
    return body(c);
  }
}

nb::object init(nb::handle self, Args&) {
  construct_in_place<PySequential>(self);
  return nb::none();
}

nb::object add_layer(nb::handle self, Args& a) {
  return with_container<true>(self, [&](Container& c) {
    // The room is made before the layer leaves its object: a failed
    // allocation then leaves both as they were.
    c.native.reserve_one();
    c.native.push(layer_for_container(a[0]));
    return nb::none();
  });
}

nb::object forward(nb::handle self, Args& a) {
  return with_container<false>(self, [&](Container& c) {
    ReadTensor input(a[0], a.name(0));
    return wrap_tensor(unwrap(c.native.forward(input.tensor)));
  });
}
nb::object call(nb::handle self, Args& a) { return forward(self, a); }

nb::object backward(nb::handle self, Args& a) {
  return with_container<true>(self, [&](Container& c) {
    ReadTensor input(a[0], "input");
    ReadTensor grad(a[1], "grad_output");
    return wrap_tensor(unwrap(c.native.backward(input.tensor, grad.tensor)));
  });
}

nb::object attach_hypergrad(nb::handle self, Args& a) {
  return with_container<true>(self, [&](Container& c) {
    const float curvature = to_f32(a[0], "curvature");
    const float learning_rate = to_f32(a[1], "learning_rate");
    const std::optional<pure::OpenCartesianTopos> topos = layer::topos_keyword(a, 2);
    if (topos) unwrap(c.native.attach_hypergrad_with_topos(curvature, learning_rate, *topos));
    else unwrap(c.native.attach_hypergrad(curvature, learning_rate));
    return nb::none();
  });
}

nb::object attach_realgrad(nb::handle self, Args& a) {
  return with_container<true>(self, [&](Container& c) {
    unwrap(c.native.attach_realgrad(to_f32(a[0], "learning_rate")));
    return nb::none();
  });
}

nb::object zero_accumulators(nb::handle self, Args&) {
  return with_container<true>(self, [](Container& c) {
    unwrap(c.native.zero_accumulators());
    return nb::none();
  });
}

nb::object apply_step(nb::handle self, Args& a) {
  return with_container<true>(self, [&](Container& c) {
    unwrap(c.native.apply_step(to_f32(a[0], "fallback_lr")));
    return nb::none();
  });
}

nb::object infuse_text(nb::handle self, Args& a) {
  return with_container<true>(self, [&](Container& c) {
    const std::string text = to_string(a[0], "text");
    unwrap(c.native.infuse_text(text));
    return nb::none();
  });
}

// The container records the flag before the layers switch: a failing layer
// leaves it, and the layers before that one, in the new mode. The trainer's
// evaluation pass switches it the same way.
void set_mode(Container& c, bool training) { unwrap(c.native.set_training(training)); }
nb::object set_training(nb::handle self, Args& a) {
  return with_container<true>(self, [&](Container& c) {
    set_mode(c, to_bool(a[0], "training"));
    return nb::none();
  });
}
nb::object switch_mode(nb::handle self, bool training) {
  return with_container<true>(self, [&](Container& c) {
    set_mode(c, training);
    return nb::none();
  });
}
nb::object train(nb::handle self, Args&) { return switch_mode(self, true); }
nb::object eval(nb::handle self, Args&) { return switch_mode(self, false); }

nb::object training(nb::handle self, Args&) {
  return with_container<false>(self, [](Container& c) { return nb::bool_(c.native.training()); });
}

nb::object state_dict(nb::handle self, Args&) {
  return with_container<false>(self, [](Container& c) { return layer::state_list(unwrap(c.native.state_dict())); });
}

nb::object load_state_dict(nb::handle self, Args& a) {
  return with_container<true>(self, [&](Container& c) {
    const nn::StateDict state = layer::state_list_arg(a[0], "state");
    unwrap(c.native.load_state_dict(state));
    return nb::none();
  });
}

nb::object len(nb::handle self, Args&) {
  return with_container<false>(self, [](Container& c) { return uint_object(c.native.len()); });
}

nb::object is_empty(nb::handle self, Args&) {
  return with_container<false>(self, [](Container& c) { return nb::bool_(c.native.is_empty()); });
}

Py_ssize_t length_slot(PyObject* self) {
  return length_slot_call([&] {
    size_t n = 0;
    with_container<false>(self, [&](Container& c) {
      n = c.native.len();
      return nb::none();
    });
    return n;
  });
}

void init_class(nb::handle cls) {
  method<add_layer>(cls, "add", "($self, layer)");
  method<forward>(cls, "forward", "($self, input)");
  method<call>(cls, "__call__", "($self, x)");
  method<backward>(cls, "backward", "($self, input, grad_output)");
  method<attach_hypergrad>(cls, "attach_hypergrad", "($self, curvature, learning_rate, *, topos=None)");
  method<attach_realgrad>(cls, "attach_realgrad", "($self, learning_rate)");
  method<zero_accumulators>(cls, "zero_accumulators", "($self)");
  method<apply_step>(cls, "apply_step", "($self, fallback_lr)");
  method<infuse_text>(cls, "infuse_text", "($self, text)");
  method<set_training>(cls, "set_training", "($self, training)");
  method<train>(cls, "train", "($self)");
  method<eval>(cls, "eval", "($self)");
  property<training>(cls, "training");
  method<state_dict>(cls, "state_dict", "($self)");
  method<load_state_dict>(cls, "load_state_dict", "($self, state)");
  method<len>(cls, "len", "($self)");
  method<is_empty>(cls, "is_empty", "($self)");
}

// The dispatch reaches the container itself; it is never emptied.
void reach_container(nb::handle obj, ModuleBorrow kind, const ModuleOp& op) {
  PySequential& p = instance_or_throw<PySequential>(obj, "Sequential");
  Container& c = p.container.get(panic_exception_type());
  ArgumentBorrow borrow(p.borrow, kind);
  op(c.native);
}

}  // namespace

void register_sequential_class(nb::handle nn) {
  init_slot<init>("()");
  static const PyType_Slot slots[] = {{Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<init>)},
                                      {Py_mp_length, reinterpret_cast<void*>(&length_slot)},
                                      {0, nullptr}};
  nb::handle cls = class_once<PySequential>(kSpec, init_class, slots);
  add(nn, "Sequential", cls);
  register_module_class("Sequential", reinterpret_cast<PyTypeObject*>(cls.ptr()), &reach_container);
}

}  // namespace qn::py
