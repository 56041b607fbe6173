// The frac class FractalFieldGenerator: fractal fields on a logarithmic lattice,
// as values or as new MellinLogGrid objects. Immutable; the interpreter lock is
// held throughout.
#include <string>

#include "python/frac/classes.h"
#include "python/frac/convert.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "util/fmt_float.h"

namespace qn::py {
namespace {

// The signature text appears here and again in kFractalInit, which goes to init_slot. Both copies,
// and the fallbacks in fractal_init, have to change together.
const ClassSpec kFractalSpec{"FractalFieldGenerator", "quenlith.frac",
                             "(octaves, lacunarity=2.0, gain=0.5, iterations=16)"};
constexpr const char* kFractalInit = "(octaves, lacunarity=2.0, gain=0.5, iterations=16)";

// The reference points into the Python object, so it must not outlive self. An object allocated
// without a successful __init__ gets a TypeError here.
const frac::FractalFieldGenerator& gen_self(nb::handle self) {
  if (auto* p = instance_of<PyFractalFieldGenerator>(self)) return p->generator;
  throw_type_error("FractalFieldGenerator instance is not initialised");
}

// The generator is fully built before anything is placed in self: a bad argument or a core error
// throws first and construct_in_place is not reached.
nb::object fractal_init(nb::handle self, Args& a) {
  const uint32_t octaves = to_u32(a[0], "octaves");
  const float lacunarity = arg_f32(a, 1, 2.0f);
  const float gain = arg_f32(a, 2, 0.5f);
  const uint32_t iterations = a.given(3) ? to_u32(a[3], "iterations") : 16u;
  auto generator = frac_unwrap(frac::FractalFieldGenerator::create(octaves, lacunarity, gain, iterations));
  construct_in_place<PyFractalFieldGenerator>(self, std::move(generator));
  return nb::none();
}

// Floats are printed with four decimals, so the text can round them. With octaves=3 and the
// defaults it reads FractalFieldGenerator(octaves=3, lacunarity=2.0000, gain=0.5000,
// iterations=16).
PyObject* fractal_repr(PyObject* self) {
  return text_slot_call([&] {
    const auto& g = gen_self(self);
    return "FractalFieldGenerator(octaves=" + std::to_string(g.octaves()) +
                             ", lacunarity=" + util::format_fixed(g.lacunarity(), 4) +
                             ", gain=" + util::format_fixed(g.gain(), 4) +
                             ", iterations=" + std::to_string(g.iterations()) + ")";
  });
}

// Each method resolves self before it converts arguments, so an uninitialised instance is reported
// ahead of a bad argument.
void init_fractal_class(nb::handle cls) {
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& g = gen_self(self);
    const float log_start = to_f32(a[0], "log_start");
    const float log_step = to_f32(a[1], "log_step");
    const size_t len = to_usize(a[2], "len");
    // wrap_grid turns the core grid into a new Python MellinLogGrid. The core takes len first,
    // unlike the Python signature.
    return wrap_grid(frac_unwrap(g.spawn_grid(len, log_start, log_step)));
  }>(cls, "spawn_grid", "($self, log_start, log_step, len)");
  // Same arguments as spawn_grid, but the values come back as complex numbers with no grid object
  // around them.
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& g = gen_self(self);
    const float log_start = to_f32(a[0], "log_start");
    const float log_step = to_f32(a[1], "log_step");
    const size_t len = to_usize(a[2], "len");
    return fracconv::complex_list(frac_unwrap(g.generate(len, log_start, log_step)));
  }>(cls, "branching_field", "($self, log_start, log_step, len)");
  // The base grid is only borrowed as a const reference, and the woven result becomes a separate
  // Python object.
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& g = gen_self(self);
    const auto& base = grid_arg(a[0], "base");
    return wrap_grid(frac_unwrap(g.weave_with_grid(base)));
  }>(cls, "weave_with_grid", "($self, base)");
  property<[](nb::handle self, Args&) -> nb::object { return nb::int_(gen_self(self).octaves()); }>(cls, "octaves");
  property<[](nb::handle self, Args&) -> nb::object { return nb::int_(gen_self(self).iterations()); }>(
      cls, "iterations");
  property<[](nb::handle self, Args&) -> nb::object { return nb::float_(gen_self(self).lacunarity()); }>(
      cls, "lacunarity");
  property<[](nb::handle self, Args&) -> nb::object { return nb::float_(gen_self(self).gain()); }>(cls, "gain");
}

}  // namespace

// init_slot receives the signature text for fractal_init before the class is requested, since the
// tp_init slot below runs that same function.
nb::handle fractal_field_generator_class() {
  init_slot<fractal_init>(kFractalInit);
  // Static storage keeps the table alive after this function returns, and the zero entry ends it.
  static const PyType_Slot slots[] = {
      {Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<fractal_init>)},
      {Py_tp_repr, reinterpret_cast<void*>(&fractal_repr)},
      {0, nullptr},
  };
  return class_once<PyFractalFieldGenerator>(kFractalSpec, init_fractal_class, slots);
}

}  // namespace qn::py
