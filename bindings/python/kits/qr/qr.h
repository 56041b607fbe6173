// The quenlith.qr binding area: the overlay classes (overlay.cpp), the fractal
// bridge (fractal.cpp) and the registration step (qr.cpp). Every call keeps the
// interpreter lock; objects may be used from any thread and carry a borrow flag.
#pragma once

#include "kits/qr/quantum_overlay.h"
#include "python/frame/borrow.h"
#include "python/frame/frame.h"

namespace qn::py {

inline constexpr const char* kQrModulePath = "quenlith.qr";

struct PyQuantumRealityStudio {
  explicit PyQuantumRealityStudio(qr::QuantumOverlayConfig c) : studio(c) {}
  qr::QuantumRealityStudio studio;
  BorrowFlag borrow;
};

struct PyZResonance {
  explicit PyZResonance(qr::ZResonance r) : resonance(std::move(r)) {}
  qr::ZResonance resonance;
  BorrowFlag borrow;
};

// overlay.cpp: the five overlay classes, created once per process.
nb::handle quantum_overlay_config_class();
nb::handle z_resonance_class();
nb::handle z_overlay_circuit_class();
nb::handle quantum_measurement_class();
nb::handle quantum_reality_studio_class();

nb::object wrap_resonance(qr::ZResonance r);
nb::object wrap_measurement(qr::QuantumMeasurement m);
// A copy of the configuration of a QuantumRealityStudio argument, or the frame's
// TypeError naming the argument.
qr::QuantumOverlayConfig studio_config_arg(nb::handle value, const char* name);

// fractal.cpp: the session class and the three functions.
nb::handle fractal_quantum_session_class();
void add_fractal_functions(nb::handle module);

}  // namespace qn::py
