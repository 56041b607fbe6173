// PpoAgent and SacAgent: linear policy agents over real-valued states. A state
// must have exactly state_dim entries (checked after every argument is
// converted, before the agent is touched). SacAgent objects belong to the
// thread that created them.
#include <Python.h>

#include <string>
#include <vector>

#include "python/frame/convert.h"
#include "python/kits/rl/shared.h"

namespace qn::py::rl_area {

namespace {

const ClassSpec kPpoSpec{"PpoAgent", "quenlith.vellix_rl", "(state_dim, action_dim, learning_rate, clip_range)"};
const ClassSpec kSacSpec{"SacAgent", "quenlith.vellix_rl", "(state_dim, action_dim, temperature)"};
constexpr const char* kPpoType = "quenlith::vellix_rl::PyPpoAgent";
constexpr const char* kSacType = "quenlith::vellix_rl::PySacAgent";

struct PyPpoAgent {
  PyPpoAgent(rl::PpoAgent a, uint64_t s) : agent(std::move(a)), state_dim(s) {}
  rl::PpoAgent agent;
  uint64_t state_dim;
  BorrowFlag borrow;
};

struct SacState {
  SacState(rl::SacAgent a, uint64_t s) : agent(std::move(a)), state_dim(s) {}
  rl::SacAgent agent;
  uint64_t state_dim;
};

// Bound to its creating thread: used elsewhere it raises the panic exception;
// released elsewhere its contents are left unfreed and reported.
struct PySacAgent {
  PySacAgent(rl::SacAgent a, uint64_t s) : state(kSacType, std::move(a), s) {}
  ThreadOwned<SacState> state;
  BorrowFlag borrow;
};


void check_state_length(const std::vector<float>& state, uint64_t state_dim) {
  if (state.size() != state_dim)
    throw_value_error("state length " + std::to_string(state.size()) + " does not match configured dimension " +
                      std::to_string(state_dim));
}

// ---------------------------------------------------------------- PpoAgent

nb::object ppo_init(nb::handle self, Args& a) {
  const uint64_t state_dim = to_u64(a[0], "state_dim");
  const uint64_t action_dim = to_u64(a[1], "action_dim");
  const float learning_rate = to_f32(a[2], "learning_rate");
  const float clip_range = to_f32(a[3], "clip_range");
  construct_in_place<PyPpoAgent>(self, rl_unwrap(rl::PpoAgent::create(state_dim, action_dim, learning_rate, clip_range)),
                                 state_dim);
  return nb::none();
}

PyPpoAgent& ppo_self(nb::handle self) { return instance_or_throw<PyPpoAgent>(self, kPpoType); }

nb::object ppo_score_actions(nb::handle self, Args& a) {
  const std::vector<float> state = to_f32_list(a[0], "state");
  PyPpoAgent& p = ppo_self(self);
  SharedBorrow borrow(p.borrow);
  check_state_length(state, p.state_dim);
  return float_list(p.agent.score_actions(state));
}

nb::object ppo_value(nb::handle self, Args& a) {
  const std::vector<float> state = to_f32_list(a[0], "state");
  PyPpoAgent& p = ppo_self(self);
  SharedBorrow borrow(p.borrow);
  check_state_length(state, p.state_dim);
  return float_object(p.agent.value(state));
}

nb::object ppo_update(nb::handle self, Args& a) {
  const std::vector<float> state = to_f32_list(a[0], "state");
  const uint64_t action = to_u64(a[1], "action");
  const float advantage = to_f32(a[2], "advantage");
  const float old_log_prob = to_f32(a[3], "old_log_prob");
  PyPpoAgent& p = ppo_self(self);
  ExclusiveBorrow borrow(p.borrow);
  check_state_length(state, p.state_dim);
  rl_unwrap(p.agent.update(state, action, advantage, old_log_prob));
  return nb::none();
}

void init_ppo(nb::handle cls) {
  method<ppo_score_actions>(cls, "score_actions", "($self, state)");
  method<ppo_value>(cls, "value", "($self, state)");
  method<ppo_update>(cls, "update", "($self, state, action, advantage, old_log_prob)");
}

// ---------------------------------------------------------------- SacAgent

nb::object sac_init(nb::handle self, Args& a) {
  const uint64_t state_dim = to_u64(a[0], "state_dim");
  const uint64_t action_dim = to_u64(a[1], "action_dim");
  const float temperature = to_f32(a[2], "temperature");
  construct_in_place<PySacAgent>(self, rl_unwrap(rl::SacAgent::create(state_dim, action_dim, temperature)), state_dim);
  return nb::none();
}

PySacAgent& sac_self(nb::handle self) { return instance_or_throw<PySacAgent>(self, kSacType); }

// The thread is checked before the arguments are converted, but the state is
// reached only under the borrow, after them: a conversion runs Python code,
// which may re-initialise the agent.
nb::object sac_sample_action(nb::handle self, Args& a) {
  PySacAgent& w = sac_self(self);
  (void)w.state.get(panic_exception_type());
  const std::vector<float> state = to_f32_list(a[0], "state");
  // Shared access: the generator inside is this object's own, used by one
  // call at a time on the owning thread.
  SharedBorrow borrow(w.borrow);
  SacState& s = w.state.get(panic_exception_type());
  check_state_length(state, s.state_dim);
  return uint_object(s.agent.sample_action(state));
}

nb::object sac_jitter(nb::handle self, Args& a) {
  PySacAgent& w = sac_self(self);
  (void)w.state.get(panic_exception_type());
  const float entropy_target = to_f32(a[0], "entropy_target");
  ExclusiveBorrow borrow(w.borrow);
  rl_unwrap(w.state.get(panic_exception_type()).agent.jitter(entropy_target));
  return nb::none();
}

void init_sac(nb::handle cls) {
  method<sac_sample_action>(cls, "sample_action", "($self, state)");
  method<sac_jitter>(cls, "jitter", "($self, entropy_target)");
}

}  // namespace

nb::handle ppo_agent_class() {
  return class_once<PyPpoAgent>(kPpoSpec, init_ppo, init_slot<ppo_init>(kPpoSpec.text_signature));
}

nb::handle sac_agent_class() {
  return class_once<PySacAgent>(kSacSpec, init_sac, init_slot<sac_init>(kSacSpec.text_signature));
}

}  // namespace qn::py::rl_area
