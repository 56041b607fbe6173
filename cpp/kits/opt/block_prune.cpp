/*
 * Zeroes whole blocks of a weight array in place, choosing them by their sum of squares. All
 * blocks are scored first, then the lowest-scoring share is marked, then blocks under the minimum
 * norm are marked too. A last pass clears the marked blocks and gathers the report. Bad settings
 * are refused before a weight is touched.
 */
#include "kits/opt/block_prune.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "util/fmt_float.h"

namespace qn::opt {

namespace {

struct BlockScore {
  std::size_t start;
  std::size_t len;
  // Sum of squares, not its root.
  float score;
};

// Sort key that orders floats by IEEE 754 totalOrder (-NaN < -inf < ... < -0
// < +0 < ... < +inf < +NaN).
std::int32_t total_order_key(float v) {
  const auto bits = std::bit_cast<std::int32_t>(v);
  // For a negative float the mask flips all bits but the sign, so larger magnitudes sort lower; a
  // positive one is unchanged. -0 maps to -1 and +0 to 0.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace

std::string PruningError::message() const {
  if (kind_ == Kind::ZeroBlockSize) return "block size must be greater than zero";
  return "invalid sparsity target " + qn::util::format_f32_shortest(target_) +
         " (expected 0.0..=1.0)";
}

namespace detail {

// Two running sums cover the largest multiple of 4 and the tail is added to their total: 7 weights
// split into 4 and 3. Another split would round differently and could change which blocks fall at
// the cut.
float block_score(std::span<const float> block) {
  const std::size_t prefix = block.size() / 4 * 4;
  float even = 0.0f;
  float odd = 0.0f;
  for (std::size_t i = 0; i < prefix; i += 2) {
    even = std::fma(block[i], block[i], even);
    odd = std::fma(block[i + 1], block[i + 1], odd);
  }
  float total = even + odd;
  for (std::size_t i = prefix; i < block.size(); ++i) total = std::fma(block[i], block[i], total);
  return total;
}

}  // namespace detail

std::expected<StructuredPruningReport, PruningError> block_structured_prune(
    std::span<float> weights, const StructuredPruningConfig& config) {
  if (config.block_size == 0) return std::unexpected(PruningError::zero_block_size());
  const float target = config.target_sparsity;
  // The negated form also refuses a NaN target.
  if (!(target >= 0.0f && target <= 1.0f)) {
    return std::unexpected(PruningError::invalid_sparsity_target(target));
  }
  StructuredPruningReport report;
  report.target_sparsity = target;
  report.block_size = config.block_size;
  // Returning here keeps the block count below from being 0 when it becomes a divisor.
  if (weights.empty()) return report;

  const std::size_t n = weights.size();
  const std::size_t bs = config.block_size;
  // Rounds up without computing n + bs - 1, which could wrap for a huge block size. 10 weights in
  // blocks of 4 give 3 blocks, the last of length 2.
  const std::size_t blocks = n / bs + (n % bs != 0 ? 1 : 0);
  std::vector<BlockScore> scores;
  scores.reserve(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t start = b * bs;
    const std::size_t len = std::min(bs, n - start);
    scores.push_back({start, len, detail::block_score(weights.subspan(start, len))});
  }

  // k = floor(G * target) in single precision; target <= 1 keeps it <= G. A
  // target of 1 prunes every block whatever G is: beyond 2^24 blocks G itself
  // rounds in f32 (2^24 + 1 becomes 2^24), which would leave blocks standing.
  const float k_f = std::floor(static_cast<float>(blocks) * target);
  const std::size_t k = target >= 1.0f ? blocks : k_f > 0.0f ? static_cast<std::size_t>(k_f) : 0;
  // Squared to match the scores, which are never rooted.
  const float threshold = config.min_l2_keep * config.min_l2_keep;

  std::vector<bool> prune(blocks, false);
  if (k >= blocks) {
    prune.assign(blocks, true);
  } else {
    if (k > 0) {
      // The k lowest scores; equal scores at the cut go by block index.
      std::vector<std::size_t> order(blocks);
      for (std::size_t b = 0; b < blocks; ++b) order[b] = b;
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return total_order_key(scores[a].score) < total_order_key(scores[b].score);
      });
      for (std::size_t i = 0; i < k; ++i) prune[order[i]] = true;
    }
    // This pass adds to the k blocks already marked, so the achieved sparsity can exceed the
    // target. The comparison is strict, so a minimum of 0 marks nothing more.
    for (std::size_t b = 0; b < blocks; ++b) {
      if (scores[b].score < threshold) prune[b] = true;
    }
  }

  float energy = 0.0f;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (!prune[b]) continue;
    std::fill_n(weights.begin() + static_cast<std::ptrdiff_t>(scores[b].start), scores[b].len, 0.0f);
    ++report.pruned_blocks;
    // Uses the score taken before the block was cleared. Removing blocks of norm 3 and 4 sums to
    // 25, an error of 5.
    energy += scores[b].score;
  }
  report.kept_blocks = blocks - report.pruned_blocks;
  // Counts blocks, not weights, so a short last block weighs as much as a full one.
  report.achieved_sparsity =
      static_cast<float>(report.pruned_blocks) / static_cast<float>(blocks);
  report.l2_error = std::sqrt(energy);
  return report;
}

}  // namespace qn::opt
