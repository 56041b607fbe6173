// The `vellixk` submodule: its classes and functions in registration order, its
// documentation and export list, and the names copied to the top level. Also
// the conversions the vellixk binding sources share.
#include <Python.h>

#include "python/areas.h"
#include "python/vellixk/context.h"
#include "python/vellixk/shared.h"
#include "python/frame/convert.h"

namespace qn::py {

namespace {

// While this is null, vellixk_context_arg refuses every object.
PyObject* g_context_class = nullptr;  // set once, never released

// Becomes `__all__` of the submodule. Each name must be registered in register_vellixk_module,
// because a star import raises AttributeError for a listed name that the module lacks.
constexpr const char* kVellixkAll[] = {
    "VellixKFftPlan", "MaxwellVellixKHint", "MaxwellVellixKBridge", "MaxwellFingerprint", "MeaningGate",
    "SequentialZ", "MaxwellPulse", "MaxwellProjector", "required_blocks", "expected_z_curve", "simulate_z_curve",
    "polarisation_slope", "VellixKContext", "VellixKHeuristicHint", "VellixKWilsonMetrics",
    "VellixKAiRewriteConfig", "VellixKAiRewritePrompt", "wilson_lower_bound", "should_rewrite",
    "synthesize_program", "rewrite_with_wilson", "rewrite_with_ai",
};

// A subset of kVellixkAll. The fingerprint, gate, sequential, pulse and projector classes and the
// Maxwell functions are left out, so this source does not copy them to the top level.
constexpr const char* kTopLevelNames[] = {
    "VellixKFftPlan", "MaxwellVellixKHint", "MaxwellVellixKBridge", "VellixKContext", "VellixKHeuristicHint",
    "VellixKWilsonMetrics", "VellixKAiRewriteConfig", "VellixKAiRewritePrompt", "wilson_lower_bound",
    "should_rewrite", "synthesize_program", "rewrite_with_wilson", "rewrite_with_ai",
};

// Takes the exported name from the class itself, so the two cannot drift apart. `text` points into
// `name`, which must outlive the call to add.
void add_class(nb::handle module, nb::handle cls) {
  nb::object name = nb::steal(PyObject_GetAttrString(cls.ptr(), "__name__"));
  if (!name) throw_pending();
  const char* text = PyUnicode_AsUTF8(name.ptr());
  if (!text) throw_pending();
  add(module, text, cls);
}

}  // namespace

void remember_vellixk_context_class(nb::handle cls) {
  // The first class wins and later calls change nothing. Borrowing and then releasing leaves one
  // extra reference, which keeps the class alive for the raw pointer.
  if (!g_context_class) g_context_class = nb::borrow(cls).release().ptr();
}

kdsl::VellixKContext vellixk_context_arg(nb::handle value, const char* name) {
  // Instances of subclasses pass this check too.
  if (!g_context_class || !PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(g_context_class))) {
    throw_wrong_class(value, name, "VellixKContext");
  }
  // The context class keeps its record private; its read-only properties give
  // every field.
  auto u32_attr = [&](const char* attr) {
    nb::object v = nb::steal(PyObject_GetAttrString(value.ptr(), attr));
    if (!v) throw_pending();
    return to_u32(v, attr);
  };
  kdsl::VellixKContext ctx;
  ctx.rows = u32_attr("rows");
  ctx.cols = u32_attr("cols");
  ctx.k = u32_attr("k");
  nb::object sg = nb::steal(PyObject_GetAttrString(value.ptr(), "subgroup"));
  if (!sg) throw_pending();
  ctx.subgroup = to_bool(sg, "subgroup");
  ctx.subgroup_capacity = u32_attr("subgroup_capacity");
  ctx.kernel_capacity = u32_attr("kernel_capacity");
  ctx.tile_cols = u32_attr("tile_cols");
  ctx.radix = u32_attr("radix");
  ctx.segments = u32_attr("segments");
  return ctx;
}

// Callers carry on as if the value were good after this call, so it must not return. Passing an
// int as `plan` gives "'int' object cannot be converted to 'RankPlan'".
void throw_wrong_class(nb::handle value, const char* name, const char* target) {
  throw_argument_error(name, "'" + py_type_name(value) + "' object cannot be converted to '" + target + "'");
}

std::vector<double> to_f64_sequence(nb::handle value, const char* name) {
  // A str is itself a sequence and would pass the next check, so it has to be refused first.
  if (PyUnicode_Check(value.ptr())) throw_argument_error(name, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(value.ptr())) throw_wrong_class(value, name, "Sequence");
  // An item's __float__ may change the list being read (for a list the fast
  // sequence is the list itself): to_list_of reads the length afresh and holds
  // each item while it converts.
  return to_list_of(value, name, [](nb::handle item, const char* n) { return to_f64(item, n); });
}

std::array<float, 3> to_f32_triple(nb::handle value, const char* name) {
  // A list of three floats is refused with a TypeError, while a tuple of the wrong length is a
  // ValueError: a pair gives "expected tuple of length 3, but got tuple of length 2".
  if (!PyTuple_Check(value.ptr())) throw_wrong_class(value, name, "PyTuple");
  const Py_ssize_t n = PyTuple_GET_SIZE(value.ptr());
  if (n != 3) {
    throw_value_error("expected tuple of length 3, but got tuple of length " + std::to_string(n));
  }
  std::array<float, 3> out{};
  // A tuple keeps its items for its whole life, so borrowed items are enough even if a conversion
  // runs Python code.
  for (Py_ssize_t i = 0; i < 3; ++i) out[static_cast<size_t>(i)] = to_f32(PyTuple_GET_ITEM(value.ptr(), i), name);
  return out;
}

nb::object py_f64_list(const std::vector<double>& values) {
  nb::list out = new_list();
  for (double v : values) out.append(nb::float_(v));
  return out;
}

// Fills the submodule first and attaches it to the parent last.
void register_vellixk_module(nb::handle m) {
  nb::object sub = new_module("vellixk");
  nb::module_ sub_module = nb::borrow<nb::module_>(sub);

  add_class(sub, vellixk_fft_plan_class());
  // Must come before the lookup below, which finds the context class as an attribute of the
  // submodule.
  register_vellixk_context(sub_module);
  if (PyObject* ctx_class = PyObject_GetAttrString(sub.ptr(), "VellixKContext")) {
    remember_vellixk_context_class(ctx_class);
    // The lookup returned a new reference and remember_vellixk_context_class took its own, so this
    // one is given back.
    Py_DECREF(ctx_class);
  } else {
    // A failed lookup does not stop the import, but the pending error must be cleared before
    // further Python calls.
    PyErr_Clear();
  }
  add_class(sub, vellixk_heuristic_hint_class());
  add_class(sub, vellixk_wilson_metrics_class());
  add_class(sub, vellixk_ai_config_class());
  add_class(sub, vellixk_ai_prompt_class());
  add_class(sub, maxwell_hint_class());
  add_class(sub, maxwell_bridge_class());
  add_class(sub, maxwell_fingerprint_class());
  add_class(sub, meaning_gate_class());
  add_class(sub, sequential_z_class());
  add_class(sub, maxwell_pulse_class());
  add_class(sub, maxwell_projector_class());
  add_maxwell_functions(sub);
  add_rewrite_functions(sub);
  add_ai_rewrite_function(sub);

  set(sub, "__doc__", nb::str("VellixK DSL helpers & Maxwell bridges"));
  nb::list all = new_list();
  for (const char* name : kVellixkAll) all.append(nb::str(name));
  set(sub, "__all__", all);
  add_submodule(m, sub);

  // Copies from the submodule, so it has to follow every registration above.
  set_from(m, sub, kTopLevelNames);
}

}  // namespace qn::py
