// The shared data-parallel pool (oneTBB). Its thread count comes from
// QUENLITH_NUM_THREADS, read once when the pool is first needed (after the
// deterministic-execution settings, which may set that variable to "1").
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstddef>

namespace qn::tensor {

// Current number of threads the pool may use (at least 1). Creates the
// process-wide limit from QUENLITH_NUM_THREADS on first use.
std::size_t pool_thread_count();

}  // namespace qn::tensor
