// The sot submodule: SoT-3D plans, their steps and macro summaries as Python
// objects, the plan generator and the plan's own pacing and balanced packings.
// Every object owns its own copy of its record and is never changed after it
// is made, so objects may be shared between threads. The interpreter lock is
// held throughout.
#include "python/theory/sot.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "python/areas.h"
#include "theory/pacing.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/tensor/object.h"
#include "python/pure/objects.h"
#include "theory/sot_biome.h"
#include "util/fmt_float.h"

namespace qn::py {
namespace {

using theory::MacroSummary;
using theory::SoT3DParams;
using theory::SoT3DPlan;
using theory::SoT3DStep;

// The null signature goes with no_constructor_init in text_slots. Plans reach Python through
// wrap_plan, and steps and summaries are wrapped from a plan.
const ClassSpec kPlanSpec{"SoT3DPlan", "quenlith.sot", nullptr};
const ClassSpec kStepSpec{"SoT3DStep", "quenlith.sot", nullptr};
const ClassSpec kSummarySpec{"MacroSummary", "quenlith.sot", nullptr};

// The plan is taken by value and moved, which avoids copying its step and summary lists when a
// fresh plan is wrapped.
struct PyPlan {
  explicit PyPlan(SoT3DPlan p) : plan(std::move(p)) {}
  SoT3DPlan plan;
};
// Copies a single step out of the plan, so a step object stays valid after the plan it came from
// is released.
struct PyStep {
  explicit PyStep(const SoT3DStep& s) : step(s) {}
  SoT3DStep step;
};
struct PySummary {
  explicit PySummary(const MacroSummary& s) : summary(s) {}
  MacroSummary summary;
};

// These are declared early because of a cycle: the wrap helpers need the class accessors, the
// accessors need the init functions, and init_plan_class needs the wrap helpers.
nb::handle plan_class();
nb::handle step_class();
nb::handle summary_class();

template <class T>
T& self_as(nb::handle self, const char* class_name) {
  // A null result means self holds no T, and it is reported as a TypeError and not dereferenced.
  // The reference returned otherwise points into the Python object and lasts only as long as it
  // does.
  if (T* p = instance_of<T>(self)) return *p;
  throw_type_error(std::string(class_name) + " instance is not initialised");
}
const SoT3DPlan& plan_of(nb::handle self) { return self_as<PyPlan>(self, "SoT3DPlan").plan; }
const SoT3DStep& step_of(nb::handle self) { return self_as<PyStep>(self, "SoT3DStep").step; }
const MacroSummary& summary_of(nb::handle self) { return self_as<PySummary>(self, "MacroSummary").summary; }

// PyLong_FromSize_t returns a new reference, which steal takes over without adding another. It
// covers the full size_t range, where a cast to a signed type could not.
nb::object py_size(size_t v) { return nb::steal(PyLong_FromSize_t(v)); }
nb::object py_float(double v) { return nb::float_(v); }
nb::object py_bool(bool v) { return nb::bool_(v); }
nb::object py_text(const char* v) { return nb::str(v); }

nb::object wrap_step(const SoT3DStep& s) {
  // Called only to make sure the class exists, since make_instance names just the C++ type.
  // Without it, wrapping would depend on the module having been populated first.
  step_class();
  return make_instance<PyStep>(s);
}
nb::object wrap_summary(const MacroSummary& s) {
  summary_class();
  return make_instance<PySummary>(s);
}

// A list holding one new object per element.
template <class Seq, class Fn>
nb::object build_list(const Seq& items, Fn&& make) {
  // The list starts empty and grows by appending, so it never holds unfilled slots if make throws
  // partway. The handles then release the partial list during unwinding.
  nb::object list = nb::steal(PyList_New(0));
  if (!list.is_valid()) throw_pending();
  for (const auto& item : items) {
    nb::object value = make(item);
    // PyList_Append takes its own reference, so value can drop its reference at the end of each
    // pass. On failure Python has already set the error, and throw_pending passes it on.
    if (PyList_Append(list.ptr(), value.ptr()) != 0) throw_pending();
  }
  return list;
}

nb::object size_list(const std::vector<size_t>& values) {
  return build_list(values, [](size_t v) { return py_size(v); });
}

// The text function is a template argument because a Python slot is a bare C function pointer with
// no room for extra data. Each class thus gets its own slot function.
template <std::string (*Text)(nb::handle)>
PyObject* text_slot(PyObject* self) {
  return text_slot_call([&] { return Text(self); });
}

std::string plan_text(nb::handle self) {
  const SoT3DPlan& p = plan_of(self);
  return "SoT3DPlan(steps=" + std::to_string(p.total_steps) + ", base_radius=" +
         util::format_fixed3(p.params.base_radius) + ", growth=" + util::format_fixed3(p.params.radial_growth) + ")";
}

// Each level is shown as index@position, so a step with macro_index 1 and macro_position 2 prints
// macro=1@2.
std::string step_text(nb::handle self) {
  const SoT3DStep& s = step_of(self);
  return "SoT3DStep(index=" + std::to_string(s.index) + ", macro=" + std::to_string(s.macro_index) + "@" +
         std::to_string(s.macro_position) + ", meso=" + std::to_string(s.meso_index) + "@" +
         std::to_string(s.meso_position) + ", micro=" + std::to_string(s.micro_index) + "@" +
         std::to_string(s.micro_position) + ")";
}

std::string summary_text(nb::handle self) {
  const MacroSummary& m = summary_of(self);
  // The repr spells a present step as Some(12), while the reflection_step attribute gives a plain
  // 12. In both places an absent step is None.
  const std::string reflection =
      m.reflection_step ? "Some(" + std::to_string(*m.reflection_step) + ")" : std::string("None");
  return "MacroSummary(index=" + std::to_string(m.index) + ", length=" + std::to_string(m.length) +
         ", reflection=" + reflection + ")";
}

// Slots of a class that cannot be constructed from Python and shows `Text`
// as its repr and str.
template <std::string (*Text)(nb::handle)>
const PyType_Slot* text_slots() {
  // There is one static table per text function, so the returned pointer stays valid for the life
  // of the process. The zero entry at the end marks where Python stops reading slots.
  static const PyType_Slot slots[] = {
      {Py_tp_init, reinterpret_cast<void*>(&no_constructor_init)},
      {Py_tp_repr, reinterpret_cast<void*>(&text_slot<Text>)},
      {Py_tp_str, reinterpret_cast<void*>(&text_slot<Text>)},
      {0, nullptr},
  };
  return slots;
}

// Tensors: one row per record, values rounded to single precision.

template <class Seq, class Row>
nb::object records_tensor(const Seq& records, size_t cols, Row&& row) {
  // The row callback must append exactly cols values for each record, since the tensor is declared
  // as records.size() by cols. Five steps with nine columns must yield 45 floats.
  std::vector<float> data;
  data.reserve(records.size() * cols);
  for (const auto& r : records) row(r, data);
  auto t = tensor::Tensor::from_vec(records.size(), cols, std::move(data));
  // A shape that from_vec refuses surfaces as a ValueError. An empty record list is passed on as
  // zero rows, so from_vec decides whether that is allowed.
  if (!t) throw_tensor_error_as_value_error(t.error());
  return wrap_tensor(std::move(*t));
}

// The explicit casts are needed because the rows are written as braced lists, where an implicit
// narrowing to float is an error.
float f32(double v) { return static_cast<float>(v); }
// Integers are exact in a float only up to 16777216. An index of 16777217 would come out as
// 16777216, so code needing exact large indices should read the step attributes.
float f32(size_t v) { return static_cast<float>(v); }
float flag(bool v) { return v ? 1.0f : 0.0f; }

nb::object as_tensor_method(nb::handle self, Args&) {
  return records_tensor(plan_of(self).steps, 3, [](const SoT3DStep& s, std::vector<float>& d) {
    // The third column is height and not z_track, the same choice as in position_tuple.
    d.insert(d.end(), {f32(s.x), f32(s.y), f32(s.height)});
  });
}

nb::object feature_tensor_method(nb::handle self, Args&) {
  const SoT3DPlan& p = plan_of(self);
  // The two gains belong to the whole plan, so they are converted once and repeated in the last
  // two columns of every row.
  const float meso_gain = f32(p.params.meso_gain);
  const float micro_gain = f32(p.params.micro_gain);
  return records_tensor(p.steps, 9, [&](const SoT3DStep& s, std::vector<float>& d) {
    // Column order is part of what callers rely on, and the 9 above must match the number of
    // entries here. Adding a feature means changing both.
    d.insert(d.end(), {f32(s.radius), f32(s.angle), f32(s.height), f32(s.curvature), f32(s.macro_phase),
                       f32(s.meso_phase), f32(s.micro_phase), meso_gain, micro_gain});
  });
}

nb::object role_tensor_method(nb::handle self, Args&) {
  return records_tensor(plan_of(self).steps, 2, [](const SoT3DStep& s, std::vector<float>& d) {
    // Column 0 is the meso role and column 1 the micro role, as index numbers. The macro level has
    // no role in a step record.
    d.insert(d.end(), {f32(s.meso_role_index), f32(s.micro_role_index)});
  });
}

nb::object reflection_tensor_method(nb::handle self, Args&) {
  return records_tensor(plan_of(self).steps, 3, [](const SoT3DStep& s, std::vector<float>& d) {
    // The columns run macro, meso, micro with 1.0 for a reflection and 0.0 otherwise. This is the
    // reverse of the level order in reflection_points_method.
    d.insert(d.end(), {flag(s.macro_reflection), flag(s.meso_reflection), flag(s.micro_reflection)});
  });
}

nb::object macro_summary_tensor_method(nb::handle self, Args&) {
  return records_tensor(plan_of(self).summaries, 6, [](const MacroSummary& m, std::vector<float>& d) {
    // A float tensor cannot hold None, so -1 marks a macro without a reflection step. Step indices
    // are unsigned, so no real index can be mistaken for it, and step 0 stays distinct.
    const float reflection = m.reflection_step ? f32(*m.reflection_step) : -1.0f;
    // The start field is not among these six columns. It is available from the summary object and
    // its dict.
    d.insert(d.end(), {f32(m.index), f32(m.length), f32(m.ideal_length), f32(m.height_gain),
                       f32(m.mean_curvature), reflection});
  });
}

// Shared by the step's position method and the plan's polyline, so both report the same three
// coordinates.
nb::object position_tuple(const SoT3DStep& s) { return nb::make_tuple(py_float(s.x), py_float(s.y), py_float(s.height)); }

nb::object as_dicts_method(nb::handle self, Args&) {
  return build_list(plan_of(self).steps, [](const SoT3DStep& s) {
    // Going through a temporary step object and its own as_dict keeps a single definition of the
    // dict layout. The temporary can be dropped afterwards, since the dict holds its own values.
    nb::object step = wrap_step(s);
    PyObject* d = PyObject_CallMethod(step.ptr(), "as_dict", nullptr);
    if (!d) throw_pending();
    return nb::steal(d);
  });
}

// The arguments shared by the two biome methods: label_prefix, include_reflections, include_roles.
struct BiomeOptions {
  // Owns the text that prefix_view points into. An omitted prefix stays empty here and so remains
  // distinct from an empty string given by the caller.
  std::optional<std::string> prefix;
  bool reflections = true;
  bool roles = true;
};
BiomeOptions biome_options(const Args& a) {
  BiomeOptions o;
  // Reading starts at index 1 because index 0 is the topos or the biome, which each method
  // converts itself.
  if (a.present(1)) o.prefix = to_string(a[1], "label_prefix");
  // These fallbacks repeat the defaults in the two signatures registered in init_plan_class, so
  // all of them must change together.
  o.reflections = arg_bool(a, 2, true);
  o.roles = arg_bool(a, 3, true);
  return o;
}
std::optional<std::string_view> prefix_view(const BiomeOptions& o) {
  // The view refers to the string inside o and copies nothing. The options must therefore outlive
  // the call that uses the view, which is why both callers keep them in a named local.
  return o.prefix ? std::optional<std::string_view>(*o.prefix) : std::nullopt;
}

nb::object grow_biome_method(nb::handle self, Args& a) {
  const SoT3DPlan& plan = plan_of(self);
  const pure::OpenCartesianTopos& topos = topos_arg(a[0], "topos");
  const BiomeOptions o = biome_options(a);
  // The plan and topos are only read, and the result is a new biome object. A failure in the
  // growth step is raised by unwrap before anything is wrapped.
  return wrap_tensor_biome(unwrap(theory::grow_biome_from_topos(plan, topos, prefix_view(o), o.reflections, o.roles)));
}

nb::object infuse_biome_method(nb::handle self, Args& a) {
  const SoT3DPlan& plan = plan_of(self);
  PyTensorBiome& target = tensor_biome_arg(a[0], "biome");
  // The options are converted before the borrow is taken, so a bad argument raises while the biome
  // is neither borrowed nor changed.
  const BiomeOptions o = biome_options(a);
  pure::TensorBiome& biome = target.biome.get(pure_thread_exception());
  // The biome belongs to another Python object and is changed in place, so the exclusive borrow
  // must cover the whole absorption. The plan needs no borrow because it is only read.
  ExclusiveBorrow borrow(target.borrow);
  unwrap(theory::absorb_plan_into_biome(plan, biome, prefix_view(o), o.reflections, o.roles));
  return nb::none();
}

nb::object reflection_points_method(nb::handle self, Args&) {
  // The list is filled by hand because a step may add anything from zero to three entries, while
  // build_list adds exactly one per element.
  nb::object list = nb::steal(PyList_New(0));
  if (!list.is_valid()) throw_pending();
  auto push = [&](size_t index, const char* level) {
    nb::object t = nb::make_tuple(py_size(index), py_text(level));
    if (PyList_Append(list.ptr(), t.ptr()) != 0) throw_pending();
  };
  for (const SoT3DStep& s : plan_of(self).steps) {
    // The three tests are independent, so a step reflecting at several levels appears once for
    // each, finest level first. Step 12 with micro and macro reflections gives (12, "micro") and
    // then (12, "macro").
    if (s.micro_reflection) push(s.index, "micro");
    if (s.meso_reflection) push(s.index, "meso");
    if (s.macro_reflection) push(s.index, "macro");
  }
  return list;
}

// Plain parameters are properties, while whatever builds lists, tensors or biomes is a method.
// Each such call does the work again and returns new objects.
void init_plan_class(nb::handle cls) {
  property<[](nb::handle self, Args&) -> nb::object { return py_size(plan_of(self).total_steps); }>(cls,
                                                                                                    "total_steps");
  property<[](nb::handle self, Args&) -> nb::object { return py_float(plan_of(self).params.base_radius); }>(
      cls, "base_radius");
  property<[](nb::handle self, Args&) -> nb::object { return py_float(plan_of(self).params.radial_growth); }>(
      cls, "radial_growth");
  property<[](nb::handle self, Args&) -> nb::object { return py_float(plan_of(self).params.base_height); }>(
      cls, "base_height");
  property<[](nb::handle self, Args&) -> nb::object { return py_float(plan_of(self).params.meso_gain); }>(
      cls, "meso_gain");
  property<[](nb::handle self, Args&) -> nb::object { return py_float(plan_of(self).params.micro_gain); }>(
      cls, "micro_gain");

  // Every step is copied into its own object, so for a long plan the tensor methods avoid creating
  // one Python object per step.
  method<[](nb::handle self, Args&) -> nb::object { return build_list(plan_of(self).steps, wrap_step); }>(
      cls, "steps", "($self)");
  method<as_dicts_method>(cls, "as_dicts", "($self)");
  method<as_tensor_method>(cls, "as_tensor", "($self)");
  method<feature_tensor_method>(cls, "feature_tensor", "($self)");
  method<role_tensor_method>(cls, "role_tensor", "($self)");
  method<reflection_tensor_method>(cls, "reflection_tensor", "($self)");
  method<macro_summary_tensor_method>(cls, "macro_summary_tensor", "($self)");
  method<[](nb::handle self, Args&) -> nb::object { return build_list(plan_of(self).summaries, wrap_summary); }>(
      cls, "macro_summaries", "($self)");
  method<[](nb::handle self, Args&) -> nb::object { return build_list(plan_of(self).steps, position_tuple); }>(
      cls, "polyline", "($self)");
  method<reflection_points_method>(cls, "reflection_points", "($self)");
  method<grow_biome_method>(cls, "grow_biome",
                            "($self, topos, label_prefix=None, include_reflections=True, include_roles=True)");
  method<infuse_biome_method>(cls, "infuse_biome",
                              "($self, biome, label_prefix=None, include_reflections=True, include_roles=True)");
}

// Step attributes, in the order the class declares them.
#define QN_STEP_FIELD(field, conv)                                                                          \
  property<[](nb::handle self, Args&) -> nb::object { return conv(step_of(self).field); }>(cls, #field)

// The flat step fields are regrouped here: macro_index becomes d["macro"]["index"], and likewise
// for the other levels. A field added to the step class must be added here by hand to show up in
// the dict.
nb::object step_as_dict(nb::handle self, Args&) {
  const SoT3DStep& s = step_of(self);
  nb::dict d = new_dict();
  d["index"] = py_size(s.index);
  d["angle"] = py_float(s.angle);
  d["radius"] = py_float(s.radius);
  d["x"] = py_float(s.x);
  d["y"] = py_float(s.y);
  d["height"] = py_float(s.height);
  d["z_track"] = py_float(s.z_track);
  d["curvature"] = py_float(s.curvature);
  // Unlike the meso and micro dicts, this one has no role or role_index, so code that loops over
  // the three levels cannot expect those keys.
  nb::dict macro = new_dict();
  macro["index"] = py_size(s.macro_index);
  macro["length"] = py_size(s.macro_length);
  macro["position"] = py_size(s.macro_position);
  macro["phase"] = py_float(s.macro_phase);
  macro["reflection"] = py_bool(s.macro_reflection);
  d["macro"] = macro;
  nb::dict meso = new_dict();
  meso["index"] = py_size(s.meso_index);
  meso["length"] = py_size(s.meso_length);
  meso["position"] = py_size(s.meso_position);
  meso["phase"] = py_float(s.meso_phase);
  meso["role"] = py_text(s.meso_role);
  meso["role_index"] = py_size(s.meso_role_index);
  meso["reflection"] = py_bool(s.meso_reflection);
  d["meso"] = meso;
  nb::dict micro = new_dict();
  micro["index"] = py_size(s.micro_index);
  micro["length"] = py_size(s.micro_length);
  micro["position"] = py_size(s.micro_position);
  micro["phase"] = py_float(s.micro_phase);
  micro["role"] = py_text(s.micro_role);
  micro["role_index"] = py_size(s.micro_role_index);
  micro["reflection"] = py_bool(s.micro_reflection);
  d["micro"] = micro;
  return d;
}

void init_step_class(nb::handle cls) {
  // The macro turns the C++ field name into the Python attribute name, so renaming a struct field
  // also renames the public attribute. It also relies on the parameter being called cls.
  QN_STEP_FIELD(index, py_size);
  QN_STEP_FIELD(angle, py_float);
  QN_STEP_FIELD(radius, py_float);
  QN_STEP_FIELD(x, py_float);
  QN_STEP_FIELD(y, py_float);
  QN_STEP_FIELD(height, py_float);
  QN_STEP_FIELD(z_track, py_float);
  QN_STEP_FIELD(curvature, py_float);
  QN_STEP_FIELD(macro_index, py_size);
  QN_STEP_FIELD(macro_length, py_size);
  QN_STEP_FIELD(macro_position, py_size);
  QN_STEP_FIELD(macro_phase, py_float);
  QN_STEP_FIELD(meso_index, py_size);
  QN_STEP_FIELD(meso_length, py_size);
  QN_STEP_FIELD(meso_position, py_size);
  QN_STEP_FIELD(meso_phase, py_float);
  QN_STEP_FIELD(meso_role, py_text);
  QN_STEP_FIELD(meso_role_index, py_size);
  QN_STEP_FIELD(micro_index, py_size);
  QN_STEP_FIELD(micro_length, py_size);
  QN_STEP_FIELD(micro_position, py_size);
  QN_STEP_FIELD(micro_phase, py_float);
  QN_STEP_FIELD(micro_role, py_text);
  QN_STEP_FIELD(micro_role_index, py_size);
  QN_STEP_FIELD(macro_reflection, py_bool);
  QN_STEP_FIELD(meso_reflection, py_bool);
  QN_STEP_FIELD(micro_reflection, py_bool);
  method<[](nb::handle self, Args&) -> nb::object { return position_tuple(step_of(self)); }>(cls, "position",
                                                                                             "($self)");
  method<step_as_dict>(cls, "as_dict", "($self)");
}

#undef QN_STEP_FIELD

// The test is on presence and not on the number, so a reflection at step 0 gives 0 and only a
// missing one gives None.
nb::object reflection_step_value(const MacroSummary& m) {
  return m.reflection_step ? py_size(*m.reflection_step) : nb::none();
}

// Carries the same seven fields as the properties in init_summary_class, under the same names. The
// two lists are kept equal by hand.
nb::object summary_as_dict(nb::handle self, Args&) {
  const MacroSummary& m = summary_of(self);
  nb::dict d = new_dict();
  d["index"] = py_size(m.index);
  d["start"] = py_size(m.start);
  d["length"] = py_size(m.length);
  d["ideal_length"] = py_size(m.ideal_length);
  d["reflection_step"] = reflection_step_value(m);
  d["height_gain"] = py_float(m.height_gain);
  d["mean_curvature"] = py_float(m.mean_curvature);
  return d;
}

void init_summary_class(nb::handle cls) {
  property<[](nb::handle self, Args&) -> nb::object { return py_size(summary_of(self).index); }>(cls, "index");
  property<[](nb::handle self, Args&) -> nb::object { return py_size(summary_of(self).start); }>(cls, "start");
  property<[](nb::handle self, Args&) -> nb::object { return py_size(summary_of(self).length); }>(cls, "length");
  property<[](nb::handle self, Args&) -> nb::object { return py_size(summary_of(self).ideal_length); }>(
      cls, "ideal_length");
  property<[](nb::handle self, Args&) -> nb::object { return reflection_step_value(summary_of(self)); }>(
      cls, "reflection_step");
  property<[](nb::handle self, Args&) -> nb::object { return py_float(summary_of(self).height_gain); }>(
      cls, "height_gain");
  property<[](nb::handle self, Args&) -> nb::object { return py_float(summary_of(self).mean_curvature); }>(
      cls, "mean_curvature");
  method<summary_as_dict>(cls, "as_dict", "($self)");
}

// These accessors may be called any number of times: module setup and every wrap call go through
// them. The init function and the slots matter only when class_once builds the class.
nb::handle plan_class() { return class_once<PyPlan>(kPlanSpec, init_plan_class, text_slots<plan_text>()); }
nb::handle step_class() { return class_once<PyStep>(kStepSpec, init_step_class, text_slots<step_text>()); }
nb::handle summary_class() {
  return class_once<PySummary>(kSummarySpec, init_summary_class, text_slots<summary_text>());
}

// Submodule functions.

nb::object generate_plan(nb::handle, Args& a) {
  const size_t total_steps = to_usize(a[0], "total_steps");
  SoT3DParams params;
  // The fallback numbers repeat those in the signature text in populate_sot_module. Changing one
  // without the other would make the documented defaults wrong.
  params.base_radius = arg_f64(a, 1, 1.0);
  params.radial_growth = arg_f64(a, 2, 0.05);
  params.base_height = arg_f64(a, 3, 1.0);
  params.meso_gain = arg_f64(a, 4, 0.2);
  params.micro_gain = arg_f64(a, 5, 0.05);
  return wrap_plan(SoT3DPlan::generate(total_steps, params));
}

nb::object sot_fibonacci_pacing(nb::handle, Args& a) {
  const size_t total_steps = to_usize(a[0], "total_steps");
  std::vector<size_t> lengths;
  // Only the first member of each pair is kept. Pairs (3, 5) and (2, 3) would give the list [3,
  // 2], while the ideal lengths can be read from a plan's macro summaries.
  for (const auto& [length, ideal] : theory::macro_pacing(total_steps)) lengths.push_back(length);
  return size_list(lengths);
}

nb::object sot_pack_tribonacci(nb::handle, Args& a) {
  const size_t length = to_usize(a[0], "length");
  // The order passed is the size of the seed table itself, so the two cannot drift apart. The
  // tetranacci variant below differs only in its table.
  return size_list(theory::pack_nacci_balanced(length, theory::TRIBONACCI_SEEDS.size(), theory::TRIBONACCI_SEEDS));
}

nb::object sot_pack_tetranacci(nb::handle, Args& a) {
  const size_t length = to_usize(a[0], "length");
  return size_list(theory::pack_nacci_balanced(length, theory::TETRANACCI_SEEDS.size(), theory::TETRANACCI_SEEDS));
}

// One process-wide function object, made on first use under the interpreter
// lock and never released (it outlives both module objects).
nb::object shared_function(PyObject*& slot, nb::object (*make)(nb::handle), nb::handle module) {
  // The slot keeps the reference given up by release, and borrow adds a separate one for the
  // caller. If make throws, the slot stays null and the next call tries again. After the first
  // success the module argument has no effect.
  if (!slot) slot = make(module).release().ptr();
  return nb::borrow(slot);
}

}  // namespace

nb::object golden_angle_function(nb::handle module) {
  // The static starts as a null constant, so it needs no run-time initialisation. It must be
  // private to this function, because sharing a slot with golden_ratio would return whichever
  // function was made first.
  static PyObject* fn = nullptr;
  return shared_function(
      fn,
      [](nb::handle m) {
        // The enclosing lambda captures nothing, which lets it convert to the plain function
        // pointer that shared_function expects.
        return function<[](nb::handle, Args&) -> nb::object { return nb::float_(theory::kGoldenAngle); }>(
            "golden_angle", "()", nullptr, m);
      },
      module);
}

nb::object golden_ratio_function(nb::handle module) {
  static PyObject* fn = nullptr;
  return shared_function(
      fn,
      [](nb::handle m) {
        return function<[](nb::handle, Args&) -> nb::object { return nb::float_(theory::kGoldenRatio); }>(
            "golden_ratio", "()", nullptr, m);
      },
      module);
}

// Lies outside the unnamed namespace so that other source files can hand out plans too. It
// therefore makes sure of the class itself and does not count on populate_sot_module having run.
nb::object wrap_plan(theory::SoT3DPlan plan) {
  plan_class();
  return make_instance<PyPlan>(std::move(plan));
}

void populate_sot_module(nb::handle sot) {
  // The accessors return the same class objects the wrap helpers use, so isinstance checks against
  // these names hold for the objects the plan methods return.
  add(sot, "SoT3DPlan", plan_class());
  add(sot, "SoT3DStep", step_class());
  add(sot, "MacroSummary", summary_class());

  def<generate_plan>(
      sot, "generate_plan",
      "(total_steps, base_radius=1.0, radial_growth=0.05, base_height=1.0, meso_gain=0.2, micro_gain=0.05)");
  // The Python names differ from the C++ function names here, so search for the string when
  // tracing a call from Python.
  def<sot_pack_tetranacci>(sot, "pack_tetranacci_chunks", "(length)");
  def<sot_pack_tribonacci>(sot, "pack_tribonacci_chunks", "(length)");
  def<sot_fibonacci_pacing>(sot, "fibonacci_pacing", "(total_steps)");
  add(sot, "golden_angle", golden_angle_function(sot));
  add(sot, "golden_ratio", golden_ratio_function(sot));

  // This list is written by hand and must name everything added above. A function or class left
  // out would still be reachable as an attribute but would be skipped by a star import.
  nb::object all = nb::steal(PyList_New(0));
  if (!all.is_valid()) throw_pending();
  for (const char* name : {"generate_plan", "pack_tetranacci_chunks", "pack_tribonacci_chunks", "fibonacci_pacing",
                           "golden_angle", "golden_ratio", "SoT3DPlan", "SoT3DStep", "MacroSummary"}) {
    // The temporary string lives until the end of the full expression, and by then the list has
    // taken its own reference.
    if (PyList_Append(all.ptr(), nb::str(name).ptr()) != 0) throw_pending();
  }
  set(sot, "__all__", all);
  set(sot, "__doc__", nb::str("SoT-3D\u03c6 vellix reasoning kernel with Fibonacci/Tribonacci/Tetranacci pacing."));
}

}  // namespace qn::py
