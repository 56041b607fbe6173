// The submodule quenlith.text: ContextualLagrangianGate (settings and
// project) and the read-only ContextualPulseFrame, both also top-level
// attributes. A gate belongs to the thread that created it; every call holds
// the interpreter lock. The placement and edge rules of the core graph are
// checked here first, so that bad input is a ValueError and never reaches the
// core's invariant checks.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kits/logic/contextual_gate.h"
#include "python/areas.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/frame/thread_bound.h"
#include "python/telemetry/psi.h"

namespace qn::py {
namespace {

using logic::ContextGauge;
using logic::ContextualLagrangianGate;
using logic::ContextualPulseFrame;
using logic::PlacementGraph;

constexpr const char* kModuleName = "quenlith.text";
constexpr const char* kGateType = "quenlith::text::PyContextualLagrangianGate";
// gate_init reads its arguments by position in this text: curvature is 0, gauge 2, scale 8 and
// stderr_gain 10, the bare star taking no index. The defaults are repeated there as C++ values, so
// a change here needs the same change there.
constexpr const char* kGateInit =
    "(curvature, temperature, *, gauge=\"preserve\", tempo_normaliser=None, energy_gain=1.0, drift_gain=1.0, "
    "bias_gain=1.0, support_gain=1.0, scale=None, quality_floor=0.0, stderr_gain=1.0)";
const ClassSpec kGateSpec{"ContextualLagrangianGate", kModuleName, kGateInit};
const ClassSpec kFrameSpec{"ContextualPulseFrame", kModuleName, nullptr};

// The gate sits inside ThreadOwned and is reached through gate_of, which is where use from a
// foreign thread is turned away.
struct PyContextualGate {
  explicit PyContextualGate(ContextualLagrangianGate g) : gate(kGateType, std::move(g)) {}
  ThreadOwned<ContextualLagrangianGate> gate;
};
// A frame has no thread binding, unlike the gate that produced it.
struct PyPulseFrame {
  ContextualPulseFrame frame;
};

// Checks the object's type first and its owning thread second; RuntimeError is the exception type
// named for the thread check.
const ContextualLagrangianGate& gate_of(nb::handle self) {
  return instance_or_throw<PyContextualGate>(self, "ContextualLagrangianGate").gate.get(PyExc_RuntimeError);
}
const ContextualPulseFrame& frame_of(nb::handle self) {
  return instance_or_throw<PyPulseFrame>(self, "ContextualPulseFrame").frame;
}

nb::object text_object(const std::string& s) { return nb::str(s.data(), s.size()); }

// ---------------------------------------------------------------- gate

nb::object gate_init(nb::handle self, Args& a) {
  // Every argument converts before any value is checked.
  const float curvature = to_f32(a[0], "curvature");
  const float temperature = to_f32(a[1], "temperature");
  const std::string gauge = a.given(2) ? to_string(a[2], "gauge") : std::string("preserve");
  logic::GateSettings s;
  // Stays empty when omitted, unlike the gains, so the core can tell "not set" from a number.
  s.tempo_normaliser = opt_f32(a, 3);
  s.energy_gain = arg_f32(a, 4, 1.0f);
  s.drift_gain = arg_f32(a, 5, 1.0f);
  s.bias_gain = arg_f32(a, 6, 1.0f);
  s.support_gain = arg_f32(a, 7, 1.0f);
  if (a.present(8)) {
    // Exactly two items are required. The braces of std::pair evaluate left to right, so when both
    // items are bad the first one is reported. An omitted scale leaves the default of
    // GateSettings.
    PyObject* const* items = tuple_items_or_throw(a[8], "scale", 2);
    s.scale = std::pair{to_f32(items[0], "scale"), to_f32(items[1], "scale")};
  }
  s.quality_floor = arg_f32(a, 9, 0.0f);
  s.stderr_gain = arg_f32(a, 10, 1.0f);

  auto gate = ContextualLagrangianGate::create(curvature, temperature, gauge, s);
  if (!gate) {
    // The error is a variant. The tensor case has to be tried first, because the std::get below
    // throws if the variant holds anything but a string.
    if (const auto* tensor_error = std::get_if<tensor::TensorError>(&gate.error())) throw_tensor_error(*tensor_error);
    throw_value_error(std::get<std::string>(gate.error()));
  }
  // Reached with a valid gate only, so a failed create leaves self without one.
  construct_in_place<PyContextualGate>(self, std::move(*gate));
  return nb::none();
}

// Reads signed 64-bit values although only 0 and 1 are legal, so that -1 reaches the range check
// in project and is named in its message.
std::vector<std::int64_t> placement_values(nb::handle value) {
  return to_list_of(value, "placements", [](nb::handle item, const char* name) { return to_i64(item, name); });
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> edge_values(nb::handle value) {
  // Indices are read as unsigned, so a negative one already fails in conversion and the later
  // check needs an upper bound only.
  return to_list_of(value, "edges", [](nb::handle item, const char* name) {
    PyObject* const* ends = tuple_items_or_throw(item, name, 2);
    return std::pair{to_u64(ends[0], name), to_u64(ends[1], name)};
  });
}

// Converts all arguments, then checks values, then builds the graph and runs the gate. A wrong
// type in a late argument is thus reported before a wrong value in an early one.
nb::object project(nb::handle self, Args& a) {
  const ContextualLagrangianGate& gate = gate_of(self);
  const std::vector<std::int64_t> raw = placement_values(a[0]);
  // Absent and empty differ: without edges the placements form a chain, while an empty list goes
  // to create as a graph with no edges given.
  std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> edges;
  if (a.present(1)) edges = edge_values(a[1]);
  const std::optional<std::string> gauge_name = opt_string(a, 2);
  const std::uint64_t ts = arg_u64(a, 3, 0);

  std::vector<std::uint8_t> placements;
  placements.reserve(raw.size());
  for (std::int64_t p : raw) {
    // Has to come before the narrowing below, where 256 would turn into 0 and pass as a legal
    // placement.
    if (p != 0 && p != 1) throw_value_error("placements must be 0 or 1, got " + std::to_string(p));
    placements.push_back(static_cast<std::uint8_t>(p));
  }
  if (edges) {
    for (const auto& [x, y] : *edges) {
      // With three placements the legal indices are 0 to 2, so the edge (0, 3) is refused; with no
      // placements every edge is. The range test runs first, so (5, 5) is reported as out of range
      // and not as a self-edge.
      if (x >= placements.size() || y >= placements.size())
        throw_value_error("edge indices must be within the placement range");
      if (x == y) throw_value_error("edge endpoints must reference distinct indices");
    }
  }
  // Moves the placements and edges away, so the checks that need their size must stay above this
  // line.
  const PlacementGraph graph =
      edges ? PlacementGraph::create(std::move(placements), std::move(*edges)) : PlacementGraph::chain(std::move(placements));
  // Left empty when no name was given, which hands the choice to the gate. An unknown name is a
  // ValueError, raised after the placement and edge checks.
  std::optional<ContextGauge> gauge;
  if (gauge_name) {
    gauge = logic::parse_context_gauge(*gauge_name);
    if (!gauge) throw_value_error(logic::unknown_gauge_message(*gauge_name));
  }
  // A failure reported by the core becomes a Python exception here, before a frame object is made.
  ContextualPulseFrame frame = unwrap(gate.project(graph, gauge, ts));
  return make_instance<PyPulseFrame>(PyPulseFrame{std::move(frame)});
}

void init_gate(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object { return nb::str(logic::context_gauge_name(gate_of(s).gauge)); }>(
      cls, "gauge");
  method<project>(cls, "project", "($self, placements, edges=None, *, gauge=None, ts=0)");
}

// ---------------------------------------------------------------- frame

nb::object signature_of(nb::handle self, Args&) {
  const auto& sig = frame_of(self).signature;
  // None when the frame has no signature; otherwise a tuple in the fixed order boundary edges,
  // population delta, cluster imbalance.
  if (!sig) return nb::none();
  return nb::make_tuple(uint_object(sig->boundary_edges), uint_object(sig->population_delta),
                        nb::int_(sig->cluster_imbalance));
}

nb::object highlights_of(nb::handle self, Args&) {
  // A new list on every read, so changes made to it in Python do not reach the frame.
  nb::list out = new_list();
  for (const std::string& h : frame_of(self).highlights) out.append(text_object(h));
  return out;
}

void init_frame(nb::handle cls) {
  property<[](nb::handle s, Args&) { return text_object(frame_of(s).summary); }>(cls, "summary");
  property<highlights_of>(cls, "highlights");
  property<[](nb::handle s, Args&) -> nb::object {
    const auto& label = frame_of(s).label;
    // An empty label stays "", distinct from None for no label.
    return label ? text_object(*label) : nb::none();
  }>(cls, "label");
  property<[](nb::handle s, Args&) { return float_object(static_cast<double>(frame_of(s).lexical_weight)); }>(
      cls, "lexical_weight");
  property<signature_of>(cls, "signature");
  property<[](nb::handle s, Args&) { return uint_object(frame_of(s).support); }>(cls, "support");
  property<[](nb::handle s, Args&) { return wrap_zpulse(frame_of(s).pulse); }>(cls, "pulse");
}

}  // namespace

void register_text_module(nb::handle m) {
  nb::handle gate = class_once<PyContextualGate>(kGateSpec, init_gate, init_slot<gate_init>(kGateInit), true);
  // Created here because project wraps its result without creating the class first.
  nb::handle frame = class_once<PyPulseFrame>(kFrameSpec, init_frame, no_constructor_slots(), true);

  nb::object text = new_module(kModuleName);
  add(text, "__doc__", nb::str("Contextual resonance narrators and Lagrangian gates"));
  add(text, "ContextualLagrangianGate", gate);
  add(text, "ContextualPulseFrame", frame);
  // Limits a star import from the submodule to the two classes.
  nb::list all = new_list();
  all.append("ContextualLagrangianGate");
  all.append("ContextualPulseFrame");
  add(text, "__all__", all);

  add_submodule(m, text);
  add(m, "text", text);
  // Re-exports the class objects themselves, so isinstance gives the same answer whichever of the
  // two paths a caller imported from.
  add_from(m, text, {"ContextualLagrangianGate", "ContextualPulseFrame"});
}

}  // namespace qn::py
