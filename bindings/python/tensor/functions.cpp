// Module-level tensor functions and the packed right-hand operand class:
// CpuSimdPackedRhs, cpu_simd_prepack_rhs, init_backend and
// describe_wgpu_softmax_variants, registered around the DLPack module functions
// (tensor_dlpack.cpp) in the module's fixed order.
#include <memory>
#include <string>
#include <vector>

#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/gil.h"
#include "tensor/gpu/wgpu_dense.h"
#include "tensor/kernels/kernel_choice.h"
#include "python/tensor/compute_common.h"
#include "python/tensor/compute_packed.h"
#include "python/tensor/methods.h"
#include "runtime/backend.h"

namespace qn::py {

// There is no parameter list because Python code is not meant to construct this class: instances
// come from cpu_simd_prepack_rhs, and the slot table below installs no_constructor_init as
// tp_init.
const ClassSpec kPackedRhsSpec{"CpuSimdPackedRhs", "quenlith", nullptr};

namespace {

// An instance made by __new__ alone holds no operand.
PyPackedRhs& packed_self(nb::handle self) {
  // Throws, so it suits the property and method wrappers; the raw length slot must not use it.
  if (PyPackedRhs* p = instance_of<PyPackedRhs>(self)) return *p;
  throw_type_error("CpuSimdPackedRhs is not initialised");
}

// Python calls this slot directly through a C function pointer, so no C++ exception may leave it.
// An error is reported the C API way instead, by setting the exception and returning -1.
Py_ssize_t packed_len(PyObject* self) {
  PyPackedRhs* p = instance_of<PyPackedRhs>(self);
  if (!p) {
    PyErr_SetString(PyExc_TypeError, "CpuSimdPackedRhs is not initialised");
    return -1;
  }
  // Counts the floats held in the packed buffer, so len() is neither inner nor cols.
  return static_cast<Py_ssize_t>(p->data->size());
}

// The length function fills both the mapping and the sequence slot, so either C API length
// protocol gives the same answer. The zero entry ends the table and must stay last.
const PyType_Slot kPackedSlots[] = {
    {Py_tp_init, reinterpret_cast<void*>(&no_constructor_init)},
    {Py_mp_length, reinterpret_cast<void*>(&packed_len)},
    {Py_sq_length, reinterpret_cast<void*>(&packed_len)},
    {0, nullptr},
};

void init_packed_class(nb::handle cls) {
  property<[](nb::handle self, Args&) -> nb::object { return nb::int_(packed_self(self).inner); }>(cls, "inner");
  property<[](nb::handle self, Args&) -> nb::object { return nb::int_(packed_self(self).cols); }>(cls, "cols");
  method<[](nb::handle self, Args&) -> nb::object {
    // Copies the buffer out in its stored, packed order; it does not undo the packing into rows.
    const auto& values = *packed_self(self).data;
    return float_list(values);
  }>(cls, "tolist", "($self)");
}

// cpu_simd_prepack_rhs(rhs)
nb::object cpu_simd_prepack_rhs(nb::handle, Args& a) {
  PyTensor& rhs = tensor_arg(a[0], "rhs");
  // Held until the function returns, which covers the stretch without the interpreter lock. Other
  // Python threads may run then, and this borrow is what keeps them from borrowing the tensor for
  // writing while its data is read.
  SharedBorrow borrow(rhs.borrow);
  // from_row_major is given only a pointer and two sizes, so it cannot notice another layout;
  // without this check the elements would be picked up in the wrong order.
  if (!rhs.tensor.layout().is_row_major()) throw_value_error("cpu-simd prepack expects a row-major tensor");
  // The rows of a right-hand operand are the dimension shared with the left one: a 3x4 tensor
  // gives inner 3 and cols 4, and fits a left operand with 3 columns.
  const size_t inner = rhs.tensor.rows(), cols = rhs.tensor.cols();
  // The lambda touches only C++ data because it runs without the interpreter lock. Its error is
  // raised after without_gil has returned, when Python may be called again.
  auto packed = without_gil(
      [&] { return tensor::CpuSimdPackedRhs::from_row_major(rhs.tensor.data(), inner, cols); });
  if (!packed) throw_runtime_error(packed.error());
  // The buffer lives as long as the Python object, so spare capacity is given up first. This has
  // to precede the move into the const vector, which cannot be changed any more.
  packed->values.shrink_to_fit();
  auto values = std::make_shared<const std::vector<float>>(std::move(packed->values));
  return make_instance<PyPackedRhs>(std::move(values), inner, cols);
}

// init_backend(label): validates a label; changes nothing.
nb::object init_backend(nb::handle, Args& a) {
  const std::string label = to_string(a[0], "label");
  // Compared exactly, case included, so "CPU" is rejected. A match returns True without asking
  // whether that backend is present; "wgpu" passes on a machine without a GPU too.
  static constexpr const char* kAccepted[] = {"auto", "faer", "simd", "wgpu", "naive", "cpu", "cpu-simd"};
  for (const char* accepted : kAccepted)
    if (label == accepted) return nb::bool_(true);
  if (label == "mps") {
    // The one label that depends on the runtime: True when it resolves to wgpu or the CPU, and
    // False, not an exception, for any other result.
    const runtime::BackendKind effective = runtime::resolve_backend(runtime::BackendKind::Mps).effective;
    return nb::bool_(effective == runtime::BackendKind::Wgpu || effective == runtime::BackendKind::Cpu);
  }
  if (label == "hip") throw_runtime_error("Quenlith was built without HIP support; rebuild with the 'hip' feature");
  throw_value_error("unknown backend label '" + label + "'");
}

// Builds the "zspace" entry of a variant. The roundtable and golden dicts are present each time,
// while "projection" appears only when the report has one. It repeats names such as focus and
// above, so it must remain a nested dict.
nb::dict zspace_dict(const tensor::wgpu_dense::SoftmaxVariantReport::ZSpace& z) {
  nb::dict d = new_dict();
  d["focus"] = nb::float_(z.focus);
  d["vellix_flux"] = nb::float_(z.vellix_flux);
  d["leech_enrichment"] = nb::float_(z.leech_enrichment);
  d["ramanujan_ratio"] = nb::float_(z.ramanujan_ratio);
  d["ramanujan_delta"] = nb::float_(z.ramanujan_delta);
  d["ramanujan_iterations"] = nb::int_(z.ramanujan_iterations);
  nb::dict roundtable = new_dict();
  roundtable["above"] = nb::float_(z.roundtable.above);
  roundtable["here"] = nb::float_(z.roundtable.here);
  roundtable["beneath"] = nb::float_(z.roundtable.beneath);
  roundtable["drift"] = nb::float_(z.roundtable.drift);
  d["roundtable"] = roundtable;
  nb::dict golden = new_dict();
  golden["ratio_bias"] = nb::float_(z.golden.ratio_bias);
  golden["angle_bias_deg"] = nb::float_(z.golden.angle_bias_deg);
  golden["cooperative_weight"] = nb::float_(z.golden.cooperative_weight);
  d["golden"] = golden;
  if (z.projection) {
    const auto& p = *z.projection;
    nb::dict projection = new_dict();
    projection["focus"] = nb::float_(p.focus);
    projection["above"] = nb::float_(p.above);
    projection["here"] = nb::float_(p.here);
    projection["beneath"] = nb::float_(p.beneath);
    projection["swirl"] = nb::float_(p.swirl);
    projection["vellix_flux"] = nb::float_(p.vellix_flux);
    projection["leech_enrichment"] = nb::float_(p.leech_enrichment);
    projection["ramanujan_ratio"] = nb::float_(p.ramanujan_ratio);
    projection["ramanujan_delta"] = nb::float_(p.ramanujan_delta);
    projection["ramanujan_iterations"] = nb::int_(p.ramanujan_iterations);
    d["projection"] = projection;
  }
  return d;
}

// Turns one report into a dict with four fixed keys. Every optional section is added only when the
// report holds it, so a missing key means no data, and readers must not expect None.
nb::dict variant_dict(const tensor::wgpu_dense::SoftmaxVariantReport& r) {
  nb::dict d = new_dict();
  // The length is passed explicitly, so the key does not depend on a terminating zero and keeps
  // any zero byte inside it.
  d["key"] = nb::str(r.key.c_str(), r.key.size());
  d["variant"] = nb::str(r.uses_subgroups ? "subgroup" : "workgroup");
  d["score_ms"] = nb::float_(r.score_ms);
  d["samples"] = nb::int_(r.samples);
  if (r.telemetry) {
    nb::dict t = new_dict();
    t["avg_tflops"] = nb::float_(r.telemetry->avg_tflops);
    t["avg_bandwidth_gbps"] = nb::float_(r.telemetry->avg_bandwidth_gbps);
    t["avg_occupancy"] = nb::float_(r.telemetry->avg_occupancy);
    t["regression_rate"] = nb::float_(r.telemetry->regression_rate);
    d["telemetry"] = t;
  }
  if (r.zspace) d["zspace"] = zspace_dict(*r.zspace);
  if (r.bayesian) {
    const auto& b = *r.bayesian;
    nb::dict t = new_dict();
    t["posterior_ms"] = nb::float_(b.posterior_ms);
    t["prior_ms"] = nb::float_(b.prior_ms);
    t["uplift_ms"] = nb::float_(b.uplift_ms);
    t["confidence"] = nb::float_(b.confidence);
    t["credible_low_ms"] = nb::float_(b.credible_low_ms);
    t["credible_high_ms"] = nb::float_(b.credible_high_ms);
    d["bayesian"] = t;
  }
  if (r.metropolis) {
    const auto& m = *r.metropolis;
    nb::dict t = new_dict();
    t["acceptance"] = nb::float_(m.acceptance);
    t["expected_ms"] = nb::float_(m.expected_ms);
    t["tries"] = nb::int_(m.tries);
    t["proposal_focus"] = nb::float_(m.proposal_focus);
    t["proposal_flux"] = nb::float_(m.proposal_flux);
    d["metropolis"] = t;
  }
  if (r.anneal) {
    const auto& n = *r.anneal;
    nb::dict t = new_dict();
    t["temperature"] = nb::float_(n.temperature);
    t["annealed_ms"] = nb::float_(n.annealed_ms);
    t["exploration_mass"] = nb::float_(n.exploration_mass);
    t["entropy"] = nb::float_(n.entropy);
    t["refreshes"] = nb::int_(n.refreshes);
    d["anneal"] = t;
  }
  if (r.consensus) {
    const auto& c = *r.consensus;
    nb::dict t = new_dict();
    t["consensus_ms"] = nb::float_(c.consensus_ms);
    t["synergy"] = nb::float_(c.synergy);
    t["z_bias"] = nb::float_(c.z_bias);
    t["bayes_weight"] = nb::float_(c.bayes_weight);
    t["metropolis_weight"] = nb::float_(c.metropolis_weight);
    t["anneal_weight"] = nb::float_(c.anneal_weight);
    t["harmony"] = nb::float_(c.harmony);
    d["consensus"] = t;
  }
  return d;
}

// describe_wgpu_softmax_variants(): None without a GPU or before any tuning.
// Keeps the interpreter lock throughout.
nb::object describe_wgpu_softmax_variants(nb::handle, Args&) {
  // Checked first so that the report is not requested without a GPU.
  if (!tensor::wgpu_dense::is_available()) return nb::none();
  auto reports = tensor::wgpu_dense::softmax_variant_report();
  // A missing report and an empty one both become None, so a returned list has at least one entry.
  if (!reports || reports->empty()) return nb::none();
  nb::list out = new_list();
  for (const auto& r : *reports) out.append(variant_dict(r));
  return out;
}

}  // namespace

void register_tensor_module_functions(nb::handle m) {
  // Creates the class with the slot table, so len() and the constructor behaviour come from
  // kPackedSlots while init_packed_class adds the properties and tolist.
  nb::handle packed_type = class_once<PyPackedRhs>(kPackedRhsSpec, init_packed_class, kPackedSlots, true);
  add(m, "CpuSimdPackedRhs", packed_type);
  register_dlpack_module_functions(m);
  def<cpu_simd_prepack_rhs>(m, "cpu_simd_prepack_rhs", "(rhs)");
  def<init_backend>(m, "init_backend", "(label)");
  def<describe_wgpu_softmax_variants>(m, "describe_wgpu_softmax_variants", "()");
}

}  // namespace qn::py
