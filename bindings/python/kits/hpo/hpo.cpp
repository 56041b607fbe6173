// quenlith.hpo: the SearchLoop class over the search core. Each loop sits
// behind its own mutex, awaited with the interpreter lock released so that a
// thread waiting for a loop never blocks the thread inside it. A tracker that
// calls back into the loop it is notified by gets RuntimeError "SearchLoop is
// busy in a tracker callback" (which the notification then discards). A wait
// that would close a cycle of threads, each holding one loop and waiting for
// the next one's (two trackers that read each other's loop, notified on two
// threads at once; the cycle may run through locks of other kinds, see
// util/wait_graph.h), fails at once with RuntimeError instead of deadlocking.
// Tracker exceptions derived from Exception are discarded; any other (for
// example KeyboardInterrupt) is raised once the operation has completed.
#include <Python.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kits/hpo/checkpoint.h"
#include "kits/hpo/search.h"
#include "python/areas.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/frame/gil.h"
#include "util/flat_release.h"
#include "util/wait_graph.h"

namespace qn::py {

namespace {

using namespace qn::hpo;

const ClassSpec kLoopSpec{"SearchLoop", "quenlith.hpo", nullptr};

// The last branch takes what is left to be a string, so another alternative in ParamValue would
// make std::get throw std::bad_variant_access until it gets a branch here. The string is passed
// with its length, which keeps embedded NUL characters.
nb::object param_to_py(const ParamValue& v) {
  if (const auto* d = std::get_if<double>(&v)) return nb::float_(*d);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return nb::int_(*i);
  const std::string& s = std::get<std::string>(v);
  return nb::str(s.data(), s.size());
}

// Builds a new dict on each call, so Python code that edits it leaves the loop's record alone. The
// "metric" key is left out, not set to None, while the trial has no metric: {"id": 3, "params":
// {"lr": 0.1}}.
nb::object trial_to_dict(const TrialRecord& t) {
  nb::dict d = new_dict();
  d["id"] = nb::int_(t.id);
  nb::dict params = new_dict();
  for (const auto& [name, value] : t.suggestion) params[nb::str(name.data(), name.size())] = param_to_py(value);
  d["params"] = params;
  if (t.metric) d["metric"] = nb::float_(*t.metric);
  return d;
}

// Never defined: it serves as a template argument that gives the release of trackers its own
// instantiation of release_flat.
struct TrackerReleaseTag;

// Drops a strong reference to a tracker object (null: nothing). Any object
// may be a tracker, another SearchLoop too, and freeing that loop drops its own
// tracker: a chain of loops, each the tracker of the next, is released flat
// (util::release_flat), else one nested call per loop until the stack ran
// out. Needs the interpreter lock.
void release_tracker(PyObject* obj) {
  if (obj) util::release_flat<TrackerReleaseTag, PyObject*>(obj, [](PyObject* o) { Py_DECREF(o); });
}

// Forwards the loop's notifications to a Python object's optional methods.
class PythonTracker final : public TrialTracker {
 public:
  // `notifying` must outlive the tracker. It points at the atomic in the PySearchLoop that also
  // holds this tracker.
  PythonTracker(nb::object target, std::atomic<std::thread::id>* notifying)
      : target_(std::move(target)), notifying_(notifying) {}
  // The kept exception's references move over and the source is left with nulls, so its destructor
  // does not drop them a second time.
  PythonTracker(PythonTracker&& o) noexcept
      : target_(std::move(o.target_)),
        notifying_(o.notifying_),
        deferred_type_(std::exchange(o.deferred_type_, nullptr)),
        deferred_value_(std::exchange(o.deferred_value_, nullptr)),
        deferred_tb_(std::exchange(o.deferred_tb_, nullptr)) {}
  PythonTracker(const PythonTracker&) = delete;
  PythonTracker& operator=(const PythonTracker&) = delete;
  PythonTracker& operator=(PythonTracker&&) = delete;
  // Needs the interpreter lock, since dropping the references can run Python code. target_ gives
  // up its reference to release_tracker; its own destructor would otherwise free the tracker
  // nested, not flat.
  ~PythonTracker() override {
    Py_XDECREF(deferred_type_);
    Py_XDECREF(deferred_value_);
    Py_XDECREF(deferred_tb_);
    release_tracker(target_.release().ptr());
  }

  void on_trial_start(const TrialRecord& t) override {
    call("on_trial_start", [&] { return nb::make_tuple(trial_to_dict(t)); });
  }
  void on_trial_end(const TrialRecord& t, double metric) override {
    call("on_trial_end", [&] { return nb::make_tuple(trial_to_dict(t), nb::float_(metric)); });
  }
  void on_checkpoint(const SearchLoopState& s) override {
    // The state is serialized inside the lambda, which call() runs after it has found the method.
    // A tracker without on_checkpoint does not pay for the text.
    call("on_checkpoint", [&] {
      const std::string text = serialize_checkpoint(s);
      return nb::make_tuple(nb::str(text.data(), text.size()));
    });
  }

  // The garbage collector's view of the tracker object.
  int traverse(visitproc visit, void* arg) {
    Py_VISIT(target_.ptr());
    return 0;
  }
  // target_ becomes None before the old reference is dropped, because that drop can run Python
  // code that reaches this object again. The PythonTracker itself stays, as the core loop was
  // given a pointer to it; a later notification finds no such method on None and is discarded.
  void clear() { release_tracker(std::exchange(target_, nb::none()).release().ptr()); }

  // An exception that is not an Exception, kept for after the operation.
  void raise_deferred() {
    // PyErr_Restore takes over the three references, so the fields are set to null without a
    // decref. nb::python_error then picks up the pending exception and carries it out through the
    // C++ frames.
    if (!deferred_type_) return;
    PyErr_Restore(deferred_type_, deferred_value_, deferred_tb_);
    deferred_type_ = deferred_value_ = deferred_tb_ = nullptr;
    throw nb::python_error();
  }

 private:
  // Runs one notification. Whatever goes wrong ends up as the pending Python exception, which the
  // tail of the method either discards or keeps. A Python failure thus does not reach the core
  // loop that is in the middle of its operation.
  template <class Args>
  void call(const char* name, Args&& make_args) {
    AnyThreadGil gil;
    // Marks this thread as the one inside the callback, so that LoopLock refuses it. Other threads
    // do not match the id and wait for the mutex as usual.
    notifying_->store(std::this_thread::get_id());
    try {
      PyObject* method = PyObject_GetAttrString(target_.ptr(), name);
      // A missing method leaves an AttributeError pending, which is cleared below like other
      // exceptions derived from Exception. That is what makes each tracker method optional.
      if (method) {
        nb::object m = nb::steal(method);
        nb::object args = make_args();
        PyObject* r = PyObject_Call(m.ptr(), args.ptr(), nullptr);
        // The callback's return value is ignored. A null result means that it raised, and the
        // exception stays pending for the test below.
        Py_XDECREF(r);
      }
    } catch (nb::python_error& e) {
      // Makes the exception pending again, so a failure while building the arguments is judged by
      // the same test as one raised by the callback.
      e.restore();
    } catch (...) {
      PyErr_Clear();
    }
    // Reset on the failure paths too. If the id stayed, later calls from this thread would be
    // refused as if they still came from the callback.
    notifying_->store(std::thread::id());
    if (!PyErr_Occurred()) return;
    // At most one exception is kept. Suppose on_trial_start raises KeyboardInterrupt and a later
    // notification raises SystemExit before the first was raised: the SystemExit is dropped.
    // Clearing also matters because the core goes on with its work and no stale exception may be
    // pending then.
    if (PyErr_ExceptionMatches(PyExc_Exception) || deferred_type_) {
      PyErr_Clear();
      return;
    }
    PyErr_Fetch(&deferred_type_, &deferred_value_, &deferred_tb_);
  }

  nb::object target_;
  std::atomic<std::thread::id>* notifying_;
  // The kept exception as owned references; a null type means that none is kept. Notifications
  // write these fields and finish() takes them while the loop's mutex is held.
  PyObject* deferred_type_ = nullptr;
  PyObject* deferred_value_ = nullptr;
  PyObject* deferred_tb_ = nullptr;
};

// The core loop and what its Python object needs around it. The tracker points at `notifying` and
// the loop receives a pointer to the tracker, so the object must stay where it was built; the
// mutex member already rules out copying and moving it.
struct PySearchLoop {
  PySearchLoop(std::vector<ParamSpec> space, SearchLoopState state, nb::object tracker)
      : python_tracker(make_tracker(std::move(tracker), &notifying)),
        loop(SearchLoop::from_state(std::move(space), std::move(state),
                                    python_tracker ? &*python_tracker : nullptr)) {}

  // Static because it runs in the constructor's initializer list, before the object is complete.
  // None and an invalid handle both mean no tracker, and the core then gets a null pointer.
  static std::optional<PythonTracker> make_tracker(nb::object tracker, std::atomic<std::thread::id>* notifying) {
    if (!tracker.is_valid() || tracker.is_none()) return std::nullopt;
    return std::optional<PythonTracker>(std::in_place, std::move(tracker), notifying);
  }

  std::mutex mutex;
  util::WaitTarget target{"a SearchLoop held by this thread"};  // its owner: the thread holding `mutex`
  // Read by LoopLock before it has the mutex, hence atomic. The empty id, which no running thread
  // has, means that no callback is running.
  std::atomic<std::thread::id> notifying{};
  // The order of these members matters: `notifying` is built before the tracker that points at it,
  // and the tracker before the loop that is handed its address. Destruction runs the other way, so
  // the loop goes first and its tracker is still there.
  std::optional<PythonTracker> python_tracker;
  SearchLoop loop;
};

// The loop's lock for one method: refused inside the loop's own tracker
// notification and where waiting would deadlock (this thread already holds
// the loop, or its holder waits, directly or through other threads, for a lock
// this thread holds); otherwise awaited with the interpreter lock released.
class LoopLock {
 public:
  explicit LoopLock(PySearchLoop& o) : o_(o) {
    const std::thread::id me = std::this_thread::get_id();
    // Tested before the mutex, which this thread already holds during the callback. If
    // on_trial_start calls loop.pending(), the ids match and RuntimeError is raised at once. No
    // other thread stores this thread's id, so the answer cannot change between the load and the
    // comparison.
    if (o.notifying.load() == me) {
      throw_runtime_error("SearchLoop is busy in a tracker callback");
    }
    const util::Acquired got = util::acquire(o.mutex, o.target, [&o] {
      // Without the release, the thread inside the loop could not take the interpreter lock to
      // finish its work. Kind::Wait leaves this wait out of the count at exit, since the loop's
      // holder may be a parked thread.
      GilRelease release(GilRelease::Kind::Wait);
      o.mutex.lock();
    });
    // A refusal throws out of the constructor, so ~LoopLock does not run and a mutex that was not
    // obtained is not released.
    switch (got.refusal) {
      case util::Refusal::None: break;
      case util::Refusal::ThisThread: throw_runtime_error("SearchLoop is already in use on this thread");
      case util::Refusal::HeldBeforeFork:
        throw_runtime_error("SearchLoop was held by another thread when the process forked");
      case util::Refusal::Cycle:
        // The text of the lock in question completes the sentence, which is why a WaitTarget is
        // labelled with a noun phrase such as "a SearchLoop held by this thread".
        throw_runtime_error("SearchLoop is held by another thread that waits for " + std::string(got.held->held));
    }
  }
  ~LoopLock() { util::release(o_.mutex, o_.target); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;
  // Raises a tracker's deferred exception after the operation.
  void finish() {
    // Call this with the lock still held, as the kept exception is guarded by it. When it throws,
    // unwinding runs ~LoopLock and the loop is free again.
    if (o_.python_tracker) o_.python_tracker->raise_deferred();
  }

 private:
  PySearchLoop& o_;
};

PySearchLoop& loop_self(nb::handle self) { return instance_or_throw<PySearchLoop>(self, "SearchLoop"); }

// ------------------------------------------------------------------ descriptions

// d[key] or nullptr (a dict subclass is a dict).
nb::object lookup(nb::handle dict, const char* key) {
  PyObject* k = PyUnicode_FromString(key);
  if (!k) throw_pending();
  nb::object key_obj = nb::steal(k);
  // PyObject_GetItem respects a subclass's own __getitem__ and __missing__, so a defaultdict
  // supplies its default here. Only KeyError means absent; other exceptions reach the caller. A
  // key set to None counts as present and goes to the converter instead of taking a default.
  PyObject* v = PyObject_GetItem(dict.ptr(), k);
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_pending();
    PyErr_Clear();
    return {};
  }
  return nb::steal(v);
}

// Changes the letters A to Z alone, whatever the locale, so the other bytes of a UTF-8 string stay
// intact: "Float" becomes "float".
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Turns one mapping into a checked spec. The type is compared in lower case, so "INT" is accepted,
// and an unknown type is reported in its lowered form.
ParamSpec read_param_spec(nb::handle spec) {
  if (!PyDict_Check(spec.ptr())) throw_value_error("parameter spec must be a mapping");
  nb::object name_obj = lookup(spec, "name");
  if (!name_obj.is_valid()) throw_value_error("parameter spec missing 'name'");
  std::string name = to_string(name_obj, "space");
  nb::object type_obj = lookup(spec, "type");
  if (!type_obj.is_valid()) throw_value_error("parameter spec missing 'type'");
  const std::string type = ascii_lower(to_string(type_obj, "space"));
  // Both bounds are required and have no default: {"name": "n", "type": "int", "low": 1} fails
  // with "int spec missing 'high'".
  const auto bound = [&](const char* key, const char* kind) {
    nb::object v = lookup(spec, key);
    if (!v.is_valid()) throw_value_error(std::string(kind) + " spec missing '" + key + "'");
    return v;
  };
  ParamSpec out;
  if (type == "int") {
    const std::int64_t low = to_i64(bound("low", "int"), "space");
    const std::int64_t high = to_i64(bound("high", "int"), "space");
    out = IntSpec{std::move(name), low, high};
  } else if (type == "categorical") {
    nb::object choices = lookup(spec, "choices");
    if (!choices.is_valid()) throw_value_error("categorical spec missing 'choices'");
    auto list = to_list_of(choices, "space", [](nb::handle v, const char* n) { return to_string(v, n); });
    if (list.empty()) throw_value_error("categorical choices cannot be empty");
    out = CategoricalSpec{std::move(name), std::move(list)};
  } else if (type == "float") {
    const double low = to_f64(bound("low", "float"), "space");
    const double high = to_f64(bound("high", "float"), "space");
    out = FloatSpec{std::move(name), low, high};
  } else {
    throw_value_error("unknown parameter type '" + type + "'");
  }
  // Validates the spec as a space of one parameter, so a bad one fails before the next is read.
  // Conflicts between two specs, such as equal names, cannot show up here.
  if (auto ok = validate_space({out}); !ok) throw_value_error(ok.error().message());
  return out;
}

// A failure in this test counts as "not a sequence". PyErr_WriteUnraisable reports the exception
// and clears it, so the caller can go on to raise its own ValueError with nothing else pending.
bool is_abc_sequence(nb::handle value) {
  PyObject* abc = PyImport_ImportModule("collections.abc");
  if (!abc) {
    PyErr_WriteUnraisable(value.ptr());
    return false;
  }
  nb::object mod = nb::steal(abc);
  PyObject* seq = PyObject_GetAttrString(abc, "Sequence");
  if (!seq) {
    PyErr_WriteUnraisable(value.ptr());
    return false;
  }
  nb::object seq_obj = nb::steal(seq);
  const int r = PyObject_IsInstance(value.ptr(), seq);
  if (r < 0) {
    PyErr_WriteUnraisable(value.ptr());
    return false;
  }
  return r == 1;
}

std::vector<ParamSpec> read_search_space(nb::handle space) {
  std::vector<ParamSpec> out;
  if (PyDict_Check(space.ptr())) {
    // The keys of a mapping are ignored; each value must carry its own "name". Iterating over a
    // separate list of the values keeps the loop valid if Python code run by a conversion changes
    // the dict.
    nb::object items = nb::steal(PyMapping_Values(space.ptr()));
    if (!items.is_valid()) throw_pending();
    for (nb::handle v : items) out.push_back(read_param_spec(v));
    return out;
  }
  // The two cheap checks come first and spare lists and tuples the import. A str is a Sequence as
  // well, so "abc" gets through here and fails at its first item with "parameter spec must be a
  // mapping". Sets and generators are turned away.
  if (PyList_Check(space.ptr()) || PyTuple_Check(space.ptr()) || is_abc_sequence(space)) {
    PyObject* it = PyObject_GetIter(space.ptr());
    if (!it) throw_pending();
    nb::object iter = nb::steal(it);
    while (PyObject* item = PyIter_Next(iter.ptr())) {
      nb::object owned = nb::steal(item);
      out.push_back(read_param_spec(owned));
    }
    // PyIter_Next returns null both at the end and on an error, and only the pending exception
    // tells them apart. Without this test a failing iterator would yield a shortened space.
    if (PyErr_Occurred()) throw_pending();
    return out;
  }
  throw_value_error("search space must be a sequence or mapping");
}

// Expects a dict, which loop_create has checked. Only "name" is required: {"name": "population"}
// gives seed 0, size 16, elite fraction 0.25 and mutation rate 0.3. Keys that are not looked up
// are ignored without an error.
StrategyState read_strategy(nb::handle strategy) {
  nb::object name_obj = lookup(strategy, "name");
  if (!name_obj.is_valid()) throw_value_error("strategy requires 'name'");
  const std::string name = ascii_lower(to_string(name_obj, "strategy"));
  nb::object seed_obj = lookup(strategy, "seed");
  const std::uint64_t seed = seed_obj.is_valid() ? to_u64(seed_obj, "strategy") : 0;
  const auto number = [&](const char* key, double fallback) {
    nb::object v = lookup(strategy, key);
    return v.is_valid() ? to_f64(v, "strategy") : fallback;
  };
  if (name == "population_based" || name == "population") {
    nb::object size_obj = lookup(strategy, "population_size");
    const std::uint64_t size = size_obj.is_valid() ? to_u64(size_obj, "strategy") : 16;
    const double elite = number("elite_fraction", 0.25);
    const double mutation = number("mutation_rate", 0.3);
    return PopulationState::create(seed, size, elite, mutation);
  }
  if (name == "bayesian") {
    BayesianState b;
    b.seed = seed;
    b.exploration = number("exploration", 0.25);
    return b;
  }
  throw_value_error("unknown strategy '" + name + "'");
}

// Each limit is optional by itself; one that is not given keeps the default of ResourceConfig.
ResourceConfig read_resource(const Args& a, size_t i) {
  ResourceConfig r;
  if (!a.present(i)) return r;
  if (!PyDict_Check(a[i].ptr())) throw_argument_error("resource", conversion_text(a[i], "PyDict"));
  if (nb::object v = lookup(a[i], "max_concurrent"); v.is_valid()) r.max_concurrent = to_u64(v, "resource");
  if (nb::object v = lookup(a[i], "min_interval_ms"); v.is_valid()) r.min_interval = to_u64(v, "resource");
  return r;
}

nb::object tracker_arg(const Args& a, size_t i) {
  if (!a.present(i)) return nb::none();
  return nb::borrow(a[i]);
}

// A lack of free slots depends on the loop's present state, not on the arguments, and so gets
// RuntimeError where the other kinds get ValueError.
[[noreturn]] void throw_search_error(const SearchError& e) {
  if (e.kind() == SearchError::Kind::NoAvailableSlots) throw_runtime_error(e.message());
  throw_value_error(e.message());
}

nb::object trial_list(const std::vector<TrialRecord>& trials) {
  nb::list out = new_list();
  for (const TrialRecord& t : trials) out.append(trial_to_dict(t));
  return out;
}

// ------------------------------------------------------------------ methods

nb::object loop_create(nb::handle, Args& a) {
  // Checked before the space is read, so with both arguments wrong the strategy is the one
  // reported.
  if (!PyDict_Check(a[1].ptr())) throw_argument_error("strategy", conversion_text(a[1], "PyDict"));
  const bool maximize = arg_bool(a, 4, false);
  nb::object tracker = tracker_arg(a, 3);
  std::vector<ParamSpec> space = read_search_space(a[0]);
  StrategyState strategy = read_strategy(a[1]);
  const ResourceConfig resource = read_resource(a, 2);
  // This first loop has no tracker and serves to validate the settings and produce the initial
  // state. The real one is rebuilt from its space and snapshot inside PySearchLoop, because the
  // tracker's address exists only once that object does.
  auto loop = SearchLoop::create(std::move(space), std::move(strategy), resource,
                                 maximize ? Objective::Maximize : Objective::Minimize, nullptr);
  if (!loop) throw_search_error(loop.error());
  return make_instance<PySearchLoop>(loop->space(), loop->snapshot(), std::move(tracker));
}

nb::object loop_from_checkpoint(nb::handle, Args& a) {
  const std::string text = to_string(a[1], "checkpoint");
  nb::object tracker = tracker_arg(a, 2);
  std::vector<ParamSpec> space = read_search_space(a[0]);
  // Parsed after the space has been read, so a bad space is reported ahead of an invalid
  // checkpoint.
  auto state = deserialize_checkpoint(text);
  if (!state) throw_value_error("invalid checkpoint: " + state.error());
  return make_instance<PySearchLoop>(std::move(space), std::move(*state), std::move(tracker));
}

void init_loop(nb::handle cls) {
  static_method<loop_create>(cls, "create", "(space, strategy, resource=None, tracker=None, maximize=False)");
  static_method<loop_from_checkpoint>(cls, "from_checkpoint", "(space, checkpoint, tracker=None)");
  method<[](nb::handle self, Args&) -> nb::object {
    PySearchLoop& o = loop_self(self);
    LoopLock lock(o);
    auto t = o.loop.suggest();
    if (!t) throw_search_error(t.error());
    // The dict is built before finish(), which may throw. The core has already made the suggestion
    // by then: a kept exception replaces the returned dict and does not undo the trial.
    nb::object out = trial_to_dict(*t);
    lock.finish();
    return out;
  }>(cls, "suggest", "($self)");
  method<[](nb::handle self, Args& a) -> nb::object {
    // Arguments are converted before locking, so a bad one raises without waiting for the loop.
    const std::uint64_t id = to_u64(a[0], "trial_id");
    const double metric = to_f64(a[1], "metric");
    PySearchLoop& o = loop_self(self);
    LoopLock lock(o);
    auto r = o.loop.observe(id, metric);
    if (!r) throw_search_error(r.error());
    lock.finish();
    return nb::none();
  }>(cls, "observe", "($self, trial_id, metric)");
  method<[](nb::handle self, Args&) -> nb::object {
    PySearchLoop& o = loop_self(self);
    LoopLock lock(o);
    const std::string text = serialize_checkpoint(o.loop.state());
    lock.finish();
    return nb::str(text.data(), text.size());
  }>(cls, "checkpoint", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    PySearchLoop& o = loop_self(self);
    LoopLock lock(o);
    // The list is complete before the lock's destructor runs, so no other thread changes the
    // trials while they are copied.
    return trial_list(o.loop.snapshot().pending);
  }>(cls, "pending", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    PySearchLoop& o = loop_self(self);
    LoopLock lock(o);
    return trial_list(o.loop.snapshot().completed);
  }>(cls, "completed", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    PySearchLoop& o = loop_self(self);
    LoopLock lock(o);
    return nb::str(o.loop.snapshot().objective == Objective::Maximize ? "maximize" : "minimize");
  }>(cls, "objective", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    PySearchLoop& o = loop_self(self);
    LoopLock lock(o);
    auto best = o.loop.best_trial();
    return best ? trial_to_dict(*best) : nb::none();
  }>(cls, "best_trial", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    PySearchLoop& o = loop_self(self);
    LoopLock lock(o);
    // One lock covers the whole summary, so its figures agree with each other: 3 completed and 2
    // pending trials give a total of 5. `s` must not be used after the lock is gone.
    const SearchLoopState& s = o.loop.snapshot();
    nb::dict d = new_dict();
    d["objective"] = nb::str(s.objective == Objective::Maximize ? "maximize" : "minimize");
    d["total_trials"] = nb::int_(s.completed.size() + s.pending.size());
    d["completed_trials"] = nb::int_(s.completed.size());
    d["pending_trials"] = nb::int_(s.pending.size());
    auto best = o.loop.best_trial();
    d["best_trial"] = best ? trial_to_dict(*best) : nb::none();
    return d;
  }>(cls, "summary", "($self)");
}

// A tracker often refers back to its loop (through a closure or module
// globals): the collector must see the tracker to break such cycles.
int loop_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type owns a reference to its type, which the collector has to see as
  // well.
  Py_VISIT(Py_TYPE(self));
  // The collector can run between the allocation of the Python object and the construction of the
  // PySearchLoop in it; until then there are no members to read.
  if (!nb::inst_ready(self)) return 0;
  PySearchLoop* o = nb::inst_ptr<PySearchLoop>(self);
  return o->python_tracker ? o->python_tracker->traverse(visit, arg) : 0;
}

// Drops only the tracker reference, which is enough to break a cycle through it. The loop stays
// usable, but its tracker no longer hears from it.
int loop_clear(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  PySearchLoop* o = nb::inst_ptr<PySearchLoop>(self);
  if (o->python_tracker) o->python_tracker->clear();
  return 0;
}

nb::handle search_loop_class() {
  static const PyType_Slot extra[] = {{Py_tp_traverse, reinterpret_cast<void*>(&loop_traverse)},
                                      {Py_tp_clear, reinterpret_cast<void*>(&loop_clear)},
                                      {0, nullptr}};
  return class_once<PySearchLoop>(kLoopSpec, init_loop, no_constructor_slots(extra));
}

}  // namespace

void register_hpo_module(nb::handle m) {
  nb::object hpo = new_module("hpo", "Hyper-parameter search utilities.");
  add(hpo, "SearchLoop", search_loop_class());
  set(m, "hpo", hpo);
}

}  // namespace qn::py
