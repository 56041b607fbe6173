// The registry of the nn module classes and the one dispatch through which a
// Python module argument reaches its layer.
//
// Each module class registers, under its class name, its class object and a
// function that reaches the layer of one of its objects; the frame's
// register_class does so for every layer class. The dispatch tests the classes
// it accepts in its fixed order through the registry, so a class joins as soon
// as it is registered.
#pragma once

#include <Python.h>

#include <functional>
#include <string_view>

#include <nanobind/nanobind.h>

#include "python/frame/borrow.h"

namespace qn::nn {
class Module;
}

namespace qn::py {

namespace nb = nanobind;

enum class ModuleBorrow { Shared, Exclusive };

// The operation run on the layer; it raises Python errors as C++ exceptions
// (through unwrap for a TensorError).
using ModuleOp = std::function<void(nn::Module&)>;

// Checks the owner thread of `obj` (an instance of the class), borrows it as
// `kind` says for the operation, reaches the layer (the moved ValueError for an
// emptied object) and runs `op` on it.
using ReachModule = void (*)(nb::handle obj, ModuleBorrow kind, const ModuleOp& op);

// Records (or replaces) the class named `name`.
void register_module_class(const char* name, PyTypeObject* type, ReachModule reach);

// The borrow of a module object taken by the dispatch: a conflict raises the
// panic exception "Already borrowed" / "Already mutably borrowed" (a module is
// an argument, not the receiver of the call).
class ArgumentBorrow {
 public:
  ArgumentBorrow(BorrowFlag& flag, ModuleBorrow kind);
  ~ArgumentBorrow();
  ArgumentBorrow(const ArgumentBorrow&) = delete;
  ArgumentBorrow& operator=(const ArgumentBorrow&) = delete;

 private:
  BorrowFlag& flag_;
  ModuleBorrow kind_;
};

// Runs `op` on the layer of `obj`: the first accepted class `obj` is an
// instance of decides; TypeError "module must be a quenlith.nn module
// (supported: ...)" listing the 26 accepted classes when none is.
void dispatch_nn_module(nb::handle obj, ModuleBorrow kind, const ModuleOp& op);

}  // namespace qn::py
