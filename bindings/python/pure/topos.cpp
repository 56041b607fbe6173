// OpenCartesianTopos, ZBoxSite and ZBox: plain values, usable from any thread.
// Every core error is raised through the TensorError mapping.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/pure/arguments.h"
#include "python/pure/objects.h"
#include "util/fmt_float.h"

namespace qn::py {
namespace {

using pure::OpenCartesianTopos;
using pure::ZBox;
using pure::ZBoxSite;
using tensor::TensorError;
using pure_detail::argument_of;
using pure_detail::py_float;
using pure_detail::self_of;

// Binds three geometric value types to Python and supplies the helpers with which other bindings
// wrap them or take them as arguments. Constructors convert the Python arguments, let the core
// factory validate them and store the result inside the Python object. Methods fetch that value by
// reference through topos_self, site_self or zbox_self, and since none of them writes to it, no
// borrow is taken. Guard methods return None on success and raise on failure. A topos can produce
// a site, and both can check a single box or a whole cover.
constexpr const char* kToposInit = "(curvature, tolerance, saturation, max_depth, max_volume)";
constexpr const char* kZBoxInit = "(centers, radii, density=1.0)";
const ClassSpec kToposSpec{"OpenCartesianTopos", kPureModule, kToposInit};
// There is no signature because Python cannot construct a site directly. Sites come from
// default_for, from with_radius_window on an existing site, or from the site method of a topos.
const ClassSpec kSiteSpec{"ZBoxSite", kPureModule, nullptr};
const ClassSpec kZBoxSpec{"ZBox", kPureModule, kZBoxInit};

// The reference points into the Python object, so it is good only while s is alive; callers use it
// within one method call.
const OpenCartesianTopos& topos_self(nb::handle s) { return self_of<PyTopos>(s, "OpenCartesianTopos").topos; }
const ZBoxSite& site_self(nb::handle s) { return self_of<PyZBoxSite>(s, "ZBoxSite").site; }
PyZBox& zbox_self(nb::handle s) { return self_of<PyZBox>(s, "ZBox"); }

// Builds one inner list per center. Nothing here compares their lengths, so centers of differing
// dimension reach ZBox::create as given.
std::vector<std::vector<float>> to_centers(nb::handle value, const char* name) {
  return to_list_of(value, name, [](nb::handle item, const char* n) { return to_f32_list(item, n); });
}

// The lambda returns by value, so the vector holds copies of the boxes and no longer depends on
// the Python list or its items.
std::vector<ZBox> to_cover(nb::handle value, const char* name) {
  return to_list_of(value, name, [](nb::handle item, const char* n) { return zbox_arg(item, n); });
}

// ---------------------------------------------------------------- topos

nb::object topos_init(nb::handle self, Args& a) {
  const float curvature = to_f32(a[0], "curvature");
  const float tolerance = to_f32(a[1], "tolerance");
  const float saturation = to_f32(a[2], "saturation");
  const size_t max_depth = to_usize(a[3], "max_depth");
  const size_t max_volume = to_usize(a[4], "max_volume");
  // The factory result is unwrapped before construction starts, so rejected parameters raise and
  // self is left without a topos.
  construct_in_place<PyTopos>(
      self, PyTopos{unwrap(OpenCartesianTopos::create(curvature, tolerance, saturation, max_depth, max_volume))});
  return nb::none();
}

void init_topos(nb::handle cls) {
  method<[](nb::handle s, Args&) -> nb::object { return py_float(topos_self(s).curvature()); }>(cls, "curvature",
                                                                                                 "($self)");
  method<[](nb::handle s, Args&) -> nb::object { return py_float(topos_self(s).tolerance()); }>(cls, "tolerance",
                                                                                                 "($self)");
  method<[](nb::handle s, Args&) -> nb::object { return py_float(topos_self(s).saturation()); }>(cls, "saturation",
                                                                                                  "($self)");
  method<[](nb::handle s, Args&) -> nb::object { return py_float(topos_self(s).porosity()); }>(cls, "porosity",
                                                                                                "($self)");
  method<[](nb::handle s, Args&) -> nb::object { return nb::int_(topos_self(s).max_depth()); }>(cls, "max_depth",
                                                                                                 "($self)");
  method<[](nb::handle s, Args&) -> nb::object { return nb::int_(topos_self(s).max_volume()); }>(cls, "max_volume",
                                                                                                  "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    const OpenCartesianTopos& t = topos_self(s);
    // The core result carries no value of interest to Python; unwrap is there to raise if the
    // depth is refused.
    unwrap(t.ensure_loop_free(to_usize(a[0], "depth")));
    return nb::none();
  }>(cls, "ensure_loop_free", "($self, depth)");
  method<[](nb::handle s, Args& a) -> nb::object {
    const OpenCartesianTopos& t = topos_self(s);
    return py_float(t.saturate(to_f32(a[0], "value")));
  }>(cls, "saturate", "($self, value)");
  method<[](nb::handle s, Args&) -> nb::object { return wrap_zbox_site(topos_self(s).site()); }>(cls, "site",
                                                                                                  "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    const OpenCartesianTopos& t = topos_self(s);
    // zbox_arg yields a reference to the box inside the argument, so a single box is checked
    // without a copy, unlike the cover below.
    unwrap(t.guard_zbox(zbox_arg(a[0], "zbox")));
    return nb::none();
  }>(cls, "guard_zbox", "($self, zbox)");
  method<[](nb::handle s, Args& a) -> nb::object {
    const OpenCartesianTopos& t = topos_self(s);
    // The whole cover is converted first, so an item that is not a ZBox raises before any guarding
    // begins.
    const std::vector<ZBox> cover = to_cover(a[0], "cover");
    unwrap(t.guard_cover(cover));
    return nb::none();
  }>(cls, "guard_cover", "($self, cover)");
}

// ---------------------------------------------------------------- site

nb::object site_with_radius_window(nb::handle s, Args& a) {
  const ZBoxSite& site = site_self(s);
  const float lo = to_f32(a[0], "min");
  const float hi = to_f32(a[1], "max");
  // This test has to come before the range test: comparisons with NaN are false, so a NaN bound
  // would pass every condition there, and so would an infinite max.
  if (!std::isfinite(lo) || !std::isfinite(hi)) {
    // The error carries NaN as a fixed placeholder, whichever bound was at fault and whatever its
    // value.
    throw_tensor_error(TensorError::non_finite_value("zbox_radius_window", std::numeric_limits<float>::quiet_NaN()));
  }
  // Both bounds must be above zero and in order. A window of 0.5 to 2.0 is accepted, as is 0.5 to
  // 0.5, while 2.0 to 0.5 or 0.0 to 1.0 raises.
  if (hi < lo || lo <= 0.0f || hi <= 0.0f) throw_tensor_error(TensorError::invalid_value("zbox_radius_window"));
  // Works on a copy, so the site the method was called on keeps its window and the new one
  // inherits every other field.
  ZBoxSite out = site;
  out.radius_min = lo;
  out.radius_max = hi;
  return wrap_zbox_site(out);
}

void init_site(nb::handle cls) {
  // Static, so there is no self to look up: the handle is unnamed and a[0] is the curvature.
  static_method<[](nb::handle, Args& a) -> nb::object {
    return wrap_zbox_site(ZBoxSite::default_for(to_f32(a[0], "curvature")));
  }>(cls, "default_for", "(curvature)");
  method<site_with_radius_window>(cls, "with_radius_window", "($self, min, max)");
  method<[](nb::handle s, Args&) -> nb::object { return py_float(site_self(s).curvature); }>(cls, "curvature",
                                                                                             "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    const ZBoxSite& site = site_self(s);
    unwrap(site.guard_box(zbox_arg(a[0], "zbox")));
    return nb::none();
  }>(cls, "guard_box", "($self, zbox)");
  method<[](nb::handle s, Args& a) -> nb::object {
    const ZBoxSite& site = site_self(s);
    const std::vector<ZBox> cover = to_cover(a[0], "cover");
    unwrap(site.guard_cover(cover));
    return nb::none();
  }>(cls, "guard_cover", "($self, cover)");
}

// ---------------------------------------------------------------- box

nb::object zbox_init(nb::handle self, Args& a) {
  std::vector<std::vector<float>> centers = to_centers(a[0], "centers");
  std::vector<float> radii = to_f32_list(a[1], "radii");
  // The fallback has to agree with the density=1.0 shown in kZBoxInit.
  const float density = arg_f32(a, 2, 1.0f);
  // The lists are passed without being moved because they are needed again below. Moving them here
  // could leave nothing for the centers and radii properties to return.
  ZBox box = unwrap(ZBox::create(centers, radii, density));
  // The object keeps the converted lists next to the core box; the two properties read these,
  // while the computing methods use the box.
  construct_in_place<PyZBox>(self, PyZBox{std::move(box), std::move(centers), std::move(radii)});
  return nb::none();
}

PyObject* zbox_repr(PyObject* self) {
  // zbox_self can throw, and the interpreter calls this slot from C, so the body runs inside
  // text_slot_call instead of directly. Only arity and density are shown, which keeps the text
  // short for boxes with many centers.
  return text_slot_call([&] {
    const ZBox& box = zbox_self(self).box;
    return "ZBox(arity=" + std::to_string(box.arity()) + ", density=" + util::format_fixed_c(box.density(), 4) + ")";
  });
}

void init_zbox(nb::handle cls) {
  method<[](nb::handle s, Args&) -> nb::object { return nb::int_(zbox_self(s).box.arity()); }>(cls, "arity",
                                                                                                "($self)");
  method<[](nb::handle s, Args&) -> nb::object { return py_float(zbox_self(s).box.density()); }>(cls, "density",
                                                                                                  "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    const ZBox& box = zbox_self(s).box;
    const size_t index = to_usize(a[0], "index");
    // Guards the unchecked vector access below. With arity 2 the indexes 0 and 1 are valid, and 2
    // raises an IndexError that names both numbers.
    if (index >= box.arity()) {
      throw_error(PyExc_IndexError, "factor index " + std::to_string(index) + " out of range for ZBox of arity " +
                                        std::to_string(box.arity()));
    }
    return nb::int_(box.centers()[index].size());
  }>(cls, "factor_dimension", "($self, index)");
  method<[](nb::handle s, Args& a) -> nb::object {
    const ZBox& box = zbox_self(s).box;
    // The core may refuse the curvature, so the result is unwrapped before it becomes a Python
    // float.
    return py_float(unwrap(box.probability_mass(to_f32(a[0], "curvature"))));
  }>(cls, "probability_mass", "($self, curvature)");
  method<[](nb::handle s, Args& a) -> nb::object {
    const ZBox& box = zbox_self(s).box;
    return py_float(unwrap(box.hyperbolic_volume(to_f32(a[0], "curvature"))));
  }>(cls, "hyperbolic_volume", "($self, curvature)");
  property<[](nb::handle s, Args&) -> nb::object {
    const PyZBox& z = zbox_self(s);
    // A fresh nested list is built on each access, so editing it in Python does not alter the box.
    nb::list out = new_list();
    for (const auto& c : z.centers) out.append(float_list(c));
    return out;
  }>(cls, "centers");
  property<[](nb::handle s, Args&) -> nb::object { return float_list(zbox_self(s).radii); }>(cls, "radii");
}

}  // namespace

nb::handle topos_class() {
  return class_once<PyTopos>(kToposSpec, init_topos, init_slot<topos_init>(kToposInit), true);
}

nb::handle zbox_site_class() {
  return class_once<PyZBoxSite>(kSiteSpec, init_site, no_constructor_slots(), true);
}

nb::handle zbox_class() {
  // The returned slots are dropped, as the table below is used in their place; the call is kept so
  // that init_slot still receives the signature for zbox_init.
  init_slot<zbox_init>(kZBoxInit);
  // Written out by hand because this class needs a repr slot besides its constructor. The zero
  // entry ends the table, as the Python type API requires.
  static const PyType_Slot slots[] = {
      {Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<zbox_init>)},
      {Py_tp_repr, reinterpret_cast<void*>(&zbox_repr)},
      {0, nullptr}};
  return class_once<PyZBox>(kZBoxSpec, init_zbox, slots, true);
}

nb::object wrap_topos(const OpenCartesianTopos& topos) {
  // Called for its effect: the Python class has to exist before make_instance can create an object
  // of it. This matters when a topos is returned before the class was otherwise requested.
  topos_class();
  return make_instance<PyTopos>(PyTopos{topos});
}

nb::object wrap_zbox_site(const ZBoxSite& site) {
  zbox_site_class();
  return make_instance<PyZBoxSite>(PyZBoxSite{site});
}

// The reference lives inside the Python argument, so a caller that wants to keep the topos beyond
// the call must copy it.
const OpenCartesianTopos& topos_arg(nb::handle value, const char* name) {
  return argument_of<PyTopos>(value, name, "OpenCartesianTopos").topos;
}

const ZBox& zbox_arg(nb::handle value, const char* name) {
  return argument_of<PyZBox>(value, name, "ZBox").box;
}

// The class functions can also be reached through the wrap helpers, so registration only adds the
// names to the module.
void register_topos_classes(nb::handle m) {
  add(m, "OpenCartesianTopos", topos_class());
  add(m, "ZBox", zbox_class());
  add(m, "ZBoxSite", zbox_site_class());
}

}  // namespace qn::py
