// The planner's Python surface: RankPlan and the top-level functions plan,
// plan_topk, describe_device, hip_probe, mps_probe and probe_gpu_path. None of
// them releases the interpreter lock.
#include <string>
#include <string_view>

#include "python/areas.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/runtime/rank_plan.h"
#include "python/vellixk/context.h"
#include "runtime/backend.h"
#include "runtime/fft_plan.h"
#include "runtime/gpu_probe.h"
#include "runtime/hip_probe.h"
#include "runtime/rank_plan.h"

namespace qn::py {

namespace {

using runtime::BackendKind;
using runtime::DeviceCaps;
using runtime::RankKind;

// Turns Python arguments into rank plans and device reports, and wraps each plan in a RankPlan
// object whose properties and methods read it back. A plan request runs from label parsing through
// backend resolution and capability overrides to plan_rank, and wrap_plan then moves the result
// into a new Python object. The object holds its plan by value, and the rewrite methods work on a
// copy, so a wrapped plan is not changed here. The device and probe functions create no plan and
// return plain dicts.
struct PyRankPlan {
  bool fft = false;  // planned as topk for an "fft" request
  // What the caller asked for. The plan itself is computed from the capabilities of the effective
  // device, which resolve_backend may have made a different one.
  BackendKind requested = BackendKind::Wgpu;
  BackendKind effective = BackendKind::Wgpu;
  runtime::RankPlan plan;
};

const ClassSpec kRankPlanSpec{"RankPlan", "quenlith", nullptr};

nb::object py_text(std::string_view s) { return nb::str(s.data(), s.size()); }

// Only the bytes A to Z change, so the result does not depend on the locale and the bytes of a
// multi-byte UTF-8 character pass through intact. "Top_K" becomes "top_k".
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

BackendKind backend_arg(const Args& a, std::size_t i) {
  const std::optional<std::string> label = opt_string(a, i);
  // A missing label goes in as an empty optional, which leaves the default to the parser. The
  // error branch dereferences the label, so it relies on the parser accepting an empty one.
  auto kind = runtime::parse_backend_kind(label);
  if (!kind) {
    throw_value_error("unknown backend '" + ascii_lower(*label) +
                      "', expected 'wgpu', 'mps', 'cuda', 'hip', or 'cpu'");
  }
  return *kind;
}

// The kind of a label, and whether it was "fft".
std::optional<std::pair<RankKind, bool>> parse_rank_kind(const std::string& lower, bool allow_fft) {
  // The comparison is exact, so callers run ascii_lower first. Both spellings of a kind give the
  // same result, without the fft flag.
  if (lower == "topk" || lower == "top_k") return std::pair{RankKind::TopK, false};
  if (lower == "midk" || lower == "mid_k") return std::pair{RankKind::MidK, false};
  if (lower == "bottomk" || lower == "bottom_k") return std::pair{RankKind::BottomK, false};
  // An fft request has no rank kind of its own: it is planned as TopK, and the flag lets the kind
  // property report "fft" later. With allow_fft false the label falls through to nullopt, and the
  // caller raises its error.
  if (allow_fft && lower == "fft") return std::pair{RankKind::TopK, true};
  return std::nullopt;
}

// An absent argument gives nullopt rather than 0, so the runtime code can tell "not set" from an
// explicit zero.
std::optional<std::uint32_t> opt_u32(const Args& a, std::size_t i) {
  if (!a.present(i)) return std::nullopt;
  return to_u32(a[i], a.name(i));
}

// The four capability keywords, starting at argument `first`.
runtime::CapsOverrides caps_overrides(const Args& a, std::size_t first) {
  // The four arguments must be adjacent and in the order lane_width, subgroup, max_workgroup,
  // shared_mem_per_workgroup. plan passes 5 as the first index, plan_topk 4 and describe_device 1,
  // so a new parameter placed before them in a signature shifts that number too.
  runtime::CapsOverrides o;
  o.lane_width = opt_u32(a, first);
  if (a.present(first + 1)) o.subgroup = to_bool(a[first + 1], a.name(first + 1));
  o.max_workgroup = opt_u32(a, first + 2);
  o.shared_mem_per_workgroup = opt_u32(a, first + 3);
  return o;
}

// Declared early because of a cycle: wrap_plan needs the class, and the class initialiser below
// needs the rewrite methods, which call wrap_plan.
nb::handle rank_plan_class();

nb::object wrap_plan(PyRankPlan p) {
  // Called for its effect alone: the class has to be set up before make_instance builds an object
  // of it.
  rank_plan_class();
  return make_instance<PyRankPlan>(std::move(p));
}

// The reference points into the Python object and is good only while that object lives. A self
// without a plan raises TypeError, so callers need no null check.
const PyRankPlan& plan_of(nb::handle self) {
  PyRankPlan* p = instance_of<PyRankPlan>(self);
  if (!p) throw_type_error("RankPlan is not initialised");
  return *p;
}

nb::object make_plan(RankKind kind, bool fft, BackendKind requested, std::uint32_t rows, std::uint32_t cols,
                     std::uint32_t k, const runtime::CapsOverrides& overrides) {
  const runtime::BackendResolution resolution = runtime::resolve_backend(requested);
  // The defaults come from the effective backend, not the requested one, and the caller's
  // overrides go on top. Both must be settled before plan_rank, which works from the finished
  // caps.
  const DeviceCaps caps = runtime::apply_caps_overrides(DeviceCaps::for_backend(resolution.effective), overrides);
  PyRankPlan p;
  p.fft = fft;
  p.requested = requested;
  p.effective = resolution.effective;
  p.plan = runtime::plan_rank(kind, rows, cols, k, caps);
  return wrap_plan(std::move(p));
}

// plan(kind, rows, cols, k, *, backend=None, lane_width=None, subgroup=None, max_workgroup=None,
//      shared_mem_per_workgroup=None)
nb::object plan(nb::handle, Args& a) {
  const std::string label = to_string(a[0], "kind");
  // The numbers are converted from left to right before the kind label is checked, so a call with
  // a bad rows value and an unknown kind reports rows.
  const std::uint32_t rows = to_u32(a[1], "rows"), cols = to_u32(a[2], "cols"), k = to_u32(a[3], "k");
  const std::string lower = ascii_lower(label);
  const auto kind = parse_rank_kind(lower, /*allow_fft=*/true);
  // The message shows the lowered label: a request for "Foo" is reported as 'foo'.
  if (!kind) throw_value_error("unknown rank kind '" + lower + "', expected 'topk', 'midk', 'bottomk', or 'fft'");
  const BackendKind backend = backend_arg(a, 4);
  return make_plan(kind->first, kind->second, backend, rows, cols, k, caps_overrides(a, 5));
}

// plan_topk(rows, cols, k, *, backend=None, ...)
nb::object plan_topk(nb::handle, Args& a) {
  // There is no kind argument here, so every index is one lower than in plan: backend is 3 and the
  // overrides start at 4.
  const std::uint32_t rows = to_u32(a[0], "rows"), cols = to_u32(a[1], "cols"), k = to_u32(a[2], "k");
  const BackendKind backend = backend_arg(a, 3);
  return make_plan(RankKind::TopK, false, backend, rows, cols, k, caps_overrides(a, 4));
}

nb::object caps_dict(const DeviceCaps& caps) {
  nb::dict d = new_dict();
  d["backend"] = py_text(runtime::backend_label(caps.backend));
  d["subgroup"] = nb::bool_(caps.subgroup);
  d["lane_width"] = nb::int_(caps.lane_width);
  d["max_workgroup"] = nb::int_(caps.max_workgroup);
  // The key is present even when the size is unknown; its value is then None.
  d["shared_mem_per_workgroup"] =
      caps.shared_mem_per_workgroup ? nb::object(nb::int_(*caps.shared_mem_per_workgroup)) : nb::none();
  return d;
}

void put_report_attributes(nb::dict& d, const char* prefix, BackendKind kind) {
  for (const runtime::BackendReportEntry& e : runtime::backend_report_entries(kind)) {
    // Prefix and suffix are joined without a separator, so the suffix in the report entry has to
    // bring its own. An entry with a flag becomes a bool and any other entry becomes text.
    const std::string key = std::string(prefix) + std::string(e.suffix);
    d[nb::str(key.data(), key.size())] = e.flag ? nb::object(nb::bool_(*e.flag)) : py_text(e.text);
  }
}

// The probe members of describe_device, from "status" to "error".
void put_probe_state(nb::dict& d, const runtime::MpsProbe& probe) {
  // These eight keys are common to describe_device and mps_probe. Each caller adds its planner,
  // recommendation and error keys itself, because the two dicts differ in what surrounds them.
  d["status"] = py_text(probe.status());
  d["feature_enabled"] = nb::bool_(probe.feature_enabled);
  d["platform_supported"] = nb::bool_(probe.platform_supported);
  d["host_class"] = py_text(runtime::mps_host_class_label(probe.host_class));
  d["backend_wired"] = nb::bool_(probe.backend_wired);
  d["placeholder"] = nb::bool_(probe.placeholder());
  d["available"] = nb::bool_(probe.available());
  d["initialized"] = nb::bool_(probe.initialized);
}

// describe_device(backend="wgpu", *, lane_width=None, subgroup=None, max_workgroup=None,
//                 shared_mem_per_workgroup=None, workgroup=None, cols=None, tile_hint=None, compaction_hint=None)
nb::object describe_device(nb::handle, Args& a) {
  const BackendKind requested = backend_arg(a, 0);
  const runtime::CapsOverrides overrides = caps_overrides(a, 1);
  runtime::DeviceReportRequest request;
  // Arguments 5 to 8 follow the four capability overrides. Those left out stay unset in the
  // request.
  request.workgroup = opt_u32(a, 5);
  request.cols = opt_u32(a, 6);
  request.tile_hint = opt_u32(a, 7);
  request.compaction_hint = opt_u32(a, 8);
  const runtime::BackendResolution resolution = runtime::resolve_backend(requested);
  // The same resolve-then-override sequence as in make_plan, so the caps reported here are the
  // ones a plan with the same backend and overrides is computed from. A change to one sequence
  // belongs in the other as well.
  const DeviceCaps caps = runtime::apply_caps_overrides(DeviceCaps::for_backend(resolution.effective), overrides);
  const runtime::DeviceReport report = runtime::build_device_report(requested, caps, resolution.mps_probe, request);

  nb::dict d = new_dict();
  // This is the requested label, repeated below as requested_backend, while the capability values
  // that follow describe the effective device.
  d["backend"] = py_text(runtime::backend_label(requested));
  d["subgroup"] = nb::bool_(caps.subgroup);
  d["lane_width"] = nb::int_(caps.lane_width);
  d["max_workgroup"] = nb::int_(caps.max_workgroup);
  d["shared_mem_per_workgroup"] =
      caps.shared_mem_per_workgroup ? nb::object(nb::int_(*caps.shared_mem_per_workgroup)) : nb::none();
  d["requested_backend"] = py_text(runtime::backend_label(requested));
  d["effective_backend"] = py_text(runtime::backend_label(resolution.effective));
  put_report_attributes(d, "requested", requested);
  put_report_attributes(d, "effective", resolution.effective);
  d["runtime_status"] = py_text(runtime::backend_runtime_status(resolution.effective));
  // True only when the request resolves to Cpu; every other effective backend reports false.
  d["runtime_ready"] = nb::bool_(resolution.effective == BackendKind::Cpu);
  d["runtime_recommendation"] = py_text(runtime::backend_reason(resolution.effective));
  // The keys in this block exist only when the report carries an MPS probe, so Python code has to
  // test for them before reading.
  if (report.mps_probe) {
    const runtime::MpsProbe& probe = *report.mps_probe;
    put_probe_state(d, probe);
    d["planner_surrogate_backend"] = py_text(runtime::backend_label(probe.recommended_backend));
    d["planner_route"] = py_text(probe.planner_route());
    d["recommended_backend"] = py_text(runtime::backend_label(probe.recommended_backend));
    d["recommendation"] = py_text(probe.recommendation());
    d["error"] = py_text(probe.error());
  }
  // Unlike shared_mem_per_workgroup, these values are left out of the dict when unset instead of
  // being stored as None.
  if (report.requested_workgroup) d["requested_workgroup"] = nb::int_(*report.requested_workgroup);
  if (report.aligned_workgroup) d["aligned_workgroup"] = nb::int_(*report.aligned_workgroup);
  if (report.occupancy_score) d["occupancy_score"] = nb::float_(static_cast<double>(*report.occupancy_score));
  if (report.preferred_tile) d["preferred_tile"] = nb::int_(*report.preferred_tile);
  if (report.preferred_compaction_tile) d["preferred_compaction_tile"] = nb::int_(*report.preferred_compaction_tile);
  return d;
}

// mps_probe()
nb::object mps_probe(nb::handle, Args&) {
  const runtime::MpsProbe probe = runtime::MpsProbe::detect();
  nb::dict d = new_dict();
  d["backend"] = "mps";
  put_probe_state(d, probe);
  // Fixed text, equal to the os and arch that build_info reports in its target dict. A port to
  // another platform has to change both places.
  d["host_os"] = "linux";
  d["host_arch"] = "x86_64";
  d["planner_surrogate_backend"] = py_text(runtime::backend_label(probe.recommended_backend));
  d["planner_route"] = py_text(probe.planner_route());
  d["planner_caps"] = caps_dict(probe.planner_caps);
  d["recommended_backend"] = py_text(runtime::backend_label(probe.recommended_backend));
  d["recommendation"] = py_text(probe.recommendation());
  d["devices"] = new_list();
  d["error"] = py_text(probe.error());
  return d;
}

// hip_probe()
nb::object hip_probe(nb::handle, Args&) {
  const runtime::HipProbeReport report = runtime::hip_probe_report();
  nb::list devices = new_list();
  for (const auto& device : report.devices) {
    nb::dict dev = new_dict();
    dev["id"] = nb::int_(device.id);
    dev["name"] = py_text(device.name);
    dev["multi_node"] = nb::bool_(device.multi_node);
    devices.append(dev);
  }
  nb::dict d = new_dict();
  d["available"] = nb::bool_(report.available);
  d["initialized"] = nb::bool_(report.initialized);
  d["devices"] = devices;
  // No error is reported as None, so the key can be read whatever the outcome.
  d["error"] = report.error ? py_text(*report.error) : nb::none();
  return d;
}

// probe_gpu_path(kind="bottomk", *, backend="cuda", rows=2, cols=5, k=2)
nb::object probe_gpu_path(nb::handle, Args& a) {
  // The defaults are applied here, argument by argument: "bottomk", 2 rows, 5 columns and k = 2.
  // They must agree with the signature text in register_planner.
  const std::string label = a.given(0) ? to_string(a[0], "kind") : std::string("bottomk");
  const std::uint32_t rows = a.given(2) ? to_u32(a[2], "rows") : 2;
  const std::uint32_t cols = a.given(3) ? to_u32(a[3], "cols") : 5;
  const std::uint32_t k = a.given(4) ? to_u32(a[4], "k") : 2;
  if (rows == 0 || cols == 0 || k == 0) throw_value_error("rows, cols, and k must be positive");
  // Equality passes: with the default 5 columns, k = 5 is accepted and k = 6 raises ValueError.
  // The sizes are checked before the kind and the backend, so a size error is the one reported
  // when several arguments are wrong.
  if (k > cols) throw_value_error("k must not exceed cols");
  const std::string lower = ascii_lower(label);
  const auto kind = parse_rank_kind(lower, /*allow_fft=*/false);
  if (!kind) throw_value_error("unknown rank kind '" + lower + "', expected 'topk', 'midk', or 'bottomk'");
  // The default is set directly because backend_arg would hand a missing label to the parser and
  // take the parser's default instead of Cuda.
  BackendKind backend = BackendKind::Cuda;
  if (a.given(1)) backend = backend_arg(a, 1);
  if (backend != BackendKind::Cuda && backend != BackendKind::Hip) {
    throw_value_error("probe_gpu_path supports only 'cuda' or 'hip' backends");
  }
  // The same inputs run twice, first strict and then not. Neither failure raises: each run keeps
  // its own values or error text, and the flags below are derived from comparing the two.
  const auto strict = runtime::gpu_probe_run(backend, kind->first, rows, cols, k, /*strict=*/true);
  const auto relaxed = runtime::gpu_probe_run(backend, kind->first, rows, cols, k, /*strict=*/false);

  nb::dict d = new_dict();
  d["backend"] = py_text(runtime::backend_label(backend));
  // The label is echoed as the caller wrote it, so "TopK" comes back as "TopK", although matching
  // used the lowered form.
  d["kind"] = py_text(label);
  d["rows"] = nb::int_(rows);
  d["cols"] = nb::int_(cols);
  d["k"] = nb::int_(k);
  d["strict_success"] = nb::bool_(strict.has_value());
  d["non_strict_success"] = nb::bool_(relaxed.has_value());
  d["gpu_path_available"] = nb::bool_(strict.has_value());
  // A fallback was used when only the relaxed run succeeded. If strict succeeds this is false, and
  // if both runs fail it is false as well, so it has to be read together with non_strict_success.
  d["used_fallback"] = nb::bool_(relaxed.has_value() && !strict.has_value());
  d["hip_real_enabled"] = nb::bool_(false);
  // Writes the same three keys on success and on failure, so the dict keeps one shape. For the
  // prefix "strict" they are strict_values, strict_indices and strict_error; a failed run has None
  // for the first two and text in the last.
  auto put_run = [&](const char* prefix, const std::expected<runtime::GpuProbeValues, std::string>& run) {
    const std::string p(prefix);
    if (run) {
      d[nb::str((p + "_values").c_str())] = float_list(run->values);
      nb::list indices = new_list();
      for (std::uint32_t i : run->indices) indices.append(nb::int_(i));
      d[nb::str((p + "_indices").c_str())] = indices;
      d[nb::str((p + "_error").c_str())] = nb::none();
    } else {
      d[nb::str((p + "_values").c_str())] = nb::none();
      d[nb::str((p + "_indices").c_str())] = nb::none();
      d[nb::str((p + "_error").c_str())] = py_text(run.error());
    }
  };
  put_run("strict", strict);
  put_run("non_strict", relaxed);
  return d;
}

// RankPlan members.

kdsl::VellixKContext context_of(const runtime::RankPlan& p) {
  kdsl::VellixKContext ctx;
  ctx.rows = p.rows;
  ctx.cols = p.cols;
  ctx.k = p.k;
  ctx.subgroup = p.subgroup;
  // Without subgroups the capacity is 1 whatever lanes says. With them it is lanes, raised to 1 if
  // zero: 32 lanes give 32, and 0 lanes give 1.
  ctx.subgroup_capacity = p.subgroup ? std::max<std::uint32_t>(p.lanes, 1) : 1;
  // The upper bounds are inclusive: k = 1024 gives 1, k = 1025 and k = 16384 give 2, and k = 16385
  // gives 3.
  ctx.kernel_capacity = p.k <= 1024 ? 1 : p.k <= 16384 ? 2 : 3;
  // In the three fft fields zero means "not planned", and a value is then derived from cols or k.
  // For the tile, cols is raised to at least 1 first, so an empty width does not reach round_up as
  // 0.
  ctx.tile_cols = p.fft_tile != 0 ? p.fft_tile : runtime::detail::round_up(std::max<std::uint32_t>(p.cols, 1), 256);
  ctx.radix = p.fft_radix != 0 ? p.fft_radix : runtime::fft_radix_for_k(p.k);
  ctx.segments = p.fft_segments != 0 ? p.fft_segments : runtime::fft_segments_for_cols(p.cols);
  return ctx;
}

// Applies the hints to a copy. A hint that is not set keeps the planned value, and the rank kind,
// sizes, backends and fft flag carry over unchanged.
PyRankPlan rewritten(const PyRankPlan& source, const kdsl::HintSet& h) {
  PyRankPlan out = source;
  runtime::RankPlan& p = out.plan;
  // Raises a hint of 0 to 1. For the fft fields this matters twice, since context_of reads a
  // stored 0 as "not planned" and would replace the hint with a derived value on the next rewrite.
  auto at_least_one = [](std::uint32_t v) { return std::max<std::uint32_t>(v, 1); };
  if (h.workgroup) p.workgroup = at_least_one(*h.workgroup);
  if (h.lanes) p.lanes = at_least_one(*h.lanes);
  if (h.tile_cols) p.fft_tile = at_least_one(*h.tile_cols);
  if (h.radix) p.fft_radix = at_least_one(*h.radix);
  if (h.segments) p.fft_segments = at_least_one(*h.segments);
  // Stride and compaction tile are stored exactly as hinted, zero included.
  if (h.channel_stride) p.channel_stride = *h.channel_stride;
  if (h.compaction_tile) p.compaction_tile = *h.compaction_tile;
  // Only the detail changes; merge_strategy keeps the value the planner gave it.
  if (h.algo) p.merge_detail = *h.algo;
  if (h.use_2ce) p.use_two_stage = *h.use_2ce;
  return out;
}

nb::object rewrite_with_vellixk(nb::handle self, Args& a) {
  const PyRankPlan& p = plan_of(self);
  const std::string script = to_string(a[0], "script");
  auto hints = kdsl::vellixk_eval(script, context_of(p.plan));
  // The error branch must leave by throwing, because the next statement dereferences the hints.
  if (!hints) throw_vellixk_error(hints.error());
  return wrap_plan(rewritten(p, *hints));
}

nb::object rewrite_with_vellixk_explain(nb::handle self, Args& a) {
  const PyRankPlan& p = plan_of(self);
  const std::string script = to_string(a[0], "script");
  // This fallback repeats the max_events=256 of the registered signature, so the two have to
  // change together.
  const std::size_t max_events = a.given(1) ? to_usize(a[1], "max_events") : 256;
  auto traced = kdsl::vellixk_eval_with_trace(script, context_of(p.plan), max_events);
  if (!traced) throw_vellixk_error(traced.error());
  // The traced hints pass through the same rewrite step as in rewrite_with_vellixk. Python unpacks
  // the result by position, so the order plan, hints, trace is part of the interface.
  nb::object plan = wrap_plan(rewritten(p, traced->hints));
  nb::object hints = hint_set_to_dict(traced->hints);
  nb::object trace = kdsl_trace_to_py(traced->trace);
  return nb::make_tuple(plan, hints, trace);
}

runtime::VellixKFftPlan fft_plan_of(const runtime::RankPlan& p) {
  // Hands over the stored fields as they are, without the fallbacks context_of applies. The first
  // three arguments are 32-bit integers, so swapping two of them would still compile.
  return runtime::VellixKFftPlan::from_rank_plan(p.fft_radix, p.fft_tile, p.fft_segments, p.subgroup);
}

// The field is a template argument, so each property gets a function of its own and needs no
// captured state.
template <auto Field>
nb::object u32_getter(nb::handle self, Args&) {
  return nb::int_(plan_of(self).plan.*Field);
}

void init_rank_plan_class(nb::handle cls) {
  using runtime::RankPlan;
  property<[](nb::handle self, Args&) -> nb::object {
    const PyRankPlan& p = plan_of(self);
    // The flag is tested first because an fft plan is stored with the kind TopK and would
    // otherwise be labelled as that.
    return p.fft ? py_text("fft") : py_text(runtime::rank_kind_label(p.plan.kind));
  }>(cls, "kind");
  property<u32_getter<&RankPlan::rows>>(cls, "rows");
  property<u32_getter<&RankPlan::cols>>(cls, "cols");
  property<u32_getter<&RankPlan::k>>(cls, "k");
  property<[](nb::handle self, Args&) -> nb::object {
    return py_text(runtime::backend_label(plan_of(self).requested));
  }>(cls, "requested_backend");
  property<[](nb::handle self, Args&) -> nb::object {
    return py_text(runtime::backend_label(plan_of(self).effective));
  }>(cls, "effective_backend");
  property<u32_getter<&RankPlan::workgroup>>(cls, "workgroup");
  property<u32_getter<&RankPlan::lanes>>(cls, "lanes");
  property<u32_getter<&RankPlan::channel_stride>>(cls, "channel_stride");
  property<[](nb::handle self, Args&) -> nb::object {
    return py_text(runtime::merge_strategy_label(plan_of(self).plan.merge_strategy));
  }>(cls, "merge_strategy");
  property<[](nb::handle self, Args&) -> nb::object {
    return py_text(runtime::merge_detail_label(plan_of(self).plan.merge_detail));
  }>(cls, "merge_detail");
  property<[](nb::handle self, Args&) -> nb::object { return nb::bool_(plan_of(self).plan.use_two_stage); }>(
      cls, "use_two_stage");
  property<[](nb::handle self, Args&) -> nb::object { return nb::bool_(plan_of(self).plan.subgroup); }>(
      cls, "subgroup");
  property<u32_getter<&RankPlan::tile>>(cls, "tile");
  property<u32_getter<&RankPlan::compaction_tile>>(cls, "compaction_tile");
  property<u32_getter<&RankPlan::fft_tile>>(cls, "fft_tile");
  property<u32_getter<&RankPlan::fft_radix>>(cls, "fft_radix");
  property<u32_getter<&RankPlan::fft_segments>>(cls, "fft_segments");

  method<[](nb::handle self, Args&) -> nb::object {
    const auto& w = plan_of(self).plan.latency_window;
    if (!w) return nb::none();
    // Callers read these seven values by position, so a new field can only go at the end without
    // breaking existing index use. A plan without a window returns None instead of a tuple.
    return nb::make_tuple(w->target, w->lower, w->upper, w->floor, w->ceiling, w->slack, w->step);
  }>(cls, "latency_window", "($self)");
  method<[](nb::handle self, Args&) -> nb::object { return py_text(plan_of(self).plan.to_unison_script()); }>(
      cls, "to_unison_script", "($self)");
  method<[](nb::handle self, Args&) -> nb::object { return py_text(fft_plan_of(plan_of(self).plan).emit_wgsl()); }>(
      cls, "fft_wgsl", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    return py_text(fft_plan_of(plan_of(self).plan).emit_vellixk_hint());
  }>(cls, "fft_vellixk_hint", "($self)");
  // Returns the same context that the rewrite methods evaluate scripts against, so a script author
  // can see its inputs, derived fft values included.
  method<[](nb::handle self, Args&) -> nb::object { return new_vellixk_context(context_of(plan_of(self).plan)); }>(
      cls, "vellixk_context", "($self)");
  method<rewrite_with_vellixk>(cls, "rewrite_with_vellixk", "($self, script)");
  method<rewrite_with_vellixk_explain>(cls, "rewrite_with_vellixk_explain", "($self, script, *, max_events=256)");
}

nb::handle rank_plan_class() {
  // There is no constructor: Python code obtains a RankPlan from the planning functions, the
  // rewrite methods or rank_plan_object. The class is also final, so it cannot be subclassed.
  return class_once<PyRankPlan>(kRankPlanSpec, init_rank_plan_class, no_constructor_slots(), /*is_final=*/true);
}

}  // namespace

// No backend resolution runs here; the given backend is recorded as it stands. The fft flag stays
// false, so the kind property shows the plan's own rank kind.
nb::object rank_plan_object(const runtime::RankPlan& plan, runtime::BackendKind backend) {
  PyRankPlan p;
  p.requested = backend;
  p.effective = backend;
  p.plan = plan;
  return wrap_plan(std::move(p));
}

// The functions above read arguments by position in these signatures. Reordering or inserting a
// parameter means updating the indexes in the matching function, including the start index passed
// to caps_overrides.
void register_planner(nb::handle m) {
  add(m, "RankPlan", rank_plan_class());
  def<plan>(m, "plan",
            "(kind, rows, cols, k, *, backend=None, lane_width=None, subgroup=None, max_workgroup=None, "
            "shared_mem_per_workgroup=None)");
  def<plan_topk>(m, "plan_topk",
                 "(rows, cols, k, *, backend=None, lane_width=None, subgroup=None, max_workgroup=None, "
                 "shared_mem_per_workgroup=None)");
  def<describe_device>(m, "describe_device",
                       "(backend=\"wgpu\", *, lane_width=None, subgroup=None, max_workgroup=None, "
                       "shared_mem_per_workgroup=None, workgroup=None, cols=None, tile_hint=None, "
                       "compaction_hint=None)");
  def<hip_probe>(m, "hip_probe", "()");
  def<mps_probe>(m, "mps_probe", "()");
  def<probe_gpu_path>(m, "probe_gpu_path", "(kind=\"bottomk\", *, backend=\"cuda\", rows=2, cols=5, k=2)");
}

}  // namespace qn::py
