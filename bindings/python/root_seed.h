// The process-wide plan seed written by set_global_seed and read by the plan
// batch generator when it is given no seed. Shared by both module names.
#pragma once

#include <atomic>
#include <cstdint>

namespace qn::py {

std::atomic<uint64_t>& global_plan_seed();

}  // namespace qn::py
