// The ZRelativityModule class of the nn submodule, the read access the
// top-level trainer uses, and the hooks through which the Python
// ZRelativityModel class (theory area) hands its models over.
#pragma once

#include <optional>

#include <nanobind/nanobind.h>

#include "python/frame/borrow.h"

namespace qn::theory {
struct ZRelativityModel;
}
namespace qn::nn {
class ZRelativityModule;
}

namespace qn::py {

namespace nb = nanobind;

// Installed by the area that registers the Python ZRelativityModel class.
// `copy_model` returns a copy (ZRelativityModel::clone_for_module) of the model
// held by `obj` after the object's own borrow and owner-thread checks, or
// nothing when `obj` is not a ZRelativityModel (or subclass) instance.
// `wrap_model` makes a new ZRelativityModel object owning `model`.
struct ZRelativityModelHooks {
  std::optional<theory::ZRelativityModel> (*copy_model)(nb::handle obj) = nullptr;
  nb::object (*wrap_model)(theory::ZRelativityModel model) = nullptr;
};
void set_zrelativity_model_hooks(ZRelativityModelHooks hooks);
// The installed copy hook applied to `obj`: nothing when no hook is installed or
// `obj` is no ZRelativityModel.
std::optional<theory::ZRelativityModel> copy_zrelativity_model(nb::handle obj);

// Adds the ZRelativityModule class to the nn submodule.
void register_zrelativity_module_class(nb::handle nn);

// A shared borrow of a ZRelativityModule object's layer, held while the value lives.
struct ZRelativityModuleRead {
  SharedBorrow borrow;
  const nn::ZRelativityModule& module;
};

// Checks the owner thread and borrows `obj` for reading; another object
// raises TypeError "argument '<name>': '<type>' object cannot be converted to
// 'ZRelativityModule'".
ZRelativityModuleRead read_zrelativity_module(nb::handle obj, const char* name);

}  // namespace qn::py
