// The bus observers of the plugin submodule: `listen` and its PluginQueue, the
// PluginEventRecorder and the PluginEventJsonlWriter. Each object subscribes
// one listener when created and removes it when closed; all three are context
// managers and belong to the thread that created them.
//
// Lock order: interpreter lock, then the queue's mutex (held only for a push or
// pop). The recorder and writer cores lock their own state and call no Python.
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugin/event_json.h"
#include "plugin/jsonl_writer.h"
#include "plugin/recorder.h"
#include "plugin/registry.h"
#include "python/areas.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/frame/gil.h"
#include "python/frame/interrupt.h"
#include "python/frame/thread_bound.h"
#include "python/plugin/event_dict.h"
#include "python/plugin/observers.h"

namespace qn::py {

namespace {

using plugin::PluginEvent;
using plugin::PluginRegistry;
using plugin::SubscriptionId;

// Lets Python code watch the events of the process-wide plugin registry: pulled as dictionaries
// from a bounded queue, kept by a recorder for snapshots and diagrams, or written to a JSONL file.
// Each Python object wraps its state in ThreadOwned, and the methods reach it through small
// accessors that check the type and pass the panic exception type for the thread check. The
// queue's listener shares the item store with the queue object, so events may arrive from threads
// that could not use the object itself. Closing a recorder or writer empties its slot, and later
// data calls raise ValueError; closing a queue only ends the subscription, and what it already
// holds stays readable.
constexpr const char* kModulePath = "quenlith.plugin";
constexpr const char* kQueuePath = "quenlith::plugin::PyPluginQueue";
constexpr const char* kRecorderPath = "quenlith::plugin::PyPluginEventRecorder";
constexpr const char* kWriterPath = "quenlith::plugin::PyPluginEventJsonlWriter";

plugin::EventBus& bus() { return PluginRegistry::global().event_bus(); }
nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }

// ---------------------------------------------------------------------------
// PluginQueue

// Event dictionaries shared by a queue object and its listener; the references
// are dropped under the interpreter lock (and left alone while it shuts down).
struct QueueItems {
  std::mutex mutex;
  // Each pointer here is one owned reference; whoever removes an entry takes over that reference
  // and must pass it on or drop it.
  std::deque<PyObject*> items;
  ~QueueItems() {
    // The empty check comes first so that a drained queue is destroyed without taking the
    // interpreter lock.
    if (items.empty() || interpreter_finalizing()) return;
    AnyThreadGil gil;
    for (PyObject* o : items) Py_DECREF(o);
  }
};

struct QueueState {
  std::shared_ptr<QueueItems> queue;
};

struct PyPluginQueue {
  // `bound` is the limit already raised to at least 1, and the listener holds its own copy, so
  // changing `maxlen` here would not change when entries are dropped.
  PyPluginQueue(std::string type, std::shared_ptr<QueueItems> q, SubscriptionId sid, std::size_t bound)
      : state(kQueuePath, QueueState{std::move(q)}), event_type(std::move(type)), id(sid), maxlen(bound) {}
  // A queue collected while still open unsubscribes: nothing can read it any more.
  ~PyPluginQueue() {
    // An explicit close has already unsubscribed this id, so the flag keeps the destructor from
    // doing it a second time.
    if (!closed) bus().unsubscribe(event_type, id);
  }
  ThreadOwned<QueueState> state;
  std::string event_type;
  SubscriptionId id;
  std::size_t maxlen;
  bool closed = false;
};

PyPluginQueue& queue_object(nb::handle s) {
  // The reference points into the Python object, so it is valid only while the caller's handle
  // keeps that object alive.
  PyPluginQueue& q = instance_or_throw<PyPluginQueue>(s, "PluginQueue");
  (void)q.state.get(panic_exception_type());  // thread check
  return q;
}
QueueItems& items_of(nb::handle s) { return *queue_object(s).state.get(panic_exception_type()).queue; }

// The oldest entry (a new reference), or null.
PyObject* pop_front(QueueItems& q) {
  // Needs no reference counting under the mutex: the deque's reference simply becomes the
  // caller's.
  std::lock_guard lock(q.mutex);
  if (q.items.empty()) return nullptr;
  PyObject* o = q.items.front();
  q.items.pop_front();
  return o;
}

// listen(event_type="*", *, maxlen=1024)
nb::object listen(nb::handle, Args& a) {
  const std::string event_type = a.given(0) ? to_string(a[0], "event_type") : std::string("*");
  const std::size_t requested = a.given(1) ? to_usize(a[1], "maxlen") : 1024;
  // A maxlen of 0 becomes 1. With a bound of 0 the listener's test `size >= bound` would hold for
  // an empty deque, and it would read the front of nothing.
  const std::size_t bound = std::max<std::size_t>(requested, 1);
  auto queue = std::make_shared<QueueItems>();
  // Creates the class before subscribing, so a failure here leaves no listener on the bus.
  plugin_queue_class();
  // The lambda copies the shared pointer, so the item store outlives the queue object if an event
  // is still being delivered while that object goes away.
  const SubscriptionId id = bus().subscribe(event_type, plugin::make_listener([queue, bound](const PluginEvent& e) {
    if (interpreter_finalizing()) return;
    AnyThreadGil gil;
    nb::object converted = event_dict_or_report(e);
    // An event that could not be converted is skipped, and the queue keeps its earlier entries.
    if (!converted.is_valid()) return;
    PyObject* dict = converted.release().ptr();
    PyObject* dropped = nullptr;
    {
      std::lock_guard lock(queue->mutex);
      // A full queue loses its oldest entry, not the new one: with a bound of 2 and entries A and
      // B, event C drops A and leaves B and C.
      if (queue->items.size() >= bound) {
        dropped = queue->items.front();
        queue->items.pop_front();
      }
      queue->items.push_back(dict);
    }
    Py_XDECREF(dropped);  // outside the queue lock: a finalizer may run
  }));
  try {
    return make_instance<PyPluginQueue>(event_type, std::move(queue), id, bound);
  } catch (...) {
    // Without a queue object nobody would own the subscription, so it is removed here before the
    // error goes on.
    bus().unsubscribe(event_type, id);
    throw;
  }
}

// Never waits: an empty queue gives None at once. It also works after close, returning the entries
// that were left.
nb::object queue_poll(nb::handle s, Args&) {
  PyObject* o = pop_front(items_of(s));
  if (!o) return nb::none();
  return nb::steal(o);
}

// drain($self, max_items=None)
nb::object queue_drain(nb::handle s, Args& a) {
  QueueItems& q = items_of(s);
  const std::optional<std::uint64_t> max_items = opt_u64(a, 0);
  std::vector<PyObject*> taken;
  {
    std::lock_guard lock(q.mutex);
    // The count is capped at what is queued: with 3 entries, max_items=5 takes 3, max_items=2
    // takes the oldest 2, 0 takes none and None takes all.
    const std::size_t n = max_items ? std::min<std::size_t>(*max_items, q.items.size()) : q.items.size();
    // Only raw pointers move under the mutex, and the list is built after it is released. Creating
    // Python objects can start a garbage collection, and a finalizer that emits an event would
    // then need this same non-recursive mutex.
    taken.assign(q.items.begin(), q.items.begin() + static_cast<std::ptrdiff_t>(n));
    q.items.erase(q.items.begin(), q.items.begin() + static_cast<std::ptrdiff_t>(n));
  }
  nb::list out = new_list();
  std::size_t i = 0;
  try {
    for (; i < taken.size(); ++i) {
      // The list takes its own reference, so ours is dropped right after. If the append throws,
      // `i` still names the entry whose reference we hold.
      out.append(nb::handle(taken[i]));
      Py_DECREF(taken[i]);
    }
  } catch (...) {
    // Starts at the failed entry: if the append of index 2 out of 5 throws, 0 and 1 are already
    // released and 2, 3 and 4 are released here.
    for (; i < taken.size(); ++i) Py_DECREF(taken[i]);
    throw;
  }
  return std::move(out);
}

bool close_queue(PyPluginQueue& q) {
  if (q.closed) return false;
  // Set before the unsubscribe, so that a repeated close returns False and the destructor leaves
  // the id alone. The items are not touched.
  q.closed = true;
  return bus().unsubscribe(q.event_type, q.id);
}

Py_ssize_t queue_length(PyObject* self) {
  // slot_call passes on a PyObject pointer, so the size travels as a Python int and is unpacked
  // below.
  PyObject* n = slot_call([&]() -> PyObject* {
    QueueItems& q = items_of(self);
    std::lock_guard lock(q.mutex);
    return PyLong_FromSize_t(q.items.size());
  });
  // For a length slot, -1 with an exception set is how Python learns of the error.
  if (!n) return -1;
  const Py_ssize_t out = PyLong_AsSsize_t(n);
  Py_DECREF(n);
  return out;
}

PyObject* queue_iter(PyObject* self) {
  return slot_call([&]() -> PyObject* {
    (void)queue_object(self);
    // The queue is its own iterator, and the slot must return a new reference. Iterating therefore
    // consumes entries, just as poll does.
    Py_INCREF(self);
    return self;
  });
}

PyObject* queue_next(PyObject* self) {
  // The loop ends when the queue is empty at that moment, not when it is closed; a later loop can
  // yield events that arrived since.
  return slot_call([&]() -> PyObject* { return pop_front(items_of(self)); });  // null: StopIteration
}

nb::object return_self(nb::handle s) { return nb::borrow(s); }

void init_queue(nb::handle cls) {
  method<queue_poll>(cls, "poll", "($self)");
  method<queue_drain>(cls, "drain", "($self, max_items=None)");
  method<[](nb::handle s, Args&) -> nb::object { return nb::bool_(close_queue(queue_object(s))); }>(
      cls, "close", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    (void)queue_object(s);
    return return_self(s);
  }>(cls, "__enter__", "($self)");
  // Returns None, which is falsy, so an exception raised in the `with` body is not suppressed.
  method<[](nb::handle s, Args&) -> nb::object {
    (void)close_queue(queue_object(s));
    return nb::none();
  }>(cls, "__exit__", "($self, _exc_type=None, _exc=None, _tb=None)");
  property<[](nb::handle s, Args&) -> nb::object {
    return nb::steal(PyLong_FromSize_t(queue_object(s).maxlen));
  }>(cls, "maxlen");
  property<[](nb::handle s, Args&) -> nb::object { return text(queue_object(s).event_type); }>(cls, "event_type");
  property<[](nb::handle s, Args&) -> nb::object {
    return nb::steal(PyLong_FromUnsignedLongLong(queue_object(s).id));
  }>(cls, "subscription_id");
}

// ---------------------------------------------------------------------------
// PluginEventRecorder

struct PyPluginEventRecorder {
  explicit PyPluginEventRecorder(std::size_t capacity)
      : core(kRecorderPath, std::make_unique<plugin::PluginEventRecorder>(bus(), capacity)) {}
  ThreadOwned<std::unique_ptr<plugin::PluginEventRecorder>> core;  // null once closed
};

// Hands out the slot by reference, possibly null, so that close and the context manager methods
// also accept a closed recorder.
std::unique_ptr<plugin::PluginEventRecorder>& recorder_slot(nb::handle s) {
  return instance_or_throw<PyPluginEventRecorder>(s, "PluginEventRecorder").core.get(panic_exception_type());
}
plugin::PluginEventRecorder& recorder_of(nb::handle s) {
  auto& slot = recorder_slot(s);
  if (!slot) throw_value_error("PluginEventRecorder is closed");
  return *slot;
}
bool close_recorder(nb::handle s) {
  // Moving out of the unique_ptr leaves the slot null, so a second close finds nothing and returns
  // False.
  auto core = std::move(recorder_slot(s));
  return core != nullptr;  // dropping the core unsubscribes it
}

nb::object recorder_init(nb::handle self, Args& a) {
  // Converted before construction, so a bad capacity raises without creating a recorder or its
  // subscription.
  const std::size_t capacity = a.given(0) ? to_usize(a[0], "capacity") : 2048;
  construct_in_place<PyPluginEventRecorder>(self, capacity);
  return nb::none();
}

void init_recorder(nb::handle cls) {
  method<[](nb::handle s, Args&) -> nb::object { return nb::bool_(close_recorder(s)); }>(cls, "close", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return nb::steal(PyLong_FromUnsignedLongLong(recorder_of(s).elapsed_ms()));
  }>(cls, "elapsed_ms", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    recorder_of(s).clear();
    return nb::none();
  }>(cls, "clear", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return json_to_py(recorder_of(s).snapshot().to_json_value());
  }>(cls, "snapshot", "($self)");
  method<[](nb::handle s, Args&) -> nb::object { return text(recorder_of(s).snapshot_json()); }>(
      cls, "snapshot_json", "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    plugin::PluginEventRecorder& rec = recorder_of(s);
    const std::string path = to_string(a[0], "path");
    const std::string text = rec.jsonl_text();
    // The lambda uses only the path and the finished text, so events recorded during the save do
    // not reach the file.
    unwrap(interruptible_io([&] { return plugin::save_jsonl_whole(path, text); }));
    return nb::none();
  }>(cls, "write_jsonl", "($self, path)");
  method<[](nb::handle s, Args& a) -> nb::object {
    (void)recorder_of(s);
    // The conversion may run Python code that closes or re-initialises the
    // recorder: the core is looked up again after it.
    const std::size_t max_nodes = a.given(0) ? to_usize(a[0], "max_nodes") : 256;
    return text(recorder_of(s).to_mermaid(max_nodes));
  }>(cls, "to_mermaid", "($self, max_nodes=256)");
  method<[](nb::handle s, Args&) -> nb::object {
    (void)recorder_slot(s);
    return return_self(s);
  }>(cls, "__enter__", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    (void)close_recorder(s);
    return nb::none();
  }>(cls, "__exit__", "($self, _exc_type=None, _exc=None, _tb=None)");
}

// ---------------------------------------------------------------------------
// PluginEventJsonlWriter

using WriterCore = std::shared_ptr<plugin::PluginEventJsonlWriter>;

// Writers still open when the interpreter exits are closed (flushed) then, so
// no event stays in a buffer of an object that was never collected.
struct OpenWriters {
  std::mutex mutex;
  // Weak pointers, so this list does not keep a writer alive after its Python object has closed or
  // released it.
  std::vector<std::weak_ptr<plugin::PluginEventJsonlWriter>> writers;
};
OpenWriters& open_writers() {
  static OpenWriters* w = new OpenWriters();  // lives past every static destructor
  return *w;
}
void close_open_writers() {
  // Strong references are gathered under the lock and closed after it is released, so file work
  // never runs while the list is locked.
  std::vector<WriterCore> live;
  {
    std::lock_guard lock(open_writers().mutex);
    for (auto& w : open_writers().writers)
      if (auto p = w.lock()) live.push_back(std::move(p));
    open_writers().writers.clear();
  }
  for (auto& w : live) w->close();
}
void remember_writer(const WriterCore& w) {
  std::lock_guard lock(open_writers().mutex);
  auto& list = open_writers().writers;
  // Removes writers that are gone before adding the new one: opening and closing 100 writers in
  // turn leaves one entry, not 100.
  std::erase_if(list, [](const auto& p) { return p.expired(); });
  list.push_back(w);
}

struct PyPluginEventJsonlWriter {
  explicit PyPluginEventJsonlWriter(WriterCore w) : core(kWriterPath, std::move(w)) {}
  ThreadOwned<WriterCore> core;  // null once closed
};

WriterCore& writer_slot(nb::handle s) {
  return instance_or_throw<PyPluginEventJsonlWriter>(s, "PluginEventJsonlWriter").core.get(panic_exception_type());
}
plugin::PluginEventJsonlWriter& writer_of(nb::handle s) {
  auto& slot = writer_slot(s);
  if (!slot) throw_value_error("PluginEventJsonlWriter is closed");
  return *slot;
}
bool close_writer(nb::handle s) {
  // The slot becomes null before the writer is closed, so a repeated close returns False; the
  // local reference keeps the writer alive until close is done.
  WriterCore core = std::move(writer_slot(s));
  if (!core) return false;
  core->close();  // flushes, then unsubscribes
  return true;
}

nb::object writer_init(nb::handle self, Args& a) {
  const std::string path = to_string(a[0], "path");
  const bool capture = a.given(1) ? to_bool(a[1], "capture_tensor_ops") : false;
  auto opened = interruptible_io([&] { return plugin::PluginEventJsonlWriter::open(bus(), path, capture); });
  if (!opened) throw_tensor_error(opened.error());
  WriterCore core(std::move(*opened));
  // Listed before the Python object exists. If the construction below fails, the last strong
  // reference goes and the entry merely expires.
  remember_writer(core);
  construct_in_place<PyPluginEventJsonlWriter>(self, std::move(core));
  return nb::none();
}

void init_writer(nb::handle cls) {
  method<[](nb::handle s, Args&) -> nb::object { return nb::bool_(close_writer(s)); }>(cls, "close", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    // A failed flush is raised as a Python exception by unwrap.
    unwrap(writer_of(s).flush());
    return nb::none();
  }>(cls, "flush", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return nb::steal(PyLong_FromUnsignedLongLong(writer_of(s).elapsed_ms()));
  }>(cls, "elapsed_ms", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    (void)writer_slot(s);
    return return_self(s);
  }>(cls, "__enter__", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    (void)close_writer(s);
    return nb::none();
  }>(cls, "__exit__", "($self, _exc_type=None, _exc=None, _tb=None)");
}

// No constructor signature: Python code gets a queue from `listen`, which also makes its
// subscription.
const ClassSpec kQueueSpec{"PluginQueue", kModulePath, nullptr};
const ClassSpec kRecorderSpec{"PluginEventRecorder", kModulePath, "(capacity=2048)"};
const ClassSpec kWriterSpec{"PluginEventJsonlWriter", kModulePath, "(path, *, capture_tensor_ops=False)"};

}  // namespace

nb::handle plugin_queue_class() {
  // Having a length also gives the object a truth value: an empty queue is falsy, so `if queue:`
  // tests for waiting events, not for an open queue.
  static const PyType_Slot extra[] = {{Py_mp_length, reinterpret_cast<void*>(&queue_length)},
                                      {Py_sq_length, reinterpret_cast<void*>(&queue_length)},
                                      {Py_tp_iter, reinterpret_cast<void*>(&queue_iter)},
                                      {Py_tp_iternext, reinterpret_cast<void*>(&queue_next)},
                                      {0, nullptr}};
  return class_once<PyPluginQueue>(kQueueSpec, init_queue, no_constructor_slots(extra), true);
}

nb::handle plugin_recorder_class() {
  return class_once<PyPluginEventRecorder>(kRecorderSpec, init_recorder,
                                           init_slot<recorder_init>(kRecorderSpec.text_signature), true);
}

nb::handle plugin_writer_class() {
  // The static initialiser registers the exit hook once, however often the class is asked for.
  // Py_AtExit functions run after the interpreter is finalized and must not use the Python API, so
  // the hook works on the C++ cores alone.
  static bool at_exit = [] {
    Py_AtExit(&close_open_writers);
    return true;
  }();
  (void)at_exit;
  return class_once<PyPluginEventJsonlWriter>(kWriterSpec, init_writer,
                                              init_slot<writer_init>(kWriterSpec.text_signature), true);
}

nb::object plugin_listen(nb::handle self, Args& args) { return listen(self, args); }

}  // namespace qn::py
