// The step metrics map: one batch's measurements, text key to f64. Every
// metric writer of the trainer inserts into it; a key written twice keeps the
// later value.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace qn::nn {

using StepMetrics = std::unordered_map<std::string, double>;

// Inserts or replaces.
inline void put_metric(StepMetrics& metrics, std::string key, double value) {
  metrics.insert_or_assign(std::move(key), value);
}
// A counter as f64 (exact up to 2^53).
inline void put_count(StepMetrics& metrics, std::string key, std::uint64_t value) {
  put_metric(metrics, std::move(key), static_cast<double>(value));
}

}  // namespace qn::nn
