// Structured block pruning of a flat f32 weight list: the list is cut into
// fixed-size blocks, each scored by its energy (sum of squares), and whole
// blocks are zeroed in place. No shared state; safe to call from any thread on
// distinct lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace qn::opt {

struct StructuredPruningConfig {
  std::uint64_t block_size = 32;
  float target_sparsity = 0.5f;
  // Blocks whose L2 norm is below this value are pruned as well.
  float min_l2_keep = 1e-4f;
};

struct StructuredPruningReport {
  float target_sparsity = 0.0f;
  float achieved_sparsity = 0.0f;
  std::uint64_t block_size = 0;
  std::uint64_t pruned_blocks = 0;
  std::uint64_t kept_blocks = 0;
  // L2 norm of every weight that pruning set to zero.
  float l2_error = 0.0f;

  friend bool operator==(const StructuredPruningReport&, const StructuredPruningReport&) = default;
};

class PruningError {
 public:
  enum class Kind { ZeroBlockSize, InvalidSparsityTarget };

  static PruningError zero_block_size() { return PruningError(Kind::ZeroBlockSize, 0.0f); }
  static PruningError invalid_sparsity_target(float value) {
    return PruningError(Kind::InvalidSparsityTarget, value);
  }

  Kind kind() const { return kind_; }
  // The rejected target (InvalidSparsityTarget only).
  float target() const { return target_; }
  // "block size must be greater than zero" or
  // "invalid sparsity target {} (expected 0.0..=1.0)".
  std::string message() const;

 private:
  PruningError(Kind kind, float target) : kind_(kind), target_(target) {}
  Kind kind_;
  float target_;
};

// Zeroes whole blocks of `weights` in place. The configuration is checked
// before any weight is touched (block size first, then the target).
std::expected<StructuredPruningReport, PruningError> block_structured_prune(
    std::span<float> weights, const StructuredPruningConfig& config);

namespace detail {

// Energy of one block: f32 fused multiply-adds, even and odd positions of the
// longest multiple-of-4 prefix in two sums, then the tail one at a time.
float block_score(std::span<const float> block);

}  // namespace detail

}  // namespace qn::opt
