// The execution context of the benchmarks that time the CPU layers.
#pragma once

#include "nn/module/execution.h"
#include "runtime/backend.h"

namespace qn::bench {

// Enters a CPU context with the tensor, matmul and pre-packed matmul paths
// on; the guard puts the previous context back.
[[nodiscard]] inline nn::ExecutionContextGuard enter_cpu_context() {
  nn::ExecutionContext cpu = nn::ExecutionContext::for_device(runtime::DeviceCaps::for_backend(runtime::BackendKind::Cpu));
  cpu.tensor_util = 1;
  cpu.matmul = 1;
  cpu.prepacked_matmul = 1;
  return nn::ExecutionContext::enter(cpu);
}

}  // namespace qn::bench
