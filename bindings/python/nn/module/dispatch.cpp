// The registry of nn module classes and dispatch_nn_module.
#include "python/nn/module/dispatch.h"

#include <mutex>
#include <string>
#include <vector>

#include "python/frame/errors.h"
#include "util/panic.h"

namespace qn::py {

namespace {

// One registry entry. The name is the key that both registration and dispatch look up, the type
// decides whether an object matches, and reach is what runs on a match.
struct ModuleClass {
  std::string name;
  PyTypeObject* type;
  ReachModule reach;
};

// Filled while the module is imported; read under the interpreter lock.
std::vector<ModuleClass>& registry() {
  // Built on the first call, so a registration can never reach the vector before it exists.
  static std::vector<ModuleClass> classes;
  return classes;
}

// The accepted classes in the order they are tested and listed.
constexpr const char* kAccepted[] = {
    "Linear", "LoraLinear", "Embedding", "FeatureReorder2d", "VellixRnn", "WaveGate", "WaveRnn", "ZSpaceMixer",
    "ZSpaceProjector", "ZSpaceSoftmax", "ZSpaceCoherenceScan", "ZSpaceCoherenceWaveBlock", "Sequential",
    "Identity", "Relu", "Gelu", "NonLiner", "Scaler", "LayerNorm", "ZSpaceLayerNorm", "BatchNorm1d",
    "ZSpaceBatchNorm1d", "Dropout", "ZConv", "ZConv6DA", "ZRelativityModule",
};
// Adding or removing a name stops the build until this count is changed too; the header's comment
// quotes the same number.
static_assert(std::size(kAccepted) == 26);

// The result points into the vector, so a later registration that grows it can leave the pointer
// dangling. Use it before registering anything else.
const ModuleClass* find(std::string_view name) {
  for (const ModuleClass& c : registry())
    if (c.name == name) return &c;
  return nullptr;
}

[[noreturn]] void throw_not_a_module() {
  std::string text = "module must be a quenlith.nn module (supported: ";
  for (size_t i = 0; i < std::size(kAccepted); ++i) {
    if (i > 0) text += ", ";
    text += kAccepted[i];
  }
  throw_type_error(text + ")");
}

}  // namespace

void register_module_class(const char* name, PyTypeObject* type, ReachModule reach) {
  for (ModuleClass& c : registry()) {
    if (c.name == name) {
      c.type = type;
      c.reach = reach;
      return;
    }
  }
  registry().push_back({name, type, reach});
}

ArgumentBorrow::ArgumentBorrow(BorrowFlag& flag, ModuleBorrow kind) : flag_(flag), kind_(kind) {
  if (kind == ModuleBorrow::Exclusive) {
    if (!flag.try_exclusive()) qn::panic("Already borrowed");
  } else if (!flag.try_shared()) {
    qn::panic("Already mutably borrowed");
  }
}

ArgumentBorrow::~ArgumentBorrow() {
  if (kind_ == ModuleBorrow::Exclusive) flag_.release_exclusive();
  else flag_.release_shared();
}

void dispatch_nn_module(nb::handle obj, ModuleBorrow kind, const ModuleOp& op) {
  for (const char* name : kAccepted) {
    const ModuleClass* c = find(name);
    // A name that is not registered yet is skipped, not reported. Instances of subclasses pass the
    // type check as well, so where accepted classes are related the order of kAccepted decides.
    if (!c || !c->type || !PyObject_TypeCheck(obj.ptr(), c->type)) continue;
    c->reach(obj, kind, op);
    return;
  }
  throw_not_a_module();
}

}  // namespace qn::py
