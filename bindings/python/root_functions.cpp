// The nine top-level functions of the module body.
#include <atomic>

#include "python/areas.h"
#include "theory/pacing.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/root_seed.h"
#include "python/theory/sot.h"

namespace qn::py {

// Holds the process-wide plan seed and adds the root functions to the Python module. Each wrapper
// converts its Python arguments, calls into the theory code or the seed, and returns a fresh
// Python object. The seed is a function-local static, so it is created on the first call, starts
// at 0, and every caller shares the same atomic.
std::atomic<uint64_t>& global_plan_seed() {
  static std::atomic<uint64_t> seed{0};
  return seed;
}

namespace {

nb::object build_info() {
  nb::dict target = new_dict();
  target["arch"] = "x86_64";
  target["os"] = "linux";
  target["family"] = "unix";
  target["pointer_width"] = 64;
  nb::dict features = new_dict();
  // Python dicts keep insertion order, so the order of this array is the key order of the features
  // dict.
  const std::pair<const char*, bool> flags[] = {
      {"cpu", false}, {"wgpu", true},  {"wgpu-rt", false}, {"mps", false},  {"cuda", false},
      {"hip", false}, {"hip-real", false}, {"logic", true},  {"logic-learn", false}, {"kdsl", true},
      {"nn", true},   {"rec", true},   {"text", true},     {"selfsup", true}, {"robotics", true},
  };
  for (const auto& [name, on] : flags) features[name] = on;
  nb::dict info = new_dict();
  info["package"] = "quenlith-py";
  info["version"] = "0.4.11";
  info["profile"] = "release";
  info["target"] = target;
  info["features"] = features;
  return info;
}

}  // namespace

void register_root_functions(nb::handle m) {
  def<[](nb::handle, Args& a) -> nb::object {
    // The argument is converted before the exchange runs, so a value that fails conversion leaves
    // the previous seed in place.
    global_plan_seed().exchange(to_u64(a[0], "seed"), std::memory_order_seq_cst);
    return nb::none();
  }>(m, "set_global_seed", "(seed)");
  // One function object each, shared with the sot submodule.
  add(m, "golden_angle", golden_angle_function(m));
  add(m, "golden_ratio", golden_ratio_function(m));
  def<[](nb::handle, Args& a) -> nb::object {
    return int_list(theory::fibonacci_pacing(to_usize(a[0], "total_steps")));
  }>(m, "fibonacci_pacing", "(total_steps)");
  def<[](nb::handle, Args& a) -> nb::object {
    // Named locals fix the conversion order: a bad order is reported before a bad total_steps,
    // which call arguments would not guarantee.
    const uint64_t order = to_usize(a[0], "order");
    const uint64_t total = to_usize(a[1], "total_steps");
    return int_list(theory::pack_nacci_chunks(order, total));
  }>(m, "pack_nacci_chunks", "(order, total_steps)");
  def<[](nb::handle, Args& a) -> nb::object {
    return int_list(theory::pack_tribonacci_chunks(to_usize(a[0], "total_steps")));
  }>(m, "pack_tribonacci_chunks", "(total_steps)");
  def<[](nb::handle, Args& a) -> nb::object {
    return int_list(theory::pack_tetranacci_chunks(to_usize(a[0], "total_steps")));
  }>(m, "pack_tetranacci_chunks", "(total_steps)");
  def<[](nb::handle, Args&) -> nb::object { return build_info(); }>(m, "build_info", "()");
  register_plan_batch_function(m);
}

}  // namespace qn::py
