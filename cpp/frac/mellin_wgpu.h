// GPU evaluation of a complex power series at a batch of points, on a process-wide
// GPU context of its own (independent of the dense tensor backend).
//
// The context build is attempted once per process, by the first call that passes the
// two emptiness checks; its outcome (context or error) is kept for the rest of the
// process. One lock serialises every GPU evaluation from upload to read-back.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "frac/complex.h"
#include "frac/error.h"

namespace qn::frac::mellin_wgpu {

// P(zs[i]) = sum_k coeffs[k] * zs[i]^k for every point, in order; blocks until the
// results are read back. No finiteness checks. Inputs beyond the default device
// limits, and series longer than a software adapter can walk in one invocation,
// fail so that the caller evaluates them on the processor.
std::expected<std::vector<Complex>, MellinGpuError> evaluate_series(std::span<const Complex> coeffs,
                                                                    std::span<const Complex> zs);

namespace testing {
// Makes the next `count` evaluations that pass the emptiness checks fail with MapFailed
// without touching the GPU, so that tests can drive the processor fallback on a machine
// with a working device. Returns the previous pending count.
int fail_next_evaluations(int count);
}  // namespace testing

}  // namespace qn::frac::mellin_wgpu
