// EpsilonGreedy, the tabular Q-learning agent qnAgent (alias DqnAgent) and the
// tabular methods the Agent facade shares with it, with the agent's state
// dictionary. Every call holds the interpreter lock; arguments are converted
// before the agent is borrowed.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/frame/convert.h"
#include "python/kits/rl/shared.h"

namespace qn::py::rl_area {

namespace {

// Exposes an epsilon-greedy schedule and a table-based Q-learning agent to Python. In general a
// call converts its arguments, finds the C++ record behind self, takes a shared or exclusive
// borrow on it and forwards to the rl library, whose error results rl_unwrap turns into Python
// exceptions. The agent methods are templates over the wrapper type, which must supply agent,
// borrow, kTypeName and kDeprecation, so both agent classes run the same code. A schedule reaches
// an agent by value through schedule_argument, and the state dictionary carries table, rate and
// schedule out and back in.
const ClassSpec kEpsilonGreedySpec{"EpsilonGreedy", "quenlith.rl", "(start, end, decay_steps)"};
const ClassSpec kQnAgentSpec{"qnAgent", "quenlith.vellix_rl", "(state_dim, action_dim, discount, learning_rate)"};


// ---------------------------------------------------------------- EpsilonGreedy

PyEpsilonGreedy& schedule_self(nb::handle self) {
  return instance_or_throw<PyEpsilonGreedy>(self, "quenlith::vellix_rl::PyEpsilonGreedy");
}

nb::object eg_init(nb::handle self, Args& a) {
  const float start = to_f32(a[0], "start");
  const float end = to_f32(a[1], "end");
  const uint32_t decay_steps = to_u32(a[2], "decay_steps");
  // Reached only once all three conversions have succeeded, so a bad argument leaves self as it
  // was.
  construct_in_place<PyEpsilonGreedy>(self, rl::EpsilonGreedy(start, end, decay_steps));
  return nb::none();
}

// Runs a reader on the schedule under a shared borrow. The result object is built inside fn, so
// the borrow still covers it, and the const reference keeps a reader from changing the schedule.
template <class Fn>
nb::object eg_read(nb::handle self, Fn&& fn) {
  PyEpsilonGreedy& s = schedule_self(self);
  SharedBorrow borrow(s.borrow);
  return fn(static_cast<const rl::EpsilonGreedy&>(s.schedule));
}

nb::object eg_start(nb::handle self, Args&) {
  return eg_read(self, [](const auto& g) { return float_object(g.start()); });
}
nb::object eg_end(nb::handle self, Args&) {
  return eg_read(self, [](const auto& g) { return float_object(g.end()); });
}
nb::object eg_decay_steps(nb::handle self, Args&) {
  return eg_read(self, [](const auto& g) { return uint_object(g.decay_steps()); });
}
nb::object eg_step(nb::handle self, Args&) {
  return eg_read(self, [](const auto& g) { return uint_object(g.step()); });
}
nb::object eg_value(nb::handle self, Args&) {
  return eg_read(self, [](const auto& g) { return float_object(g.value()); });
}
// Takes the exclusive borrow, unlike the readers above, because it works on the schedule through
// mutable access. The value handed back is the one advance() itself returns, not a second read.
nb::object eg_advance(nb::handle self, Args&) {
  PyEpsilonGreedy& s = schedule_self(self);
  ExclusiveBorrow borrow(s.borrow);
  return float_object(s.schedule.advance());
}

void init_epsilon_greedy(nb::handle cls) {
  property<eg_start>(cls, "start");
  property<eg_end>(cls, "end");
  property<eg_decay_steps>(cls, "decay_steps");
  property<eg_step>(cls, "step");
  method<eg_value>(cls, "value", "($self)");
  method<eg_advance>(cls, "advance", "($self)");
}

// ---------------------------------------------------------------- epsilon value

// The `epsilon` attribute: a float subclass whose call issues the class's
// deprecation warning and returns the rate, so `agent.epsilon` reads as a
// float and the old `agent.epsilon()` keeps working (and warning).
template <class W>
PyObject* epsilon_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  // A call slot receives the raw argument tuple and a keyword dictionary that may be null, so both
  // are checked by hand. An empty keyword dictionary is accepted.
  if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "epsilon() takes no arguments");
    return nullptr;
  }
  const double rate = PyFloat_AS_DOUBLE(self);
  // A non-zero result means the warning filters turned the warning into an exception. That
  // exception is already set, so null is returned to pass it on.
  if (PyErr_WarnEx(PyExc_DeprecationWarning, W::kDeprecation, 1) != 0) return nullptr;
  // Returns a plain float, not another callable epsilon value, so agent.epsilon()() fails.
  return PyFloat_FromDouble(rate);
}

// The value is immutable: a copy is the value itself. The type cannot be found
// by its name (it lives in no importable module), so pickling stores the rate
// as a plain float.
PyObject* epsilon_reduce(PyObject* self, PyObject*) {
  // Builds the pair (float, (rate,)) that the pickle protocol expects: a rate of 0.25 gives
  // (float, (0.25,)). After loading, the value is therefore an ordinary float and can no longer be
  // called.
  return Py_BuildValue("(O(d))", reinterpret_cast<PyObject*>(&PyFloat_Type), PyFloat_AS_DOUBLE(self));
}
// Serves both __copy__ and __deepcopy__; the second argument is null for the former and the memo
// dictionary for the latter, and is not used. The caller receives a new reference.
PyObject* epsilon_copy(PyObject* self, PyObject*) { return Py_NewRef(self); }

// Created on first use under the interpreter lock alone: creating the type
// may run a collection whose finalizers read an epsilon again (on this or,
// once the lock is passed on, another thread), which a guarded static
// initialisation would wait for for ever. A type created by such a nested
// call wins; the outer one is dropped.
template <class W>
nb::handle epsilon_value_type() {
  // One pointer per wrapper type W, because the call slot is bound to W's own deprecation text. It
  // holds the type's reference for the life of the process.
  static PyObject* type = nullptr;
  if (type) return type;
  // The method table must be static: the type keeps pointers into it after creation.
  static PyMethodDef methods[] = {
      {"__reduce__", &epsilon_reduce, METH_NOARGS, nullptr},
      {"__copy__", &epsilon_copy, METH_NOARGS, nullptr},
      {"__deepcopy__", &epsilon_copy, METH_O, nullptr},
      {nullptr, nullptr, 0, nullptr},
  };
  static PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(&epsilon_call<W>)},
                                {Py_tp_methods, methods},
                                {0, nullptr}};
  // The zero basic size makes the type inherit float's object layout, which is what lets the
  // functions above read self with PyFloat_AS_DOUBLE. Without the base-type flag, Python code
  // cannot subclass it.
  static PyType_Spec spec = {std::is_same_v<W, PyAgent> ? "quenlith.rl.EpsilonRate" : "quenlith.vellix_rl.EpsilonRate",
                             0, 0, Py_TPFLAGS_DEFAULT, slots};
  PyObject* bases = PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyFloat_Type));
  if (!bases) throw_pending();
  PyObject* created = PyType_FromSpecWithBases(&spec, bases);
  Py_DECREF(bases);
  if (!created) throw_pending();
  // Looks at the pointer again, since it may have been filled while the type was being created.
  // Overwriting it would leave two different epsilon types in use for one agent class.
  if (type)
    Py_DECREF(created);
  else
    type = created;
  return type;
}

// Makes the rate object by calling the type with a plain float, so float's own constructor stores
// the number. This can run Python code, so callers should hold no borrow on the agent.
template <class W>
nb::object epsilon_value(float rate) {
  nb::object value = float_object(rate);
  PyObject* out = PyObject_CallOneArg(epsilon_value_type<W>().ptr(), value.ptr());
  if (!out) throw_pending();
  return nb::steal(out);
}

// ---------------------------------------------------------------- conversions

std::vector<uint64_t> index_list(nb::handle value, const char* name) {
  return to_list_of(value, name, [](nb::handle item, const char* n) { return to_u64(item, n); });
}

std::optional<std::vector<bool>> dones_list(nb::handle value) {
  // Absent and None both mean that no flags were given. An empty list is different: it yields a
  // present but empty vector, which goes on to update_batch as an empty span.
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  return to_list_of(value, "dones", [](nb::handle item, const char* n) { return to_bool(item, n); });
}

// ---------------------------------------------------------------- state dictionary

nb::object agent_state_dict(const rl::QnAgent& agent) {
  // The key names are a contract with load_agent_state_dict, which reads back epsilon, table and
  // epsilon_schedule; the dimensions, discount and learning rate are written but not read there.
  nb::dict out = new_dict();
  out["state_dim"] = uint_object(agent.state_dim());
  out["action_dim"] = uint_object(agent.action_dim());
  out["discount"] = float_object(agent.discount());
  out["learning_rate"] = float_object(agent.learning_rate());
  out["epsilon"] = float_object(agent.epsilon());
  out["table"] = float_list(agent.table());
  if (const auto& s = agent.exploration()) {
    nb::dict schedule = new_dict();
    schedule["start"] = float_object(s->start());
    schedule["end"] = float_object(s->end());
    // The decay length is stored as "steps" and the current position as "step". A schedule with
    // decay_steps 100 that stands at 30 gives steps 100 and step 30.
    schedule["steps"] = uint_object(s->decay_steps());
    schedule["step"] = uint_object(s->step());
    out["epsilon_schedule"] = schedule;
  } else {
    // The key is written even without a schedule, because the loader treats None and a missing key
    // differently.
    out["epsilon_schedule"] = nb::none();
  }
  return out;
}

[[noreturn]] void not_a_dict(nb::handle value) {
  throw_type_error("'" + py_type_name(value) + "' object cannot be converted to 'PyDict'");
}

// The value under `key`, or null when absent; a failed look-up counts as absent.
PyObject* lookup(nb::handle dict, const char* key) {
  // The result is a borrowed reference. Callers take their own before converting it, as a
  // conversion can run Python code that removes the entry from the dictionary.
  PyObject* value = PyDict_GetItemString(dict.ptr(), key);
  if (!value && PyErr_Occurred()) PyErr_Clear();
  return value;
}

nb::object schedule_field(nb::handle schedule, const char* key) {
  PyObject* value = lookup(schedule, key);
  if (!value) throw_value_error(std::string("epsilon_schedule requires '") + key + "'");
  return nb::borrow(value);
}

float schedule_f32_field(nb::handle schedule, const char* key) { return to_f32(schedule_field(schedule, key), key); }
uint32_t schedule_u32_field(nb::handle schedule, const char* key) {
  return to_u32(schedule_field(schedule, key), key);
}

// The steps apply one after another (not a transaction): a failure leaves the
// earlier steps applied.
void load_agent_state_dict(rl::QnAgent& agent, nb::handle state) {
  if (!PyDict_Check(state.ptr())) not_a_dict(state);
  // Each key is optional and a missing one skips its step, so {"epsilon": 0.1} touches neither the
  // table nor the schedule.
  if (PyObject* epsilon = lookup(state, "epsilon")) {
    nb::object held = nb::borrow(epsilon);
    agent.set_epsilon(to_f32(held, "epsilon"));
  }
  if (PyObject* table = lookup(state, "table")) {
    nb::object held = nb::borrow(table);
    // The whole list is converted before load_table is called, so an entry that is not a number
    // leaves the table unchanged.
    const std::vector<float> values = to_f32_list(held, "table");
    rl_unwrap(agent.load_table(values));
  }
  if (PyObject* schedule = lookup(state, "epsilon_schedule")) {
    nb::object held = nb::borrow(schedule);
    if (schedule == Py_None) {
      // An explicit None has no schedule to install, so the current rate is written back through
      // set_epsilon instead of calling set_exploration.
      agent.set_epsilon(agent.epsilon());
    } else {
      if (!PyDict_Check(schedule)) not_a_dict(held);
      // All four fields are read and the schedule is completed in a local before the agent sees
      // it. A missing "step", for example, raises without installing a half-restored schedule,
      // though a rate or table loaded above stays.
      const float start = schedule_f32_field(held, "start");
      const float end = schedule_f32_field(held, "end");
      const uint32_t steps = schedule_u32_field(held, "steps");
      const uint32_t step = schedule_u32_field(held, "step");
      rl::EpsilonGreedy restored(start, end, steps);
      restored.restore_step(step);
      agent.set_exploration(restored);
    }
  }
}

// ---------------------------------------------------------------- tabular methods

template <class W>
W& agent_self(nb::handle self) {
  return instance_or_throw<W>(self, W::kTypeName);
}

template <class W>
nb::object t_select_action(nb::handle self, Args& a) {
  const uint64_t state = to_u64(a[0], "state");
  W& w = agent_self<W>(self);
  // Selection takes the exclusive borrow, as select_action is called on the mutable agent. Code
  // that re-enters the same agent during the call meets the borrow.
  ExclusiveBorrow borrow(w.borrow);
  return uint_object(rl_unwrap(w.agent.select_action(state)));
}

template <class W>
nb::object t_select_actions(nb::handle self, Args& a) {
  const std::vector<uint64_t> states = index_list(a[0], "states");
  W& w = agent_self<W>(self);
  ExclusiveBorrow borrow(w.borrow);
  return int_list(rl_unwrap(w.agent.select_actions(states)));
}

template <class W>
nb::object t_update(nb::handle self, Args& a) {
  const uint64_t state = to_u64(a[0], "state");
  const uint64_t action = to_u64(a[1], "action");
  const float reward = to_f32(a[2], "reward");
  const uint64_t next_state = to_u64(a[3], "next_state");
  W& w = agent_self<W>(self);
  ExclusiveBorrow borrow(w.borrow);
  rl_unwrap(w.agent.update(state, action, reward, next_state));
  return nb::none();
}

template <class W>
nb::object t_update_batch(nb::handle self, Args& a) {
  const std::vector<uint64_t> states = index_list(a[0], "states");
  const std::vector<uint64_t> actions = index_list(a[1], "actions");
  const std::vector<float> rewards = to_f32_list(a[2], "rewards");
  const std::vector<uint64_t> next_states = index_list(a[3], "next_states");
  // Converted with the other arguments, ahead of the borrow. The lists' lengths are not compared
  // here; update_batch receives them as they are and its error result is raised by rl_unwrap.
  const std::optional<std::vector<bool>> dones = dones_list(a[4]);
  // vector<bool> is packed: copy into plain bools for the span.
  std::unique_ptr<bool[]> flags;
  // The span does not own its data, so flags is declared outside the block below and lives until
  // update_batch has returned. With dones=[False, True] the span covers two bools; with no dones
  // the optional stays empty.
  std::optional<std::span<const bool>> done_span;
  if (dones) {
    flags.reset(new bool[dones->size()]);
    for (size_t i = 0; i < dones->size(); ++i) flags[i] = (*dones)[i];
    done_span = std::span<const bool>(flags.get(), dones->size());
  }
  W& w = agent_self<W>(self);
  ExclusiveBorrow borrow(w.borrow);
  rl_unwrap(w.agent.update_batch(states, actions, rewards, next_states, done_span));
  return nb::none();
}

template <class W>
nb::object t_epsilon(nb::handle self, Args&) {
  W& w = agent_self<W>(self);
  float rate;
  {
    // The inner scope ends the borrow before epsilon_value runs, since making the Python object
    // may run code that uses this agent again.
    SharedBorrow borrow(w.borrow);
    rate = w.agent.epsilon();
  }
  return epsilon_value<W>(rate);
}

template <class W>
nb::object t_set_epsilon(nb::handle self, Args& a) {
  const float value = to_f32(a[0], "epsilon");
  W& w = agent_self<W>(self);
  ExclusiveBorrow borrow(w.borrow);
  w.agent.set_epsilon(value);
  return nb::none();
}

template <class W>
nb::object t_set_exploration(nb::handle self, Args& a) {
  // A by-value copy taken before the agent is borrowed: advancing the Python schedule object later
  // does not move the agent's schedule.
  const rl::EpsilonGreedy schedule = schedule_argument(a[0], "schedule");
  W& w = agent_self<W>(self);
  ExclusiveBorrow borrow(w.borrow);
  w.agent.set_exploration(schedule);
  return nb::none();
}

template <class W>
nb::object t_state_dict(nb::handle self, Args&) {
  W& w = agent_self<W>(self);
  SharedBorrow borrow(w.borrow);
  return agent_state_dict(w.agent);
}

template <class W>
nb::object t_load_state_dict(nb::handle self, Args& a) {
  W& w = agent_self<W>(self);
  // Here the borrow comes before the conversions, because loading mixes reading the dictionary
  // with changing the agent. It covers the whole sequence of steps, and Python code run by a
  // conversion finds the agent borrowed.
  ExclusiveBorrow borrow(w.borrow);
  load_agent_state_dict(w.agent, a[0]);
  return nb::none();
}

// ---------------------------------------------------------------- qnAgent

nb::object qn_init(nb::handle self, Args& a) {
  const uint64_t state_dim = to_u64(a[0], "state_dim");
  const uint64_t action_dim = to_u64(a[1], "action_dim");
  const float discount = to_f32(a[2], "discount");
  const float learning_rate = to_f32(a[3], "learning_rate");
  // Creation is unwrapped while the arguments are evaluated, so a rejected configuration throws
  // before self is constructed.
  construct_in_place<PyQnAgent>(self, rl_unwrap(rl::QnAgent::create(state_dim, action_dim, discount, learning_rate)));
  return nb::none();
}

}  // namespace

void throw_rl_error(const rl::RlError& error) {
  // Tensor errors leave through throw_tensor_error, which keeps their own exception mapping; the
  // ValueError below is for the other kinds.
  if (error.kind() == rl::RlError::Kind::Tensor) throw_tensor_error(error.tensor_error());
  throw_value_error(error.message());
}

template <class W>
void add_tabular_methods(nb::handle cls) {
  method<t_select_action<W>>(cls, "select_action", "($self, state)");
  method<t_select_actions<W>>(cls, "select_actions", "($self, states)");
  method<t_update<W>>(cls, "update", "($self, state, action, reward, next_state)");
  method<t_update_batch<W>>(cls, "update_batch", "($self, states, actions, rewards, next_states, dones=None)");
  property<t_epsilon<W>>(cls, "epsilon");
  method<t_set_epsilon<W>>(cls, "set_epsilon", "($self, epsilon)");
  method<t_set_exploration<W>>(cls, "set_exploration", "($self, schedule)");
  method<t_state_dict<W>>(cls, "state_dict", "($self)");
  method<t_load_state_dict<W>>(cls, "load_state_dict", "($self, state)");
}
// The template body lives in this source while shared.h only declares it, so the version for
// PyAgent must be instantiated here for other sources to link. The one for PyQnAgent comes from
// its use in qn_agent_class.
template void add_tabular_methods<PyAgent>(nb::handle cls);

rl::EpsilonGreedy schedule_argument(nb::handle value, const char* name) {
  // Makes sure the class exists before the value is tested against it.
  epsilon_greedy_class();
  PyEpsilonGreedy* s = instance_of<PyEpsilonGreedy>(value);
  if (!s) throw_argument_error(name, "'" + py_type_name(value) + "' object cannot be converted to 'EpsilonGreedy'");
  SharedBorrow borrow(s->borrow);
  // The copy is made before the borrow is released at the end of the function.
  return s->schedule;
}

nb::object new_epsilon_greedy(const rl::EpsilonGreedy& schedule) {
  epsilon_greedy_class();
  return make_instance<PyEpsilonGreedy>(schedule);
}

nb::handle epsilon_greedy_class() {
  return class_once<PyEpsilonGreedy>(kEpsilonGreedySpec, init_epsilon_greedy, init_slot<eg_init>(kEpsilonGreedySpec.text_signature));
}

nb::handle qn_agent_class() {
  return class_once<PyQnAgent>(kQnAgentSpec, add_tabular_methods<PyQnAgent>, init_slot<qn_init>(kQnAgentSpec.text_signature));
}

}  // namespace qn::py::rl_area
