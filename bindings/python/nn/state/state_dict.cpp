/*
 * Turns Python values into state dicts and key-map rules, and turns compatibility reports back
 * into Python dicts. Reading a state dict has two stages: a collector checks the whole value and
 * holds its tensors, then the tensors are cloned, so a value of the wrong form is turned down
 * before any cloning. A wrong form is a quiet nullopt inside the readers and becomes a TypeError
 * in the throwing wrapper. The key-map check chains these steps, taking the checkpoint before the
 * rules, and passes library errors on as Python exceptions.
 */
#include "python/nn/state/state_dict.h"

#include <string>
#include <utility>

#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/tensor/object.h"

namespace qn::py {

namespace {

constexpr const char* kNotStateDict = "state dict must be a mapping of str -> Tensor or a sequence of (str, Tensor)";
constexpr const char* kNotKeyMap = "key_map must be a dict mapping source keys to target keys or rule dicts";
constexpr const char* kBadRule = "key_map values must be target strings or dicts with target/transform fields";

// The UTF-8 text of a str, or nullopt (nothing pending) for anything else.
std::optional<std::string> str_or_none(PyObject* value) {
  if (!PyUnicode_Check(value)) return std::nullopt;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(value, &n);
  if (!s) {
    // The caller sees nullopt as a plain mismatch and goes on calling Python, so the encoding
    // error must not stay pending.
    PyErr_Clear();
    return std::nullopt;
  }
  // The explicit length keeps names with embedded NUL characters whole.
  return std::string(s, static_cast<size_t>(n));
}

// The UTF-8 text of a str, or the conversion TypeError naming "PyString"; an
// encoding failure (a lone surrogate) propagates as it is.
std::string str_or_throw(PyObject* value) {
  if (!PyUnicode_Check(value)) throw_type_error(conversion_text(value, "PyString"));
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(value, &n);
  if (!s) throw_pending();
  return std::string(s, static_cast<size_t>(n));
}

using Items = std::vector<std::pair<std::string, nb::object>>;

// Every item converted first, then each tensor cloned under a momentary
// shared borrow: a conflicting writer is a panic, not a form mismatch.
nn::StateDict clone_items(const Items& items) {
  nn::StateDict out;
  out.reserve(items.size());
  for (const auto& [name, obj] : items) {
    // A repeated name overwrites: [("w", A), ("w", B)] leaves one entry holding B. The dereference
    // relies on the collectors, which let in only objects that as_tensor accepts.
    out.insert_or_assign(name, clone_tensor(*as_tensor(obj)));
  }
  return out;
}

// All or nothing: one item of the wrong form rejects the whole value. An empty sequence is a valid
// result with no items, which is not the same as nullopt.
std::optional<Items> sequence_items(nb::handle value) {
  // A str is itself a sequence and must be excluded by name. A dict fails PySequence_Check and so
  // is left to dict_items.
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) return std::nullopt;
  nb::object seq = nb::steal(PySequence_Fast(value.ptr(), "state dict"));
  // An object may pass the sequence check and still fail to iterate; that counts as another form,
  // so its exception is dropped.
  if (!seq.is_valid()) {
    drop_pending_exception();
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  Items items;
  items.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.ptr(), i);
    // The pair must be a tuple: a list such as ["w", tensor] is refused.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return std::nullopt;
    auto name = str_or_none(PyTuple_GET_ITEM(item, 0));
    PyObject* value_obj = PyTuple_GET_ITEM(item, 1);
    if (!name || !as_tensor(value_obj)) return std::nullopt;
    // Takes a reference, so the tensor outlives seq, which may be a temporary list freed on
    // return.
    items.emplace_back(std::move(*name), nb::borrow(value_obj));
  }
  return items;
}

std::optional<Items> dict_items(nb::handle value) {
  if (!PyDict_Check(value.ptr())) return std::nullopt;
  Items items;
  items.reserve(static_cast<size_t>(PyDict_Size(value.ptr())));
  Py_ssize_t pos = 0;
  PyObject *key, *item;
  // PyDict_Next lends its key and value without a reference, so the tensor is borrowed into items
  // below to keep it alive until it is cloned.
  while (PyDict_Next(value.ptr(), &pos, &key, &item)) {
    auto name = str_or_none(key);
    if (!name || !as_tensor(item)) return std::nullopt;
    items.emplace_back(std::move(*name), nb::borrow(item));
  }
  return items;
}

// rule[key] held, or an invalid object when absent; an error raised by a
// caller's key while comparing propagates.
nb::object rule_field(PyObject* rule, const char* key) {
  nb::str name(key);
  PyObject* found = PyDict_GetItemWithError(rule, name.ptr());
  // A null result means either an absent key or a failed lookup; the pending error tells them
  // apart.
  if (!found && PyErr_Occurred()) throw_pending();
  return found ? nb::borrow(found) : nb::object();
}

nb::str text(const std::string& s) { return nb::str(s.data(), s.size()); }

nb::object hash_dict(const std::string& hash) {
  nb::dict d = new_dict();
  d["hash"] = text(hash);
  return d;
}

// The members both dict forms end their counts with, in their order.
void add_counts_and_hashes(nb::dict& d, const nn::StateDictCompatReport& report) {
  d["missing"] = uint_object(report.missing);
  d["shape_mismatched"] = uint_object(report.shape_mismatched);
  d["extra"] = uint_object(report.extra);
  d["source"] = hash_dict(report.source_hash);
  d["matched_subset"] = hash_dict(report.matched_subset_hash);
}

}  // namespace

// The optional tests whether the form matched, not whether there were entries, so an empty list or
// dict yields an empty state dict.
std::optional<nn::StateDict> state_dict_from_py(nb::handle value) {
  if (auto items = sequence_items(value)) return clone_items(*items);
  if (auto items = dict_items(value)) return clone_items(*items);
  return std::nullopt;
}

nn::StateDict state_dict_or_throw(nb::handle value) {
  auto state = state_dict_from_py(value);
  if (!state) throw_type_error(kNotStateDict);
  return std::move(*state);
}

std::vector<nn::KeyMapRule> key_map_from_py(nb::handle key_map) {
  if (!PyDict_Check(key_map.ptr())) throw_type_error(kNotKeyMap);
  // A snapshot of the items: looking up "target" in a rule dict may run the
  // __eq__ of a caller's key, which could change the key map meanwhile.
  nb::object items = nb::steal(PyDict_Items(key_map.ptr()));
  if (!items.is_valid()) throw_pending();
  std::vector<nn::KeyMapRule> rules;
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  rules.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    PyObject* value = PyTuple_GET_ITEM(pair, 1);
    nn::KeyMapRule rule;
    rule.source = str_or_throw(key);
    // The short form sets the target alone and leaves the rule's transform at its default.
    if (PyUnicode_Check(value)) {
      rule.target = str_or_throw(value);
    } else if (PyDict_Check(value)) {
      nb::object target = rule_field(value, "target");
      if (!target.is_valid()) throw_value_error("key_map rule missing 'target'");
      rule.target = str_or_throw(target.ptr());
      nb::object transform = rule_field(value, "transform");
      // Absent is allowed, but a present None is not: it is a valid object that is no str, so it
      // raises the conversion TypeError.
      if (transform.is_valid()) rule.transform = str_or_throw(transform.ptr());
    } else {
      throw_type_error(kBadRule);
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Parses both Python values before calling the library check of the same name, then sorts its
// errors into two kinds.
nn::StateDictMapping check_state_dict_compat_with_key_map(const nn::StateDict& expected, nb::handle checkpoint,
                                                          nb::handle key_map) {
  const nn::StateDict source = state_dict_or_throw(checkpoint);
  const std::vector<nn::KeyMapRule> rules = key_map_from_py(key_map);
  auto mapping = nn::check_state_dict_compat_with_key_map(expected, source, rules);
  if (!mapping) {
    const nn::KeyMapError& e = mapping.error();
    if (e.kind == nn::KeyMapError::Kind::UnsupportedTransform) throw_value_error(e.message());
    // For kinds other than an unsupported transform the error must carry a tensor error, since it
    // is dereferenced without a test.
    throw_tensor_error(*e.tensor);
  }
  return std::move(*mapping);
}

nb::object shape_to_py(const std::optional<tensor::Shape>& shape) {
  if (!shape) return nb::none();
  return nb::make_tuple(uint_object(shape->rows), uint_object(shape->cols));
}

// Here "matched" is the verdict and the number is under "matched_count"; to_report_dict puts the
// number under "matched". With two matching entries, the first form has matched_count 2 and the
// second matched 2.
nb::object to_summary_dict(const nn::StateDictCompatReport& report) {
  nb::dict d = new_dict();
  d["matched"] = nb::bool_(report.compatible);
  d["compatible"] = nb::bool_(report.compatible);
  d["matched_count"] = uint_object(report.matched);
  add_counts_and_hashes(d, report);
  return d;
}

nb::object to_report_dict(const nn::StateDictCompatReport& report) {
  nb::dict d = new_dict();
  d["compatible"] = nb::bool_(report.compatible);
  d["matched"] = uint_object(report.matched);
  add_counts_and_hashes(d, report);
  nb::list entries = new_list();
  // One row per report entry, in the report's order. A shape the entry does not have becomes None,
  // so the row has the same keys in either case.
  for (const nn::StateDictCompatEntry& e : report.entries) {
    nb::dict row = new_dict();
    row["name"] = text(e.name);
    row["status"] = text(e.status);
    row["source_name"] = text(e.source_name);
    row["transform"] = text(e.transform);
    row["expected_shape"] = shape_to_py(e.expected_shape);
    row["source_shape"] = shape_to_py(e.source_shape);
    row["original_source_shape"] = shape_to_py(e.original_source_shape);
    entries.append(row);
  }
  d["entries"] = entries;
  return d;
}

}  // namespace qn::py
