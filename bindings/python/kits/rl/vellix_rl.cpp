// The vellix_rl submodule (also reachable as rl): the agent classes, the
// DqnAgent alias, its __all__, the top-level attributes and the two
// sys.modules entries.
#include <Python.h>

#include "python/areas.h"
#include "python/frame/errors.h"
#include "python/kits/rl/shared.h"
#include "python/frame/convert.h"

namespace qn::py {

namespace {
// Builds the reinforcement-learning submodule and publishes it under two names. The classes and
// the alias go in first, then __all__, then the names are set on the parent module and the
// submodule is entered in sys.modules. Each name in this list must already be on the submodule
// when set_from reads it.
constexpr const char* kRlNames[] = {"Agent", "AgentConfig", "EpsilonGreedy", "Replay",
                                    "qnAgent", "DqnAgent", "PpoAgent", "SacAgent"};
}  // namespace

void register_vellix_rl_module(nb::handle m) {
  using namespace rl_area;
  nb::object sub = new_module("vellix_rl");
  set(sub, "__doc__", nb::str("Quenlith reinforcement learning agents"));
  add(sub, "AgentConfig", agent_config_class());
  add(sub, "Replay", replay_class());
  add(sub, "EpsilonGreedy", epsilon_greedy_class());
  add(sub, "Agent", agent_class());
  add(sub, "qnAgent", qn_agent_class());
  add(sub, "PpoAgent", ppo_agent_class());
  add(sub, "SacAgent", sac_agent_class());
  set(sub, "DqnAgent", qn_agent_class());
  nb::list all = new_list();
  for (const char* name : kRlNames) all.append(nb::str(name));
  set(sub, "__all__", all);

  set(m, "vellix_rl", sub);
  set(m, "rl", sub);
  set_from(m, sub, kRlNames);

  // The module dictionary is a borrowed reference, so it is not released here. The entries let a
  // plain "import rl" find the submodule without searching for a file.
  PyObject* modules = PyImport_GetModuleDict();
  if (PyDict_SetItemString(modules, "vellix_rl", sub.ptr()) != 0) throw_pending();
  if (PyDict_SetItemString(modules, "rl", sub.ptr()) != 0) throw_pending();
}

}  // namespace qn::py
