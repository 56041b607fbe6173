// vellixk: the AI rewrite (a caller's hint generator, or the built-in
// three-hint proposal) with its configuration and prompt classes.
#include <Python.h>

#include <cmath>

#include "python/frame/borrow.h"
#include "python/vellixk/context.h"
#include "python/vellixk/shared.h"
#include "python/frame/convert.h"

namespace qn::py {

namespace {

// Python gets only getters for this class, so unlike the prompt it has no borrow flag. Adding a
// setter would call for one.
struct PyAiConfig {
  kdsl::AiRewriteConfig config;
};
// Carries a borrow flag because set_metrics, clear_metrics and add_note change the prompt after
// construction, while a rewrite may be reading it. Each wrapped copy starts with a fresh flag.
struct PyAiPrompt {
  explicit PyAiPrompt(kdsl::AiRewritePrompt p) : prompt(std::move(p)) {}
  kdsl::AiRewritePrompt prompt;
  BorrowFlag borrow;
};

// The signature string also feeds the init slot, and its order sets the positions init_config
// reads: model is 0, eta_floor is 3.
const ClassSpec kConfigSpec{"VellixKAiRewriteConfig", "quenlith.vellixk",
                            "(model, max_hints=None, default_weight=None, eta_floor=None)"};
const ClassSpec kPromptSpec{"VellixKAiRewritePrompt", "quenlith.vellixk",
                            "(base_program, ctx, eta_bar=0.5, device_guard=None)"};

// NaN fails the comparison and infinity fails isfinite, so only finite numbers above zero pass.
bool usable_positive(float v) { return v > 0.0f && std::isfinite(v); }

// ---------------------------------------------------- VellixKAiRewriteConfig

const kdsl::AiRewriteConfig& config_of(nb::handle self) {
  return self_as<PyAiConfig>(self, "VellixKAiRewriteConfig").config;
}

// Fills a local config and places it in the object last, so a failed conversion leaves the object
// as it was.
nb::object init_config(nb::handle self, Args& a) {
  kdsl::AiRewriteConfig c;
  c.model = to_string(a[0], "model");
  if (auto n = opt_u64(a, 1)) c = c.with_max_hints(static_cast<std::size_t>(*n));
  // An unusable number is ignored without an error: default_weight=-1.0 leaves the config's own
  // default in place. eta_floor follows the same rule.
  if (auto w = opt_f32(a, 2); w && usable_positive(*w)) c.default_weight = *w;
  if (auto e = opt_f32(a, 3); e && usable_positive(*e)) c.eta_floor = *e;
  construct_in_place<PyAiConfig>(self, PyAiConfig{std::move(c)});
  return nb::none();
}

void init_config_class(nb::handle cls) {
  property<[](nb::handle self, Args&) -> nb::object { return py_str(config_of(self).model); }>(cls, "model");
  property<[](nb::handle self, Args&) -> nb::object {
    return nb::steal(PyLong_FromSize_t(config_of(self).max_hints));
  }>(cls, "max_hints");
  property<[](nb::handle self, Args&) -> nb::object { return py_f32(config_of(self).default_weight); }>(
      cls, "default_weight");
  property<[](nb::handle self, Args&) -> nb::object { return py_f32(config_of(self).eta_floor); }>(cls,
                                                                                                   "eta_floor");
}

// ---------------------------------------------------- VellixKAiRewritePrompt

PyAiPrompt& prompt_of(nb::handle self) { return self_as<PyAiPrompt>(self, "VellixKAiRewritePrompt"); }

nb::object init_prompt(nb::handle self, Args& a) {
  kdsl::AiRewritePrompt p;
  p.base_program = to_string(a[0], "base_program");
  p.ctx = vellixk_context_arg(a[1], "ctx");
  // Without this argument, or with a value such as 0 or NaN, the prompt keeps the eta_bar it was
  // created with; no error is raised.
  if (a.given(2)) {
    const float eta = to_f32(a[2], "eta_bar");
    if (usable_positive(eta)) p.eta_bar = eta;
  }
  // A missing guard stays empty and reads back as None.
  p.device_guard = opt_string(a, 3);
  construct_in_place<PyAiPrompt>(self, std::move(p));
  return nb::none();
}

nb::object prompt_set_metrics(nb::handle self, Args& a) {
  PyAiPrompt& p = prompt_of(self);
  ExclusiveBorrow borrow(p.borrow);
  const kdsl::VellixKWilsonMetrics* m = wilson_metrics_of(a[0]);
  // Checked before the assignment, so an argument of the wrong class leaves the earlier metrics in
  // place.
  if (!m) throw_wrong_class(a[0], "metrics", "VellixKWilsonMetrics");
  // Stores a copy, so later changes to the caller's metrics object do not reach the prompt.
  p.prompt.metrics = *m;
  return nb::none();
}

// Calling this when no metrics are set does nothing.
nb::object prompt_clear_metrics(nb::handle self, Args&) {
  PyAiPrompt& p = prompt_of(self);
  ExclusiveBorrow borrow(p.borrow);
  p.prompt.metrics.reset();
  return nb::none();
}

nb::object prompt_add_note(nb::handle self, Args& a) {
  PyAiPrompt& p = prompt_of(self);
  ExclusiveBorrow borrow(p.borrow);
  // The text is converted before push_back runs, so a failed conversion adds nothing. Notes keep
  // the order in which they were added, repeats included.
  p.prompt.notes.push_back(to_string(a[0], "note"));
  return nb::none();
}

// Metrics and notes can be set from Python but have no getter here.
void init_prompt_class(nb::handle cls) {
  property<[](nb::handle self, Args&) -> nb::object {
    PyAiPrompt& p = prompt_of(self);
    SharedBorrow borrow(p.borrow);
    return py_str(p.prompt.base_program);
  }>(cls, "base_program");
  property<[](nb::handle self, Args&) -> nb::object {
    PyAiPrompt& p = prompt_of(self);
    SharedBorrow borrow(p.borrow);
    return py_f32(p.prompt.eta_bar);
  }>(cls, "eta_bar");
  property<[](nb::handle self, Args&) -> nb::object {
    PyAiPrompt& p = prompt_of(self);
    SharedBorrow borrow(p.borrow);
    if (!p.prompt.device_guard) return nb::none();
    return py_str(*p.prompt.device_guard);
  }>(cls, "device_guard");
  method<prompt_set_metrics>(cls, "set_metrics", "($self, metrics)");
  method<prompt_clear_metrics>(cls, "clear_metrics", "($self)");
  method<prompt_add_note>(cls, "add_note", "($self, note)");
}

// ------------------------------------------------------------ rewrite_with_ai

// The pending Exception as RuntimeError "<type>: <text>"; any other exception
// (an interrupt) is raised unchanged.
[[noreturn]] void throw_rendered_runtime_error() {
  throw_pending_unless_exception();
  throw_runtime_error(take_pending_exception_text());
}

// Calls the generator with copies of the config and prompt, so it may change its prompt without
// touching the caller's. Any iterable of hints will do as the result, such as a list or a Python
// generator. Exceptions raised by the call or during iteration come out as RuntimeError,
// interrupts excepted.
std::vector<kdsl::VellixKHeuristicHint> hints_from_generator(nb::handle generator, const kdsl::AiRewriteConfig& config,
                                                             const kdsl::AiRewritePrompt& prompt) {
  nb::object config_copy, prompt_copy;
  try {
    config_copy = make_instance<PyAiConfig>(PyAiConfig{config});
    prompt_copy = make_instance<PyAiPrompt>(prompt);
  } catch (nb::python_error& e) {
    // The caught python_error has taken the error out of the interpreter; restore() makes it
    // pending again, which the next call relies on.
    e.restore();
    throw_rendered_runtime_error();
  }
  // These are bare pointers; config_copy and prompt_copy keep the objects alive during the call.
  // The generator receives them by position, config first.
  PyObject* call_args[] = {config_copy.ptr(), prompt_copy.ptr()};
  nb::object result = nb::steal(PyObject_Vectorcall(generator.ptr(), call_args, 2, nullptr));
  if (!result) throw_rendered_runtime_error();
  nb::object iter = nb::steal(PyObject_GetIter(result.ptr()));
  if (!iter) {
    // Python's own error is cleared first so that the clearer message below replaces it.
    drop_pending_exception();
    throw_runtime_error("AI generator must return an iterable of VellixKHeuristicHint");
  }
  std::vector<kdsl::VellixKHeuristicHint> hints;
  while (true) {
    nb::object item = nb::steal(PyIter_Next(iter.ptr()));
    if (!item) {
      // PyIter_Next returns null both at the end and on failure; only a pending error tells them
      // apart.
      if (PyErr_Occurred()) throw_rendered_runtime_error();
      break;
    }
    const kdsl::VellixKHeuristicHint* h = heuristic_hint_of(item);
    if (!h) throw_runtime_error("AI generator must yield VellixKHeuristicHint instances");
    // h points into item, which is released when this pass ends, so the hint is copied out.
    hints.push_back(*h);
  }
  return hints;
}

// Gets hints from the generator or the built-in proposal, checks their number, writes them into
// the program text and evaluates that text. The program and context come from base_src and ctx,
// not from the copies inside the prompt.
nb::object fn_rewrite_with_ai(nb::handle, Args& a) {
  const std::string base = to_string(a[0], "base_src");
  const kdsl::VellixKContext ctx = vellixk_context_arg(a[1], "ctx");
  PyAiConfig* config = instance_of<PyAiConfig>(a[2]);
  if (!config) throw_wrong_class(a[2], "config", "VellixKAiRewriteConfig");
  PyAiPrompt* prompt = instance_of<PyAiPrompt>(a[3]);
  if (!prompt) throw_wrong_class(a[3], "prompt", "VellixKAiRewritePrompt");
  // While a generator runs, methods that need an exclusive borrow, such as add_note, cannot obtain
  // one on the caller's prompt.
  SharedBorrow prompt_borrow(prompt->borrow);
  // Keep both objects alive even if the generator drops the caller's names.
  nb::object config_ref = nb::borrow(a[2]), prompt_ref = nb::borrow(a[3]);

  std::vector<kdsl::VellixKHeuristicHint> hints =
      a.present(4) ? hints_from_generator(a[4], config->config, prompt->prompt)
                   : kdsl::default_rewrite_hints(config->config, prompt->prompt);
  if (hints.empty()) throw_runtime_error("AI rewrite returned no hints");
  // Too many hints is an error, not a reason to cut the list. With a stored max_hints of 2, two
  // hints pass and three raise a ValueError.
  if (hints.size() > config->config.max_hints) {
    throw_value_error("AI rewrite generated " + std::to_string(hints.size()) +
                      " hints exceeding the configured maximum");
  }
  std::string text = kdsl::synthesize_program(base, hints);
  // Evaluates the very text that is returned, so the dict and the program always belong together.
  auto evaluated = kdsl::vellixk_eval(text, ctx);
  if (!evaluated) throw_vellixk_error(evaluated.error());
  nb::object dict = hint_set_to_dict(*evaluated);
  nb::list list = new_list();
  // The returned hints are new Python objects, not the ones the generator yielded.
  for (const auto& h : hints) list.append(new_heuristic_hint(h));
  return nb::make_tuple(dict, py_str(text), list);
}

}  // namespace

nb::handle vellixk_ai_config_class() {
  return class_once<PyAiConfig>(kConfigSpec, init_config_class, init_slot<init_config>(kConfigSpec.text_signature),
                                true);
}

nb::handle vellixk_ai_prompt_class() {
  return class_once<PyAiPrompt>(kPromptSpec, init_prompt_class, init_slot<init_prompt>(kPromptSpec.text_signature),
                                true);
}

void add_ai_rewrite_function(nb::handle module) {
  // The order fixes the positions read in fn_rewrite_with_ai; generator is argument 4, and leaving
  // it out selects the built-in proposal.
  def<fn_rewrite_with_ai>(module, "rewrite_with_ai", "(base_src, ctx, config, prompt, generator=None)");
}

}  // namespace qn::py
