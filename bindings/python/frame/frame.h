// Binding conventions over nanobind, shared by every binding area.
//
// Design decision: classes are nanobind classes (instance storage and lifetime),
// but every function and method is a plain CPython method descriptor
// (METH_FASTCALL | METH_KEYWORDS) with our own argument binder. That gives the
// interpreter's own documentation form "name(sig)\n--\n\ndoc" (so
// __text_signature__ is exact), fixed argument-error texts, and a call cost
// below nanobind's overload dispatch.
//
// A binding is a capture-less lambda or function
//     nb::object impl(nb::handle self, qn::py::Args& args)
// registered with def<impl>(module, "name", "(a, b=None, *, backend=None)", "doc").
// Errors: throw through the helpers of errors.h (they set a Python exception and
// throw nb::python_error); qn::Panic becomes the panic exception.
#pragma once

#include <Python.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "python/frame/borrow.h"

namespace qn::py {

namespace nb = nanobind;

struct Param {
  std::string name;
  PyObject* interned = nullptr;  // interned name, compared by identity first
  bool has_default = false;
  bool keyword_only = false;
  bool positional_only = false;
};

struct Signature {
  std::string name;       // function name, for messages
  std::string text;       // "(a, b=None)" as published
  std::vector<Param> params;  // without $self
  size_t positional = 0;      // parameters that may be given positionally
  bool var_args = false;
  bool var_kwargs = false;
  bool is_method = false;     // text starts with $self
};

Signature parse_signature(std::string_view name, std::string_view text);

constexpr size_t kMaxParams = 32;

// Arguments bound to the parameters of a signature.
class Args {
 public:
  size_t size() const { return sig_->params.size(); }
  // Borrowed reference to argument i, or null when it was not given.
  PyObject* get(size_t i) const { return slots_[i]; }
  bool given(size_t i) const { return slots_[i] != nullptr; }
  // Given and not None.
  bool present(size_t i) const { return slots_[i] != nullptr && slots_[i] != Py_None; }
  nb::handle operator[](size_t i) const { return slots_[i]; }
  const char* name(size_t i) const { return sig_->params[i].name.c_str(); }
  const Signature& signature() const { return *sig_; }

  // Raw call for signatures with *args / **kwargs.
  PyObject* const* raw_args() const { return raw_; }
  Py_ssize_t raw_nargs() const { return nargs_; }
  PyObject* raw_kwnames() const { return kwnames_; }

  bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

 private:
  const Signature* sig_ = nullptr;
  std::array<PyObject*, kMaxParams> slots_{};
  PyObject* const* raw_ = nullptr;
  Py_ssize_t nargs_ = 0;
  PyObject* kwnames_ = nullptr;
};

using Impl = nb::object (*)(nb::handle self, Args& args);

namespace detail {

PyObject* invoke(Impl impl, const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames);

template <auto F>
Signature*& sig_slot() {
  static Signature* sig = nullptr;
  return sig;
}

template <auto F>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(static_cast<Impl>(F), *sig_slot<F>(), self, args, nargs, kwnames);
}

template <auto F>
PyObject* getter(PyObject* self, void*);

PyMethodDef* make_def(Signature*& slot, const char* name, const char* sig, const char* doc, int flags,
                      PyCFunction fn);
PyObject* guarded_get(Impl impl, PyObject* self);
void set_attr_or_throw(nb::handle target, const char* name, PyObject* value_stolen);

template <auto F>
PyObject* getter(PyObject* self, void*) {
  return guarded_get(static_cast<Impl>(F), self);
}

nb::object make_function(PyMethodDef* def, nb::handle module);

int invoke_init(Impl impl, const Signature& sig, PyObject* self, PyObject* args, PyObject* kwargs);

template <auto F>
int tp_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return invoke_init(static_cast<Impl>(F), *sig_slot<F>(), self, args, kwargs);
}

}  // namespace detail

// The constructor slot of a class: F receives the allocated instance and the
// arguments bound to `sig` (for example "(*args, **kwargs)") and constructs the
// C++ value with construct_in_place. Pass the result to class_once.
template <auto F>
const PyType_Slot* init_slot(const char* sig) {
  if (!detail::sig_slot<F>()) detail::sig_slot<F>() = new Signature(parse_signature("__init__", sig));
  static const PyType_Slot slots[] = {{Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<F>)}, {0, nullptr}};
  return slots;
}

// The tp_init of a class that Python code cannot construct: raises TypeError
// "No constructor defined for <Name>" (the name without its module path).
int no_constructor_init(PyObject* self, PyObject* args, PyObject* kwargs);
// Slots with that tp_init; `extra` (null-terminated, may be null) adds further
// slots such as Py_mp_length.
const PyType_Slot* no_constructor_slots(const PyType_Slot* extra = nullptr);

// Runs the body of a C type slot (repr, str, ...) under the same exception
// guard as every binding: a Python error is restored, a C++ failure becomes the
// panic exception (MemoryError for allocation failure); null on failure.
PyObject* slot_call(const std::function<PyObject*()>& body);
// A new str of text() under slot_call.
template <class Text>
PyObject* text_slot_call(Text&& text) {
  return slot_call([&]() -> PyObject* {
    const std::string s = text();
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  });
}

// The body of a length slot (Py_mp_length, Py_sq_length) under slot_call: the
// count, or -1 with the exception pending.
Py_ssize_t length_slot_call(const std::function<size_t()>& body);

// Documentation text in the interpreter's form.
std::string doc_text(std::string_view name, std::string_view sig, const char* doc);

// Adds `value` to `module` under `name`, appending the name to its __all__
// (created when missing).
void add(nb::handle module, const char* name, nb::handle value);
// Adds a submodule under its own __name__.
void add_submodule(nb::handle module, nb::handle submodule);
// Adds to `module`, under the same names, each of `names` that `source` has;
// a missing name is skipped without error.
void add_from(nb::handle module, nb::handle source, std::initializer_list<const char*> names);
template <std::size_t N>
void add_from(nb::handle module, nb::handle source, const char* const (&names)[N]) {
  for (const char* name : names) add_from(module, source, {name});
}
// As add_from, but sets the attributes without touching __all__.
void set_from(nb::handle module, nb::handle source, std::initializer_list<const char*> names);
template <std::size_t N>
void set_from(nb::handle module, nb::handle source, const char* const (&names)[N]) {
  for (const char* name : names) set_from(module, source, {name});
}
// Sets an attribute without touching __all__.
void set(nb::handle module, const char* name, nb::handle value);
// Enters `module` in sys.modules under `key`; TypeError "'<type>' object cannot
// be converted to 'PyDict'" when sys.modules is not a dict.
void enter_sys_modules(nb::handle module, const char* key);
// A new, empty module object named `name`.
nb::object new_module(const char* name, const char* doc = nullptr);

// A module-level function object (not added anywhere).
template <auto F>
nb::object function(const char* name, const char* sig, const char* doc = nullptr, nb::handle module = {}) {
  PyMethodDef* def = detail::make_def(detail::sig_slot<F>(), name, sig, doc, METH_FASTCALL | METH_KEYWORDS,
                                      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::fastcall<F>)));
  return detail::make_function(def, module);
}

// Creates the function and adds it to `module`.
template <auto F>
void def(nb::handle module, const char* name, const char* sig, const char* doc = nullptr) {
  add(module, name, function<F>(name, sig, doc, module));
}

// Instance method; the text signature starts with "$self".
template <auto F>
void method(nb::handle cls, const char* name, const char* sig, const char* doc = nullptr) {
  PyMethodDef* def = detail::make_def(detail::sig_slot<F>(), name, sig, doc, METH_FASTCALL | METH_KEYWORDS,
                                      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::fastcall<F>)));
  detail::set_attr_or_throw(cls, name, PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
}

// Static method (self is null in the implementation).
template <auto F>
void static_method(nb::handle cls, const char* name, const char* sig, const char* doc = nullptr) {
  nb::object fn = function<F>(name, sig, doc);
  detail::set_attr_or_throw(cls, name, PyStaticMethod_New(fn.ptr()));
}

// Class method (self is the class).
template <auto F>
void class_method(nb::handle cls, const char* name, const char* sig, const char* doc = nullptr) {
  PyMethodDef* def =
      detail::make_def(detail::sig_slot<F>(), name, sig, doc, METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
                       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::fastcall<F>)));
  detail::set_attr_or_throw(cls, name, PyDescr_NewClassMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
}

// Read-only property; the implementation receives the instance and empty Args.
template <auto F>
void property(nb::handle cls, const char* name, const char* doc = nullptr) {
  auto* def = new PyGetSetDef{name, &detail::getter<F>, nullptr, doc, nullptr};
  detail::set_attr_or_throw(cls, name, PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
}

namespace detail {
using Setter = void (*)(nb::handle self, nb::handle value);
int guarded_set(Setter set, PyObject* self, PyObject* value);
template <auto S>
int setter(PyObject* self, PyObject* value, void*) {
  return guarded_set(static_cast<Setter>(S), self, value);
}
}  // namespace detail

// Read-write property: G as for property, S receives the instance and the new
// value. Deleting the attribute raises AttributeError "can't delete attribute".
template <auto G, auto S>
void property_rw(nb::handle cls, const char* name, const char* doc = nullptr) {
  auto* def = new PyGetSetDef{name, &detail::getter<G>, &detail::setter<S>, doc, nullptr};
  detail::set_attr_or_throw(cls, name, PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
}

// Static class metadata: name, module path ("" for none: the type then reports
// "builtins") and constructor text signature (null for none).
struct ClassSpec {
  const char* name;
  const char* module_path;
  const char* text_signature;
};

// Documentation text of a class: name + signature + "\n--\n\n", or empty.
const std::string& class_doc(const ClassSpec& spec);

// A scope object whose __name__ is the class's module path, so nanobind names
// the type "<path>.<Name>".
nb::handle class_scope(const ClassSpec& spec);

// Creates the nanobind class T once per process and runs `init` on it to add its
// methods; later calls (the second module name) return the same type object.
// `is_final` makes the class impossible to subclass.
template <class T, class... Extra, class Init>
nb::handle class_once(const ClassSpec& spec, Init&& init, const PyType_Slot* slots = nullptr,
                      bool is_final = false) {
  nb::handle existing = nb::type<T>();
  if (existing.is_valid()) return existing;
  const std::string& doc = class_doc(spec);
  const char* doc_ptr = doc.empty() ? nullptr : doc.c_str();
  auto build = [&](auto&&... extra) {
    nb::class_<T, Extra...> cls(class_scope(spec), spec.name, doc_ptr, extra...);
    init(nb::handle(cls));
  };
  if (slots && is_final) build(nb::type_slots(slots), nb::is_final());
  else if (slots) build(nb::type_slots(slots));
  else if (is_final) build(nb::is_final());
  else build();
  return nb::type<T>();
}

// Allocates a new instance of T's Python type and constructs T in place.
template <class T, class... A>
nb::object make_instance(A&&... a) {
  nb::handle type = nb::type<T>();
  nb::object obj = nb::inst_alloc(type);
  new (nb::inst_ptr<T>(obj)) T(std::forward<A>(a)...);
  nb::inst_mark_ready(obj);
  return obj;
}

namespace detail {
// The borrow state of a bound value whose type keeps one: a member `borrow`,
// or the one of the layer holder.
template <class T>
BorrowFlag* borrow_flag_of(T& value) {
  if constexpr (requires { { value.borrow } -> std::same_as<BorrowFlag&>; }) return &value.borrow;
  else if constexpr (requires { { value.holder.borrow() } -> std::same_as<BorrowFlag&>; })
    return &value.holder.borrow();
  else return nullptr;
}
}  // namespace detail

// Constructs T in place inside `self` (an allocated, not yet initialised
// instance). Initialising an object again destroys its value first; while a
// call still borrows it (a callback running inside one of its methods, or
// another thread's call), that raises RuntimeError "Already borrowed" and the
// object is left as it is.
template <class T, class... A>
void construct_in_place(nb::handle self, A&&... a) {
  if (nb::inst_ready(self)) {
    if (BorrowFlag* flag = detail::borrow_flag_of(*nb::inst_ptr<T>(self))) {
      const ExclusiveBorrow unused(*flag);
    }
    nb::inst_destruct(self);
  }
  new (nb::inst_ptr<T>(self)) T(std::forward<A>(a)...);
  nb::inst_mark_ready(self);
}

// The C++ value inside `obj` when it is an initialised instance of T (or of a
// subclass), else null.
template <class T>
T* instance_of(nb::handle obj) {
  nb::handle type = nb::type<T>();
  if (!obj.is_valid() || !type.is_valid()) return nullptr;
  if (!PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()))) return nullptr;
  if (!nb::inst_ready(obj)) return nullptr;
  return nb::inst_ptr<T>(obj);
}

// Raises TypeError "<class_name> instance is not initialised".
[[noreturn]] void throw_not_initialised(const char* class_name);

// The C++ value of `obj` (a method's self), or the TypeError above when it was
// made without its constructor (for example by T.__new__(T)).
template <class T>
T& instance_or_throw(nb::handle obj, const char* class_name) {
  if (T* p = instance_of<T>(obj)) return *p;
  throw_not_initialised(class_name);
}

}  // namespace qn::py
