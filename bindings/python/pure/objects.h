// The Python objects of the pure classes and the conversions other binding
// areas reuse (the gradient tapes take topos, encoder, complex tensor and
// barycenter-intermediate arguments; the SoT plans grow tensor biomes).
//
// TensorBiome, ZSpaceBarycenter and BarycenterIntermediate objects belong to
// their creating thread: a call from another thread raises the panic exception
// with the internal type path; their contents dropped on another thread are
// leaked with an unraisable warning. The other classes are plain values.
#pragma once

#include <vector>

#include "pure/barycenter.h"
#include "pure/biome.h"
#include "pure/complex_tensor.h"
#include "pure/desire.h"
#include "pure/gradient_summary.h"
#include "pure/hypergrad.h"
#include "pure/realgrad.h"
#include "pure/topos.h"
#include "pure/wave_encoder.h"
#include "python/frame/borrow.h"
#include "python/frame/frame.h"
#include "python/frame/thread_bound.h"
#include "telemetry/noncollapse.h"

namespace qn::py {

inline constexpr const char* kPureModule = "quenlith";
inline constexpr const char* kBiomeTypePath = "quenlith::pure::PyTensorBiome";
inline constexpr const char* kBarycenterTypePath = "quenlith::pure::PyZSpaceBarycenter";
inline constexpr const char* kIntermediateTypePath = "quenlith::pure::PyBarycenterIntermediate";
inline constexpr const char* kHypergradTypePath = "quenlith::pure::PyHypergrad";
inline constexpr const char* kRealgradTypePath = "quenlith::pure::PyRealgrad";
inline constexpr const char* kControlTypePath = "quenlith::pure::PyDesireGradientControl";
inline constexpr const char* kInterpretationTypePath = "quenlith::pure::PyDesireGradientInterpretation";

struct PyTopos {
  pure::OpenCartesianTopos topos;
};
struct PyZBoxSite {
  pure::ZBoxSite site;
};
struct PyZBox {
  pure::ZBox box;
  std::vector<std::vector<float>> centers;  // as converted at construction
  std::vector<float> radii;
};
struct PyWaveEncoder {
  pure::LanguageWaveEncoder encoder;
};
struct PyComplexTensor {
  pure::ComplexTensor value;
};
struct PyTensorBiome {
  explicit PyTensorBiome(pure::OpenCartesianTopos topos) : biome(kBiomeTypePath, std::move(topos)) {}
  ThreadOwned<pure::TensorBiome> biome;
  BorrowFlag borrow;
};
struct PyZSpaceBarycenter {
  explicit PyZSpaceBarycenter(pure::ZSpaceBarycenter r) : result(kBarycenterTypePath, std::move(r)) {}
  ThreadOwned<pure::ZSpaceBarycenter> result;
};
struct PyBarycenterIntermediate {
  explicit PyBarycenterIntermediate(pure::BarycenterIntermediate s) : step(kIntermediateTypePath, std::move(s)) {}
  ThreadOwned<pure::BarycenterIntermediate> step;
};

struct PyGradientSummary {
  pure::GradientSummary summary;
};
struct PyNonCollapseSnapshot {
  telemetry::NonCollapseSnapshot snapshot;
};
struct PyHypergradTelemetry {
  pure::HypergradTelemetry telemetry;
};
struct PyDesireControl {
  explicit PyDesireControl(pure::DesireGradientControl c) : control(kControlTypePath, c) {}
  ThreadOwned<pure::DesireGradientControl> control;
};
struct PyDesireInterpretation {
  explicit PyDesireInterpretation(pure::DesireGradientInterpretation i) : interpretation(kInterpretationTypePath, i) {}
  ThreadOwned<pure::DesireGradientInterpretation> interpretation;
};
struct PyHypergrad {
  explicit PyHypergrad(pure::Hypergrad t) : tape(kHypergradTypePath, std::move(t)) {}
  ThreadOwned<pure::Hypergrad> tape;
  BorrowFlag borrow;
};
struct PyRealgrad {
  explicit PyRealgrad(pure::Realgrad t) : tape(kRealgradTypePath, std::move(t)) {}
  ThreadOwned<pure::Realgrad> tape;
  BorrowFlag borrow;
};

// The exception of a thread-bound pure object used from a foreign thread.
PyObject* pure_thread_exception();

// Class objects, created once per process.
nb::handle topos_class();
nb::handle zbox_site_class();
nb::handle zbox_class();
nb::handle wave_encoder_class();
nb::handle complex_tensor_class();
nb::handle tensor_biome_class();
nb::handle barycenter_class();
nb::handle intermediate_class();

// New Python objects holding copies.
nb::object wrap_topos(const pure::OpenCartesianTopos& topos);
nb::object wrap_zbox_site(const pure::ZBoxSite& site);
nb::object wrap_complex_tensor(pure::ComplexTensor value);
nb::object wrap_tensor_biome(pure::TensorBiome biome);
nb::object wrap_barycenter(pure::ZSpaceBarycenter result);
nb::object wrap_intermediate(pure::BarycenterIntermediate step);
nb::object wrap_gradient_summary(const pure::GradientSummary& summary);
nb::object wrap_noncollapse_snapshot(const telemetry::NonCollapseSnapshot& snapshot);
nb::object wrap_hypergrad_telemetry(const pure::HypergradTelemetry& telemetry);
nb::object wrap_desire_control(const pure::DesireGradientControl& control);
nb::object wrap_desire_interpretation(const pure::DesireGradientInterpretation& interpretation);

// Arguments: the object of exactly that class (or a subclass), else TypeError
// "argument '<name>': '<type>' object cannot be converted to '<Class>'".
const pure::OpenCartesianTopos& topos_arg(nb::handle value, const char* name);
const pure::ZBox& zbox_arg(nb::handle value, const char* name);
const pure::LanguageWaveEncoder& wave_encoder_arg(nb::handle value, const char* name);
const pure::ComplexTensor& complex_tensor_arg(nb::handle value, const char* name);
const pure::GradientSummary& gradient_summary_arg(nb::handle value, const char* name);
// The biome object itself (its thread is checked by the caller through get()).
PyTensorBiome& tensor_biome_arg(nb::handle value, const char* name);
// A sequence of BarycenterIntermediate objects, copied (thread-checked).
std::vector<pure::BarycenterIntermediate> intermediate_list_arg(nb::handle value, const char* name);

// Registration of the classes of each theme, in the order register_pure calls them.
void register_topos_classes(nb::handle m);       // OpenCartesianTopos, ZBox, ZBoxSite
void register_complex_tensor_class(nb::handle m);
void register_wave_encoder_class(nb::handle m);
// GradientSummary, NonCollapseSnapshot, HypergradTelemetry, DesireGradientInterpretation, DesireGradientControl
void register_report_classes(nb::handle m);
void register_tape_classes(nb::handle m);  // Hypergrad, Realgrad
void register_tensor_biome_class(nb::handle m);
void register_barycenter_classes(nb::handle m);  // BarycenterIntermediate, ZSpaceBarycenter
void register_barycenter_function(nb::handle m);

}  // namespace qn::py
