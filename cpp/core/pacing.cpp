/*
 * Splits a step total into chunks whose sizes follow a recurrence: each term is the sum of the
 * previous `order` terms. nacci_pacing slides a window over the terms, nacci_chunks drops the
 * ideal sizes, and the other functions supply seeds. The chunks add up to the total, so the last
 * may fall short of its ideal; a total of 0 gives none.
 */
#include "core/pacing.h"

#include <algorithm>
#include <deque>

#include "util/panic.h"

namespace qn::core {

std::vector<std::pair<uint64_t, uint64_t>> nacci_pacing(uint64_t order, std::span<const uint64_t> seeds,
                                                        uint64_t total) {
  if (order == 0) panic("order must be >= 1");
  std::deque<uint64_t> window;
  if (seeds.size() >= order) {
    // Extra seeds are ignored: just the last `order` count.
    window.assign(seeds.end() - static_cast<std::ptrdiff_t>(order), seeds.end());
  } else {
    // Missing seeds become leading ones: order 3 with seed 2 starts as 1, 1, 2.
    window.assign(order - seeds.size(), 1);
    window.insert(window.end(), seeds.begin(), seeds.end());
  }
  std::vector<std::pair<uint64_t, uint64_t>> out;
  uint64_t remaining = total;
  while (remaining > 0) {
    uint64_t ideal = 0;
    for (uint64_t v : window) ideal += v;  // wrapping
    // A zero chunk would leave `remaining` unchanged and the loop endless.
    if (ideal == 0) ideal = 1;
    const uint64_t chunk = std::min(remaining, ideal);
    out.emplace_back(chunk, ideal);
    window.pop_front();
    window.push_back(ideal);
    remaining -= chunk;
  }
  return out;
}

std::vector<uint64_t> nacci_chunks(uint64_t order, std::span<const uint64_t> seeds, uint64_t total) {
  std::vector<uint64_t> chunks;
  for (const auto& [chunk, ideal] : nacci_pacing(order, seeds, total)) chunks.push_back(chunk);
  return chunks;
}

std::vector<uint64_t> pack_nacci_chunks(uint64_t order, uint64_t total_steps) {
  if (order == 0) panic("order must be >= 1");
  std::vector<uint64_t> seeds(order - 1, 1);
  seeds.push_back(2);
  return nacci_chunks(order, seeds, total_steps);
}

// The seeds are not emitted: a total of 12 gives 2, 3, 5, 2.
std::vector<uint64_t> fibonacci_pacing(uint64_t total_steps) {
  const uint64_t seeds[] = {1, 1};
  return nacci_chunks(2, seeds, total_steps);
}

std::vector<uint64_t> pack_tribonacci_chunks(uint64_t total_steps) {
  const uint64_t seeds[] = {1, 1, 2};
  return nacci_chunks(3, seeds, total_steps);
}

std::vector<uint64_t> pack_tetranacci_chunks(uint64_t total_steps) {
  const uint64_t seeds[] = {1, 1, 2, 4};
  return nacci_chunks(4, seeds, total_steps);
}

}  // namespace qn::core
