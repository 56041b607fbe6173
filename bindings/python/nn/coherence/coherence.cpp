// quenlith.nn.ZSpaceCoherenceSequencer, its result and settings records
// (PreDiscardPolicy, PreDiscardTelemetry, PreDiscardSnapshot,
// CoherenceDiagnostics, CoherenceObservation, CoherenceSignature,
// CoherenceChannelReport) and ZSpaceTraceRecorder with its JSON Lines files.
//
// Every object belongs to the thread that made it (a call from another
// thread raises the panic exception), except CoherenceChannelReport. Records
// are immutable copies; every read of a list, record or tensor attribute
// returns a new object, a tensor sharing its storage. Every call holds the
// interpreter lock throughout. The sequencer takes a shared borrow for its
// runs and reads and the exclusive borrow for its settings, so a trace
// listener that runs inside a pass may read the sequencer but not change it.
#include "python/nn/coherence/coherence.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nn/coherence/sequencer.h"
#include "nn/train/spectral_policy.h"
#include "nn/trace/json.h"
#include "nn/trace/jsonl.h"
#include "nn/trace/recorder.h"
#include "plugin/event_json.h"
#include "plugin/registry.h"
#include "python/frame/borrow.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/frame/gil.h"
#include "python/frame/interrupt.h"
#include "python/frame/thread_bound.h"
#include "python/plugin/event_dict.h"
#include "python/pure/objects.h"
#include "python/tensor/object.h"
#include "telemetry/noncollapse.h"
#include "tensor/meta_json.h"

namespace qn::py {
namespace {

using nn::CoherenceLabel;
using tensor::TensorError;

// Exposes coherence runs to Python and turns their results into records that can be read later
// without the sequencer. A run checks type and thread, takes the shared borrow, executes one
// diagnostic pass and lets the calling method choose which parts to wrap. Records hold their own
// values, and their properties build new Python objects on access. The trace recorder differs: its
// Python wrappers and the sequencer share one recorder, so events and clearing are visible through
// all of them. Settings go through the exclusive borrow, and registration at the end ties the
// types to the module.
nb::object text(std::string_view s) { return nb::str(s.data(), s.size()); }
// An empty optional becomes None, while a present but empty string stays an empty str.
nb::object optional_text(const std::optional<std::string>& s) { return s ? text(*s) : nb::none(); }
// Widens exactly, so Python gets the stored float's value and not a rounded decimal.
nb::object f32(float v) { return float_object(static_cast<double>(v)); }
nb::object optional_u64(const std::optional<std::uint64_t>& v) { return v ? uint_object(*v) : nb::none(); }

// ---------------------------------------------------------------------------
// Objects

// A thread-bound record: its value and the thread that made it.
template <class T>
struct Owned {
  // Takes the value by copy or move and stores it; the owner member is built in the same
  // construction, on the thread that creates the record.
  explicit Owned(T v) : value(std::move(v)) {}
  T value;
  ThreadBound owner;
};

// What is kept of a pass's diagnostics. The label, signature and card are worked out when the
// record is made, because the full diagnostics they come from are taken apart by wrap_diagnostics.
struct DiagnosticsRecord {
  std::vector<float> coherence;
  tensor::Tensor aggregated;
  CoherenceLabel label = CoherenceLabel::Background;
  std::optional<nn::CoherenceSignature> signature;
  std::optional<nn::PreDiscardTelemetry> pre_discard;
  std::vector<nn::CoherenceChannelReport> channel_reports;
  telemetry::NonCollapseSnapshot card;
};

// A label with an optional signature. It is not stored in the diagnostics object but assembled
// from it whenever the observation property is read.
struct ObservationRecord {
  CoherenceLabel label = CoherenceLabel::Background;
  std::optional<nn::CoherenceSignature> signature;
};

// The inherited constructor lets make_instance and construct_in_place build it straight from the
// value. kName goes into the type check and kType into the thread check in owned, so a type used
// with owned needs both.
struct PyPreDiscardPolicy : Owned<nn::PreDiscardPolicy> {
  using Owned::Owned;
  static constexpr const char* kName = "PreDiscardPolicy";
  static constexpr const char* kType = "quenlith::nn::PyPreDiscardPolicy";
};
struct PyPreDiscardTelemetry : Owned<nn::PreDiscardTelemetry> {
  using Owned::Owned;
  static constexpr const char* kName = "PreDiscardTelemetry";
  static constexpr const char* kType = "quenlith::nn::PyPreDiscardTelemetry";
};
struct PyPreDiscardSnapshot : Owned<nn::PreDiscardSnapshot> {
  using Owned::Owned;
  static constexpr const char* kName = "PreDiscardSnapshot";
  static constexpr const char* kType = "quenlith::nn::PyPreDiscardSnapshot";
};
struct PyCoherenceDiagnostics : Owned<DiagnosticsRecord> {
  using Owned::Owned;
  static constexpr const char* kName = "CoherenceDiagnostics";
  static constexpr const char* kType = "quenlith::nn::PyCoherenceDiagnostics";
};
struct PyCoherenceObservation : Owned<ObservationRecord> {
  using Owned::Owned;
  static constexpr const char* kName = "CoherenceObservation";
  static constexpr const char* kType = "quenlith::nn::PyCoherenceObservation";
};
struct PyCoherenceSignature : Owned<nn::CoherenceSignature> {
  using Owned::Owned;
  static constexpr const char* kName = "CoherenceSignature";
  static constexpr const char* kType = "quenlith::nn::PyCoherenceSignature";
};
// Not bound to a thread.
struct PyCoherenceChannelReport {
  nn::CoherenceChannelReport value;
};

// Holds shared ownership, so a recorder that Python still refers to stays alive after the
// sequencer is gone or has installed another one.
struct PyZSpaceTraceRecorder : Owned<std::shared_ptr<nn::ZSpaceTraceRecorder>> {
  using Owned::Owned;
  static constexpr const char* kName = "ZSpaceTraceRecorder";
  static constexpr const char* kType = "quenlith::nn::PyZSpaceTraceRecorder";
};

// Joins the sequencer with what its Python calls need: the installed recorder, the creating thread
// and the borrow flag. It does not derive from Owned because callers need these members together,
// which is why seq_self returns the whole object.
struct PyZSpaceCoherenceSequencer {
  explicit PyZSpaceCoherenceSequencer(nn::ZSpaceCoherenceSequencer s) : seq(std::move(s)) {}
  nn::ZSpaceCoherenceSequencer seq;
  std::shared_ptr<nn::ZSpaceTraceRecorder> recorder;  // null until installed
  ThreadBound owner;
  BorrowFlag borrow;
  static constexpr const char* kName = "ZSpaceCoherenceSequencer";
  static constexpr const char* kType = "quenlith::nn::PyZSpaceCoherenceSequencer";
};

// The order of names fixes the argument indexes that policy_from reads, and configure_pre_discard
// must list the same three in the same order.
const ClassSpec kPolicySpec{"PreDiscardPolicy", "quenlith.nn", "(dominance_ratio, *, energy_floor=None, min_channels=None)"};
const ClassSpec kTelemetrySpec{"PreDiscardTelemetry", "quenlith.nn", nullptr};
const ClassSpec kSnapshotSpec{"PreDiscardSnapshot", "quenlith.nn", nullptr};
const ClassSpec kDiagnosticsSpec{"CoherenceDiagnostics", "quenlith.nn", nullptr};
const ClassSpec kObservationSpec{"CoherenceObservation", "quenlith.nn", nullptr};
const ClassSpec kSignatureSpec{"CoherenceSignature", "quenlith.nn", nullptr};
const ClassSpec kReportSpec{"CoherenceChannelReport", "quenlith.nn", nullptr};
const ClassSpec kRecorderSpec{"ZSpaceTraceRecorder", "quenlith.nn", nullptr};
// Named separately because both the class specification and the init slot need the same text.
constexpr const char* kSequencerSig = "(dim, num_heads, curvature, *, topos=None)";
const ClassSpec kSequencerSpec{"ZSpaceCoherenceSequencer", "quenlith.nn", kSequencerSig};

// The value of a thread-bound record after the thread check.
template <class T>
auto& owned(nb::handle self) {
  // The type is checked first, since the owner can be read only from an object of the right type.
  // The reference that comes back points into the Python object and must not be kept beyond the
  // call.
  T& o = instance_or_throw<T>(self, T::kName);
  o.owner.check(T::kType, panic_exception_type());
  return o.value;
}

template <class T, class V>
nb::object wrap(V value) {
  // Builds a new Python object on the calling thread. Property reads have already passed the owner
  // check, so a record made from another record belongs to the same thread as its source.
  return make_instance<T>(std::move(value));
}

// ---------------------------------------------------------------------------
// Records

nb::object wrap_telemetry(const nn::PreDiscardTelemetry& t) { return wrap<PyPreDiscardTelemetry>(t); }
// A missing signature becomes None; a present one is copied into its own record.
nb::object wrap_signature(const std::optional<nn::CoherenceSignature>& s) {
  return s ? wrap<PyCoherenceSignature>(*s) : nb::none();
}
nb::object wrap_report(const nn::CoherenceChannelReport& r) {
  // The report type has no constructor of its own, so the braces build it as an aggregate before
  // it is handed over.
  return make_instance<PyCoherenceChannelReport>(PyCoherenceChannelReport{r});
}

// The policy of a constructor or of configure_pre_discard: arguments 0..2
// converted in order, then checked.
nn::PreDiscardPolicy policy_from(Args& a, std::size_t first) {
  const float ratio = to_f32(a[first], "dominance_ratio");
  // A missing argument is passed on as an empty optional, which leaves the choice of value to the
  // policy's create function.
  const std::optional<float> floor = a.present(first + 1) ? std::optional(to_f32(a[first + 1], "energy_floor"))
                                                          : std::nullopt;
  const std::optional<std::uint64_t> min_channels =
      a.present(first + 2) ? std::optional(to_u64(a[first + 2], "min_channels")) : std::nullopt;
  // A failure in create surfaces here, before the callers have constructed an object or changed a
  // setting.
  return unwrap(nn::PreDiscardPolicy::create(ratio, floor, min_channels));
}

nb::object policy_init(nb::handle self, Args& a) {
  construct_in_place<PyPreDiscardPolicy>(self, policy_from(a, 0));
  return nb::none();
}

// The floor and channel minimum read as plain numbers even when the constructor was given None for
// them.
void init_policy(nb::handle cls) {
  using P = PyPreDiscardPolicy;
  property<[](nb::handle s, Args&) -> nb::object { return uint_object(owned<P>(s).min_channels); }>(cls, "min_channels");
  property<[](nb::handle s, Args&) -> nb::object { return f32(owned<P>(s).dominance_ratio); }>(cls, "dominance_ratio");
  property<[](nb::handle s, Args&) -> nb::object { return f32(owned<P>(s).energy_floor); }>(cls, "energy_floor");
}

void init_telemetry(nb::handle cls) {
  using T = PyPreDiscardTelemetry;
  property<[](nb::handle s, Args&) -> nb::object { return uint_object(owned<T>(s).discarded); }>(cls, "discarded");
  property<[](nb::handle s, Args&) -> nb::object { return uint_object(owned<T>(s).preserved); }>(cls, "preserved");
  property<[](nb::handle s, Args&) -> nb::object { return f32(owned<T>(s).dominance_ratio); }>(cls, "dominance_ratio");
  property<[](nb::handle s, Args&) -> nb::object { return f32(owned<T>(s).energy_floor); }>(cls, "energy_floor");
  property<[](nb::handle s, Args&) -> nb::object { return f32(owned<T>(s).survivor_energy); }>(cls, "survivor_energy");
  property<[](nb::handle s, Args&) -> nb::object { return f32(owned<T>(s).discarded_energy); }>(cls, "discarded_energy");
  // The total, energy and ratio properties that call a member function are computed from the
  // record at read time; the others return stored fields.
  property<[](nb::handle s, Args&) -> nb::object { return f32(owned<T>(s).total_energy()); }>(cls, "total_energy");
  property<[](nb::handle s, Args&) -> nb::object { return f32(owned<T>(s).survivor_energy_ratio()); }>(cls,
                                                                                           "survivor_energy_ratio");
  property<[](nb::handle s, Args&) -> nb::object { return f32(owned<T>(s).discarded_energy_ratio()); }>(cls,
                                                                                            "discarded_energy_ratio");
  property<[](nb::handle s, Args&) -> nb::object { return f32(owned<T>(s).dominant_weight); }>(cls, "dominant_weight");
  property<[](nb::handle s, Args&) -> nb::object { return nb::bool_(owned<T>(s).used_fallback); }>(cls, "used_fallback");
  property<[](nb::handle s, Args&) -> nb::object { return uint_object(owned<T>(s).total()); }>(cls, "total");
  property<[](nb::handle s, Args&) -> nb::object { return f32(owned<T>(s).preserved_ratio()); }>(cls, "preserved_ratio");
  property<[](nb::handle s, Args&) -> nb::object { return f32(owned<T>(s).discarded_ratio()); }>(cls, "discarded_ratio");
}

// Here discarded is a list of integers, whereas the attribute of the same name on
// PreDiscardTelemetry is a single integer. The lists are built anew on each read, so changing one
// in Python does not alter the snapshot.
void init_snapshot(nb::handle cls) {
  using S = PyPreDiscardSnapshot;
  property<[](nb::handle s, Args&) -> nb::object { return int_list(owned<S>(s).survivors); }>(cls, "survivors");
  property<[](nb::handle s, Args&) -> nb::object { return int_list(owned<S>(s).discarded); }>(cls, "discarded");
  property<[](nb::handle s, Args&) -> nb::object { return float_list(owned<S>(s).filtered); }>(cls, "filtered");
  property<[](nb::handle s, Args&) -> nb::object { return wrap_telemetry(owned<S>(s).telemetry); }>(cls, "telemetry");
  property<[](nb::handle s, Args&) -> nb::object { return uint_object(owned<S>(s).step); }>(cls, "step");
}

// Counts weights strictly above zero; zero, negative and NaN entries are left out. For {0.5, 0.0,
// 0.2} the result is 2.
std::uint64_t preserved_count(const std::vector<float>& c) {
  std::uint64_t n = 0;
  for (float v : c) n += v > 0.0f ? 1 : 0;
  return n;
}

void init_diagnostics(nb::handle cls) {
  using D = PyCoherenceDiagnostics;
  property<[](nb::handle s, Args&) -> nb::object { return float_list(owned<D>(s).coherence); }>(cls, "coherence");
  property<[](nb::handle s, Args&) -> nb::object { return wrap_tensor(owned<D>(s).aggregated); }>(cls, "aggregated");
  property<[](nb::handle s, Args&) -> nb::object {
    const DiagnosticsRecord& d = owned<D>(s);
    // Copies the label and signature into a separate record, which stays valid after the
    // diagnostics object is released.
    return wrap<PyCoherenceObservation>(ObservationRecord{d.label, d.signature});
  }>(cls, "observation");
  property<[](nb::handle s, Args&) -> nb::object {
    const DiagnosticsRecord& d = owned<D>(s);
    // None means the pass carried no pre-discard telemetry.
    return d.pre_discard ? wrap_telemetry(*d.pre_discard) : nb::none();
  }>(cls, "pre_discard");
  property<[](nb::handle s, Args&) -> nb::object {
    nb::list out = new_list();
    for (const auto& r : owned<D>(s).channel_reports) out.append(wrap_report(r));
    return out;
  }>(cls, "channel_reports");
  // Counted from the coherence weights and not from the telemetry, so it has a value even when
  // pre_discard is None.
  property<[](nb::handle s, Args&) -> nb::object { return uint_object(preserved_count(owned<D>(s).coherence)); }>(
      cls, "preserved_channels");
  property<[](nb::handle s, Args&) -> nb::object {
    const auto& c = owned<D>(s).coherence;
    // The preserved count cannot exceed the list's size, so the unsigned subtraction cannot wrap.
    // With {0.5, 0.0, 0.2} it gives 3 - 2 = 1, and an empty list gives 0.
    return uint_object(c.size() - preserved_count(c));
  }>(cls, "discarded_channels");
  property<[](nb::handle s, Args&) -> nb::object { return wrap_noncollapse_snapshot(owned<D>(s).card); }>(cls,
                                                                                            "noncollapse_snapshot");
}

// The conversion to std::string is what lets the repr below join the label with literals.
std::string label_text(CoherenceLabel label) { return std::string(nn::coherence_label_str(label)); }

PyObject* observation_repr(PyObject* self) {
  // The thread and type checks in owned can throw, so the body runs inside text_slot_call and not
  // directly in the C slot.
  return text_slot_call([&] {
    const ObservationRecord& o = owned<PyCoherenceObservation>(self);
    // A present signature is shown as three dots, not by its numbers. Both endings carry the
    // closing bracket, so neither may lose it.
    return "CoherenceObservation(label='" + label_text(o.label) + "', signature=" +
           (o.signature ? "...)" : "None)");
  });
}

void init_observation(nb::handle cls) {
  using O = PyCoherenceObservation;
  property<[](nb::handle s, Args&) -> nb::object { return text(label_text(owned<O>(s).label)); }>(cls, "label");
  property<[](nb::handle s, Args&) -> nb::object { return wrap_signature(owned<O>(s).signature); }>(cls, "signature");
  // True exactly when the signature property does not read as None.
  property<[](nb::handle s, Args&) -> nb::object { return nb::bool_(owned<O>(s).signature.has_value()); }>(cls, "is_signature");
}

void init_signature(nb::handle cls) {
  using S = PyCoherenceSignature;
  // May be None, unlike the other signature properties, which are plain numbers or a bool.
  property<[](nb::handle s, Args&) -> nb::object { return optional_u64(owned<S>(s).dominant_channel); }>(cls, "dominant_channel");
  property<[](nb::handle s, Args&) -> nb::object { return f32(owned<S>(s).energy_ratio); }>(cls, "energy_ratio");
  property<[](nb::handle s, Args&) -> nb::object { return f32(owned<S>(s).entropy); }>(cls, "entropy");
  property<[](nb::handle s, Args&) -> nb::object { return f32(owned<S>(s).mean_coherence); }>(cls, "mean_coherence");
  property<[](nb::handle s, Args&) -> nb::object { return nb::bool_(owned<S>(s).swap_invariant); }>(cls, "swap_invariant");
}

// Checks the type only. Reports have no owner, so there is no thread check, and a report taken
// from a diagnostics object can be read on another thread.
const nn::CoherenceChannelReport& report_of(nb::handle s) {
  return instance_or_throw<PyCoherenceChannelReport>(s, "CoherenceChannelReport").value;
}

void init_report(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object { return uint_object(report_of(s).channel); }>(cls, "channel");
  property<[](nb::handle s, Args&) -> nb::object { return f32(report_of(s).weight); }>(cls, "weight");
  property<[](nb::handle s, Args&) -> nb::object { return text(report_of(s).backend.label()); }>(cls, "backend");
  property<[](nb::handle s, Args&) -> nb::object {
    // The concept is optional and read by reference from the report; a missing one becomes None
    // and a present one its label.
    const auto& c = report_of(s).dominant_concept;
    return c ? text(c->label()) : nb::none();
  }>(cls, "dominant_concept");
  property<[](nb::handle s, Args&) -> nb::object { return f32(report_of(s).emphasis); }>(cls, "emphasis");
  property<[](nb::handle s, Args&) -> nb::object { return optional_text(report_of(s).descriptor); }>(cls, "descriptor");
}

// The Python record of a pass's diagnostics: the card, signature and label
// are taken from the full record first.
nb::object wrap_diagnostics(nn::CoherenceDiagnostics d) {
  DiagnosticsRecord r;
  // These three reads need the diagnostics whole. Placed after the moves below, they would work on
  // lists that had already been emptied.
  r.card = nn::noncollapse_snapshot_from_coherence_diagnostics(d);
  r.signature = d.signature();
  r.label = d.observation_label();
  // The argument was passed by value, so its lists can be moved into the record without copying
  // and without touching the caller's data.
  r.coherence = std::move(d.coherence);
  r.aggregated = std::move(d.aggregated);
  r.channel_reports = std::move(d.channel_reports);
  r.pre_discard = d.pre_discard;
  return wrap<PyCoherenceDiagnostics>(std::move(r));
}

// ---------------------------------------------------------------------------
// ZSpaceTraceRecorder

nb::object trace_json_to_py(const nn::TraceJson& value) {
  // Both conversions run inside the try block, and only JSON library exceptions become ValueError;
  // other exceptions pass through unchanged.
  try {
    return json_to_py(tensor::meta_value_from_json(value));
  } catch (const nlohmann::json::exception& e) {
    throw_value_error(e.what());
  }
}

nb::object recorder_records(nb::handle self, Args&) {
  const auto& rec = owned<PyZSpaceTraceRecorder>(self);
  // Starts as an explicit array. A default JSON value is null, so without this a recorder with no
  // records would not give an empty list.
  nn::TraceJson list = nn::TraceJson::array();
  for (const auto& r : rec->records()) {
    auto json = r.to_json();
    // One record that cannot be serialized fails the whole call; no partial list is returned.
    if (!json) throw_value_error(json.error());
    list.push_back(std::move(*json));
  }
  return trace_json_to_py(list);
}

nb::object recorder_snapshot(nb::handle self, Args&) {
  const auto& rec = owned<PyZSpaceTraceRecorder>(self);
  // Taken once, so the dropped count and the events in the result come from the same snapshot.
  const auto snap = rec->snapshot();
  nn::TraceJson events = nn::TraceJson::array();
  for (const auto& e : snap.events) {
    auto json = nn::serialize(e);
    if (!json) throw_value_error(json.error());
    events.push_back(std::move(*json));
  }
  nn::TraceJson out = nn::TraceJson::object();
  // The result is a dict with two keys: the number of dropped events and the list of serialized
  // events.
  out["dropped_events"] = snap.dropped_events;
  out["events"] = std::move(events);
  return trace_json_to_py(out);
}

nb::object recorder_write_jsonl(nb::handle self, Args& a) {
  const auto& rec = owned<PyZSpaceTraceRecorder>(self);
  const std::string path = to_string(a[0], "path");
  // The complete text is rendered before the file is opened, so an error while rendering leaves
  // the file untouched.
  const std::string text = nn::trace_jsonl_text(*rec);
  unwrap(interruptible_io([&] { return plugin::save_jsonl_whole(path, text); }));
  return nb::none();
}

void init_recorder(nb::handle cls) {
  method<recorder_snapshot>(cls, "snapshot", "($self)");
  method<recorder_records>(cls, "records", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    // Clears the recorder itself, not a copy, so the sequencer and other Python wrappers of it see
    // the events gone as well.
    owned<PyZSpaceTraceRecorder>(s)->clear();
    return nb::none();
  }>(cls, "clear", "($self)");
  method<recorder_write_jsonl>(cls, "write_jsonl", "($self, path)");
}

// Makes a new Python object around the same recorder. Two reads of trace_recorder are therefore
// different objects that show the same events.
nb::object wrap_recorder(std::shared_ptr<nn::ZSpaceTraceRecorder> rec) {
  return wrap<PyZSpaceTraceRecorder>(std::move(rec));
}

// ---------------------------------------------------------------------------
// ZSpaceCoherenceSequencer

using Seq = PyZSpaceCoherenceSequencer;

Seq& seq_self(nb::handle self) {
  // Same order as owned: type first, then thread. The borrow is left to the caller, because reads
  // and changes need different kinds.
  Seq& o = instance_or_throw<Seq>(self, Seq::kName);
  o.owner.check(Seq::kType, panic_exception_type());
  return o;
}

// f(sequencer) under a shared borrow.
template <class F>
nb::object seq_read(nb::handle self, F&& f) {
  Seq& o = seq_self(self);
  // Held until f has built its result. Shared borrows can overlap, which lets a trace listener
  // read the sequencer while a pass is still running.
  SharedBorrow borrow(o.borrow);
  return f(o);
}
// f(sequencer) under the exclusive borrow (taken before the arguments convert).
template <class F>
nb::object seq_write(nb::handle self, F&& f) {
  Seq& o = seq_self(self);
  ExclusiveBorrow borrow(o.borrow);
  // Whatever f returns is dropped and the Python call gives None; a method with a result has to
  // take the exclusive borrow itself, as seq_install_trace_recorder does.
  f(o);
  return nb::none();
}

nb::object sequencer_init(nb::handle self, Args& a) {
  const std::uint64_t dim = to_u64(a[0], "dim");
  const std::uint64_t heads = to_u64(a[1], "num_heads");
  const float curvature = to_f32(a[2], "curvature");
  std::optional<pure::OpenCartesianTopos> topos;
  // A given topos is used as it is, and the curvature argument still goes to the sequencer
  // separately. Without one, a topos is created from that curvature and fixed limits, so it is set
  // on both paths before it is dereferenced.
  if (a.present(3)) topos = topos_arg(a[3], "topos");
  else topos = unwrap(pure::OpenCartesianTopos::create(curvature, 1e-5f, 10.0f, 256, 8192));
  // Creation is unwrapped before construct_in_place runs, so refused dimensions or heads leave no
  // half-built sequencer in the Python object.
  construct_in_place<Seq>(self, unwrap(nn::ZSpaceCoherenceSequencer::create(dim, heads, curvature, *topos)));
  return nb::none();
}

// A run on x with the shared borrow; f picks the result.
template <class F>
nb::object run(nb::handle self, Args& a, F&& f) {
  return seq_read(self, [&](Seq& o) {
    // Converted under the borrow and kept alive until the result is built, since the pass reads
    // from its tensor.
    ReadTensor x(a[0], "x");
    // The full diagnostic pass runs whichever method was called, so forward does the same work as
    // forward_with_diagnostics and only discards more. The pass is handed to f by value, which
    // lets f move parts out of it.
    return f(unwrap(o.seq.forward_with_diagnostics(x.tensor)));
  });
}

nb::object seq_forward(nb::handle self, Args& a) {
  return run(self, a, [](nn::CoherencePass p) { return wrap_tensor(std::move(p.aggregated)); });
}
nb::object seq_forward_with_coherence(nb::handle self, Args& a) {
  return run(self, a, [](nn::CoherencePass p) -> nb::object {
    return nb::make_tuple(wrap_tensor(std::move(p.aggregated)), float_list(p.coherence));
  });
}
nb::object seq_forward_with_diagnostics(nb::handle self, Args& a) {
  return run(self, a, [](nn::CoherencePass p) -> nb::object {
    // The pass holds its own aggregated tensor and coherence list beside those in its diagnostics,
    // so moving this tensor out does not empty the diagnostics wrapped below. Separate statements
    // also fix the order, which function arguments would leave open.
    nb::object out = wrap_tensor(std::move(p.aggregated));
    nb::object c = float_list(p.coherence);
    return nb::make_tuple(out, c, wrap_diagnostics(std::move(p.diagnostics)));
  });
}
nb::object seq_diagnostics(nb::handle self, Args& a) {
  return run(self, a, [](nn::CoherencePass p) { return wrap_diagnostics(std::move(p.diagnostics)); });
}
// Does not go through run, because it needs the projection alone: no diagnostics are made, and the
// returned tensor is wrapped directly without unwrap.
nb::object seq_project(nb::handle self, Args& a) {
  return seq_read(self, [&](Seq& o) {
    ReadTensor x(a[0], "x");
    return wrap_tensor(o.seq.project_to_zspace(x.tensor));
  });
}

nb::object seq_configure_pre_discard(nb::handle self, Args& a) {
  // policy_from runs before the setting is replaced, so a rejected argument leaves the current
  // policy in force.
  return seq_write(self, [&](Seq& o) { o.seq.configure_pre_discard(policy_from(a, 0)); });
}

nb::object seq_install_trace_recorder(nb::handle self, Args& a) {
  Seq& o = seq_self(self);
  ExclusiveBorrow borrow(o.borrow);
  // The defaults here are the ones that apply; the signature in init_sequencer repeats them as
  // text and must agree.
  const std::uint64_t capacity = a.given(0) ? to_u64(a[0], "capacity") : 256;
  const std::uint64_t max_len = a.given(1) ? to_u64(a[1], "max_vector_len") : 256;
  const bool publish = a.given(2) ? to_bool(a[2], "publish_plugin_events") : true;
  // Dropped before the new one is requested. If installation fails, trace_recorder reads None
  // instead of naming the earlier recorder; Python objects that already hold that one keep it
  // alive.
  o.recorder.reset();
  o.recorder = unwrap(o.seq.install_trace_recorder(capacity, max_len, publish));
  return wrap_recorder(o.recorder);
}

void init_sequencer(nb::handle cls) {
  method<seq_forward>(cls, "forward", "($self, x)");
  // Calling the object and calling forward are the same function, so they cannot drift apart.
  method<seq_forward>(cls, "__call__", "($self, x)");
  method<seq_forward_with_coherence>(cls, "forward_with_coherence", "($self, x)");
  method<seq_forward_with_diagnostics>(cls, "forward_with_diagnostics", "($self, x)");
  method<seq_diagnostics>(cls, "diagnostics", "($self, x)");
  method<seq_project>(cls, "project_to_zspace", "($self, x)");
  method<seq_configure_pre_discard>(cls, "configure_pre_discard",
                                    "($self, dominance_ratio, *, energy_floor=None, min_channels=None)");
  method<[](nb::handle s, Args&) -> nb::object { return seq_write(s, [](Seq& o) { o.seq.disable_pre_discard(); }); }>(
      cls, "disable_pre_discard", "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    Seq& o = seq_self(s);
    ExclusiveBorrow borrow(o.borrow);
    // The limit is converted with the exclusive borrow already held, the same order seq_write
    // gives configure_pre_discard.
    o.seq.configure_pre_discard_memory(to_u64(a[0], "limit"));
    return nb::none();
  }>(cls, "configure_pre_discard_memory", "($self, limit)");
  method<[](nb::handle s, Args&) -> nb::object {
    return seq_read(s, [](Seq& o) {
      o.seq.clear_pre_discard_snapshots();
      return nb::none();
    });
  }>(cls, "clear_pre_discard_snapshots", "($self)");
  method<seq_install_trace_recorder>(cls, "install_trace_recorder",
                                     "($self, *, capacity=256, max_vector_len=256, publish_plugin_events=True)");
  method<[](nb::handle s, Args&) -> nb::object {
    return seq_read(s, [](Seq& o) { return uint_object(o.seq.maxwell_channels()); });
  }>(cls, "maxwell_channels", "($self)");
  method<[](nb::handle s, Args&) -> nb::object { return seq_read(s, [](Seq& o) { return wrap_topos(o.seq.topos()); }); }>(
      cls, "topos", "($self)");
  property<[](nb::handle s, Args&) -> nb::object { return seq_read(s, [](Seq& o) { return uint_object(o.seq.dim()); }); }>(cls,
                                                                                                            "dim");
  property<[](nb::handle s, Args&) -> nb::object {
    return seq_read(s, [](Seq& o) { return uint_object(o.seq.num_heads()); });
  }>(cls, "num_heads");
  property<[](nb::handle s, Args&) -> nb::object { return seq_read(s, [](Seq& o) { return f32(o.seq.curvature()); }); }>(
      cls, "curvature");
  property<[](nb::handle s, Args&) -> nb::object {
    return seq_read(s, [](Seq& o) -> nb::object {
      const auto& p = o.seq.pre_discard_policy();
      // Copies the active policy, so an object handed out earlier keeps its values when the
      // sequencer is configured again. None means no policy is set.
      return p ? wrap<PyPreDiscardPolicy>(*p) : nb::none();
    });
  }>(cls, "pre_discard_policy");
  property<[](nb::handle s, Args&) -> nb::object {
    return seq_read(s, [](Seq& o) -> nb::object {
      // Each stored snapshot gets its own record in a new list; with no snapshots the list is
      // empty, not None.
      nb::list out = new_list();
      for (auto& snap : o.seq.pre_discard_snapshots()) out.append(wrap<PyPreDiscardSnapshot>(std::move(snap)));
      return out;
    });
  }>(cls, "pre_discard_snapshots");
  property<[](nb::handle s, Args&) -> nb::object {
    // None until install_trace_recorder has succeeded.
    return seq_read(s, [](Seq& o) { return o.recorder ? wrap_recorder(o.recorder) : nb::none(); });
  }>(cls, "trace_recorder");
}

}  // namespace

// Only PreDiscardPolicy and ZSpaceCoherenceSequencer get an init slot. The others are registered
// without a constructor, and Python receives them from properties and method results.
void register_coherence_classes(nb::handle nn) {
  add(nn, "CoherenceChannelReport",
      class_once<PyCoherenceChannelReport>(kReportSpec, init_report, no_constructor_slots(), true));
  add(nn, "CoherenceSignature",
      class_once<PyCoherenceSignature>(kSignatureSpec, init_signature, no_constructor_slots(), true));
  // Adds the repr to the slots of a class without a constructor. The zero entry ends the table and
  // must stay last.
  static const PyType_Slot observation_extra[] = {{Py_tp_repr, reinterpret_cast<void*>(&observation_repr)},
                                                  {0, nullptr}};
  add(nn, "CoherenceObservation",
      class_once<PyCoherenceObservation>(kObservationSpec, init_observation, no_constructor_slots(observation_extra),
                                         true));
  add(nn, "PreDiscardTelemetry",
      class_once<PyPreDiscardTelemetry>(kTelemetrySpec, init_telemetry, no_constructor_slots(), true));
  static const PyType_Slot policy_slots[] = {{Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<policy_init>)},
                                             {0, nullptr}};
  // Called for its effect alone, since the result is unused: the slot table above already names
  // the init function, and this supplies its signature text. It comes before the class is created.
  init_slot<policy_init>(kPolicySpec.text_signature);
  add(nn, "PreDiscardPolicy", class_once<PyPreDiscardPolicy>(kPolicySpec, init_policy, policy_slots, true));
  add(nn, "PreDiscardSnapshot",
      class_once<PyPreDiscardSnapshot>(kSnapshotSpec, init_snapshot, no_constructor_slots(), true));
  add(nn, "CoherenceDiagnostics",
      class_once<PyCoherenceDiagnostics>(kDiagnosticsSpec, init_diagnostics, no_constructor_slots(), true));
  static const PyType_Slot sequencer_slots[] = {
      {Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<sequencer_init>)}, {0, nullptr}};
  // Uses the same constant as kSequencerSpec, so the class and its init function describe the same
  // arguments.
  init_slot<sequencer_init>(kSequencerSig);
  add(nn, "ZSpaceCoherenceSequencer", class_once<Seq>(kSequencerSpec, init_sequencer, sequencer_slots, true));
  // Python cannot create a recorder directly; it gets one from install_trace_recorder or from the
  // trace_recorder property.
  add(nn, "ZSpaceTraceRecorder",
      class_once<PyZSpaceTraceRecorder>(kRecorderSpec, init_recorder, no_constructor_slots(), true));
}

}  // namespace qn::py
