// Self-supervised training objectives on plain batches of f32 feature rows:
// the InfoNCE contrastive loss and the masked mean-squared reconstruction error.
//
// Both are pure functions: every check runs before any result is built, and
// non-finite input values are not rejected but propagate into the results.
//
// Thread safety: plain values; the functions may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qn::selfsup {

struct SelfSupervisedError {
  enum class Kind { ShapeMismatch, InvalidArgument };
  Kind kind;
  std::string message;

  static SelfSupervisedError shape_mismatch(std::string message) { return {Kind::ShapeMismatch, std::move(message)}; }
  static SelfSupervisedError invalid_argument(std::string message) {
    return {Kind::InvalidArgument, std::move(message)};
  }
  // "shape mismatch: {}" or "invalid argument: {}".
  std::string display() const;
};

template <class T>
using Result = std::expected<T, SelfSupervisedError>;

// A batch of rows stored one after another: row i holds lengths[i] values, so a
// batch whose rows all have one length is its own row-major matrix.
struct RowBatch {
  std::vector<float> values;
  std::vector<std::size_t> lengths;

  std::size_t rows() const { return lengths.size(); }
  void add_row(std::span<const float> row);
};

struct InfoNceResult {
  std::vector<float> logits;  // n x n, row-major: (i, j) is anchor i against positive j
  std::vector<std::uint64_t> labels;  // 0, 1, ..., n - 1
  std::size_t batch = 0;
  float loss = 0.0f;
};

struct MaskedMseResult {
  std::vector<float> per_example;
  std::size_t total_masked = 0;  // duplicates counted
  float loss = 0.0f;
};

// One-directional InfoNCE: anchor i's positive is positive i, every other
// positive is a negative. The logits are anchors x positivesᵀ (cosine
// similarities when `normalize`), divided by the temperature.
Result<InfoNceResult> info_nce(const RowBatch& anchors, const RowBatch& positives, float temperature,
                               bool normalize);

// Mean over samples of each sample's mean squared error at its listed positions
// (a position listed twice counts twice; an empty mask contributes 0).
Result<MaskedMseResult> masked_mse(const RowBatch& predictions, const RowBatch& targets,
                                   const std::vector<std::vector<std::uint64_t>>& mask_indices);

}  // namespace qn::selfsup
