// The non-template parts of the layer frame, the Identity class and the
// registration of the layer classes.
#include "python/nn/module/layer.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "python/nn/module/classes.h"
#include "python/pure/objects.h"

namespace qn::py::layer {

void check_owner(const ThreadBound& owner, const char* type_path) { owner.check(type_path, panic_exception_type()); }

void throw_moved(const char* class_name) {
  throw_value_error(std::string(class_name) + " was moved into a container and can no longer be used");
}

void throw_not_class(nb::handle value, const char* name, const char* class_name) {
  throw_argument_error(name, conversion_text(value, class_name));
}

std::optional<pure::OpenCartesianTopos> topos_keyword(const Args& args, size_t i) {
  if (!args.present(i)) return std::nullopt;
  return topos_arg(args[i], args.name(i));
}

// Converts the whole sequence before returning, so a bad entry throws before the caller has handed
// anything to its layer.
nn::StateDict state_list_arg(nb::handle value, const char* name) {
  // A str is a sequence to the interpreter, and a generic iteration would
  // accept a dict through its keys: both are refused here.
  if (PyUnicode_Check(value.ptr())) throw_argument_error(name, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(value.ptr())) throw_argument_error(name, conversion_text(value, "Sequence"));
  const Py_ssize_t n = PySequence_Size(value.ptr());
  if (n < 0) throw_pending();
  nn::StateDict state;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The new reference held here keeps the tuple alive while its borrowed slots are read below.
    // The length was read once, so a sequence that shrinks meanwhile fails here with its own
    // pending error.
    nb::object item = nb::steal(PySequence_GetItem(value.ptr(), i));
    if (!item.is_valid()) throw_pending();
    if (!PyTuple_Check(item.ptr())) throw_argument_error(name, conversion_text(item, "PyTuple"));
    const Py_ssize_t got = PyTuple_GET_SIZE(item.ptr());
    if (got != 2) {
      throw_value_error("expected tuple of length 2, but got tuple of length " + std::to_string(got));
    }
    std::string key = to_string(PyTuple_GET_ITEM(item.ptr(), 0), name);
    ReadTensor tensor(PyTuple_GET_ITEM(item.ptr(), 1), name);
    // With [("w", a), ("w", b)] the map ends up holding only b.
    state.insert_or_assign(std::move(key), tensor.tensor);
  }
  return state;
}

// Sorts pointers to the map's entries, so no name or tensor is moved or copied for the ordering.
// The pointers hold only while the caller's map is left unchanged.
nb::object state_list(const nn::StateDict& state) {
  std::vector<const nn::StateDict::value_type*> entries;
  entries.reserve(state.size());
  for (const auto& entry : state) entries.push_back(&entry);
  // Plain string comparison, not numeric: "layer10" comes before "layer2", and "Z" before "a".
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list.is_valid()) throw_pending();
  for (size_t i = 0; i < entries.size(); ++i) {
    nb::object key = nb::steal(PyUnicode_FromStringAndSize(entries[i]->first.data(),
                                                           static_cast<Py_ssize_t>(entries[i]->first.size())));
    if (!key.is_valid()) throw_pending();
    nb::object value = wrap_tensor(entries[i]->second);
    // The pair takes its own references to key and value, whose local ones are dropped at the end
    // of each round.
    PyObject* pair = PyTuple_Pack(2, key.ptr(), value.ptr());
    if (!pair) throw_pending();
    // Hands the pair's only reference to the list, so it must not be released here. If a later
    // round throws, the list frees the pairs already stored.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}

}  // namespace qn::py::layer

namespace qn::py {

// Tests explicit ranges instead of the locale's rules, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
std::string ascii_case(std::string text, bool upper) {
  for (char& c : text) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

namespace {

std::string text_of(nb::handle value) {
  if (!PyUnicode_Check(value.ptr())) throw_type_error(conversion_text(value, "PyString"));
  Py_ssize_t size;
  const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!text) throw_pending();
  // The buffer belongs to the Python string, so it is copied; passing the size keeps embedded NUL
  // characters.
  return std::string(text, static_cast<size_t>(size));
}

// Accepts integers and objects with __index__; a float is refused by the first check, and a bool
// passes because it is an int subclass.
uint64_t size_of(nb::handle value) {
  if (!PyLong_Check(value.ptr()) && !PyIndex_Check(value.ptr()))
    throw_type_error("'" + py_type_name(value) + "' object cannot be interpreted as an integer");
  nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  if (!index.is_valid()) throw_pending();
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  // The error value is also the legitimate result for 2^64 - 1, so only a pending exception marks
  // a failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending();
  return v;
}

}  // namespace

// Picks the form by the number of positional arguments, then by whether the first is a str. Both
// (4, 8, name="fc") and ("fc", 4, 8) give name "fc", first 4 and second 8.
TwoDimArgs parse_two_dim_constructor(const Args& args, const char* class_name, const char* default_name,
                                     const char* first_name, const char* second_name) {
  const Py_ssize_t nargs = args.raw_nargs();
  PyObject* const* pos = args.raw_args();
  // The keywords are read (and the name converted) before the positional
  // arguments are counted.
  std::optional<std::string> name_kw;
  if (PyObject* kwnames = args.raw_kwnames()) {
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const std::string key_text = str_text(key).value_or("");
      if (key_text != "name")
        throw_type_error(std::string(class_name) + " got unexpected keyword argument '" + key_text + "'");
      // Keyword values follow the positional ones in the same array: with two positionals, the
      // value of the first keyword is pos[2].
      name_kw = text_of(pos[nargs + k]);
    }
  }
  TwoDimArgs out;
  if (nargs == 2) {
    // The default name applies only in this form; with three positionals the name is always among
    // them.
    out.name = name_kw ? std::move(*name_kw) : std::string(default_name);
    out.first = size_of(pos[0]);
    out.second = size_of(pos[1]);
    return out;
  }
  if (nargs == 3) {
    if (name_kw) throw_type_error(std::string(class_name) + " got multiple values for argument 'name'");
    // A leading str settles the form even when the third argument is a str too; that one then
    // fails as a size.
    if (PyUnicode_Check(pos[0])) {
      out.name = text_of(pos[0]);
      out.first = size_of(pos[1]);
      out.second = size_of(pos[2]);
    } else {
      out.first = size_of(pos[0]);
      out.second = size_of(pos[1]);
      out.name = text_of(pos[2]);
    }
    return out;
  }
  throw_type_error(std::string(class_name) + " expects either (" + first_name + ", " + second_name +
                   ", *, name=...) or (name, " + first_name + ", " + second_name + "); got " +
                   std::to_string(nargs) + " positional arguments");
}

namespace {

// Identity holds no layer: only its owner thread and borrow counter.
constexpr const char* kIdentityTypePath = "quenlith::nn::PyIdentity";
const ClassSpec kIdentitySpec{"Identity", "quenlith.nn", "()"};

struct PyIdentity {
  ThreadBound owner;
  BorrowFlag borrow;
};

// The thread check comes before the callers touch the borrow counter, so a foreign thread never
// changes it.
PyIdentity& identity_of(nb::handle self) {
  PyIdentity& obj = instance_or_throw<PyIdentity>(self, "Identity");
  layer::check_owner(obj.owner, kIdentityTypePath);
  return obj;
}

nb::object identity_init(nb::handle self, Args&) {
  construct_in_place<PyIdentity>(self);
  return nb::none();
}

nb::object identity_forward(nb::handle self, Args& a) {
  PyIdentity& obj = identity_of(self);
  SharedBorrow borrow(obj.borrow);
  ReadTensor input(a[0], a.name(0));
  return wrap_tensor(input.tensor);
}

nb::object identity_call(nb::handle self, Args& a) { return identity_forward(self, a); }

// Takes the exclusive borrow although nothing is modified, matching the frame's pass_backward, so
// it conflicts with any borrow still held. The input is converted only so that a wrong argument
// raises; the gradient is the result.
nb::object identity_backward(nb::handle self, Args& a) {
  PyIdentity& obj = identity_of(self);
  ExclusiveBorrow borrow(obj.borrow);
  ReadTensor input(a[0], "input");
  ReadTensor grad(a[1], "grad_output");
  return wrap_tensor(grad.tensor);
}

void init_identity(nb::handle cls) {
  method<identity_forward>(cls, "forward", "($self, input)");
  method<identity_call>(cls, "__call__", "($self, x)");
  method<identity_backward>(cls, "backward", "($self, input, grad_output)");
}

}  // namespace

PyTypeObject* identity_type() { return reinterpret_cast<PyTypeObject*>(nb::type<PyIdentity>().ptr()); }

std::unique_ptr<nn::Module> new_identity_layer(nb::handle obj, const char* name) {
  // Null covers two cases: an object of another class, and an Identity whose constructor never
  // ran. The type check below tells them apart so that each gets its own error.
  PyIdentity* p = instance_of<PyIdentity>(obj);
  if (!p) {
    PyTypeObject* type = identity_type();
    if (type && PyObject_TypeCheck(obj.ptr(), type)) throw_not_initialised("Identity");
    layer::throw_not_class(obj, name, "Identity");
  }
  layer::check_owner(p->owner, kIdentityTypePath);
  // Only detects a conflicting borrow; it ends on return, and the new layer has no tie to the
  // Python object. Unlike take_inner, this leaves the object usable.
  SharedBorrow borrow(p->borrow);
  return std::make_unique<nn::Identity>();
}

// Identity is its own stateless layer: the dispatch runs on a new one.
static void reach_identity(nb::handle obj, ModuleBorrow kind, const ModuleOp& op) {
  PyIdentity* p = instance_of<PyIdentity>(obj);
  if (!p) throw_not_initialised("Identity");
  layer::check_owner(p->owner, kIdentityTypePath);
  ArgumentBorrow borrow(p->borrow, kind);
  // Lives only for this call, so op must not keep a reference to it, and any change op makes to it
  // is lost.
  nn::Identity layer;
  op(layer);
}

void register_layer_classes(nb::handle nn) {
  // Registered by hand because PyIdentity has no Holder, which the layer frame's register_class
  // relies on. The class must exist first, since its type object goes into the registry.
  nb::handle identity = class_once<PyIdentity>(kIdentitySpec, init_identity, init_slot<identity_init>("()"));
  add(nn, "Identity", identity);
  register_module_class("Identity", reinterpret_cast<PyTypeObject*>(identity.ptr()), &reach_identity);
  register_linear_class(nn);
  register_activation_layer_classes(nn);
  register_norm_classes(nn);
  register_sequence_classes(nn);
  register_zspace_classes(nn);
  register_activation_classes(nn);
  register_table_classes(nn);
  register_layout_classes(nn);
  register_volume_classes(nn);
  register_conv_entries(nn);
  register_dropout_class(nn);
}

}  // namespace qn::py
