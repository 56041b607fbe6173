// z_space_barycenter and its result records ZSpaceBarycenter and
// BarycenterIntermediate, both bound to their creating thread and without a
// constructor.
#include <optional>
#include <string>
#include <vector>

#include "python/pure/arguments.h"
#include "python/pure/objects.h"
#include "python/tensor/object.h"
#include "python/frame/convert.h"

namespace qn::py {
namespace {

using pure::BarycenterIntermediate;
using pure::ZSpaceBarycenter;
using pure_detail::argument_of;
using pure_detail::py_float;
using pure_detail::self_of;

// Exposes the barycenter solver to Python as one function and two records that scripts can read
// but not construct. The function converts its Python arguments, runs the solver and wraps what
// comes back; the record then gives out its density, its scalars and its intermediate steps. Both
// records hold their data in a thread-owned slot, so an accessor checks the object's class first
// and the calling thread second. Class objects are created on first use, at registration or when a
// value is wrapped.
const ClassSpec kBarycenterSpec{"ZSpaceBarycenter", kPureModule, nullptr};
const ClassSpec kIntermediateSpec{"BarycenterIntermediate", kPureModule, nullptr};

// The reference points into the Python object, so use it only while that object is alive. An
// uninitialised receiver fails in self_of before the thread check is reached.
const ZSpaceBarycenter& result_of(nb::handle s) {
  return self_of<PyZSpaceBarycenter>(s, "ZSpaceBarycenter").result.get(pure_thread_exception());
}
const BarycenterIntermediate& step_of(nb::handle s) {
  return self_of<PyBarycenterIntermediate>(s, "BarycenterIntermediate").step.get(pure_thread_exception());
}

void init_barycenter(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object { return wrap_tensor(result_of(s).density); }>(cls, "density");
  property<[](nb::handle s, Args&) -> nb::object { return py_float(result_of(s).kl_energy); }>(cls, "kl_energy");
  property<[](nb::handle s, Args&) -> nb::object { return py_float(result_of(s).entropy); }>(cls, "entropy");
  property<[](nb::handle s, Args&) -> nb::object { return py_float(result_of(s).coupling_energy); }>(
      cls, "coupling_energy");
  property<[](nb::handle s, Args&) -> nb::object { return py_float(result_of(s).objective); }>(cls, "objective");
  property<[](nb::handle s, Args&) -> nb::object { return py_float(result_of(s).effective_weight); }>(
      cls, "effective_weight");
  // Each call builds a new list of new objects holding copies of the steps, so editing the list
  // leaves the result as it was. The copies belong to the calling thread, which result_of has just
  // accepted as the owner.
  method<[](nb::handle s, Args&) -> nb::object {
    nb::list out = new_list();
    for (const BarycenterIntermediate& step : result_of(s).intermediates) out.append(wrap_intermediate(step));
    return out;
  }>(cls, "intermediates", "($self)");
}

void init_intermediate(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object { return wrap_tensor(step_of(s).density); }>(cls, "density");
  property<[](nb::handle s, Args&) -> nb::object { return py_float(step_of(s).interpolation); }>(cls,
                                                                                                "interpolation");
  property<[](nb::handle s, Args&) -> nb::object { return py_float(step_of(s).kl_energy); }>(cls, "kl_energy");
  property<[](nb::handle s, Args&) -> nb::object { return py_float(step_of(s).entropy); }>(cls, "entropy");
  property<[](nb::handle s, Args&) -> nb::object { return py_float(step_of(s).objective); }>(cls, "objective");
}

tensor::Tensor shared_tensor(nb::handle value, const char* name) {
  // The reader lasts only for this call; the returned tensor handle outlives it.
  ReadTensor read(value, name);
  return read.tensor;
}

nb::object barycenter_function(nb::handle, Args& a) {
  // Arguments are converted in signature order, so with several bad ones the error names the
  // first.
  const std::vector<float> weights = to_f32_list(a[0], "weights");
  const std::vector<tensor::Tensor> densities = to_list_of(a[1], "densities", shared_tensor);
  const float entropy_weight = to_f32(a[2], "entropy_weight");
  const float beta_j = to_f32(a[3], "beta_j");
  // Declared outside the condition because the solver gets a pointer to its content, which must
  // stay valid through the call. When coupling is omitted the pointer is null.
  std::optional<tensor::Tensor> coupling;
  if (a.present(4)) coupling = shared_tensor(a[4], "coupling");
  return wrap_barycenter(unwrap(pure::z_space_barycenter(weights, densities, entropy_weight, beta_j,
                                                         coupling ? &*coupling : nullptr)));
}

}  // namespace

nb::handle barycenter_class() {
  return class_once<PyZSpaceBarycenter>(kBarycenterSpec, init_barycenter, no_constructor_slots(), true);
}

nb::handle intermediate_class() {
  return class_once<PyBarycenterIntermediate>(kIntermediateSpec, init_intermediate, no_constructor_slots(), true);
}

nb::object wrap_barycenter(ZSpaceBarycenter result) {
  // Called for its effect alone: the class has to exist before make_instance can create an object
  // of it.
  barycenter_class();
  return make_instance<PyZSpaceBarycenter>(std::move(result));
}

nb::object wrap_intermediate(BarycenterIntermediate step) {
  intermediate_class();
  return make_instance<PyBarycenterIntermediate>(std::move(step));
}

std::vector<BarycenterIntermediate> intermediate_list_arg(nb::handle value, const char* name) {
  // Every item must pass both the class check and the thread check, and one failure rejects the
  // whole list. The vector holds copies, so it does not depend on the Python objects afterwards.
  return to_list_of(value, name, [](nb::handle item, const char* n) {
    return argument_of<PyBarycenterIntermediate>(item, n, "BarycenterIntermediate").step.get(pure_thread_exception());
  });
}

void register_barycenter_classes(nb::handle m) {
  add(m, "BarycenterIntermediate", intermediate_class());
  add(m, "ZSpaceBarycenter", barycenter_class());
}

void register_barycenter_function(nb::handle m) {
  def<barycenter_function>(m, "z_space_barycenter", "(weights, densities, entropy_weight, beta_j, coupling=None)");
}

}  // namespace qn::py
