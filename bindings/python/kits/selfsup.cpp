// The selfsup submodule: info_nce and masked_mse over Python sequences of rows.
// Every argument is converted before any computation (rows straight into one
// contiguous f32 buffer); every core error is raised as ValueError with its
// displayed text. Nothing here releases the interpreter lock.
#include <cstdint>
#include <vector>

#include "kits/selfsup/objectives.h"
#include "python/areas.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"

namespace qn::py {

namespace {

using selfsup::RowBatch;

float element_f32(nb::handle item, const char* name) {
  if (PyFloat_CheckExact(item.ptr())) return static_cast<float>(PyFloat_AS_DOUBLE(item.ptr()));
  return to_f32(item, name);
}

// A sequence of sequences of real numbers as one batch (a str is refused at
// either level).
RowBatch rows_arg(nb::handle value, const char* name) {
  nb::object outer = nb::steal(sequence_or_throw(value, name));
  RowBatch batch;
  // A list is the sequence itself, which a conversion (__float__) may change:
  // lengths are read afresh and each item is held while it converts.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(outer.ptr()); ++i) {
    nb::object row = nb::borrow(PySequence_Fast_GET_ITEM(outer.ptr(), i));
    nb::object inner = nb::steal(sequence_or_throw(row, name));
    std::size_t count = 0;
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(inner.ptr()); ++k) {
      nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(inner.ptr(), k));
      batch.values.push_back(element_f32(item, name));
      ++count;
    }
    batch.lengths.push_back(count);
  }
  return batch;
}

std::vector<std::vector<std::uint64_t>> masks_arg(nb::handle value, const char* name) {
  return to_list_of(value, name, [](nb::handle row, const char* n) {
    return to_list_of(row, n, [](nb::handle item, const char* m) { return to_u64(item, m); });
  });
}

template <class T>
T value_or_raise(selfsup::Result<T>&& r) {
  if (!r) throw_value_error(r.error().display());
  return std::move(*r);
}

nb::object py_info_nce(nb::handle, Args& a) {
  const RowBatch anchors = rows_arg(a[0], a.name(0));
  const RowBatch positives = rows_arg(a[1], a.name(1));
  const float temperature = arg_f32(a, 2, 0.07f);
  const bool normalize = arg_bool(a, 3, true);
  auto r = value_or_raise(selfsup::info_nce(anchors, positives, temperature, normalize));

  const std::size_t n = r.batch;
  nb::object logits = nb::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!logits.is_valid()) throw_pending();
  for (std::size_t i = 0; i < n; ++i) {
    PyList_SET_ITEM(logits.ptr(), static_cast<Py_ssize_t>(i), float_list(r.logits.data() + i * n, n).release().ptr());
  }
  nb::dict out = new_dict();
  out["loss"] = nb::float_(static_cast<double>(r.loss));
  out["logits"] = logits;
  out["labels"] = int_list(r.labels);
  out["batch"] = nb::int_(n);
  out["temperature"] = nb::float_(static_cast<double>(temperature));
  out["normalized"] = nb::bool_(normalize);
  return out;
}

nb::object py_masked_mse(nb::handle, Args& a) {
  const RowBatch predictions = rows_arg(a[0], a.name(0));
  const RowBatch targets = rows_arg(a[1], a.name(1));
  const auto masks = masks_arg(a[2], a.name(2));
  auto r = value_or_raise(selfsup::masked_mse(predictions, targets, masks));
  nb::dict out = new_dict();
  out["loss"] = nb::float_(static_cast<double>(r.loss));
  out["total_masked"] = nb::int_(r.total_masked);
  out["per_example"] = float_list(r.per_example);
  return out;
}

}  // namespace

void register_selfsup_module(nb::handle selfsup) {
  def<py_info_nce>(selfsup, "info_nce", "(anchors, positives, temperature=0.07, normalize=True)",
                   "InfoNCE loss of anchor rows against positive rows (anchor i matches positive i), with the "
                   "logit matrix and the labels.");
  def<py_masked_mse>(selfsup, "masked_mse", "(predictions, targets, mask_indices)",
                     "Mean squared reconstruction error over each sample's listed positions.");
  set(selfsup, "__doc__", nb::str("Self-supervised objectives exposed from native implementations."));
}

}  // namespace qn::py
