// The top-level `generate_plan_batch_ex`: a batch of SoT-3D plans that differ
// only by a rotation of the golden-angle sweep drawn from a seed (the global
// plan seed when none is given). Runs with the interpreter lock held.
#include <cstdint>

#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/root_seed.h"
#include "python/theory/sot.h"

namespace qn::py {
namespace {

// Room a plan object needs beside its records (object header, allocator slack).
constexpr size_t kPlanObjectOverhead = 128;

nb::object generate_plan_batch_ex(nb::handle, Args& a) {
  const uint64_t n = to_u64(a[0], "n");
  const size_t total_steps = to_usize(a[1], "total_steps");
  theory::SoT3DParams params;
  params.base_radius = to_f64(a[2], "base_radius");
  params.radial_growth = to_f64(a[3], "radial_growth");
  params.base_height = to_f64(a[4], "base_height");
  params.meso_gain = to_f64(a[5], "meso_gain");
  params.micro_gain = to_f64(a[6], "micro_gain");
  const uint64_t seed = a.present(7) ? to_u64(a[7], "seed") : global_plan_seed().load();

  theory::check_plans_fit(n, total_steps, kPlanObjectOverhead);
  nb::object list = nb::steal(PyList_New(0));
  if (!list.is_valid()) throw_pending();
  for (uint64_t i = 0; i < n; ++i) {
    nb::object plan = wrap_plan(theory::generate_batch_plan(seed, i, total_steps, params));
    if (PyList_Append(list.ptr(), plan.ptr()) != 0) throw_pending();
  }
  return list;
}

}  // namespace

void register_plan_batch_function(nb::handle m) {
  def<generate_plan_batch_ex>(
      m, "generate_plan_batch_ex",
      "(n, total_steps, base_radius, radial_growth, base_height, meso_gain, micro_gain, seed=None)");
}

}  // namespace qn::py
