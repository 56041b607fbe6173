// The two module entry points and the module body: nine top-level functions,
// the registration steps of every binding area in their fixed order, the
// submodules the body owns, and the final __all__.
#include <atomic>

#include <nanobind/nanobind.h>

#include "python/areas.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/frame/gil.h"
#include "python/frame/interrupt.h"

namespace qn::py {
namespace {

// The names of the top-level __all__, in order. A name is listed only when the
// module holds it, so a star import never meets a missing attribute.
constexpr const char* kAllNames[] = {
    "Tensor", "from_dlpack", "to_dlpack", "CpuSimdPackedRhs", "cpu_simd_prepack_rhs", "ComplexTensor",
    "OpenCartesianTopos", "ZBox", "ZBoxSite", "LanguageWaveEncoder", "Hypergrad", "Realgrad", "TensorBiome",
    "GradientSummary", "NonCollapseSnapshot", "ZSpaceBarycenter", "BarycenterIntermediate", "z_space_barycenter",
    "RankPlan", "plan", "plan_topk", "describe_device", "hip_probe", "mps_probe", "probe_gpu_path", "EllipticWarp",
    "EllipticTelemetry", "lorentzian_metric_scaled", "assemble_zrelativity_model", "gaussian_resonance",
    "breathing_resonance", "ResonanceProfile", "RGOperator", "RGFlowTrajectory", "RGFlowSolution", "RGFlowModel",
    "RgFlowNode", "ScaleFixedPoint", "RgFlowLattice", "vellixk", "nn", "frac", "selfsup", "sot", "SoT3DPlan",
    "SoT3DStep", "MacroSummary", "dataset", "linalg", "vellix_rl", "rec", "telemetry", "plugin", "ops", "ecosystem",
    "hpo", "export", "LinearModel", "ModuleTrainer", "mean_squared_error", "CanvasTransformer", "CanvasSnapshot",
    "CanvasProjector", "ChronoSnapshot", "ZSpaceStreamFrame", "StreamedVolume", "apply_vision_update", "ScaleStack",
    "scalar_scale_stack", "semantic_scale_stack", "scale_stack", "golden_ratio", "golden_angle", "set_global_seed",
    "fibonacci_pacing", "pack_nacci_chunks", "pack_tribonacci_chunks", "pack_tetranacci_chunks", "build_info",
    "generate_plan_batch_ex", "describe_wgpu_softmax_variants", "zspace_eval", "zspace_snapshot",
    "softlogic_feedback", "describe_zspace", "softlogic_signal", "VellixKFftPlan", "MaxwellVellixKBridge",
    "MaxwellVellixKHint", "ContextualLagrangianGate", "ContextualPulseFrame", "robotics", "Identity", "Scaler",
    "NonLiner", "Dropout", "ZSpaceCoherenceSequencer", "CurvatureScheduler", "CurvatureDecision",
    "is_swap_invariant", "VellixKContext", "VellixKWilsonMetrics", "VellixKHeuristicHint", "VellixKAiRewriteConfig",
    "VellixKAiRewritePrompt", "wilson_lower_bound", "should_rewrite", "synthesize_program", "rewrite_with_wilson",
    "rewrite_with_ai",
};

void init_root_module(nb::handle m) {
  register_root_functions(m);
  set(m, "__doc__", nb::str("Quenlith extras: seeds/golden/n-bonacci/chunking/plan-batch"));

  register_tensor_bindings(m);
  register_compat_module(m);
  register_pure(m);
  register_planner(m);
  register_vellixk_module(m);
  register_psi_module(m);
  register_text_module(m);
  register_hpo_module(m);
  register_inference(m);
  register_frac_module(m);
  register_scale_stack_module(m);
  register_trainer_bindings(m);
  register_vision(m);
  register_robotics_module(m);
  register_zspace_module(m);
  register_elliptic(m);
  register_theory(m);
  register_qr_module(m);
  register_julia_module(m);
  register_nn_module(m);
  register_vellix_rl_module(m);
  register_rec_module(m);
  register_telemetry_module(m);
  register_plugin_module(m);
  register_ops_module(m);

  nb::object sot = new_module("quenlith.sot");
  populate_sot_module(sot);
  add_submodule(m, sot);
  add(m, "sot", sot);
  add_from(m, sot, {"SoT3DPlan", "SoT3DStep", "MacroSummary"});

  nb::object export_module = new_module("export");
  register_export_module(export_module);
  add_submodule(m, export_module);

  nb::object selfsup = new_module("selfsup");
  register_selfsup_module(selfsup);
  add_submodule(m, selfsup);

  register_dataset_module(m);

  nb::object linalg = new_module("linalg");
  add(linalg, "__doc__", nb::str("Linear algebra utilities"));
  add_submodule(m, linalg);

  nb::object ecosystem = new_module("ecosystem");
  add(ecosystem, "__doc__", nb::str("Integrations & ecosystem glue"));
  add_submodule(m, ecosystem);

  nb::object all = nb::steal(PyList_New(0));
  for (const char* name : kAllNames) {
    if (PyObject_HasAttrString(m.ptr(), name)) {
      if (PyList_Append(all.ptr(), nb::str(name).ptr()) != 0) throw_pending();
    }
  }
  set(m, "__all__", all);
}

// One definition per module name; each may be initialised once per process.
void module_initializer(nb::handle m, std::atomic<bool>& created, const char* name) {
  if (created.load()) {
    throw_error(PyExc_ImportError,
                std::string("module ") + name + " may only be initialized once per interpreter process");
  }
  init_root_module(m);
  wait_for_released_calls_at_exit();
  install_interrupt_hook();
  created.store(true);
}

std::atomic<bool> g_quenlith_created{false};
std::atomic<bool> g_native_created{false};

}  // namespace
}  // namespace qn::py

// nanobind keeps the state of the current interpreter (its type table) behind
// one process-wide pointer, which the module's execution replaces before the
// body runs. Executed in a subinterpreter, even an import that then fails would
// leave the main interpreter's classes unknown to every binding (and pointing
// at the subinterpreter's type objects once it is destroyed). So each entry
// point refuses any interpreter but the main one before nanobind starts; it
// runs again for every import of the module in another interpreter. The two
// macros rename the entry points NB_MODULE defines, so that the exported ones
// below make that check and then call them.
#define PyInit_quenlith qn_py_nanobind_init_quenlith
#define PyInit_quenlith_native qn_py_nanobind_init_quenlith_native

NB_MODULE(quenlith, m) { qn::py::module_initializer(m, qn::py::g_quenlith_created, "quenlith"); }

NB_MODULE(quenlith_native, m) { qn::py::module_initializer(m, qn::py::g_native_created, "quenlith_native"); }

#undef PyInit_quenlith
#undef PyInit_quenlith_native

namespace qn::py {
namespace {
PyObject* init_in_main_interpreter(PyObject* (*init)(), const char* name) {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_Format(PyExc_ImportError, "module %s does not support subinterpreters; import it in the main interpreter",
                 name);
    return nullptr;
  }
  return init();
}
}  // namespace
}  // namespace qn::py

extern "C" NB_EXPORT PyObject* PyInit_quenlith();
extern "C" PyObject* PyInit_quenlith() {
  return qn::py::init_in_main_interpreter(&qn_py_nanobind_init_quenlith, "quenlith");
}

extern "C" NB_EXPORT PyObject* PyInit_quenlith_native();
extern "C" PyObject* PyInit_quenlith_native() {
  return qn::py::init_in_main_interpreter(&qn_py_nanobind_init_quenlith_native, "quenlith_native");
}
