// The step metrics map: one batch's measurements, text key to f64. Every
// metric writer of the trainer inserts into it; a key written twice keeps the
// later value.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qn::nn {

// Keys hash as text, so a key is looked up without building a string.
struct MetricKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

using StepMetrics = std::unordered_map<std::string, double, MetricKeyHash, std::equal_to<>>;

// Inserts or replaces; a key already present keeps its entry.
inline void put_metric(StepMetrics& metrics, std::string_view key, double value) {
  if (const auto it = metrics.find(key); it != metrics.end()) it->second = value;
  else metrics.emplace(key, value);
}
// A counter as f64 (exact up to 2^53).
inline void put_count(StepMetrics& metrics, std::string_view key, std::uint64_t value) {
  put_metric(metrics, key, static_cast<double>(value));
}

}  // namespace qn::nn
