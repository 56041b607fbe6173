// AgentConfig and Replay (immutable setting records) and the Agent facade,
// which accepts the algorithm "dqn" and then behaves like qnAgent on an inner
// tabular agent. The stored config never changes after construction.
#include <Python.h>

#include <string>

#include "python/frame/convert.h"
#include "python/kits/rl/shared.h"

namespace qn::py::rl_area {

namespace {

// The defaults in this text are for display: `replay_init` leaves a field alone when its argument
// is not given, so they have to match the initial values in ReplayRecord.
const ClassSpec kReplaySpec{"Replay", "quenlith.rl", "(capacity, batch_size, prioritized=False, alpha=0.6, beta0=0.4)"};
const ClassSpec kConfigSpec{"AgentConfig", "quenlith.rl",
                            "(algo, state_dim, action_dim, gamma, lr, exploration=None, optimizer=\"adam\", "
                            "clip_grad=None, replay=None, target_sync=None, n_step=None, seed=None)"};
const ClassSpec kAgentSpec{"Agent", "quenlith.rl", "(config)"};
constexpr const char* kReplayType = "quenlith::vellix_rl::PyReplay";
constexpr const char* kConfigType = "quenlith::vellix_rl::PyAgentConfig";

nb::object py_str(const std::string& s) { return nb::str(s.data(), s.size()); }
// Maps an unset optional to None and passes a set one to `fn`. Presence is what counts, so a seed
// of 0 reads back as 0, not None.
template <class T, class Fn>
nb::object optional_of(const std::optional<T>& v, Fn&& fn) {
  return v ? fn(*v) : nb::none();
}

// ---------------------------------------------------------------- Replay

nb::object replay_init(nb::handle self, Args& a) {
  // All arguments are converted before any range check, so a wrong type in a later argument is
  // reported ahead of a zero capacity.
  ReplayRecord r;
  r.capacity = to_u64(a[0], "capacity");
  r.batch_size = to_u64(a[1], "batch_size");
  if (a.given(2)) r.prioritized = to_bool(a[2], "prioritized");
  if (a.given(3)) r.alpha = to_f32(a[3], "alpha");
  if (a.given(4)) r.beta0 = to_f32(a[4], "beta0");
  if (r.capacity == 0) throw_value_error("replay capacity must be positive");
  if (r.batch_size == 0) throw_value_error("replay batch_size must be positive");
  construct_in_place<PyReplay>(self, r);
  return nb::none();
}

const ReplayRecord& replay_of(nb::handle self) { return instance_or_throw<PyReplay>(self, kReplayType).record; }

nb::object replay_capacity(nb::handle self, Args&) { return uint_object(replay_of(self).capacity); }
nb::object replay_batch_size(nb::handle self, Args&) { return uint_object(replay_of(self).batch_size); }
nb::object replay_prioritized(nb::handle self, Args&) { return nb::bool_(replay_of(self).prioritized); }
nb::object replay_alpha(nb::handle self, Args&) { return float_object(replay_of(self).alpha); }
nb::object replay_beta0(nb::handle self, Args&) { return float_object(replay_of(self).beta0); }

void init_replay(nb::handle cls) {
  property<replay_capacity>(cls, "capacity");
  property<replay_batch_size>(cls, "batch_size");
  property<replay_prioritized>(cls, "prioritized");
  property<replay_alpha>(cls, "alpha");
  property<replay_beta0>(cls, "beta0");
}

// Builds a new Replay from the stored record, after making sure its class exists. Reading
// `config.replay` twice therefore gives two distinct objects with equal settings.
nb::object new_replay(const ReplayRecord& r) {
  replay_class();
  return make_instance<PyReplay>(r);
}

// ---------------------------------------------------------------- AgentConfig

enum ConfigArg : size_t { kAlgo, kStateDim, kActionDim, kGamma, kLr, kExploration, kOptimizer, kClipGrad, kReplay,
                          kTargetSync, kNStep, kSeed };

// Arguments are read by ConfigArg position, so the enum order must follow the parameter list in
// `kConfigSpec`. The algorithm name is stored as given; its value is checked when an Agent is
// created.
nb::object config_init(nb::handle self, Args& a) {
  AgentConfigRecord c;
  c.algo = to_string(a[kAlgo], "algo");
  c.state_dim = to_u64(a[kStateDim], "state_dim");
  c.action_dim = to_u64(a[kActionDim], "action_dim");
  c.gamma = to_f32(a[kGamma], "gamma");
  c.lr = to_f32(a[kLr], "lr");
  // `present` guards the arguments whose default is None, while `given` guards `optimizer`, whose
  // default is a string held by the record.
  if (a.present(kExploration)) c.exploration = schedule_argument(a[kExploration], "exploration");
  if (a.given(kOptimizer)) c.optimizer = to_string(a[kOptimizer], "optimizer");
  c.clip_grad = opt_f32(a, kClipGrad);
  if (a.present(kReplay)) {
    // Creates the Replay class if needed, so that the instance check below has a type to compare
    // against.
    replay_class();
    PyReplay* r = instance_of<PyReplay>(a[kReplay]);
    if (!r) throw_argument_error("replay", "'" + py_type_name(a[kReplay]) + "' object cannot be converted to 'Replay'");
    // The settings are copied, so the config does not depend on the lifetime of the Replay object
    // passed in.
    c.replay = r->record;
  }
  c.target_sync = opt_u64(a, kTargetSync);
  c.n_step = opt_u64(a, kNStep);
  c.seed = opt_u64(a, kSeed);
  // The negated form also rejects NaN, because both comparisons are then false. The ends are
  // allowed: 0.0 and 1.0 pass, 1.01 raises ValueError.
  if (!(c.gamma >= 0.0f && c.gamma <= 1.0f)) throw_value_error("gamma must lie within [0, 1]");
  if (c.lr <= 0.0f) throw_value_error("learning rate must be positive");
  construct_in_place<PyAgentConfig>(self, std::move(c));
  return nb::none();
}

// Hands out a reference without a borrow, which works because the record is not modified once
// `config_init` has built it.
const AgentConfigRecord& config_of(nb::handle self) { return instance_or_throw<PyAgentConfig>(self, kConfigType).record; }

nb::object cfg_algo(nb::handle self, Args&) { return py_str(config_of(self).algo); }
nb::object cfg_state_dim(nb::handle self, Args&) { return uint_object(config_of(self).state_dim); }
nb::object cfg_action_dim(nb::handle self, Args&) { return uint_object(config_of(self).action_dim); }
nb::object cfg_gamma(nb::handle self, Args&) { return float_object(config_of(self).gamma); }
nb::object cfg_lr(nb::handle self, Args&) { return float_object(config_of(self).lr); }
nb::object cfg_optimizer(nb::handle self, Args&) { return py_str(config_of(self).optimizer); }
nb::object cfg_clip_grad(nb::handle self, Args&) { return optional_of(config_of(self).clip_grad, [](float v) { return float_object(v); }); }
nb::object cfg_target_sync(nb::handle self, Args&) { return optional_of(config_of(self).target_sync, uint_object); }
nb::object cfg_n_step(nb::handle self, Args&) { return optional_of(config_of(self).n_step, uint_object); }
nb::object cfg_seed(nb::handle self, Args&) { return optional_of(config_of(self).seed, uint_object); }
nb::object cfg_replay(nb::handle self, Args&) { return optional_of(config_of(self).replay, new_replay); }
// Like `replay`, this makes a Python object on each read, here from the stored schedule, or gives
// None when no schedule was set.
nb::object cfg_exploration(nb::handle self, Args&) {
  return optional_of(config_of(self).exploration, new_epsilon_greedy);
}

void init_config(nb::handle cls) {
  property<cfg_algo>(cls, "algo");
  property<cfg_state_dim>(cls, "state_dim");
  property<cfg_action_dim>(cls, "action_dim");
  property<cfg_gamma>(cls, "gamma");
  property<cfg_lr>(cls, "lr");
  property<cfg_optimizer>(cls, "optimizer");
  property<cfg_clip_grad>(cls, "clip_grad");
  property<cfg_target_sync>(cls, "target_sync");
  property<cfg_n_step>(cls, "n_step");
  property<cfg_seed>(cls, "seed");
  property<cfg_replay>(cls, "replay");
  property<cfg_exploration>(cls, "exploration");
}

// ---------------------------------------------------------------- Agent

nb::object agent_init(nb::handle self, Args& a) {
  // The config class must exist before the instance check on the argument.
  agent_config_class();
  PyAgentConfig* cfg = instance_of<PyAgentConfig>(a[0]);
  if (!cfg) throw_argument_error("config", "'" + py_type_name(a[0]) + "' object cannot be converted to 'AgentConfig'");
  // Works on a copy, so the record can later be moved into the Agent while the caller's
  // AgentConfig stays intact.
  AgentConfigRecord c = cfg->record;
  if (c.algo != "dqn") throw_value_error("unsupported algorithm '" + c.algo + "' (expected 'dqn')");
  // The inner agent is built from the two dimensions, gamma and the learning rate. A failure here
  // throws before `self` is constructed.
  rl::QnAgent agent = rl_unwrap(rl::QnAgent::create(c.state_dim, c.action_dim, c.gamma, c.lr));
  // Without a schedule in the config, the agent keeps the exploration that `create` gave it.
  if (c.exploration) agent.set_exploration(*c.exploration);
  // The whole record is stored along with the agent, so `config` can report every setting,
  // including those not passed to the agent above.
  construct_in_place<PyAgent>(self, std::move(c), std::move(agent));
  return nb::none();
}

PyAgent& agent_self(nb::handle self) { return instance_or_throw<PyAgent>(self, PyAgent::kTypeName); }

nb::object agent_algo(nb::handle self, Args&) {
  PyAgent& w = agent_self(self);
  // Even this read takes a shared borrow, because the wrapper also holds the agent, which its
  // methods may change.
  SharedBorrow borrow(w.borrow);
  return py_str(w.config.algo);
}

nb::object agent_config(nb::handle self, Args&) {
  PyAgent& w = agent_self(self);
  // The record is copied in an inner scope so the borrow ends before any Python object is created.
  // Allocating one can trigger garbage collection and run other Python code, which could then use
  // this agent. The caller receives an independent AgentConfig.
  AgentConfigRecord copy;
  {
    SharedBorrow borrow(w.borrow);
    copy = w.config;
  }
  agent_config_class();
  return make_instance<PyAgentConfig>(std::move(copy));
}

void init_agent(nb::handle cls) {
  property<agent_algo>(cls, "algo");
  property<agent_config>(cls, "config");
  // Installs the shared tabular methods for PyAgent, so only `algo` and `config` are defined here.
  add_tabular_methods<PyAgent>(cls);
}

}  // namespace

// Safe to call repeatedly: `class_once` creates the class on the first call and later calls return
// the same one. Functions above rely on this when they call an accessor and drop its result.
nb::handle replay_class() {
  return class_once<PyReplay>(kReplaySpec, init_replay, init_slot<replay_init>(kReplaySpec.text_signature));
}

nb::handle agent_config_class() {
  return class_once<PyAgentConfig>(kConfigSpec, init_config, init_slot<config_init>(kConfigSpec.text_signature));
}

nb::handle agent_class() {
  return class_once<PyAgent>(kAgentSpec, init_agent, init_slot<agent_init>(kAgentSpec.text_signature));
}

}  // namespace qn::py::rl_area
