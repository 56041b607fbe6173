#include "theory/pacing.h"

#include <algorithm>
#include <deque>

#include "util/panic.h"

namespace qn::theory {

namespace {

// The pacing window as runs of equal terms (oldest first) with a running
// (wrapping) sum, so that a large order costs neither memory nor time per step.
class Window {
 public:
  void push(uint64_t value, uint64_t count) {
    if (count == 0) return;
    if (!runs_.empty() && runs_.back().first == value) runs_.back().second += count;
    else runs_.emplace_back(value, count);
    sum_ += value * count;  // wrapping, like the sum of the terms
  }
  void pop_oldest() {
    auto& front = runs_.front();
    sum_ -= front.first;
    if (--front.second == 0) runs_.pop_front();
  }
  uint64_t sum() const { return sum_; }

 private:
  std::deque<std::pair<uint64_t, uint64_t>> runs_;
  uint64_t sum_ = 0;
};

std::vector<std::pair<uint64_t, uint64_t>> pace(Window window, uint64_t total) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  uint64_t remaining = total;
  while (remaining > 0) {
    uint64_t ideal = window.sum();
    if (ideal == 0) ideal = 1;
    const uint64_t chunk = std::min(remaining, ideal);
    out.emplace_back(chunk, ideal);
    window.pop_oldest();
    window.push(ideal, 1);
    remaining -= chunk;
  }
  return out;
}

}  // namespace

std::vector<std::pair<uint64_t, uint64_t>> nacci_pacing(uint64_t order, std::span<const uint64_t> seeds,
                                                        uint64_t total) {
  if (order == 0) panic("order must be >= 1");
  Window window;
  if (seeds.size() >= order) {
    for (auto it = seeds.end() - static_cast<std::ptrdiff_t>(order); it != seeds.end(); ++it) window.push(*it, 1);
  } else {
    window.push(1, order - seeds.size());
    for (uint64_t s : seeds) window.push(s, 1);
  }
  return pace(std::move(window), total);
}

std::vector<uint64_t> nacci_chunks(uint64_t order, std::span<const uint64_t> seeds, uint64_t total) {
  std::vector<uint64_t> chunks;
  for (const auto& [chunk, ideal] : nacci_pacing(order, seeds, total)) chunks.push_back(chunk);
  return chunks;
}

std::vector<uint64_t> pack_nacci_chunks(uint64_t order, uint64_t total_steps) {
  if (order == 0) panic("order must be >= 1");
  Window window;
  window.push(1, order - 1);
  window.push(2, 1);
  std::vector<uint64_t> chunks;
  for (const auto& [chunk, ideal] : pace(std::move(window), total_steps)) chunks.push_back(chunk);
  return chunks;
}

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

}  // namespace qn::theory
