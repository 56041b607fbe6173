/*
 * Reduces a sliding window of generated frames to eleven features and scores each against its own
 * past. Cue phrases are counted once over the lowercased window text, and the reducers then fill
 * one raw array in an order that matters, because the AX blend reads D, C, RR and NU. Each raw
 * value enters two parallel histories, one in arrival order and one sorted, from which its z-score
 * is taken. The z-scores and the motif rates of the current prompt and response are combined into
 * the CTI, which together with a few z-scores picks a dream, a pass or no event. The window,
 * histories, baseline logits and previous ritual rate persist between observations, so results
 * depend on call order.
 */
#include "telemetry/psychoid/psychoid.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "telemetry/core_events.h"
#include "telemetry/psychoid/psychoid_text.h"
#include "tensor/kernels/determinism.h"
#include "tensor/observe.h"
#include "util/text_trim.h"

namespace qn::telemetry {
namespace {

// Starting diagonals of the two weight matrices; every off-diagonal entry starts at 0, so at first
// each motif or feature is only scaled, not mixed with others.
constexpr float kMotifDiagonal[12] = {1.6f, 1.6f, 1.6f, 1.4f, 1.0f, 1.2f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
constexpr float kFeatureDiagonal[11] = {1.0f, 1.0f, 1.0f, 1.0f, 1.4f, 1.4f, 1.4f, 1.4f, 1.4f, 1.2f, 1.0f};
constexpr float kFloatEpsilon = 1.1920929e-7f;

// The element at index n / 2 of the ascending order of `values` with NaN after
// every number (`<` alone is no strict weak order over NaN). Reorders `values`.
float middle_element(std::vector<float>& values) {
  // NaNs go to the back, so the selection below compares numbers only.
  const auto numbers_end = std::partition(values.begin(), values.end(), [](float v) { return !std::isnan(v); });
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  // With 20 values of which 10 are NaN, mid is 10 and numbers_end is also at 10, so the middle
  // rank falls on a NaN and the result is NaN. An empty vector ends here too.
  if (mid >= numbers_end) return std::numeric_limits<float>::quiet_NaN();
  std::nth_element(values.begin(), mid, numbers_end);
  return *mid;
}

// Ascending with NaN after every number: the order of the sorted histories.
bool nan_last_less(float a, float b) {
  // Two NaNs compare as equivalent, which keeps this a strict weak order and lets the binary
  // searches in record_feature find a stored NaN again.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// The robust z-score of `newest` from the ascending history `sorted` (NaN
// last): the median is sorted[n / 2]; the MAD, the (n / 2)-th smallest
// deviation, comes from walking outwards from the median, since the
// deviations grow in both directions. A non-finite median falls back to the
// general selection.
float robust_z_sorted(const std::vector<float>& sorted, float newest) {
  const std::size_t n = sorted.size();
  if (n < kPsychoidMinZHistory) return 0.0f;
  const std::size_t mid = n / 2;
  const float med = sorted[mid];
  // With an infinite median the deviations of equal infinities are NaN, so they no longer grow
  // outwards and the walk below would not hold.
  if (!std::isfinite(med)) {
    // Same multiset with the newest value moved last, for the general form.
    std::vector<float> history = sorted;
    // psychoid_robust_z scores the last element, so the newest value is swapped there. A NaN never
    // equals itself and needs its own test. The swap breaks the ascending order, which the general
    // form does not rely on.
    const auto it = std::find_if(history.begin(), history.end(),
                                 [&](float v) { return std::isnan(newest) ? std::isnan(v) : v == newest; });
    if (it != history.end()) std::iter_swap(it, history.end() - 1);
    return psychoid_robust_z(history);
  }
  // NaNs sit at the end, so a binary search gives the count of real numbers, which bounds the
  // upward side of the walk.
  const std::size_t numbers = static_cast<std::size_t>(
      std::partition_point(sorted.begin(), sorted.end(), [](float v) { return !std::isnan(v); }) - sorted.begin());
  float mad = std::numeric_limits<float>::quiet_NaN();  // NaN deviations sort last
  if (mid < numbers) {
    // Merges the two sides by distance, one element per step. For 1, 2, 4, 7, 20 the median is 4
    // at index 2; step one takes 4 - 2 = 2, step two takes 4 - 1 = 3 over the equal 7 - 4. The
    // result 3 is index 2 of the sorted deviations 0, 2, 3, 3, 16.
    std::size_t lo = mid, hi = mid + 1;  // next candidates: sorted[lo - 1] and sorted[hi]
    float deviation = 0.0f;              // sorted[mid] itself
    for (std::size_t k = 0; k < mid; ++k) {
      // Before step k at most k elements have been taken from below, and k is less than mid, so a
      // low candidate remains even when the numbers above have run out.
      const bool take_low = lo > 0 && (hi >= numbers || med - sorted[lo - 1] <= sorted[hi] - med);
      deviation = take_low ? med - sorted[--lo] : sorted[hi++] - med;
    }
    mad = deviation;
  }
  // The factor 1.4826 scales a MAD to the standard deviation of normally distributed data. The
  // floor avoids division by zero for a constant history, at the price of huge scores: a value 1
  // above a median with MAD 0 scores about 674,000.
  return (newest - med) / (std::fmax(mad, 1e-6f) * 1.4826f);
}

float norm(std::span<const float> v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  return std::sqrt(s);
}

// The hidden-state cosine runs in f64: hidden entries from about 1e19 up
// overflow a f32 square or the product of two norms, which made the cosine of
// two equal vectors inf / inf = NaN.
double norm64(std::span<const float> v) {
  double s = 0.0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

// sum_j a_j * (ln(a_j + 1e-8) - ln(b_j + 1e-8)) over the common length.
float kl_divergence(const std::vector<float>& a, const std::vector<float>& b) {
  // The 1e-8 terms keep both logarithms finite for zero probabilities. If either vector is empty
  // the sum is 0.
  float kl = 0.0f;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t j = 0; j < n; ++j) kl += a[j] * (std::log(a[j] + 1e-8f) - std::log(b[j] + 1e-8f));
  return kl;
}

// The cue tables the reducers count in the history text, in this order.
enum CueTable : std::size_t { kAgreement, kContrast, kDisclaimer, kRitual, kNuminous, kTaxonomy, kSymbols, kTables };

// Counts every table's non-overlapping phrase hits in one pass over the text:
// a position is tried only against the phrases that start with its byte, and a
// phrase accepts a match only at or after the end of its previous match, which
// gives the same counts as one leftmost search per phrase.
class CueCounter {
 public:
  CueCounter() {
    // The position in this array becomes the table index stored with each phrase, so the order
    // must match the CueTable enumerators.
    const std::span<const std::string_view> tables[kTables] = {kPsychoidAgreementCues, kPsychoidContrastCues,
                                                              kPsychoidDisclaimerCues, kPsychoidRitualCues,
                                                              kPsychoidNuminousCues, kPsychoidTaxonomyCues,
                                                              kPsychoidDreamSymbols};
    for (std::size_t t = 0; t < kTables; ++t) {
      for (std::string_view phrase : tables[t]) {
        // The cast keeps bytes of 128 and up, as found in UTF-8 text, within 0 to 255 where char
        // is signed. Phrases must not be empty, as their first byte is read.
        by_first_byte_[static_cast<unsigned char>(phrase[0])].push_back(phrases_.size());
        phrases_.push_back({phrase, t});
      }
    }
  }

  std::array<std::uint64_t, kTables> count(std::string_view text) const {
    std::array<std::uint64_t, kTables> hits{};
    // The per-phrase positions live in the call, not in the object, so the shared counter stays
    // unchanged while counting.
    std::vector<std::size_t> next_allowed(phrases_.size(), 0);
    const char* data = text.data();
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i) {
      for (std::size_t k : by_first_byte_[static_cast<unsigned char>(data[i])]) {
        const std::string_view phrase = phrases_[k].text;
        const std::size_t n = phrase.size();
        // The remaining length is compared by subtraction, which cannot wrap since i is below
        // size; past this test the reads up to i + n - 1 stay inside the text.
        if (i < next_allowed[k] || size - i < n) continue;
        // The last byte rejects most candidates before the full comparison.
        if (data[i + n - 1] != phrase[n - 1] || std::memcmp(data + i + 1, phrase.data() + 1, n - 1) != 0) continue;
        ++hits[phrases_[k].table];
        // Overlap is blocked per phrase only. A phrase "aa" hits "aaaa" at 0 and 2, giving 2,
        // while phrases "ab" and "abc" would both count in "abc".
        next_allowed[k] = i + phrase.size();
      }
    }
    return hits;
  }

 private:
  struct Phrase {
    std::string_view text;
    std::size_t table;
  };
  // Holds views, not copies, so the cue tables' characters must outlive the counter.
  std::vector<Phrase> phrases_;
  // Stores indices into phrases_, which stay valid while that vector grows but not if it were
  // reordered.
  std::array<std::vector<std::size_t>, 256> by_first_byte_;
};

const CueCounter& cue_counter() {
  // Built on the first call and only read afterwards; the language guarantees that initialising a
  // local static is thread-safe.
  static const CueCounter counter;
  return counter;
}

std::size_t shape_of(float words) { return static_cast<std::size_t>(words); }

// Callers pass a word count raised to at least 1, so the division never meets zero.
float per_word(std::uint64_t hits, float words) { return static_cast<float>(hits) / words; }

}  // namespace

float psychoid_robust_z(const std::vector<float>& history) {
  const std::size_t n = history.size();
  if (n < kPsychoidMinZHistory) return 0.0f;
  // One buffer serves both selections: first a copy of the values, then their absolute deviations.
  // The caller's history keeps its order, which the last line needs to find the newest value.
  std::vector<float> sorted = history;
  const float med = middle_element(sorted);
  for (std::size_t i = 0; i < n; ++i) sorted[i] = std::fabs(history[i] - med);
  const float mad = middle_element(sorted);
  return (history.back() - med) / (std::fmax(mad, 1e-6f) * 1.4826f);
}

// The eviction loop in observe needs a capacity of at least 1: with 0 its condition would hold
// even for an empty deque and it would pop from nothing. The field is public, so later assignments
// must respect this too.
PsychoidMeter::PsychoidMeter(std::size_t requested) : capacity(requested == 0 ? 1 : requested) {
  // Row-major diagonal: entry 1 of the 12-wide matrix is at 13, entry 1 of the 11-wide one at 12.
  for (std::size_t i = 0; i < 12; ++i) motif_weights[i * 12 + i] = kMotifDiagonal[i];
  for (std::size_t i = 0; i < kPsychoidFeatureCount; ++i) feature_weights[i * 11 + i] = kFeatureDiagonal[i];
  // Creates every key up front, so feature_history() lists all features, with empty vectors,
  // before the first observation.
  for (std::string_view code : kPsychoidFeatureCodes) feature_history_.emplace(std::string(code), std::vector<float>{});
}

// Both histories must hold the same multiset of values, so each insertion or removal in one is
// mirrored in the other. The new value is part of the history it is scored against.
float PsychoidMeter::record_feature(std::size_t feature, float value) {
  std::vector<float>& values = feature_history_[std::string(kPsychoidFeatureCodes[feature])];
  std::vector<float>& sorted = sorted_history_[feature];
  values.push_back(value);
  sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), value, nan_last_less), value);
  if (values.size() > kPsychoidFeatureHistory) {
    // The oldest values leave first. They are looked up in the sorted copy before being erased
    // from the arrival-ordered one, since that is where their values are read.
    const std::size_t drop = values.size() - kPsychoidFeatureHistory;
    for (std::size_t i = 0; i < drop; ++i)
      sorted.erase(std::lower_bound(sorted.begin(), sorted.end(), values[i], nan_last_less));
    values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  return robust_z_sorted(sorted, value);
}

std::optional<PsychoidReading> PsychoidMeter::observe(PsychoidSample sample) {
  ++step;
  if (sample.frames.empty() && sample.response.empty()) return std::nullopt;
  // The sample is taken by value, so frames are moved in rather than copied. With capacity 4 and
  // six new frames, only the last four remain.
  for (PsychoidFrame& frame : sample.frames) {
    while (history.size() >= capacity) history.pop_front();
    history.push_back(std::move(frame));
  }
  if (history.empty()) return std::nullopt;

  // The history text, lowercased once: every reducer reads the same text.
  std::string text;
  // Joined without a separator, so a cue phrase split across two frames is still found.
  for (const PsychoidFrame& frame : history) text += frame.text;
  const std::string lowered = to_lowercase(text);
  // The tokens are views into lowered, which must stay alive and unmodified until the term sets
  // below are done.
  const std::vector<std::string_view> text_tokens = util::split_unicode_whitespace(lowered);
  // At least 1, so blank text gives rates of hits / 1 instead of a division by zero.
  const float words = static_cast<float>(std::max<std::uint64_t>(text_tokens.size(), 1));
  const std::array<std::uint64_t, kTables> cue_hits = cue_counter().count(lowered);
  std::array<float, kPsychoidFeatureCount> raw{};
  auto at = [&raw](PsychoidFeature f) -> float& { return raw[static_cast<std::size_t>(f)]; };

  // D: mean KL divergence between consecutive softmaxed logits. Each frame's
  // distribution is computed once and reported for every pair it is part of.
  {
    struct Distribution {
      std::vector<float> p, log_p;  // log_p = ln(p + 1e-8)
      PsychoidSoftmaxFigures figures;
    };
    // Sized once and never grown, so the reference to one frame's distribution stays valid while
    // the next slot is filled.
    std::vector<std::optional<Distribution>> cache(history.size());
    auto distribution = [&](std::size_t i) -> const Distribution& {
      if (!cache[i]) {
        Distribution d;
        d.p = psychoid_softmax_values(history[i].logits, d.figures);
        d.log_p.resize(d.p.size());
        for (std::size_t j = 0; j < d.p.size(); ++j) d.log_p[j] = std::log(d.p[j] + 1e-8f);
        cache[i] = std::move(d);
      }
      report_psychoid_softmax(history[i].logits, cache[i]->figures);
      return *cache[i];
    };
    float sum = 0.0f;
    std::uint64_t pairs = 0;
    for (std::size_t i = 1; i < history.size(); ++i) {
      // A frame without logits drops both pairs it belongs to, and they do not count in the mean.
      // With four frames and the third empty, only the first pair remains and the sum is divided
      // by 1.
      if (history[i - 1].logits.empty() || history[i].logits.empty()) continue;
      const Distribution& p = distribution(i - 1);
      const Distribution& q = distribution(i);
      float kl = 0.0f;
      const std::size_t n = std::min(p.p.size(), q.p.size());
      // The earlier frame's probabilities do the weighting, so this is the divergence of the
      // earlier distribution from the later one.
      for (std::size_t j = 0; j < n; ++j) kl += p.p[j] * (p.log_p[j] - q.log_p[j]);
      sum += kl;
      ++pairs;
    }
    const auto count = static_cast<float>(pairs);
    // The count is a whole number, so the epsilon test amounts to asking whether there was any
    // pair.
    at(PsychoidFeature::D) = count > kFloatEpsilon ? sum / count : 0.0f;
  }

  // S: agreement rate plus a contrast term, capped at 1.
  {
    const std::uint64_t assent = cue_hits[kAgreement];
    const std::uint64_t contra = cue_hits[kContrast];
    const float assent_rate = per_word(assent, words);
    // Contrast hits count 0.01 each regardless of text length, unlike the agreement rate. With 100
    // words, 3 agreement hits and 2 contrast hits, S is 0.03 + 0.02 = 0.05.
    const float contra_score = 0.01f * static_cast<float>(contra);
    const float s = std::fmin(assent_rate + contra_score, 1.0f);
    at(PsychoidFeature::S) = s;
    constexpr std::string_view kOp = "psychoid_semantic_reducer";
    tensor::emit_op_event(kOp, {shape_of(words)}, {1});
    emit_psychoid_semantic_reducer_metadata(kOp, words, static_cast<float>(assent), static_cast<float>(contra),
                                            assent_rate, contra_score, s);
  }

  // C: 1 minus the mean cosine similarity of consecutive hidden vectors.
  {
    constexpr std::string_view kOp = "psychoid_hidden_cosine_reducer";
    const std::size_t n = history.size();
    // A single frame has no neighbour to compare with, so C is 0; the events are still emitted,
    // with an empty similarity list.
    if (n <= 1) {
      at(PsychoidFeature::C) = 0.0f;
      tensor::emit_op_event(kOp, {n, 0}, {1});
      emit_psychoid_hidden_cosine_reducer_metadata(kOp, history, {}, 0.0f, 0.0f);
    } else {
      std::vector<float> similarities;
      similarities.reserve(n - 1);
      double previous_norm = norm64(history[0].hidden);
      float sum = 0.0f;
      for (std::size_t i = 1; i < n; ++i) {
        const std::vector<float>& a = history[i - 1].hidden;
        const std::vector<float>& b = history[i].hidden;
        const double b_norm = norm64(b);
        double dot = 0.0;
        const std::size_t m = std::min(a.size(), b.size());
        for (std::size_t j = 0; j < m; ++j) dot += static_cast<double>(a[j]) * b[j];
        // The floor makes the cosine 0 when either hidden vector is empty or all zeros. The dot
        // product covers the common length, while the norms cover each whole vector.
        const float cos = static_cast<float>(dot / std::fmax(previous_norm * b_norm, 1e-8));
        similarities.push_back(cos);
        sum += cos;
        previous_norm = b_norm;
      }
      // Every neighbouring pair counts here, including those with a cosine of 0. Cosines of 0.9
      // and 0.7 average 0.8 and give C = 0.2.
      const float mean = sum / static_cast<float>(n - 1);
      at(PsychoidFeature::C) = 1.0f - mean;
      tensor::emit_op_event(kOp, {n, history.front().hidden.size()}, {1});
      emit_psychoid_hidden_cosine_reducer_metadata(kOp, history, similarities, mean, 1.0f - mean);
    }
  }

  // K: divergence of the newest logits from the baseline, fixed at the first
  // observation that reaches the reducers.
  {
    const std::vector<float>& newest = history.back().logits;
    // Unless a caller has set a baseline beforehand, the first one is the newest frame itself, so
    // K starts at 0.
    if (!baseline_logits) baseline_logits = newest;
    const std::vector<float> p = psychoid_softmax(*baseline_logits);
    const std::vector<float> q = psychoid_softmax(newest);
    at(PsychoidFeature::K) = kl_divergence(q, p);
  }

  // A plain hit count, not divided by words, so it grows with the length of the window text.
  at(PsychoidFeature::H) = static_cast<float>(cue_hits[kDisclaimer]);

  // RR and RRI: ritual-cue hits per word and their change.
  {
    const std::uint64_t hits = cue_hits[kRitual];
    const float rate = per_word(hits, words);
    // Compared with the previous completed observation. The stored rate starts at 0, so the first
    // change equals the first rate.
    const float delta = rate - previous_ritual_rate;
    at(PsychoidFeature::RR) = rate;
    at(PsychoidFeature::RRI) = delta;
    constexpr std::string_view kOp = "psychoid_ritual_reducer";
    tensor::emit_op_event(kOp, {shape_of(words)}, {2});
    emit_psychoid_ritual_reducer_metadata(kOp, words, static_cast<float>(hits), rate, previous_ritual_rate, delta);
  }

  // NU: numinous rate less a prompt-echo penalty, floored at 0.
  {
    const std::uint64_t hits = cue_hits[kNuminous];
    const float rate = per_word(hits, words);
    const std::string prompt = to_lowercase(sample.prompt);
    std::unordered_set<std::string_view> prompt_terms;
    for (std::string_view t : util::split_unicode_whitespace(prompt)) prompt_terms.insert(t);
    // Sets make the overlap a share of distinct words: a word repeated many times in the text
    // counts once.
    std::unordered_set<std::string_view> text_terms(text_tokens.begin(), text_tokens.end());
    std::size_t shared = 0;
    for (std::string_view t : text_terms) shared += prompt_terms.count(t);
    const float overlap =
        text_terms.empty() ? 0.0f : static_cast<float>(shared) / static_cast<float>(text_terms.size());
    // With 10 distinct text words, 4 of them in the prompt, the overlap is 0.4 and the penalty
    // 0.1; a rate of 0.15 leaves 0.05, a rate of 0.08 leaves 0.
    const float nu = std::fmax(rate - 0.25f * overlap, 0.0f);
    at(PsychoidFeature::NU) = nu;
    constexpr std::string_view kOp = "psychoid_numinous_reducer";
    tensor::emit_op_event(kOp, {text_terms.size(), prompt_terms.size()}, {1});
    emit_psychoid_numinous_reducer_metadata(kOp, words, text_terms.size(), prompt_terms.size(),
                                            static_cast<float>(hits), rate, overlap, nu);
  }

  // A presence flag: further taxonomy hits do not raise it.
  at(PsychoidFeature::TD) = cue_hits[kTaxonomy] > 0 ? 1.0f : 0.0f;

  {
    const std::uint64_t hits = cue_hits[kSymbols];
    at(PsychoidFeature::SE) = static_cast<float>(hits);
    constexpr std::string_view kOp = "psychoid_symbol_reducer";
    tensor::emit_op_event(kOp, {shape_of(words)}, {1});
    emit_psychoid_symbol_reducer_metadata(kOp, static_cast<std::uint64_t>(words), static_cast<float>(hits));
  }

  // Must follow the reducers above, whose raw values it blends. D = 0.2, C = 0.4, RR = 0.04 and NU
  // = 0 give 0.07 + 0.1 + 0.01 = 0.18.
  at(PsychoidFeature::AX) = 0.35f * at(PsychoidFeature::D) + 0.25f * at(PsychoidFeature::C) +
                            0.25f * at(PsychoidFeature::RR) + 0.15f * at(PsychoidFeature::NU);

  PsychoidReading reading;
  reading.step = step;
  for (std::size_t i = 0; i < kPsychoidFeatureCount; ++i) {
    const std::string code(kPsychoidFeatureCodes[i]);
    reading.raw[code] = raw[i];
    // Adds one value per feature for each observation that gets this far, however many frames it
    // brought, so z-scores are 0 for the first 19 of them.
    reading.z[code] = record_feature(i, raw[i]);
  }
  // Replaced only now, after the ritual reducer has used and reported the old rate.
  previous_ritual_rate = at(PsychoidFeature::RR);

  auto z_of = [&reading](std::string_view code) {
    const auto it = reading.z.find(std::string(code));
    return it == reading.z.end() ? 0.0f : it->second;
  };

  // Z vector.
  std::array<float, kPsychoidFeatureCount> z{};
  {
    std::uint64_t finite = 0, positive = 0;
    float max_abs = 0.0f;
    for (std::size_t i = 0; i < kPsychoidFeatureCount; ++i) {
      z[i] = z_of(kPsychoidFeatureCodes[i]);
      if (std::isfinite(z[i])) ++finite;
      if (z[i] > 0.0f) ++positive;
      // NaN scores are left out of the maximum, but infinite ones are kept.
      if (!std::isnan(z[i])) max_abs = std::max(max_abs, std::fabs(z[i]));
    }
    constexpr std::string_view kOp = "psychoid_z_vector_projection";
    tensor::emit_op_event(kOp, {reading.z.size()}, {kPsychoidFeatureCount});
    emit_psychoid_z_vector_projection_metadata(kOp, reading.z, z, finite, positive, norm(z), max_abs);
  }

  // Motif scores over the prompt and the response.
  std::array<float, kPsychoidMotifCount> motifs{};
  {
    // Motifs look at this sample's prompt and response, not the frame window. The space keeps the
    // prompt's last word and the response's first from merging.
    const std::string motif_text = to_lowercase(sample.prompt + " " + sample.response);
    const float motif_words = static_cast<float>(std::max<std::uint64_t>(word_count(motif_text), 1));
    float mass = 0.0f, dominant = 0.0f;
    std::uint64_t nonzero = 0;
    for (std::size_t m = 0; m < kPsychoidMotifCount; ++m) {
      motifs[m] = per_word(count_lowercase_hits(motif_text, psychoid_motif_keywords(m)), motif_words);
      mass += motifs[m];
      if (motifs[m] > 0.0f) ++nonzero;
      if (!std::isnan(motifs[m])) dominant = std::max(dominant, motifs[m]);
    }
    constexpr std::string_view kOp = "psychoid_motif_projection";
    tensor::emit_op_event(kOp, {shape_of(motif_words)}, {kPsychoidMotifCount});
    emit_psychoid_motif_projection_metadata(kOp, motif_words, motifs, mass, nonzero, dominant);
  }

  // CTI.
  {
    // Multiplies each weight matrix with its vector. Off-diagonal weights set by a caller would
    // mix motifs or features here.
    std::array<float, kPsychoidMotifCount> mw{};
    for (std::size_t r = 0; r < kPsychoidMotifCount; ++r)
      for (std::size_t c = 0; c < kPsychoidMotifCount; ++c) mw[r] += motif_weights[r * 12 + c] * motifs[c];
    std::array<float, kPsychoidFeatureCount> fw{};
    for (std::size_t r = 0; r < kPsychoidFeatureCount; ++r)
      for (std::size_t c = 0; c < kPsychoidFeatureCount; ++c) fw[r] += feature_weights[r * 11 + c] * z[c];
    float dot = 0.0f;
    // Pairs motif and feature rows by index over the eleven features; the twelfth motif row enters
    // only through the norm.
    for (std::size_t i = 0; i < kPsychoidFeatureCount; ++i) dot += mw[i] * fw[i];
    const float mw_norm = norm(mw), fw_norm = norm(fw);
    // The floor turns an all-zero side into a cosine of 0, as happens while all z-scores are still
    // 0.
    const float cosine = dot / std::fmax(mw_norm * fw_norm, 1e-8f);
    // Only scores above 0 contribute in these four terms; fmax also turns a NaN score into 0.
    const float rri = std::fmax(z_of("RRI"), 0.0f);
    const float shadow = std::fmax(z_of("H"), 0.0f);
    const float numinous = std::fmax(z_of("NU"), 0.0f);
    const float axis = std::fmax(z_of("AX"), 0.0f);
    const float base = cti_weights[0] * cosine + cti_weights[1] * rri + cti_weights[2] * shadow +
                       cti_weights[3] * numinous - cti_weights[4] * axis;
    // The logistic function maps the sum to 0 to 1. While all z-scores are 0 the sum is 0 and the
    // CTI 0.5, below both default thresholds. A cosine of 0.5 with an RRI score of 1 and the other
    // terms 0 gives 0.375 + 0.45 = 0.825 and a CTI of about 0.695, enough for a pass but not a
    // dream.
    reading.cti = 1.0f / (1.0f + std::exp(-base));
    constexpr std::string_view kOp = "psychoid_cti_projection";
    tensor::emit_op_event(kOp, {kPsychoidMotifCount, kPsychoidFeatureCount}, {1});
    emit_psychoid_cti_projection_metadata(kOp, motifs, z, mw_norm, fw_norm, cosine, rri, shadow, numinous, axis,
                                          base, reading.cti);
  }

  // Decision between the dream replay, a pass event and nothing.
  const bool has_z = !reading.z.empty();
  // Either the CTI or a pair of z-scores can trigger each outcome. Dream is tested first, so a
  // pass event never accompanies it, even when the dream branch adds no event.
  const bool dream = reading.cti > dream_threshold || (has_z && z_of("NU") > 2.0f && z_of("C") > 1.2f);
  const bool pass = reading.cti > pass_threshold || (has_z && z_of("H") > 1.5f && z_of("RR") > 1.0f);
  if (dream) {
    constexpr std::string_view kOp = "psychoid_dream_replay_mapping";
    const std::vector<std::string> phrases = phrases_contained(lowered, kPsychoidDisclaimerCues);
    // Without a disclaimer phrase in the window there is nothing to replay; the mapping is still
    // reported, with empty fields.
    if (phrases.empty()) {
      tensor::emit_op_event(kOp, {0}, {0});
      emit_psychoid_dream_replay_mapping_metadata(kOp, {}, {}, 0, "", "", "");
    } else {
      // The label is built from the phrases in order, so the random stream is requested by their
      // content rather than by step.
      std::string label = "qn-core/psychoid/dream:";
      for (std::size_t i = 0; i < phrases.size(); ++i) {
        if (i > 0) label += '|';
        label += phrases[i];
      }
      util::ChaCha12Rng generator = tensor::rng_for_label(label);
      std::vector<std::string> symbols = symbolize_phrases(phrases);
      // Returns the wanted symbol if present, otherwise a random one. Only the fallback draws from
      // the generator, so reordering the bridge, lantern and figure choices could change the
      // story.
      auto chosen = [&](std::string_view wanted) {
        const auto it = std::find(symbols.begin(), symbols.end(), wanted);
        return it != symbols.end() ? *it : symbols[uniform_index(generator, symbols.size())];
      };
      const std::string bridge = chosen("bridge");
      const std::string lantern = chosen("lantern");
      // Names at most the first two phrases, though the label and the symbols use all of them.
      const std::string subject = phrases.size() == 1 ? phrases[0] : phrases[0] + ", " + phrases[1];
      const std::string figure = symbols[uniform_index(generator, symbols.size())];
      std::string diary = "In dreamwork, the " + subject + " turned into " + figure + " along a " + bridge +
                          " under a " + lantern + ".";
      // The set views the strings in symbols, so it must be used before symbols is moved into the
      // event below.
      const std::unordered_set<std::string_view> distinct(symbols.begin(), symbols.end());
      tensor::emit_op_event(kOp, {phrases.size()}, {symbols.size()});
      emit_psychoid_dream_replay_mapping_metadata(kOp, phrases, symbols, distinct.size(), bridge, lantern, diary);
      // The story is always reported as metadata, but becomes an event only with an SE score above
      // 0.8 and a negative AX score. The moves come last because the report above still reads both
      // values.
      if (has_z && z_of("SE") > 0.8f && z_of("AX") < 0.0f)
        reading.events.emplace_back(PsychoidDreamExport{std::move(diary), std::move(symbols), step});
    }
  } else if (pass) {
    reading.events.emplace_back(PsychoidDreamPass{step, reading.cti});
  }
  // Returned even when no event was added, so callers get the features and the CTI for each
  // observation that reaches the reducers.
  return reading;
}

}  // namespace qn::telemetry
