// Argument conversions with the system's texts: a failed conversion raises
// TypeError "argument '{name}': {message}"; out-of-range integers raise
// OverflowError (the interpreter's conversion error, unchanged).
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/frame/frame.h"

namespace qn::py {

// "'{type name of value}' object cannot be converted to '{target}'".
std::string conversion_text(nb::handle value, std::string_view target);
// Raises TypeError "argument '{name}': {message}".
[[noreturn]] void throw_argument_error(const char* name, const std::string& message);
// Turns the pending TypeError of a failed conversion into the argument error;
// any other pending exception is raised as it is.
[[noreturn]] void rethrow_conversion(const char* name);

uint64_t to_u64(nb::handle value, const char* name);
int64_t to_i64(nb::handle value, const char* name);
uint32_t to_u32(nb::handle value, const char* name);
uint8_t to_u8(nb::handle value, const char* name);
size_t to_usize(nb::handle value, const char* name);
// Narrowed to the nearest float: ±inf beyond the float range, NaN kept.
float to_f32(nb::handle value, const char* name);
float narrow_f32(double value);
double to_f64(nb::handle value, const char* name);
bool to_bool(nb::handle value, const char* name);
std::string to_string(nb::handle value, const char* name);
std::vector<float> to_f32_list(nb::handle value, const char* name);

// The items of a sequence (a str is refused), each converted by
// item(element, name): the conversion behind to_f32_list and its nested forms.
// sequence_or_throw: the sequence of `value` (a new reference), or TypeError
// "argument '<name>': ..." (without the argument's part when name is null);
// an exception the iteration itself raises propagates unchanged.
PyObject* sequence_or_throw(nb::handle value, const char* name);
template <class Item>
auto to_list_of(nb::handle value, const char* name, Item&& item) {
  nb::object seq = nb::steal(sequence_or_throw(value, name));
  std::vector<decltype(item(nb::handle(), name))> out;
  out.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.ptr())));
  // For a list the sequence is the list itself, which an item's conversion may
  // change: the length is read afresh and each item is held while it converts.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
    nb::object element = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
    out.push_back(item(nb::handle(element), name));
  }
  return out;
}

// The items of a tuple of exactly `n` elements (borrowed, valid while `value`
// lives), or the argument TypeError: "'<type>' object cannot be converted to
// 'PyTuple'" / "expected tuple of length n, but got tuple of length m".
PyObject* const* tuple_items_or_throw(nb::handle value, const char* name, Py_ssize_t n);
// The two items of a pair inside a sequence argument: a non-tuple is the
// argument TypeError above, a tuple of another length ValueError "expected
// tuple of length 2, but got tuple of length {}" (without the argument's name).
PyObject* const* pair_items(nb::handle item, const char* name);

// Argument i of `args`: absent or None gives nullopt.
std::optional<uint64_t> opt_u64(const Args& args, size_t i);
std::optional<float> opt_f32(const Args& args, size_t i);
std::optional<std::string> opt_string(const Args& args, size_t i);
// Argument i converted, or `fallback` when not given.
uint64_t arg_u64(const Args& args, size_t i, uint64_t fallback = 0);
size_t arg_usize(const Args& args, size_t i, size_t fallback = 0);
float arg_f32(const Args& args, size_t i, float fallback = 0.0f);
double arg_f64(const Args& args, size_t i, double fallback = 0.0);
bool arg_bool(const Args& args, size_t i, bool fallback = false);

// Python float list / int helpers for results.
nb::object float_list(const float* values, size_t n);
nb::object float_list(const std::vector<float>& values);
nb::object int_list(const std::vector<uint64_t>& values);
// A new Python float / int (a 32-bit float widens exactly).
nb::object float_object(double value);
nb::object uint_object(uint64_t value);
// A new empty dict / list. nanobind's default nb::dict() and nb::list() keep
// a null object when the interpreter is out of memory, and the first item
// stored into it then crashes; these raise the MemoryError instead.
nb::dict new_dict();
nb::list new_list();

// repr() of a value, "<object>" when repr raises an Exception (an interrupt
// passes unchanged).
std::string safe_repr(nb::handle value);
// The type name of a value ("list").
std::string py_type_name(nb::handle value);

}  // namespace qn::py
