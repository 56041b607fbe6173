/*
 * Turns signature texts and C++ implementations into CPython callables, and routes interpreter
 * calls back into that C++. A signature text is parsed into a Signature at registration; at call
 * time Args::bind fills one slot per parameter from the raw vectorcall arguments, and invoke hands
 * the bound Args to the implementation. Implementations run inside guarded, which converts a C++
 * exception into a pending Python one, so none unwinds through the interpreter's C frames. The
 * registration helpers work the other way and throw when a Python call fails, so they must run
 * under C++ code that catches. Method records are never freed, because Python objects point into
 * them.
 */
#include "python/frame/frame.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "python/frame/errors.h"
#include "util/panic.h"

namespace qn::py {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Splits the parameter list at top-level commas (defaults may hold brackets and quotes).
std::vector<std::string_view> split_params(std::string_view inner) {
  std::vector<std::string_view> out;
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (quote) {
      // A backslash hides the next character, so an escaped quote inside a default does not end
      // the string.
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    // Quoted text never reaches this chain. For a=',', b=[1, 2] the quoted comma is skipped and
    // the one in brackets sits at depth 1, so only the comma between the two parameters splits.
    if (c == '"' || c == '\'') quote = c;
    else if (c == '(' || c == '[' || c == '{') ++depth;
    else if (c == ')' || c == ']' || c == '}') --depth;
    else if (c == ',' && depth == 0) {
      out.push_back(trim(inner.substr(start, i - start)));
      start = i + 1;
    }
  }
  auto last = trim(inner.substr(start));
  // An empty tail is dropped, so "()" yields no parameters.
  if (!last.empty()) out.push_back(last);
  return out;
}

}  // namespace

// Walks the parts in order, so a marker affects the parameters around it. "($self, a, b=None, *,
// c=1)" gives is_method, the parameters a, b and c, positional 2, and c keyword-only.
Signature parse_signature(std::string_view name, std::string_view text) {
  Signature sig;
  sig.name = std::string(name);
  sig.text = std::string(text);
  std::string_view inner = trim(text);
  if (inner.size() >= 2 && inner.front() == '(' && inner.back() == ')') inner = inner.substr(1, inner.size() - 2);
  bool keyword_only = false;
  std::vector<size_t> before_slash;
  for (auto part : split_params(inner)) {
    if (part == "$self" || part == "$cls" || part == "$type") {
      sig.is_method = true;
      continue;
    }
    if (part == "/") {
      // The slash closes the positional-only group, so it marks the parameters collected so far
      // and leaves later ones alone.
      for (auto& p : sig.params) p.positional_only = true;
      continue;
    }
    if (part == "*") {
      keyword_only = true;
      continue;
    }
    if (part.starts_with("**")) {
      sig.var_kwargs = true;
      continue;
    }
    if (part.starts_with("*")) {
      sig.var_args = true;
      // As in Python, a parameter after *args can only be given by keyword.
      keyword_only = true;
      continue;
    }
    Param p;
    auto eq = part.find('=');
    p.name = std::string(trim(part.substr(0, eq)));
    p.has_default = eq != std::string_view::npos;
    p.keyword_only = keyword_only;
    // This reference is kept for good, since bind compares keyword names with the pointer on later
    // calls.
    p.interned = PyUnicode_InternFromString(p.name.c_str());
    // Keyword-only parameters come last, so the first `positional` entries of params are the ones
    // that bind fills by position.
    if (!keyword_only) ++sig.positional;
    sig.params.push_back(std::move(p));
  }
  // Args holds a fixed array of kMaxParams slots that bind indexes without a check, so this limit
  // keeps it in bounds.
  if (sig.params.size() > kMaxParams) panic("too many parameters in signature of " + sig.name);
  return sig;
}

// Returns false with a TypeError pending when the call does not fit the signature. Slots and raw
// pointers are borrowed from the caller, so an Args must not outlive the call it was bound for.
bool Args::bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  sig_ = &sig;
  raw_ = args;
  nargs_ = nargs;
  kwnames_ = kwnames;
  const size_t n = sig.params.size();
  for (size_t i = 0; i < n; ++i) slots_[i] = nullptr;
  const size_t given = static_cast<size_t>(nargs);
  if (given > sig.positional) {
    if (sig.var_args) {
      // Extra positionals belong to *args; the implementation reads them raw.
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional argument%s (%zu given)", sig.name.c_str(),
                   sig.positional, sig.positional == 1 ? "" : "s", given);
      return false;
    }
  }
  const size_t npos = given < sig.positional ? given : sig.positional;
  for (size_t i = 0; i < npos; ++i) slots_[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      // The value n stands for "not found", as valid indexes end at n - 1.
      size_t found = n;
      for (size_t i = 0; i < n; ++i) {
        if (sig.params[i].interned == key) {
          found = i;
          break;
        }
      }
      // Keyword names written in Python source are normally interned and match by pointer above. A
      // name built at run time may be a different object with equal text, so it is compared by
      // content here.
      if (found == n) {
        for (size_t i = 0; i < n; ++i) {
          if (PyUnicode_Compare(key, sig.params[i].interned) == 0) {
            found = i;
            break;
          }
        }
      }
      // With **kwargs, an unknown name is left for the implementation to read from the raw call.
      // So is a positional-only name, which may then appear as a keyword without filling its slot.
      if (found == n || sig.params[found].positional_only) {
        if (sig.var_kwargs) continue;
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name.c_str(), key);
        return false;
      }
      // For "(a, b)", f(1, a=2) stops here because position 0 already filled the slot of a.
      if (slots_[found]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.name.c_str(),
                     sig.params[found].name.c_str());
        return false;
      }
      // In the vectorcall layout keyword values follow the positional ones: with nargs 2, the
      // value of keyword 0 is args[2].
      slots_[found] = args[nargs + k];
    }
  }
  // For "(a, b=None)", f(b=2) leaves slot 0 empty and reports 'a' at pos 1, while an omitted b
  // stays null for the implementation to default.
  for (size_t i = 0; i < n; ++i) {
    if (!slots_[i] && !sig.params[i].has_default) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", sig.name.c_str(),
                   sig.params[i].name.c_str(), i + 1);
      return false;
    }
  }
  return true;
}

namespace detail {

namespace {
// set_current_exception inspects the exception in flight, so it has to be called inside the catch
// block. A null result tells the caller that a Python exception is pending.
template <class Fn>
PyObject* guarded(Fn&& fn) {
  try {
    return fn();
  } catch (...) {
    set_current_exception();
  }
  return nullptr;
}
}  // namespace

PyObject* invoke(Impl impl, const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) {
  Args bound;
  // The count may carry a flag bit of the vectorcall protocol, which PyVectorcall_NARGS masks off.
  if (!bound.bind(sig, args, PyVectorcall_NARGS(nargs), kwnames)) return nullptr;
  return guarded([&]() -> PyObject* {
    nb::object result = impl(nb::handle(self), bound);
    // An implementation may return an empty object for None. If it left a Python error pending,
    // the empty object means failure instead.
    if (!result.is_valid()) {
      if (PyErr_Occurred()) return nullptr;
      return Py_NewRef(Py_None);
    }
    return result.release().ptr();
  });
}

int invoke_init(Impl impl, const Signature& sig, PyObject* self, PyObject* args, PyObject* kwargs) {
  // Re-pack tuple and dict into the vectorcall form the binder reads.
  // The re-packing allocates, so it runs under the guard too: a failed
  // allocation raises MemoryError instead of leaving the slot by a C++ throw.
  PyObject* r = guarded([&]() -> PyObject* {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    // The pointers are borrowed; the args tuple and kwargs dict keep the values alive during the
    // call.
    std::vector<PyObject*> flat(static_cast<size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) flat[i] = PyTuple_GET_ITEM(args, i);
    nb::object kwnames;
    if (nkw) {
      kwnames = nb::steal(PyTuple_New(nkw));
      if (!kwnames.is_valid()) return nullptr;
      PyObject *key, *value;
      Py_ssize_t pos = 0, k = 0;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        // PyTuple_SET_ITEM steals a reference, so the key needs a new one. The value goes in at
        // the same index k after the positionals, which keeps names and values paired.
        PyTuple_SET_ITEM(kwnames.ptr(), k, Py_NewRef(key));
        flat[nargs + k] = value;
        ++k;
      }
    }
    return invoke(impl, sig, self, flat.data(), nargs, nkw ? kwnames.ptr() : nullptr);
  });
  // A tp_init slot reports only 0 or -1, so the implementation's result object is released unused.
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

PyObject* guarded_get(Impl impl, PyObject* self) {
  static const Signature empty;
  return guarded([&]() -> PyObject* {
    Args none;
    // Binding nothing to an empty signature cannot fail, and it sets the signature pointer that
    // size() and signature() dereference.
    none.bind(empty, nullptr, 0, nullptr);
    nb::object result = impl(nb::handle(self), none);
    if (!result.is_valid()) return Py_NewRef(Py_None);
    return result.release().ptr();
  });
}

int guarded_set(Setter set, PyObject* self, PyObject* value) {
  // The interpreter signals `del obj.attr` by passing a null value.
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  PyObject* r = guarded([&]() -> PyObject* {
    set(nb::handle(self), nb::handle(value));
    // None serves only as a non-null success marker, because guarded reports failure as null.
    return Py_NewRef(Py_None);
  });
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

PyMethodDef* make_def(Signature*& slot, const char* name, const char* sig, const char* doc, int flags,
                      PyCFunction fn) {
  // The slot belongs to the implementation F, so registering F again keeps the first parsed
  // signature. Further registrations must therefore use the same parameter list.
  if (!slot) slot = new Signature(parse_signature(name, sig));
  // Method records live as long as the type or function that refers to them.
  auto* text = new std::string(doc_text(name, sig, doc));
  // The record stores `name` as a bare pointer, so it must stay valid for the life of the process,
  // as a string literal does.
  return new PyMethodDef{name, fn, flags, text->c_str()};
}

// Takes over the reference to value_stolen. Null means that creating the value failed, and its
// pending exception is rethrown.
void set_attr_or_throw(nb::handle target, const char* name, PyObject* value_stolen) {
  if (!value_stolen) throw_pending();
  nb::object value = nb::steal(value_stolen);
  if (PyObject_SetAttrString(target.ptr(), name, value.ptr()) != 0) throw_pending();
}

nb::object make_function(PyMethodDef* def, nb::handle module) {
  PyObject* modname = nullptr;
  if (module.is_valid()) modname = PyObject_GetAttrString(module.ptr(), "__name__");
  // A module without a readable __name__ is tolerated; the function is then created without a
  // module name.
  if (!modname) PyErr_Clear();
  PyObject* fn = PyCMethod_New(def, nullptr, modname, nullptr);
  Py_XDECREF(modname);
  if (!fn) throw_pending();
  return nb::steal(fn);
}

}  // namespace detail

PyObject* slot_call(const std::function<PyObject*()>& body) { return detail::guarded(body); }

Py_ssize_t length_slot_call(const std::function<size_t()>& body) {
  size_t n = 0;
  PyObject* done = slot_call([&]() -> PyObject* {
    // The count leaves through the captured variable, since the guard can only carry an object
    // pointer.
    n = body();
    return Py_NewRef(Py_None);
  });
  if (!done) return -1;
  Py_DECREF(done);
  return static_cast<Py_ssize_t>(n);
}

void throw_not_initialised(const char* class_name) {
  throw_type_error(std::string(class_name) + " instance is not initialised");
}

int no_constructor_init(PyObject* self, PyObject*, PyObject*) {
  const char* name = Py_TYPE(self)->tp_name;
  // A tp_name of "a.b.Name" is cut to "Name"; one without a dot is used whole.
  if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", name);
  return -1;
}

const PyType_Slot* no_constructor_slots(const PyType_Slot* extra) {
  static std::mutex mutex;
  // Map nodes do not move on later inserts, so a returned table stays valid. Tables are keyed by
  // the address of `extra`, whose entries are copied on the first call only.
  static auto* tables = new std::map<const PyType_Slot*, std::vector<PyType_Slot>>();
  std::lock_guard lock(mutex);
  auto [it, fresh] = tables->try_emplace(extra);
  if (fresh) {
    it->second.push_back({Py_tp_init, reinterpret_cast<void*>(&no_constructor_init)});
    for (const PyType_Slot* s = extra; s && s->slot != 0; ++s) it->second.push_back(*s);
    it->second.push_back({0, nullptr});
  }
  return it->second.data();
}

std::string doc_text(std::string_view name, std::string_view sig, const char* doc) {
  std::string out;
  out.reserve(name.size() + sig.size() + 8);
  out += name;
  out += sig;
  // CPython splits the text at this marker: the signature before it becomes __text_signature__,
  // the rest __doc__.
  out += "\n--\n\n";
  if (doc) out += doc;
  return out;
}

void add(nb::handle module, const char* name, nb::handle value) {
  PyObject* all = PyObject_GetAttrString(module.ptr(), "__all__");
  if (!all) {
    // Only a missing __all__ leads to a new list; other failures are passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyObject_SetAttrString(module.ptr(), "__all__", all) != 0) {
      Py_XDECREF(all);
      throw_pending();
    }
  }
  nb::object list = nb::steal(all);
  if (!PyList_Check(list.ptr())) throw_type_error("__all__ must be a list");
  nb::object key = nb::steal(PyUnicode_FromString(name));
  // The name is appended without a look at the list, so adding one name twice lists it twice.
  if (!key.is_valid() || PyList_Append(list.ptr(), key.ptr()) != 0) throw_pending();
  set(module, name, value);
}

void add_submodule(nb::handle module, nb::handle submodule) {
  PyObject* name = PyObject_GetAttrString(submodule.ptr(), "__name__");
  if (!name) throw_pending();
  nb::object owned = nb::steal(name);
  // The text lives inside the name object, which `owned` keeps alive until add returns.
  const char* text = PyUnicode_AsUTF8(name);
  if (!text) throw_pending();
  add(module, text, submodule);
}

namespace {
void copy_from(nb::handle module, nb::handle source, std::initializer_list<const char*> names, bool to_all) {
  for (const char* name : names) {
    PyObject* value = PyObject_GetAttrString(source.ptr(), name);
    if (!value) {
      // Only a missing attribute is skipped; an error raised while computing one still reaches the
      // caller.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
      PyErr_Clear();
      continue;
    }
    nb::object owned = nb::steal(value);
    if (to_all) add(module, name, owned);
    else set(module, name, owned);
  }
}
}  // namespace

void add_from(nb::handle module, nb::handle source, std::initializer_list<const char*> names) {
  copy_from(module, source, names, true);
}

void set_from(nb::handle module, nb::handle source, std::initializer_list<const char*> names) {
  copy_from(module, source, names, false);
}

void set(nb::handle module, const char* name, nb::handle value) {
  if (PyObject_SetAttrString(module.ptr(), name, value.ptr()) != 0) throw_pending();
}

void enter_sys_modules(nb::handle module, const char* key) {
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  if (!modules || !PyDict_Check(modules)) {
    const std::string type = modules ? Py_TYPE(modules)->tp_name : "NoneType";
    throw_type_error("'" + type + "' object cannot be converted to 'PyDict'");
  }
  if (PyDict_SetItemString(modules, key, module.ptr()) != 0) throw_pending();
}

// The module is not entered in sys.modules; that is a separate call to enter_sys_modules.
nb::object new_module(const char* name, const char* doc) {
  PyObject* m = PyModule_New(name);
  if (!m) throw_pending();
  nb::object mod = nb::steal(m);
  if (doc) set(mod, "__doc__", nb::str(doc));
  return mod;
}

const std::string& class_doc(const ClassSpec& spec) {
  // One write-once cell per class (keyed by the class record's identity).
  static std::mutex mutex;
  // Keyed by address, so a ClassSpec must outlive its use here: another spec at a reused address
  // would get the old text. The returned reference stays valid as the map grows.
  static std::map<const ClassSpec*, std::string> cells;
  std::lock_guard lock(mutex);
  auto it = cells.find(&spec);
  if (it != cells.end()) return it->second;
  std::string text;
  if (spec.text_signature) {
    text = std::string(spec.name) + spec.text_signature + "\n--\n\n";
    if (text.find('\0') != std::string::npos) throw_value_error("class doc cannot contain nul bytes");
  }
  return cells.emplace(&spec, std::move(text)).first->second;
}

nb::handle class_scope(const ClassSpec& spec) {
  static std::mutex mutex;
  static std::map<std::string, PyObject*> scopes;
  // A null or empty path shares the scope named "builtins".
  const std::string path = (spec.module_path && *spec.module_path) ? spec.module_path : "builtins";
  std::lock_guard lock(mutex);
  auto it = scopes.find(path);
  if (it != scopes.end()) return it->second;
  PyObject* m = PyModule_New(path.c_str());
  if (!m) throw_pending();
  // The map owns the module reference, and callers receive a borrowed handle.
  scopes.emplace(path, m);  // kept for the life of the process
  return m;
}

}  // namespace qn::py
