// DLPack capsule helpers shared by the tensor bindings, the framework bridges
// and other binding areas. All of them hold the interpreter lock and copy no
// values themselves.
#pragma once

#include <string>

#include <nanobind/nanobind.h>

#include "tensor/tensor.h"

namespace qn::py {

namespace nb = nanobind;

// A new capsule named "dltensor" over an exported record of `t`; dropping the
// capsule unconsumed hands the record back.
nb::object tensor_to_dlpack_capsule(const tensor::Tensor& t);

// Imports a capsule, or the capsule returned by `obj.__dlpack__(stream=None)`.
// The capsule is renamed "used_dltensor" and stripped of its destructor before
// the import, so the record is owned by the result (or already handed back).
tensor::Tensor tensor_from_dlpack_object(nb::handle obj);

// type(value).__module__ as text; missing or not text gives "" (the bridges
// tell frameworks apart by it: "torch...", "jax...").
std::string type_module(nb::handle value);

// A PyTorch tensor whose negation is only a flag (t.is_neg(), as the imaginary
// part of a conjugate view is) exports its unnegated bits through DLPack; such a
// tensor is replaced by t.resolve_neg(), a copy holding the values it denotes.
// Any other value (is_neg missing, failing or not True) is returned unchanged.
nb::object resolve_torch_negation(nb::handle t);

// A PyTorch tensor over the same buffer (through torch.utils.dlpack).
nb::object tensor_to_torch(const tensor::Tensor& t);

}  // namespace qn::py
