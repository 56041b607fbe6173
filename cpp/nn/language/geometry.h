// Semantic geometry of the desire language model: sparse transition kernels
// between tokens (stored as smoothed, row-normalised log-probabilities), a
// repression value per token and a semantic bridge from tokens to concepts;
// plus the operations that turn a concept hint into a distribution over the
// concepts and the routed scaling every desire normalisation shares.
//
// The operations never fail on bad numbers: non-finite inputs are counted and
// clipped, failing tensor operations fall back to the CPU with the label
// "cpu", a vanishing or NaN sum falls back to the uniform distribution, and
// +inf entries share the whole mass equally (every other entry 0).
//
// Thread safety: the structures are immutable after construction and may be
// shared for reading; the operations read the calling thread's execution
// context.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "nn/language/hints.h"
#include "tensor/error.h"

namespace qn::nn {

using TokenWeight = std::pair<std::uint64_t, float>;

class SparseKernel {
 public:
  using Entry = std::pair<std::uint64_t, float>;  // (column, log-probability)

  // Each row's non-negative finite weights w become ln(max((w + floor) /
  // max(S + m floor, floor), floor)), S their sum and m their count; a missing
  // pair reads ln(floor). The first bad weight in row order fails with
  // "kernel weight must be finite" / "kernel weight must be non-negative".
  static tensor::Result<SparseKernel> from_rows(const std::vector<std::vector<Entry>>& rows, float floor);

  std::size_t rows() const { return rows_.size(); }
  const std::vector<Entry>& row(std::size_t r) const { return rows_[r]; }
  float default_value() const { return default_; }
  // The first entry of row r with this column, else the default (also for r
  // out of range).
  float value(std::uint64_t r, std::uint64_t column) const;

 private:
  std::vector<std::vector<Entry>> rows_;
  float default_ = 0.0f;
};

struct SymbolGeometry {
  SparseKernel syntactic;
  SparseKernel paradigm;

  // "syntactic and paradigm kernels must share vocabulary" unless both have
  // the same row count.
  static tensor::Result<SymbolGeometry> create(SparseKernel syntactic, SparseKernel paradigm);
  std::size_t vocab_size() const { return syntactic.rows(); }
};

class RepressionField {
 public:
  // Every value finite ("repression must be finite") and >= 0 ("repression
  // values must be non-negative"); the first offending value decides.
  static tensor::Result<RepressionField> create(std::vector<float> values);
  const std::vector<float>& values() const { return values_; }
  std::size_t size() const { return values_.size(); }
  float operator[](std::size_t t) const { return values_[t]; }

 private:
  std::vector<float> values_;
};

class SemanticBridge {
 public:
  using Coupling = std::pair<std::uint64_t, float>;  // (concept, log coupling)

  // Checks, in order: at least one row, row marginals per row, a non-empty
  // concept marginal, a concept kernel with one row per concept, then every
  // entry's concept index below C and its coupling finite. floor = ln(smoothing).
  static tensor::Result<SemanticBridge> create(std::vector<std::vector<Coupling>> log_couplings,
                                               std::vector<float> row_marginals, std::vector<float> concept_marginal,
                                               SparseKernel concept_kernel, float smoothing);

  std::size_t vocab_size() const { return log_couplings_.size(); }
  std::size_t concept_count() const { return concept_marginal_.size(); }
  const std::vector<Coupling>& row(std::size_t t) const { return log_couplings_[t]; }
  const std::vector<float>& row_marginals() const { return row_marginals_; }
  const std::vector<float>& concept_marginal() const { return concept_marginal_; }
  const SparseKernel& concept_kernel() const { return concept_kernel_; }
  float floor() const { return floor_; }

  // The expected log coupling of token t under concept weights c: over the
  // concepts with max(c_j, 0) > 2^-23, the c-weighted mean of the couplings
  // (the floor where row t has none), at least the floor; the floor when the
  // weights vanish. A NaN mean stays NaN.
  float expected_log_coupling(std::size_t t, std::span<const float> c) const;

 private:
  SemanticBridge(std::vector<std::vector<Coupling>> couplings, std::vector<float> row_marginals,
                 std::vector<float> concept_marginal, SparseKernel concept_kernel, float floor)
      : log_couplings_(std::move(couplings)),
        row_marginals_(std::move(row_marginals)),
        concept_marginal_(std::move(concept_marginal)),
        concept_kernel_(std::move(concept_kernel)),
        floor_(floor) {}
  std::vector<std::vector<Coupling>> log_couplings_;
  std::vector<float> row_marginals_;
  std::vector<float> concept_marginal_;
  SparseKernel concept_kernel_;
  float floor_ = 0.0f;
};

struct SemanticWindowDistribution {
  std::vector<float> distribution;
  std::string_view backend;
  std::string_view requested_backend;
  std::string_view sparse_scan_backend;
  std::string_view accumulation_backend;
  std::string_view scale_backend;
  std::string_view strategy;
  std::string_view scan;
  std::uint64_t pairs = 0;
  std::uint64_t skipped_out_of_range = 0;
  std::uint64_t skipped_non_positive = 0;
  float raw_sum = 0.0f;
  bool uniform_fallback = false;
  bool empty_window = false;
};

// C values; a Distribution hint longer than C uses its first C values.
std::vector<float> concept_hint_distribution(const ConceptHint& hint, const SemanticBridge& bridge);

SemanticWindowDistribution semantic_bridge_window_distribution(const SemanticBridge& bridge,
                                                               std::span<const TokenWeight> window, float smoothing);

struct ScaledDistribution {
  std::vector<float> values;
  std::string_view backend;  // "auto", "cpu" or "wgpu"
};
// Every value times factor through the thread's tensor-utility route; on the
// CPU with the label "cpu" when the tensor operation fails.
ScaledDistribution scale_distribution(std::vector<float> values, float factor);

namespace detail {
// When some value is +inf: 1/k at its k +inf positions and 0 elsewhere;
// nothing otherwise. The limit of normalising a vector whose mass is infinite.
std::optional<std::vector<float>> infinite_mass_share(std::span<const float> values);
// max(x, 0) of every value; NaN and -inf become 0.
std::vector<float> clip_non_negative(std::span<const float> values);
// clip_non_negative through the routed tensor relu (label: the route's name),
// or on the CPU with the label "cpu" when it fails.
std::vector<float> routed_clip(std::span<const float> values, std::string_view& label);
// When `sum`, the f32 sum of `values`, overflowed to +inf although every value
// is finite: each value over their f64 sum (the f32 factor 1 / sum is 0 there
// and would flatten the distribution). Nothing otherwise.
std::optional<std::vector<float>> overflowed_sum_shares(std::span<const float> values, float sum);

// The mean of f32 values: their f32 running sum over the count. Finite values
// whose f32 sum overflows take their f64 sum instead, so that their mean
// stays finite.
struct OverflowSafeMean {
  float sum = 0.0f;
  double wide = 0.0;
  bool finite = true;
  void add(float x) {
    sum += x;
    wide += x;
    finite = finite && std::isfinite(x);
  }
  float over(std::uint64_t n) const {
    if (n == 0) return 0.0f;
    if (std::isinf(sum) && finite) return static_cast<float>(wide / static_cast<double>(n));
    return sum / static_cast<float>(n);
  }
};
}  // namespace detail

}  // namespace qn::nn
