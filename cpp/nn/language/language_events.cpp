// The metadata events of the desire language stack: desire normalisation,
// desire softmax, the automation-vector update, the concept-hint
// distribution, the semantic bridge's window distribution and the sparse
// kernel rows.
#include <cmath>

#include "nn/language/geometry.h"
#include "nn/events/nn_events.h"
#include "tensor/op_attrs.h"

namespace qn::nn {

namespace attrs = tensor::attrs;
using tensor::MetaValue;

namespace {

// Upper bound for the uniform_fallback flag of the concept-hint distribution event.
constexpr float kEps32 = 1.1920929e-7f;  // 2^-23

// Sum in index order from -0.0 (an empty list gives -0.0).
float sum_of(std::span<const float> v) {
  // Adding -0.0 leaves every float unchanged, a negative zero included, whereas a start of +0.0
  // would turn a sum of negative zeros positive.
  float s = -0.0f;
  for (float x : v) s += x;
  return s;
}

// The largest value from 0, NaN skipped.
float largest(std::span<const float> v) {
  // Starting from 0 means an empty or all-negative list reports 0, and a NaN fails the comparison
  // below: {0.2, NaN, 0.7} gives 0.7.
  float m = 0.0f;
  for (float x : v) {
    if (x > m) m = x;
  }
  return m;
}

// The hybrid and CPU emitters of one operation pass the same kind, so an event's route shows in
// its backend labels and fallback flags, not here. Keep the pairs on one constant when adding an
// emitter.
constexpr std::string_view kNormaliseKind = "language_desire_normalise";
constexpr std::string_view kSoftmaxKind = "language_desire_softmax";
constexpr std::string_view kAutomationKind = "language_desire_automation_vector_normalise";
constexpr std::string_view kConceptKind = "language_concept_hint_distribution";
constexpr std::string_view kBridgeKind = "language_semantic_bridge_window_distribution";
constexpr std::string_view kKernelRowKind = "language_sparse_kernel_probability_row";

}  // namespace

// ---- desire normalisation, softmax and automation -------------------------

namespace {
// The counts both desire-normalise twins report.
void put_normalise_counts(MetaValue& d, const DesireNormaliseFacts& f) {
  // The number of values comes from the weights themselves; the other counts and the sum are taken
  // as the caller tallied them, with no cross-check.
  attrs::put_counts(d, {{"values", f.weights.size()}, {"positive_values", f.positive},
      {"non_finite_values", f.non_finite}, {"clipped_negative", f.clipped_negative}});
  attrs::put_number(d, "raw_sum", f.raw_sum);
}
}  // namespace

// Reports a normalisation that did scale its values. Which twin is called decides the
// zero_fallback flag; nothing here tests the sum. The builder lambda captures f by reference, so
// it must not be kept beyond this call.
void emit_desire_normalise_hybrid_metadata(std::string_view op_name, const DesireNormaliseFacts& f) {
  tensor::emit_op_metadata(op_name, [&] {
    MetaValue d = attrs::labelled_object("hybrid", f.scale_backend, kNormaliseKind);
    d.put_str("sanitize_backend", f.sanitize_backend);
    // The scale route appears twice, in the object's label above and under its own key here, so
    // both must come from the same field.
    d.put_str("distribution_scale_backend", f.scale_backend);
    put_normalise_counts(d, f);
    attrs::put_numbers(d, {{"distribution_sum", f.distribution_sum}, {"dominant_probability", f.dominant_probability}});
    d.put_bool("zero_fallback", false);
    return d;
  });
}

// Twin for a normalisation that found no mass to scale. It still reports the input counts and the
// raw sum, but writes no sanitize or scale backend keys, so a reader can't rely on those being
// present.
void emit_desire_normalise_cpu_metadata(std::string_view op_name, const DesireNormaliseFacts& f) {
  tensor::emit_op_metadata(op_name, [&] {
    MetaValue d = attrs::labelled_object("probability_cpu", "auto", kNormaliseKind);
    put_normalise_counts(d, f);
    // Written as constants: the distribution_sum and dominant_probability held in f are not read
    // on this route.
    attrs::put_numbers(d, {{"distribution_sum", 0.0f}, {"dominant_probability", 0.0f}});
    d.put_bool("zero_fallback", true);
    return d;
  });
}

void emit_desire_softmax_hybrid_metadata(std::string_view op_name, const DesireSoftmaxFacts& f) {
  tensor::emit_op_metadata(op_name, [&] {
    MetaValue d = attrs::labelled_object("hybrid", f.softmax_backend, kSoftmaxKind);
    d.put_str("softmax_backend", f.softmax_backend);
    // The exponentials count as running on the softmax route only when the tensor softmax did the
    // work; otherwise they are labelled as CPU work while the other backend keys keep the softmax
    // route.
    d.put_str("exp_backend", f.tensor_softmax ? f.softmax_backend : std::string_view("probability_cpu"));
    d.put_str("distribution_scale_backend", f.softmax_backend);
    // The non-finite count is derived, not passed in: 5 logits of which 3 are finite give 2.
    // Saturating subtraction keeps a finite count above the size from wrapping to a huge number.
    attrs::put_counts(d, {{"logits", f.logits.size()}, {"finite_logits", f.finite_logits},
        {"non_finite_logits", attrs::sat_sub(f.logits.size(), f.finite_logits)}});
    d.put("exp_sum", attrs::optional_number(f.exp_sum));
    attrs::put_numbers(d, {{"distribution_sum", f.distribution_sum}, {"dominant_probability", f.dominant_probability},
        {"entropy", f.entropy}});
    attrs::put_flags(d, {{"empty", false}, {"tensor_softmax", f.tensor_softmax}});
    return d;
  });
}

// Event for a softmax over no logits. It takes no facts because every figure is fixed, and it
// leaves out the three backend keys of the hybrid twin.
void emit_desire_softmax_cpu_metadata(std::string_view op_name) {
  tensor::emit_op_metadata(op_name, [&] {
    MetaValue d = attrs::labelled_object("probability_cpu", "auto", kSoftmaxKind);
    // These two loops write the zeros in the same key order as the hybrid twin, counts first and
    // then figures.
    for (const char* key : {"logits", "finite_logits", "non_finite_logits"}) attrs::put_count(d, key, 0);
    for (const char* key : {"exp_sum", "distribution_sum", "dominant_probability", "entropy"}) {
      attrs::put_number(d, key, 0.0f);
    }
    attrs::put_flags(d, {{"empty", true}, {"tensor_softmax", false}});
    return d;
  });
}

namespace {
// Shared by both automation twins. It carries the sum before and after sanitising, so a reader can
// see how much the sanitising changed, and it reports negative entries as a count of their own.
void put_automation_counts(MetaValue& d, const AutomationVectorFacts& f) {
  attrs::put_count(d, "values", f.vector.size());
  attrs::put_numbers(d, {{"raw_sum", f.raw_sum}, {"sanitized_sum", f.sanitized_sum}});
  attrs::put_counts(d, {{"positive_values", f.positive}, {"negative_values", f.negative},
      {"non_finite_values", f.non_finite}});
}
}  // namespace

void emit_automation_vector_normalise_hybrid_metadata(std::string_view op_name, const AutomationVectorFacts& f) {
  tensor::emit_op_metadata(op_name, [&] {
    MetaValue d = attrs::labelled_object("hybrid", f.scale_backend, kAutomationKind);
    d.put_str("sanitize_backend", f.sanitize_backend);
    d.put_str("distribution_scale_backend", f.scale_backend);
    put_automation_counts(d, f);
    attrs::put_numbers(d, {{"distribution_sum", f.distribution_sum}, {"dominant_probability", f.dominant_probability}});
    d.put_bool("zero_fallback", false);
    return d;
  });
}

// The fallback twin keeps sanitize_backend, unlike the desire-normalise fallback, but has no scale
// backend to name beyond the fixed labels.
void emit_automation_vector_normalise_cpu_metadata(std::string_view op_name, const AutomationVectorFacts& f) {
  tensor::emit_op_metadata(op_name, [&] {
    MetaValue d = attrs::labelled_object("probability_cpu", "auto", kAutomationKind);
    d.put_str("sanitize_backend", f.sanitize_backend);
    put_automation_counts(d, f);
    // The sum is measured from f.vector here instead of being read from f.distribution_sum, while
    // the dominant probability is a fixed 0.
    attrs::put_numbers(d, {{"distribution_sum", sum_of(f.vector)}, {"dominant_probability", 0.0f}});
    d.put_bool("zero_fallback", true);
    return d;
  });
}

// ---- concept hints --------------------------------------------------------

void emit_concept_hint_distribution_hybrid_metadata(std::string_view op_name, const ConceptHintDistributionFacts& f) {
  tensor::emit_op_metadata(op_name, [&] {
    // Both labels come from the facts, where the desire emitters above write a fixed "hybrid", so
    // the caller must fill in backend as well as requested_backend.
    MetaValue d = attrs::labelled_object(f.backend, f.requested_backend, kConceptKind);
    d.put_str("source", "distribution");
    d.put_str("semantic_sanitize_backend", f.sanitize_backend);
    d.put_str("distribution_scale_backend", f.scale_backend);
    attrs::put_counts(d, {{"input_len", f.hint.size()}, {"concepts", f.concepts}});
    // The raw sum is the caller's figure from before scaling; the other two are measured on the
    // finished distribution, so they show what the scaling really produced.
    attrs::put_numbers(d, {{"raw_sum", f.raw_sum}, {"distribution_sum", sum_of(f.distribution)},
        {"dominant_probability", largest(f.distribution)}});
    // Weights beyond the concept count are reported as truncated: 7 weights for 5 concepts give 2.
    // A hint shorter than the concept list gives 0, as the subtraction saturates.
    attrs::put_counts(d, {{"truncated_values", attrs::sat_sub(f.hint.size(), f.concepts)},
        {"clipped_negative", f.clipped_negative}, {"non_finite_values", f.non_finite}});
    // The fallback flag is derived from the raw sum: 1e-8 lies below 2^-23 and reports true, 0.5
    // reports false. empty_hint is fixed because an empty hint belongs to the CPU twin.
    attrs::put_flags(d, {{"uniform_fallback", f.raw_sum <= kEps32}, {"empty_hint", false}});
    return d;
  });
}

void emit_concept_hint_distribution_cpu_metadata(std::string_view op_name, const ConceptHintDistributionFacts& f) {
  tensor::emit_op_metadata(op_name, [&] {
    MetaValue d = attrs::labelled_object("semantic_cpu", "auto", kConceptKind);
    d.put_str("source", "distribution");
    attrs::put_counts(d, {{"input_len", f.hint.size()}, {"concepts", f.concepts}});
    // With no weights the raw sum is 0, yet the distribution is still measured: a uniform one over
    // 4 concepts gives a sum of 1 and a dominant probability of 0.25.
    attrs::put_numbers(d, {{"raw_sum", 0.0f}, {"distribution_sum", sum_of(f.distribution)},
        {"dominant_probability", largest(f.distribution)}});
    attrs::put_counts(d, {{"truncated_values", 0}, {"clipped_negative", 0}, {"non_finite_values", 0}});
    attrs::put_flags(d, {{"uniform_fallback", true}, {"empty_hint", true}});
    return d;
  });
}

void emit_concept_hint_window_metadata(std::string_view op_name, const ConceptHintWindowFacts& f) {
  tensor::emit_op_metadata(op_name, [&] {
    // The window form has no tallies of its own for the routes; it repeats those of the bridge
    // report, while the sum and maximum are measured on f.distribution.
    const SemanticWindowDistribution& r = f.report;
    MetaValue d = attrs::labelled_object(r.backend, r.requested_backend, kConceptKind);
    d.put_str("source", "window");
    d.put_str("semantic_inference_backend", "semantic_bridge_window_distribution");
    d.put_str("semantic_sparse_scan_backend", r.sparse_scan_backend);
    d.put_str("semantic_accumulation_backend", r.accumulation_backend);
    d.put_str("distribution_scale_backend", r.scale_backend);
    d.put_str("inference_mode", r.strategy);
    d.put_str("route_blocker", r.scan);
    attrs::put_counts(d, {{"input_len", f.window.size()}, {"concepts", f.concepts}});
    attrs::put_numbers(d, {{"raw_sum", r.raw_sum}, {"distribution_sum", sum_of(f.distribution)},
        {"dominant_probability", largest(f.distribution)}});
    // Nothing is cut from a window, hence the fixed 0. clipped_negative carries the report's
    // skipped_non_positive counter, so that the key exists for both hint sources.
    attrs::put_counts(d, {{"truncated_values", 0}, {"clipped_negative", r.skipped_non_positive}});
    std::uint64_t non_finite = 0;
    // The report has no such counter, so the window is scanned here; each NaN or infinite weight
    // adds 1. Weights 1, NaN and +inf give 2.
    for (const auto& [token, weight] : f.window) non_finite += !std::isfinite(weight);
    attrs::put_counts(d, {{"non_finite_values", non_finite}, {"contributions", r.pairs},
        {"skipped_tokens", r.skipped_out_of_range}});
    attrs::put_flags(d, {{"uniform_fallback", r.uniform_fallback}, {"empty_hint", r.empty_window}});
    // One pass over the concepts per window entry plus one more: 5 concepts and 3 entries give 5 x
    // 4 = 20. Saturating arithmetic keeps huge sizes from wrapping.
    attrs::put_count(d, "estimated_inference_values", attrs::sat_mul(f.concepts, attrs::sat_add(f.window.size(), 1)));
    return d;
  });
}

// ---- semantic bridge and sparse kernel rows -------------------------------

namespace {
// Builds the event for both outcomes of the window distribution so that their keys can't drift
// apart. uniform changes the labels, the mode, the fallback flag and the scale estimate; the
// remaining figures are copied from f either way.
MetaValue bridge_event(const SemanticBridgeWindowFacts& f, bool uniform) {
  MetaValue d = attrs::labelled_object(uniform ? "semantic_cpu" : "hybrid",
                                       uniform ? std::string_view("auto") : f.scale_backend, kBridgeKind);
  d.put_str("semantic_sparse_scan_backend", "semantic_cpu");
  d.put_str("semantic_accumulation_backend", f.accumulation_backend);
  // No scaling is reported for the uniform outcome, so the route reads "none" and the scale
  // estimate further down is 0.
  d.put_str("distribution_scale_backend", uniform ? std::string_view("none") : f.scale_backend);
  d.put_str("inference_mode", uniform ? "uniform_fallback" : "sparse_window_accumulate_then_scale");
  d.put_str("route_blocker", "sparse_semantic_window_scan");
  attrs::put_counts(d, {{"window_len", f.window_len}, {"vocab_size", f.vocab_size}, {"concepts", f.concepts}});
  attrs::put_numbers(d, {{"smoothing", f.smoothing}, {"raw_total", f.raw_total},
      {"distribution_sum", f.distribution_sum}, {"dominant_probability", f.dominant_probability}});
  attrs::put_counts(d, {{"contributions", f.contributions}, {"skipped_tokens", f.skipped_tokens},
      {"skipped_non_positive_weights", f.skipped_non_positive}});
  // The two flags are independent: a window with entries can still end in the uniform fallback,
  // which then reports true and false.
  attrs::put_flags(d, {{"uniform_fallback", uniform}, {"empty_window", f.window_len == 0}});
  // A window of 3 over 5 concepts estimates 3 scanned values and (3 + 1) x 5 = 20 accumulated
  // ones.
  attrs::put_counts(d, {{"estimated_sparse_scan_values", f.window_len},
      {"estimated_accumulation_values", attrs::sat_mul(attrs::sat_add(f.window_len, 1), f.concepts)},
      {"estimated_distribution_scale_values", uniform ? 0 : f.distribution.size()}});
  return d;
}
}  // namespace

void emit_semantic_bridge_window_hybrid_metadata(std::string_view op_name, const SemanticBridgeWindowFacts& f) {
  tensor::emit_op_metadata(op_name, [&] { return bridge_event(f, false); });
}

// Unlike the fallback twins that write fixed zeros, this one reports the totals and the
// distribution figures in f, so the caller must fill them in here too.
void emit_semantic_bridge_window_uniform_fallback_metadata(std::string_view op_name,
                                                           const SemanticBridgeWindowFacts& f) {
  tensor::emit_op_metadata(op_name, [&] { return bridge_event(f, true); });
}

// Event for a kernel row with entries. All its figures, the denominator included, were worked out
// by the caller and are passed on unchecked.
void emit_sparse_kernel_probability_row_hybrid_metadata(std::string_view op_name, const SparseKernelRowFacts& f) {
  tensor::emit_op_metadata(op_name, [&] {
    MetaValue d = attrs::labelled_object("hybrid", f.scale_backend, kKernelRowKind);
    d.put_str("row_sum_backend", f.row_sum_backend);
    d.put_str("distribution_scale_backend", f.scale_backend);
    attrs::put_counts(d, {{"row_index", f.row_index}, {"entries", f.entries}});
    attrs::put_numbers(d, {{"epsilon", f.epsilon}, {"raw_sum", f.raw_sum}, {"smoothing", f.smoothing},
        {"denominator", f.denominator}, {"distribution_sum", f.distribution_sum},
        {"dominant_probability", f.dominant_probability}});
    d.put_bool("empty", false);
    return d;
  });
}

void emit_sparse_kernel_probability_row_cpu_metadata(std::string_view op_name, const SparseKernelRowFacts& f) {
  tensor::emit_op_metadata(op_name, [&] {
    MetaValue d = attrs::labelled_object("probability_cpu", "auto", kKernelRowKind);
    // An empty row keeps its index so that it can be located; the entry count is fixed at 0
    // whatever f.entries holds.
    attrs::put_counts(d, {{"row_index", f.row_index}, {"entries", 0}});
    attrs::put_number(d, "epsilon", f.epsilon);
    for (const char* key : {"raw_sum", "smoothing", "distribution_sum", "dominant_probability"}) {
      attrs::put_number(d, key, 0.0f);
    }
    // The denominator is epsilon and not 0: without weights or entries, the bounded denominator
    // described for SparseKernel::from_rows falls to its lower limit.
    attrs::put_number(d, "denominator", f.epsilon);
    d.put_bool("empty", true);
    return d;
  });
}

}  // namespace qn::nn
