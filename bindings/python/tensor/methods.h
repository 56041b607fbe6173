// Hooks of the tensor binding area into its other sources: the compute methods,
// the DLPack methods and the module-level tensor functions.
#pragma once

#include <nanobind/nanobind.h>

namespace qn::py {

namespace nb = nanobind;

// from_dlpack, to_dlpack, __dlpack__, __dlpack_device__.
void register_dlpack_methods(nb::handle tensor_class);
// The module functions from_dlpack and to_dlpack, in this order.
void register_dlpack_module_functions(nb::handle m);
// matmul, add, row_softmax, ... on the Tensor class.
void register_tensor_compute_methods(nb::handle tensor_class);
// CpuSimdPackedRhs, from_dlpack, to_dlpack, cpu_simd_prepack_rhs, init_backend,
// describe_wgpu_softmax_variants, in this order.
void register_tensor_module_functions(nb::handle m);

}  // namespace qn::py
