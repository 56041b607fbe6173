/*
 * Builds log-probability kernels from weighted rows, and turns token windows or explicit hints
 * into probability vectors over concepts. The factory functions validate their input first, which
 * lets the window accumulation index concepts unchecked. Window evidence goes from tokens through
 * the bridge's log couplings, is exponentiated, weighted and summed per concept, then normalised;
 * an explicit hint is clipped and normalised in a similar way. The routed sums, clips and scalings
 * try a tensor backend and drop to a plain host loop when it fails, and the label of the path
 * taken goes into the emitted facts.
 */
#include "nn/language/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "nn/module/execution.h"
#include "nn/events/nn_events.h"
#include "tensor/elementwise.h"
#include "tensor/observe.h"
#include "tensor/reduce.h"
#include "tensor/tensor.h"

namespace qn::nn {
namespace {

using tensor::Tensor;
using tensor::TensorError;

// Serves two purposes: a total at or below it counts as no mass, and normalised concept
// probabilities are raised to it so that their logarithm stays finite.
constexpr float kEps32 = 1.1920929e-7f;  // 2^-23

// Stays at the maximum instead of wrapping to 0, so an overflowing counter cannot read as "nothing
// happened".
std::uint64_t sat_inc(std::uint64_t n) { return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1; }

// Sum in index order from -0.0.
float sum_of(std::span<const float> v) {
  // -0.0 is the exact identity of float addition; starting from +0.0 would turn a sum of only -0.0
  // values into +0.0. An empty span yields -0.0, which compares equal to 0.
  float s = -0.0f;
  for (float x : v) s += x;
  return s;
}

// C values 1/C.
std::vector<float> uniform(std::size_t c) {
  return std::vector<float>(c, c == 0 ? 0.0f : 1.0f / static_cast<float>(c));
}

// Raises every value to at least `low` (a NaN becomes `low`).
void raise_to(std::vector<float>& v, float low) {
  // The order of the comparison matters: NaN > low is false and selects low, whereas std::max(x,
  // low) would keep the NaN.
  for (float& x : v) x = x > low ? x : low;
}

}  // namespace

namespace detail {

// Splits the mass equally among the +inf entries and gives the rest 0: {inf, 2, inf} becomes {0.5,
// 0, 0.5}. Ordinary scaling would compute inf * (1/inf), which is NaN. Without a +inf entry the
// result is nullopt and the caller normalises another way.
std::optional<std::vector<float>> infinite_mass_share(std::span<const float> values) {
  std::size_t k = 0;
  for (float x : values) k += (x == std::numeric_limits<float>::infinity());
  if (k == 0) return std::nullopt;
  std::vector<float> out(values.size(), 0.0f);
  const float share = 1.0f / static_cast<float>(k);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == std::numeric_limits<float>::infinity()) out[i] = share;
  }
  return out;
}

// NaN and -inf fail the comparison and become 0, while +inf passes through for infinite_mass_share
// to handle.
std::vector<float> clip_non_negative(std::span<const float> values) {
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i] > 0.0f ? values[i] : 0.0f;
  return out;
}

// Clips on the routed backend and reports through label which path produced the result. The host
// loop reads the untouched input, so a failed backend attempt leaves nothing behind.
std::vector<float> routed_clip(std::span<const float> values, std::string_view& label) {
  const std::uint8_t route = tensor_util_route(values.size());
  if (auto t = Tensor::from_span(1, values.size(), values)) {
    if (auto r = tensor::relu_with_backend(*t, route_backend(route))) {
      label = route_label(route);
      const auto d = r->data();
      return std::vector<float>(d.begin(), d.end());
    }
  }
  label = "cpu";
  return clip_non_negative(values);
}

// Covers finite values whose float total overflowed, where a factor of 1/inf would turn the whole
// vector into zeros. The total is redone in double: {3e38, 3e38} sums to inf in float but 6e38
// here, giving 0.5 each. Returns nullopt when sum is not +inf or an entry is not finite.
std::optional<std::vector<float>> overflowed_sum_shares(std::span<const float> values, float sum) {
  if (sum != std::numeric_limits<float>::infinity()) return std::nullopt;
  double wide = 0.0;
  for (float x : values) {
    if (!std::isfinite(x)) return std::nullopt;
    wide += x;
  }
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<float>(values[i] / wide);
  return out;
}

}  // namespace detail

// Multiplies by factor and returns the values with the label of the path that did it. The vector
// is overwritten only after the backend succeeds, so the host loop still starts from unscaled
// input. An empty vector returns early, before a tensor is built.
ScaledDistribution scale_distribution(std::vector<float> values, float factor) {
  const std::uint8_t route = tensor_util_route(values.size());
  if (values.empty()) return {std::move(values), route_label(route)};
  if (auto t = Tensor::from_span(1, values.size(), values)) {
    if (auto r = tensor::scale_with_backend(*t, route_backend(route), factor)) {
      const auto d = r->data();
      std::copy(d.begin(), d.end(), values.begin());
      return {std::move(values), route_label(route)};
    }
  }
  for (float& x : values) x *= factor;
  return {std::move(values), "cpu"};
}

// ---- SparseKernel ---------------------------------------------------------

tensor::Result<SparseKernel> SparseKernel::from_rows(const std::vector<std::vector<Entry>>& rows, float floor) {
  // Stores log((w + floor) / (sum + m * floor)) for the m entries of a row. With floor 0.1,
  // weights {1, 2.8} give the denominator 3.8 + 0.2 = 4 and probabilities 0.275 and 0.725. The
  // first bad weight abandons the whole kernel.
  SparseKernel out;
  out.rows_.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    for (const auto& [column, w] : row) {
      // Finiteness is tested first because NaN would slip past the w < 0 test.
      if (!std::isfinite(w)) return tensor::fail(TensorError::invalid_value("kernel weight must be finite"));
      if (w < 0.0f) return tensor::fail(TensorError::invalid_value("kernel weight must be non-negative"));
    }
    const std::size_t m = row.size();
    // An empty row is still stored, to keep later row indices aligned; value() then answers
    // default_ for all its columns.
    if (m == 0) {
      out.rows_.emplace_back();
      tensor::emit_op_event("sparse_kernel_probability_row", {0}, {0});
      SparseKernelRowFacts facts;
      facts.row_index = r;
      facts.epsilon = floor;
      emit_sparse_kernel_probability_row_cpu_metadata("sparse_kernel_probability_row", facts);
      continue;
    }
    std::vector<float> weights(m);
    for (std::size_t i = 0; i < m; ++i) weights[i] = row[i].second;
    SparseKernelRowFacts facts;
    facts.row_index = r;
    facts.entries = m;
    facts.epsilon = floor;
    const std::uint8_t route = tensor_util_route(m);
    float sum = 0.0f;
    bool summed = false;
    if (auto t = Tensor::from_span(1, m, weights)) {
      // Summing absolute values equals the plain sum here, since negative weights were rejected
      // above.
      if (auto s = tensor::sum_abs_with_backend(*t, route_backend(route))) {
        sum = *s;
        summed = true;
        facts.row_sum_backend = route_label(route);
      }
    }
    if (!summed) {
      sum = 0.0f;
      for (float w : weights) sum += w;
      facts.row_sum_backend = "cpu";
    }
    facts.raw_sum = sum;
    facts.smoothing = static_cast<float>(m) * floor;
    // The smoothing matches the floor added to each of the m weights below, so the shares still
    // add up to about 1. With a positive floor, a row of zeros becomes uniform instead of dividing
    // by 0: {0, 0} with floor 0.1 gives 0.1 / 0.2 = 0.5 each.
    facts.denominator = std::fmax(sum + facts.smoothing, floor);
    for (float& w : weights) w += floor;
    ScaledDistribution p;
    // Tests the smoothed denominator, the number that would be inverted, so an overflow caused by
    // the smoothing is caught too.
    if (auto shares = detail::overflowed_sum_shares(weights, facts.denominator)) {
      p = {std::move(*shares), "cpu"};
    } else {
      p = scale_distribution(std::move(weights), 1.0f / facts.denominator);
    }
    // Keeps a stored entry from scoring below an absent column, whose value is log(floor), and
    // prevents log(0) when a tiny share underflows. The sum can end slightly above 1, which
    // distribution_sum then records.
    raise_to(p.values, floor);
    facts.scale_backend = p.backend;
    facts.distribution_sum = sum_of(p.values);
    facts.dominant_probability = 0.0f;
    for (float x : p.values) facts.dominant_probability = std::max(facts.dominant_probability, x);
    std::vector<Entry> stored(m);
    for (std::size_t i = 0; i < m; ++i) stored[i] = {row[i].first, std::log(p.values[i])};
    out.rows_.push_back(std::move(stored));
    tensor::emit_op_event("sparse_kernel_probability_row", {m}, {m});
    emit_sparse_kernel_probability_row_hybrid_metadata("sparse_kernel_probability_row", facts);
  }
  out.default_ = std::log(floor);
  return out;
}

// Scans the row in input order, so the first of duplicate columns wins. An unknown row or column
// gives log(floor) rather than an error.
float SparseKernel::value(std::uint64_t r, std::uint64_t column) const {
  if (r >= rows_.size()) return default_;
  for (const auto& [c, v] : rows_[r]) {
    if (c == column) return v;
  }
  return default_;
}

// Only the row counts are compared, as they define the shared vocabulary; column indices are not
// examined here.
tensor::Result<SymbolGeometry> SymbolGeometry::create(SparseKernel syntactic, SparseKernel paradigm) {
  if (syntactic.rows() != paradigm.rows()) {
    return tensor::fail(TensorError::invalid_value("syntactic and paradigm kernels must share vocabulary"));
  }
  return SymbolGeometry{std::move(syntactic), std::move(paradigm)};
}

// Zero is accepted and means no repression value for that token. The finiteness test comes first
// because NaN < 0 is false.
tensor::Result<RepressionField> RepressionField::create(std::vector<float> values) {
  for (float v : values) {
    if (!std::isfinite(v)) return tensor::fail(TensorError::invalid_value("repression must be finite"));
    if (v < 0.0f) return tensor::fail(TensorError::invalid_value("repression values must be non-negative"));
  }
  RepressionField out;
  out.values_ = std::move(values);
  return out;
}

// ---- SemanticBridge -------------------------------------------------------

tensor::Result<SemanticBridge> SemanticBridge::create(std::vector<std::vector<Coupling>> log_couplings,
                                                      std::vector<float> row_marginals,
                                                      std::vector<float> concept_marginal, SparseKernel concept_kernel,
                                                      float smoothing) {
  auto bad = [](const char* text) { return tensor::fail(TensorError::invalid_value(text)); };
  if (log_couplings.empty()) return bad("semantic bridge requires at least one symbol");
  if (row_marginals.size() != log_couplings.size()) return bad("row marginals must match symbol vocabulary");
  if (concept_marginal.empty()) return bad("concept marginal cannot be empty");
  if (concept_kernel.rows() != concept_marginal.size()) return bad("concept kernel must match semantic nodes");
  for (const auto& row : log_couplings) {
    for (const auto& [concept_index, g] : row) {
      // Window accumulation uses these indices directly as offsets into vectors of
      // concept_marginal's length, so an index let through here would write out of bounds there.
      if (concept_index >= concept_marginal.size()) return bad("concept index out of range");
      if (!std::isfinite(g)) return bad("log coupling must be finite");
    }
  }
  return SemanticBridge(std::move(log_couplings), std::move(row_marginals), std::move(concept_marginal),
                        std::move(concept_kernel), std::log(smoothing));
}

// Averages token t's log couplings weighted by c, using floor_ for concepts the row lacks. With
// floor_ -4, a single coupling of -1 to concept 0 and c = {0.75, 0.25}, the result is -0.75 - 1 =
// -1.75. Dividing by den means c need not sum to 1. The caller must keep t below the vocabulary
// size.
float SemanticBridge::expected_log_coupling(std::size_t t, std::span<const float> c) const {
  const std::vector<Coupling>& row = log_couplings_[t];
  float num = 0.0f, den = 0.0f;
  for (std::size_t j = 0; j < c.size(); ++j) {
    const float w = c[j] > 0.0f ? c[j] : 0.0f;
    if (!(w > kEps32)) continue;
    float g = floor_;
    for (const auto& [concept_index, value] : row) {
      if (concept_index == j) {
        g = value;
        break;
      }
    }
    num += w * g;
    den += w;
  }
  if (!(den > kEps32)) return floor_;
  const float ratio = num / den;
  // An infinite weight in c leads to inf / inf; the NaN is passed on instead of being disguised as
  // floor_.
  if (std::isnan(ratio)) return ratio;
  return std::max(ratio, floor_);
}

// ---- concept distributions ------------------------------------------------

SemanticWindowDistribution semantic_bridge_window_distribution(const SemanticBridge& bridge,
                                                               std::span<const TokenWeight> window, float smoothing) {
  const std::size_t c = bridge.concept_count(), v = bridge.vocab_size();
  SemanticWindowDistribution out;
  out.sparse_scan_backend = "semantic_cpu";
  out.scan = "sparse_semantic_window_scan";
  // Starting from the smoothing gives concepts without any coupling a small mass. acc keeps the
  // same running totals as the matrix columns, ready for use if the backend sum fails.
  std::vector<float> acc(c, smoothing);
  std::vector<float> matrix(acc);
  std::size_t used_rows = 1;
  for (const auto& [token, weight] : window) {
    // This check must precede bridge.row(token), and a token failing both tests counts only as out
    // of range.
    if (token >= v) {
      out.skipped_out_of_range = sat_inc(out.skipped_out_of_range);
      continue;
    }
    // A NaN weight is not caught here; if the token has couplings, it makes the raw sum NaN and
    // leads to the uniform result.
    if (weight <= 0.0f) {
      out.skipped_non_positive = sat_inc(out.skipped_non_positive);
      continue;
    }
    // Each accepted token appends one zero-filled row of c columns, starting at flat offset base.
    const std::size_t base = matrix.size();
    matrix.resize(base + c, 0.0f);
    for (const auto& [j, g] : bridge.row(token)) {
      const float contribution = std::exp(g) * weight;
      // Repeated concepts in a row add up here, whereas expected_log_coupling uses only the first.
      matrix[base + j] += contribution;
      acc[j] += contribution;
      out.pairs = sat_inc(out.pairs);
    }
    ++used_rows;
  }
  std::vector<float> accumulated;
  // The route is taken before the matrix is moved away, because its size afterwards is not
  // reliable.
  const std::uint8_t route = tensor_util_route(matrix.size());
  if (auto t = Tensor::from_vec(used_rows, c, std::move(matrix))) {
    if (auto sums = tensor::sum_axis0_with_backend(*t, route_backend(route))) {
      accumulated = std::move(*sums);
      out.accumulation_backend = route_label(route);
    }
  }
  if (out.accumulation_backend.empty()) {
    accumulated = std::move(acc);
    out.accumulation_backend = "cpu";
  }
  out.raw_sum = sum_of(accumulated);
  std::optional<std::vector<float>> share;
  // Picks one of three normalisations: equal shares for +inf entries, double-precision shares for
  // an overflowed total, otherwise scaling by 1 / raw_sum. A NaN total fails the comparison and
  // skips them all.
  if (out.raw_sum > kEps32 && !(share = detail::infinite_mass_share(accumulated))) {
    ScaledDistribution p;
    if (auto shares = detail::overflowed_sum_shares(accumulated, out.raw_sum)) {
      p = {std::move(*shares), "cpu"};
    } else {
      p = scale_distribution(std::move(accumulated), 1.0f / out.raw_sum);
    }
    raise_to(p.values, kEps32);
    out.distribution = std::move(p.values);
    out.requested_backend = out.scale_backend = p.backend;
  } else if (share) {
    out.distribution = std::move(*share);
    out.requested_backend = out.scale_backend = "cpu";
  }
  // An empty window does not by itself end in the fallback: with smoothing 1e-6 and 4 concepts the
  // total is 4e-6, above 2^-23, and scaling already gives 0.25 each.
  if (out.raw_sum > kEps32) {
    out.backend = "hybrid";
    out.strategy = "sparse_window_accumulate_then_scale";
  } else {
    // Also a NaN raw sum: no value of the accumulated vector is usable.
    out.distribution = uniform(c);
    out.backend = "semantic_cpu";
    out.requested_backend = "auto";
    out.scale_backend = "none";
    out.strategy = "uniform_fallback";
    out.uniform_fallback = true;
  }
  out.empty_window = window.empty();
  tensor::emit_op_event("semantic_bridge_window_distribution", {window.size(), v, c}, {1, c});
  SemanticBridgeWindowFacts facts;
  facts.scale_backend = out.scale_backend;
  facts.accumulation_backend = out.accumulation_backend;
  facts.window_len = window.size();
  facts.vocab_size = v;
  facts.concepts = c;
  facts.smoothing = smoothing;
  facts.raw_total = out.raw_sum;
  facts.distribution_sum = sum_of(out.distribution);
  facts.dominant_probability = 0.0f;
  for (float x : out.distribution) facts.dominant_probability = std::max(facts.dominant_probability, x);
  facts.contributions = out.pairs;
  facts.skipped_tokens = out.skipped_out_of_range;
  facts.skipped_non_positive = out.skipped_non_positive;
  facts.distribution = out.distribution;
  // A NaN raw total goes to the hybrid twin, which then describes the uniform result.
  if (out.raw_sum > kEps32 || std::isnan(out.raw_sum)) {
    emit_semantic_bridge_window_hybrid_metadata("semantic_bridge_window_distribution", facts);
  } else {
    emit_semantic_bridge_window_uniform_fallback_metadata("semantic_bridge_window_distribution", facts);
  }
  return out;
}

std::vector<float> concept_hint_distribution(const ConceptHint& hint, const SemanticBridge& bridge) {
  const std::size_t c = bridge.concept_count();
  if (const auto* w = std::get_if<ConceptHint::Window>(&hint.value)) {
    SemanticWindowDistribution r = semantic_bridge_window_distribution(bridge, w->entries, 1e-6f);
    tensor::emit_op_event("concept_hint_distribution", {w->entries.size(), c}, {1, c});
    // Has to run before the distribution is moved out in the return.
    emit_concept_hint_window_metadata("concept_hint_distribution",
                                      ConceptHintWindowFacts{r, w->entries, c, r.distribution});
    return std::move(r.distribution);
  }
  const std::vector<float>& h = std::get<ConceptHint::Distribution>(hint.value).weights;
  ConceptHintDistributionFacts facts;
  facts.hint = h;
  facts.concepts = c;
  if (h.empty()) {
    std::vector<float> out = uniform(c);
    tensor::emit_op_event("concept_hint_distribution", {0, c}, {1, c});
    facts.distribution = out;
    emit_concept_hint_distribution_cpu_metadata("concept_hint_distribution", facts);
    return out;
  }
  // Concepts beyond a short hint keep 1e-6, and hint entries beyond c are ignored. With 3
  // concepts, {1, 3} becomes about {0.25, 0.75, 2.5e-7}.
  std::vector<float> buf(c, 1e-6f);
  const std::size_t used = std::min(h.size(), c);
  for (std::size_t i = 0; i < used; ++i) {
    if (!std::isfinite(h[i])) {
      facts.non_finite = sat_inc(facts.non_finite);
    } else if (h[i] < 0.0f) {
      facts.clipped_negative = sat_inc(facts.clipped_negative);
    }
    buf[i] = h[i];
  }
  std::vector<float> clipped;
  // Non-finite input takes the host clip, whose comparisons fix the outcome: NaN and -inf become
  // 0, and +inf survives to claim the mass below.
  if (facts.non_finite == 0) {
    clipped = detail::routed_clip(buf, facts.sanitize_backend);
  } else {
    clipped = detail::clip_non_negative(buf);
    facts.sanitize_backend = "semantic_cpu";
  }
  facts.raw_sum = sum_of(clipped);
  std::vector<float> out;
  // A hint with nothing positive left, such as {-1, 0} over 2 concepts, sums to 0 and becomes
  // uniform.
  if (facts.raw_sum > kEps32) {
    if (auto share = detail::infinite_mass_share(clipped)) {
      out = std::move(*share);
      facts.scale_backend = "cpu";
    } else if (auto shares = detail::overflowed_sum_shares(clipped, facts.raw_sum)) {
      out = std::move(*shares);
      raise_to(out, kEps32);
      facts.scale_backend = "cpu";
    } else {
      ScaledDistribution p = scale_distribution(std::move(clipped), 1.0f / facts.raw_sum);
      raise_to(p.values, kEps32);
      out = std::move(p.values);
      facts.scale_backend = p.backend;
    }
    facts.backend = "hybrid";
    facts.requested_backend = facts.scale_backend;
  } else {
    out = uniform(c);
    facts.backend = "semantic_cpu";
    facts.requested_backend = "auto";
    facts.scale_backend = "host";
    facts.uniform_fallback = true;
  }
  tensor::emit_op_event("concept_hint_distribution", {h.size(), c}, {1, c});
  facts.distribution = out;
  emit_concept_hint_distribution_hybrid_metadata("concept_hint_distribution", facts);
  return out;
}

}  // namespace qn::nn
