/*
 * Builds a Python submodule from class handles and fractal functions supplied by other code, then
 * publishes the same names on the parent module. A single static name table drives both the
 * `__all__` list and the final copy to the parent, so the two agree. The attributes are added
 * first because that copy takes its objects from the submodule.
 */
#include "python/areas.h"
#include "python/kits/qr/qr.h"
#include "python/frame/convert.h"

namespace qn::py {

// The qr submodule with its nine names, then the same objects on the top-level
// module.
void register_qr_module(nb::handle m) {
  // The add calls spell these names separately, so a new export needs its own add call as well as
  // an entry here.
  static const char* const kNames[] = {"QuantumOverlayConfig",
                                       "ZResonance",
                                       "ZOverlayCircuit",
                                       "QuantumMeasurement",
                                       "QuantumRealityStudio",
                                       "FractalQuantumSession",
                                       "resonance_from_fractal_patch",
                                       "quantum_measurement_from_fractal",
                                       "quantum_measurement_from_fractal_sequence"};
  nb::object qr_module = new_module("qr");
  set(qr_module, "__doc__", nb::str("Quantum overlay helpers"));
  add(qr_module, "QuantumOverlayConfig", quantum_overlay_config_class());
  add(qr_module, "ZResonance", z_resonance_class());
  add(qr_module, "ZOverlayCircuit", z_overlay_circuit_class());
  add(qr_module, "QuantumMeasurement", quantum_measurement_class());
  add(qr_module, "QuantumRealityStudio", quantum_reality_studio_class());
  add(qr_module, "FractalQuantumSession", fractal_quantum_session_class());
  add_fractal_functions(qr_module);
  nb::list all = new_list();
  for (const char* name : kNames) all.append(nb::str(name));
  set(qr_module, "__all__", all);
  add_submodule(m, qr_module);
  set_from(m, qr_module, kNames);
}

}  // namespace qn::py
