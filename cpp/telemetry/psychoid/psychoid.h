// The psychoid meter: it watches the text a model generates during training
// and turns each observation into eleven features, their robust z-scores, a
// twelve-motif profile and one score in [0, 1] (the CTI), and replays the
// disclaimer phrases it found as a short dream narrative when the score or
// certain z-scores run high. Every reducer and projection reports itself as an
// op event followed by its metadata event.
//
// Thread safety: a meter is a plain value owned by one caller; observe needs
// exclusive access and takes no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/hub_records.h"

namespace qn::telemetry {

// One generation step.
struct PsychoidFrame {
  std::vector<float> logits;  // the step's output logits
  std::vector<float> hidden;  // the step's hidden state
  std::string text;           // UTF-8 text the step produced, with its own spacing
  std::uint64_t token = 0;    // the producer's token id; carried along, never read by the meter
};

// The input of one observation.
struct PsychoidSample {
  std::string prompt;
  std::string response;
  std::vector<PsychoidFrame> frames;
};

// The eleven features; the index fixes the order of the z vector and of the
// feature-weight rows, the code (kPsychoidFeatureCodes) keys every map.
enum class PsychoidFeature : std::uint8_t { D, S, C, K, H, RR, RRI, NU, TD, SE, AX };
inline constexpr std::size_t kPsychoidFeatureCount = 11;
// Raw values kept per feature for the z-scores.
inline constexpr std::size_t kPsychoidFeatureHistory = 2000;
// z-scores stay 0 until a feature has this many values.
inline constexpr std::size_t kPsychoidMinZHistory = 20;

class PsychoidMeter {
 public:
  // A history of `capacity` frames; 0 is taken as 1.
  explicit PsychoidMeter(std::size_t capacity);

  // Consumes the sample. Returns nothing for a sample with neither frames nor
  // response text, and while the history is empty; the step counter advances
  // in every case.
  std::optional<PsychoidReading> observe(PsychoidSample sample);

  std::deque<PsychoidFrame> history;  // oldest first
  std::size_t capacity = 1;
  std::optional<std::vector<float>> baseline_logits;
  float previous_ritual_rate = 0.0f;
  std::array<float, 144> motif_weights{};    // 12 x 12, row-major
  std::array<float, 5> cti_weights{0.75f, 0.45f, 0.25f, 0.15f, 0.35f};
  float pass_threshold = 0.62f;
  float dream_threshold = 0.78f;
  std::array<float, 121> feature_weights{};  // 11 x 11, row-major
  std::uint64_t step = 0;

  // Each feature's latest raw values (at most 2000), newest last, by code.
  const std::map<std::string, std::vector<float>>& feature_history() const { return feature_history_; }

 private:
  // Appends a feature's raw value, trims its history and returns the value's
  // robust z-score.
  float record_feature(std::size_t feature, float value);

  std::map<std::string, std::vector<float>> feature_history_;
  // The same values in ascending order (NaN last), so that a z-score needs no
  // sort of its own.
  std::array<std::vector<float>, kPsychoidFeatureCount> sorted_history_;
};

// Robust z-score of the newest value of `history` (empty: 0): 0 below 20
// values, else (v - median) / (max(MAD, 1e-6) * 1.4826), where the median and
// the MAD are the elements at index n / 2 of the ascending orders (NaN after
// every number).
float psychoid_robust_z(const std::vector<float>& history);

}  // namespace qn::telemetry
