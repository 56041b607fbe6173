/*
 * Turns a narrative hint's wave figures into one dominant tag, an emphasis, a line of text and
 * JSON, and keeps a registry of named channels, each with a token window, tags and a gain. A
 * hint's wave figures should be set through with_state, which clamps them and then picks the tag
 * again; direct field changes need a call to collapse. The registry methods share channels_, and a
 * channel must be registered before its tags or gain can be read or changed. Input is checked
 * before anything is stored, so a failed call leaves the registry as it was.
 */
#include "nn/language/maxwell.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "nn/language/hints.h"
#include "util/fmt_float.h"
#include "util/text_trim.h"

namespace qn::nn {
namespace {

using tensor::TensorError;

// Clamps into [0, 1]; a NaN stays NaN.
float unit_keep_nan(float x) { return std::isnan(x) ? x : std::min(std::max(x, 0.0f), 1.0f); }

// A NaN fails the comparison and becomes 0, like a negative gain; +inf passes through.
float gain_of(float gain) { return gain > 0.0f ? gain : 0.0f; }

// JSON has no NaN or infinity, so these become null. Widening to double is exact but shows the
// float's real value: 0.1f prints as 0.10000000149011612.
nlohmann::ordered_json number_or_null(float x) {
  return std::isfinite(x) ? nlohmann::ordered_json(static_cast<double>(x)) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// ---- NarrativeHint --------------------------------------------------------

std::optional<std::string> NarrativeHint::dominant_tag() const {
  if (collapsed_tag) return collapsed_tag;
  if (!tags.empty()) return tags.front();
  return std::nullopt;
}

float NarrativeHint::quantum_emphasis() const {
  // The comparison also turns a NaN amplitude into 0, so the result is then 0. Amplitude -0.8,
  // coherence 0.5 and decoherence 0.25 give 0.75 x 0.4 = 0.3.
  const float a = std::fabs(amplitude) > 0.0f ? std::fabs(amplitude) : 0.0f;
  if (a <= 1.1920929e-7f) return 0.0f;
  return (1.0f - unit_keep_nan(decoherence)) * (a * unit_keep_nan(coherence));
}

void NarrativeHint::collapse() {
  if (tags.empty()) {
    collapsed_tag.reset();
    return;
  }
  float best = -3.4028235e38f;
  std::size_t winner = 0;
  bool found = false;
  // fmax drops a NaN, so a NaN decoherence makes the base 0; with finite other factors all scores
  // then tie and the first tag wins.
  const float base = std::fabs(amplitude) * coherence * std::fmax(1.0f - decoherence, 0.0f);
  for (std::size_t i = 0; i < tags.size(); ++i) {
    // With phase 0 the first three waves are about 0.5, 1.499 and 0.594, so a positive base picks
    // the second tag. A NaN phase gives 0.001 for every tag.
    const float wave = std::fmax(std::fabs(std::sin(1.618034f * static_cast<float>(i) + phase)) + 0.5f, 0.001f);
    const float score = base * wave;
    // The strict comparison keeps the earlier tag on a tie and rejects NaN scores.
    if (score > best) {
      best = score;
      winner = i;
      found = true;
    }
  }
  collapsed_tag = tags[found ? winner : 0];
}

NarrativeHint& NarrativeHint::with_state(float amp, float ph, float coh, float deco) {
  amplitude = amp;
  phase = ph;
  coherence = unit_keep_nan(coh);
  decoherence = unit_keep_nan(deco);
  // Must come last, since the scores read the four fields set above.
  collapse();
  return *this;
}

NarrativeSummary NarrativeHint::summary() const {
  // Filled by position: the order must match NarrativeSummary's fields, and swapping two of the
  // floats would still compile.
  return NarrativeSummary{channel,   tags,      dominant_tag(), intensity,         amplitude,
                          phase,     coherence, decoherence,    quantum_emphasis()};
}

std::string NarrativeSummary::describe() const {
  std::string out = "[" + channel + "] ";
  if (dominant_tag) {
    out += "tag `" + *dominant_tag + "` emphasis ";
  } else {
    out += "neutral emphasis ";
  }
  out += util::format_fixed(emphasis, 3) + " (amp " + util::format_fixed(amplitude, 3) + ", coh " +
         util::format_fixed(coherence, 2) + ", deco " + util::format_fixed(decoherence, 2) + ")";
  return out;
}

std::string NarrativeHint::serialize() const {
  // The ordered variant keeps insertion order; the plain json type would sort the keys.
  nlohmann::ordered_json j;
  j["channel"] = channel;
  j["tags"] = tags;
  j["intensity"] = number_or_null(intensity);
  j["amplitude"] = number_or_null(amplitude);
  j["phase"] = number_or_null(phase);
  j["coherence"] = number_or_null(coherence);
  j["decoherence"] = number_or_null(decoherence);
  j["collapsed_tag"] = collapsed_tag ? nlohmann::ordered_json(*collapsed_tag) : nlohmann::ordered_json(nullptr);
  // Compact output with UTF-8 left unescaped; the replace handler substitutes invalid bytes where
  // the default would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- MaxwellDesireBridge --------------------------------------------------

tensor::Result<std::vector<std::string>> MaxwellDesireBridge::set_narrative_tags(const std::vector<std::string>& tags) {
  // Stores nothing: it returns the cleaned list for the caller to keep. Tags " b", "a" and "b "
  // become "a" and "b".
  std::vector<std::string> out;
  out.reserve(tags.size());
  for (const std::string& tag : tags) {
    const std::string_view trimmed = util::trim_unicode_whitespace(tag);
    if (trimmed.empty()) return tensor::fail(TensorError::invalid_value("narrative tag cannot be empty"));
    out.emplace_back(trimmed);
  }
  // unique removes only neighbouring duplicates, so the sort must come first; the given tag order
  // is lost.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

tensor::Status MaxwellDesireBridge::register_channel(std::string name, std::vector<TokenWeight> window,
                                                     const std::vector<std::string>& tags, float gain) {
  // Only this check trims; the name is stored with its whitespace, and lookups must match it
  // exactly.
  if (util::trim_unicode_whitespace(name).empty()) {
    return tensor::fail(TensorError::invalid_value("channel name cannot be empty"));
  }
  if (window.empty()) return tensor::fail(TensorError::invalid_value("Maxwell concept window cannot be empty"));
  for (const auto& [token, weight] : window) {
    // Tested before the sign because a NaN is not below 0 and would pass that test. Zero weights
    // are accepted.
    if (!std::isfinite(weight)) return tensor::fail(TensorError::invalid_value("window weight must be finite"));
    if (weight < 0.0f) return tensor::fail(TensorError::invalid_value("window weight must be non-negative"));
  }
  auto normalised = set_narrative_tags(tags);
  if (!normalised) return tensor::fail(normalised.error());
  // Registering an existing name replaces its window, tags and gain together.
  channels_.insert_or_assign(std::move(name), MaxwellChannel{std::move(window), std::move(*normalised), gain_of(gain)});
  return {};
}

std::vector<std::string> MaxwellDesireBridge::channel_names() const {
  std::vector<std::string> out;
  out.reserve(channels_.size());
  for (const auto& [name, channel] : channels_) out.push_back(name);
  return out;
}

const MaxwellChannel* MaxwellDesireBridge::find(std::string_view name) const {
  const auto it = channels_.find(std::string(name));
  return it == channels_.end() ? nullptr : &it->second;
}

// The pointer leads to the stored channel itself, so callers must clean values before writing
// through it.
MaxwellChannel* MaxwellDesireBridge::find_mut(std::string_view name) {
  const auto it = channels_.find(std::string(name));
  return it == channels_.end() ? nullptr : &it->second;
}

namespace {
std::unexpected<TensorError> not_registered() { return tensor::fail(TensorError::invalid_value("channel is not registered")); }
}  // namespace

tensor::Result<std::vector<std::string>> MaxwellDesireBridge::narrative_tags(std::string_view name) const {
  const MaxwellChannel* c = find(name);
  if (!c) return not_registered();
  return c->tags;
}

tensor::Result<float> MaxwellDesireBridge::narrative_gain(std::string_view name) const {
  const MaxwellChannel* c = find(name);
  if (!c) return not_registered();
  return c->gain;
}

tensor::Status MaxwellDesireBridge::set_narrative_gain(std::string_view name, float gain) {
  MaxwellChannel* c = find_mut(name);
  if (!c) return not_registered();
  c->gain = gain_of(gain);
  return {};
}

tensor::Status MaxwellDesireBridge::set_channel_tags(std::string_view name, const std::vector<std::string>& tags) {
  MaxwellChannel* c = find_mut(name);
  if (!c) return not_registered();
  // The channel is looked up first, so an unknown name is reported even when the tags are bad too.
  // The new list replaces the old one, without merging.
  auto normalised = set_narrative_tags(tags);
  if (!normalised) return tensor::fail(normalised.error());
  c->tags = std::move(*normalised);
  return {};
}

}  // namespace qn::nn
