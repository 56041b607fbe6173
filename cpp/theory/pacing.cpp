#include "theory/pacing.h"

#include <algorithm>
#include <deque>
#include <new>

#include "util/checked_size.h"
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
  // Drops the whole oldest run and appends it again as the newest terms, as
  // that many single steps do when each appends a term of the run's value.
  void rotate_oldest_run() {
    const auto run = runs_.front();
    runs_.pop_front();
    sum_ -= run.first * run.second;
    push(run.first, run.second);
  }
  const std::pair<uint64_t, uint64_t>& oldest_run() const { return runs_.front(); }
  bool single_run() const { return runs_.size() == 1; }
  // The next chunk's ideal: the sum, 0 read as 1.
  uint64_t ideal() const { return sum_ == 0 ? 1 : sum_; }

 private:
  std::deque<std::pair<uint64_t, uint64_t>> runs_;
  uint64_t sum_ = 0;
};

// The most chunks a result may have: the (chunk, ideal) pairs and the chunk
// list made from them must fit in physical memory together.
uint64_t max_chunks() {
  constexpr uint64_t kPerChunk = sizeof(std::pair<uint64_t, uint64_t>) + sizeof(uint64_t);
  const uint64_t limit = std::vector<std::pair<uint64_t, uint64_t>>().max_size();
  const uint64_t physical = util::physical_memory_bytes();
  return physical == 0 ? limit : std::min(limit, physical / kPerChunk);
}

// The number of chunks that `pace` gives for `total`; std::bad_alloc once it
// passes `limit`. A step whose oldest term equals its ideal leaves the sum,
// and so the ideal, unchanged; such steps are counted a whole run at a time
// (for ever when the window is that one run, as with order 1), so a budget of
// 2^64 steps in chunks of 2 is refused at once instead of after 2^63 steps.
uint64_t chunk_count(Window window, uint64_t total, uint64_t limit) {
  uint64_t count = 0;
  uint64_t remaining = total;
  while (remaining > 0) {
    const uint64_t ideal = window.ideal();
    const auto [oldest, run] = window.oldest_run();
    if (oldest == ideal) {
      const uint64_t needed = remaining / ideal + (remaining % ideal != 0);
      if (window.single_run() || needed <= run) {
        if (needed > limit - count) throw std::bad_alloc();
        return count + needed;
      }
      if (run > limit - count) throw std::bad_alloc();
      count += run;
      remaining -= run * ideal;  // run < needed, so run * ideal < remaining
      window.rotate_oldest_run();
      continue;
    }
    if (count == limit) throw std::bad_alloc();
    ++count;
    window.pop_oldest();
    window.push(ideal, 1);
    remaining -= std::min(remaining, ideal);
  }
  return count;
}

std::vector<std::pair<uint64_t, uint64_t>> pace(Window window, uint64_t total) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  out.reserve(chunk_count(window, total, max_chunks()));
  uint64_t remaining = total;
  while (remaining > 0) {
    const uint64_t ideal = window.ideal();
    const uint64_t chunk = std::min(remaining, ideal);
    out.emplace_back(chunk, ideal);
    window.pop_oldest();
    window.push(ideal, 1);
    remaining -= chunk;
  }
  return out;
}

// The chunks of (chunk, ideal) pairs.
std::vector<uint64_t> chunks_of(const std::vector<std::pair<uint64_t, uint64_t>>& paced) {
  std::vector<uint64_t> chunks;
  chunks.reserve(paced.size());
  for (const auto& [chunk, ideal] : paced) chunks.push_back(chunk);
  return chunks;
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
  return chunks_of(nacci_pacing(order, seeds, total));
}

std::vector<uint64_t> pack_nacci_chunks(uint64_t order, uint64_t total_steps) {
  if (order == 0) panic("order must be >= 1");
  Window window;
  window.push(1, order - 1);
  window.push(2, 1);
  return chunks_of(pace(std::move(window), total_steps));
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
