// Sums kept in 16 lanes. Term i of a sum goes into lane i mod 16, in index
// order, every lane starting from +0; the lanes are then added in a fixed tree
// (lane k and lane k + 8, then k and k + 4, and so on). The bits depend on the
// terms alone, as a chain's do, but the additions do not wait on one another.
// A term of +0 leaves a lane as it is (a lane that starts from +0 is never -0),
// so terms a sum does not have may be written as +0.
#pragma once

#include <cstddef>

namespace qn::tensor {

inline constexpr std::size_t kSumLanes = 16;

// Adds terms[0, m) into the lanes, term j into lane j mod 16: a sum fed in
// blocks whose lengths (all but the last) are multiples of 16 keeps its lanes.
void add_to_lanes(float (&lanes)[kSumLanes], const float* terms, std::size_t m);

// The lanes added in the fixed tree.
float lane_total(const float (&lanes)[kSumLanes]);

}  // namespace qn::tensor
