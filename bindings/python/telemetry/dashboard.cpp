// The dashboard classes of quenlith.telemetry: DashboardMetric, DashboardEvent,
// DashboardFrame, DashboardRing and DashboardRingIter. Records are copied on
// the way in and out. Rings and their iterators belong to the creating thread
// (the panic exception names "quenlith::telemetry::PyDashboardRing" and
// "quenlith::telemetry::PyDashboardRingIter"); the other classes may be used
// from any thread.
#include "python/telemetry/dashboard.h"

#include <string>

#include "telemetry/dashboard.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/thread_bound.h"

namespace qn::py {
namespace {

using telemetry::DashboardEvent;
using telemetry::DashboardFrame;
using telemetry::DashboardMetric;
using telemetry::DashboardRing;
using telemetry::DashboardTime;

constexpr const char* kModulePath = "quenlith.telemetry";
constexpr const char* kRingTypePath = "quenlith::telemetry::PyDashboardRing";
constexpr const char* kIterTypePath = "quenlith::telemetry::PyDashboardRingIter";
constexpr const char* kMetricInit = "(name, value, unit=None, trend=None)";
constexpr const char* kEventInit = "(message, severity)";
constexpr const char* kFrameInit = "(timestamp=None)";
constexpr const char* kRingInit = "(capacity)";

const ClassSpec kMetricSpec{"DashboardMetric", kModulePath, kMetricInit};
const ClassSpec kEventSpec{"DashboardEvent", kModulePath, kEventInit};
const ClassSpec kFrameSpec{"DashboardFrame", kModulePath, kFrameInit};
const ClassSpec kRingSpec{"DashboardRing", kModulePath, kRingInit};
// The null signature goes with no_constructor_slots in dashboard_ring_iter_class: Python code gets
// an iterator from a ring, through iter() or the ring's iter method, and does not construct one.
const ClassSpec kIterSpec{"DashboardRingIter", kModulePath, nullptr};

struct PyDashboardMetric {
  DashboardMetric metric;
};
struct PyDashboardEvent {
  DashboardEvent event;
};
struct PyDashboardFrame {
  DashboardFrame frame;
};
struct PyDashboardRing {
  explicit PyDashboardRing(std::size_t capacity) : ring(kRingTypePath, capacity) {}
  ThreadOwned<DashboardRing> ring;
};
struct IterState {
  std::vector<DashboardFrame> frames;  // snapshot, oldest first
  // Index of the next frame to hand out. It runs from 0 to frames.size(), and the end value means
  // the iterator is exhausted.
  std::size_t position = 0;
};
struct PyDashboardRingIter {
  explicit PyDashboardRingIter(std::vector<DashboardFrame> frames) : state(kIterTypePath, IterState{std::move(frames)}) {}
  ThreadOwned<IterState> state;
};

// The length is passed explicitly, so the view needs no terminating zero and embedded zero bytes
// are kept. The bytes must be valid UTF-8; otherwise Python returns null with its error set, which
// throw_pending passes on.
nb::object text(std::string_view t) {
  PyObject* s = PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()));
  if (!s) throw_pending();
  return nb::steal(s);
}

const DashboardMetric& metric_of(nb::handle s) {
  return instance_or_throw<PyDashboardMetric>(s, "DashboardMetric").metric;
}
const DashboardEvent& event_of(nb::handle s) { return instance_or_throw<PyDashboardEvent>(s, "DashboardEvent").event; }
DashboardFrame& frame_of(nb::handle s) { return instance_or_throw<PyDashboardFrame>(s, "DashboardFrame").frame; }
// The methods reach the ring through this function, so that get can refuse a call from a thread
// other than the creating one. The reference points into the Python object and must not outlive
// it.
DashboardRing& ring_of(nb::handle s) {
  return instance_or_throw<PyDashboardRing>(s, "DashboardRing").ring.get(panic_exception_type());
}
IterState& iter_of(nb::handle s) {
  return instance_or_throw<PyDashboardRingIter>(s, "DashboardRingIter").state.get(panic_exception_type());
}

// Finds the wrapped record in a method argument, as opposed to self, so that a wrong type is
// reported with the argument's name. No return follows the throw because throw_argument_error does
// not come back.
template <class T>
T& argument(nb::handle value, const char* name, const char* class_name) {
  if (T* p = instance_of<T>(value)) return *p;
  throw_argument_error(name, conversion_text(value, class_name));
}

// The class function is called first so that the Python class exists before make_instance needs
// it. The copy means the new object stays valid after the frame it came from is changed or gone.
nb::object wrap_metric(const DashboardMetric& m) {
  dashboard_metric_class();
  return make_instance<PyDashboardMetric>(PyDashboardMetric{m});
}
nb::object wrap_event(const DashboardEvent& e) {
  dashboard_event_class();
  return make_instance<PyDashboardEvent>(PyDashboardEvent{e});
}
nb::object wrap_frame(const DashboardFrame& f) {
  dashboard_frame_class();
  return make_instance<PyDashboardFrame>(PyDashboardFrame{f});
}
nb::object wrap_iter(std::vector<DashboardFrame> frames) {
  dashboard_ring_iter_class();
  return make_instance<PyDashboardRingIter>(std::move(frames));
}

nb::object metric_init(nb::handle self, Args& a) {
  DashboardMetric m;
  m.name = to_string(a[0], "name");
  m.value = to_f64(a[1], "value");
  m.unit = opt_string(a, 2);
  // Left empty when absent, so the trend getter answers None, which keeps a missing trend apart
  // from a trend of 0.0.
  if (a.present(3)) m.trend = to_f64(a[3], "trend");
  construct_in_place<PyDashboardMetric>(self, PyDashboardMetric{std::move(m)});
  return nb::none();
}

void init_metric(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object { return text(metric_of(s).name); }>(cls, "name");
  property<[](nb::handle s, Args&) -> nb::object { return float_object(metric_of(s).value); }>(cls, "value");
  property<[](nb::handle s, Args&) -> nb::object {
    const auto& unit = metric_of(s).unit;
    return unit ? text(*unit) : nb::none();
  }>(cls, "unit");
  property<[](nb::handle s, Args&) -> nb::object {
    const auto& trend = metric_of(s).trend;
    return trend ? float_object(*trend) : nb::none();
  }>(cls, "trend");
}

nb::object event_init(nb::handle self, Args& a) {
  DashboardEvent e;
  e.message = to_string(a[0], "message");
  std::string severity = to_string(a[1], "severity");
  // Lower-cases ASCII letters by hand, independent of the locale, so "WARNING" and "Warning" are
  // both looked up as "warning". The error below quotes the lowered text: "Foo" is reported as
  // 'foo'.
  for (char& c : severity)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto parsed = telemetry::parse_dashboard_severity(severity);
  if (!parsed) throw_value_error("unknown severity '" + severity + "'");
  e.severity = *parsed;
  construct_in_place<PyDashboardEvent>(self, PyDashboardEvent{std::move(e)});
  return nb::none();
}

void init_event(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object { return text(event_of(s).message); }>(cls, "message");
  property<[](nb::handle s, Args&) -> nb::object {
    return text(telemetry::dashboard_severity_name(event_of(s).severity));
  }>(cls, "severity");
}

nb::object frame_init(nb::handle self, Args& a) {
  DashboardFrame frame;
  if (a.present(0)) {
    const auto t = DashboardTime::from_seconds(to_f64(a[0], "timestamp"));
    if (!t) throw_value_error("timestamp must be finite");
    frame.timestamp = *t;
  } else {
    frame.timestamp = DashboardTime::now();
  }
  construct_in_place<PyDashboardFrame>(self, PyDashboardFrame{std::move(frame)});
  return nb::none();
}

void init_frame(nb::handle cls) {
  method<[](nb::handle s, Args& a) -> nb::object {
    DashboardFrame& frame = frame_of(s);
    // The metric is copied into the frame, so pushing the same object twice stores two entries,
    // and the caller's object stays independent of the frame.
    frame.metrics.push_back(argument<PyDashboardMetric>(a[0], "metric", "DashboardMetric").metric);
    return nb::none();
  }>(cls, "push_metric", "($self, metric)");
  method<[](nb::handle s, Args& a) -> nb::object {
    DashboardFrame& frame = frame_of(s);
    frame.events.push_back(argument<PyDashboardEvent>(a[0], "event", "DashboardEvent").event);
    return nb::none();
  }>(cls, "push_event", "($self, event)");
  property<[](nb::handle s, Args&) -> nb::object { return float_object(frame_of(s).timestamp.to_seconds()); }>(
      cls, "timestamp");
  // Builds a new list of new objects on each read. Appending to that list in Python leaves the
  // frame as it was; push_metric is the way to add one.
  property<[](nb::handle s, Args&) -> nb::object {
    nb::list out = new_list();
    for (const DashboardMetric& m : frame_of(s).metrics) out.append(wrap_metric(m));
    return out;
  }>(cls, "metrics");
  property<[](nb::handle s, Args&) -> nb::object {
    nb::list out = new_list();
    for (const DashboardEvent& e : frame_of(s).events) out.append(wrap_event(e));
    return out;
  }>(cls, "events");
}

nb::object ring_init(nb::handle self, Args& a) {
  const std::size_t capacity = to_usize(a[0], "capacity");
  construct_in_place<PyDashboardRing>(self, capacity);
  return nb::none();
}

// Copies the ring's frames, so a push made while a loop is running does not change what the loop
// sees. The price is one copy of the stored frames per iterator. ring_of makes the thread check
// before anything is read.
nb::object ring_iter_object(nb::handle s) {
  const DashboardRing& ring = ring_of(s);
  return wrap_iter(std::vector<DashboardFrame>(ring.frames().begin(), ring.frames().end()));
}

void init_ring(nb::handle cls) {
  method<[](nb::handle s, Args& a) -> nb::object {
    DashboardRing& ring = ring_of(s);
    ring.push(argument<PyDashboardFrame>(a[0], "frame", "DashboardFrame").frame);
    return nb::none();
  }>(cls, "push", "($self, frame)");
  method<[](nb::handle s, Args&) -> nb::object {
    const DashboardRing& ring = ring_of(s);
    // Frames are kept oldest first, so the back is the newest; an empty ring gives None rather
    // than an error.
    return ring.frames().empty() ? nb::none() : wrap_frame(ring.frames().back());
  }>(cls, "latest", "($self)");
  method<[](nb::handle s, Args&) -> nb::object { return ring_iter_object(s); }>(cls, "iter", "($self)");
}

// Entry point for Python's iter(ring). slot_call keeps C++ exceptions from crossing into the
// interpreter, and release hands over the reference the slot has to return.
PyObject* ring_tp_iter(PyObject* self) {
  return slot_call([&]() -> PyObject* { return ring_iter_object(self).release().ptr(); });
}

PyObject* iter_tp_iter(PyObject* self) {
  return slot_call([&]() -> PyObject* {
    iter_of(self);  // the thread check
    return nb::borrow(self).release().ptr();
  });
}

// Null without an exception ends the iteration.
PyObject* iter_tp_next(PyObject* self) {
  return slot_call([&]() -> PyObject* {
    IterState& state = iter_of(self);
    // With two frames the calls return index 0, then 1, and the third finds position 2 and returns
    // null. The position stays there, so later calls also end the iteration.
    if (state.position >= state.frames.size()) return nullptr;
    return wrap_frame(state.frames[state.position++]).release().ptr();
  });
}

}  // namespace

nb::handle dashboard_metric_class() {
  return class_once<PyDashboardMetric>(kMetricSpec, init_metric, init_slot<metric_init>(kMetricInit), true);
}

nb::handle dashboard_event_class() {
  return class_once<PyDashboardEvent>(kEventSpec, init_event, init_slot<event_init>(kEventInit), true);
}

nb::handle dashboard_frame_class() {
  return class_once<PyDashboardFrame>(kFrameSpec, init_frame, init_slot<frame_init>(kFrameInit), true);
}

nb::handle dashboard_ring_class() {
  // The ring needs a slot table of its own because it adds tp_iter to the constructor, so the
  // result of init_slot is not used here. The call is made for its effect on the signature of
  // ring_init and stands before class_once.
  init_slot<ring_init>(kRingInit);
  static const PyType_Slot slots[] = {{Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<ring_init>)},
                                      {Py_tp_iter, reinterpret_cast<void*>(&ring_tp_iter)},
                                      {0, nullptr}};
  return class_once<PyDashboardRing>(kRingSpec, init_ring, slots, true);
}

nb::handle dashboard_ring_iter_class() {
  // iter_tp_iter and iter_tp_next together make up the iterator protocol; the entry with zero and
  // null ends the table. The class has no named methods, hence the empty setup function below.
  static const PyType_Slot extra[] = {{Py_tp_iter, reinterpret_cast<void*>(&iter_tp_iter)},
                                      {Py_tp_iternext, reinterpret_cast<void*>(&iter_tp_next)},
                                      {0, nullptr}};
  return class_once<PyDashboardRingIter>(kIterSpec, [](nb::handle) {}, no_constructor_slots(extra), true);
}

}  // namespace qn::py
