// Argument conversions of the tensor bindings: dimensions, nested data, rows
// and float vectors. A Tensor given as data, row or vector is read under a
// shared borrow, like any other input. Where a failure of the caller's own
// code (__iter__, __float__, __index__) is read as "not this kind of value",
// an interrupt (KeyboardInterrupt, SystemExit) still passes unchanged.
#include <cstring>
#include <new>
#include <stdexcept>

#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/tensor/object.h"
#include "util/log.h"

namespace qn::py {
namespace {

bool is_text_like(nb::handle v) {
  PyObject* o = v.ptr();
  return PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || PyMemoryView_Check(o);
}

// Looks up `tolist`; only a missing attribute counts as absence.
nb::object tolist_attr(nb::handle v) {
  PyObject* attr = PyObject_GetAttrString(v.ptr(), "tolist");
  if (!attr) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return {};
    }
    throw_pending();
  }
  return nb::steal(attr);
}

// The result of v.tolist() when v has `tolist` and is text-like or no sequence.
std::optional<nb::object> via_tolist(nb::handle v) {
  if (!(is_text_like(v) || !PySequence_Check(v.ptr()))) return std::nullopt;
  nb::object attr = tolist_attr(v);
  if (!attr.is_valid()) return std::nullopt;
  PyObject* r = PyObject_CallNoArgs(attr.ptr());
  if (!r) throw_pending();
  return nb::steal(r);
}

// One step of following tolist(): an object whose tolist() gives itself (or
// another such object) would otherwise recurse until the C stack runs out, so
// each step counts against the interpreter's recursion limit (RecursionError).
class TolistDepth {
 public:
  TolistDepth() {
    if (Py_EnterRecursiveCall(" while converting tensor data")) throw_pending();
  }
  ~TolistDepth() { Py_LeaveRecursiveCall(); }
  TolistDepth(const TolistDepth&) = delete;
  TolistDepth& operator=(const TolistDepth&) = delete;
};

std::vector<nb::object> collect_items(nb::handle v, const char* message) {
  if (is_text_like(v)) throw_type_error(message);
  PyObject* it = PyObject_GetIter(v.ptr());
  if (!it) {
    drop_pending_exception();
    throw_type_error(message);
  }
  nb::object iter = nb::steal(it);
  std::vector<nb::object> items;
  while (PyObject* item = PyIter_Next(iter.ptr())) items.push_back(nb::steal(item));
  if (PyErr_Occurred()) throw_pending();
  return items;
}

bool float_of(nb::handle item, float* out) {
  double d = PyFloat_AsDouble(item.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    drop_pending_exception();
    return false;
  }
  *out = static_cast<float>(d);
  return true;
}

bool is_row_like(nb::handle item) {
  if (as_tensor(item)) return true;
  if (auto listed = via_tolist(item)) {
    TolistDepth depth;
    return is_row_like(*listed);
  }
  if (is_text_like(item)) return false;
  if (PySequence_Check(item.ptr())) return true;
  PyObject* it = PyObject_GetIter(item.ptr());
  if (!it) {
    drop_pending_exception();
    return false;
  }
  Py_DECREF(it);
  return true;
}

constexpr const char* kDataMessage = "Tensor data must be an iterable of floats or nested iterables";
constexpr const char* kRowMessage = "Tensor rows must be sequences of numbers";
// The most room reserved ahead for nested rows; beyond it no allocation could
// succeed (and a buffer's size limit would panic), so the values grow as they come.
constexpr size_t kMostReserved = size_t{1} << 60;

}  // namespace

size_t extract_dimension(nb::handle value, const char* label) {
  const std::string display = safe_repr(value);
  auto not_integer = [&]() { throw_type_error(std::string("Tensor ") + label + " must be an integer, got " + display); };
  PyObject* r = PyObject_CallMethod(value.ptr(), "__int__", nullptr);
  if (!r) {
    drop_pending_exception();
    r = PyObject_CallMethod(value.ptr(), "__index__", nullptr);
    if (!r) {
      drop_pending_exception();
      not_integer();
    }
  }
  nb::object result = nb::steal(r);
  if (!PyLong_Check(r)) not_integer();
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(r, &overflow);
  if (overflow < 0) {
    // Below the 64-bit range: still a negative value within 128 bits or beyond it.
    nb::object min128 = nb::steal(PyLong_FromString("-170141183460469231731687303715884105728", nullptr, 10));
    if (PyObject_RichCompareBool(r, min128.ptr(), Py_LT) == 1) not_integer();
    throw_value_error(std::string("Tensor ") + label + " must be non-negative, got " + safe_repr(result));
  }
  if (overflow > 0) {
    nb::object max128 = nb::steal(PyLong_FromString("170141183460469231731687303715884105727", nullptr, 10));
    if (PyObject_RichCompareBool(r, max128.ptr(), Py_GT) == 1) not_integer();
    // Above the signed 64-bit range: a dimension up to 2^64 - 1 is still valid.
    const unsigned long long u = PyLong_AsUnsignedLongLong(r);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      throw_overflow_error("tensor dimension overflowed");
    }
    return static_cast<size_t>(u);
  }
  if (v == -1 && PyErr_Occurred()) throw_pending();
  if (v < 0) throw_value_error(std::string("Tensor ") + label + " must be non-negative, got " + std::to_string(v));
  return static_cast<size_t>(v);
}

std::optional<std::pair<size_t, size_t>> as_shape_pair(nb::handle value) {
  if (is_text_like(value) || !PySequence_Check(value.ptr())) return std::nullopt;
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    drop_pending_exception();
    return std::nullopt;
  }
  nb::object iter = nb::steal(it);
  std::vector<nb::object> items;
  while (PyObject* item = PyIter_Next(iter.ptr())) {
    items.push_back(nb::steal(item));
    if (items.size() > 2) break;
  }
  if (PyErr_Occurred()) {
    drop_pending_exception();
    return std::nullopt;
  }
  if (items.size() != 2) return std::nullopt;
  try {
    size_t r = extract_dimension(items[0], "shape[0]");
    size_t c = extract_dimension(items[1], "shape[1]");
    return std::make_pair(r, c);
  } catch (nb::python_error& e) {
    // Not a pair: the conversion error is dropped with the exception object
    // (an interrupt passes).
    if (!e.matches(PyExc_Exception)) throw;
    return std::nullopt;
  }
}

std::vector<float> parse_tensor_row(nb::handle row) {
  if (PyTensor* t = as_tensor(row)) {
    SharedBorrow borrow(t->borrow);
    const auto& tensor = t->tensor;
    if (tensor.rows() == 0) return {};
    if (tensor.rows() >= 2) throw_type_error(kRowMessage);
    auto data = tensor.data();
    return std::vector<float>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(tensor.cols()));
  }
  if (auto listed = via_tolist(row)) {
    TolistDepth depth;
    return parse_tensor_row(*listed);
  }
  std::vector<nb::object> items = collect_items(row, kRowMessage);
  std::vector<float> out(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    if (!float_of(items[i], &out[i])) throw_type_error(kRowMessage);
  return out;
}

TensorData parse_tensor_data(nb::handle data) {
  if (PyTensor* t = as_tensor(data)) {
    SharedBorrow borrow(t->borrow);
    return {t->tensor.rows(), t->tensor.cols(), tensor::AlignedVec::from_span(t->tensor.data())};
  }
  if (auto listed = via_tolist(data)) {
    TolistDepth depth;
    return parse_tensor_data(*listed);
  }
  std::vector<nb::object> items = collect_items(data, kDataMessage);
  if (items.empty()) return {};
  TensorData out;
  if (!is_row_like(items[0])) {
    out.rows = 1;
    out.cols = items.size();
    out.values = tensor::AlignedVec::alloc(items.size());
    for (size_t i = 0; i < items.size(); ++i)
      if (!float_of(items[i], &out.values[i])) throw_type_error(kDataMessage);
    return out;
  }
  out.rows = items.size();
  for (size_t i = 0; i < items.size(); ++i) {
    std::vector<float> row = parse_tensor_row(items[i]);
    if (i == 0) {
      out.cols = row.size();
      // Room for rows x first row's length, when it can be had: the later
      // rows may be shorter (an error below), so a size that cannot be
      // reserved only means the values grow as they come.
      size_t total = 0;
      if (!__builtin_mul_overflow(out.rows, out.cols, &total) && total <= kMostReserved) {
        try {
          out.values = tensor::AlignedVec::with_capacity(total);
        } catch (const std::bad_alloc&) {
        }
      }
    } else if (row.size() != out.cols) {
      throw_value_error("Tensor rows must all share the same length");
    }
    out.values.extend(row);
  }
  return out;
}

std::vector<float> extract_float_vector(nb::handle value) {
  constexpr const char* kMessage = "expected a PyTensor or iterable of floats";
  if (PyTensor* t = as_tensor(value)) {
    SharedBorrow borrow(t->borrow);
    auto data = t->tensor.data();
    return std::vector<float>(data.begin(), data.end());
  }
  if (PyList_Check(value.ptr())) {
    // An item's __float__ may change the list: its length is read afresh and
    // each item is held while it converts.
    std::vector<float> out;
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(value.ptr())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
      nb::object item = nb::borrow(PyList_GET_ITEM(value.ptr(), i));
      double d = PyFloat_AsDouble(item.ptr());
      if (d == -1.0 && PyErr_Occurred()) throw_pending();
      out.push_back(static_cast<float>(d));
    }
    return out;
  }
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) throw_type_error(kMessage);
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    drop_pending_exception();
    throw_type_error(kMessage);
  }
  nb::object iter = nb::steal(it);
  std::vector<float> out;
  while (PyObject* item = PyIter_Next(iter.ptr())) {
    nb::object owned = nb::steal(item);
    float f;
    if (!float_of(owned, &f)) throw_type_error(kMessage);
    out.push_back(f);
  }
  if (PyErr_Occurred()) {
    drop_pending_exception();
    throw_type_error(kMessage);
  }
  return out;
}

}  // namespace qn::py
