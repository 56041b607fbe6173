// What the `vellixk` and `julia` binding sources share: the class builders
// (each creates its class once per process and returns it) and the
// conversions these areas repeat.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "kdsl/vellixk_rewrite.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "kdsl/eval.h"

namespace qn::py {

namespace nb = nanobind;

// vellixk_rewrite.cpp
nb::handle vellixk_fft_plan_class();
nb::handle vellixk_heuristic_hint_class();
nb::handle vellixk_wilson_metrics_class();
void add_rewrite_functions(nb::handle module);  // wilson_lower_bound .. rewrite_with_wilson
// vellixk_ai.cpp
nb::handle vellixk_ai_config_class();
nb::handle vellixk_ai_prompt_class();
void add_ai_rewrite_function(nb::handle module);  // rewrite_with_ai
// vellixk_bridge.cpp
nb::handle maxwell_hint_class();
nb::handle maxwell_bridge_class();
nb::handle meaning_gate_class();
// vellixk_maxwell.cpp
nb::handle maxwell_fingerprint_class();
nb::handle sequential_z_class();
nb::handle maxwell_pulse_class();
nb::handle maxwell_projector_class();
void add_maxwell_functions(nb::handle module);  // required_blocks .. polarisation_slope

// The VellixKContext class object, remembered when the submodule registers it.
void remember_vellixk_context_class(nb::handle cls);
// The context record of a VellixKContext argument (TypeError naming the
// argument for another object).
kdsl::VellixKContext vellixk_context_arg(nb::handle value, const char* name);

// The record of a VellixKHeuristicHint / VellixKWilsonMetrics object, or null.
const kdsl::VellixKHeuristicHint* heuristic_hint_of(nb::handle value);
const kdsl::VellixKWilsonMetrics* wilson_metrics_of(nb::handle value);
nb::object new_heuristic_hint(const kdsl::VellixKHeuristicHint& hint);
nb::object new_wilson_metrics(const kdsl::VellixKWilsonMetrics& metrics);

// TypeError "argument '{name}': '{type}' object cannot be converted to '{target}'".
[[noreturn]] void throw_wrong_class(nb::handle value, const char* name, const char* target);

// The value inside `self`, or TypeError when it is not an initialised instance.
template <class T>
T& self_as(nb::handle self, const char* class_name) {
  T* obj = instance_of<T>(self);
  if (!obj) throw_type_error(std::string(class_name) + " is not initialised");
  return *obj;
}

// An argument that must be an instance of T.
template <class T>
T& arg_as(nb::handle value, const char* name, const char* class_name) {
  T* obj = instance_of<T>(value);
  if (!obj) throw_wrong_class(value, name, class_name);
  return *obj;
}

// A sequence of floats (not a str; iterators are refused), converted whole.
std::vector<double> to_f64_sequence(nb::handle value, const char* name);
// A tuple of exactly three floats, each rounded to f32.
std::array<float, 3> to_f32_triple(nb::handle value, const char* name);

nb::object py_f64_list(const std::vector<double>& values);
inline nb::object py_f32(float v) { return nb::float_(static_cast<double>(v)); }
inline nb::object py_str(const std::string& s) { return nb::str(s.data(), s.size()); }

}  // namespace qn::py
