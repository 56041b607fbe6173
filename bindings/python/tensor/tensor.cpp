// The Python Tensor class: construction, shape and conversion, and the
// registration step of the tensor binding area.
#include <algorithm>
#include <map>
#include <new>

#include "python/areas.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "tensor/random.h"
#include "python/tensor/methods.h"
#include "python/tensor/object.h"
#include "util/log.h"
#include "util/panic.h"

namespace qn::py {

// Turns Python arguments into native tensors and registers the Tensor class with its factories and
// readers. Arguments flow through construct, which settles shape and data, into init_tensor, which
// fills a fresh instance or replaces the value of a live one under the exclusive borrow. The
// __new__ and __init__ slots share the built_by_new flag, so an ordinary Tensor(...) call builds
// once. The readers defined here take a shared borrow around their access, which keeps them apart
// from that replacement.
const ClassSpec kTensorSpec{"Tensor", "quenlith", "(*args, **kwargs)"};

nb::object wrap_tensor(tensor::Tensor t) { return make_instance<PyTensor>(std::move(t)); }

nb::object wrap_tensor(tensor::Result<tensor::Tensor>&& r) { return wrap_tensor(unwrap(std::move(r))); }

PyTensor* as_tensor(nb::handle value) { return instance_of<PyTensor>(value); }

// Copies the tensor out under a shared borrow, so the caller can go on using the copy after the
// borrow has been given back. It does not wait for a writer: a value that is exclusively borrowed
// ends in a panic.
tensor::Tensor clone_tensor(PyTensor& value) {
  if (!value.borrow.try_shared()) qn::panic("Already mutably borrowed");
  tensor::Tensor clone = value.tensor;
  value.borrow.release_shared();
  return clone;
}

// The reference points into the Python object, so it is valid only while the caller keeps that
// object alive. The name is used for the error alone.
PyTensor& tensor_arg(nb::handle value, const char* name) {
  if (PyTensor* t = as_tensor(value)) return *t;
  throw_argument_error(name, "'" + py_type_name(value) + "' object cannot be converted to 'Tensor'");
}

namespace {

using tensor::Tensor;

// Guards rows * cols against wrapping around size_t; with 64 bits, 2^33 by 2^33 would need 2^66.
// Some callers drop the returned volume and call this just for the OverflowError.
size_t checked_volume_or_overflow(size_t rows, size_t cols) {
  size_t volume;
  if (!tensor::checked_volume(rows, cols, &volume)) throw_overflow_error("tensor dimensions overflowed");
  return volume;
}

// The first source to give a dimension fills the slot, and later sources must agree with it. After
// shape=(2, 3), rows=2 passes and rows=4 raises "2 != 4".
void merge_dimension(std::optional<size_t>& slot, size_t value, const char* name) {
  if (!slot) {
    slot = value;
  } else if (*slot != value) {
    throw_value_error(std::string("Tensor ") + name + " argument conflicts with shape: " + std::to_string(*slot) +
                      " != " + std::to_string(value));
  }
}

// Six values with a known dimension of 2 give 3, while seven values are refused. The known > 0
// test also keeps the remainder from dividing by zero; a known 0 fits only empty data and gives 0.
size_t infer_other_dimension(size_t length, size_t known, const char* name) {
  if (known > 0 && length % known == 0) return length / known;
  if (known == 0 && length == 0) return 0;
  throw_value_error("Tensor data of length " + std::to_string(length) + " cannot fill (" + std::to_string(known) +
                    ") " + name);
}

// Tensor(*args, **kwargs): the permissive constructor.
Tensor construct(const Args& a) {
  // None is kept apart from Absent so that an explicit data=None still counts as a given value and
  // a second one is refused. Later it behaves like omitted data: Tensor(None, rows=2, cols=2)
  // gives zeros.
  enum class DataState { Absent, None, Object };
  DataState data_state = DataState::Absent;
  nb::handle data;
  nb::handle shape_kw, rows_kw, cols_kw, backend_kw;
  std::vector<std::string> unexpected;

  // Keywords and positional arguments both deliver data through here, so Tensor(x, rows=1, data=y)
  // raises instead of letting one silently win.
  auto take_data = [&](nb::handle x) {
    if (data_state != DataState::Absent) throw_type_error("Tensor() got multiple values for data");
    if (x.ptr() == Py_None) {
      data_state = DataState::None;
    } else {
      data_state = DataState::Object;
      data = x;
    }
  };

  // 1-2. Keywords, in call order.
  const Py_ssize_t nargs = a.raw_nargs();
  // Keyword values sit in the same array as the positional ones, right after them, in the order of
  // the names tuple. In Tensor(x, rows=2), nargs is 1 and the value of rows is at index 1.
  if (PyObject* kwnames = a.raw_kwnames()) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      nb::handle value = a.raw_args()[nargs + k];
      if (!PyUnicode_Check(key)) throw_type_error("Tensor() keyword names must be strings");
      Py_ssize_t size;
      const char* text = PyUnicode_AsUTF8AndSize(key, &size);
      // A name that cannot be encoded as UTF-8, such as one with a lone surrogate, has already set
      // a Python exception, which is passed on.
      if (!text) throw_pending();
      std::string name(text, static_cast<size_t>(size));
      if (name == "data") take_data(value);
      else if (name == "shape") shape_kw = value;
      else if (name == "rows") rows_kw = value;
      else if (name == "cols") cols_kw = value;
      else if (name == "backend") backend_kw = value;
      else unexpected.push_back(std::move(name));
    }
  }
  // Unknown names are gathered first and sorted, so one error lists them all in an order that does
  // not depend on the call.
  if (!unexpected.empty()) {
    std::sort(unexpected.begin(), unexpected.end());
    std::string joined;
    for (size_t i = 0; i < unexpected.size(); ++i) joined += (i ? ", " : "") + unexpected[i];
    throw_type_error("Tensor() got unexpected keyword arguments: " + joined);
  }

  std::optional<size_t> rows, cols;
  // 3. shape=
  if (shape_kw.is_valid()) {
    PyObject* s = shape_kw.ptr();
    // These types pass PySequence_Check and must be ruled out by name. Otherwise shape=b"\x02\x03"
    // would iterate as the integers 2 and 3.
    const bool text_like = PyUnicode_Check(s) || PyBytes_Check(s) || PyByteArray_Check(s) || PyMemoryView_Check(s);
    if (text_like || !PySequence_Check(s)) throw_type_error("Tensor shape must be a sequence of two integers");
    PyObject* it = PyObject_GetIter(s);
    if (!it) {
      // The original exception is cleared before the TypeError replaces it. Errors raised later,
      // during the iteration itself, are passed on unchanged.
      drop_pending_exception();
      throw_type_error("Tensor shape must be a sequence of two integers");
    }
    nb::object iter = nb::steal(it);
    std::vector<nb::object> items;
    while (PyObject* item = PyIter_Next(it)) items.push_back(nb::steal(item));
    // PyIter_Next returns null both at the end and on an error, so only the error indicator tells
    // a short sequence from a failed one.
    if (PyErr_Occurred()) throw_pending();
    if (items.size() != 2)
      throw_value_error("Tensor shape must contain exactly two dimensions, got " + std::to_string(items.size()));
    rows = extract_dimension(items[0], "shape[0]");
    cols = extract_dimension(items[1], "shape[1]");
  }
  // 4-5. rows= and cols=
  if (rows_kw.is_valid()) merge_dimension(rows, extract_dimension(rows_kw, "rows"), "rows");
  if (cols_kw.is_valid()) merge_dimension(cols, extract_dimension(cols_kw, "cols"), "cols");

  // 6. Positional arguments.
  PyObject* const* pos = a.raw_args();
  // Fixed before the positional arguments are read, because it decides what they mean. A lone (2,
  // 3) is a shape when no dimension is known, but data once rows= or cols= was given.
  const bool known = rows.has_value() || cols.has_value();
  switch (nargs) {
    case 0: break;
    case 1:
      if (known) {
        take_data(pos[0]);
      } else if (auto pair = as_shape_pair(pos[0])) {
        rows = pair->first;
        cols = pair->second;
      } else {
        take_data(pos[0]);
      }
      break;
    case 2:
      // With a dimension already known, two positional arguments are rows and cols, and data can
      // come only by keyword. Otherwise the first may be a shape pair followed by data, and
      // failing that both are dimensions.
      if (known) {
        merge_dimension(rows, extract_dimension(pos[0], "rows"), "rows");
        merge_dimension(cols, extract_dimension(pos[1], "cols"), "cols");
      } else if (auto pair = as_shape_pair(pos[0])) {
        rows = pair->first;
        cols = pair->second;
        take_data(pos[1]);
      } else {
        size_t r = extract_dimension(pos[0], "rows");
        size_t c = extract_dimension(pos[1], "cols");
        rows = r;
        cols = c;
      }
      break;
    case 3:
      // Three positional arguments have a single reading, rows, cols, data, and the dimensions
      // must still agree with any keywords.
      merge_dimension(rows, extract_dimension(pos[0], "rows"), "rows");
      merge_dimension(cols, extract_dimension(pos[1], "cols"), "cols");
      take_data(pos[2]);
      break;
    default:
      throw_type_error("Tensor() takes at most 3 positional arguments but " + std::to_string(nargs) +
                       " were given");
  }

  // 7. backend=
  if (backend_kw.is_valid() && backend_kw.ptr() != Py_None) {
    if (!PyUnicode_Check(backend_kw.ptr())) throw_type_error("backend must be a string or None");
    std::string label = to_string(backend_kw, "backend");
    if (label == "numpy" || label == "python") {
      util::log_event(util::LogLevel::Warn, "quenlith::tensor",
                      "Tensor constructor backend hint ignored; using default storage", {{"backend", label}});
    } else {
      throw_value_error("backend must be 'numpy', 'python', or None");
    }
  }

  // 8. Data given.
  if (data_state == DataState::Object) {
    // The shape found by the parser counts only when the caller gave neither dimension.
    TensorData parsed = parse_tensor_data(data);
    const size_t n = parsed.values.size();
    // One missing dimension is derived from the element count: six values with cols=3 give r = 6 /
    // 3 = 2. When both are given they are taken as they are and checked against the count below.
    const size_t r = rows ? *rows : (cols ? infer_other_dimension(n, *cols, "columns") : parsed.rows);
    const size_t c = cols ? *cols : (rows ? infer_other_dimension(n, *rows, "rows") : parsed.cols);
    // A zero dimension holds no elements, so (0, 5) is accepted with empty data and refused with
    // three values.
    if (r == 0 || c == 0) {
      if (n != 0)
        throw_value_error("Tensor shape (" + std::to_string(r) + ", " + std::to_string(c) +
                          ") is incompatible with " + std::to_string(n) + " data elements");
    } else {
      // The overflow check must come before the comparison. With 64 bits, 2^32 by 2^32 wraps to 0
      // and would wrongly match empty data.
      const size_t volume = checked_volume_or_overflow(r, c);
      if (volume != n)
        throw_value_error("Tensor data of length " + std::to_string(n) + " cannot be reshaped to (" +
                          std::to_string(r) + ", " + std::to_string(c) + ")");
    }
    return unwrap(Tensor::from_aligned(r, c, std::move(parsed.values), tensor::Layout::row_major()));
  }
  // 9. No data.
  if (rows && cols) {
    checked_volume_or_overflow(*rows, *cols);
    return unwrap(Tensor::zeros(*rows, *cols));
  }
  // Reached when a dimension is still missing, as in Tensor() or Tensor(rows=2).
  throw_type_error("Tensor() requires a shape when data is omitted");
}

// Reads the data as consecutive rows, so row r starts at r * cols; with 3 columns, row 2 starts at
// element 6.
nb::object tolist(const Tensor& t) {
  const size_t rows = t.rows(), cols = t.cols();
  auto data = t.data();
  // A row count past the signed size range (an empty tensor can have one)
  // would turn negative; no list can hold that many rows.
  if (rows > static_cast<size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
  nb::object outer = nb::steal(PyList_New(static_cast<Py_ssize_t>(rows)));
  if (!outer.is_valid()) throw_pending();
  for (size_t r = 0; r < rows; ++r) {
    nb::object row = float_list(data.data() + r * cols, cols);
    // PyList_SET_ITEM takes over the reference, hence the release. If a later row throws, outer
    // frees the partly filled list.
    PyList_SET_ITEM(outer.ptr(), static_cast<Py_ssize_t>(r), row.release().ptr());
  }
  return outer;
}

constexpr const char* kStorageTokenDoc =
    "Return an opaque token representing the underlying storage buffer.\n\n"
    "The token value is derived from the base pointer of the tensor's\n"
    "storage. It is stable for the lifetime of the allocation and changes\n"
    "whenever the tensor reallocates or is rebound to a different buffer.";

nb::object init_tensor(nb::handle self, Args& a) {
  // Parsing can run Python code and can fail, so it finishes before self is touched. A bad
  // argument leaves an existing tensor unchanged, and no borrow is held meanwhile.
  Tensor t = construct(a);
  if (nb::inst_ready(self)) {
    // Calling __init__ again: other threads may be reading this tensor with the
    // interpreter lock released, so the value is replaced under the exclusive
    // borrow instead of being destroyed under them.
    PyTensor& existing = *nb::inst_ptr<PyTensor>(self);
    ExclusiveBorrow borrow(existing.borrow);
    existing.tensor = std::move(t);
    return nb::none();
  }
  construct_in_place<PyTensor>(self, std::move(t));
  return nb::none();
}

// Construction runs in __new__, so a subclass whose __new__ passes its own
// arguments on (Square(n) building an n x n tensor) gets a complete instance.
// type.__call__ then hands __init__ the caller's arguments again (the
// subclass's own, or a generator the build has consumed), and __init__ leaves
// an instance that __new__ built alone. The build stays in __init__ when there
// are no arguments (Tensor.__new__(Tensor) is an empty instance) and for a
// subclass that defines __init__ but not __new__ (its arguments are for its
// own __init__, which builds through Tensor.__init__). A later explicit
// __init__ re-initialises the instance.
int tensor_tp_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (PyTensor* p = instance_of<PyTensor>(self); p && p->built_by_new) {
    // The flag covers one __init__ call only; clearing it lets the next one rebuild.
    p->built_by_new = false;
    return 0;
  }
  return detail::tp_init<init_tensor>(self, args, kwargs);
}

PyObject* tensor_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // This only allocates. The instance stays not ready until init_tensor constructs the value in
  // it, which is how init_tensor tells a first build from a repeated one.
  PyObject* self = slot_call([&]() -> PyObject* {
    return nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(type))).release().ptr();
  });
  if (!self) return nullptr;
  const bool has_args = PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0);
  // Comparing slots shows what a subclass overrides. One that defines both __new__ and __init__
  // has a different tp_new, so it is still built here.
  const bool init_takes_the_arguments = type->tp_init != &tensor_tp_init && type->tp_new == &tensor_tp_new;
  if (!has_args || init_takes_the_arguments) return self;
  if (detail::invoke_init(static_cast<Impl>(init_tensor), *detail::sig_slot<init_tensor>(), self, args, kwargs) < 0) {
    // The exception is already set; only the unfinished instance has to be given up.
    Py_DECREF(self);
    return nullptr;
  }
  // Set after a successful build only, since tensor_tp_init takes it as proof that the value
  // exists.
  nb::inst_ptr<PyTensor>(self)->built_by_new = true;
  return self;
}

const PyType_Slot* tensor_slots() {
  init_slot<init_tensor>("(*args, **kwargs)");  // the signature both slots bind
  static const PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void*>(&tensor_tp_new)},
                                      {Py_tp_init, reinterpret_cast<void*>(&tensor_tp_init)},
                                      {0, nullptr}};
  return slots;
}

void init_tensor_class(nb::handle cls) {
  // The class argument is ignored in these factories, so calling them through a subclass still
  // returns a plain Tensor.
  static_method<[](nb::handle, Args& a) -> nb::object {
    const size_t rows = to_usize(a[0], "rows");
    const size_t cols = to_usize(a[1], "cols");
    checked_volume_or_overflow(rows, cols);
    return wrap_tensor(Tensor::zeros(rows, cols));
  }>(cls, "zeros", "(rows, cols)");
  static_method<[](nb::handle, Args& a) -> nb::object {
    const size_t rows = to_usize(a[0], "rows");
    const size_t cols = to_usize(a[1], "cols");
    const float mean = arg_f32(a, 2, 0.0f);
    const float std = arg_f32(a, 3, 1.0f);
    const auto seed = opt_u64(a, 4);
    return wrap_tensor(tensor::randn(rows, cols, mean, std, seed));
  }>(cls, "randn", "(rows, cols, mean=0.0, std=1.0, seed=None)",
     "Sample from N(mean, std^2) to create a (rows x cols) tensor.");
  static_method<[](nb::handle, Args& a) -> nb::object {
    const size_t rows = to_usize(a[0], "rows");
    const size_t cols = to_usize(a[1], "cols");
    const float min = arg_f32(a, 2, 0.0f);
    const float max = arg_f32(a, 3, 1.0f);
    const auto seed = opt_u64(a, 4);
    return wrap_tensor(tensor::rand(rows, cols, min, max, seed));
  }>(cls, "rand", "(rows, cols, min=0.0, max=1.0, seed=None)",
     "Sample from Uniform[min, max) to create a (rows x cols) tensor.");

  register_dlpack_methods(cls);

  // Readers hold a shared borrow: another thread may be replacing the value
  // (an out= destination) while the interpreter lock is released.
  property<[](nb::handle self, Args&) -> nb::object {
    PyTensor& t = self_tensor(self);
    SharedBorrow borrow(t.borrow);
    return nb::int_(t.tensor.rows());
  }>(cls, "rows");
  property<[](nb::handle self, Args&) -> nb::object {
    PyTensor& t = self_tensor(self);
    SharedBorrow borrow(t.borrow);
    return nb::int_(t.tensor.cols());
  }>(cls, "cols");
  method<[](nb::handle self, Args&) -> nb::object {
    PyTensor& t = self_tensor(self);
    SharedBorrow borrow(t.borrow);
    return nb::make_tuple(t.tensor.rows(), t.tensor.cols());
  }>(cls, "shape", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    PyTensor& t = self_tensor(self);
    SharedBorrow borrow(t.borrow);
    return nb::int_(t.tensor.storage_token());
  }>(cls, "storage_token", "($self)", kStorageTokenDoc);
  // The borrow lasts for the whole conversion, because tolist reads the storage again for each
  // row.
  method<[](nb::handle self, Args&) -> nb::object {
    PyTensor& t = self_tensor(self);
    SharedBorrow borrow(t.borrow);
    return tolist(t.tensor);
  }>(cls, "tolist", "($self)");

  register_tensor_compute_methods(cls);
}

}  // namespace

void register_tensor_bindings(nb::handle m) {
  nb::handle tensor_type = class_once<PyTensor>(kTensorSpec, init_tensor_class, tensor_slots());
  add(m, "Tensor", tensor_type);
  register_tensor_module_functions(m);
  set(m, "__doc__", nb::str("Tensor helpers and DLPack interop."));
}

}  // namespace qn::py
