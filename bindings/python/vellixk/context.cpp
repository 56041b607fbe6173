/*
 * Lets Python evaluate VellixK programs against a stored context and get the results as plain
 * dicts and lists. A context is filled from nine constructor arguments or wrapped from a C++
 * value, and the methods registered on it only read it. Both evaluation methods pass the program
 * text to the kdsl evaluator, then convert a success to Python objects and raise a failure as an
 * exception. Hints are converted field by field, while a trace is first turned into JSON and then
 * walked recursively. The hint, trace and error conversions have external linkage, so other
 * bindings can share them.
 */
#include "python/vellixk/context.h"

#include <nlohmann/json.hpp>

#include <string>

#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "kdsl/trace_json.h"
#include "util/panic.h"

namespace qn::py {

namespace {

// Has no borrow flag, because no registered method or property writes to the context.
struct PyVellixKContext {
  kdsl::VellixKContext ctx;
};

// The order of these names must match the argument indices 0 to 8 read in init_context.
const ClassSpec kContextSpec{
    "VellixKContext", "quenlith.vellixk",
    "(rows, cols, k, subgroup, subgroup_capacity, kernel_capacity, tile_cols, radix, segments)"};

// Plain JSON to Python: integers to int, floats to float, objects to dicts in
// member order.
nb::object json_to_py(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return nb::none();
    case nlohmann::json::value_t::boolean: return nb::bool_(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return nb::int_(j.get<std::int64_t>());
    // Kept apart from the signed case because values above 9223372036854775807 do not fit
    // std::int64_t.
    case nlohmann::json::value_t::number_unsigned: return nb::steal(PyLong_FromUnsignedLongLong(j.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float: return nb::float_(j.get<double>());
    case nlohmann::json::value_t::string: {
      const auto& s = j.get_ref<const std::string&>();
      // The length is passed explicitly, so a string with an embedded NUL is not cut short.
      return nb::str(s.data(), s.size());
    }
    case nlohmann::json::value_t::array: {
      nb::list out = new_list();
      // Recurses once per nesting level, so the stack depth follows the depth of the JSON.
      for (const auto& item : j) out.append(json_to_py(item));
      return out;
    }
    case nlohmann::json::value_t::object: {
      nb::dict out = new_dict();
      // nlohmann::json by default keeps object members sorted by key, and a Python dict keeps
      // insertion order, so the keys come out sorted.
      for (const auto& [key, value] : j.items()) out[nb::str(key.data(), key.size())] = json_to_py(value);
      return out;
    }
    // What remains are the library's binary and discarded kinds, which have no plain JSON
    // counterpart.
    default: throw_runtime_error("unsupported JSON value in trace");
  }
}

// The U2 target is reported as a bool, so 0 gives False and any other value gives True. The other
// targets keep their number. Hard and soft hints both go through here and so agree on the type.
nb::object hint_value(kdsl::HintTarget t, std::uint32_t v) {
  if (t == kdsl::HintTarget::U2) return nb::bool_(v != 0);
  return nb::int_(v);
}

PyVellixKContext& context_of(nb::handle self) {
  PyVellixKContext* c = instance_of<PyVellixKContext>(self);
  // Turns a null lookup into a Python TypeError, so callers can use the returned reference without
  // a check of their own.
  if (!c) throw_type_error("VellixKContext is not initialised");
  return *c;
}

// Converts the arguments in signature order into a local context and constructs self last, so the
// first bad argument raises with nothing yet placed in self.
nb::object init_context(nb::handle self, Args& a) {
  kdsl::VellixKContext ctx;
  ctx.rows = to_u32(a[0], "rows");
  ctx.cols = to_u32(a[1], "cols");
  ctx.k = to_u32(a[2], "k");
  ctx.subgroup = to_bool(a[3], "subgroup");
  ctx.subgroup_capacity = to_u32(a[4], "subgroup_capacity");
  ctx.kernel_capacity = to_u32(a[5], "kernel_capacity");
  ctx.tile_cols = to_u32(a[6], "tile_cols");
  ctx.radix = to_u32(a[7], "radix");
  ctx.segments = to_u32(a[8], "segments");
  construct_in_place<PyVellixKContext>(self, PyVellixKContext{ctx});
  return nb::none();
}

nb::object context_eval(nb::handle self, Args& a) {
  const kdsl::VellixKContext& ctx = context_of(self).ctx;
  const std::string program = to_string(a[0], "program");
  auto result = kdsl::vellixk_eval(program, ctx);
  // The program text goes along with the error so that a parse position can be shown as a place in
  // the source.
  if (!result) throw_vellixk_source_error(program, result.error());
  return hint_set_to_dict(*result);
}

nb::object context_eval_with_trace(nb::handle self, Args& a) {
  const kdsl::VellixKContext& ctx = context_of(self).ctx;
  const std::string program = to_string(a[0], "program");
  // The default of 256 also appears in the signature text in init_context_class; keep the two
  // equal.
  const std::size_t max_events = a.given(1) ? to_usize(a[1], "max_events") : 256;
  auto result = kdsl::vellixk_eval_with_trace(program, ctx, max_events);
  if (!result) throw_vellixk_source_error(program, result.error());
  nb::object hints = hint_set_to_dict(result->hints);
  nb::object trace = kdsl_trace_to_py(result->trace);
  return nb::make_tuple(hints, trace);
}

// One instance is generated for each member pointer. The boolean subgroup field has its own
// lambda, so that Python sees a bool instead of an int.
template <auto Field>
nb::object u32_property(nb::handle self, Args&) {
  return nb::int_(context_of(self).ctx.*Field);
}

void init_context_class(nb::handle cls) {
  method<context_eval>(cls, "eval", "($self, program)");
  method<context_eval_with_trace>(cls, "eval_with_trace", "($self, program, max_events=256)");
  property<u32_property<&kdsl::VellixKContext::rows>>(cls, "rows");
  property<u32_property<&kdsl::VellixKContext::cols>>(cls, "cols");
  property<u32_property<&kdsl::VellixKContext::k>>(cls, "k");
  property<u32_property<&kdsl::VellixKContext::subgroup_capacity>>(cls, "subgroup_capacity");
  property<u32_property<&kdsl::VellixKContext::kernel_capacity>>(cls, "kernel_capacity");
  property<u32_property<&kdsl::VellixKContext::tile_cols>>(cls, "tile_cols");
  property<u32_property<&kdsl::VellixKContext::radix>>(cls, "radix");
  property<u32_property<&kdsl::VellixKContext::segments>>(cls, "segments");
  property<[](nb::handle self, Args&) -> nb::object { return nb::bool_(context_of(self).ctx.subgroup); }>(
      cls, "subgroup");
}

}  // namespace

nb::object hint_set_to_dict(const kdsl::HintSet& hints) {
  nb::dict hard = new_dict();
  // Walks the enumerators by number, which relies on them being contiguous from 0 with Segments
  // last; one added after Segments would be left out. The walk also fixes the key order of the
  // dict. Targets without a hard value are omitted, not set to None.
  for (int t = 0; t <= static_cast<int>(kdsl::HintTarget::Segments); ++t) {
    const auto target = static_cast<kdsl::HintTarget>(t);
    if (auto v = hints.hard(target)) {
      const std::string_view name = kdsl::hint_field_name(target);
      hard[nb::str(name.data(), name.size())] = hint_value(target, *v);
    }
  }
  nb::list soft = new_list();
  // Soft hints go into a list, in their stored order, so several entries can name the same field
  // with different values or weights.
  for (const auto& h : hints.soft) {
    nb::dict d = new_dict();
    const std::string_view name = kdsl::hint_field_name(h.target);
    d["field"] = nb::str(name.data(), name.size());
    d["value"] = hint_value(h.target, h.value);
    d["weight"] = nb::float_(static_cast<double>(h.weight));
    soft.append(d);
  }
  nb::dict out = new_dict();
  out["hard"] = hard;
  out["soft"] = soft;
  return out;
}

nb::object kdsl_trace_to_py(const kdsl::KdslTrace& trace) { return json_to_py(kdsl::kdsl_trace_to_json(trace)); }

void throw_vellixk_error(const kdsl::VellixKError& error) {
  // The fault must be tested first: the std::get below throws std::bad_variant_access if the error
  // holds anything but a KdslError.
  if (const auto* fault = std::get_if<kdsl::EvalFault>(&error)) throw Panic(fault->message);
  const auto& e = std::get<kdsl::KdslError>(error);
  // Token errors get a fixed text here, while throw_vellixk_source_error formats all KdslError
  // kinds through the same message function.
  if (e.kind == kdsl::KdslError::Kind::Token) throw_value_error("unexpected token");
  throw_value_error(e.message());
}

void throw_vellixk_source_error(std::string_view program, const kdsl::VellixKError& error) {
  if (const auto* fault = std::get_if<kdsl::EvalFault>(&error)) throw Panic(fault->message);
  throw_value_error(kdsl::kdsl_source_error_message(program, std::get<kdsl::KdslError>(error)));
}

namespace {
nb::handle context_class() {
  return class_once<PyVellixKContext>(kContextSpec, init_context_class,
                                      init_slot<init_context>(kContextSpec.text_signature), /*is_final=*/true);
}
}  // namespace

nb::object new_vellixk_context(const kdsl::VellixKContext& ctx) {
  // Called for its effect, with the result dropped: the class has to exist before an instance is
  // made, and C++ code may ask for a context before the class has been registered.
  context_class();
  return make_instance<PyVellixKContext>(PyVellixKContext{ctx});
}

void register_vellixk_context(nb::module_& vellixk) { add(vellixk, "VellixKContext", context_class()); }

}  // namespace qn::py
