// The hints the language module hands along the coherence stack: a concept
// hint (concept weights or a token window) and a narrative hint (a channel's
// tags and its wave figures, from which one tag is collapsed as dominant).
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qn::nn {

struct ConceptHint {
  // Concept weights; an empty list means no hint.
  struct Distribution {
    std::vector<float> weights;
  };
  // (token, weight) pairs.
  struct Window {
    std::vector<std::pair<std::uint64_t, float>> entries;
  };
  std::variant<Distribution, Window> value;
};

struct NarrativeSummary {
  std::string channel;
  std::vector<std::string> tags;
  std::optional<std::string> dominant_tag;
  float intensity = 0.0f;
  float amplitude = 0.0f;
  float phase = 0.0f;
  float coherence = 0.0f;
  float decoherence = 0.0f;
  float emphasis = 0.0f;

  // "[<channel>] tag `<tag>` emphasis <e> (amp <a>, coh <c>, deco <d>)", or
  // "[<channel>] neutral emphasis ..." without a dominant tag; e and a with
  // three decimals, c and d with two.
  std::string describe() const;
};

struct NarrativeHint {
  std::string channel;
  std::vector<std::string> tags;
  float intensity = 0.0f;
  float amplitude = 0.0f;
  float phase = 0.0f;
  float coherence = 0.0f;
  float decoherence = 0.0f;
  std::optional<std::string> collapsed_tag;

  // collapsed_tag, else the first tag, else nothing.
  std::optional<std::string> dominant_tag() const;
  // (1 - clamp(decoherence)) x (|amplitude| x clamp(coherence)), 0 for an
  // amplitude of at most 2^-23; clamp into [0, 1] keeps a NaN.
  float quantum_emphasis() const;
  // Chooses collapsed_tag: the first tag with the strictly largest score
  // |amp| coh max(1 - deco, 0) max(|sin(1.618034 i + phase)| + 0.5, 0.001);
  // the first tag when no score is a number; nothing without tags.
  void collapse();
  // Sets the wave figures (coherence and decoherence clamped into [0, 1], NaN
  // kept), then collapses.
  NarrativeHint& with_state(float amplitude, float phase, float coherence, float decoherence);
  NarrativeHint& collapsed() {
    collapse();
    return *this;
  }
  NarrativeSummary summary() const;
  std::string describe() const { return summary().describe(); }
  // {"channel", "tags", "intensity", "amplitude", "phase", "coherence",
  // "decoherence", "collapsed_tag"} in this order; non-finite numbers and an
  // absent tag are null.
  std::string serialize() const;

  friend bool operator==(const NarrativeHint&, const NarrativeHint&) = default;
};

}  // namespace qn::nn
