// Contextual observation of a row of binary placements joined by undirected
// edges: the boundary between the two populations, their imbalance and
// clusters, the population that dominates under a gauge, and the magnitude
// spectrum of the ±1 signal along the row, also told as a summary sentence
// and highlight lines.
//
// Plain values; a graph is read-only once built and may be observed from any
// thread. The spectrum is the direct O(n²) transform in single precision,
// its bins spread over the shared CPU pool; every bin sums in index order, so
// the values do not depend on the thread count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor/tensor.h"

namespace qn::logic {

enum class ContextGauge : std::uint8_t { Preserve = 0, Swap = 1 };

// "preserve", "keep", "stable" → Preserve; "swap", "flip", "invert" → Swap
// (ASCII letters without regard to case). Otherwise the error text
// "unknown gauge '<lower-cased name>' (expected 'preserve' or 'swap')".
std::optional<ContextGauge> parse_context_gauge(std::string_view name);
std::string unknown_gauge_message(std::string_view name);
// "preserve" or "swap".
const char* context_gauge_name(ContextGauge gauge);

// Orientation 0 is label "a", 1 is label "b".
using Orientation = std::uint8_t;
const char* orientation_label(Orientation orientation);

struct ContextualSignature {
  std::uint64_t boundary_edges = 0;
  std::uint64_t population_delta = 0;
  std::int64_t cluster_imbalance = 0;
  friend bool operator==(const ContextualSignature&, const ContextualSignature&) = default;
};

struct ContextualObservation {
  std::uint64_t boundary = 0;
  std::optional<ContextualSignature> signature;
  tensor::Tensor signal;    // 1 × n, +1 for placement 1, −1 for placement 0
  tensor::Tensor spectrum;  // 1 × n magnitudes
  std::uint64_t sites = 0;
  std::optional<Orientation> orientation;

  // (boundary + 0.5·delta + 0.25·|imbalance|) / max(n, 1); 0 without a signature.
  float lexical_weight() const;
  // Index and magnitude of the spectrum maximum, the last among equal maxima
  // (a NaN bin also replaces the current one); none for an empty spectrum.
  std::optional<std::pair<std::uint64_t, float>> dominant_bin() const;
};

struct ContextualNarration {
  std::string summary;
  std::vector<std::string> highlights;
  ContextualObservation observation;
};

class PlacementGraph {
 public:
  // Preconditions (the caller validates them first): every placement is 0 or
  // 1, every endpoint below the number of placements and no edge joins a site
  // to itself. A violation is a broken invariant and throws qn::Panic with
  // "edge indices must be in-bounds" or "self-loops are not allowed" (edges
  // checked in the order given, range first). Edges are kept sorted with exact
  // repeats removed; (a, b) and (b, a) are two edges.
  static PlacementGraph create(std::vector<std::uint8_t> placements,
                               std::vector<std::pair<std::uint64_t, std::uint64_t>> edges);
  // Edges (0, 1), (1, 2), ..., (n − 2, n − 1).
  static PlacementGraph chain(std::vector<std::uint8_t> placements);

  const std::vector<std::uint8_t>& placements() const { return placements_; }
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges() const { return edges_; }
  const std::vector<std::vector<std::uint64_t>>& adjacency() const { return adjacency_; }

  // Edges whose endpoints differ in placement.
  std::uint64_t boundary_edges() const;
  // Clusters of 0-sites and of 1-sites (breadth-first over same-valued neighbours).
  std::pair<std::uint64_t, std::uint64_t> cluster_counts() const;
  // None without edges or without a boundary edge.
  std::optional<ContextualSignature> signature() const;
  // (signal, spectrum), both 1 × n.
  tensor::Result<std::pair<tensor::Tensor, tensor::Tensor>> spectrum() const;
  tensor::Result<ContextualObservation> observe(ContextGauge gauge) const;
  tensor::Result<ContextualNarration> narrate(ContextGauge gauge) const;

 private:
  PlacementGraph(std::vector<std::uint8_t> placements, std::vector<std::pair<std::uint64_t, std::uint64_t>> edges);

  std::vector<std::uint8_t> placements_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges_;
  std::vector<std::vector<std::uint64_t>> adjacency_;
};

// The magnitude spectrum of a ±1 signal: |Σ_i signal_i·e^{iθ_{k,i}}| / n with
// θ_{k,i} = ((k·(−6.2831855))·i)/n, each bin summed for i ascending.
std::vector<float> direct_magnitude_spectrum(const std::vector<float>& signal);

}  // namespace qn::logic
