// The Maxwell desire bridge: named Maxwell channels mapped onto concept
// windows of the desire vocabulary (token, weight) and onto sorted sets of
// narrative tags with a gain.
//
// Thread safety: a plain value used on its owner's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nn/language/geometry.h"
#include "tensor/error.h"

namespace qn::nn {

struct MaxwellChannel {
  std::vector<TokenWeight> window;
  std::vector<std::string> tags;  // sorted, duplicate-free, trimmed, non-empty
  float gain = 0.0f;
};

class MaxwellDesireBridge {
 public:
  // Checks, in order: a name that is not blank ("channel name cannot be
  // empty"), a non-empty window ("Maxwell concept window cannot be empty"),
  // every weight finite ("window weight must be finite") and non-negative
  // ("window weight must be non-negative"), the tags; then stores the entry
  // under the untrimmed name with gain max(gain, 0) (NaN 0), replacing any
  // earlier one. A failure changes nothing.
  tensor::Status register_channel(std::string name, std::vector<TokenWeight> window,
                                  const std::vector<std::string>& tags, float gain);
  // The tags trimmed, byte-sorted and without duplicates; "narrative tag
  // cannot be empty" for a blank tag.
  static tensor::Result<std::vector<std::string>> set_narrative_tags(const std::vector<std::string>& tags);

  // In the map's own order.
  std::vector<std::string> channel_names() const;
  std::size_t len() const { return channels_.size(); }
  bool is_empty() const { return channels_.empty(); }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  const MaxwellChannel* find(std::string_view name) const;
  // "channel is not registered" for an unknown name.
  tensor::Result<std::vector<std::string>> narrative_tags(std::string_view name) const;
  tensor::Result<float> narrative_gain(std::string_view name) const;
  tensor::Status set_narrative_gain(std::string_view name, float gain);
  tensor::Status set_channel_tags(std::string_view name, const std::vector<std::string>& tags);

  float smoothing() const { return smoothing_; }
  float magnitude_floor() const { return magnitude_floor_; }
  void set_smoothing(float smoothing) { smoothing_ = smoothing; }
  void set_magnitude_floor(float floor) { magnitude_floor_ = floor; }

 private:
  MaxwellChannel* find_mut(std::string_view name);
  std::unordered_map<std::string, MaxwellChannel> channels_;
  float smoothing_ = 1e-4f;
  float magnitude_floor_ = 0.0f;
};

}  // namespace qn::nn
