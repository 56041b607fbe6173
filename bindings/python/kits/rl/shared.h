// Wrapper records of the reinforcement-learning classes, shared by the
// sources of the vellix_rl area.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kits/rl/error.h"
#include "kits/rl/policy_agents.h"
#include "kits/rl/q_agent.h"
#include "python/frame/borrow.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/frame/thread_bound.h"

namespace qn::py::rl_area {

struct PyEpsilonGreedy {
  explicit PyEpsilonGreedy(rl::EpsilonGreedy s) : schedule(s) {}
  rl::EpsilonGreedy schedule;
  BorrowFlag borrow;
};

struct ReplayRecord {
  uint64_t capacity = 0;
  uint64_t batch_size = 0;
  bool prioritized = false;
  float alpha = 0.6f;
  float beta0 = 0.4f;
};

struct AgentConfigRecord {
  std::string algo;
  uint64_t state_dim = 0;
  uint64_t action_dim = 0;
  float gamma = 0.0f;
  float lr = 0.0f;
  std::optional<rl::EpsilonGreedy> exploration;
  std::string optimizer = "adam";
  std::optional<float> clip_grad;
  std::optional<ReplayRecord> replay;
  std::optional<uint64_t> target_sync;
  std::optional<uint64_t> n_step;
  std::optional<uint64_t> seed;
};

struct PyReplay {
  explicit PyReplay(ReplayRecord r) : record(r) {}
  ReplayRecord record;
};

struct PyAgentConfig {
  explicit PyAgentConfig(AgentConfigRecord r) : record(std::move(r)) {}
  AgentConfigRecord record;
};

// qnAgent (DqnAgent) and the Agent facade share every tabular method.
struct PyQnAgent {
  static constexpr const char* kTypeName = "quenlith::vellix_rl::PyDqnAgent";
  static constexpr const char* kDeprecation = "DqnAgent.epsilon() is deprecated; access the epsilon property instead.";
  explicit PyQnAgent(rl::QnAgent a) : agent(std::move(a)) {}
  rl::QnAgent agent;
  BorrowFlag borrow;
};

struct PyAgent {
  static constexpr const char* kTypeName = "quenlith::vellix_rl::PyAgent";
  static constexpr const char* kDeprecation = "Agent.epsilon() is deprecated; access the epsilon property instead.";
  PyAgent(AgentConfigRecord c, rl::QnAgent a) : config(std::move(c)), agent(std::move(a)) {}
  AgentConfigRecord config;
  rl::QnAgent agent;
  BorrowFlag borrow;
};

// ValueError with the error's text, except a wrapped tensor error, which maps
// like every tensor error.
[[noreturn]] void throw_rl_error(const rl::RlError& error);
template <class T>
T rl_unwrap(rl::RlResult<T>&& r) {
  if (!r) throw_rl_error(r.error());
  return std::move(*r);
}
inline void rl_unwrap(rl::RlStatus&& r) {
  if (!r) throw_rl_error(r.error());
}

// Class objects (created once per process) and their members.
nb::handle epsilon_greedy_class();
nb::handle qn_agent_class();
nb::handle agent_class();
nb::handle ppo_agent_class();
nb::handle sac_agent_class();
nb::handle agent_config_class();
nb::handle replay_class();

// The tabular methods of qnAgent / Agent on an already created class.
template <class W>
void add_tabular_methods(nb::handle cls);

// A copy of the schedule inside an EpsilonGreedy object, or the argument error.
rl::EpsilonGreedy schedule_argument(nb::handle value, const char* name);
nb::object new_epsilon_greedy(const rl::EpsilonGreedy& schedule);

}  // namespace qn::py::rl_area
