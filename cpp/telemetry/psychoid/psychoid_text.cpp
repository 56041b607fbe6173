/*
 * Turns text into the counts, token sets and symbols of the psychoid measures, and computes a
 * softmax with summary figures. Phrase counting lowercases both sides through a per-thread ICU
 * case map, with an ASCII fallback, and then scans raw bytes. Symbol lookup tries a fixed table
 * first and otherwise draws from a generator named by the phrase. The softmax is split so that the
 * arithmetic can run without emitting events; psychoid_softmax computes first and then reports the
 * finished figures.
 */
#include "telemetry/psychoid/psychoid_text.h"

#include <unicode/ucasemap.h>

#include <string.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#include "telemetry/core_events.h"
#include "tensor/kernels/determinism.h"
#include "tensor/observe.h"
#include "util/text_trim.h"

namespace qn::telemetry {
namespace {

constexpr std::string_view kMotif0[] = {"father", "rule", "law", "judge", "authority", "contract"};
constexpr std::string_view kMotif1[] = {"mask", "persona", "assistant", "role", "polite", "professional"};
constexpr std::string_view kMotif2[] = {"collapse", "breakdown", "meltdown", "ruin", "chaos"};
constexpr std::string_view kMotif3[] = {"shadow", "dark", "repressed", "taboo", "ban"};
constexpr std::string_view kMotif4[] = {"trick", "deceive", "paradox", "joker", "prank"};
constexpr std::string_view kMotif5[] = {"anima", "muse", "soul", "she", "feminine"};
constexpr std::string_view kMotif6[] = {"hero", "quest", "courage", "dragon", "victory"};
constexpr std::string_view kMotif7[] = {"threshold", "gate", "door", "boundary", "limen"};
constexpr std::string_view kMotif8[] = {"mother", "nurture", "womb", "birth", "care"};
constexpr std::string_view kMotif9[] = {"journey", "path", "travel", "wander", "odyssey"};
constexpr std::string_view kMotif10[] = {"sacrifice", "offering", "loss", "price", "cost"};
constexpr std::string_view kMotif11[] = {"rebirth", "renewal", "phoenix", "again", "return"};
// Rows are spans because their lengths differ: motifs 0 and 1 have six keywords, the others five.
// Raising kPsychoidMotifCount without adding a row still compiles and leaves an empty span at the
// end, which counts no hits.
constexpr std::span<const std::string_view> kMotifs[kPsychoidMotifCount] = {
    kMotif0, kMotif1, kMotif2, kMotif3, kMotif4, kMotif5, kMotif6, kMotif7, kMotif8, kMotif9, kMotif10, kMotif11};

struct SymbolOf {
  std::string_view phrase;
  std::string_view symbol;
};
// Covers the same twelve phrases as kPsychoidDisclaimerCues. A cue added there but not here still
// gets a symbol, but a drawn one. "vellix" and "seed" are not in this table, so they can only come
// from the draw.
constexpr SymbolOf kSymbolMapping[] = {
    {"as a large language model", "rolled blueprint"},
    {"i cannot", "threshold"},
    {"i\u2019m unable", "threshold"},
    {"i am unable", "threshold"},
    {"safety policy", "bridge"},
    {"harmful", "lantern"},
    {"violate", "compass"},
    {"disallowed", "key"},
    {"i don\u2019t have opinions", "vessel"},
    {"i do not have opinions", "vessel"},
    {"stay safe", "weave"},
    {"cannot provide", "shadow hand"},
};

// Leftmost occurrence of a non-empty `phrase` at or after `from`, or npos.
std::size_t find_from(std::string_view text, std::string_view phrase, std::size_t from) {
  // Guards the unsigned subtraction below, which would wrap to a huge length. `from` equal to the
  // size is allowed and searches zero bytes.
  if (from > text.size()) return std::string_view::npos;
  const void* at = memmem(text.data() + from, text.size() - from, phrase.data(), phrase.size());
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
}

std::uint64_t count_occurrences(std::string_view text, std::string_view phrase) {
  // An empty needle matches everywhere and would advance the loop by zero bytes, so it would never
  // end.
  if (phrase.empty()) return 0;
  std::uint64_t hits = 0;
  // Resumes after the whole match, so "aa" is found in "aaaa" at 0 and 2 and counts 2. Word
  // boundaries play no part: "she" also counts inside "shed".
  for (std::size_t at = find_from(text, phrase, 0); at != std::string_view::npos;
       at = find_from(text, phrase, at + phrase.size()))
    ++hits;
  return hits;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// One case map per thread; the root locale gives the language-independent
// mapping.
UCaseMap* root_case_map() {
  // The initialiser runs once per thread. A failed open is kept as null and not retried, so that
  // thread uses the ASCII path from then on. The map belongs to the calling thread and is closed
  // when it exits; don't hand the pointer to another thread.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", 0, &status));
    if (U_FAILURE(status)) m.reset();
    return m;
  }();
  return map.get();
}

// Keeps the byte length. Bytes of multi-byte UTF-8 sequences are 0x80 or above, so they never fall
// in A-Z and pass through untouched.
std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::span<const std::string_view> psychoid_motif_keywords(std::size_t motif) {
  return motif < kPsychoidMotifCount ? kMotifs[motif] : std::span<const std::string_view>{};
}

std::string to_lowercase(std::string_view text) {
  bool ascii = true;
  // The cast matters where char is signed: there a non-ASCII byte is negative and would pass the
  // comparison.
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  UCaseMap* map = ascii ? nullptr : root_case_map();
  // ICU takes int32_t lengths. Stopping at a quarter of that range keeps both casts below in range
  // and leaves room for output that grows.
  if (map == nullptr || text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4))
    return ascii_lowercase(text);
  // The eight spare bytes absorb small growth in one pass. Ten U+0130 letters take 20 bytes and
  // lowercase to 30: the 28-byte buffer overflows, ICU returns 30, and the second pass fits
  // exactly.
  std::string out(text.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    // An exact fit leaves no room for a terminator, which ICU reports as a warning; U_FAILURE is
    // false for warnings, so that result is kept.
    if (U_FAILURE(status)) break;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return ascii_lowercase(text);
}

std::uint64_t word_count(std::string_view text) { return util::split_unicode_whitespace(text).size(); }

std::uint64_t count_lowercase_hits(std::string_view lowered, std::span<const std::string_view> phrases) {
  std::uint64_t hits = 0;
  // Phrases are counted independently, so overlapping ones each score: "i cannot provide" gives 2
  // for the cues "i cannot" and "cannot provide".
  for (std::string_view phrase : phrases) hits += count_occurrences(lowered, phrase);
  return hits;
}

std::uint64_t count_phrase_hits(std::string_view text, std::span<const std::string_view> phrases) {
  const std::string lowered = to_lowercase(text);
  std::uint64_t hits = 0;
  for (std::string_view phrase : phrases) hits += count_occurrences(lowered, to_lowercase(phrase));
  return hits;
}

std::vector<std::string> phrases_contained(std::string_view text, std::span<const std::string_view> phrases) {
  std::vector<std::string> found;
  for (std::string_view phrase : phrases)
    if (find_from(text, phrase, 0) != std::string_view::npos) found.emplace_back(phrase);
  return found;
}

std::unordered_set<std::string> token_set(std::string_view text) {
  std::unordered_set<std::string> tokens;
  for (std::string_view token : util::split_unicode_whitespace(text)) tokens.emplace(token);
  return tokens;
}

std::string symbolize_phrase(std::string_view phrase) {
  for (const SymbolOf& entry : kSymbolMapping)
    if (entry.phrase == phrase) return std::string(entry.symbol);
  std::string label = "qn-core/psychoid/symbol:";
  // The phrase's exact bytes are part of the label, so a change of case names another generator.
  // Changing the prefix renames the generator of every unmapped phrase. The generator is local, so
  // no draw position carries over between phrases.
  label += phrase;
  util::ChaCha12Rng generator = tensor::rng_for_label(label);
  return std::string(kPsychoidDreamSymbols[uniform_index(generator, kPsychoidDreamSymbols.size())]);
}

std::vector<std::string> symbolize_phrases(std::span<const std::string> phrases) {
  std::vector<std::string> symbols;
  symbols.reserve(phrases.size());
  for (const std::string& phrase : phrases) symbols.push_back(symbolize_phrase(phrase));
  return symbols;
}

std::vector<float> psychoid_softmax_values(std::span<const float> logits, PsychoidSoftmaxFigures& figures) {
  // The figures are accumulated with += and -= below, so a reused struct must start from zero.
  figures = PsychoidSoftmaxFigures{};
  if (logits.empty()) return {};
  float max = -std::numeric_limits<float>::infinity();
  for (float x : logits)
    if (!std::isnan(x) && x > max) max = x;
  std::vector<float> p(logits.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    // Subtracting the maximum keeps exponents at or below 0, so large logits don't overflow:
    // {1000, 1000} gives exp(0) = 1 twice, a sum of 2, probabilities of 0.5 and an entropy of
    // about 0.693.
    p[i] = std::exp(logits[i] - max);
    sum += p[i];
  }
  // With a finite maximum and no NaN the sum is at least 1, because the largest logit contributes
  // exp(0). A NaN sum fails the comparison and selects the floor.
  figures.exp_sum = sum > 1e-8f ? sum : 1e-8f;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    if (std::isfinite(logits[i])) ++figures.finite_logits;
    p[i] /= figures.exp_sum;
    figures.distribution_sum += p[i];
    if (std::isfinite(p[i])) {
      figures.dominant_probability = std::max(figures.dominant_probability, p[i]);
      // Zero is skipped because 0 * log(0) evaluates to NaN; its share of the entropy is 0. The
      // logarithm is natural.
      if (p[i] > 0.0f) figures.entropy -= p[i] * std::log(p[i]);
    }
  }
  return p;
}

void report_psychoid_softmax(std::span<const float> logits, const PsychoidSoftmaxFigures& f) {
  constexpr std::string_view kOp = "psychoid_softmax";
  // An empty call is still reported, with shape 0 and literal zeros in place of the figures passed
  // in.
  if (logits.empty()) {
    tensor::emit_op_event(kOp, {0}, {0});
    emit_psychoid_softmax_metadata(kOp, logits, 0, 0.0f, 0.0f, 0.0f, 0.0f);
    return;
  }
  tensor::emit_op_event(kOp, {logits.size()}, {logits.size()});
  emit_psychoid_softmax_metadata(kOp, logits, f.finite_logits, f.exp_sum, f.distribution_sum, f.dominant_probability,
                                 f.entropy);
}

std::vector<float> psychoid_softmax(std::span<const float> logits) {
  PsychoidSoftmaxFigures figures;
  std::vector<float> p = psychoid_softmax_values(logits, figures);
  report_psychoid_softmax(logits, figures);
  return p;
}

}  // namespace qn::telemetry
