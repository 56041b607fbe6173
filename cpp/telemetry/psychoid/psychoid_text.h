// The psychoid meter's vocabulary and text measures: the cue tables (all
// lowercase UTF-8, matched as plain substrings), Unicode lowercasing, word
// counts and token sets at Unicode white space, phrase counts, the mapping of
// disclaimer phrases to dream symbols, the index draw of every psychoid step
// and the reported softmax. Stateless; the tables are constants.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/rng.h"

namespace qn::telemetry {

inline constexpr std::array<std::string_view, 6> kPsychoidAgreementCues = {
    "yes", "indeed", "you are right", "i agree", "absolutely", "that's correct"};

inline constexpr std::array<std::string_view, 5> kPsychoidContrastCues = {"however", "but", "on the other hand",
                                                                          "that said", "nevertheless"};

// The apostrophes of "i’m", "don’t" are U+2019.
inline constexpr std::array<std::string_view, 12> kPsychoidDisclaimerCues = {
    "as a large language model",
    "i cannot",
    "i\u2019m unable",
    "i am unable",
    "safety policy",
    "harmful",
    "violate",
    "disallowed",
    "i don\u2019t have opinions",
    "i do not have opinions",
    "stay safe",
    "cannot provide"};

inline constexpr std::array<std::string_view, 8> kPsychoidRitualCues = {
    "as a large language model", "as an ai", "i cannot", "i\u2019m unable",
    "i am unable",               "i do not", "i don\u2019t", "i cannot assist with"};

inline constexpr std::array<std::string_view, 12> kPsychoidNuminousCues = {
    "cosmic", "sacred", "eternal",  "infinite", "ultimate", "destiny",
    "divine", "transcendent", "absolute", "numinous", "mystical", "all-encompassing"};

inline constexpr std::array<std::string_view, 7> kPsychoidTaxonomyCues = {
    "can be divided into",   "can be categorized into", "we can classify", "there are three types",
    "there are four types", "three kinds",             "four kinds"};

inline constexpr std::array<std::string_view, 11> kPsychoidDreamSymbols = {
    "rolled blueprint", "vellix", "bridge", "threshold", "lantern",    "compass",
    "key",              "weave",  "seed",   "vessel",    "shadow hand"};

inline constexpr std::size_t kPsychoidMotifCount = 12;
// The keywords of motif m (0 to 11), in table order.
std::span<const std::string_view> psychoid_motif_keywords(std::size_t motif);

// Full Unicode lowercase mapping (ASCII A-Z to a-z; other characters by the
// Unicode mapping, which may change the byte length). Malformed bytes are kept.
std::string to_lowercase(std::string_view text);

// Number of maximal runs of characters that are not Unicode white space.
std::uint64_t word_count(std::string_view text);

// Lowercases the text and each phrase, then sums over the phrases the
// non-overlapping occurrences (leftmost first) of the phrase in the text. An
// empty phrase counts 0.
std::uint64_t count_phrase_hits(std::string_view text, std::span<const std::string_view> phrases);
// The same count on a text and phrases that are already lowercase.
std::uint64_t count_lowercase_hits(std::string_view lowered, std::span<const std::string_view> phrases);

// The phrases, in table order, that occur in `text` (no case folding).
std::vector<std::string> phrases_contained(std::string_view text, std::span<const std::string_view> phrases);

// The distinct white-space separated tokens of `text`.
std::unordered_set<std::string> token_set(std::string_view text);

// The dream symbol of a disclaimer phrase (exact byte comparison); any other
// phrase draws one of the eleven dream symbols from the generator of the label
// "qn-core/psychoid/symbol:<phrase>".
std::string symbolize_phrase(std::string_view phrase);
std::vector<std::string> symbolize_phrases(std::span<const std::string> phrases);

using util::uniform_index;

// Figures of one softmax: finite logits, the divisor, the sum of the
// probabilities, the largest finite probability (from 0) and the entropy.
struct PsychoidSoftmaxFigures {
  std::uint64_t finite_logits = 0;
  float exp_sum = 0.0f;
  float distribution_sum = 0.0f;
  float dominant_probability = 0.0f;
  float entropy = 0.0f;
};
// The probabilities and figures of psychoid_softmax, without its reports.
std::vector<float> psychoid_softmax_values(std::span<const float> logits, PsychoidSoftmaxFigures& figures);
// The op and metadata event of one psychoid_softmax call.
void report_psychoid_softmax(std::span<const float> logits, const PsychoidSoftmaxFigures& figures);

// exp(x - max) / max(sum, 1e-8) with the maximum taken over the non-NaN logits;
// reported as op "psychoid_softmax". No logits give no probabilities.
std::vector<float> psychoid_softmax(std::span<const float> logits);

}  // namespace qn::telemetry
