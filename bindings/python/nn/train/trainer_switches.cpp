// The settings methods of quenlith.nn.ModuleTrainer: they switch the
// trainer's optional behaviours on and off and hand it copies of settings
// objects (the desire bridges are shared handles). None touches a module.
//
// Order of every call: signature match, owner-thread check, the trainer's
// borrow (exclusive for the switches, shared for the readers), argument
// conversion in signature order, then the trainer operation. Rejected numbers
// are never errors: the trainer's rules ignore or clear them.
#include <optional>
#include <string>
#include <utility>

#include "python/frame/borrow.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/nn/language/desire.h"
#include "python/nn/module/layer.h"
#include "python/nn/train/module_trainer.h"
#include "python/nn/train/trainer_settings.h"

namespace qn::py {

namespace {

// Runs f on the trainer under its exclusive borrow; the method returns None.
template <class F>
nb::object change(nb::handle self, F&& f) {
  PyNnModuleTrainer& obj = nn_trainer_self(self);
  ExclusiveBorrow borrow(obj.borrow);
  // f runs with the borrow held and also does the argument conversions. If one throws, the borrow
  // is released on the way out and the trainer operation is not reached.
  f(obj.trainer);
  return nb::none();
}

// f's value of the trainer under a shared borrow.
template <class F>
nb::object read(nb::handle self, F&& f) {
  PyNnModuleTrainer& obj = nn_trainer_self(self);
  SharedBorrow borrow(obj.borrow);
  // as_const limits f to const members of the trainer. The Python result is built before the
  // borrow ends, so it cannot be made from a half-changed trainer.
  return f(std::as_const(obj.trainer));
}

// Makes an unset option visible as None, which a caller can tell apart from a value of 0.0.
nb::object optional_float(std::optional<float> v) { return v ? float_object(*v) : nb::none(); }

// ---- realgrad and clipping -------------------------------------------------------

nb::object enable_realgrad(nb::handle self, Args& a) {
  // The conversion sits inside the lambda so that it happens after the borrow is taken, in keeping
  // with the order given at the top.
  return change(self, [&](nn::ModuleTrainer& t) { t.enable_realgrad(to_f32(a[0], "learning_rate")); });
}
nb::object disable_realgrad(nb::handle self, Args&) {
  return change(self, [](nn::ModuleTrainer& t) { t.disable_realgrad(); });
}
nb::object real_learning_rate(nb::handle self, Args&) {
  // Reads the optional field directly; Python sees None when it holds no rate.
  return read(self, [](const nn::ModuleTrainer& t) { return optional_float(t.real_learning_rate); });
}

nb::object set_grad_clip_max_norm(nb::handle self, Args& a) {
  return change(self, [&](nn::ModuleTrainer& t) { t.set_grad_clip_max_norm(to_f32(a[0], "max_norm")); });
}
nb::object clear_grad_clip_max_norm(nb::handle self, Args&) {
  return change(self, [](nn::ModuleTrainer& t) { t.clear_grad_clip_max_norm(); });
}
nb::object grad_clip_max_norm(nb::handle self, Args&) {
  // The same pattern as for the learning rate: None stands for no limit being set.
  return read(self, [](const nn::ModuleTrainer& t) { return optional_float(t.grad_clip_max_norm); });
}

// ---- text infusion ------------------------------------------------------------------

nb::object set_text_infusion(nb::handle self, Args& a) {
  return change(self, [&](nn::ModuleTrainer& t) {
    // All three texts are converted before any is checked, so a mode of the wrong type is reported
    // ahead of an unknown word in every.
    std::string text = to_string(a[0], "text");
    // The defaults here repeat those in the method's signature text, and the two have to be
    // changed together.
    const std::string every_text = a.given(1) ? to_string(a[1], "every") : std::string("epoch");
    const std::string mode_text = a.given(2) ? to_string(a[2], "mode") : std::string("blend");
    // Lower-casing makes "Epoch" and "EPOCH" match too. The error text shows the lowered form, so
    // every="Daily" is reported as every=daily.
    const std::string every = ascii_case(every_text, /*upper=*/false);
    // Left unset here because each branch below either assigns it or throws; a new branch has to
    // do the same.
    nn::TextInfusionEvery every_code;
    if (every == "once") every_code = nn::TextInfusionEvery::Once;
    else if (every == "epoch") every_code = nn::TextInfusionEvery::Epoch;
    else if (every == "batch") every_code = nn::TextInfusionEvery::Batch;
    else throw_value_error("invalid every=" + every + ". Expected 'once', 'epoch', or 'batch'");
    // Looked at only after every has been accepted, so when both words are wrong the error names
    // every.
    const std::string mode = ascii_case(mode_text, /*upper=*/false);
    nn::TextInfusionMode mode_code;
    if (mode == "blend") mode_code = nn::TextInfusionMode::Blend;
    else if (mode == "separate") mode_code = nn::TextInfusionMode::Separate;
    else throw_value_error("invalid mode=" + mode + ". Expected 'blend' or 'separate'");
    // The trainer can refuse the request itself, so the outcome passes through unwrap. The text is
    // moved because this is its last use.
    unwrap(t.set_text_infusion(std::move(text), every_code, mode_code));
  });
}
nb::object clear_text_infusion(nb::handle self, Args&) {
  return change(self, [](nn::ModuleTrainer& t) { t.clear_text_infusion(); });
}

// ---- soft logic -----------------------------------------------------------------------

nb::object softlogic_config(nb::handle self, Args&) {
  // Returns a new object with a copy of the config. To change the trainer, a config has to be
  // handed back through set_softlogic_config.
  return read(self, [](const nn::ModuleTrainer& t) { return wrap_softlogic_config(t.softlogic_config()); });
}
nb::object set_softlogic_config(nb::handle self, Args& a) {
  return change(self, [&](nn::ModuleTrainer& t) {
    // None and a missing argument both mean reset, and the class check of the argument is skipped.
    if (!a.present(0)) return t.reset_softlogic();
    // The config object's shared borrow is over once the copy is returned, so the trainer
    // operation runs under the trainer's borrow alone.
    t.set_softlogic_config(softlogic_config_arg(a[0], "config"));
  });
}
nb::object reset_softlogic(nb::handle self, Args&) {
  return change(self, [](nn::ModuleTrainer& t) { t.reset_softlogic(); });
}

// ---- desire bridges -------------------------------------------------------------------

nb::object enable_desire_telemetry(nb::handle self, Args& a) {
  return change(self, [&](nn::ModuleTrainer& t) {
    // The bundle is fetched first, so an argument of the wrong class throws before the trainer is
    // changed.
    t.enable_desire_telemetry(desire_telemetry_bundle_arg(a[0], "bundle"));
  });
}
nb::object disable_desire_roundtable_bridge(nb::handle self, Args&) {
  return change(self, [](nn::ModuleTrainer& t) { t.disable_desire_roundtable_bridge(); });
}

// ---- curvature scheduler, spectral policy, trace bridge ---------------------------------

nb::object enable_curvature_scheduler(nb::handle self, Args& a) {
  return change(self, [&](nn::ModuleTrainer& t) {
    // The trainer works on its own copy. Properties such as last_pressure on the object passed in
    // do not follow the training, and later setter calls on it do not reach the trainer.
    t.enable_curvature_scheduler(curvature_scheduler_arg(a[0], "scheduler"));
  });
}
nb::object disable_curvature_scheduler(nb::handle self, Args&) {
  return change(self, [](nn::ModuleTrainer& t) { t.disable_curvature_scheduler(); });
}

nb::object enable_spectral_learning_rate(nb::handle self, Args& a) {
  return change(self, [&](nn::ModuleTrainer& t) {
    // Without a policy the overload with no argument is called, which leaves the choice of policy
    // to the trainer.
    if (!a.present(0)) return t.enable_spectral_learning_rate();
    t.enable_spectral_learning_rate(spectral_policy_arg(a[0], "policy"));
  });
}
nb::object disable_spectral_learning_rate(nb::handle self, Args&) {
  return change(self, [](nn::ModuleTrainer& t) { t.disable_spectral_learning_rate(); });
}

nb::object enable_zspace_trace_coherence_bridge(nb::handle self, Args&) {
  // There is nothing to convert or copy here, so the only steps before the switch are the
  // trainer's own checks and its borrow.
  return change(self, [](nn::ModuleTrainer& t) { t.enable_zspace_trace_coherence_bridge(); });
}
nb::object disable_zspace_trace_coherence_bridge(nb::handle self, Args&) {
  return change(self, [](nn::ModuleTrainer& t) { t.disable_zspace_trace_coherence_bridge(); });
}

}  // namespace

// The functions above read arguments by position, so the order of names in each signature must
// match the indexes they use.
void add_trainer_settings_methods(nb::handle cls) {
  method<enable_realgrad>(cls, "enable_realgrad", "($self, learning_rate)");
  method<disable_realgrad>(cls, "disable_realgrad", "($self)");
  property<real_learning_rate>(cls, "real_learning_rate");
  method<enable_curvature_scheduler>(cls, "enable_curvature_scheduler", "($self, scheduler)");
  method<disable_curvature_scheduler>(cls, "disable_curvature_scheduler", "($self)");
  method<enable_spectral_learning_rate>(cls, "enable_spectral_learning_rate", "($self, policy=None)");
  method<disable_spectral_learning_rate>(cls, "disable_spectral_learning_rate", "($self)");
  method<enable_zspace_trace_coherence_bridge>(cls, "enable_zspace_trace_coherence_bridge", "($self)");
  method<disable_zspace_trace_coherence_bridge>(cls, "disable_zspace_trace_coherence_bridge", "($self)");
  property<grad_clip_max_norm>(cls, "grad_clip_max_norm");
  method<set_grad_clip_max_norm>(cls, "set_grad_clip_max_norm", "($self, max_norm)");
  method<clear_grad_clip_max_norm>(cls, "clear_grad_clip_max_norm", "($self)");
  // The star makes every and mode keyword-only, but they still take positions 1 and 2 after text.
  method<set_text_infusion>(cls, "set_text_infusion", "($self, text, *, every=\"epoch\", mode=\"blend\")");
  method<clear_text_infusion>(cls, "clear_text_infusion", "($self)");
  // A method, unlike real_learning_rate and grad_clip_max_norm, so Python code needs the
  // parentheses to get the config.
  method<softlogic_config>(cls, "softlogic_config", "($self)");
  // The None default is what lets a call without arguments reach the reset branch.
  method<set_softlogic_config>(cls, "set_softlogic_config", "($self, config=None)");
  method<reset_softlogic>(cls, "reset_softlogic", "($self)");
  method<enable_desire_telemetry>(cls, "enable_desire_telemetry", "($self, bundle)");
  method<disable_desire_roundtable_bridge>(cls, "disable_desire_roundtable_bridge", "($self)");
}

}  // namespace qn::py
