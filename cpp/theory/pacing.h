// N-bonacci pacing: a step budget cut into chunks that follow an n-bonacci
// sequence continued from a window of seeds.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace qn::theory {

// (chunk, ideal) pairs: each ideal is the (wrapping) sum of the window, 0 read
// as 1; the chunk is the ideal cut to the steps left. The window holds the last
// `order` seeds, padded in front with ones when there are fewer. Order 0 is a
// panic "order must be >= 1".
std::vector<std::pair<uint64_t, uint64_t>> nacci_pacing(uint64_t order, std::span<const uint64_t> seeds,
                                                        uint64_t total);

// The chunks of nacci_pacing only.
std::vector<uint64_t> nacci_chunks(uint64_t order, std::span<const uint64_t> seeds, uint64_t total);

// Order `order` from order - 1 ones followed by 2.
std::vector<uint64_t> pack_nacci_chunks(uint64_t order, uint64_t total_steps);
// Order 2 from (1, 1): 10 gives [2, 3, 5].
std::vector<uint64_t> fibonacci_pacing(uint64_t total_steps);
// Order 3 from (1, 1, 2).
std::vector<uint64_t> pack_tribonacci_chunks(uint64_t total_steps);
// Order 4 from (1, 1, 2, 4).
std::vector<uint64_t> pack_tetranacci_chunks(uint64_t total_steps);

inline constexpr double kGoldenRatio = 1.618033988749895;
inline constexpr double kGoldenAngle = 2.399963229728653;

}  // namespace qn::theory
