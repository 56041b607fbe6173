// The frame every layer class of quenlith.nn is built on: one generic Python
// object around one layer value, and the operations that simply run one Module
// operation of that layer.
//
// A class is described by a traits struct:
//
//   struct LayerNormClass {
//     using Layer = nn::LayerNorm;
//     static constexpr const char* kName = "LayerNorm";  // class name
//     static constexpr unsigned kOps = layer::kAllOps;   // frame operations it has
//   };
//
// The full binding type name, "quenlith::nn::Py" + kName, is type_path<T>.
//
// and registered with register_class<Traits, Init>(module, "(name, features)",
// extra) where Init builds the layer and hands it to construct<Traits>, and
// `extra` adds the class's own getters and methods (through layer_of / the
// borrow guards below).
//
// Every operation: signature match (the frame's binder), owner-thread check
// (a foreign thread gets the panic exception "<type path> is unsendable, but
// sent to another thread"), the object's shared or exclusive borrow, argument
// conversion in signature order, the holder check ("<Name> was moved into a
// container and can no longer be used"), then the layer operation; its
// TensorError goes through throw_tensor_error. The interpreter lock is held
// throughout. An object released on a foreign thread leaks its layer and writes
// the unraisable report.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "nn/module/module.h"
#include "nn/layers/structural.h"
#include "python/frame/borrow.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/frame/thread_bound.h"
#include "python/nn/module/dispatch.h"
#include "python/tensor/object.h"

namespace qn::py::layer {

// Frame operation groups a class has.
enum Ops : unsigned {
  kPasses = 1u << 0,     // forward, __call__, backward
  kHypergrad = 1u << 1,  // attach_hypergrad with the topos keyword
  kSteps = 1u << 2,      // attach_realgrad, zero_accumulators, apply_step
  kStateDict = 1u << 3,  // state_dict
  kLoadState = 1u << 4,  // load_state_dict
  kAllOps = kPasses | kHypergrad | kSteps | kStateDict | kLoadState,
  // Parameter-free classes: state_dict() gives [] and load_state_dict(_state)
  // converts and discards its argument; neither looks at the holder.
  kEmptyState = 1u << 5,
};

// The owner-thread check with the panic exception.
void check_owner(const ThreadBound& owner, const char* type_path);
// ValueError "<class_name> was moved into a container and can no longer be used".
[[noreturn]] void throw_moved(const char* class_name);
// TypeError "argument '<name>': '<type>' object cannot be converted to '<class_name>'".
[[noreturn]] void throw_not_class(nb::handle value, const char* name, const char* class_name);

// The layer value of one object: present until take(), then empty for good.
template <class L>
class Holder {
 public:
  Holder(const char* type_path, L layer) : layer_(std::make_unique<L>(std::move(layer))), type_path_(type_path) {}
  // A layer of a class derived from L (a class holding one of several layers).
  Holder(const char* type_path, std::unique_ptr<L> layer) : layer_(std::move(layer)), type_path_(type_path) {}
  ~Holder() {
    if (!owner_.on_owner_thread()) {
      (void)layer_.release();
      report_foreign_drop(type_path_);
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  void check_thread() const { check_owner(owner_, type_path_); }
  BorrowFlag& borrow() { return borrow_; }
  L* layer() { return layer_.get(); }
  std::unique_ptr<L> take() { return std::move(layer_); }

 private:
  std::unique_ptr<L> layer_;
  const char* type_path_;
  ThreadBound owner_;
  BorrowFlag borrow_;
};

// What a class keeps beside its layer: T::Extra when the traits name one.
template <class T, class = void>
struct ExtraOf {
  struct type {};
};
template <class T>
struct ExtraOf<T, std::void_t<typename T::Extra>> {
  using type = typename T::Extra;
};

// "quenlith::nn::Py" + T::kName, built at compile time.
template <class T>
struct TypePath {
  static constexpr std::string_view kPrefix = "quenlith::nn::Py";
  static constexpr std::size_t kNameLength = std::char_traits<char>::length(T::kName);
  static constexpr std::array<char, kPrefix.size() + kNameLength + 1> kText = [] {
    std::array<char, kPrefix.size() + kNameLength + 1> text{};
    std::copy(kPrefix.begin(), kPrefix.end(), text.begin());
    std::copy(T::kName, T::kName + kNameLength, text.begin() + kPrefix.size());
    return text;
  }();
};
template <class T>
inline constexpr const char* type_path = TypePath<T>::kText.data();

// The Python object of class T.
template <class T>
struct Object {
  using Extra = typename ExtraOf<T>::type;
  template <class L>
  explicit Object(L layer, Extra e = {}) : holder(type_path<T>, std::move(layer)), extra(std::move(e)) {}
  Holder<typename T::Layer> holder;
  Extra extra;  // fixed at construction; answers also after the layer was taken
};

// The receiver of a method, thread-checked.
template <class T>
Object<T>& self_of(nb::handle self) {
  Object<T>& obj = instance_or_throw<Object<T>>(self, T::kName);
  obj.holder.check_thread();
  return obj;
}

// The held layer, or the "was moved" ValueError.
template <class T>
typename T::Layer& layer_of(Object<T>& obj) {
  typename T::Layer* layer = obj.holder.layer();
  if (!layer) throw_moved(T::kName);
  return *layer;
}

// Fills the allocated instance `self` with a new object holding `layer`.
template <class T, class L, class... Extra>
void construct(nb::handle self, L layer, Extra&&... extra) {
  construct_in_place<Object<T>>(self, std::move(layer), std::forward<Extra>(extra)...);
}

// Guards of an object's layer: thread check, borrow, holder check; the borrow
// lasts as long as the guard.
template <class T>
struct Read {
  explicit Read(Object<T>& obj) : borrow(obj.holder.borrow()), layer(layer_of(obj)) {}
  SharedBorrow borrow;
  const typename T::Layer& layer;
};
template <class T>
struct Write {
  explicit Write(Object<T>& obj) : borrow(obj.holder.borrow()), layer(layer_of(obj)) {}
  ExclusiveBorrow borrow;
  typename T::Layer& layer;
};

// Property getters that read one value of the held layer under the shared
// borrow: F is the layer's member function returning a float, a size or a bool.
template <class T, auto F>
nb::object get_float(nb::handle self, Args&) {
  Read<T> r(self_of<T>(self));
  return float_object((r.layer.*F)());
}
template <class T, auto F>
nb::object get_size(nb::handle self, Args&) {
  Read<T> r(self_of<T>(self));
  return uint_object((r.layer.*F)());
}
template <class T, auto F>
nb::object get_bool(nb::handle self, Args&) {
  Read<T> r(self_of<T>(self));
  return nb::bool_((r.layer.*F)());
}

// Accessors for containers, the module-state functions and the trainer
// dispatch. `obj` must be an object of class T (else the argument TypeError
// under `name`); the thread is checked and the object borrowed (exclusively
// for take_inner and inner_mut). take_inner empties the holder for good.
// An object of class T made without its constructor raises "<Name> instance
// is not initialised".
template <class T>
Object<T>& object_arg(nb::handle obj, const char* name) {
  Object<T>* p = instance_of<Object<T>>(obj);
  if (!p) {
    nb::handle type = nb::type<Object<T>>();
    if (type.is_valid() && PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr())))
      throw_not_initialised(T::kName);
    throw_not_class(obj, name, T::kName);
  }
  p->holder.check_thread();
  return *p;
}
template <class T>
std::unique_ptr<typename T::Layer> take_inner(nb::handle obj, const char* name) {
  Object<T>& o = object_arg<T>(obj, name);
  ExclusiveBorrow borrow(o.holder.borrow());
  (void)layer_of(o);
  return o.holder.take();
}
template <class T>
Read<T> inner(nb::handle obj, const char* name) {
  return Read<T>(object_arg<T>(obj, name));
}
template <class T>
Write<T> inner_mut(nb::handle obj, const char* name) {
  return Write<T>(object_arg<T>(obj, name));
}

// Non-template parts of the operations (layer.cpp).
// The optional topos keyword: absent or None gives nullopt.
std::optional<pure::OpenCartesianTopos> topos_keyword(const Args& args, size_t i);
// The state argument: a sequence (not a str, not a mapping) of (str, Tensor)
// 2-tuples gathered into a map, later names replacing earlier ones.
nn::StateDict state_list_arg(nb::handle value, const char* name);
// The layer's state as a list of (name, Tensor) tuples sorted by name bytes.
nb::object state_list(const nn::StateDict& state);

// The frame operations over the Module interface of T::Layer.
template <class T>
nb::object pass_forward(nb::handle self, Args& a) {
  Object<T>& obj = self_of<T>(self);
  SharedBorrow borrow(obj.holder.borrow());
  ReadTensor input(a[0], a.name(0));
  return wrap_tensor(layer_of(obj).forward(input.tensor));
}
// __call__ needs its own function (each function carries one signature).
template <class T>
nb::object pass_call(nb::handle self, Args& a) {
  return pass_forward<T>(self, a);
}
template <class T>
nb::object pass_backward(nb::handle self, Args& a) {
  Object<T>& obj = self_of<T>(self);
  ExclusiveBorrow borrow(obj.holder.borrow());
  ReadTensor input(a[0], "input");
  ReadTensor grad(a[1], "grad_output");
  return wrap_tensor(layer_of(obj).backward(input.tensor, grad.tensor));
}
template <class T>
nb::object attach_hypergrad(nb::handle self, Args& a) {
  Object<T>& obj = self_of<T>(self);
  ExclusiveBorrow borrow(obj.holder.borrow());
  const float curvature = to_f32(a[0], "curvature");
  const float learning_rate = to_f32(a[1], "learning_rate");
  const std::optional<pure::OpenCartesianTopos> topos = topos_keyword(a, 2);
  auto& layer = layer_of(obj);
  if (topos) unwrap(layer.attach_hypergrad_with_topos(curvature, learning_rate, *topos));
  else unwrap(layer.attach_hypergrad(curvature, learning_rate));
  return nb::none();
}
template <class T>
nb::object attach_realgrad(nb::handle self, Args& a) {
  Object<T>& obj = self_of<T>(self);
  ExclusiveBorrow borrow(obj.holder.borrow());
  const float learning_rate = to_f32(a[0], "learning_rate");
  unwrap(layer_of(obj).attach_realgrad(learning_rate));
  return nb::none();
}
template <class T>
nb::object zero_accumulators(nb::handle self, Args&) {
  Object<T>& obj = self_of<T>(self);
  ExclusiveBorrow borrow(obj.holder.borrow());
  unwrap(layer_of(obj).zero_accumulators());
  return nb::none();
}
template <class T>
nb::object apply_step(nb::handle self, Args& a) {
  Object<T>& obj = self_of<T>(self);
  ExclusiveBorrow borrow(obj.holder.borrow());
  const float fallback_lr = to_f32(a[0], "fallback_lr");
  unwrap(layer_of(obj).apply_step(fallback_lr));
  return nb::none();
}
template <class T>
nb::object state_dict(nb::handle self, Args&) {
  Object<T>& obj = self_of<T>(self);
  SharedBorrow borrow(obj.holder.borrow());
  return state_list(unwrap(layer_of(obj).state_dict()));
}
template <class T>
nb::object load_state_dict(nb::handle self, Args& a) {
  Object<T>& obj = self_of<T>(self);
  ExclusiveBorrow borrow(obj.holder.borrow());
  const nn::StateDict state = state_list_arg(a[0], "state");
  unwrap(layer_of(obj).load_state_dict(state));
  return nb::none();
}

// infuse_text($self, text): the layer's Module text infusion (a layer that
// takes no text keeps the default, which changes nothing).
template <class T>
nb::object infuse_text(nb::handle self, Args& a) {
  Object<T>& obj = self_of<T>(self);
  ExclusiveBorrow borrow(obj.holder.borrow());
  const std::string text = to_string(a[0], "text");
  unwrap(layer_of(obj).infuse_text(text));
  return nb::none();
}
template <class T>
nb::object empty_state_dict(nb::handle self, Args&) {
  Object<T>& obj = self_of<T>(self);
  SharedBorrow borrow(obj.holder.borrow());
  return state_list(nn::StateDict{});
}
template <class T>
nb::object discard_state(nb::handle self, Args& a) {
  Object<T>& obj = self_of<T>(self);
  ExclusiveBorrow borrow(obj.holder.borrow());
  (void)state_list_arg(a[0], "_state");
  return nb::none();
}

// Adds the frame operations T::kOps names to the class object.
template <class T>
void add_frame_methods(nb::handle cls) {
  if constexpr ((T::kOps & kPasses) != 0) {
    method<pass_forward<T>>(cls, "forward", "($self, input)");
    method<pass_call<T>>(cls, "__call__", "($self, x)");
    method<pass_backward<T>>(cls, "backward", "($self, input, grad_output)");
  }
  if constexpr ((T::kOps & kHypergrad) != 0)
    method<attach_hypergrad<T>>(cls, "attach_hypergrad", "($self, curvature, learning_rate, *, topos=None)");
  if constexpr ((T::kOps & kSteps) != 0) {
    method<attach_realgrad<T>>(cls, "attach_realgrad", "($self, learning_rate)");
    method<zero_accumulators<T>>(cls, "zero_accumulators", "($self)");
    method<apply_step<T>>(cls, "apply_step", "($self, fallback_lr)");
  }
  if constexpr ((T::kOps & kStateDict) != 0) method<state_dict<T>>(cls, "state_dict", "($self)");
  if constexpr ((T::kOps & kLoadState) != 0) method<load_state_dict<T>>(cls, "load_state_dict", "($self, state)");
  if constexpr ((T::kOps & kEmptyState) != 0) {
    method<empty_state_dict<T>>(cls, "state_dict", "($self)");
    method<discard_state<T>>(cls, "load_state_dict", "($self, _state)");
  }
}

// The module dispatch's access to the layer of an object of class T.
template <class T>
void reach_layer(nb::handle obj, ModuleBorrow kind, const ModuleOp& op) {
  Object<T>& o = object_arg<T>(obj, "module");
  ArgumentBorrow borrow(o.holder.borrow(), kind);
  op(layer_of(o));
}

// Creates class T once (constructor Init with text signature `sig`, the frame
// operations, then `extra` for the class's own members), adds it to `module`
// and enters it in the registry of module classes.
template <class T, auto Init, class Extra>
void register_class(nb::handle module, const char* sig, Extra&& extra) {
  static const ClassSpec spec{T::kName, "quenlith.nn", sig};
  nb::handle cls = class_once<Object<T>>(
      spec,
      [&](nb::handle c) {
        add_frame_methods<T>(c);
        extra(c);
      },
      init_slot<Init>(sig));
  add(module, T::kName, cls);
  if constexpr (std::is_base_of_v<nn::Module, typename T::Layer>)
    register_module_class(T::kName, reinterpret_cast<PyTypeObject*>(cls.ptr()), &reach_layer<T>);
}
template <class T, auto Init>
void register_class(nb::handle module, const char* sig) {
  register_class<T, Init>(module, sig, [](nb::handle) {});
}

}  // namespace qn::py::layer

namespace qn::py {

// The constructor forms of a layer with a name and two sizes, from a call bound
// to "(*args, **kwargs)": (first, second, *, name=...), (name, first, second)
// with a str name first, or (first, second, name). Errors are TypeErrors named
// after the class; a value that does not convert raises its conversion error
// without an argument prefix (a negative size: the interpreter's OverflowError).
struct TwoDimArgs {
  std::string name;
  uint64_t first = 0;
  uint64_t second = 0;
};
TwoDimArgs parse_two_dim_constructor(const Args& args, const char* class_name, const char* default_name,
                                     const char* first_name, const char* second_name);

// Layout and direction texts after ASCII case folding (nothing trimmed); an
// unknown text raises ValueError "unsupported layout '<NCHW-folded>', expected
// 'NCHW' or 'NHWC'" / "unknown direction '<folded>', expected 'to_canonical'
// or 'from_canonical'".
nn::FeatureLayout parse_feature_layout(const std::string& text);
// ASCII letters upper- or lower-cased, everything else kept.
std::string ascii_case(std::string text, bool upper);
nn::ReorderDirection parse_reorder_direction(const std::string& text);

// Identity and every layer class of the nn submodule.
void register_layer_classes(nb::handle nn);
// The Sequential container (sequential.cpp).
void register_sequential_class(nb::handle nn);
// The classes of each theme (norm.cpp, sequence.cpp, zspace.cpp, activation.cpp, tables.cpp, reorder.cpp, volume.cpp).
void register_norm_classes(nb::handle nn);
void register_sequence_classes(nb::handle nn);
void register_zspace_classes(nb::handle nn);
void register_activation_classes(nb::handle nn);
void register_table_classes(nb::handle nn);
void register_layout_classes(nb::handle nn);
void register_volume_classes(nb::handle nn);
// ZConv and the shape and reordering functions (conv.cpp).
void register_conv_entries(nb::handle nn);
// Linear; Relu and Gelu; Dropout (linear.cpp).
void register_linear_class(nb::handle nn);
void register_activation_layer_classes(nb::handle nn);
void register_dropout_class(nb::handle nn);
}  // namespace qn::py
