// Hypergrad and Realgrad: each object owns one core tape and is bound to its
// creating thread. Mutating methods take the tape exclusively, the others share
// it; tensor arguments are borrowed for the call (weights exclusively).
#include <optional>
#include <string>

#include "python/pure/arguments.h"
#include "python/pure/objects.h"
#include "python/tensor/object.h"

namespace qn::py {
namespace {

using pure::Hypergrad;
using pure::Realgrad;
using tensor::TensorBackend;
using pure_detail::py_float;
using pure_detail::self_of;

// Binds two gradient tape classes to Python: converting arguments, borrowing and raising errors
// happen here, while the arithmetic stays in the core tape. A Python call enters a small lambda,
// which goes through hyper or real to with_tape; that finds the tape, checks the thread, takes the
// borrow and runs the body. Core calls that can fail hand back a Status, which done turns into an
// exception or None. In normal use the accumulate and absorb methods feed the gradient and apply
// uses it on a weights tensor. The binding for apply makes no reset call of its own; reset is a
// separate method.
constexpr const char* kHypergradInit = "(curvature, learning_rate, rows, cols, topos=None)";
constexpr const char* kRealgradInit = "(learning_rate, rows, cols)";
// The signature string goes to the ClassSpec here and to init_slot in hypergrad_class, so one edit
// changes both. The indexes in hypergrad_init follow the order of its names, a[0] being curvature
// and a[4] topos; reordering the string means reordering the indexes too.
const ClassSpec kHypergradSpec{"Hypergrad", kPureModule, kHypergradInit};
const ClassSpec kRealgradSpec{"Realgrad", kPureModule, kRealgradInit};

// Runs body(tape) with the object borrowed shared or exclusively.
template <class Py, bool Exclusive, class Body>
nb::object with_tape(nb::handle s, const char* class_name, Body&& body) {
  Py& p = self_of<Py>(s, class_name);
  // The thread check comes before the borrow, so a call from a foreign thread fails without
  // touching p.borrow.
  auto& tape = p.tape.get(pure_thread_exception());
  // The borrow kind is fixed at compile time: each instantiation keeps just one of the two
  // branches.
  if constexpr (Exclusive) {
    // The borrow is a local, so it lasts until the body has returned or thrown, and the Python
    // result is already built when it is released.
    ExclusiveBorrow borrow(p.borrow);
    return body(tape);
  } else {
    // The body still receives a non-const tape here, so the compiler will not object to a mutating
    // call. A method that changes the tape has to be registered with Exclusive set to true.
    SharedBorrow borrow(p.borrow);
    return body(tape);
  }
}

// Exclusive stands first in the template list so that callers name only it and Body is deduced:
// hyper<false> for reading, hyper<true> for changing the tape.
template <bool Exclusive, class Body>
nb::object hyper(nb::handle s, Body&& body) {
  return with_tape<PyHypergrad, Exclusive>(s, "Hypergrad", std::forward<Body>(body));
}
template <bool Exclusive, class Body>
nb::object real(nb::handle s, Body&& body) {
  return with_tape<PyRealgrad, Exclusive>(s, "Realgrad", std::forward<Body>(body));
}

// None is reached only when the status holds no error, because unwrap raises otherwise.
nb::object done(tensor::Status&& status) {
  unwrap(std::move(status));
  return nb::none();
}

// A weights tensor updated in place: borrowed exclusively, replaced on success.
template <class Tape>
nb::object apply_to(Tape& tape, nb::handle value) {
  PyTensor& weights = tensor_arg(value, "weights");
  // Taken while the caller's with_tape already holds the tape exclusively, so both objects are
  // locked for the whole update, in the order tape, then weights.
  ExclusiveBorrow borrow(weights.borrow);
  return done(tape.apply(weights.tensor, TensorBackend::Auto));
}

// ---------------------------------------------------------------- Hypergrad

nb::object hypergrad_init(nb::handle self, Args& a) {
  // All four numbers are converted before anything is built, so a bad argument raises with no tape
  // constructed.
  const float curvature = to_f32(a[0], "curvature");
  const float learning_rate = to_f32(a[1], "learning_rate");
  const size_t rows = to_usize(a[2], "rows");
  const size_t cols = to_usize(a[3], "cols");
  if (a.present(4)) {
    const pure::OpenCartesianTopos& topos = topos_arg(a[4], "topos");
    // The core factories take rows and cols first, unlike the Python signature: Hypergrad(-1.0,
    // 0.05, 2, 3) ends in a call with 2, 3, -1.0, 0.05. Mixing up the two floats or the two sizes
    // would still compile. unwrap runs before construct_in_place, so a rejected combination leaves
    // self unconstructed.
    construct_in_place<PyHypergrad>(self, unwrap(Hypergrad::with_topos(rows, cols, topos, curvature, learning_rate)));
  } else {
    construct_in_place<PyHypergrad>(self, unwrap(Hypergrad::create(rows, cols, curvature, learning_rate)));
  }
  return nb::none();
}

// The outer lambdas are template arguments and so cannot capture; they get everything through s
// and a. The inner ones may capture a by reference because with_tape runs them before it returns.
// $self is not counted in the indexes: in "($self, curvature, learning_rate)" a[0] is curvature.
void init_hypergrad(nb::handle cls) {
  method<[](nb::handle s, Args&) -> nb::object {
    return hyper<false>(s, [](Hypergrad& t) { return py_float(t.curvature()); });
  }>(cls, "curvature", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return hyper<false>(s, [](Hypergrad& t) { return py_float(t.learning_rate()); });
  }>(cls, "learning_rate", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return hyper<false>(s, [](Hypergrad& t) { return nb::make_tuple(t.rows(), t.cols()); });
  }>(cls, "shape", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    // The values are put into a new Python list under the shared borrow, so later changes to the
    // tape do not show in a list already returned.
    return hyper<false>(s, [](Hypergrad& t) { return float_list(t.gradient().data(), t.gradient().size()); });
  }>(cls, "gradient", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return hyper<false>(s, [](Hypergrad& t) { return wrap_gradient_summary(t.summary()); });
  }>(cls, "summary", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return hyper<false>(s, [](Hypergrad& t) { return nb::int_(t.finite_count()); });
  }>(cls, "finite_count", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return hyper<false>(s, [](Hypergrad& t) { return nb::int_(t.non_finite_count()); });
  }>(cls, "non_finite_count", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return hyper<false>(s, [](Hypergrad& t) { return py_float(t.non_finite_ratio()); });
  }>(cls, "non_finite_ratio", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return hyper<false>(s, [](Hypergrad& t) { return nb::bool_(t.has_non_finite()); });
  }>(cls, "has_non_finite", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return hyper<false>(s, [](Hypergrad& t) { return wrap_hypergrad_telemetry(t.telemetry()); });
  }>(cls, "telemetry", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return hyper<false>(s, [](Hypergrad& t) {
      return wrap_noncollapse_snapshot(telemetry::noncollapse_hypergrad_snapshot(t));
    });
  }>(cls, "noncollapse_snapshot", "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    return hyper<true>(s, [&](Hypergrad& t) {
      // The factor is converted before the core call, so a failed conversion leaves the learning
      // rate as it was.
      t.scale_learning_rate(to_f32(a[0], "factor"));
      return nb::none();
    });
  }>(cls, "scale_learning_rate", "($self, factor)");
  method<[](nb::handle s, Args& a) -> nb::object {
    return hyper<true>(s, [&](Hypergrad& t) {
      t.scale_gradient(to_f32(a[0], "factor"));
      return nb::none();
    });
  }>(cls, "scale_gradient", "($self, factor)");
  method<[](nb::handle s, Args& a) -> nb::object {
    // Unlike scale_gradient, this hands the number returned by the core back to Python.
    return hyper<true>(s, [&](Hypergrad& t) { return py_float(t.rescale_rms(to_f32(a[0], "target_rms"))); });
  }>(cls, "rescale_rms", "($self, target_rms)");
  method<[](nb::handle s, Args&) -> nb::object {
    return hyper<true>(s, [](Hypergrad& t) {
      t.reset();
      return nb::none();
    });
  }>(cls, "reset", "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    return hyper<true>(s, [&](Hypergrad& t) {
      // Both values are converted before retune is called, so a bad learning_rate cannot leave the
      // tape with only a new curvature.
      const float curvature = to_f32(a[0], "curvature");
      const float learning_rate = to_f32(a[1], "learning_rate");
      return done(t.retune(curvature, learning_rate));
    });
  }>(cls, "retune", "($self, curvature, learning_rate)");
  method<[](nb::handle s, Args& a) -> nb::object {
    return hyper<true>(s, [&](Hypergrad& t) {
      // The local keeps its hold on the tensor until done has dealt with the status, which covers
      // the whole time the core reads it.
      ReadTensor wave(a[0], "tensor");
      return done(t.accumulate_wave(wave.tensor, TensorBackend::Auto));
    });
  }>(cls, "accumulate_wave", "($self, tensor)");
  method<[](nb::handle s, Args& a) -> nb::object {
    return hyper<true>(s, [&](Hypergrad& t) { return done(t.accumulate_complex_wave(complex_tensor_arg(a[0], "wave"))); });
  }>(cls, "accumulate_complex_wave", "($self, wave)");
  method<[](nb::handle s, Args& a) -> nb::object {
    return hyper<true>(s, [&](Hypergrad& t) {
      // The encoder is a reference into the Python object, which the argument keeps alive for the
      // call; the text is an own copy.
      const pure::LanguageWaveEncoder& encoder = wave_encoder_arg(a[0], "encoder");
      const std::string text = to_string(a[1], "text");
      return done(t.absorb_text(encoder, text));
    });
  }>(cls, "absorb_text", "($self, encoder, text)");
  method<[](nb::handle s, Args& a) -> nb::object {
    return hyper<true>(s, [&](Hypergrad& t) {
      ReadTensor prediction(a[0], "prediction");
      ReadTensor target(a[1], "target");
      return done(t.accumulate_pair(prediction.tensor, target.tensor));
    });
  }>(cls, "accumulate_pair", "($self, prediction, target)");
  method<[](nb::handle s, Args& a) -> nb::object {
    return hyper<true>(s, [&](Hypergrad& t) { return apply_to(t, a[0]); });
  }>(cls, "apply", "($self, weights)");
  method<[](nb::handle s, Args& a) -> nb::object {
    return hyper<true>(s, [&](Hypergrad& t) {
      const auto steps = intermediate_list_arg(a[0], "intermediates");
      // An empty list is refused here with a ValueError, before the core sees it, so the tape is
      // unchanged.
      if (steps.empty()) throw_value_error("barycenter intermediates cannot be empty");
      return done(t.accumulate_barycenter_path(steps));
    });
  }>(cls, "accumulate_barycenter_path", "($self, intermediates)");
  method<[](nb::handle s, Args&) -> nb::object {
    return hyper<false>(s, [](Hypergrad& t) { return wrap_topos(t.topos()); });
  }>(cls, "topos", "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    return hyper<false>(s, [&](Hypergrad& t) {
      // Within this lambda the local named real hides the helper template of the same name. The
      // summary is held by value, and the tape is only read, hence the shared borrow.
      const pure::GradientSummary real = gradient_summary_arg(a[0], "real");
      // An absent gain counts as 1.0.
      const float gain = a.present(1) ? to_f32(a[1], "gain") : 1.0f;
      return wrap_desire_control(t.desire_control(real, gain));
    });
  }>(cls, "desire_control", "($self, real, gain=None)");
  method<[](nb::handle s, Args& a) -> nb::object {
    return hyper<false>(s, [&](Hypergrad& t) {
      return wrap_desire_interpretation(t.desire_interpretation(gradient_summary_arg(a[0], "real")));
    });
  }>(cls, "desire_interpretation", "($self, real)");
}

// ---------------------------------------------------------------- Realgrad

nb::object realgrad_init(nb::handle self, Args& a) {
  const float learning_rate = to_f32(a[0], "learning_rate");
  const size_t rows = to_usize(a[1], "rows");
  const size_t cols = to_usize(a[2], "cols");
  // The sizes come first here as well, so Realgrad(0.1, 2, 3) becomes create(2, 3, 0.1).
  construct_in_place<PyRealgrad>(self, unwrap(Realgrad::create(rows, cols, learning_rate)));
  return nb::none();
}

// Follows the same pattern as init_hypergrad with real in place of hyper; the methods that deal
// with curvature, topos or non-finite counts have no counterpart here.
void init_realgrad(nb::handle cls) {
  method<[](nb::handle s, Args&) -> nb::object {
    return real<false>(s, [](Realgrad& t) { return py_float(t.learning_rate()); });
  }>(cls, "learning_rate", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return real<false>(s, [](Realgrad& t) { return nb::make_tuple(t.rows(), t.cols()); });
  }>(cls, "shape", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return real<false>(s, [](Realgrad& t) { return float_list(t.gradient().data(), t.gradient().size()); });
  }>(cls, "gradient", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return real<false>(s, [](Realgrad& t) { return wrap_gradient_summary(t.summary()); });
  }>(cls, "summary", "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    return real<true>(s, [&](Realgrad& t) {
      t.scale_learning_rate(to_f32(a[0], "factor"));
      return nb::none();
    });
  }>(cls, "scale_learning_rate", "($self, factor)");
  method<[](nb::handle s, Args&) -> nb::object {
    return real<true>(s, [](Realgrad& t) {
      t.reset();
      return nb::none();
    });
  }>(cls, "reset", "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    return real<true>(s, [&](Realgrad& t) {
      ReadTensor wave(a[0], "tensor");
      // This overload takes the tensor alone, whereas the Hypergrad call also passes a backend
      // choice.
      return done(t.accumulate_wave(wave.tensor));
    });
  }>(cls, "accumulate_wave", "($self, tensor)");
  method<[](nb::handle s, Args& a) -> nb::object {
    return real<true>(s, [&](Realgrad& t) { return done(t.accumulate_complex_wave(complex_tensor_arg(a[0], "wave"))); });
  }>(cls, "accumulate_complex_wave", "($self, wave)");
  method<[](nb::handle s, Args& a) -> nb::object {
    return real<true>(s, [&](Realgrad& t) {
      const pure::LanguageWaveEncoder& encoder = wave_encoder_arg(a[0], "encoder");
      const std::string text = to_string(a[1], "text");
      return done(t.absorb_text(encoder, text));
    });
  }>(cls, "absorb_text", "($self, encoder, text)");
  method<[](nb::handle s, Args& a) -> nb::object {
    return real<true>(s, [&](Realgrad& t) {
      // Both tensors stay held together until the status has been unwrapped.
      ReadTensor prediction(a[0], "prediction");
      ReadTensor target(a[1], "target");
      return done(t.accumulate_pair(prediction.tensor, target.tensor));
    });
  }>(cls, "accumulate_pair", "($self, prediction, target)");
  method<[](nb::handle s, Args& a) -> nb::object {
    // Shares apply_to with Hypergrad, so a change to the weights handling there affects both
    // classes.
    return real<true>(s, [&](Realgrad& t) { return apply_to(t, a[0]); });
  }>(cls, "apply", "($self, weights)");
}

nb::handle hypergrad_class() {
  return class_once<PyHypergrad>(kHypergradSpec, init_hypergrad, init_slot<hypergrad_init>(kHypergradInit), true);
}
nb::handle realgrad_class() {
  return class_once<PyRealgrad>(kRealgradSpec, init_realgrad, init_slot<realgrad_init>(kRealgradInit), true);
}

}  // namespace

// The two class functions have internal linkage, so this is the way for other code to get the
// classes into a module.
void register_tape_classes(nb::handle m) {
  add(m, "Hypergrad", hypergrad_class());
  add(m, "Realgrad", realgrad_class());
}

}  // namespace qn::py
