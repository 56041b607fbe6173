/*
 * Moves matrices between Python and flat row-major float buffers and computes simple norms. Input
 * may be a Tensor, whose shape is checked before its data is copied, or nested sequences, which
 * are converted element by element and then checked for row and column counts. A value that cannot
 * be converted ends in one shared TypeError, a wrong shape in a ValueError. The way back builds a
 * list of row lists.
 */
#include "python/kits/vision/convert.h"

#include <cmath>

#include "python/frame/errors.h"
#include "python/tensor/object.h"
#include "python/frame/convert.h"

namespace qn::py {
namespace {

[[noreturn]] void not_a_matrix() { throw_type_error("expected a Tensor or sequence of sequences of floats"); }

// The items of a sequence that is not a str, or the conversion TypeError (an
// interrupt raised by the value's own code passes unchanged).
nb::object items_of(nb::handle value) {
  // Both str and bytes pass PySequence_Check, so they have to be refused by type.
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || !PySequence_Check(value.ptr())) not_a_matrix();
  PyObject* seq = PySequence_Fast(value.ptr(), "");
  if (!seq) {
    drop_pending_exception();
    not_a_matrix();
  }
  return nb::steal(seq);
}

float real_of(nb::handle value) {
  if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr()) && !PyIndex_Check(value.ptr()) &&
      !PyNumber_Check(value.ptr()))
    not_a_matrix();
  const double v = PyFloat_AsDouble(value.ptr());
  // -1.0 is also a valid value, so only a pending exception marks a failed conversion.
  if (v == -1.0 && PyErr_Occurred()) {
    drop_pending_exception();
    not_a_matrix();
  }
  return static_cast<float>(v);
}

}  // namespace

std::vector<float> extract_matrix_values(nb::handle value, std::size_t rows, std::size_t cols) {
  if (as_tensor(value)) {
    ReadTensor read(value, "value");
    const tensor::Tensor& t = read.tensor;
    if (t.rows() != rows || t.cols() != cols)
      throw_value_error("expected tensor shape (" + std::to_string(rows) + ", " + std::to_string(cols) +
                        "), received (" + std::to_string(t.rows()) + ", " + std::to_string(t.cols()) + ")");
    return std::vector<float>(t.data().begin(), t.data().end());
  }
  // Convert every row first: a conversion failure wins over a count mismatch.
  nb::object outer = items_of(value);
  std::vector<std::vector<float>> converted;
  // The size is read again on each pass and every row is held by its own reference, because
  // PySequence_Fast returns a list itself and a __float__ call may change it.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(outer.ptr()); ++i) {
    nb::object row = nb::borrow(PySequence_Fast_GET_ITEM(outer.ptr(), i));
    nb::object inner = items_of(row);
    std::vector<float> values;
    for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(inner.ptr()); ++j) {
      nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(inner.ptr(), j));
      values.push_back(real_of(item));
    }
    converted.push_back(std::move(values));
  }
  if (converted.size() != rows)
    throw_value_error("expected " + std::to_string(rows) + " rows, received " + std::to_string(converted.size()));
  std::vector<float> out;
  out.reserve(rows * cols);
  for (std::size_t i = 0; i < converted.size(); ++i) {
    if (converted[i].size() != cols)
      throw_value_error("row " + std::to_string(i) + " expected " + std::to_string(cols) + " columns, received " +
                        std::to_string(converted[i].size()));
    out.insert(out.end(), converted[i].begin(), converted[i].end());
  }
  return out;
}

// For 3 and -4 this gives l1 7, l2 5, linf 4 and mean -0.5; empty input gives zeros. A NaN is
// skipped by linf but carries through to the other three.
std::map<std::string, float> norm_summary(const std::vector<float>& values) {
  float l1 = 0.0f, sq = 0.0f, linf = 0.0f, sum = 0.0f;
  for (float x : values) {
    l1 += std::fabs(x);
    sq += x * x;
    if (!std::isnan(x) && std::fabs(x) > linf) linf = std::fabs(x);
    sum += x;
  }
  const float mean = values.empty() ? 0.0f : sum / static_cast<float>(values.size());
  return {{"l1", l1}, {"l2", std::sqrt(sq)}, {"linf", linf}, {"mean", mean}};
}

nb::object tensor_to_rows(const tensor::Tensor& t) {
  nb::list rows = new_list();
  const std::span<const float> data = t.data();
  for (std::size_t r = 0; r < t.rows(); ++r) {
    nb::list row = new_list();
    // Row-major lookup: with 3 columns, row 1 and column 2 read index 5.
    for (std::size_t c = 0; c < t.cols(); ++c) row.append(nb::float_(static_cast<double>(data[r * t.cols() + c])));
    rows.append(row);
  }
  return rows;
}

}  // namespace qn::py
