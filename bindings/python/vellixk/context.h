// The Python face of the VellixK language: the VellixKContext class and the
// conversions that every VellixK binding shares (hint dict, trace dict, the
// front end's errors as Python exceptions).
#pragma once

#include <string_view>

#include <nanobind/nanobind.h>

#include "kdsl/error.h"
#include "kdsl/eval.h"

namespace qn::py {

namespace nb = nanobind;

// {"hard": {...set hard hints in fixed order...}, "soft": [{"field", "value", "weight"}, ...]}.
nb::object hint_set_to_dict(const kdsl::HintSet& hints);
// The trace as Python objects: {"dropped_events", "events", "max_events"}.
nb::object kdsl_trace_to_py(const kdsl::KdslTrace& trace);

// Raises the error of a failed VellixK call: ValueError "unexpected token" or
// "parse error at pos N" for a front-end error; the panic exception carrying
// the fault's text for an evaluation fault.
[[noreturn]] void throw_vellixk_error(const kdsl::VellixKError& error);
// As above, but a parse position is located in `program` (line, column, the
// source line and a caret line).
[[noreturn]] void throw_vellixk_source_error(std::string_view program, const kdsl::VellixKError& error);

// A new VellixKContext object holding `ctx`.
nb::object new_vellixk_context(const kdsl::VellixKContext& ctx);

// Adds the class VellixKContext to the `vellixk` submodule.
void register_vellixk_context(nb::module_& vellixk);

}  // namespace qn::py
