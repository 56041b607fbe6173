/*
 * Derives boundary, majority, clusters and spectrum from a graph of binary sites and puts them
 * into words. The create method checks the input and the constructor normalises the edges, so the
 * later methods index by site without checks of their own. Calls then nest: narrate calls observe,
 * which calls signature and spectrum, and signature draws on boundary_edges and cluster_counts. An
 * orientation is set only where a signature exists, and narrate picks its sentence from that pair.
 * The spectrum is the one part that runs on the pool.
 */
#include "kits/logic/contextual_observation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>

#include <fmt/format.h>

#include "tensor/kernels/cpu_pool.h"
#include "util/panic.h"

namespace qn::logic {
namespace {

// Changes the bytes A to Z alone, so the result does not depend on the locale and UTF-8 sequences
// pass through intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Bins per pass over the signal: their sums advance together, which hides the
// latency of the additions; each bin still sums in index order.
constexpr std::size_t kBinGroup = 4;
// Below this many sine-cosine pairs the pool is not worth waking.
constexpr std::size_t kParallelWork = 1 << 15;

// Fills out[begin, end) and nothing else, so concurrent calls on disjoint ranges share just the
// read-only signal.
void spectrum_bins(const float* signal, std::size_t n, std::size_t begin, std::size_t end, float* out) {
  const float nf = static_cast<float>(n);
  const float inv_n = 1.0f / nf;
  for (std::size_t k0 = begin; k0 < end; k0 += kBinGroup) {
    // The last group may be short: with n = 6 the groups hold 4 and 2 bins.
    const std::size_t group = std::min(kBinGroup, end - k0);
    float kc[kBinGroup] = {};
    float re[kBinGroup] = {};
    float im[kBinGroup] = {};
    for (std::size_t g = 0; g < group; ++g) kc[g] = static_cast<float>(k0 + g) * -6.2831855f;
    // Samples form the outer loop so that one pass over the signal feeds the whole group.
    // Regrouping the angle expression or the sums would change the rounding of the result.
    for (std::size_t i = 0; i < n; ++i) {
      const float fi = static_cast<float>(i);
      const float v = signal[i];
      for (std::size_t g = 0; g < group; ++g) {
        float s, c;
        ::sincosf((kc[g] * fi) / nf, &s, &c);
        re[g] += v * c;
        im[g] += v * s;
      }
    }
    for (std::size_t g = 0; g < group; ++g) out[k0 + g] = std::hypot(re[g], im[g]) * inv_n;
  }
}

}  // namespace

std::optional<ContextGauge> parse_context_gauge(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lower == "preserve" || lower == "keep" || lower == "stable") return ContextGauge::Preserve;
  if (lower == "swap" || lower == "flip" || lower == "invert") return ContextGauge::Swap;
  return std::nullopt;
}

std::string unknown_gauge_message(std::string_view name) {
  return "unknown gauge '" + ascii_lower(name) + "' (expected 'preserve' or 'swap')";
}

const char* context_gauge_name(ContextGauge gauge) { return gauge == ContextGauge::Swap ? "swap" : "preserve"; }

const char* orientation_label(Orientation orientation) { return orientation == 0 ? "a" : "b"; }

std::vector<float> direct_magnitude_spectrum(const std::vector<float>& signal) {
  const std::size_t n = signal.size();
  std::vector<float> out(n);
  // Chunks hold whole groups of bins, so a bin's sum never depends on the split.
  const std::size_t groups = (n + kBinGroup - 1) / kBinGroup;
  // The second argument is the cost of one group in sine-cosine pairs. The total over all groups
  // first reaches kParallelWork at n = 181, where 46 groups of 724 pairs make 33304.
  tensor::for_each_chunk(groups, n * kBinGroup, kParallelWork, [&](std::size_t begin, std::size_t end) {
    // The group range is turned back into bins and clipped, since the last group can overshoot: n
    // = 6 gives 2 groups, whose end 8 becomes 6.
    spectrum_bins(signal.data(), n, begin * kBinGroup, std::min(end * kBinGroup, n), out.data());
  });
  return out;
}

// ---------------------------------------------------------------- graph

PlacementGraph::PlacementGraph(std::vector<std::uint8_t> placements,
                               std::vector<std::pair<std::uint64_t, std::uint64_t>> edges)
    : placements_(std::move(placements)), edges_(std::move(edges)), adjacency_(placements_.size()) {
  // Sorting has to come first because unique drops adjacent repeats only. Without this step a
  // repeated edge would count twice in the boundary and so in the weight.
  std::sort(edges_.begin(), edges_.end());
  edges_.erase(std::unique(edges_.begin(), edges_.end()), edges_.end());
  // adjacency_ is sized from placements_, which is declared before it and therefore already
  // initialised. The indexing is unchecked and relies on create having tested both endpoints.
  for (const auto& [a, b] : edges_) {
    adjacency_[a].push_back(b);
    adjacency_[b].push_back(a);
  }
}

PlacementGraph PlacementGraph::create(std::vector<std::uint8_t> placements,
                                      std::vector<std::pair<std::uint64_t, std::uint64_t>> edges) {
  // Placements are tested before the edges. cluster_counts uses the value as an index into a
  // two-element array, so a larger one would write out of bounds there.
  for (std::uint8_t p : placements)
    if (p > 1) panic("placements must be 0 or 1");
  const std::uint64_t n = placements.size();
  for (const auto& [a, b] : edges) {
    if (a >= n || b >= n) panic("edge indices must be in-bounds");
    if (a == b) panic("self-loops are not allowed");
  }
  return PlacementGraph(std::move(placements), std::move(edges));
}

PlacementGraph PlacementGraph::chain(std::vector<std::uint8_t> placements) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
  const std::uint64_t n = placements.size();
  // Starting at 1 yields no edges for zero or one site and avoids computing n - 1, which would
  // wrap for an empty row.
  for (std::uint64_t i = 1; i < n; ++i) edges.emplace_back(i - 1, i);
  return create(std::move(placements), std::move(edges));
}

std::uint64_t PlacementGraph::boundary_edges() const {
  std::uint64_t b = 0;
  for (const auto& [x, y] : edges_)
    if (placements_[x] != placements_[y]) ++b;
  return b;
}

// Scans the sites in order and floods outward from each one not yet reached, staying within its
// own value. The chain 0, 1, 1, 0 gives {2, 1}.
std::pair<std::uint64_t, std::uint64_t> PlacementGraph::cluster_counts() const {
  const std::size_t n = placements_.size();
  std::vector<bool> visited(n, false);
  std::deque<std::uint64_t> queue;
  std::uint64_t counts[2] = {0, 0};
  for (std::size_t start = 0; start < n; ++start) {
    if (visited[start]) continue;
    const std::uint8_t value = placements_[start];
    ++counts[value];
    visited[start] = true;
    queue.push_back(start);
    while (!queue.empty()) {
      const std::uint64_t site = queue.front();
      queue.pop_front();
      for (std::uint64_t next : adjacency_[site]) {
        if (visited[next] || placements_[next] != value) continue;
        // Marking on entry to the queue, not on removal, keeps a site with several neighbours in
        // the cluster from being queued twice.
        visited[next] = true;
        queue.push_back(next);
      }
    }
  }
  return {counts[0], counts[1]};
}

std::optional<ContextualSignature> PlacementGraph::signature() const {
  const std::uint64_t b = boundary_edges();
  if (edges_.empty() || b == 0) return std::nullopt;
  const std::uint64_t ones = static_cast<std::uint64_t>(std::count(placements_.begin(), placements_.end(), 1));
  const std::uint64_t zeros = placements_.size() - ones;
  const auto [zero_clusters, one_clusters] = cluster_counts();
  // The smaller count is taken from the larger because an unsigned difference would wrap, while
  // the cluster counts are made signed first so that the result can be negative. The chain 0, 1,
  // 1, 0 gives {2, 0, -1}.
  return ContextualSignature{b, ones > zeros ? ones - zeros : zeros - ones,
                             static_cast<std::int64_t>(one_clusters) - static_cast<std::int64_t>(zero_clusters)};
}

tensor::Result<std::pair<tensor::Tensor, tensor::Tensor>> PlacementGraph::spectrum() const {
  const std::size_t n = placements_.size();
  std::vector<float> signal(n);
  for (std::size_t i = 0; i < n; ++i) signal[i] = placements_[i] == 1 ? 1.0f : -1.0f;
  // The magnitudes must be computed before the signal is moved into its tensor.
  std::vector<float> magnitudes = direct_magnitude_spectrum(signal);
  auto signal_tensor = tensor::Tensor::from_vec(1, n, std::move(signal));
  if (!signal_tensor) return std::unexpected(signal_tensor.error());
  auto spectrum_tensor = tensor::Tensor::from_vec(1, n, std::move(magnitudes));
  if (!spectrum_tensor) return std::unexpected(spectrum_tensor.error());
  return std::pair{std::move(*signal_tensor), std::move(*spectrum_tensor)};
}

tensor::Result<ContextualObservation> PlacementGraph::observe(ContextGauge gauge) const {
  ContextualObservation obs;
  obs.boundary = boundary_edges();
  obs.signature = signature();
  const std::uint64_t ones = static_cast<std::uint64_t>(std::count(placements_.begin(), placements_.end(), 1));
  const std::uint64_t zeros = placements_.size() - ones;
  // A tie or a missing boundary leaves the orientation empty. Otherwise the inequality acts as an
  // exclusive or: a majority of ones gives 1 under Preserve and 0 under Swap, and a majority of
  // zeros the reverse.
  if (obs.boundary != 0 && ones != zeros)
    obs.orientation = static_cast<Orientation>((zeros < ones) != (gauge == ContextGauge::Swap));
  auto spectrum_pair = spectrum();
  if (!spectrum_pair) return std::unexpected(spectrum_pair.error());
  obs.signal = std::move(spectrum_pair->first);
  obs.spectrum = std::move(spectrum_pair->second);
  obs.sites = placements_.size();
  return obs;
}

tensor::Result<ContextualNarration> PlacementGraph::narrate(ContextGauge gauge) const {
  auto observed = observe(gauge);
  if (!observed) return std::unexpected(observed.error());
  ContextualNarration out;
  out.observation = std::move(*observed);
  const ContextualObservation& obs = out.observation;
  const float weight = obs.lexical_weight();
  // The second case is a tie between the populations across a boundary; the third has no boundary
  // edge at all, so there is no orientation either.
  if (obs.signature && obs.orientation) {
    out.summary = fmt::format("Context resolved toward {} with weight {:.3f} across {} sites.",
                              orientation_label(*obs.orientation), weight, obs.sites);
  } else if (obs.signature) {
    out.summary = fmt::format("Contextual signature spans {} sites with {} boundary edges but remains gauge-free.",
                              obs.sites, obs.boundary);
  } else {
    out.summary = fmt::format("Pure arrangement over {} sites remains observationally silent.", obs.sites);
  }
  if (obs.signature) {
    out.highlights.push_back(fmt::format("boundary {}", obs.signature->boundary_edges));
    out.highlights.push_back(fmt::format("population |Δ| {}", obs.signature->population_delta));
    out.highlights.push_back(fmt::format("cluster imbalance {}", obs.signature->cluster_imbalance));
  }
  if (obs.orientation) out.highlights.push_back(fmt::format("orientation {}", orientation_label(*obs.orientation)));
  if (auto bin = obs.dominant_bin())
    out.highlights.push_back(fmt::format("dominant freq bin {} {:.3f}", bin->first, bin->second));
  out.highlights.push_back(fmt::format("lexical weight {:.3f}", weight));
  return out;
}

// ---------------------------------------------------------------- observation

float ContextualObservation::lexical_weight() const {
  if (!signature) return 0.0f;
  const float boundary_f = static_cast<float>(signature->boundary_edges);
  const float delta = static_cast<float>(signature->population_delta);
  const float imbalance = std::fabs(static_cast<float>(signature->cluster_imbalance));
  // For the signature {2, 0, -1} over 4 sites this is 0 + 2 + 0.25 = 2.25, and the weight is
  // 0.5625.
  const float raw = (0.5f * delta + boundary_f) + 0.25f * imbalance;
  return raw / static_cast<float>(std::max<std::uint64_t>(sites, 1));
}

std::optional<std::pair<std::uint64_t, float>> ContextualObservation::dominant_bin() const {
  const std::span<const float> values = spectrum.data();
  const std::size_t n = std::min(values.size(), spectrum.rows() * spectrum.cols());
  if (n == 0) return std::nullopt;
  std::pair<std::uint64_t, float> best{0, values[0]};
  for (std::size_t k = 1; k < n; ++k) {
    // The negated comparison lets a later equal value win: magnitudes 0.5, 0.7, 0.7 select bin 2.
    // Writing it as values[k] > best.second would select bin 1.
    if (!(best.second > values[k])) best = {k, values[k]};
  }
  return best;
}

}  // namespace qn::logic
