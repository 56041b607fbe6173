// The hints the language module hands along the coherence stack: a concept
// hint (concept weights or a token window) and a narrative hint (a channel's
// tags and its wave figures).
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

struct NarrativeHint {
  std::string channel;
  std::vector<std::string> tags;
  float intensity = 0.0f;
  float amplitude = 0.0f;
  float phase = 0.0f;
  float coherence = 0.0f;
  float decoherence = 0.0f;
  std::optional<std::string> collapsed_tag;

  friend bool operator==(const NarrativeHint&, const NarrativeHint&) = default;
};

}  // namespace qn::nn
