/*
 * Builds the metadata objects of the psychoid meter's events and passes them to
 * tensor::emit_op_metadata. The functions here share one pattern: a builder lambda starts from
 * psychoid_object with the event's kind, adds counts, numbers and flags, and returns the object.
 * Nearly all figures arrive already computed by the caller; the exceptions are container sizes,
 * emptiness flags and a few simple counts. No state is kept between calls, so the events can be
 * sent in any order.
 */
#include "telemetry/core_events.h"

#include "telemetry/psychoid/psychoid.h"
#include "tensor/op_attrs.h"

namespace qn::telemetry {

namespace attrs = tensor::attrs;
using tensor::MetaValue;

// ---------------------------------------------------------------------------
// Psychoid meter.

namespace {

// A psychoid event's object: the common keys of its kind.
MetaValue psychoid_object(std::string_view operation) { return attrs::core_object(operation); }

}  // namespace

void emit_psychoid_softmax_metadata(std::string_view op, std::span<const float> logits, std::uint64_t finite_logits,
                                    float exp_sum, float distribution_sum, float dominant_probability,
                                    float entropy) {
  // The builder captures the arguments by reference, and several are views the caller owns. It may
  // therefore run only while this call is active and must not be stored for later; the same holds
  // for the builders below.
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = psychoid_object("psychoid_softmax");
    // The non-finite count is derived here rather than passed in: 5 logits with 3 finite ones give
    // 2. finite_logits must come from the same span for the two figures to agree.
    attrs::put_counts(d, {{"logits", logits.size()}, {"finite_logits", finite_logits},
        {"non_finite_logits", attrs::sat_sub(logits.size(), finite_logits)}});
    attrs::put_numbers(d, {{"exp_sum", exp_sum}, {"distribution_sum", distribution_sum},
        {"dominant_probability", dominant_probability}, {"entropy", entropy}});
    // Tells an empty input apart from one whose logits are all non-finite; finite_logits is 0 in
    // both cases.
    d.put_bool("empty", logits.empty());
    return d;
  });
}

void emit_psychoid_semantic_reducer_metadata(std::string_view op, float words, float assent_hits, float contra_hits,
                                             float assent_rate, float contra_score, float value) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = psychoid_object("psychoid_semantic_reducer");
    // Hits and words are floats here, so they go out as numbers and not through put_counts. Rate,
    // score and value are published as received, without being recomputed from the hits.
    attrs::put_numbers(d, {{"words", words}, {"assent_hits", assent_hits}, {"contra_hits", contra_hits},
        {"assent_rate", assent_rate}, {"contra_score", contra_score}, {"value", value}});
    return d;
  });
}

namespace {

// Describes the frame history by its length and by the width of the oldest frame's hidden vector.
// Widths of later frames are not compared, so a history of mixed widths still reports the first
// one.
void put_frame_facts(MetaValue& d, const std::deque<PsychoidFrame>& history) {
  // front() on an empty deque is undefined behaviour, hence the test that reports 0 dimensions
  // instead.
  attrs::put_counts(d, {{"frames", history.size()},
      {"dimensions", history.empty() ? 0 : history.front().hidden.size()}});
}

}  // namespace

void emit_psychoid_hidden_cosine_reducer_metadata(std::string_view op, const std::deque<PsychoidFrame>& history,
                                                  const std::vector<float>& similarities, float mean_similarity,
                                                  float value) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = psychoid_object("psychoid_hidden_cosine_reducer");
    put_frame_facts(d, history);
    // Pairs are counted from the similarities, not derived from the number of frames, so the
    // figure shows how many values the caller really produced.
    attrs::put_count(d, "pairs", similarities.size());
    attrs::put_numbers(d, {{"mean_similarity", mean_similarity}, {"value", value}});
    // Refers to the similarities and not to the history: a history with frames but no similarity
    // values is reported as empty too.
    d.put_bool("empty", similarities.empty());
    return d;
  });
}

void emit_psychoid_ritual_reducer_metadata(std::string_view op, float words, float ritual_hits, float rate,
                                           float previous_rate, float delta) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = psychoid_object("psychoid_ritual_reducer");
    // delta is taken from the caller as it stands; nothing here checks it against rate and
    // previous_rate.
    attrs::put_numbers(d, {{"words", words}, {"ritual_hits", ritual_hits}, {"rate", rate},
        {"previous_rate", previous_rate}, {"delta", delta}});
    return d;
  });
}

void emit_psychoid_numinous_reducer_metadata(std::string_view op, float words, std::uint64_t text_terms,
                                             std::uint64_t prompt_terms, float numinous_hits, float numinous_rate,
                                             float prompt_overlap, float value) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = psychoid_object("psychoid_numinous_reducer");
    // Sent apart from the term counts because words is a float while the two term figures are
    // integers.
    attrs::put_number(d, "words", words);
    attrs::put_counts(d, {{"text_terms", text_terms}, {"prompt_terms", prompt_terms}});
    attrs::put_numbers(d, {{"numinous_hits", numinous_hits}, {"numinous_rate", numinous_rate},
        {"prompt_overlap", prompt_overlap}, {"value", value}});
    return d;
  });
}

void emit_psychoid_symbol_reducer_metadata(std::string_view op, std::uint64_t words, float symbol_hits) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = psychoid_object("psychoid_symbol_reducer");
    attrs::put_count(d, "words", words);
    // The hit figure is published under two keys, so a listener that reads "value" from the
    // reducer events finds it here as well.
    attrs::put_numbers(d, {{"symbol_hits", symbol_hits}, {"value", symbol_hits}});
    return d;
  });
}

void emit_psychoid_z_vector_projection_metadata(std::string_view op, const std::map<std::string, float>& z_scores,
                                                const std::array<float, 11>& z_vector, std::uint64_t finite,
                                                std::uint64_t positive, float l2, float max_abs) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = psychoid_object("psychoid_z_vector_projection");
    // The map and the array contribute just their sizes; output_metrics is thus always 11,
    // whatever the number of input scores. The scores themselves are not put into the event.
    attrs::put_counts(d, {{"input_metrics", z_scores.size()}, {"output_metrics", z_vector.size()},
        {"finite_metrics", finite}, {"positive_metrics", positive}});
    attrs::put_numbers(d, {{"l2", l2}, {"max_abs", max_abs}});
    return d;
  });
}

void emit_psychoid_motif_projection_metadata(std::string_view op, float words, const std::array<float, 12>& motifs,
                                             float motif_mass, std::uint64_t nonzero_motifs, float dominant_motif) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = psychoid_object("psychoid_motif_projection");
    attrs::put_number(d, "words", words);
    // The array's fixed size, so 12 in every event; how many motifs are in use is told by
    // nonzero_motifs, which the caller counted.
    attrs::put_count(d, "motifs", motifs.size());
    attrs::put_number(d, "motif_mass", motif_mass);
    attrs::put_count(d, "nonzero_motifs", nonzero_motifs);
    attrs::put_number(d, "dominant_motif", dominant_motif);
    return d;
  });
}

void emit_psychoid_cti_projection_metadata(std::string_view op, const std::array<float, 12>& motifs,
                                           const std::array<float, 11>& z_vector, float motif_norm,
                                           float feature_norm, float motif_cosine, float rri_component,
                                           float shadow_component, float numinous_component, float axis_component,
                                           float base, float score) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = psychoid_object("psychoid_cti_projection");
    // Unlike the motif event, this one counts for itself. Both tests are "greater than zero", so
    // negative entries and NaN add nothing: motif weights 0.5, 0 and 0.2 followed by zeros give 2.
    std::uint64_t nonzero = 0, positive = 0;
    for (float w : motifs) nonzero += w > 0.0f ? 1 : 0;
    for (float z : z_vector) positive += z > 0.0f ? 1 : 0;
    attrs::put_counts(d, {{"motifs", motifs.size()}, {"metrics", z_vector.size()}, {"nonzero_motifs", nonzero},
        {"positive_metrics", positive}});
    // The two norms go out under keys that differ from the parameter names: motif_norm as fw_l2
    // and feature_norm as mw_l2. A search for either name has to cover both spellings.
    attrs::put_numbers(d, {{"fw_l2", motif_norm}, {"mw_l2", feature_norm}, {"motif_cosine", motif_cosine},
        {"rri_component", rri_component}, {"shadow_component", shadow_component},
        {"numinous_component", numinous_component}, {"axis_component", axis_component}, {"base", base},
        {"score", score}});
    return d;
  });
}

void emit_psychoid_dream_replay_mapping_metadata(std::string_view op, const std::vector<std::string>& phrases,
                                                 const std::vector<std::string>& symbols,
                                                 std::uint64_t unique_symbols, std::string_view bridge_symbol,
                                                 std::string_view lantern_symbol, std::string_view diary) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = psychoid_object("psychoid_dream_replay_mapping");
    attrs::put_counts(d, {{"phrases", phrases.size()}, {"symbols", symbols.size()},
        {"unique_symbols", unique_symbols}});
    // The two chosen symbols are sent as text, while phrases and symbols are represented by their
    // counts.
    d.put_str("bridge_symbol", bridge_symbol);
    d.put_str("lantern_symbol", lantern_symbol);
    // The length of the view in bytes; the diary text itself stays out of the event.
    attrs::put_count(d, "diary_chars", diary.size());
    d.put_bool("empty", phrases.empty());
    return d;
  });
}

}  // namespace qn::telemetry
