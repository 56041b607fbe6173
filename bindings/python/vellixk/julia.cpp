// The `julia` submodule: the ZTiger optimiser step and the tempo latency score.
#include <Python.h>

#include <cmath>

#include "python/areas.h"
#include "python/frame/borrow.h"
#include "kits/opt/ztiger.h"
#include "python/vellixk/shared.h"
#include "python/frame/convert.h"

namespace qn::py {

namespace {

// The optimiser keeps state between calls: update takes the flag exclusively, while the gain and
// curvature properties share it.
struct PyZTiger {
  explicit PyZTiger(double curvature) : optim(curvature) {}
  opt::ZTigerOptim optim;
  BorrowFlag borrow;
};

const ClassSpec kZTigerSpec{"ZTigerOptim", "quenlith.julia", "(curvature=...)"};

PyZTiger& ztiger_of(nb::handle self) { return self_as<PyZTiger>(self, "ZTigerOptim"); }

nb::object init_ztiger(nb::handle self, Args& a) {
  // This is the default that the signature text shows only as "...".
  const double curvature = a.given(0) ? to_f64(a[0], "curvature") : -1.0;
  construct_in_place<PyZTiger>(self, curvature);
  return nb::none();
}

void init_ztiger_class(nb::handle cls) {
  method<[](nb::handle self, Args& a) -> nb::object {
    PyZTiger& z = ztiger_of(self);
    ExclusiveBorrow borrow(z.borrow);
    // Both arguments are converted before the optimiser is touched, so a bad resonance sequence
    // leaves its state unchanged.
    const double lora_pid = to_f64(a[0], "lora_pid");
    const std::vector<double> resonance = to_f64_sequence(a[1], "resonance");
    return nb::float_(z.optim.update(lora_pid, resonance));
  }>(cls, "update", "($self, lora_pid, resonance)");
  property<[](nb::handle self, Args&) -> nb::object {
    PyZTiger& z = ztiger_of(self);
    SharedBorrow borrow(z.borrow);
    return nb::float_(z.optim.gain());
  }>(cls, "gain");
  property<[](nb::handle self, Args&) -> nb::object {
    PyZTiger& z = ztiger_of(self);
    SharedBorrow borrow(z.borrow);
    return nb::float_(z.optim.curvature());
  }>(cls, "curvature");
}

// The score is the square root of tile plus half of slack: tile 16 and slack 3 give 4.0 + 1.5 =
// 5.5. Both values are widened to double first, which is exact for 32-bit integers and keeps the
// half.
nb::object fn_tempo_latency_score(nb::handle, Args& a) {
  const uint32_t tile = to_u32(a[0], "tile");
  const uint32_t slack = to_u32(a[1], "slack");
  return nb::float_(std::sqrt(static_cast<double>(tile)) + static_cast<double>(slack) * 0.5);
}

}  // namespace

// Fills the submodule, attaches it to m, then sets the same two objects on m itself, so both paths
// lead to one class and one function.
void register_julia_module(nb::handle m) {
  nb::object sub = new_module("julia");
  set(sub, "__doc__", nb::str("Julia Z-space bridge helpers"));
  add(sub, "ZTigerOptim",
      class_once<PyZTiger>(kZTigerSpec, init_ztiger_class, init_slot<init_ztiger>(kZTigerSpec.text_signature), true));
  def<fn_tempo_latency_score>(sub, "tempo_latency_score", "(tile, slack)");
  nb::list all = new_list();
  all.append(nb::str("ZTigerOptim"));
  all.append(nb::str("tempo_latency_score"));
  set(sub, "__all__", all);
  add_submodule(m, sub);
  // A new export has to be added here and to __all__ above.
  for (const char* name : {"ZTigerOptim", "tempo_latency_score"}) {
    // The lookup returns a new reference, which steal takes over; null means that a Python error
    // is already pending.
    nb::object value = nb::steal(PyObject_GetAttrString(sub.ptr(), name));
    if (!value) throw_pending();
    set(m, name, value);
  }
}

}  // namespace qn::py
