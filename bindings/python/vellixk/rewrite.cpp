// vellixk: the FFT plan, heuristic hints, Wilson metrics, and the synthesis and
// Wilson-gated rewrite functions.
#include <Python.h>

#include "runtime/fft_plan.h"
#include "util/fmt_float.h"
#include "python/vellixk/context.h"
#include "python/vellixk/shared.h"

namespace qn::py {

namespace {

// Each Python class here has its own wrapper struct around a plain record. The helpers class_once,
// make_instance and instance_of are all given this wrapper as their type argument, so the class
// builder, the constructor and the lookups of one class must name the same struct.
struct PyFftPlan {
  runtime::VellixKFftPlan plan;
};
struct PyHeuristicHint {
  kdsl::VellixKHeuristicHint hint;
};
struct PyWilsonMetrics {
  kdsl::VellixKWilsonMetrics metrics;
};

// The signature text is also handed to init_slot by the class builders below. The init functions
// read their arguments by position, so a[0] is the first name in this text and a reordering here
// must be repeated there.
const ClassSpec kFftPlanSpec{"VellixKFftPlan", "quenlith.vellixk", "(radix, tile_cols, segments, subgroup)"};
const ClassSpec kHintSpec{"VellixKHeuristicHint", "quenlith.vellixk", "(field, value_expr, weight, condition_expr)"};
const ClassSpec kMetricsSpec{"VellixKWilsonMetrics", "quenlith.vellixk",
                             "(baseline_latency, candidate_latency, wins, trials)"};

// ------------------------------------------------------------ VellixKFftPlan

const runtime::VellixKFftPlan& plan_of(nb::handle self) { return self_as<PyFftPlan>(self, "VellixKFftPlan").plan; }

// The four arguments are converted into a local plan before anything is placed in `self`. If a
// conversion throws, the object holds no plan and plan_of later answers with a TypeError instead
// of a half-filled record.
nb::object init_fft_plan(nb::handle self, Args& a) {
  runtime::VellixKFftPlan plan;
  plan.radix = to_u32(a[0], "radix");
  plan.tile_cols = to_u32(a[1], "tile_cols");
  plan.segments = to_u32(a[2], "segments");
  plan.subgroup = to_bool(a[3], "subgroup");
  construct_in_place<PyFftPlan>(self, PyFftPlan{plan});
  return nb::none();
}

// The planner's RankPlan is read through its read-only FFT properties.
nb::object fft_plan_from_rank_plan(nb::handle, Args& a) {
  // The class is recognised by its name and its module, not by comparing type objects, so this
  // source needs no link to the planner's class.
  nb::handle plan = a[0];
  nb::object type_name = nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(plan.ptr())), "__name__"));
  nb::object type_module =
      nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(plan.ptr())), "__module__"));
  // A failed attribute lookup returns null and leaves a Python error pending. It is dropped here
  // because a missing name or module is treated as a wrong class below, with its own TypeError.
  PyErr_Clear();
  // The UTF-8 text belongs to the str object, so type_name and type_module must stay alive until
  // the comparison is done.
  const char* name = type_name ? PyUnicode_AsUTF8(type_name.ptr()) : nullptr;
  const char* module = type_module && PyUnicode_Check(type_module.ptr()) ? PyUnicode_AsUTF8(type_module.ptr()) : nullptr;
  PyErr_Clear();
  // A string_view must not be built from a null pointer, so a missing module becomes empty text,
  // which fails the prefix test.
  const std::string_view module_text = module ? module : "";
  // The name must match exactly, while the module needs just the prefix, so a RankPlan defined in
  // a submodule of quenlith is accepted.
  if (!name || std::string_view(name) != "RankPlan" || !module_text.starts_with("quenlith")) {
    throw_wrong_class(plan, "plan", "RankPlan");
  }
  // Reads one attribute as an owned object. A getter that raises has its own Python exception
  // passed on. The returned temporary lives until the end of the from_rank_plan call, which is
  // long enough for the conversion around it.
  auto attr = [&](const char* field) {
    nb::object v = nb::steal(PyObject_GetAttrString(plan.ptr(), field));
    if (!v) throw_pending();
    return v;
  };
  // The second argument of attr's converter is the name used in error messages, so a bad value is
  // reported under the RankPlan attribute and not under the field of the FFT plan.
  const auto result = runtime::VellixKFftPlan::from_rank_plan(to_u32(attr("fft_radix"), "fft_radix"),
                                                           to_u32(attr("fft_tile"), "fft_tile"),
                                                           to_u32(attr("fft_segments"), "fft_segments"),
                                                           to_bool(attr("subgroup"), "subgroup"));
  return make_instance<PyFftPlan>(PyFftPlan{result});
}

// The members are captureless lambdas passed as template arguments. Each goes through plan_of, so
// an object whose constructor did not finish raises TypeError rather than reading an absent
// record.
void init_fft_plan_class(nb::handle cls) {
  property<[](nb::handle self, Args&) -> nb::object { return nb::int_(plan_of(self).radix); }>(cls, "radix");
  property<[](nb::handle self, Args&) -> nb::object { return nb::int_(plan_of(self).tile_cols); }>(cls, "tile_cols");
  property<[](nb::handle self, Args&) -> nb::object { return nb::int_(plan_of(self).segments); }>(cls, "segments");
  property<[](nb::handle self, Args&) -> nb::object { return nb::bool_(plan_of(self).subgroup); }>(cls, "subgroup");
  method<[](nb::handle self, Args&) -> nb::object { return nb::int_(plan_of(self).workgroup_size()); }>(
      cls, "workgroup_size", "($self)");
  method<[](nb::handle self, Args&) -> nb::object { return py_str(plan_of(self).emit_wgsl()); }>(
      cls, "emit_wgsl", "($self)");
  method<[](nb::handle self, Args&) -> nb::object { return py_str(plan_of(self).emit_vellixk_hint()); }>(
      cls, "emit_vellixk_hint", "($self)");
  static_method<fft_plan_from_rank_plan>(cls, "from_rank_plan", "(plan)");
}

// ------------------------------------------------------- VellixKHeuristicHint

const kdsl::VellixKHeuristicHint& hint_of(nb::handle self) {
  return self_as<PyHeuristicHint>(self, "VellixKHeuristicHint").hint;
}

// Converts in signature order and looks up the field name last, so an argument of the wrong type
// is reported before an unknown field name.
nb::object init_hint(nb::handle self, Args& a) {
  std::string field = to_string(a[0], "field");
  std::string value_expr = to_string(a[1], "value_expr");
  const float weight = to_f32(a[2], "weight");
  std::string condition_expr = to_string(a[3], "condition_expr");
  // The lookup yields the canonical spelling, and that spelling is what gets stored. The `field`
  // property can therefore differ from the text the caller passed, while the error message quotes
  // the caller's own text.
  const auto canonical = kdsl::canonical_hint_field(field);
  if (!canonical) throw_value_error("unknown VellixK field '" + field + "'");
  // The weight is narrowed to f32 and then kept as text. That is why the constructor takes a
  // number called weight but the class offers a string called weight_expr.
  kdsl::VellixKHeuristicHint hint{std::string(*canonical), std::move(value_expr), util::format_f32_shortest(weight),
                                  std::move(condition_expr)};
  construct_in_place<PyHeuristicHint>(self, PyHeuristicHint{std::move(hint)});
  return nb::none();
}

// One getter serves the text fields: the pointer to member is a template argument, so each field
// gives a separate function that needs no captured state.
template <auto Field>
nb::object hint_text(nb::handle self, Args&) {
  return py_str(hint_of(self).*Field);
}

void init_hint_class(nb::handle cls) {
  property<hint_text<&kdsl::VellixKHeuristicHint::field>>(cls, "field");
  property<hint_text<&kdsl::VellixKHeuristicHint::value_expr>>(cls, "value_expr");
  property<hint_text<&kdsl::VellixKHeuristicHint::weight_expr>>(cls, "weight_expr");
  property<hint_text<&kdsl::VellixKHeuristicHint::condition_expr>>(cls, "condition_expr");
}

// ------------------------------------------------------- VellixKWilsonMetrics

const kdsl::VellixKWilsonMetrics& metrics_of(nb::handle self) {
  return self_as<PyWilsonMetrics>(self, "VellixKWilsonMetrics").metrics;
}

nb::object init_metrics(nb::handle self, Args& a) {
  kdsl::VellixKWilsonMetrics m;
  m.baseline_latency = to_f32(a[0], "baseline_latency");
  m.candidate_latency = to_f32(a[1], "candidate_latency");
  m.wins = to_u32(a[2], "wins");
  m.trials = to_u32(a[3], "trials");
  construct_in_place<PyWilsonMetrics>(self, PyWilsonMetrics{m});
  return nb::none();
}

void init_metrics_class(nb::handle cls) {
  property<[](nb::handle self, Args&) -> nb::object { return py_f32(metrics_of(self).baseline_latency); }>(
      cls, "baseline_latency");
  property<[](nb::handle self, Args&) -> nb::object { return py_f32(metrics_of(self).candidate_latency); }>(
      cls, "candidate_latency");
  property<[](nb::handle self, Args&) -> nb::object { return nb::int_(metrics_of(self).wins); }>(cls, "wins");
  property<[](nb::handle self, Args&) -> nb::object { return nb::int_(metrics_of(self).trials); }>(cls, "trials");
  method<[](nb::handle self, Args&) -> nb::object { return py_f32(metrics_of(self).gain()); }>(cls, "gain",
                                                                                                "($self)");
}

// ------------------------------------------------------------------ functions

// hints: a list or tuple of VellixKHeuristicHint.
std::vector<kdsl::VellixKHeuristicHint> hints_arg(nb::handle value, const char* name) {
  // Other iterables, such as generators, are refused even if they yield hints. A str gets a
  // message of its own before the general one.
  if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) {
    if (PyUnicode_Check(value.ptr())) throw_argument_error(name, "Can't extract `str` to `Vec`");
    throw_wrong_class(value, name, "Sequence");
  }
  // For a list or tuple this returns the same object with one more reference, not a copy. `items`
  // points into its storage and the elements are borrowed, so the loop must not run code that
  // could resize the list.
  nb::object seq = nb::steal(PySequence_Fast(value.ptr(), ""));
  if (!seq) throw_pending();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  std::vector<kdsl::VellixKHeuristicHint> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const kdsl::VellixKHeuristicHint* h = heuristic_hint_of(items[i]);
    // The error names the type of the offending item, though under the name of the whole argument.
    // One wrong item rejects the call, and no partial list is returned.
    if (!h) throw_wrong_class(items[i], name, "VellixKHeuristicHint");
    // Records are copied, so the result no longer depends on the Python objects. An empty list
    // gives an empty vector.
    out.push_back(*h);
  }
  return out;
}

// The reference points into the Python object and is valid just as long as that object lives. Both
// callers below copy the record at once.
const kdsl::VellixKWilsonMetrics& metrics_arg(nb::handle value, const char* name) {
  const kdsl::VellixKWilsonMetrics* m = wilson_metrics_of(value);
  if (!m) throw_wrong_class(value, name, "VellixKWilsonMetrics");
  return *m;
}

nb::object fn_wilson_lower_bound(nb::handle, Args& a) {
  const uint32_t wins = to_u32(a[0], "wins");
  const uint32_t trials = to_u32(a[1], "trials");
  const float z = to_f32(a[2], "z");
  return py_f32(kdsl::wilson_lower_bound(wins, trials, z));
}

nb::object fn_should_rewrite(nb::handle, Args& a) {
  const kdsl::VellixKWilsonMetrics metrics = metrics_arg(a[0], "metrics");
  // The fallbacks 0.02 and 0.5 are repeated in fn_rewrite_with_wilson and in the signature texts
  // of add_rewrite_functions. Change them together, or the help text will disagree with the
  // behaviour.
  const float min_gain = a.given(1) ? to_f32(a[1], "min_gain") : 0.02f;
  const float min_confidence = a.given(2) ? to_f32(a[2], "min_confidence") : 0.5f;
  return nb::bool_(kdsl::should_rewrite(metrics, min_gain, min_confidence));
}

nb::object fn_synthesize_program(nb::handle, Args& a) {
  const std::string base = to_string(a[0], "base_src");
  const auto hints = hints_arg(a[1], "hints");
  return py_str(kdsl::synthesize_program(base, hints));
}

// Converts the arguments in signature order, so the first bad one is reported, then leaves the
// decision to the core function. Success returns the tuple (hints as a dict, program text).
nb::object fn_rewrite_with_wilson(nb::handle, Args& a) {
  const std::string base = to_string(a[0], "base_src");
  const kdsl::VellixKContext ctx = vellixk_context_arg(a[1], "ctx");
  const kdsl::VellixKWilsonMetrics metrics = metrics_arg(a[2], "metrics");
  const auto hints = hints_arg(a[3], "hints");
  const float min_gain = a.given(4) ? to_f32(a[4], "min_gain") : 0.02f;
  const float min_confidence = a.given(5) ? to_f32(a[5], "min_confidence") : 0.5f;
  auto result = kdsl::rewrite_with_wilson_core(base, ctx, metrics, hints, min_gain, min_confidence);
  // An error result holds no value, so it must turn into an exception before `result->` is used
  // below.
  if (!result) throw_vellixk_error(result.error());
  nb::object dict = hint_set_to_dict(result->hints);
  return nb::make_tuple(dict, py_str(result->program));
}

}  // namespace

// The wrapper struct is local to this source, so other binding sources reach the record through
// this function. The pointer is owned by the Python object: keep that object alive while using it.
// A wrong type gives null without raising.
const kdsl::VellixKHeuristicHint* heuristic_hint_of(nb::handle value) {
  PyHeuristicHint* h = instance_of<PyHeuristicHint>(value);
  return h ? &h->hint : nullptr;
}

const kdsl::VellixKWilsonMetrics* wilson_metrics_of(nb::handle value) {
  PyWilsonMetrics* m = instance_of<PyWilsonMetrics>(value);
  return m ? &m->metrics : nullptr;
}

// Copies the record in as it stands. The field lookup and weight formatting of init_hint are not
// applied, so the caller supplies a canonical field name and a weight already in text form.
nb::object new_heuristic_hint(const kdsl::VellixKHeuristicHint& hint) {
  return make_instance<PyHeuristicHint>(PyHeuristicHint{hint});
}

nb::object new_wilson_metrics(const kdsl::VellixKWilsonMetrics& metrics) {
  return make_instance<PyWilsonMetrics>(PyWilsonMetrics{metrics});
}

// Brings together the spec, the function that installs the members and the constructor. The struct
// named here must be the one init_fft_plan constructs, or self_as would not find the value.
nb::handle vellixk_fft_plan_class() {
  return class_once<PyFftPlan>(kFftPlanSpec, init_fft_plan_class, init_slot<init_fft_plan>(kFftPlanSpec.text_signature),
                               true);
}

nb::handle vellixk_heuristic_hint_class() {
  return class_once<PyHeuristicHint>(kHintSpec, init_hint_class, init_slot<init_hint>(kHintSpec.text_signature), true);
}

nb::handle vellixk_wilson_metrics_class() {
  return class_once<PyWilsonMetrics>(kMetricsSpec, init_metrics_class,
                                     init_slot<init_metrics>(kMetricsSpec.text_signature), true);
}

// The number and order of names in each signature must match the positions read by the function.
// For rewrite_with_wilson, min_gain is position 4 and min_confidence position 5.
void add_rewrite_functions(nb::handle module) {
  def<fn_wilson_lower_bound>(module, "wilson_lower_bound", "(wins, trials, z)");
  def<fn_should_rewrite>(module, "should_rewrite", "(metrics, min_gain=0.02, min_confidence=0.5)");
  def<fn_synthesize_program>(module, "synthesize_program", "(base_src, hints)");
  def<fn_rewrite_with_wilson>(module, "rewrite_with_wilson",
                              "(base_src, ctx, metrics, hints, min_gain=0.02, min_confidence=0.5)");
}

}  // namespace qn::py
