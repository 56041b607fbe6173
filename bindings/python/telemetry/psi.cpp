// The psi submodule: ZPulseSnapshot, a read-only copy of one Z pulse record.
// Every getter returns new Python objects; instances may be used from any thread.
#include "python/telemetry/psi.h"

#include <string>

#include "python/areas.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"

namespace qn::py {
namespace {

using telemetry::ZPulse;

constexpr const char* kModulePath = "quenlith.psi";
const ClassSpec kPulseSpec{"ZPulseSnapshot", kModulePath, nullptr};

struct PyZPulse {
  ZPulse pulse;
};

nb::object text(std::string_view t) {
  PyObject* s = PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()));
  if (!s) throw_pending();
  return nb::steal(s);
}

nb::object float_triple(const std::array<float, 3>& v) {
  return nb::make_tuple(float_object(v[0]), float_object(v[1]), float_object(v[2]));
}

const ZPulse& pulse_of(nb::handle s) { return instance_or_throw<PyZPulse>(s, "ZPulseSnapshot").pulse; }

template <float ZPulse::*Field>
nb::object float_field(nb::handle s, Args&) {
  return float_object(pulse_of(s).*Field);
}

void init_pulse(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object { return text(telemetry::zsource_name(pulse_of(s).source)); }>(
      cls, "source");
  property<[](nb::handle s, Args&) -> nb::object { return uint_object(pulse_of(s).ts); }>(cls, "ts");
  property<[](nb::handle s, Args&) -> nb::object {
    const auto& scale = pulse_of(s).scale;
    if (!scale) return nb::none();
    return nb::make_tuple(float_object(scale->first), float_object(scale->second));
  }>(cls, "scale");
  property<&float_field<&ZPulse::tempo>>(cls, "tempo");
  property<[](nb::handle s, Args&) -> nb::object { return float_triple(pulse_of(s).band_energy); }>(cls,
                                                                                                     "band_energy");
  property<&float_field<&ZPulse::density_fluctuation>>(cls, "density_fluctuation");
  property<&float_field<&ZPulse::drift>>(cls, "drift");
  property<&float_field<&ZPulse::z_bias>>(cls, "z_bias");
  property<[](nb::handle s, Args&) -> nb::object { return float_triple(pulse_of(s).support); }>(cls, "support");
  property<&float_field<&ZPulse::quality>>(cls, "quality");
  property<&float_field<&ZPulse::stderr_>>(cls, "stderr");
  property<&float_field<&ZPulse::latency_ms>>(cls, "latency_ms");
}

}  // namespace

nb::handle zpulse_snapshot_class() {
  return class_once<PyZPulse>(kPulseSpec, init_pulse, no_constructor_slots(), true);
}

nb::object wrap_zpulse(ZPulse pulse) {
  zpulse_snapshot_class();
  return make_instance<PyZPulse>(PyZPulse{std::move(pulse)});
}

void register_psi_module(nb::handle m) {
  nb::object psi = new_module("psi");
  add(psi, "ZPulseSnapshot", zpulse_snapshot_class());
  add_submodule(m, psi);
  set_from(m, psi, {"ZPulseSnapshot"});
}

}  // namespace qn::py
